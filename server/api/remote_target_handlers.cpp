// Remote NVMe-oF targets this host connects to as a host: connect, disconnect and listing.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/nvme_fabric_target.h"
#include "server/vd/nvmeof_address.h"

#include "common/domain/error_status.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The host stack joins the values into libnvme's "key=value,key=value" option string: a comma or
// "=" would add options of the client's choosing, a blank or control character would end a value.
std::string option_text_error(const qrapi::RemoteTargetConnectRequest& req) {
    const struct {
        const char* what;
        const std::string& value;
    } fields[] = {{"Invalid transport type: ", req.trans_type()},
                  {"Invalid address family: ", req.addr_fam()},
                  {"Invalid address: ", req.trans_addr()},
                  {"Invalid service id: ", req.srvc_id()}};
    for (const auto& f : fields) {
        for (unsigned char c : f.value)
            if (c <= ' ' || c == 0x7f || c == ',' || c == '=') return std::string(f.what) + f.value;
    }
    return {};
}

}  // namespace

grpc::Status QorinService::RemoteTargetConnect(grpc::ServerContext* /*context*/,
                                               const qrapi::RemoteTargetConnectRequest* req,
                                               qrapi::RemoteTargetConnectReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "RemoteTargetConnect", true); !st.ok()) return st;

    static const std::string tag = "ConnectRemoteTarget: ";
    // Refused before anything is stored: an unusable address would be retried by every refresh.
    std::string invalid = option_text_error(*req);
    if (invalid.empty())
        invalid = nvmeof_address_error({req->trans_type(), req->addr_fam(), req->trans_addr(), req->srvc_id(), {}});
    if (!invalid.empty()) {
        ErrorStatus err(grpc::INVALID_ARGUMENT, true, tag);
        err << invalid;
        return err;
    }
    for (const auto& [id, target] : exported_targets) {
        if (target->ip == req->trans_addr()) {
            ErrorStatus err(grpc::UNAVAILABLE, true, tag);
            err << "Unable to connect to own target. (" << req->trans_addr() << ")";
            return err;
        }
    }
    for (const auto& [id, target] : remote_targets) {
        if (target->get_trans_type() == req->trans_type() && target->get_trans_addr() == req->trans_addr() &&
            target->get_srvc_id() == req->srvc_id() && target->get_addr_fam() == req->addr_fam()) {
            ErrorStatus err(grpc::ALREADY_EXISTS, true, tag);
            err << "Remote target already exists: Target ID " << id;
            return err;
        }
    }

    const qrapi::NVMeoFTarget record = config->create_remote_target(*req);
    auto target = std::make_shared<NVMeFabricTarget>(record, config->uuid_str());
    // A plain pointer: the service owns its targets, so it outlives every callback of theirs (a
    // strong one would keep the service alive for ever).
    target->add_event_callback([this](const std::map<std::string, bool>& events) { nvmeof_event_callback(events); });
    // A target that cannot be reached yet stays; the worker's upkeep connects it later.
    target->refresh_ctrls();
    remote_targets[record.target_id()] = std::move(target);
    rep->set_target_id(record.target_id());
    rep->set_target_uuid(record.uuid());
    return grpc::Status::OK;
}

grpc::Status QorinService::RemoteTargetDisconnect(grpc::ServerContext* /*context*/,
                                                  const qrapi::RemoteTargetDisconnectRequest* req,
                                                  qrapi::RemoteTargetDisconnectReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "RemoteTargetDisconnect", true); !st.ok()) return st;

    static const std::string tag = "DisconnectRemoteTarget: ";
    auto fail = [&](uint32_t id, grpc::StatusCode code) {
        qrapi::FailedIDStatus* entry = rep->add_failed_target_ids();
        entry->set_id(id);
        entry->set_code(static_cast<uint32_t>(code));
        return entry;
    };
    for (const uint32_t id : req->target_ids()) {
        auto it = remote_targets.find(static_cast<int32_t>(id));
        if (id > static_cast<uint32_t>(INT32_MAX) || it == remote_targets.end()) {
            qrapi::FailedIDStatus* entry = fail(id, grpc::NOT_FOUND);
            ErrorResult err(entry, tag, false);
            err << "Target " << id << " not found";
            continue;
        }
        const NVMeFabricTarget& target = *it->second;
        const bool busy = std::any_of(pds.begin(), pds.end(), [&](const auto& entry) {
            return entry.second->pd_type == qrapi::PDT_NVME_FABRIC && target.has_ns_wwid(entry.first);
        });
        if (busy) {
            qrapi::FailedIDStatus* entry = fail(id, grpc::FAILED_PRECONDITION);
            ErrorResult err(entry, tag, false);
            err << "Target " << id << " is busy: Some PDs still connected";
            continue;
        }
        // The last reference goes here: its destructor deletes the target's controllers.
        remote_targets.erase(it);
        config->remove_remote_target(static_cast<int>(id));
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::RemoteTargetList(grpc::ServerContext* /*context*/,
                                            const qrapi::RemoteTargetListRequest* /*req*/,
                                            qrapi::RemoteTargetListReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "RemoteTargetList", false); !st.ok()) return st;
    for (const auto& [id, target] : remote_targets) {
        qrapi::NVMeoFTargetInfo* info = rep->add_targets();
        info->set_target_id(id);
        info->set_trans_type(target->get_trans_type());
        info->set_trans_addr(target->get_trans_addr());
        info->set_addr_fam(target->get_addr_fam());
        info->set_srvc_id(target->get_srvc_id());
        info->set_uuid(target->get_uuid());
        auto* map = info->mutable_nqn_ns_wwids();
        // std::set orders its strings by bytes already.
        for (const auto& [nqn, wwids] : target->get_nqn_ns_wwids()) {
            qrapi::NqnNamespace& ns = (*map)[nqn];
            for (const std::string& wwid : wwids) ns.add_wwids(wwid);
        }
    }
    return grpc::Status::OK;
}
