// Partition identity through udev: a partition's entry UUID and size, its disk's rotational flag and
// limits, and whether a block device is a partition.
//
// The device path is resolved to its canonical machine path first; udev is asked by the device
// number of that node. Results: 0, -errno, -12 when udev cannot be opened, -22 when udev lacks a
// property. No state: every call opens and releases its own udev objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What udev tells of one block device, as far as the partition functions read it.
struct qorin_udev_block_props {
    std::optional<std::string> devtype;    // "disk", "partition", ...
    std::optional<std::string> part_uuid;  // ID_PART_ENTRY_UUID
    std::optional<std::string> part_size;  // ID_PART_ENTRY_SIZE, 512-byte sectors
    bool has_parent = false;
    std::optional<std::string> parent_devnode;
};

// The partition's entry UUID, its size in bytes, and its disk's rotational flag and limits.
// Out-parameters set before a failing step keep their new values.
int qorin_os_part_get_info(const std::string& path, std::string& part_uuid, uint64_t& size, bool& rotational,
                           uint64_t& write_zeroes_max, uint64_t& discard_max);
// `is_part` = udev's device type of the node is "partition".
int qorin_os_block_is_part(const std::string& path, bool& is_part);

// Resolves `path` into `real` and reads udev's view of that node into `props`.
// On a simulated machine the nodes are regular files without device numbers, so udev cannot know
// them: a test installs the lookup that answers for its nodes (0 or a negative errno). Null
// restores libudev.
using QorinUdevBlockLookup = int (*)(const std::string& real, qorin_udev_block_props& props);
void qorin_os_set_udev_block_lookup(QorinUdevBlockLookup lookup);
int qorin_os_udev_block_props(const std::string& path, std::string& real, qorin_udev_block_props& props);
// The part of qorin_os_part_get_info that follows the udev lookup of the node `real`.
int qorin_os_part_info_from_udev(const std::string& real, const qorin_udev_block_props& props,
                                 std::string& part_uuid, uint64_t& size, bool& rotational,
                                 uint64_t& write_zeroes_max, uint64_t& discard_max);
