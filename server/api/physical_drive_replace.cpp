// PhysicalDriveReplace: a new device takes the place of a failed, offline or missing member. The
// handler checks the request and the device; the member's group does the replacement with the two
// functions built here, one that makes the new drive under the old drive's id and one that disposes
// of the old drive. The group rebuilds onto the new member once the state lock's release commits.
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"
#include "common/base/text_utils.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace {

// The flags a new RAID member inherits: it starts degraded and keeps the old drive's doorbell
// forwarding; nothing else is carried over.
uint32_t replacement_flags(uint32_t old_flags) {
    return qrapi::PDF_DEGRADED | (old_flags & qrapi::PDF_DBLFWD);
}

// The boot mirror's members have no record of their own; the mirror object replaces them, and its
// message is the answer. Called without the state lock.
grpc::Status replace_boot_mirror_member(QorinService& service, int32_t old_pd_id, const std::string& new_dev) {
    std::string message;
    const int rc = service.md_drive->replace_md(old_pd_id, new_dev, message);
    if (rc >= 0) return grpc::Status::OK;
    spdlog::error("{}", message);
    ErrorStatus err(ErrnoToStatusCode(rc), false, "PDReplace: ");
    err << message;
    return err;
}

}  // namespace

grpc::Status QorinService::PhysicalDriveReplace(grpc::ServerContext* /*context*/,
                                                const qrapi::PhysicalDriveReplaceRequest* req,
                                                qrapi::PhysicalDriveReplaceReply* /*rep*/) {
    // Tested before the lock: an answer that needs no state must not wait behind a long request.
    if (grpc::Status st = check_common_preconditions(*this, "PhysicalDriveReplace", true); !st.ok()) return st;
    std::unique_lock<StateLock> lock(state_lock);

    auto refusal = [](grpc::StatusCode code, bool is_error) { return ErrorStatus(code, is_error, "PDReplace: "); };

    const int32_t old_id = req->old_pd_id();
    const std::string name = qorin_string_trim_tail(req->new_dev());

    std::string old_guid;
    if (config->pd_get_guid_by_id(old_id, old_guid) != 0) {
        if (md_drive && md_drive->pd_map.count(static_cast<uint32_t>(old_id)) != 0) {
            // The replacement waits for resyncs for up to half an hour: it takes the state lock
            // itself, around its records only.
            lock.unlock();
            return replace_boot_mirror_member(*this, old_id, name);
        }
        auto err = refusal(grpc::NOT_FOUND, false);
        err << "PD" << old_id << " not found";
        return err;
    }
    auto found = pds.find(old_guid);
    if (found == pds.end()) {
        auto err = refusal(grpc::NOT_FOUND, false);
        err << "PD" << old_id << " not found";
        return err;
    }
    std::shared_ptr<QorinPhysicalDrive> old_pd = found->second;
    if (!(old_pd->flags & qrapi::PDF_USED)) {
        auto err = refusal(grpc::FAILED_PRECONDITION, false);
        err << "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" "
               "desired PD";
        return err;
    }
    if (old_pd->state != qrapi::PDS_FAILED && old_pd->state != qrapi::PDS_OFFLINE &&
        old_pd->state != qrapi::PDS_MISSING) {
        auto err = refusal(grpc::FAILED_PRECONDITION, true);
        err << "PD" << old_pd->pdid_str << " not in FAILED|OFFLINE|MISSING state";
        return err;
    }

    QorinPhysicalDrive::PDAttrs attrs;
    std::string check_text;
    if (QorinPhysicalDrive::pre_create_check(name, req->blkfwd_discard_zero(), attrs, check_text, nullptr, nullptr,
                                             nullptr) < 0) {
        auto err = refusal(grpc::FAILED_PRECONDITION, false);
        err << check_text;
        return err;
    }
    if (pds.count(attrs.guid) != 0) {
        auto err = refusal(grpc::ALREADY_EXISTS, true);
        err << "New device " << name << " has \talready created";
        return err;
    }

    const bool md_member = old_pd->pd_type == qrapi::PDT_MD_NVME_PCI;
    std::shared_ptr<QorinDriveGroup> raid_dg;
    std::shared_ptr<QorinMDDriveGroup> md_dg;
    qrapi::DriveGroupState dg_state = qrapi::DGS_OFFLINE;
    if (md_member) {
        if (auto it = md_dgs.find(old_pd->dg_id); it != md_dgs.end()) md_dg = it->second;
        if (md_dg) dg_state = md_dg->state;
    } else {
        if (auto it = dgs.find(old_pd->dg_id); it != dgs.end()) raid_dg = it->second;
        if (raid_dg) dg_state = raid_dg->state;
    }
    // Every member's group is in the maps; a broken record must not take the daemon down.
    if (!raid_dg && !md_dg) {
        auto err = refusal(grpc::INTERNAL, true);
        err << "DG" << old_pd->dg_id << " of PD" << old_pd->pdid_str << " not found";
        return err;
    }
    const int32_t dg_id = old_pd->dg_id;
    if (!ActiveDGState(dg_state)) {
        auto err = refusal(grpc::FAILED_PRECONDITION, false);
        err << "DG" << dg_id << " not active; Replacing PD of it does not make sense.";
        return err;
    }
    if (raid_dg) {
        if (const auto lost = unrecorded_losses(*raid_dg); !lost.empty()) {
            auto err = refusal(grpc::FAILED_PRECONDITION, false);
            err << "DG" << dg_id << ": the loss of " << loss_names(lost)
                << " is on no drive's configuration copy yet; its members are replaced once a copy holds it";
            return err;
        }
    }
    check_text.clear();
    const int check_rc = md_member ? md_dg->pre_replace_check(old_pd, attrs, check_text)
                                   : raid_dg->pre_replace_check(old_pd, attrs, check_text);
    if (check_rc < 0) {
        auto err = refusal(grpc::FAILED_PRECONDITION, false);
        err << check_text;
        return err;
    }

    spdlog::info("PD{}: Start replacement with {} type {}", old_pd->pdid_str, name, static_cast<int>(attrs.type));
    // The old record goes before the new one is made: the copy is what the new record inherits.
    const qrapi::PhysicalDriveConfig old_conf = config->get_pd_conf(old_id);
    const std::string new_guid = attrs.guid;
    const uint32_t new_timeout_ms = attrs.timeout_ms;

    if (md_member) {
        auto remove_old = [this, &old_pd] {
            config->remove_pd_conf(old_pd->pd_id);
            pds.erase(old_pd->guid);
            old_pd.reset();
        };
        // A drive that cannot be made leaves no record; the group answers the empty result.
        auto create_new = [this, &old_conf, &new_guid, new_timeout_ms] {
            return create_md_replacement_pd(new_guid, old_conf, new_timeout_ms, true);
        };
        if (md_dg->replace_physical_drive(old_pd, create_new, remove_old) != 0) {
            auto err = refusal(grpc::INTERNAL, false);
            err << "Failed in replacing PD";
            return err;
        }
        return grpc::Status::OK;
    }

    auto remove_old = [this, &old_pd] {
        if (hotspare_mgr) hotspare_mgr->unset_hotspare(old_pd);
        config->remove_pd_conf(old_pd->pd_id);
        pds.erase(old_pd->guid);
        old_pd.reset();
    };
    const auto mode = req->wipe_meta() ? QorinPhysicalDrive::PDCM_REPLACE_REWRITE : QorinPhysicalDrive::PDCM_REPLACE;
    auto create_new = [this, &old_conf, &new_guid, new_timeout_ms, mode] {
        config->create_pd_conf(old_conf.pd_id(), old_conf.uuid(), new_guid, old_conf.pd_type(),
                               replacement_flags(old_conf.flags()), old_conf.restricted_nr_sects(), new_timeout_ms);
        auto pd = QorinPhysicalDrive::create(handle, config->get_pd_conf(old_conf.pd_id()), mode);
        // Creation yields a drive for every member type (a MISSING one when the device went away).
        if (!pd) qorin_bugcheck("operator()", __LINE__);
        pds[new_guid] = pd;
        return pd;
    };
    if (raid_dg->replace_physical_drive(old_pd, create_new, remove_old) < 0) {
        auto err = refusal(grpc::INTERNAL, false);
        err << "New PD is in inactive state, please check.";
        return err;
    }
    return grpc::Status::OK;
}
