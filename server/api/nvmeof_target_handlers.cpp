// The NVMe-oF target ports of this host (exported targets): creation, deletion, listing and
// description, and the rule that decides whether a requested port duplicates one.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"
#include "server/vd/exported_target.h"
#include "server/vd/gpu_nvme_dev.h"
#include "server/vd/nvme_fabric_target.h"
#include "server/vd/nvmeof_address.h"

#include "common/domain/error_status.h"

#include <set>
#include <string>

namespace {

// Ports this host serves at most.
constexpr size_t MAX_EXPORTED_TARGETS = 16;

// Shared by the list and describe handlers, so both replies describe a port the same way. Callers
// hold the state lock; the target's own mutex is taken inside for the set of exporting drives.
void fill_target_info(ExportedTarget& target, qrapi::ExportedTargetInfo* out) {
    out->set_id(target.id);
    out->set_uuid(target.uuid);
    out->set_port_id(target.port_id);
    out->set_trans_type(target.trans_type);
    out->set_addr_fam(target.addr_fam);
    out->set_srvc_id(target.srvc_id);
    out->mutable_iface_ip()->set_interface(target.interface);
    out->mutable_iface_ip()->set_ip(target.ip);
    std::set<GPUNVMeDev*> exporting;
    {
        // The set is copied under the target's mutex and walked afterwards, so the mutex is not
        // held while names are built and the reply is filled.
        std::lock_guard<std::mutex> g(target.mutex);
        exporting = target.exported;
    }
    auto* subsystems = out->mutable_subsystems();
    for (GPUNVMeDev* vd : exporting) {
        const std::string name = vd->get_nvmet_subsys_name();
        // The protobuf map creates the entry on first access and is keyed by subsystem name, so a
        // name can appear only once in the reply.
        qrapi::ExportedTargetSubsystem& entry = (*subsystems)[name];
        entry.set_name(name);
        entry.set_dg_id(vd->dg_id);
        entry.set_vd_id(vd->vd_id);
        entry.set_dev_path(vd->dev_path);
    }
}

}  // namespace

// Compares the request with every port by four fields and stops at the first full match. Two ports
// on one interface can coexist when their service ids differ, while a different IP alone does not
// make a new port. Returns false when there are no ports yet.
bool QorinService::is_exported_target(const qrapi::ExportedTargetInfo& info) {
    // The address is not compared: one port per transport, family, interface and service id.
    for (const auto& [id, target] : exported_targets) {
        if (target->trans_type == info.trans_type() && target->addr_fam == info.addr_fam() &&
            target->interface == info.iface_ip().interface() && target->srvc_id == info.srvc_id())
            return true;
    }
    return false;
}

grpc::Status QorinService::NVMeoFTargetCreate(grpc::ServerContext* /*context*/,
                                              const qrapi::NVMeoFTargetCreateRequest* req,
                                              qrapi::NVMeoFTargetCreateReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "NVMeoFTargetCreate", true); !st.ok()) return st;

    static const std::string tag = "CreateNVMeoFTarget: ";
    // A private copy of the requested target, used for every check below and then handed to the
    // configuration.
    const qrapi::ExportedTargetInfo target = req->target();
    // A client's mistake is its own: refused here rather than read as configfs failing.
    const std::string invalid = nvmeof_address_error({target.trans_type(), target.addr_fam(), target.iface_ip().ip(),
                                                      target.srvc_id(), target.iface_ip().interface()});
    if (!invalid.empty()) {
        ErrorStatus err(grpc::INVALID_ARGUMENT, true, tag);
        err << invalid;
        return err;
    }
    // A port on the address of a remote target this host is connected to would connect it to itself.
    for (const auto& [id, remote] : remote_targets) {
        // A plain text comparison of the two addresses, made against every remote target. The port
        // number plays no part, so a different service id on the same address is refused too.
        if (remote->get_trans_addr() == target.iface_ip().ip()) {
            ErrorStatus err(grpc::UNAVAILABLE, true, tag);
            err << "Unable to create NVMeoF target which connected to itself. (" << target.iface_ip().ip() << ")";
            return err;
        }
    }
    if (is_exported_target(target)) {
        ErrorStatus err(grpc::ALREADY_EXISTS, true, tag);
        err << "Already had same target";
        return err;
    }
    // Tested before anything is recorded, with the current count: at 15 ports one more is
    // accepted, at 16 the request is refused.
    if (exported_targets.size() >= MAX_EXPORTED_TARGETS) {
        ErrorStatus err(grpc::RESOURCE_EXHAUSTED, true, tag);
        err << "Exceeds the maximum number of targets";
        return err;
    }

    // The configuration record comes first because it supplies the id and uuid that the port is
    // built from and that the reply returns.
    const qrapi::ExportedTargetConfig cfg = config->create_exported_target(target);
    std::shared_ptr<ExportedTarget> made = ExportedTarget::create(cfg);
    // A null result means the port could not be made. The record just written is removed again, so
    // the configuration does not list a port that this service does not hold.
    if (!made) {
        config->remove_exported_target(cfg.id());
        ErrorStatus err(grpc::INTERNAL, true, tag);
        err << "Create target failed";
        return err;
    }
    // The port joins the map only once it exists, so the other handlers never find a null entry
    // here.
    exported_targets[cfg.id()] = std::move(made);
    rep->set_id(cfg.id());
    rep->set_uuid(cfg.uuid());
    return grpc::Status::OK;
}

grpc::Status QorinService::NVMeoFTargetDelete(grpc::ServerContext* /*context*/,
                                              const qrapi::NVMeoFTargetDeleteRequest* req,
                                              qrapi::NVMeoFTargetDeleteReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "NVMeoFTargetDelete", false); !st.ok()) return st;

    static const std::string tag = "DeleteNVMeoFTarget: ";
    // Adds one entry to failed_ids and returns it for the message. Ids that were deleted leave no
    // entry, so an empty list means that everything asked for was done.
    auto fail = [&](int32_t id, grpc::StatusCode code) {
        qrapi::FailedIDStatus* entry = rep->add_failed_ids();
        entry->set_id(static_cast<uint32_t>(id));
        entry->set_code(static_cast<uint32_t>(code));
        return entry;
    };
    // Each id is handled on its own and a failure does not stop the rest. An id named twice is
    // deleted the first time and reported as not found the second time.
    for (const int32_t id : req->ids()) {
        auto it = exported_targets.find(id);
        if (it == exported_targets.end()) {
            qrapi::FailedIDStatus* entry = fail(id, grpc::NOT_FOUND);
            ErrorResult err(entry, tag, false);
            err << "Port ID: " << id << " not found";
            continue;
        }
        // A copy of the shared pointer, because the map entry is erased below while the target is
        // still named in this pass.
        const std::shared_ptr<ExportedTarget> target = it->second;
        std::set<GPUNVMeDev*> exporting;
        {
            // The copy lets the mutex go before unexport_from_target is called, and keeps the loop
            // below from walking the target's live set.
            std::lock_guard<std::mutex> g(target->mutex);
            exporting = target->exported;
        }
        // Without force, a port in use is left fully untouched and the message tells how many
        // drives use it. With force, or with no users, the code below runs.
        if (!exporting.empty() && !req->force()) {
            qrapi::FailedIDStatus* entry = fail(id, grpc::UNAVAILABLE);
            ErrorResult err(entry, tag, false);
            err << "There are already " << exporting.size() << " subsystems using nvmeof target " << id
                << ", please use --force | -f to force delete.";
            continue;
        }
        // Every drive is withdrawn while the port is still registered; only then do the map entry
        // and the configuration record go. For an unused port this loop does nothing.
        for (GPUNVMeDev* vd : exporting) vd->unexport_from_target(target);
        exported_targets.erase(it);
        config->remove_exported_target(id);
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::NVMeoFTargetList(grpc::ServerContext* /*context*/,
                                            const qrapi::NVMeoFTargetListRequest* /*req*/,
                                            qrapi::NVMeoFTargetListReply* rep) {
    // The two read-only handlers lock what plain() returns, whereas the handlers that change ports
    // lock through StateLock itself.
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "NVMeoFTargetList", false); !st.ok()) return st;
    for (const auto& [id, target] : exported_targets) fill_target_info(*target, rep->add_targets());
    return grpc::Status::OK;
}

grpc::Status QorinService::NVMeoFTargetDescribe(grpc::ServerContext* /*context*/,
                                                const qrapi::NVMeoFTargetDescribeRequest* req,
                                                qrapi::NVMeoFTargetDescribeReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "NVMeoFTargetDescribe", false); !st.ok()) return st;
    // One id, one answer: an unknown id fails the whole call, unlike deletion, which reports it in
    // an entry. On success the reply holds exactly one target, in the same form as the listing.
    auto it = exported_targets.find(req->id());
    if (it == exported_targets.end()) {
        ErrorStatus err(grpc::NOT_FOUND, false, "NVMeoFTargetDescribe: ");
        err << "Port ID: " << req->id() << " not found";
        return err;
    }
    fill_target_info(*it->second, rep->add_targets());
    return grpc::Status::OK;
}
