// The boot-drive mirror: the records of the host's mirrored boot drives once imported, one boot MD
// drive group (id QORIN_MD_DG_START) with two drive records (ids 32 and 33) and one virtual-drive
// record per MD array. The records live in the configuration's `mdconfig`; the object holds them in
// memory and every operation that changes them persists them through persist().
//
// The service owns the one instance through a shared pointer; it has no lock of its own and is used
// only under the service's state lock. The operations over partitions, import, replacement and
// status each have their own source file beside this one.
#pragma once

#include "server/md/md_info.h"

#include "server/config/config_views.h"
#include "server/config/resource_id_ranges.h"

#include "qorinapi_private.pb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QorinConfig;

// The boot MD drive group's state as the kernel reports it (live) or as last stored.
struct MdStatus {
    std::map<int32_t, qrapi::PhysicalDriveState> pd_states;  // member drive id to its state
    qrapi::DriveGroupState state = qrapi::DGS_UNKNOWN;        // unknown without a group record
    std::map<int32_t, MDInfo> md_infos;                       // virtual-drive id to its array; live only
};

class QorinMDDrive {
public:
    // Builds the records from the stored configuration (empty when it holds none); never fails.
    QorinMDDrive();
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

    std::map<uint32_t, qrapi::MDPhysicalDrive> pd_map;
    std::map<uint32_t, qrapi::MDDriveGroup> dg_map;  // at most the boot group, key QORIN_MD_DG_START
    // Member slots (md/rd0 .. rd<n-1>) an array inspection reads.
    int member_count = 0;
    std::shared_ptr<QorinConfig> config;
};
