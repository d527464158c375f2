/*
 * Reads facts about block devices from sysfs, one small attribute per value, and writes one of
 * them, the cache type. A device path is cut to its kernel name, which is looked up in /sys/block,
 * where whole disks are listed, or in /sys/class/block, where partitions appear too; the choice of
 * tree decides whether a function can serve a partition. Listing and WWID lookup share one
 * directory scan, and the two geometry functions share the limits helper, which reports no errors.
 */
#include "common/storage/scsi_disk.h"

#include "common/storage/device_path.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t SECTOR = 512;

std::string sys_block(const std::string& rest) { return qorin_platform_path("/sys/block/" + rest); }
std::string sys_class_block(const std::string& rest) { return qorin_platform_path("/sys/class/block/" + rest); }

int read_attr(const std::string& path, std::string& out) { return qorin_os_read(path, out, true, true); }

// Never fails: text without a leading number gives 0, and a value too large for 64 bits gives the
// largest one.
uint64_t number_of(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// The entries of /sys/block/ in name order; -errno with the message when it cannot be listed.
int list_sys_block(std::set<std::string>& names) {
    std::string dir = sys_block("");
    int rc = qorin_os_lsdir(dir, "", names);
    if (rc != 0) spdlog::error("Failed to open {}: {}", dir, std::strerror(-rc));
    return rc;
}

}  // namespace

std::string scsi_get_cache_type_path(const std::string& path) {
    std::string dev = sys_class_block(qorin_os_device_name(path) + "/device");
    std::string address;
    char resolved[PATH_MAX];
    // The device link resolves to a directory named after the SCSI address, such as 2:0:0:0, and
    // sysfs repeats that name below scsi_disk. If the link cannot be resolved the address stays
    // empty, and the failure is left to the caller's read or write.
    if (realpath(dev.c_str(), resolved) != nullptr) address = qorin_os_device_name(resolved);
    return dev + "/scsi_disk/" + address + "/cache_type";
}

int qorin_os_scsi_get_vwc(const std::string& path, bool& enabled) {
    std::string text;
    int rc = read_attr(scsi_get_cache_type_path(path), text);
    if (rc != 0) {
        spdlog::error("Failed to get VWC of {}: {}", path, rc);
        return rc;
    }
    // Compared without the newline that the setter writes, so this relies on read_attr returning
    // the text without it. Other cache types, "write through" among them, give false.
    enabled = text == "write back";
    return 0;
}

int qorin_os_scsi_set_vwc(const std::string& path, bool enable) {
    int rc = qorin_os_write(scsi_get_cache_type_path(path), enable ? "write back\n" : "write through\n", false, false,
                            0);
    if (rc != 0) spdlog::error("Failed to set VWC of {}: {}", path, rc);
    return rc;
}

void qorin_get_block_non_mdts_info(const std::string& name, uint64_t& write_zeroes_max, uint64_t& discard_max) {
    auto limit = [](const std::string& attr) -> uint64_t {
        std::string text;
        if (read_attr(attr, text) != 0) return 0;
        // A limit of 2 TiB is returned as 1 TiB; smaller values pass unchanged.
        return std::min(number_of(text), QORIN_BLOCK_LIMIT_CAP);
    };
    write_zeroes_max = limit(sys_block(name + "/queue/write_zeroes_max_bytes"));
    discard_max = limit(sys_block(name + "/queue/discard_max_bytes"));
}

int qorin_os_scsi_get_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                           bool& rotational, uint64_t& write_zeroes_max, uint64_t& discard_max) {
    std::string name = qorin_os_device_name(path);
    std::string size_text;
    std::string rotational_text;
    // The WWID and model go straight to the caller, while size and rotational flag are read into
    // local text first, so a failure in any of these four reads leaves those two and the limits
    // untouched.
    if (int rc = read_attr(sys_block(name + "/device/wwid"), wwid); rc != 0) return rc;
    if (int rc = read_attr(sys_block(name + "/device/model"), model); rc != 0) return rc;
    if (int rc = read_attr(sys_block(name + "/size"), size_text); rc != 0) return rc;
    if (int rc = read_attr(sys_block(name + "/queue/rotational"), rotational_text); rc != 0) return rc;
    qorin_get_block_non_mdts_info(name, write_zeroes_max, discard_max);
    size = number_of(size_text) * SECTOR;
    rotational = number_of(rotational_text) != 0;
    return 0;
}

int qorin_os_scsi_get_size(const std::string& path, uint64_t& size, bool& rotational, uint64_t& write_zeroes_max,
                           uint64_t& discard_max) {
    std::string name = qorin_os_device_name(path);
    std::string text;
    if (int rc = read_attr(sys_class_block(name + "/size"), text); rc != 0) {
        struct stat st;
        // The file fallback applies only when the attribute is missing and the path is a regular
        // file. In other cases the sysfs error is returned, not that of stat.
        if (rc != -ENOENT || stat(qorin_platform_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return rc;
        // Already in bytes, so it is not multiplied by the sector size.
        size = static_cast<uint64_t>(st.st_size);
        rotational = false;
        write_zeroes_max = 0;
        discard_max = 0;
        return 0;
    }
    size = number_of(text) * SECTOR;

    // The entry of a partition is a link into its disk's directory, so ".." after sda1 leads to
    // sda and its queue.
    int rc = read_attr(sys_class_block(name + "/queue/rotational"), text);
    // A partition has no queue of its own: its disk's flag holds.
    if (rc == -ENOENT) rc = read_attr(sys_class_block(name + "/../queue/rotational"), text);
    // An unreadable flag is not an error here: it counts as not rotational, and `text` is looked
    // at only after a successful read.
    rotational = rc == 0 && number_of(text) != 0;

    // Looks under /sys/block, so for a partition such as sda1 both limits become 0; pass the
    // disk's name where its limits are needed.
    qorin_get_block_non_mdts_info(name, write_zeroes_max, discard_max);
    return 0;
}

int qorin_os_scsi_list(std::set<std::string>& devices) {
    std::set<std::string> names;
    if (int rc = list_sys_block(names); rc != 0) return rc;
    for (const auto& name : names)
        if (name.starts_with("sd")) devices.insert("/dev/" + name);
    return 0;
}

int qorin_os_scsi_lookup_by_wwid(const std::string& wwid, std::string& dev) {
    std::set<std::string> names;
    if (int rc = list_sys_block(names); rc != 0) return rc;
    // The set is in string order, so sdaa comes before sdb; if two disks report the same WWID, the
    // earlier name is returned.
    for (const auto& name : names) {
        std::string text;
        // Entries without a readable WWID, such as loop devices, are passed over, so one of them
        // does not end the search.
        if (read_attr(sys_block(name + "/device/wwid"), text) != 0) continue;
        if (text == wwid) {
            dev = "/dev/" + name;
            return 0;
        }
    }
    return -ENOENT;
}
