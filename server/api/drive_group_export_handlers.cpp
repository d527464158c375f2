// Handing a drive group over to another host (a RAID group is marked and the commit makes it
// foreign; an MD group is released at once), and starting and stopping the copy of one member onto
// a spare drive.
#include "server/service/qorin_service.h"

#include "server/api/foreign_member.h"
#include "server/api/request_conventions.h"
#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <set>
#include <sstream>

namespace {

const std::string COPY_TAG = "CopyPD: ";

grpc::Status refuse(grpc::StatusCode code, const std::string& tag, const std::string& message) {
    ErrorStatus err(code, false, tag);
    err << message;
    return err;
}

// A copyback's drive as the request names it: its record by id, then the live drive by the record's
// GUID. `name` ("Src PD", "Dst PD", "PD") starts the refusal texts.
struct NamedDrive {
    std::shared_ptr<QorinPhysicalDrive> pd;
    grpc::Status refusal;
};

NamedDrive find_named_drive(const QorinService& s, int32_t id, const std::string& name) {
    const std::string who = name + std::to_string(id);
    std::string guid;
    if (s.config->pd_get_guid_by_id(id, guid) != 0) return {nullptr, refuse(grpc::NOT_FOUND, COPY_TAG, who + " does not exist")};
    auto it = s.pds.find(guid);
    if (it == s.pds.end() || !it->second)
        return {nullptr, refuse(grpc::NOT_FOUND, COPY_TAG, who + " not in physical_drives")};
    return {it->second, grpc::Status::OK};
}

// The RAID group a copyback source belongs to; a refusal when it is in none or the group is gone.
std::pair<std::shared_ptr<QorinDriveGroup>, grpc::Status> residing_dg(const QorinService& s,
                                                                      const QorinPhysicalDrive& pd,
                                                                      const std::string& who) {
    if (!(pd.flags & qrapi::PDF_USED)) return {nullptr, refuse(grpc::NOT_FOUND, COPY_TAG, who + " not reside in any DG")};
    auto dg = s.get_dg(pd.dg_id);
    if (!dg)
        return {nullptr,
                refuse(grpc::NOT_FOUND, COPY_TAG, who + " residing DG" + std::to_string(pd.dg_id) + " not found")};
    return {dg, grpc::Status::OK};
}

// What the group's import would say of its members once the export is done, or empty: each member
// as the export leaves it (foreign, or still missing) with its record as the export's copies carry
// it (the export adds only PDF_FOREIGN, which the test does not read).
std::string import_refusal(const QorinService& s, const QorinDriveGroup& dg) {
    std::ostringstream lines;
    for (const auto& member : dg.members) {
        if (!member) continue;
        auto found = s.pds.find(member->guid);
        const QorinPhysicalDrive* pd = found == s.pds.end() ? nullptr : found->second.get();
        is_importable_member(member->guid, pd, pd ? pd->foreign_state() : qrapi::PDS_UNKNOWN, s.config->stored(),
                             lines);
    }
    std::string text = lines.str();
    if (!text.empty()) text.pop_back();  // the last line's line feed
    return text;
}

}  // namespace

grpc::Status QorinService::DriveGroupExport(grpc::ServerContext* /*context*/,
                                            const qrapi::DriveGroupExportRequest* req,
                                            qrapi::DriveGroupExportReply* /*rep*/) {
    static const std::string tag = "DriveGroupExport: ";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupExport", true); !st.ok()) return st;

    // A uuid selects a RAID group by its uuid or an MD group by its own 64-bit uuid; the texts and
    // the event then name the group found.
    std::shared_ptr<QorinDriveGroup> dg;
    std::shared_ptr<QorinMDDriveGroup> md;
    if (req->is_uuid()) {
        dg = get_dg(req->dg_uuid());
        if (!dg) {
            for (const auto& [id, group] : md_dgs) {
                if (group && group->uuid == req->dg_uuid()) {
                    md = group;
                    break;
                }
            }
        }
    } else {
        dg = get_dg(req->dg_id());
        md = get_md_dg(req->dg_id());
    }

    int32_t id = 0;
    if (dg) {
        id = dg->dg_id;
        if (!ActiveDGState(dg->state))
            return refuse(grpc::FAILED_PRECONDITION, tag, "DG" + std::to_string(id) + ": is in inactive state");
        // A group that no import would take back must not leave: it keeps serving here until it is
        // whole again.
        if (const std::string lines = import_refusal(*this, *dg); !lines.empty())
            return refuse(grpc::FAILED_PRECONDITION, tag, lines);
        std::ostringstream reason;
        if (dg->make_foreign(reason) < 0) return refuse(grpc::FAILED_PRECONDITION, tag, reason.str());
    } else if (md) {
        id = md->dg_id;
        md->make_foreign();
    } else if (req->is_uuid()) {
        return refuse(grpc::NOT_FOUND, "DriveGroupDescribe: ", "DG UUID" + std::to_string(req->dg_uuid()) + " not found");
    } else {
        return refuse(grpc::NOT_FOUND, tag, "DG" + std::to_string(req->dg_id()) + " not found");
    }

    if (event_db) event_db->log_event(TQ_RAID_DG_EXPORTED, {{"dg_id", std::to_string(id)}});
    return grpc::Status::OK;
}

grpc::Status QorinService::DGStartCopyback(grpc::ServerContext* /*context*/, const qrapi::DGCopybackRequest* req,
                                           qrapi::DGCopybackReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    const std::string src_name = "Src PD" + std::to_string(req->src_pdid());
    const std::string dst_name = "Dst PD" + std::to_string(req->dst_pdid());

    auto [src, src_refusal] = find_named_drive(*this, req->src_pdid(), "Src PD");
    if (!src) return src_refusal;
    auto [dst, dst_refusal] = find_named_drive(*this, req->dst_pdid(), "Dst PD");
    if (!dst) return dst_refusal;
    auto [dg, dg_refusal] = residing_dg(*this, *src, src_name);
    if (!dg) return dg_refusal;
    const std::string dg_name = "DG" + std::to_string(dg->dg_id);

    if (src->pd_type == qrapi::PDT_FAKE) return refuse(grpc::FAILED_PRECONDITION, COPY_TAG, src_name + " cannot be FAKE");
    if (src->state != qrapi::PDS_ONLINE)
        return refuse(grpc::FAILED_PRECONDITION, COPY_TAG, src_name + " not in ONLINE state");
    if (dst->flags & qrapi::PDF_USED)
        return refuse(grpc::FAILED_PRECONDITION, COPY_TAG,
                      dst_name + " already reside in DG" + std::to_string(dst->dg_id));
    if (dst->state != qrapi::PDS_UNCONFIGURED_GOOD)
        return refuse(grpc::FAILED_PRECONDITION, COPY_TAG, dst_name + " not in UNCONFIGURED_GOOD state");

    // A hotspare destination leaves the hotspares before the checks that follow; should one of them
    // refuse, it is registered again for the groups it served, so a refused request loses nothing.
    std::set<int> spare_targets;
    if (hotspare_mgr && hotspare_mgr->is_hotspare(dst->guid)) {
        if (!req->spare())
            return refuse(grpc::FAILED_PRECONDITION, COPY_TAG,
                          dst_name + " is a hotspare. Only fallback-to-spare mode (-f) can overwrite it.");
        hotspare_mgr->get_target_dgs(dst->guid, spare_targets);
        if (spare_targets.count(-1) == 0 && spare_targets.count(dg->dg_id) == 0)
            return refuse(grpc::FAILED_PRECONDITION, COPY_TAG, dst_name + " is not a hotspare for " + dg_name + ".");
        hotspare_mgr->unset_hotspare(dst);
    }
    auto refuse_keeping_spare = [&](const std::string& message) {
        grpc::Status st = refuse(grpc::FAILED_PRECONDITION, COPY_TAG, message);
        if (!spare_targets.empty()) hotspare_mgr->set_hotspare(dst, spare_targets);
        return st;
    };

    if (dg->state != qrapi::DGS_OPTIMAL) return refuse_keeping_spare(dg_name + " is not in OPTIMAL state");
    if (const auto lost = unrecorded_losses(*dg); !lost.empty())
        return refuse_keeping_spare(dg_name + ": the loss of " + loss_names(lost) +
                                    " is on no drive's configuration copy yet; copying a member waits until a copy holds it");
    if (dg->get_current_task() == qrapi::RBT_TRANSFORM)
        return refuse_keeping_spare("Must wait for the " + dg_name + " transform to complete.");
    std::string reason;
    if (dg->pre_replace_check(src, dst->attrs(), reason) < 0) return refuse_keeping_spare(reason);
    if (dst->lba_shift != src->lba_shift)
        return refuse_keeping_spare("Two PDs are not in same LBA format (512B/4KB)");
    switch (dg->set_copyback(dst, src, req->spare())) {
    case 0: return grpc::Status::OK;
    case -EEXIST: return refuse_keeping_spare(dg_name + " already executing copy PD");
    default:
        return refuse_keeping_spare("PD" + std::to_string(req->src_pdid()) + " not found residing in " + dg_name);
    }
}

grpc::Status QorinService::DGStopCopyback(grpc::ServerContext* /*context*/, const qrapi::DGCopybackRequest* req,
                                          qrapi::DGCopybackReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    auto [pd, pd_refusal] = find_named_drive(*this, req->src_pdid(), "PD");
    if (!pd) return pd_refusal;
    auto [dg, dg_refusal] = residing_dg(*this, *pd, "PD" + std::to_string(req->src_pdid()));
    if (!dg) return dg_refusal;
    if (dg->finish_copyback(true) < 0) return refuse(grpc::FAILED_PRECONDITION, COPY_TAG, "no running task.");
    return grpc::Status::OK;
}
