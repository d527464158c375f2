// The management daemon's client of one core daemon (qorin_core): the gRPC channel to the
// qrcore.QorinCoreRPC service of one controller id and one synchronous method per core RPC. Each
// method turns the gRPC outcome into 0 or the negated status code and writes the operation's log
// line; what a failure means for the controller is decided by its callers. No controller or
// service lock is taken here.
#pragma once

#include "qorincore.grpc.pb.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Deadlines of the core RPCs. Every call has one, so that a core that accepts a call and never
// answers cannot hold the heartbeat or the client mutex (and with it the service's state lock)
// forever; a passed deadline fails the call with -4 like any other failure.
struct CoreRpcDeadlines {
    std::chrono::milliseconds handshake{std::chrono::seconds(5)};
    // GdevFetchStatus, GdevStatusFetch, GdevClockAdjust, GdevLBAAlertSet, GdevInjectPDError and the
    // namespace-table and legacy-offset RPCs.
    std::chrono::milliseconds query{std::chrono::seconds(60)};
    // LauncherPause, LauncherResume and GdevBreak: they wait for the GPU kernels to stop or start.
    std::chrono::milliseconds launcher{std::chrono::seconds(120)};
    // GdevCreate, GdevRemove and LauncherShutdown: GPU set-up and teardown.
    std::chrono::milliseconds lifecycle{std::chrono::seconds(900)};
};

inline constexpr CoreRpcDeadlines CORE_RPC_DEADLINES{};
// Sent in place of a "pd_timeout_sec" setting from 1 to 29 or below 0 (the setting's default); the
// core takes a setting of 0, sent as it is, as this too.
inline constexpr int32_t CORE_MIN_PD_TIMEOUT_SEC = 30;
// Sent in place of a larger setting: the engine must fail a member that stopped answering well
// before the kernel side's request time-out (90 s) fails the application's request.
inline constexpr int32_t CORE_MAX_PD_TIMEOUT_SEC = 60;

class QorinCoreClient {
public:
    QorinCoreClient(int32_t ctlr_id, int32_t port, const CoreRpcDeadlines& deadlines = CORE_RPC_DEADLINES);
    QorinCoreClient(const QorinCoreClient&) = delete;
    QorinCoreClient& operator=(const QorinCoreClient&) = delete;

    // (Re)connects to "unix-abstract:qorincore:<port>"; true when the new channel was ready within
    // `secs` seconds (both stubs are then replaced), false after the wait (only the channel is).
    bool try_connect(int secs);
    // Waits for the current channel to become ready; the whole wait is bounded by `secs`.
    bool wait_conn_ready(int secs);

    // Without the client mutex: answered even while another RPC of this client is in flight.
    int handshake(int& pid);
    // `mig_uuid` is sent and, on success, replaced by the MIG device the core uses.
    int gdev_create(int ctlr_id, int numa, const std::string& uuid, const std::string& pci_addr, int mig_profile,
                    std::string& mig_uuid);
    int gdev_remove();
    int gdev_break();
    int launcher_pause();
    // A failed resume: the core's message, and the group whose record it refused (-1 when it named
    // none, from the refusal's details).
    struct ResumeRefusal {
        std::string why;
        int dg_id = -1;
    };
    // `refusal`, when given, receives what the core said of a failed call.
    int launcher_resume(const qrcore::CoreResumeInfo& info, ResumeRefusal* refusal = nullptr);
    int launcher_shutdown();
    int fetch_core_status(qrcore::GdevFetchStatusRes* res);
    int ns_table_setup(uint32_t dg_id, uint32_t ns_id, uint32_t stripe_width, uint32_t flags, uint64_t block_num,
                       const qrapi::AllocRanges& ranges, uint64_t transformed_pos);
    int ns_table_clear(uint32_t dg_id, uint32_t ns_id);
    int legacy_offset_setup(uint32_t dg_id, const qrapi::DGLegacyOffsetList& list);
    int legacy_offset_clear(uint32_t dg_id);
    // Scalars and the thresholds are overwritten; throttle reasons are appended to those in `status`.
    int status_fetch(qrapi::GdevStatus& status);
    int clock_adjust(uint32_t& clock);
    int lba_alert_set(uint32_t pd_qp_id, uint64_t slba, uint32_t nlb);
    // The call's own status, unconverted and unlogged: the private API hands it to its client.
    grpc::Status inject_pd_error(const qrapi::InjectPDErrorRequest& req);

    int32_t ctlr_id() const { return ctlr_id_; }
    int32_t port() const { return port_; }

private:
    using Stub = qrcore::QorinCoreRPC::Stub;
    // One synchronous call on `on` (null before the first successful connection: UNAVAILABLE) with
    // a fresh context whose deadline is `timeout` from now.
    template <typename Req, typename Res>
    grpc::Status call(Stub* on, grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Res*),
                      std::chrono::milliseconds timeout, const Req& req, Res* res);
    // One call under the client mutex: `failed(status)` writes the failure line; `done()` reads the
    // reply and writes the success line. 0 or the negated code.
    template <typename Req, typename Res, typename Failed, typename Done>
    int locked_call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Res*), std::chrono::milliseconds timeout,
                    const Req& req, Res* res, Failed failed, Done done);
    // A call of the common shape under the client mutex: the success line at debug level, the
    // failure line with the status message and code; 0 or the negated code.
    template <typename Req, typename Res>
    int logged_call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Res*), std::chrono::milliseconds timeout,
                    const Req& req, Res* res, fmt::format_string<int32_t> done,
                    fmt::format_string<int32_t, std::string, int> failed);

    std::mutex mutex;  // every RPC but HandShake, and try_connect
    std::unique_ptr<Stub> stub;     // all RPCs but HandShake
    std::unique_ptr<Stub> hs_stub;  // HandShake only
    std::shared_ptr<grpc::Channel> channel;
    const int32_t ctlr_id_;
    const int32_t port_;
    const CoreRpcDeadlines deadlines;
};
