// Bringing Linux MD arrays of the host under management: MDDriveImport hands two boot drives to the
// boot-drive mirror, MDDriveImportV2 makes an existing array an MD drive group with a drive per
// member device.
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/storage/device_identity.h"
#include "common/storage/md_control.h"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

grpc::Status QorinService::MDDriveImport(grpc::ServerContext* /*context*/, const qrapi::MDDriveImportRequest* req,
                                         qrapi::MDDriveImportReply* /*rep*/) {
    if (grpc::Status st = check_common_preconditions(*this, "MDDriveImport", false); !st.ok()) return st;
    // Initialize sets the mirror before it publishes `initialized` and never replaces it, so it is
    // read without the service mutex: the import runs external commands for minutes and takes the
    // state lock itself, through the function the service handed it, only around its records.
    const std::shared_ptr<QorinMDDrive> mirror = md_drive;
    if (!mirror) {
        ErrorStatus err(grpc::UNAVAILABLE, true, "MDDriveImport: ");
        err << "Service not activated";
        return err;
    }
    std::string message;
    const int rc = mirror->import_md(req->dev_path1(), req->dev_path2(), message);
    if (rc >= 0) return grpc::Status::OK;
    spdlog::error("{}", message);
    return {ErrnoToStatusCode(rc), message};
}

grpc::Status QorinService::MDDriveImportV2(grpc::ServerContext* /*context*/, const qrapi::MDDriveImportV2Request* req,
                                           qrapi::Void* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "MDDriveImportV2", false); !st.ok()) return st;

    auto refuse = [](grpc::StatusCode code) { return ErrorStatus(code, true, "MDDriveImportV2: "); };
    const std::string& md_uuid = req->md_uuid();
    spdlog::info("Start importing MD DG {}", md_uuid);

    // The array is checked on the host before an existing group of it is touched, so a mistyped or
    // vanished uuid never costs a group.
    check_md_dg_slaves();
    std::map<std::string, std::vector<std::string>> arrays;
    if (qorin_os_scan_mds(arrays) != 0) {
        // mdadm missing or failing is the host's state, not ours.
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "Failed to sacn md drives on host.";
        return err;
    }
    const auto array = arrays.find(md_uuid);
    if (array == arrays.end()) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "The UUID of MD is not found on the host.";
        return err;
    }
    const std::vector<std::string>& devices = array->second;
    if (devices.empty()) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "The number of PD under MD is not valid.";
        return err;
    }

    // A re-import replaces the group of the same array; that removal stands whatever follows, since
    // the request asked for it and the array stays on the host.
    bool reimport = false;
    if (const std::shared_ptr<QorinMDDriveGroup> old = get_md_dg(md_uuid)) {
        const auto members = old->pds;
        const int32_t old_id = old->dg_id;
        old->check_status(false);
        old->destroy();
        md_dgs.erase(old_id);
        config->remove_dg_conf(old_id);
        for (const auto& pd : members) {
            if (!pd) continue;
            config->remove_pd_conf(pd->pd_id);
            pds.erase(pd->guid);
        }
        reimport = true;
    }

    // What this request creates is taken back on any refusal from here on, so a retry starts clean
    // instead of skipping the drives left behind as already known.
    std::vector<std::shared_ptr<QorinPhysicalDrive>> members;
    std::vector<std::string> member_paths;
    int32_t dg_id = -1;
    auto undo = [&] {
        for (const auto& pd : members) {
            if (dg_id >= 0 && pd->dg_id == dg_id) pd->leave_dg(dg_id, false);
            pds.erase(pd->guid);
            config->remove_pd_conf(pd->pd_id);
        }
        if (dg_id >= 0) config->remove_dg_conf(dg_id);
    };

    for (const std::string& path : devices) {
        std::string guid;
        qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
        if (qorin_os_devpath_get_pd_info(path, guid, type) != 0) {
            undo();
            ErrorStatus err = refuse(grpc::INTERNAL);
            err << "Failed to get info from device path: " << path;
            return err;
        }
        spdlog::info("Start creating MD PD with {}({})", path, guid);
        if (pds.count(guid) != 0) continue;
        if (type != qrapi::PDT_NVME_PCI) {
            undo();
            ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
            err << "not supported type";
            return err;
        }
        const int pd_id = config->create_md_pd_conf(guid, qrapi::PDT_MD_NVME_PCI);
        if (pd_id < 0) {
            undo();
            ErrorStatus err = refuse(grpc::INTERNAL);
            err << "Exceed max PD number";
            return err;
        }
        std::shared_ptr<QorinPhysicalDrive> pd =
            QorinPhysicalDrive::create(handle, config->get_pd_conf(pd_id), QorinPhysicalDrive::PDCM_NEW);
        if (!pd) {
            config->remove_pd_conf(pd_id);
            undo();
            ErrorStatus err = refuse(grpc::INTERNAL);
            err << "Failed creating MD PD";
            return err;
        }
        pds[guid] = pd;
        members.push_back(pd);
        member_paths.push_back(path);
    }
    if (members.empty()) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "The number of PD under MD is not valid.";
        return err;
    }

    qorin_os_md_metadata_info meta;
    if (qorin_os_get_md_metadata_info(member_paths.front(), meta) != 0) {
        undo();
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "could not get metadata from the slaves";
        return err;
    }
    std::vector<PDConfView> views;
    for (const auto& pd : members) views.push_back(pd->conf_view());
    const qrapi::DriveGroupConfig record = config->create_md_dg_conf(
        md_uuid, views, QorinMDDriveGroup::get_md_dg_mode(meta.level), meta.size);
    dg_id = record.dg_id();
    for (const auto& pd : members) pd->join_dg(dg_id, false, 0, 0);

    std::shared_ptr<QorinMDDriveGroup> md = QorinMDDriveGroup::create(record, handle, pds);
    if (!md) {
        undo();
        ErrorStatus err = refuse(grpc::UNAVAILABLE);
        err << "Failed to create MD DG" << dg_id;
        return err;
    }
    md_dgs[dg_id] = md;
    // Written once the group stands, so a refused import leaves no event of drives it took back.
    if (!reimport && event_db) {
        for (const auto& pd : members) event_db->log_event(TQ_RAID_PD_CREATED, {{"pd_id", pd->pdid_str}});
        event_db->log_event(TQ_RAID_DG_CREATED, {{"dg_id", std::to_string(dg_id)}});
    }
    if (md->update_md_slaves() != 0) spdlog::warn("Failed to update MD slaves to pcs config");
    if (req->bind()) md->unset_foreign();
    return grpc::Status::OK;
}
