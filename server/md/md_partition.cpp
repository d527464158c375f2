// Partition paths and the free helpers over mounts and member devices.
#include "server/md/md_partition.h"

#include "common/base/command_runner.h"
#include "common/base/platform_root.h"
#include "common/base/text_utils.h"
#include "common/storage/device_path.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <utility>

namespace {

using Mounts = std::vector<std::pair<std::string, std::string>>;

// The mount list as (device, mount point) pairs in its order, from lines "<device> on <mount
// point> ..."; a line with fewer than three fields names no mount. 0 or the command's result.
int read_mounts(Mounts& mounts) {
    std::string out;
    if (int rc = qorin_os_run_command({"mount"}, out); rc != 0) return rc;
    std::vector<std::string> lines;
    split_string(out, lines, '\n');
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        split_string(line, fields, ' ');
        // In "/dev/sda1 on /boot/efi type vfat" field 0 is the device, field 1 the word "on" and
        // field 2 the mount point.
        if (fields.size() >= 3) mounts.emplace_back(fields[0], fields[2]);
    }
    return 0;
}

}  // namespace

std::string md_partition_path(const std::string& drive, MDDevType type, int n) {
    if (n <= 0) return drive;
    switch (type) {
    case MD_DEV_NVME:
        // The "p" keeps the numbers apart: the namespace name ends in a digit, and /dev/nvme0n1
        // with a bare 2 would read as namespace 12.
        return drive + "p" + std::to_string(n);
    case MD_DEV_SD:
        return drive + std::to_string(n);
    default:
        return "";
    }
}

// For logs only: joined by spaces, the words lose their boundaries and cannot be turned back into
// arguments.
std::string md_command_text(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return qorin_log_peer_text(text);
}

// Compares names without looking at the device. The length test comes first, so number holds at
// least one character when number[0] is read. The prefix alone is not enough: /dev/sdaa1 starts
// with /dev/sda, but its rest "a1" is not a number.
bool is_partition_of(const std::string& drive, const std::string& node) {
    MDDevType type = MD_DEV_NONE;
    if (!verify_md_devpath(drive, type) || node.size() <= drive.size() || node.compare(0, drive.size(), drive) != 0)
        return false;
    std::string number = node.substr(drive.size());
    if (type == MD_DEV_NVME) {
        if (number[0] != 'p') return false;
        number.erase(0, 1);
    }
    // Refuses a bare "p", which is empty by now, and numbers with a leading zero such as "01".
    return !number.empty() && number[0] != '0' && number.find_first_not_of("0123456789") == std::string::npos;
}

int is_primary_EFI(const std::string& partition, bool& primary) {
    // Cleared before anything can fail, so the caller finds false on an error as well; only the
    // result tells "not primary" from "unknown".
    primary = false;
    Mounts mounts;
    if (int rc = read_mounts(mounts); rc != 0) {
        spdlog::error("Failed to get mount list: rc = {}", rc);
        return -1;
    }
    // Both sides of the comparison are put under the platform root, the form in which the mount
    // list is matched.
    const std::string device = qorin_platform_path(partition);
    const std::string efi = qorin_platform_path(EFI_MOUNT_POINT);
    for (const auto& [dev, mount_point] : mounts) {
        spdlog::trace("{} push field[0]={}, field[3]={}, devpath={}", "is_primary_EFI", dev, mount_point, partition);
        if (dev == device && mount_point == efi) {
            primary = true;
            return 0;
        }
    }
    return 0;
}

// Reads the mount list once and goes on after a successful unmount, because one device can be
// mounted in several places. The first failure ends the run, and mounts already undone stay
// undone.
int umount_dev(const std::string& device) {
    Mounts mounts;
    if (int rc = read_mounts(mounts); rc != 0) {
        spdlog::error("Failed to get mount list, rc = {}", rc);
        return -1;
    }
    const std::string node = qorin_platform_path(device);
    for (const auto& [dev, mount_point] : mounts) {
        if (dev != node) continue;
        std::string ignored;
        if (int rc = qorin_os_run_command({"umount", mount_point}, ignored); rc != 0) {
            spdlog::error("Failed to unmount {} on {}, rc = {}", device, mount_point, rc);
            return -1;
        }
    }
    return 0;
}

void clear_metadata(const std::string& device) {
    spdlog::trace("Clear {} metadata", device);
    // wipefs destroys what it is given: only a plain device node, never an option or another file.
    if (!qorin_os_is_safe_device_path(device)) {
        spdlog::error("Clear {} metadata failed, rc = {}", device, -EINVAL);
        return;
    }
    std::string out;
    if (int rc = qorin_os_run_command({"wipefs", "-a", "-f", qorin_platform_path(device)}, out); rc != 0) {
        spdlog::error("Clear {} metadata failed, rc = {}", device, rc);
        return;
    }
    // Reached only after a successful wipe: udev handles the change events before the caller goes
    // on to use the device.
    wait_for_udev_settle();
}
