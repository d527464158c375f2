// The boot-drive mirror: the records of the host's mirrored boot drives once imported, one boot MD
// drive group (id QORIN_MD_DG_START) with two drive records (ids 32 and 33) and one virtual-drive
// record per MD array. The records live in the configuration's `mdconfig`; the object holds them in
// memory and every operation that changes them persists them through persist().
//
// The service owns the one instance through a shared pointer and uses it under the service's state
// lock. The import alone runs for minutes (external commands, a resync): it takes the object's import
// mutex for its whole run, runs its external steps without the service's lock and takes that lock
// through the function the service hands over at construction only to check and change the records.
// The operations over partitions, import, replacement and status each have their own source file
// beside this one.
#pragma once

#include "server/md/md_info.h"
#include "server/md/md_partition.h"

#include "server/config/config_views.h"
#include "server/config/resource_id_ranges.h"

#include "qorinapi_private.pb.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QorinConfig;

// The boot MD drive group's state as the kernel reports it (live) or as last stored.
struct MdStatus {
    std::map<int32_t, qrapi::PhysicalDriveState> pd_states;  // member drive id to its state
    qrapi::DriveGroupState state = qrapi::DGS_UNKNOWN;        // unknown without a group record
    std::map<int32_t, MDInfo> md_infos;                       // virtual-drive id to its array; live only
};

// Runs its argument under the service's state lock, whose release commits what it changed.
using MDStateLocked = std::function<void(const std::function<void()>&)>;

// How long the EFI mirror's first resync may take before the import gives up on it.
inline constexpr std::chrono::seconds MD_EFI_SYNC_TIMEOUT{30 * 60};

class QorinMDDrive {
public:
    // Builds the records from the stored configuration (empty when it holds none); never fails.
    // `state_locked` is how the import takes the service's state lock; without one it takes no lock
    // (an object no service shares).
    explicit QorinMDDrive(MDStateLocked state_locked = nullptr);
    QorinMDDrive(const QorinMDDrive&) = delete;
    QorinMDDrive& operator=(const QorinMDDrive&) = delete;

    // Hands copies of both maps to the configuration, which writes them at the next commit.
    void persist();
    // What the configuration stores of the object.
    MDManagerConfView conf_view() const { return {pd_map, dg_map}; }

    // Array inspection (read-only). Results: 0, -1 for something not found, or a read's negative
    // result; an out-parameter is written only on success.
    // The state of array `devpath` (/dev/md127) and of its first member_count slots from sysfs.
    int get_md_info(const std::string& devpath, MDInfo& info) const;
    // The same reading `slots` member slots, for an array whose member count is known.
    int get_md_info(const std::string& devpath, int slots, MDInfo& info) const;
    int get_md_info_by_uuid(const std::string& uuid, MDInfo& info) const;
    int get_devpath_by_md_uuid(const std::string& uuid, std::string& devpath) const;
    // mdadm's identity keys of the array (name, metadata, UUID, level, devices).
    int query_misc_detail(const std::string& devpath, MDInfo& info) const;
    // The block device (/dev/nvme0n1, /dev/sda) whose subsystem NQN or WWID is `guid`; the first
    // match in directory order.
    int get_devpath_by_guid(const std::string& guid, std::string& devpath) const;
    // The NUMA node of the NVMe drive at `devpath`, -1 when unknown.
    int get_numa_node(const std::string& devpath) const;

    // Status of the boot MD drive group.
    MdStatus get_status() const;
    MdStatus get_last_status() const;
    // Copies the status's states into the records (in memory only; persist() stores them).
    void update_status(const MdStatus& status);
    qrapi::PhysicalDriveState get_pd_status(const std::map<int32_t, MDInfo>& md_infos, const std::string& guid) const;

    // Partition tables, EFI system partitions and MD superblocks of one drive (read-only).
    // The superblock on partition `partno` of the drive (the drive itself for 0).
    MDDrive get_md_drive_info(const std::string& path, MDDevType type, int partno) const;
    // "sfdisk --dump" of the drive appended to `out`; 0 or -1.
    int dump_part_table(const std::string& path, std::string& out) const;
    // The drive's table from "sfdisk -J"; 0 or -1 (also for output that is not such a table).
    int get_partition_table(const std::string& path, PartitionTableWrapper* wrapper) const;
    // Readers of sfdisk's JSON: a missing key or a wrong type ends the reading there, logged; what
    // was read stays.
    void from_json(const nlohmann::json& j, Partition& partition) const;
    void from_json(const nlohmann::json& j, PartitionTable& table) const;
    // MD uuid -> superblock of every array with a member on the drive: only the whole drive when it
    // is a member itself, else each partition numbered by its position in the table.
    std::map<std::string, MDDrive> get_md_partition_map(const std::string& path, MDDevType type) const;
    std::map<std::string, uint32_t> dump_md_part_map(const std::string& path, MDDevType type) const;
    // The first EFI system partition of the table: its position and unique GUID; 0, or -1 with -1
    // and an empty GUID.
    int find_EFI_partition(const std::string& path, int& number, std::string& uuid) const;
    // The first EFI system partition's node into `node` (left as it was when there is none); 0, the
    // table's failure, or -22 for a node that is no partition of the drive.
    int get_EFI_Partition(const std::string& path, std::string& node) const;
    // 0 when `path` holds member slot 0 or 1 of the array `uuid`; else -22 with `message` set.
    int check_devpath_in_md(const std::string& uuid, const std::string& path, std::string& message) const;

    // Records the two boot drives whose arrays the installer paired as the boot MD drive group,
    // mirroring their EFI system partitions first on Ubuntu and Debian. 0, or a negative result with
    // `message` set. One import runs at a time.
    int import_md(const std::string& path1, const std::string& path2, std::string& message);
    // Puts the mounted EFI file system onto a new RAID 1 of both drives' EFI system partitions; 0
    // also when there is nothing to do, negative on failure (nothing is undone).
    int create_raid1_EFI(const std::string& path1, const std::string& path2, MDDevType type1, MDDevType type2);
    // Waits until the resync of array `uuid` (built on whole drives) has passed the end of the EFI
    // system partition inside it, or has ended; 0, -1, or -110 after MD_EFI_SYNC_TIMEOUT.
    int md_uuid_waitfor_EFIpart_sync(const std::string& uuid);

    // Boot-drive member replacement, called without the service's state lock: it takes the lock
    // through `state_locked` around its reads and changes of the records only, and runs one at a
    // time with the import.
    // Puts the drive `new_dev` (a /dev/ path or a PD GUID) in the place of boot member `pd_id`: what
    // is left of the old drive leaves every array and is wiped, the new drive gets the old one's
    // partition table and joins every array, and the records name it. 0, or -2, -5, -16 or -22 with
    // `message` set; nothing is undone after a refusal and nothing is persisted.
    int replace_md(int pd_id, const std::string& new_dev, std::string& message);
    // Fails and then removes `member` (a device path) from array `uuid`; 0 also when the array does
    // not list it, -1 when the array cannot be read or mdadm keeps refusing.
    int remove_dev(const std::string& uuid, const std::string& member);
    // 0 once array `uuid` reads after at least one second; -1 when it does not within `seconds`
    // one-second tries.
    int md_uuid_waitfor_sync(const std::string& uuid, int seconds);

    std::map<uint32_t, qrapi::MDPhysicalDrive> pd_map;
    std::map<uint32_t, qrapi::MDDriveGroup> dg_map;  // at most the boot group, key QORIN_MD_DG_START
    // Member slots (md/rd0 .. rd<n-1>) an array inspection reads.
    int member_count = 0;
    std::shared_ptr<QorinConfig> config;
    // Given at construction; the service's own takes its state lock.
    MDStateLocked state_locked;

private:
    // The import's steps over the records, under the service's state lock.
    struct ImportDrive;
    int import_records(const std::vector<ImportDrive>& drives, const std::map<std::string, MDDrive>& arrays,
                       std::string& message);

    std::mutex import_mutex;  // one import or replacement at a time
};
