// Block devices of a simulated machine as the platform layer reads them: SCSI disks (sysfs below
// their SCSI device, cache_type, queue limits, rotational flag), partitions (udev's partition entry,
// /dev/disk/by-partuuid), plain block devices and Linux MD arrays with their members' state.
// Device nodes are sparse regular files, which the kernel-module stand-in's block-device request
// accepts; udev's view of them is answered from this tree while it lives (one tree at a time).
#pragma once

#include "common/storage/partition_info.h"

#include <cstdint>
#include <map>
#include <string>

class BlockDeviceTree {
public:
    // `root`: the machine root directory (host path).
    explicit BlockDeviceTree(std::string root);
    ~BlockDeviceTree();
    BlockDeviceTree(const BlockDeviceTree&) = delete;
    BlockDeviceTree& operator=(const BlockDeviceTree&) = delete;

    struct ScsiDisk {
        std::string name = "sda";  // /dev/<name>
        std::string wwid = "naa.5000c500a1b2c3d4";
        std::string model = "ST4000NM0035    ";
        uint64_t bytes = 1ull << 30;
        bool rotational = false;
        std::string cache_type = "write back";
        uint64_t write_zeroes_max = 0;
        uint64_t discard_max = 0;
        int host = 0;  // SCSI address <host>:0:0:0
    };
    // The disk's sysfs entries and its node; false when a file cannot be made.
    bool add_scsi_disk(const ScsiDisk& disk);
    // Partition <disk><number> of `bytes` bytes with entry UUID `uuid`, and its by-partuuid link.
    bool add_partition(const std::string& disk, int number, const std::string& uuid, uint64_t bytes);
    // A block device without SCSI identity at machine path `path` (a disk to udev).
    bool add_plain_device(const std::string& path, uint64_t bytes);
    // The disk's cache_type text as the daemon last wrote it, without its line feed.
    std::string cache_type(const std::string& disk) const;

    // MD array md<number> listing `member` (a kernel name such as nvme0n1) with its state texts.
    bool set_md_member(const std::string& number, const std::string& member, const std::string& state,
                       const std::string& recovery_start);
    // The array no longer lists the member.
    void remove_md_member(const std::string& number, const std::string& member);

    const std::string root;

private:
    static int lookup(const std::string& real, qorin_udev_block_props& props);
    bool write(const std::string& abs, const std::string& content) const;
    bool link(const std::string& target_abs, const std::string& abs) const;
    bool node(const std::string& abs, uint64_t bytes) const;

    std::map<std::string, qorin_udev_block_props> udev;  // by machine path of the node
};
