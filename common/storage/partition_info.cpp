/*
 * Describes a partition from two sources: udev for its entry UUID, size, type and parent, and
 * sysfs for what belongs to the parent disk. A path is resolved and checked with stat, its device
 * number is given to udev, and the answers are copied into a plain record that outlives the udev
 * objects. The later step works from that record and sysfs alone, so it runs the same whether
 * libudev or an installed lookup filled it. The pointer to that lookup is the one thing calls
 * share.
 */
#include "common/storage/partition_info.h"

#include "common/storage/device_path.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/base/qorin_os_realpath.h"
#include "common/storage/scsi_disk.h"

#include <libudev.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t SECTOR = 512;

// Process-wide; null means libudev. The release store and acquire load let a thread that sees the
// pointer also see whatever the installing thread wrote before it.
std::atomic<QorinUdevBlockLookup> s_block_lookup{nullptr};

// Keeps a missing property apart from an empty one, and copies the text, since libudev's strings
// die with their device. Building a std::string from null would be undefined.
std::optional<std::string> text_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

void qorin_os_set_udev_block_lookup(QorinUdevBlockLookup lookup) {
    s_block_lookup.store(lookup, std::memory_order_release);
}

int qorin_os_udev_block_props(const std::string& path, std::string& real, qorin_udev_block_props& props) {
    real = qorin_os_get_realpath(path);
    struct stat st;
    // An unresolvable path names nothing (not the machine root that an empty path would give).
    if (real.empty() || stat(qorin_platform_path(real).c_str(), &st) != 0) {
        // With an empty path stat is not called and errno would be stale, so ENOENT is used. The
        // code is saved before logging, which may change errno.
        int err = real.empty() ? ENOENT : errno;
        spdlog::error("Failed to stat {}: {}", real, std::strerror(err));
        return -err;
    }
    // Comes after the stat, so a missing node fails with -ENOENT even when a lookup is installed.
    if (QorinUdevBlockLookup lookup = s_block_lookup.load(std::memory_order_acquire)) return lookup(real, props);
    udev* ctx = udev_new();
    if (ctx == nullptr) {
        spdlog::error("Failed to open new udev");
        return -ENOMEM;
    }
    // Cleared so that a null result with errno still 0 can be told from a reported error; ENODEV
    // then stands in, and the call never returns 0 without a device.
    errno = 0;
    udev_device* dev = udev_device_new_from_devnum(ctx, S_ISBLK(st.st_mode) ? 'b' : 'c', st.st_rdev);
    if (dev == nullptr) {
        int err = errno != 0 ? errno : ENODEV;
        spdlog::error("Failed to open udev device: {} {}:{}: {}", real, major(st.st_rdev), minor(st.st_rdev),
                      std::strerror(err));
        udev_unref(ctx);
        return -err;
    }
    props.devtype = text_of(udev_device_get_devtype(dev));
    props.part_uuid = text_of(udev_device_get_property_value(dev, "ID_PART_ENTRY_UUID"));
    props.part_size = text_of(udev_device_get_property_value(dev, "ID_PART_ENTRY_SIZE"));
    // The parent must not be released separately, and its devnode has to be copied before `dev` is
    // released below.
    udev_device* parent = udev_device_get_parent(dev);  // owned by `dev`
    // Kept apart from the devnode, so that "no parent" and "parent without a node" can be reported
    // as different failures.
    props.has_parent = parent != nullptr;
    props.parent_devnode = parent != nullptr ? text_of(udev_device_get_devnode(parent)) : std::nullopt;
    udev_device_unref(dev);
    udev_unref(ctx);
    return 0;
}

int qorin_os_part_info_from_udev(const std::string& real, const qorin_udev_block_props& props,
                                 std::string& part_uuid, uint64_t& size, bool& rotational,
                                 uint64_t& write_zeroes_max, uint64_t& discard_max) {
    if (!props.part_uuid) {
        spdlog::error("Failed to get part uuid: {}", real);
        return -EINVAL;
    }
    part_uuid = *props.part_uuid;
    if (!props.part_size) {
        spdlog::error("Failed to get part size: {}", real);
        return -EINVAL;
    }
    // udev counts 512-byte sectors: "2048" becomes 1048576 bytes.
    size = std::strtoull(props.part_size->c_str(), nullptr, 0) * SECTOR;
    if (!props.has_parent) {
        spdlog::error("Failed to get parent of partition: {}", real);
        return -EINVAL;
    }
    if (!props.parent_devnode) {
        spdlog::error("Failed to get devnode of parent: {}", real);
        return -EINVAL;
    }
    // The request queue belongs to the whole disk, so the parent's name is used: for /dev/sda1 the
    // parent node /dev/sda leads to /sys/block/sda/queue/rotational.
    std::string pname = qorin_os_device_name(*props.parent_devnode);
    std::string text;
    int rc = qorin_os_read(qorin_platform_path("/sys/block/" + pname + "/queue/rotational"), text, true, true);
    if (rc != 0) {
        spdlog::error("Failed to get rotational attribute of parent: {}", real);
        return rc;
    }
    rotational = std::strtoull(text.c_str(), nullptr, 0) != 0;
    // Reports no failure: a limit that cannot be read comes back as 0 and the call still succeeds.
    qorin_get_block_non_mdts_info(pname, write_zeroes_max, discard_max);
    return 0;
}

int qorin_os_part_get_info(const std::string& path, std::string& part_uuid, uint64_t& size, bool& rotational,
                           uint64_t& write_zeroes_max, uint64_t& discard_max) {
    std::string real;
    qorin_udev_block_props props;
    if (int rc = qorin_os_udev_block_props(path, real, props); rc != 0) return rc;
    return qorin_os_part_info_from_udev(real, props, part_uuid, size, rotational, write_zeroes_max, discard_max);
}

int qorin_os_block_is_part(const std::string& path, bool& is_part) {
    std::string real;
    qorin_udev_block_props props;
    if (int rc = qorin_os_udev_block_props(path, real, props); rc != 0) return rc;
    // A node without a type is an error rather than "not a partition"; `is_part` stays as it was.
    if (!props.devtype) {
        spdlog::error("Failed to get udev devtype: {}", real);
        return -EINVAL;
    }
    is_part = *props.devtype == "partition";
    return 0;
}
