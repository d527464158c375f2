/*
 * Carries each request to one core process as a blocking gRPC call and hands the outcome back to
 * the caller. A call needs a stub, and stubs exist only after try_connect has once seen its
 * channel ready; until then calls fail with UNAVAILABLE. Most operations fill a request and go
 * through locked_call, which holds the client mutex for the call and for reading the reply, while
 * the handshake has a stub of its own and skips that mutex. The core's results reach the caller's
 * variables only after a successful call, so old values survive a failure.
 */
#include "server/controller/qorin_core_client.h"

#include "common/kmod/qorin_daemon_process.h"
#include "server/config/qorin_server_config.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>

namespace {

// gRPC numbers OK as 0 and its failures as positive values, so a negated failure cannot be taken
// for success: UNAVAILABLE (14) is returned as -14.
int code_of(const grpc::Status& st) { return static_cast<int>(st.error_code()); }

// gRPC measures its deadlines itself, so they are taken on its own monotonic clock: a stepped wall
// clock, or a test's injected one, cannot make a call expire early or never.
gpr_timespec deadline_after(std::chrono::milliseconds span) {
    return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(span.count(), GPR_TIMESPAN));
}

}  // namespace

QorinCoreClient::QorinCoreClient(int32_t ctlr_id, int32_t port, const CoreRpcDeadlines& deadlines)
    : ctlr_id_(ctlr_id), port_(port), deadlines(deadlines) {}

// Holds the mutex during the whole wait, so other locked calls queue for up to `secs` seconds.
// After a failed attempt the earlier stubs, if any, stay in use with the channel they were made
// from.
bool QorinCoreClient::try_connect(int secs) {
    std::lock_guard<std::mutex> g(mutex);
    const std::string target = std::string(qorin_os_core_listen_addr()) + std::to_string(port_);
    // A subchannel of its own: one shared with the previous channel would carry over that
    // channel's reconnect back-off (growing to minutes while a core was away) into this wait.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Creating the channel does not connect it; the attempt starts when wait_conn_ready asks for
    // the state.
    channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!wait_conn_ready(secs)) {
        spdlog::error("Controller{}: Timeout to connect core with port {}", ctlr_id_, port_);
        return false;
    }
    stub = qrcore::QorinCoreRPC::NewStub(channel);
    hs_stub = qrcore::QorinCoreRPC::NewStub(channel);
    spdlog::info("Controller{}: Core connected", ctlr_id_);
    return true;
}

// Takes no lock, since try_connect calls it with the non-recursive mutex held. The state is
// checked before the deadline, so a ready channel gives true even with `secs` 0.
bool QorinCoreClient::wait_conn_ready(int secs) {
    if (!channel) return false;
    // One deadline for the whole wait, however often the state changes meanwhile.
    const gpr_timespec deadline = deadline_after(std::chrono::seconds(secs));
    // Passing true asks an idle channel to connect; without it a new channel would stay idle until
    // the deadline.
    grpc_connectivity_state state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        // Returns at once when the channel has already left `state`, so a change between the two
        // calls is not lost; false means that the deadline passed.
        if (!channel->WaitForStateChange(state, deadline)) return false;
        state = channel->GetState(true);
    }
    return true;
}

template <typename Req, typename Res>
grpc::Status QorinCoreClient::call(Stub* on, grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Res*),
                                   std::chrono::milliseconds timeout, const Req& req, Res* res) {
    if (on == nullptr) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "core not connected");
    // gRPC allows a ClientContext for one call only, so each call makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline_after(timeout));
    return (on->*rpc)(&ctx, req, res);
}

// Exactly one of the two callbacks runs, with the mutex still held, so neither may call a method
// that takes it: that would deadlock. Waiting for the mutex is not part of `timeout`: with the
// default deadlines, a query queued behind gdev_remove can wait up to 900 s and then use its own
// 60 s.
template <typename Req, typename Res, typename Failed, typename Done>
int QorinCoreClient::locked_call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Res*),
                                 std::chrono::milliseconds timeout, const Req& req, Res* res, Failed failed,
                                 Done done) {
    std::lock_guard<std::mutex> g(mutex);
    grpc::Status st = call(stub.get(), rpc, timeout, req, res);
    if (!st.ok()) {
        failed(st);
        return -code_of(st);
    }
    done();
    return 0;
}

template <typename Req, typename Res>
int QorinCoreClient::logged_call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Res*),
                                 std::chrono::milliseconds timeout, const Req& req, Res* res,
                                 fmt::format_string<int32_t> done,
                                 fmt::format_string<int32_t, std::string, int> failed) {
    // The texts were checked against these arguments where the caller wrote them.
    return locked_call(
        rpc, timeout, req, res,
        [&](const grpc::Status& st) {
            spdlog::error(fmt::runtime(fmt::string_view(failed)), ctlr_id_, st.error_message(), code_of(st));
        },
        [&] { spdlog::debug(fmt::runtime(fmt::string_view(done)), ctlr_id_); });
}

// Goes straight to call(), so a long gdev_create holding the mutex does not delay it. `pid` is
// written only on success.
int QorinCoreClient::handshake(int& pid) {
    qrcore::CoreVoid req;
    qrcore::HandShakeRes res;
    grpc::Status st = call(hs_stub.get(), &Stub::HandShake, deadlines.handshake, req, &res);
    if (!st.ok()) {
        spdlog::debug("Controller{}: Handshake FAILED: {} ({})", ctlr_id_, st.error_message(), code_of(st));
        return -code_of(st);
    }
    pid = static_cast<int>(res.core_pid());
    spdlog::trace("Controller{}: Handshake OK, Core PID {}", ctlr_id_, pid);
    return 0;
}

// Takes the mutex itself and therefore uses call(); going through locked_call would lock the same
// mutex twice.
int QorinCoreClient::gdev_create(int ctlr_id, int numa, const std::string& uuid, const std::string& pci_addr,
                                 int mig_profile, std::string& mig_uuid) {
    std::lock_guard<std::mutex> g(mutex);
    // Read at every creation, so a reloaded setting applies to the next core. A negative value
    // would reach the core as an enormous unsigned time-out. 0 (also any text that reads as 0) goes
    // as it is: the core takes it as the default, since the engine never runs without a time-out.
    const int32_t setting = g_gsconf ? g_gsconf->get<int>("pd_timeout_sec") : CORE_MIN_PD_TIMEOUT_SEC;
    // Traced with the limits 30 and 60: -5 sends 30, 0 sends 0, 10 sends 30, 45 passes unchanged
    // and 100 sends 60. Each of these but 45 also logs a warning.
    int64_t pd_timeout = setting;
    if (setting <= 0) {
        spdlog::warn("Controller{}: invalid pd_timeout_sec {}, using {}", ctlr_id, setting, CORE_MIN_PD_TIMEOUT_SEC);
        if (setting < 0) pd_timeout = CORE_MIN_PD_TIMEOUT_SEC;
    } else if (setting < CORE_MIN_PD_TIMEOUT_SEC) {
        spdlog::warn("Controller{}: pd_timeout_sec {} is below {}, using {}", ctlr_id, setting, CORE_MIN_PD_TIMEOUT_SEC,
                     CORE_MIN_PD_TIMEOUT_SEC);
        pd_timeout = CORE_MIN_PD_TIMEOUT_SEC;
    } else if (setting > CORE_MAX_PD_TIMEOUT_SEC) {
        spdlog::warn("Controller{}: pd_timeout_sec {} is above {}, using {}", ctlr_id, setting, CORE_MAX_PD_TIMEOUT_SEC,
                     CORE_MAX_PD_TIMEOUT_SEC);
        pd_timeout = CORE_MAX_PD_TIMEOUT_SEC;
    }
    qrcore::GdevCreateReq req;
    req.set_ctlr_id(ctlr_id);
    req.set_uuid(uuid);
    req.set_server_pid(static_cast<uint32_t>(::getpid()));
    req.set_numa(numa);
    req.set_pci_addr(pci_addr);
    req.set_mig_uuid(mig_uuid);
    req.set_mig_profile(mig_profile);
    req.set_pd_timeout_sec(static_cast<uint64_t>(pd_timeout));
    qrcore::GdevCreateRes res;
    grpc::Status st = call(stub.get(), &Stub::GdevCreate, deadlines.lifecycle, req, &res);
    if (!st.ok()) {
        spdlog::error("Controller{}: Failed to create gdev, {}, status = {}", ctlr_id, st.error_message(), code_of(st));
        return -code_of(st);
    }
    // `mig_uuid` is both input and output; on failure the caller's value stays, so a retry sends
    // the same one.
    mig_uuid = res.mig_uuid();
    spdlog::debug("Controller{}: Gdev created", ctlr_id);
    return 0;
}

int QorinCoreClient::gdev_remove() {
    qrcore::CoreVoid req;
    qrcore::CoreVoid res;
    return logged_call(&Stub::GdevRemove, deadlines.lifecycle, req, &res, "Controller{}: Gdev removed",
                       "Controller{}: Failed to remove gdev, {}, status = {}");
}

// Uses the launcher deadline, not the lifecycle one of gdev_remove: by default a core that never
// answers gives -4 after 120 s rather than 900 s.
int QorinCoreClient::gdev_break() {
    qrcore::CoreVoid req;
    qrcore::CoreVoid res;
    return logged_call(&Stub::GdevBreak, deadlines.launcher, req, &res, "Controller{}: Gdev breaked",
                       "Controller{}: Failed to break gdev, {}, status = {}");
}

// After a -4 the pause may still take effect in the core: a passed deadline says only that no
// answer came in time.
int QorinCoreClient::launcher_pause() {
    qrcore::CoreVoid req;
    qrcore::CoreVoid res;
    return logged_call(&Stub::LauncherPause, deadlines.launcher, req, &res, "Controller{}: Launcher paused",
                       "Controller{}: Failed to pause launcher, {}, status = {}");
}

// `refusal` is filled by a failed call only and left alone on success, so the return code must be
// looked at first.
int QorinCoreClient::launcher_resume(const qrcore::CoreResumeInfo& info, ResumeRefusal* refusal) {
    qrcore::CoreVoid res;
    return locked_call(
        &Stub::LauncherResume, deadlines.launcher, info, &res,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to resumed launcher, {}, status = {}", ctlr_id_, st.error_message(),
                          code_of(st));
            if (refusal == nullptr) return;
            refusal->why = st.error_message();
            // Reset first, so that a struct used for an earlier failure cannot pass on its old
            // group.
            refusal->dg_id = -1;
            // Empty details also parse, as a message of default values whose group number reads as
            // 0; names_group() tells that from a real group 0. The upper bound keeps the cast to
            // int from turning a large number negative.
            qrcore::CoreResumeRefusal details;
            if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT && details.ParseFromString(st.error_details()) &&
                details.names_group() && details.refused_dg_id() <= INT32_MAX)
                refusal->dg_id = static_cast<int>(details.refused_dg_id());
        },
        [&] { spdlog::debug("Controller{}: Launcher resumed", ctlr_id_); });
}

// Shares the lifecycle deadline with gdev_create and gdev_remove, so by default it can hold the
// mutex for up to 900 s.
int QorinCoreClient::launcher_shutdown() {
    qrcore::CoreVoid req;
    qrcore::CoreVoid res;
    return logged_call(&Stub::LauncherShutdown, deadlines.lifecycle, req, &res, "Controller{}: Launcher shutdown",
                       "Controller{}: Failed to shudown launcher, {}, status = {}");
}

// The reply lands in a local first and is moved out only on success, so a failure leaves `*res`
// unchanged. `res` must not be null.
int QorinCoreClient::fetch_core_status(qrcore::GdevFetchStatusRes* res) {
    qrcore::CoreVoid req;
    qrcore::GdevFetchStatusRes reply;
    return locked_call(
        &Stub::GdevFetchStatus, deadlines.query, req, &reply,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to fetch core status, {}, status = {}", ctlr_id_, st.error_message(),
                          code_of(st));
        },
        [&] {
            *res = std::move(reply);
            spdlog::trace("Controller{}: Fetch core status successfully", ctlr_id_);
        });
}

// The request holds its own copy of `ranges`. The ids and the width are cast to signed 32-bit
// values, so they must not exceed INT32_MAX to keep their sign.
int QorinCoreClient::ns_table_setup(uint32_t dg_id, uint32_t ns_id, uint32_t stripe_width, uint32_t flags,
                                    uint64_t block_num, const qrapi::AllocRanges& ranges, uint64_t transformed_pos) {
    qrcore::GdevNsTblSetupReq req;
    req.set_dg_id(static_cast<int32_t>(dg_id));
    req.set_ns_id(static_cast<int32_t>(ns_id));
    req.set_stripe_width(static_cast<int32_t>(stripe_width));
    req.set_block_num(block_num);
    *req.mutable_alloc_ranges() = ranges;
    req.set_flags(flags);
    req.set_transformed_pos(transformed_pos);
    qrcore::CoreVoid res;
    // The lambdas capture by reference, which holds because locked_call runs one of them before it
    // returns and keeps neither.
    return locked_call(
        &Stub::GdevNsTblSetup, deadlines.query, req, &res,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to setup NS DG{} NSID{}: {}", ctlr_id_, dg_id, ns_id,
                          st.error_message());
        },
        [&] { spdlog::debug("Controller{}: Setup NS DG{} NSID{} successfully", ctlr_id_, dg_id, ns_id); });
}

int QorinCoreClient::ns_table_clear(uint32_t dg_id, uint32_t ns_id) {
    qrcore::GdevNsTblClearReq req;
    req.set_dg_id(static_cast<int32_t>(dg_id));
    req.set_ns_id(static_cast<int32_t>(ns_id));
    qrcore::CoreVoid res;
    return locked_call(
        &Stub::GdevNsTblClear, deadlines.query, req, &res,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to clear NS: DG{} NSID{}: {}", ctlr_id_, dg_id, ns_id,
                          st.error_message());
        },
        [&] { spdlog::debug("Controller{}: Clear NS DG{} NSID{} successfully", ctlr_id_, dg_id, ns_id); });
}

// Sends the group's list as a whole, copied into the request, so the caller's list is not changed.
int QorinCoreClient::legacy_offset_setup(uint32_t dg_id, const qrapi::DGLegacyOffsetList& list) {
    qrcore::GdevLegacyOffSetupReq req;
    req.set_dg_id(static_cast<int32_t>(dg_id));
    *req.mutable_dg_legacy_ol() = list;
    qrcore::CoreVoid res;
    return locked_call(
        &Stub::GdevLegacyOffSetup, deadlines.query, req, &res,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to setup DG{} legacy offset: {}", ctlr_id_, dg_id, st.error_message());
        },
        [&] { spdlog::debug("Controller{}: Setup DG{} legacy offset successfully", ctlr_id_, dg_id); });
}

int QorinCoreClient::legacy_offset_clear(uint32_t dg_id) {
    qrcore::GdevLegacyOffClearReq req;
    req.set_dg_id(static_cast<int32_t>(dg_id));
    qrcore::CoreVoid res;
    return locked_call(
        &Stub::GdevLegacyOffClear, deadlines.query, req, &res,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to clear DG{} legacy offset: {}", ctlr_id_, dg_id, st.error_message());
        },
        [&] { spdlog::debug("Controller{}: Clear DG{} legacy offset successfully", ctlr_id_, dg_id); });
}

// The reasons need an empty `status` to start with, which handle_controller_status provides by
// making a new one for each pass; a reused one would collect the reasons of earlier fetches.
int QorinCoreClient::status_fetch(qrapi::GdevStatus& status) {
    qrcore::CoreVoid req;
    qrcore::GdevStatusFetchRes res;
    return locked_call(
        &Stub::GdevStatusFetch, deadlines.query, req, &res,
        [&](const grpc::Status&) { spdlog::error("Controller{}: Failed to fetch status", ctlr_id_); },
        [&] {
            const qrapi::GdevStatus& got = res.gdev_status();
            status.set_temperature(got.temperature());
            status.set_fan_speed(got.fan_speed());
            status.set_fan_support(got.fan_support());
            status.set_temp_support(got.temp_support());
            status.set_gpu_clock_mhz(got.gpu_clock_mhz());
            *status.mutable_temp_threshold() = got.temp_threshold();
            // The numbers are cast without a check here; the controller later sorts out those the
            // enum does not know, in known_throttle_reason.
            for (int reason : got.throttle_reasons())
                status.add_throttle_reasons(static_cast<qrapi::ThrottleReason>(reason));
        });
}

// The request is empty: the incoming `clock` is not sent, it only receives the locked clock from
// the reply. After a failure the controller's gpu_clock_mhz, which is passed in here, keeps its
// last value.
int QorinCoreClient::clock_adjust(uint32_t& clock) {
    qrcore::CoreVoid req;
    qrcore::GdevClockAdjustRes res;
    return locked_call(
        &Stub::GdevClockAdjust, deadlines.query, req, &res,
        [&](const grpc::Status& st) {
            spdlog::error("Controller{}: Failed to adjust clock, {}, status = {}", ctlr_id_, st.error_message(),
                          code_of(st));
        },
        [&] { clock = res.locked_clock(); });
}

// Success has nothing to read or log, hence the empty callback. On failure set_lba_alert acts on
// the result and withdraws its record.
int QorinCoreClient::lba_alert_set(uint32_t pd_qp_id, uint64_t slba, uint32_t nlb) {
    qrcore::GdevLBAAlertSetReq2 req;
    req.set_pd_qp_id(pd_qp_id);
    req.set_slba(slba);
    req.set_nlb(nlb);
    qrcore::CoreVoid res;
    return locked_call(
        &Stub::GdevLBAAlertSet, deadlines.query, req, &res,
        [&](const grpc::Status&) { spdlog::error("Controller{}: Failed to fix lba alert", ctlr_id_); }, [] {});
}

// Locks here and uses call(), because locked_call would reduce the status to a number and lose the
// message that the caller passes on.
grpc::Status QorinCoreClient::inject_pd_error(const qrapi::InjectPDErrorRequest& req) {
    std::lock_guard<std::mutex> g(mutex);
    qrapi::Void res;
    return call(stub.get(), &Stub::GdevInjectPDError, deadlines.query, req, &res);
}
