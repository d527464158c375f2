// The controller requests: listing and description, enable and disable, removal, and the
// replacement of a controller's GPU. The handlers only decide and mark; binding happens inside
// enable and replace, the shutdown and the removal happen in the commit that ends the request.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"
#include "server/controller/gpu_ids.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/cc_manager.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

namespace {

// The controller a state-changing request names, or nullptr with its NOT_FOUND refusal in `refusal`.
QorinController* requested_ctlr(const ControllerMap& ctlrs, int32_t id, const std::string& tag, grpc::Status* refusal) {
    // A negative id wraps to a large unsigned key, -1 to 4294967295 for example, and so is
    // normally not found; the message below still prints the id as the client sent it.
    const auto it = ctlrs.find(static_cast<uint32_t>(id));
    if (it != ctlrs.end()) return it->second.get();
    ErrorStatus err(grpc::NOT_FOUND, false, tag);
    err << "Not found controller " << id;
    *refusal = err;
    return nullptr;
}

// A controller counts only while its `gpu_uuid_valid` is set, so leftover uuid bytes do not
// reserve a card. The controller being replaced is in the map too, which means its own current
// card is held and cannot be picked as its replacement.
bool holds_gpu(const ControllerMap& ctlrs, const std::array<uint8_t, 16>& uuid) {
    return std::any_of(ctlrs.begin(), ctlrs.end(), [&](const auto& entry) {
        return entry.second && entry.second->gpu_uuid_valid && entry.second->gpu_uuid == uuid;
    });
}

// The GPU that takes over controller `c`: the one in its own slot when no controller holds that
// card (a card swapped in place), else the first unused one in PCI-address order.
const DevCommonLib::GPUIDs* replacement_gpu(const ControllerMap& ctlrs, const QorinController& c,
                                            const DevCommonLib::GPUIDMap& gpus) {
    // The candidates are pointers into `gpus`, and so is the result: the caller must keep the map
    // alive and unchanged while it uses the returned GPU.
    std::vector<const DevCommonLib::GPUIDs*> unused;
    for (const auto& [uuid_text, gpu] : gpus) {
        if (holds_gpu(ctlrs, gpu.uuid)) continue;
        // The slot match ends the search at once, whatever was collected before. An empty address
        // on the controller means its slot is unknown, and only the address order below decides.
        if (!c.pci_addr.empty() && gpu.pci_addr == c.pci_addr) return &gpu;
        unused.push_back(&gpu);
    }
    // Without this check the end iterator of an empty list would be dereferenced below.
    if (unused.empty()) return nullptr;
    return *std::min_element(unused.begin(), unused.end(),
                             [](const auto* a, const auto* b) { return a->pci_addr < b->pci_addr; });
}

// One entry of the listing; the caller holds the service mutex.
void fill_controller_info(QorinService& service, const QorinController& c, qrapi::ControllerInfo* info) {
    info->set_fullname(c.fullname);
    info->set_uuid(c.uuid);
    info->set_gpu_uuid(c.uuid_str);
    info->set_sn(c.serial);
    // State and NUMA node come from the reporting accessors, not from the raw fields the handlers
    // base their decisions on.
    info->set_state(c.reported_state());
    info->set_numa_node(c.reported_numa_node());
    for (const auto& dg : service.get_running_dgs(c.id)) info->add_running_dg_ids(dg->dg_id);
}

}  // namespace

grpc::Status QorinService::ControllerList(grpc::ServerContext* /*context*/, const qrapi::ControllerListRequest* /*req*/,
                                          qrapi::ControllerListReply* rep) {
    // The two reading handlers lock the plain() side of the state lock; the handlers that change
    // something lock `state_lock` itself.
    std::lock_guard lock(state_lock.plain());
    auto& out = *rep->mutable_controllers();
    for (const auto& [id, c] : ctlrs) fill_controller_info(*this, *c, &out[static_cast<int32_t>(id)]);
    return grpc::Status::OK;
}

grpc::Status QorinService::ControllerDescribe(grpc::ServerContext* /*context*/,
                                              const qrapi::ControllerDescribeRequest* req,
                                              qrapi::ControllerDescribeReply* rep) {
    std::lock_guard lock(state_lock.plain());
    const uint32_t id = static_cast<uint32_t>(req->ctlr_id());
    const auto it = ctlrs.find(id);
    if (it == ctlrs.end()) {
        ErrorStatus err(grpc::NOT_FOUND, false, "DescribeController:");
        err << "Not found controller " << id;
        return err;
    }
    QorinController& c = *it->second;
    fill_controller_info(*this, c, rep->mutable_controller());

    // A controller that is not online, or whose fetch fails, reports the empty status.
    qrapi::GdevStatus fetched;
    // Clearing after a failure also drops whatever the fetch had filled in before it gave up.
    if (c.fetch_status(fetched) != 0) fetched.Clear();
    // Taking the mutable pointer makes the status present in the reply even when all its values
    // are defaults.
    qrapi::GdevStatus& out = *rep->mutable_gdev_status();
    out.set_temperature(fetched.temperature());
    out.set_fan_speed(fetched.fan_speed());
    out.set_fan_support(fetched.fan_support());
    out.set_temp_support(fetched.temp_support());
    // Status and thresholds are copied field by field, so a field added to these messages reaches
    // the client only once it is copied here as well.
    const qrapi::TemperatureThreshold& from = fetched.temp_threshold();
    qrapi::TemperatureThreshold& to = *out.mutable_temp_threshold();
    to.set_temp_threshold_shutdown(from.temp_threshold_shutdown());
    to.set_temp_threshold_slowdown(from.temp_threshold_slowdown());
    to.set_temp_threshold_mem_max(from.temp_threshold_mem_max());
    to.set_temp_threshold_gpu_max(from.temp_threshold_gpu_max());
    return grpc::Status::OK;
}

grpc::Status QorinService::ControllerEnable(grpc::ServerContext* /*context*/, const qrapi::ControllerEnableRequest* req,
                                            qrapi::ControllerEnableReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    static const std::string tag = "EnableController: ";
    const int32_t id = req->id();
    grpc::Status refusal;
    QorinController* found = requested_ctlr(ctlrs, id, tag, &refusal);
    if (!found) return refusal;
    QorinController& c = *found;
    // Tested ahead of the general state check so that a repeated enable gets its own message.
    if (c.state == qrapi::CTS_ONLINE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Controller " << id << " is already enabled";
        return err;
    }
    // Only an offline controller is disabled; every other state is refused before `enable`, which
    // ends the process on a controller that is not.
    if (c.state != qrapi::CTS_OFFLINE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Cannot enable controller " << id << " in " << CtlrStateToString(c.state) << " state";
        return err;
    }
    // Only a negative result is a failure. The handler sets no state or flag of its own here; that
    // is left to `enable`.
    if (c.enable() < 0) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Failed to enable controller " << id;
        return err;
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::ControllerDisable(grpc::ServerContext* /*context*/,
                                             const qrapi::ControllerDisableRequest* req,
                                             qrapi::ControllerDisableReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    static const std::string tag = "DisableController:";
    const int32_t id = req->id();
    grpc::Status refusal;
    QorinController* found = requested_ctlr(ctlrs, id, tag, &refusal);
    if (!found) return refusal;
    QorinController& c = *found;
    // The raw state decides, while the message shows the reported one, so the two can differ.
    if (c.state != qrapi::CTS_ONLINE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Cannot disable controller " << id << " in " << CtlrStateToString(c.reported_state()) << " state";
        return err;
    }
    // `force` skips both the consistency-check test and the busy test, but not the state test
    // above.
    if (!req->force()) {
        // Without a manager there are no tasks to wait for. Tasks are keyed by controller id, so
        // one lookup is enough.
        if (cc_mgr) {
            const auto task = cc_mgr->tasks.find(id);
            // An entry alone does not block the request; its task must also be running.
            if (task != cc_mgr->tasks.end() && task->second.running()) {
                ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
                err << "CC tasks are running; Abort disable controller " << id;
                return err;
            }
        }
        for (const auto& dg : get_running_dgs(c.id)) {
            for (auto& [vd_id, vd] : dg->vds) {
                // A negative result means busy. The first busy drive ends the request, before
                // anything has been marked.
                if (vd.check() >= 0) continue;
                ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
                err << "DG" << static_cast<uint32_t>(dg->dg_id) << "/VD" << vd_id << " is busy; Abort disable controller "
                    << id;
                return err;
            }
        }
    }
    if (c.mark_disable() < 0) {
        ErrorStatus err(grpc::INTERNAL, false, tag);
        err << "Errors occurred during shutdown Controller" << id;
        return err;
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::ControllerDelete(grpc::ServerContext* /*context*/, const qrapi::ControllerDeleteRequest* req,
                                            qrapi::ControllerDeleteReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    static const std::string tag = "DeleteController:";
    const int32_t id = req->id();
    grpc::Status refusal;
    QorinController* found = requested_ctlr(ctlrs, id, tag, &refusal);
    if (!found) return refusal;
    QorinController& c = *found;
    // Every state but online may be deleted, so a controller that is offline for whatever reason
    // does not have to be enabled first.
    if (c.state == qrapi::CTS_ONLINE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Controller " << id << " is still online, please disable it first";
        return err;
    }
    // The controller was found in the map, so a size of one means it is the only one. This check
    // is also what makes the `std::next` below valid.
    if (ctlrs.size() == 1) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Cannot delete the last controller";
        return err;
    }

    // The map has another controller, so the lowest one that is not this one exists.
    const uint32_t fallback = ctlrs.begin()->first != c.id ? ctlrs.begin()->first : std::next(ctlrs.begin())->first;
    // Groups tied to the controller are pointed elsewhere before it is marked. When 0 is deleted
    // out of 0 and 1, a group running on 0 gets 1 as its preference, a group that prefers 0 but
    // runs on 1 gets 1 because it is already there, and a group that prefers 0 and runs nowhere is
    // left alone.
    for (const auto& [dg_id, dg] : dgs) {
        // `ctlr` is null for a group that runs on no controller.
        const bool runs_here = dg->ctlr && dg->ctlr->id == c.id;
        if (runs_here) {
            // This replaces whatever the group preferred: with 0, 1 and 2 present, a group running
            // on 0 that prefers 2 still gets 1.
            dg->prefer_controller = static_cast<int32_t>(fallback);
        } else if (dg->prefer_controller == id && dg->ctlr) {
            dg->prefer_controller = static_cast<int32_t>(dg->ctlr->id);
        } else {
            // An untouched group gets neither the migrate flag nor a configuration write.
            continue;
        }
        dg->transient_flags |= qrapi::DGTF_NEED_MIGRATE;
        // The view is taken after the new preference is set, so that the stored configuration
        // receives it.
        config->update_dg_conf(dg->conf_view());
    }
    // The controller is still in the map when the handler returns; only the flag records that it
    // is to go.
    c.raise_transient(qrapi::CTTF_DEL);
    return grpc::Status::OK;
}

grpc::Status QorinService::ControllerReplace(grpc::ServerContext* /*context*/,
                                             const qrapi::ControllerReplaceRequest* req,
                                             qrapi::ControllerReplaceReply* /*rep*/) {
    std::unique_lock<StateLock> lock(state_lock);
    static const std::string tag = "ReplaceController: ";
    const int32_t id = req->id();
    grpc::Status refusal;
    QorinController* found = requested_ctlr(ctlrs, id, tag, &refusal);
    if (!found) return refusal;
    QorinController& c = *found;
    if (c.state == qrapi::CTS_ONLINE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "Cannot replace ONLINE Controller " << id;
        return err;
    }

    // `gpu` below points into this map, so it has to live until the last field is copied.
    DevCommonLib::GPUIDMap gpus;
    if (!DevCommonLib::get_gpuid_map(gpus)) {
        ErrorStatus err(grpc::UNAVAILABLE, true, tag);
        err << "Failed to enumerate GPUs";
        return err;
    }
    const DevCommonLib::GPUIDs* gpu = replacement_gpu(ctlrs, c, gpus);
    // Up to here nothing has changed, so every refusal above leaves the controller with its old
    // card.
    if (gpu == nullptr) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << "No unused GPU to replace Controller " << id;
        return err;
    }

    // Logged before the fields are overwritten, while `uuid_str` still names the old card.
    spdlog::info("Controller{}: replacing GPU {} by {} at {}", id, c.uuid_str, gpu->uuid_str, gpu->pci_addr);
    c.fullname = gpu->name;
    c.gpu_uuid = gpu->uuid;
    // From here on `holds_gpu` counts the new card as taken, so another replacement cannot choose
    // it.
    c.gpu_uuid_valid = true;
    c.uuid_str = gpu->uuid_str;
    c.serial = gpu->serial;
    c.pci_addr = gpu->pci_addr;
    c.numa_node = gpu->numa_node;
    c.mig_profile = gpu->mig_profile;
    // The old value belonged to the card that is leaving.
    c.mig_uuid.clear();
    // Stored before the binding is tried, so the configuration names the new card even if the
    // binding fails or is put off until enable.
    config->update_controller(c.conf_view());

    // A disabled controller keeps the new card until it is enabled.
    if ((c.flags & qrapi::CTF_DISABLED) != 0) return grpc::Status::OK;

    // On failure the new identity stays in place, while `CTF_BAD` and `missing` are not cleared,
    // because that happens only below.
    if (c.bind_gpu() < 0) {
        ErrorStatus err(grpc::INTERNAL, true, tag);
        err << "Failed to initialize the new Controller " << id;
        return err;
    }
    // The old card's fault marks go only after the new one is bound. The cast keeps the complement
    // unsigned, so just this bit is cleared.
    c.flags &= ~static_cast<uint32_t>(qrapi::CTF_BAD);
    c.missing = false;
    c.dirty = true;
    c.update_pending = true;
    c.update_all_groups = true;
    // A second write, because the flags have changed since the first one.
    config->update_controller(c.conf_view());
    // Reached only with a bound GPU; a disabled controller returned earlier without registering.
    c.register_throttle_handler();
    return grpc::Status::OK;
}
