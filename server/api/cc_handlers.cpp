// The consistency-check requests: the schedule, the policy and the groups excluded from scheduled
// checks, a manual check started and the running one stopped, and the whole CC state described.
// The manager keeps and persists everything; these handlers check the request and translate the
// manager's results.
//
// Settings are checked before they are stored: the scheduler and the GPU's update record (the
// check's type) read the mode and the policy as they are, and a base epoch past the end of year
// 9999 cannot be turned into local calendar time, so the scheduler would fail on every pass.
#include "server/service/qorin_service.h"

#include "server/api/cc_state_info.h"
#include "server/api/request_conventions.h"

#include "server/dg/cc_manager.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace {

// 9999-12-31T23:59:59Z: the last second that local calendar time can represent everywhere.
constexpr uint64_t CC_MAX_BASE_EPOCH = 253402300799ull;

grpc::Status refuse(grpc::StatusCode code, const char* rpc, const std::string& message) {
    ErrorStatus err(code, true, std::string(rpc) + ": ");
    err << message;
    return err;
}

// A refusal built directly: the message is the status's and is logged alone.
grpc::Status refuse_logged(grpc::StatusCode code, const std::string& message) {
    spdlog::error("{}", message);
    return {code, message};
}

grpc::Status no_manager(const char* rpc) { return refuse(grpc::INTERNAL, rpc, "CC manager not available"); }

bool is_stored_policy(int policy) { return policy == qrapi::CCP_STOP_ON_ERROR || policy == qrapi::CCP_AUTO_FIX; }

std::set<int> id_set(const google::protobuf::RepeatedField<uint32_t>& ids) {
    std::set<int> set;
    for (uint32_t id : ids) set.insert(static_cast<int>(id));
    return set;
}

}  // namespace

grpc::Status QorinService::CCSetScheduleMode(grpc::ServerContext* /*context*/,
                                             const qrapi::CCSetScheduleModeRequest* req, qrapi::Void* /*rep*/) {
    static const char* const rpc = "CCSetScheduleMode";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, rpc, false); !st.ok()) return st;
    if (!cc_mgr) return no_manager(rpc);

    const int mode = req->mode();
    if (mode < qrapi::CCS_OFF || mode > qrapi::CCS_MONTHLY)
        return refuse(grpc::INVALID_ARGUMENT, rpc, "Invalid schedule mode " + std::to_string(mode));
    if (req->base_epoch() > CC_MAX_BASE_EPOCH)
        return refuse(grpc::INVALID_ARGUMENT, rpc,
                      "Invalid base epoch " + std::to_string(req->base_epoch()) + ": after year 9999");
    cc_mgr->set_schedule_mode(req->mode(), req->base_epoch());
    return grpc::Status::OK;
}

grpc::Status QorinService::CCSetPolicy(grpc::ServerContext* /*context*/, const qrapi::CCSetPolicyRequest* req,
                                       qrapi::Void* /*rep*/) {
    static const char* const rpc = "CCSetPolicy";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, rpc, false); !st.ok()) return st;
    if (!cc_mgr) return no_manager(rpc);

    // CCP_NONE only means "the stored policy" in a start request; stored, it would mean nothing.
    if (!is_stored_policy(req->policy()))
        return refuse(grpc::INVALID_ARGUMENT, rpc, "Invalid policy " + std::to_string(req->policy()));
    cc_mgr->set_policy(req->policy());
    return grpc::Status::OK;
}

grpc::Status QorinService::CCSetExcludedDGs(grpc::ServerContext* /*context*/,
                                            const qrapi::CCSetExcludedDGsRequest* req, qrapi::Void* /*rep*/) {
    static const char* const rpc = "CCSetExcludedDGs";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, rpc, false); !st.ok()) return st;
    if (!cc_mgr) return no_manager(rpc);

    for (uint32_t id : req->dg_ids()) {
        if (dgs.count(static_cast<int32_t>(id)) == 0) {
            ErrorStatus err(grpc::FAILED_PRECONDITION, false, "");
            err << "DG:" << id << " not found";
            return err;
        }
    }
    cc_mgr->set_excluded_dgs(id_set(req->dg_ids()));
    return grpc::Status::OK;
}

grpc::Status QorinService::CCStartManualTask(grpc::ServerContext* /*context*/,
                                             const qrapi::CCStartManualTaskRequest* req, qrapi::Void* /*rep*/) {
    static const char* const rpc = "CCStartManualTask";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, rpc, false); !st.ok()) return st;
    if (!cc_mgr) return no_manager(rpc);

    // The live controller states, not the flag of the last commit.
    if (!is_controllers_available()) return refuse(grpc::UNAVAILABLE, rpc, "There is no available online controller");
    // CCP_NONE stands for the stored policy here; anything outside the schema's values would reach
    // the GPU as the check's type.
    const int policy = req->policy();
    if (policy < qrapi::CCP_NONE || policy > qrapi::CCP_AUTO_FIX)
        return refuse(grpc::INVALID_ARGUMENT, rpc, "Invalid policy " + std::to_string(policy));

    const std::set<int> selection = id_set(req->dg_ids());
    switch (cc_mgr->check_valid_tasks(selection, dgs)) {
    case 0:
        break;
    case qrapi::RBT_TRANSFORM:
        return refuse_logged(grpc::FAILED_PRECONDITION, "Failed to start manual CC: Has transform job.");
    case qrapi::RBT_COPYBACK:
        return refuse_logged(grpc::FAILED_PRECONDITION, "Failed to start manual CC: Has copyback job.");
    default:
        // No other task bit is reported as standing in the way; one that is still refuses.
        return refuse_logged(grpc::FAILED_PRECONDITION, "Failed to start manual CC: Has background job.");
    }

    switch (cc_mgr->start_manual_task(selection, req->policy(), dgs)) {
    case -EBUSY:
        return refuse_logged(grpc::ALREADY_EXISTS, "Failed to start manual CC: Another CC task is running.");
    case -ENOENT:
        return refuse_logged(grpc::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC.");
    default:
        return grpc::Status::OK;
    }
}

grpc::Status QorinService::CCStopCurrentTask(grpc::ServerContext* /*context*/, const qrapi::Void* /*req*/,
                                             qrapi::Void* /*rep*/) {
    static const char* const rpc = "CCStopCurrentTask";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, rpc, false); !st.ok()) return st;
    if (!cc_mgr) return no_manager(rpc);

    for (const auto& [ctlr_id, task] : cc_mgr->tasks) {
        if (!task.running()) continue;
        cc_mgr->stop_task(dgs);
        return grpc::Status::OK;
    }
    return refuse_logged(grpc::NOT_FOUND, "Failed to stop current CC: No running CC task.");
}

grpc::Status QorinService::CCDescribe(grpc::ServerContext* /*context*/, const qrapi::Void* /*req*/,
                                      qrapi::CCDescribeReply* rep) {
    static const char* const rpc = "CCDescribe";
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, rpc, false); !st.ok()) return st;
    if (!cc_mgr) return no_manager(rpc);
    fill_cc_state(*this, *cc_mgr, rep);
    return grpc::Status::OK;
}
