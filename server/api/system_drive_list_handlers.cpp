// NVMeDriveList, NVMeDriveListPath and SCSIDriveList: the host's drives that could become physical
// drives, scanned afresh on every request. They answer also before initialisation.
#include "server/service/qorin_service.h"

#include "server/md/qorin_md_drive.h"

#include "common/domain/error_status.h"
#include "common/base/platform_root.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/opal/sed_ops.h"
#include "common/storage/device_identity.h"
#include "common/storage/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <mutex>

namespace {

// Turns the lock query into the text shown to the client. A failed query becomes a text as well,
// so one unreadable drive does not fail the whole listing.
std::string nvme_sed_text(const std::string& devpath) {
    bool locked = false;
    // The SED library opens the node itself: it gets the node inside the platform root.
    const int rc = qorin_os_sed_locked(qorin_platform_path(devpath), locked);
    // -95 is EOPNOTSUPP, a drive without the feature; it must be tested before the general error
    // case, which would otherwise swallow it.
    if (rc == -95) return "Not Supported";
    if (rc < 0) return "Unknown";
    return locked ? "Locked" : "Unlocked";
}

// Calls `take` for every namespace that may become a drive: NVMe-oF subsystems by namespace, PCIe
// subsystems only with exactly one namespace, drives that already are PDs left out. The scan's
// error, or 0.
int for_each_candidate_ns(
    const decltype(QorinService::pds)& pds,
    const std::function<void(const NVMeSubsys&, const NVMeNamespace&, const std::string& guid,
                             qrapi::PhysicalDriveType)>& take) {
    // The scan fills a local tree, and the references handed to `take` point into it: they are
    // valid only during the call, so a callback has to copy what it keeps.
    NVMeRoot root;
    const int rc = qorin_nvme_scan(root);
    if (rc != 0) return rc;
    for (const auto& [name, subsys] : root.subsystems) {
        const bool fabric = subsys.is_nvmeof();
        // A PCIe drive is identified by its subsystem NQN alone, so two namespaces would share one
        // guid. A fabric subsystem with three namespaces can yield three candidates, a PCIe one
        // with two yields none.
        if (!fabric && subsys.namespaces.size() != 1) continue;
        const qrapi::PhysicalDriveType type = fabric ? qrapi::PDT_NVME_FABRIC : qrapi::PDT_NVME_PCI;
        for (const auto& [nsid, ns] : subsys.namespaces) {
            const std::string& guid = fabric ? ns.wwid : subsys.subsysnqn;
            // `pds` is looked up by the same guid that is handed out, and it is service state: the
            // caller holds the service mutex during the walk.
            if (pds.count(guid) != 0) continue;
            take(subsys, ns, guid, type);
        }
    }
    return 0;
}

// Shared by both NVMe requests, so the tag is the same whichever of them failed.
grpc::Status nvme_scan_failed(int rc) {
    ErrorStatus status(QRSC_INTERNAL, false, "ListNVMe: ");
    status << "Failed to get system NVMe device: " << rc;
    return status;
}

}  // namespace

grpc::Status QorinService::NVMeDriveList(grpc::ServerContext* /*context*/,
                                         const qrapi::NVMeDriveListRequest* /*req*/,
                                         qrapi::NVMeDriveListReply* rep) {
    std::lock_guard lock(state_lock.plain());
    // Read once before the walk, so that all drives of one reply are judged against the same set
    // of root devices.
    const std::set<std::string> root_guids = qorin_os_get_root_guid();
    const int rc = for_each_candidate_ns(pds, [&](const NVMeSubsys& subsys, const NVMeNamespace& ns,
                                                  const std::string& guid, qrapi::PhysicalDriveType type) {
        qrapi::NVMeDrive* drive = rep->add_nvme_drives();
        drive->set_nqn(guid);
        drive->set_model(subsys.model);
        drive->set_serial(subsys.serial);
        drive->set_fw_rev(subsys.firmware_rev);
        drive->set_capacity(ns.size);
        drive->set_dev_path(ns.devpath);
        // Any non-zero answer counts as bound, negative ones included; only a plain 0 shows the
        // drive as free.
        drive->set_binded(qorin_os_dev_busy(ns.devpath, type, nullptr) != 0);
        drive->set_nsid(ns.nsid);
        drive->set_address(subsys.get_active_address());
        drive->set_numa_node(subsys.get_numa_node());
        drive->set_is_root(root_guids.count(guid) != 0);
        drive->set_sed_state(nvme_sed_text(ns.devpath));
    });
    // The walk reports an error before its first callback; clearing makes sure that a failed
    // answer carries no drives.
    if (rc != 0) {
        rep->Clear();
        return nvme_scan_failed(rc);
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::NVMeDriveListPath(grpc::ServerContext* /*context*/,
                                             const qrapi::NVMeDriveListPathRequest* /*req*/,
                                             qrapi::NVMeDriveListPathReply* rep) {
    std::lock_guard lock(state_lock.plain());
    const std::set<std::string> root_guids = qorin_os_get_root_guid();
    const int rc = for_each_candidate_ns(pds, [&](const NVMeSubsys& /*subsys*/, const NVMeNamespace& ns,
                                                  const std::string& guid, qrapi::PhysicalDriveType /*type*/) {
        // Root drives are left out here, while NVMeDriveList shows them with a mark. Whether a
        // drive is busy is not tested, so a path in this reply may still be in use.
        if (root_guids.count(guid) == 0) rep->add_nvme_paths(ns.devpath);
    });
    if (rc != 0) {
        rep->Clear();
        return nvme_scan_failed(rc);
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::SCSIDriveList(grpc::ServerContext* /*context*/,
                                         const qrapi::SCSIDriveListRequest* /*req*/,
                                         qrapi::SCSIDriveListReply* rep) {
    std::lock_guard lock(state_lock.plain());
    const std::set<std::string> root_guids = qorin_os_get_root_guid();
    std::set<std::string> disks;
    const int rc = qorin_os_scsi_list(disks);
    if (rc != 0) {
        ErrorStatus status(QRSC_INTERNAL, false, "SCSIDriveList: ");
        status << "Failed to get system SCSI device: " << rc;
        return status;
    }
    // The members' guids are gathered once, so each disk below costs a set lookup instead of a
    // walk over all members. Without an MD drive the set stays empty and matches nothing.
    std::set<std::string> member_guids;
    if (md_drive) {
        for (const auto& [id, member] : md_drive->pd_map) member_guids.insert(member.guid());
    }
    for (const std::string& path : disks) {
        // Declared inside the loop, so nothing read for one disk can carry over to the next.
        std::string wwid;
        std::string model;
        uint64_t size = 0;
        bool rotational = false;
        uint64_t write_zeroes_max = 0;
        uint64_t discard_max = 0;
        const int info_rc = qorin_os_scsi_get_info(path, wwid, model, size, rotational, write_zeroes_max, discard_max);
        // A disk that cannot be queried is skipped and the others are still listed; only a failure
        // of the list call above fails the request.
        if (info_rc < 0) {
            spdlog::debug("Failed to get info of SCSI disk {}: {}", path, info_rc);
            continue;
        }
        qrapi::SCSIDrive* drive = rep->add_scsi_drives();
        drive->set_wwid(wwid);
        drive->set_model(model);
        drive->set_capacity(size);
        drive->set_dev_path(path);
        // Unlike the NVMe lists, disks that already are physical drives stay in the reply and are
        // marked as bound. The set lookup comes first, which spares a known drive the busy probe.
        drive->set_binded(pds.count(wwid) != 0 || qorin_os_dev_busy(path, qrapi::PDT_SCSI, nullptr) != 0 ||
                          member_guids.count(wwid) != 0);
        drive->set_is_root(root_guids.count(wwid) != 0);
    }
    return grpc::Status::OK;
}
