// The private API's testing aids: InjectPDError, forwarded to the controller that runs the drive's
// group, and the debug I/O pause of listed drives. None of them changes the configuration.
#include "server/api/debug_io_pause_guard.h"
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_server_config.h"
#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Instance indices of the kernel module's drive table.
constexpr int32_t MAX_PD_INSTANCE = 31;

// Inclusive limits for the bounds table in InjectPDError: a value equal to its limit passes.
constexpr uint32_t MAX_INJECT_OP = 255;
constexpr uint32_t MAX_INJECT_NLB = 65535;
constexpr uint32_t MAX_INJECT_COUNT = 10;
constexpr uint32_t MAX_INJECT_CRD = 3;
constexpr uint32_t MAX_INJECT_SCT = 7;
constexpr uint32_t MAX_INJECT_SC = 255;

// Without a loaded configuration the answer is false, so the testing aids stay off by default. The
// setting is read again on each call.
bool error_injection_enabled() { return g_gsconf && g_gsconf->get<bool>("enable_error_injection"); }

// The words of one of the two pause requests.
struct PauseTexts {
    // Handed to the common precondition check as the name of the request.
    const char* rpc;
    const char* no_permission;
    // This text and the next begin with a space because they are appended directly to the drive's
    // id.
    const char* not_supported;
    const char* failed;
};

constexpr PauseTexts PAUSE_ON{"PhysicalDriveDebugIOPauseOn", "No permission to pause physical drive",
                              " not support pause", " pause failed"};
constexpr PauseTexts PAUSE_OFF{"PhysicalDriveDebugIOPauseOff", "No permission to resume physical drive",
                               " not support resume", " resume failed"};

// Both pause requests, each drive in order up to the first refusal. They take no service mutex (a
// paused drive may hold up a request that owns it): drives are found in the snapshot the service
// publishes under the mutex, and one gone since reads as not found.
grpc::Status debug_io_pause(const QorinService& service, uint32_t magic,
                            const google::protobuf::RepeatedField<int32_t>& pd_ids, const PauseTexts& texts,
                            const std::function<int(QorinPhysicalDrive&)>& apply) {
    // The refusals after the common precondition are not logged.
    auto refuse = [](grpc::StatusCode code) { return ErrorStatus(code, false, ""); };
    // Tested before the setting, so a wrong magic gets the permission text whether or not the aid
    // is enabled.
    if (magic != QORIN_DEBUG_IO_PAUSE_MAGIC) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << texts.no_permission;
        return err;
    }
    // The guard is a constant any client can send; the setting keeps the aid off on a production host.
    if (!error_injection_enabled()) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "error injection function not enabled";
        return err;
    }
    if (grpc::Status st = check_common_preconditions(service, texts.rpc, false); !st.ok()) return st;

    // The shared pointer keeps this snapshot alive for the whole loop, even if the service
    // publishes a newer one meanwhile.
    const std::shared_ptr<const QorinService::PDSnapshot> drives = service.pd_snapshot();
    for (const int32_t pd_id : pd_ids) {
        std::shared_ptr<QorinPhysicalDrive> pd;
        // The snapshot holds weak references. Locking one keeps the drive alive through the call
        // below, and a drive already destroyed yields null, the same as an id that is not listed.
        if (auto it = drives->find(pd_id); it != drives->end()) pd = it->second.lock();
        if (!pd) {
            ErrorStatus err = refuse(grpc::NOT_FOUND);
            err << "PD" << pd_id << " not found";
            return err;
        }
        // A failure ends the loop without undoing earlier drives: for ids 3, 5, 7 with a failure
        // on 5, drive 3 keeps its new pause state and 7 is not touched. A drive that lacks the
        // feature is reported as an invalid argument, any other error as internal.
        if (const int rc = apply(*pd); rc != 0) {
            ErrorStatus err = refuse(rc == -EOPNOTSUPP ? grpc::INVALID_ARGUMENT : grpc::INTERNAL);
            err << "PD" << pd->pdid_str << (rc == -EOPNOTSUPP ? texts.not_supported : texts.failed);
            return err;
        }
    }
    return grpc::Status::OK;
}

}  // namespace

// Resolves the request step by step, from drive id to GUID, drive, group and controller, and
// refuses at the first step that fails. Only then are the values checked and the request
// forwarded, all under one hold of the lock, so the drive's state and group cannot change in
// between for anyone who honours that lock.
grpc::Status QorinService::InjectPDError(grpc::ServerContext* /*context*/, const qrapi::InjectPDErrorRequest* req,
                                         qrapi::Void* /*rep*/) {
    // The request is const, and the forwarded one needs the drive's instance filled in. Copying it
    // before taking the lock keeps that work outside the hold.
    qrapi::InjectPDErrorRequest forwarded = *req;
    std::lock_guard<std::mutex> lock(state_lock.plain());

    const std::string prefix = "PD" + std::to_string(req->pd_id()) + " ";
    auto refuse = [&prefix](grpc::StatusCode code) { return ErrorStatus(code, false, "InjectPDError: ", prefix); };

    // Comes before the drive lookup, so with the aid disabled the answer is the same for existing
    // and unknown drives.
    if (!error_injection_enabled()) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "error injection function not enabled";
        return err;
    }
    std::string guid;
    // The id is unsigned but the configuration takes an int. The range test runs first, so
    // 2147483648 is refused here instead of being looked up as a negative id.
    if (req->pd_id() > static_cast<uint32_t>(INT32_MAX) ||
        config->pd_get_guid_by_id(static_cast<int>(req->pd_id()), guid) != 0) {
        ErrorStatus err = refuse(grpc::NOT_FOUND);
        err << "does not exist";
        return err;
    }
    // The configuration maps ids to GUIDs while the live drives are keyed by GUID, so a recorded
    // drive may still have no object here.
    auto it = pds.find(guid);
    if (it == pds.end()) {
        ErrorStatus err = refuse(grpc::NOT_FOUND);
        err << "not in physical_drives";
        return err;
    }
    const QorinPhysicalDrive& pd = *it->second;
    if ((pd.flags & qrapi::PDF_USED) == 0) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "not reside in any DG";
        return err;
    }
    // The used flag does not prove that the group exists here: a group that failed to start leaves
    // its id on its members.
    auto dg_it = dgs.find(pd.dg_id);
    if (dg_it == dgs.end()) {
        ErrorStatus err = refuse(grpc::NOT_FOUND);
        err << "residing DG" << pd.dg_id << " not found";
        return err;
    }
    if (pd.pd_type == qrapi::PDT_FAKE) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "cannot be FAKE";
        return err;
    }
    if (!ActivePDState(pd.state)) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "not active";
        return err;
    }
    // A drive without an instance (-1) has no queue the engine could fail either.
    if (pd.instance < 0 || pd.instance > MAX_PD_INSTANCE) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "failed to get PD instance ID";
        return err;
    }
    // A copy of the pointer, so the controller stays alive until the forwarded call returns.
    const std::shared_ptr<QorinController> ctlr = dg_it->second->ctlr;
    if (!ctlr || ctlr->state != qrapi::CTS_ONLINE) {
        ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
        err << "controller not online";
        return err;
    }

    struct Bound {
        // False for a filter field whose enable bit is not set; its value is then ignored, however
        // large.
        bool tested;
        uint32_t value;
        uint32_t max;
        const char* name;
    };
    // Rows are checked in this order and the first one out of range is reported. An NLB of 70000
    // is refused when its filter bit is set and passes when it is not; a count of 10 passes and 11
    // is refused.
    const Bound bounds[] = {
        {(req->filter_enabled() & qrapi::PDEIF_OP) != 0, req->filter_op(), MAX_INJECT_OP, "OP"},
        {(req->filter_enabled() & qrapi::PDEIF_NLB) != 0, req->filter_nlb(), MAX_INJECT_NLB, "NLB"},
        {true, req->count(), MAX_INJECT_COUNT, "Inject count"},
        {true, req->crd(), MAX_INJECT_CRD, "CRD"},
        {true, req->sct(), MAX_INJECT_SCT, "SCT"},
        {true, req->sc(), MAX_INJECT_SC, "SC"},
    };
    for (const Bound& b : bounds) {
        if (b.tested && b.value > b.max) {
            ErrorStatus err = refuse(grpc::FAILED_PRECONDITION);
            err << b.name << " must be <= " << b.max;
            return err;
        }
    }

    // Replaces whatever the client sent in this field. The range check above leaves 0 to 31, so
    // the cast cannot wrap a negative instance.
    forwarded.set_pd_qp_id(static_cast<uint32_t>(pd.instance));
    // Written before the call, so the line records an attempt and not a success.
    spdlog::info("{}: PD{}(qpd{}), op: {}, slba: {}, nlb: {}, enabled: {}, count: {}, dnr: {}, crd: {}, sct: {}, sc: {}",
                 "InjectPDError", req->pd_id(), pd.instance, req->filter_op(), req->filter_slba(), req->filter_nlb(),
                 req->filter_enabled(), req->count(), req->dnr(), req->crd(), req->sct(), req->sc());
    // The controller's status becomes the client's answer unchanged.
    return ctlr->inject_pd_error(forwarded);
}

grpc::Status QorinService::PhysicalDriveDebugIOPauseOn(grpc::ServerContext* /*context*/,
                                                       const qrapi::PhysicalDriveDebugIOPauseOnRequest* req,
                                                       qrapi::PhysicalDriveDebugIOPauseOnReply* /*rep*/) {
    // Only the low byte of the opcode is used: 0x102 becomes 0x02.
    const auto op = static_cast<uint8_t>(req->op() & 0xff);
    const uint64_t offset = req->offset();
    const uint64_t length = req->length();
    // Capturing the locals by reference is sound because the helper runs the callback only before
    // it returns.
    return debug_io_pause(*this, req->magic(), req->pd_ids(), PAUSE_ON,
                          [&](QorinPhysicalDrive& pd) { return pd.debug_io_pause_on(op, offset, length); });
}

grpc::Status QorinService::PhysicalDriveDebugIOPauseOff(grpc::ServerContext* /*context*/,
                                                        const qrapi::PhysicalDriveDebugIOPauseOffRequest* req,
                                                        qrapi::PhysicalDriveDebugIOPauseOffReply* /*rep*/) {
    // Resuming passes the same magic and setting tests as pausing, so the setting must still be on
    // when the drives are released.
    return debug_io_pause(*this, req->magic(), req->pd_ids(), PAUSE_OFF,
                          [](QorinPhysicalDrive& pd) { return pd.debug_io_pause_off(); });
}
