// Partition tables of the boot drives as sfdisk reports them, the MD superblock found on one device,
// and the free helpers over mounts and member devices that the boot-drive import and the member
// replacement share.
//
// Device paths are machine paths; commands get them under the platform root, as separate arguments.
#pragma once

#include "server/md/md_info.h"

#include <cstdint>
#include <string>
#include <vector>

// The GPT type GUID of an EFI system partition, as sfdisk prints it; compared exactly.
inline constexpr const char* EFI_PARTITION_UUID = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
// Where the host mounts its EFI system partition.
inline constexpr const char* EFI_MOUNT_POINT = "/boot/efi";

// One MD superblock found on a device (mdadm --examine --export); `uuid` empty when none was found.
struct MDDrive {
    std::string level;
    std::string uuid;
    uint64_t events = 0;
    int partno = 0;       // the partition examined, 0 for the whole drive
    std::string devpath;  // the path examined, set only with a superblock
};

// One element of "partitions" in sfdisk's JSON output.
struct Partition {
    std::string node;  // machine path of the partition's node
    uint64_t start = 0;
    uint64_t size = 0;
    std::string type;
    std::string uuid;
};

// The "partitiontable" object of sfdisk's JSON output.
struct PartitionTable {
    std::string label;
    std::string id;
    std::string device;
    std::string unit;
    uint64_t firstlba = 0;
    uint64_t lastlba = 0;
    std::vector<Partition> partitions;
};

struct PartitionTableWrapper {
    PartitionTable table;
};

// Partition `n` of drive `drive` of kind `type` (/dev/nvme0n1p2, /dev/sda2); the drive itself for
// n <= 0; empty for an unsupported kind.
std::string md_partition_path(const std::string& drive, MDDevType type, int n);
// A command's argument vector as one line for a log, with the machine paths it was given.
std::string md_command_text(const std::vector<std::string>& words);
// True when `node` is a partition of the supported drive `drive` as the kernel names it.
bool is_partition_of(const std::string& drive, const std::string& node);

// Whether `partition` is the device mounted on /boot/efi; 0, or -1 when the mount list cannot be read.
int is_primary_EFI(const std::string& partition, bool& primary);
// Unmounts every mount of `device`, in the mount list's order; 0 (also when it was not mounted) or -1.
int umount_dev(const std::string& device);
// Wipes every signature (MD superblock, file system, table) off `device`; failures are only logged.
void clear_metadata(const std::string& device);
