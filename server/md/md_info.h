// What the daemon reads of Linux MD arrays and of the drives under them: the record of one array's
// live state, the kinds of device node an array member may be, and the read-only helpers the
// boot-drive mirror uses (drive identity, device path kind, mdadm's KEY=VALUE output, udev).
//
// Paths are machine paths; every file is read and every command run under the platform root.
// Nothing here keeps state or takes a lock.
#pragma once

#include "qorinapi_public.pb.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct MDInfo {
    std::string name;      // mdadm's MD_NAME
    std::string metadata;  // MD_METADATA
    std::string uuid;      // MD_UUID
    std::string level;     // MD_LEVEL
    qrapi::DriveGroupState state = qrapi::DGS_UNKNOWN;
    int32_t devices = 0;   // MD_DEVICES
    // Member slot to the member's node ("/dev/nvme0n1p2"); an empty text for an empty slot.
    std::map<uint32_t, std::string> members;
    // Member disk node ("/dev/nvme0n1") to the member's state text ("in_sync", "rebuild", ...).
    std::map<std::string, std::string> member_states;
    uint64_t size = 0;  // bytes
    float sync_percent = 0;
    uint64_t sync_pos = 0;  // sectors done of a running resync or recovery
};

enum MDDevType { MD_DEV_NONE = 0, MD_DEV_NVME = 1, MD_DEV_SD = 2 };

// The identity of the drive at `devpath`: for MD_DEV_NVME the subsystem NQN and the namespace's
// capacity, for MD_DEV_SD the WWID and the disk's size. The platform query's result; any other
// kind is a violated invariant.
int get_device_info(const std::string& devpath, MDDevType type, std::string& guid, std::string& model,
                    uint64_t& size);
// The kind of `devpath`: an NVMe namespace node (/dev/nvme0n1) or a SCSI disk or one of its
// partitions (/dev/sdb, /dev/sda1), its name no longer than NAME_MAX. False, and `type` untouched,
// for anything else.
bool verify_md_devpath(const std::string& devpath, MDDevType& type);
// The disk node of a member node, as the array's member states are keyed: /dev/nvme0n1p2 gives
// /dev/nvme0n1, /dev/sda2 gives /dev/sda; other nodes as they are.
std::string md_member_disk(const std::string& member);
// KEY=VALUE lines; lines without "=" or with an empty value are skipped, a later key wins.
std::map<std::string, std::string> parse_kv_pair(const std::string& text);
// Appends the pieces of `text` between `delim` characters; adjacent delimiters give an empty piece,
// a trailing one none.
void split_string(const std::string& text, std::vector<std::string>& out, char delim);
// Waits for udev's event queue to drain (udevadm's own time-out).
void wait_for_udev_settle();
