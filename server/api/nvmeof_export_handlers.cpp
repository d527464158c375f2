// Exporting a virtual drive through target ports of this host, and taking the export away.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/dg/qorin_drive_group.h"
#include "server/vd/exported_target.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What both requests share once the common head passed.
struct ExportSubject {
    // Filled either from the request's ids, in request order and with repeats kept, or from every
    // key of exported_targets when the request says all. The ids are not checked here;
    // target_entry looks up each one later.
    std::vector<int32_t> target_ids;
    // Held as a shared pointer beside the bare vd pointer below, which carries no ownership of its
    // own, so the group cannot go away while a handler still works on the drive taken from it.
    std::shared_ptr<QorinDriveGroup> dg;
    GPUNVMeDev* vd = nullptr;
};

std::string vd_name(int32_t dg_id, int32_t vd_id) {
    return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

// Adds the reply entry of target `id` in `*entry`; the target, or null with the entry NOT_FOUND.
std::shared_ptr<ExportedTarget> target_entry(const std::map<int32_t, std::shared_ptr<ExportedTarget>>& targets,
                                             google::protobuf::RepeatedPtrField<qrapi::FailedIDStatus>* ids,
                                             int32_t id, const std::string& tag, qrapi::FailedIDStatus** entry) {
    *entry = ids->Add();
    (*entry)->set_id(static_cast<uint32_t>(id));
    // The entry is added to the reply before this lookup, so an unknown id still gets its own
    // entry. On success the code is left for the caller to set once the outcome is known.
    auto found = targets.find(id);
    if (found != targets.end()) return found->second;
    (*entry)->set_code(grpc::NOT_FOUND);
    ErrorResult err(*entry, tag, false);
    err << "Target ID: " << id << " not found";
    return nullptr;
}

// The common head after the lock: the service-wide refusals, the target list, the group and VD, and
// the SPDK module's exclusive use. OK with `subject` filled, or the refusal.
grpc::Status export_head(QorinService& service, const char* rpc, const std::string& tag, int32_t dg_id,
                                int32_t vd_id, const google::protobuf::RepeatedField<int32_t>& ids, bool all,
                                ExportSubject* subject) {
    if (grpc::Status st = check_common_preconditions(service, rpc, true); !st.ok()) return st;
    // With all set, the request's ids are ignored. The ids are copied out of the map, so the
    // handlers' loops run over this list and not over the live map.
    if (all) {
        for (const auto& [id, target] : service.exported_targets) subject->target_ids.push_back(id);
    } else {
        subject->target_ids.assign(ids.begin(), ids.end());
    }
    // Reached both when all is set and this host has no ports, and when all is unset and the
    // request names no id. Either way the request fails as a whole instead of returning OK with an
    // empty reply.
    if (subject->target_ids.empty()) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << "Not found any NVMeoF ports.";
        return err;
    }
    auto it = service.dgs.find(dg_id);
    if (it == service.dgs.end()) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << "DG" << dg_id << " not found";
        return err;
    }
    subject->dg = it->second;
    // The group must be found first, since a VD is looked up only inside its group. The two
    // refusals differ in text, so a client can tell a missing group from a missing VD.
    subject->vd = subject->dg->get_vd(vd_id);
    if (subject->vd == nullptr) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << vd_name(dg_id, vd_id) << " not found";
        return err;
    }
    // This sits in the common head, so a group in SPDK mode refuses unexport as well as export.
    if (subject->dg->spdk_mode()) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << vd_name(dg_id, vd_id) << " is exclusively used by SPDK bdev_qorin module";
        return err;
    }
    return grpc::Status::OK;
}

}  // namespace

grpc::Status QorinService::NVMeoFTargetExport(grpc::ServerContext* /*context*/,
                                              const qrapi::NVMeoFTargetExportRequest* req,
                                              qrapi::NVMeoFTargetExportReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    static const std::string tag = "ExportNVMeoFTarget: ";
    const int32_t dg_id = req->dg_id();
    const int32_t vd_id = req->vd_id();
    ExportSubject subject;
    if (grpc::Status st = export_head(*this, "NVMeoFTargetExport", tag, dg_id, vd_id, req->ids(), req->all(), &subject);
        !st.ok())
        return st;
    GPUNVMeDev* vd = subject.vd;
    const std::string name = vd_name(dg_id, vd_id);
    // Only export asks for an active group. Unexport skips this test, so a VD can still be
    // withdrawn from its ports after the group has left the active state.
    if (!ActiveDGState(subject.dg->state)) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << name << " is not in active state";
        return err;
    }
    // The two links are tested from opposite ends of a stripe cache: a VD with a backend_vd is the
    // cache itself, while one with a cache_vd is the drive being cached. Neither side may be
    // exported, and both tests come before the loop, so no target is touched when one of them
    // refuses.
    if (vd->backend_vd != nullptr) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << name << " can not be exported due to being a stripe-cache cache VD";
        return err;
    }
    if (vd->cache_vd != nullptr) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << name << " can not be exported due to behind stripe-cache";
        return err;
    }

    // From here on failures belong to single targets: each id gets one reply entry, the loop goes
    // on after a failure, and earlier exports are not rolled back. With ids 1, 9, 2 and no port 9,
    // the entries read OK, NOT_FOUND, OK.
    for (const int32_t id : subject.target_ids) {
        qrapi::FailedIDStatus* entry = nullptr;
        const std::shared_ptr<ExportedTarget> target =
            target_entry(exported_targets, rep->mutable_ids(), id, tag, &entry);
        if (!target) continue;
        if (vd->exported_targets.count(id) != 0) {
            entry->set_code(grpc::ALREADY_EXISTS);
            ErrorResult err(entry, tag, false);
            err << name << " target already exists in nvmeof target port " << id;
            continue;
        }
        // A negative result is reported as INTERNAL for this target alone; the return code itself
        // is not passed on to the client.
        if (vd->export_to_target(target) < 0) {
            entry->set_code(grpc::INTERNAL);
            ErrorResult err(entry, tag, false);
            err << name << " exports failed";
            continue;
        }
        entry->set_code(grpc::OK);
        spdlog::info("Target {}: DG{}/VD{} exported successfully", id, dg_id, vd_id);
    }
    // OK says only that the request was processed. The client has to read the code of each entry
    // to learn which exports took effect.
    return grpc::Status::OK;
}

grpc::Status QorinService::NVMeoFTargetUnexport(grpc::ServerContext* /*context*/,
                                                const qrapi::NVMeoFTargetUnexportRequest* req,
                                                qrapi::NVMeoFTargetUnexportReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    static const std::string tag = "UnexportNVMeoFTarget: ";
    const int32_t dg_id = req->dg_id();
    const int32_t vd_id = req->vd_id();
    ExportSubject subject;
    if (grpc::Status st =
            export_head(*this, "NVMeoFTargetUnexport", tag, dg_id, vd_id, req->ids(), req->all(), &subject);
        !st.ok())
        return st;
    GPUNVMeDev* vd = subject.vd;

    // The same per-target scheme as in export: one entry for each id, and no early exit when an id
    // is unknown or not exported.
    for (const int32_t id : subject.target_ids) {
        qrapi::FailedIDStatus* entry = nullptr;
        const std::shared_ptr<ExportedTarget> target =
            target_entry(exported_targets, rep->mutable_ids(), id, tag, &entry);
        if (!target) continue;
        // The mirror of the export check: here absence from the VD's own map is the error. With
        // all set, ports that never carried this VD therefore come back as NOT_FOUND entries
        // beside the ones that were withdrawn.
        if (vd->exported_targets.count(id) == 0) {
            entry->set_code(grpc::NOT_FOUND);
            ErrorResult err(entry, tag, false);
            err << vd_name(dg_id, vd_id) << " is not exported in target " << id;
            continue;
        }
        // Unlike export_to_target, no result is examined here, so the entry turns OK as soon as
        // the call returns.
        vd->unexport_from_target(target);
        entry->set_code(grpc::OK);
        spdlog::info("Target {}: DG{}/VD{} unexported successfully", id, dg_id, vd_id);
    }
    return grpc::Status::OK;
}
