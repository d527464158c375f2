// The boot-drive mirror: the records of the host's mirrored boot drives once imported, one boot MD
// drive group (id QORIN_MD_DG_START) with two drive records (ids 32 and 33) and one virtual-drive
// record per MD array. The records live in the configuration's `mdconfig`; the object holds them in
// memory and every operation that changes them persists them through persist().
//
// The service owns the one instance through a shared pointer; it has no lock of its own and is used
// only under the service's state lock. The operations over partitions, import, replacement and
// status each have their own source file beside this one.
#pragma once

#include "server/config/config_views.h"
#include "server/config/resource_id_ranges.h"

#include "qorinapi_private.pb.h"

#include <cstdint>
#include <map>
#include <memory>

class QorinConfig;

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

    std::map<uint32_t, qrapi::MDPhysicalDrive> pd_map;
    std::map<uint32_t, qrapi::MDDriveGroup> dg_map;  // at most the boot group, key QORIN_MD_DG_START
    // Member slots (md/rd0 .. rd<n-1>) an array inspection reads.
    int member_count = 0;
    std::shared_ptr<QorinConfig> config;
};
