/*
 * Answers the core service's device calls: it builds the GPU device, changes its tables, reports
 * its state, tears it down and decides when the daemon must end. Most handlers enter through
 * device_frame, which checks the peer, takes `mutex` and refuses without a working device.
 * GdevCreate gathers its undo steps in a ScopeCleaner that becomes gdev_cleaner, run later by
 * GdevRemove or shutdown. Host and engine talk through words in priv_ipc, and ring_engine follows
 * those a sleeping engine must notice. Setting `dying` ends the process through have_to_die, which
 * the watcher in core/main.cpp polls.
 */
#include "core/qorin_core.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/qorin_build_version.h"
#include "common/base/text_utils.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_kmod_version.h"
#include "common/kmod/qorin_kmod_wake.h"
#include "core/core_listener.h"
#include "core/ipc_access.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Logs "<rpc>: <msg>" at error level and answers `msg` with `code`.
grpc::Status refuse(int32_t code, const std::string& rpc, const std::string& msg) {
    ErrorStatus st(code, true, rpc + ": ");
    st << msg;
    return st;
}

// Drive-group ids index fixed tables of eight.
bool valid_dg(int32_t dg) { return dg >= 0 && dg < QORIN_IPC_DGS; }

// PD queue-pair ids name a PD instance of the engine's tables.
bool valid_pd_qp(uint32_t id) { return id < static_cast<uint32_t>(QORIN_IPC_PD_INSTANCES); }

// What a namespace table cannot hold, found before anything is written; empty when acceptable.
// Every block number of the table is a count of stripes times the stripe width and must not wrap.
std::string check_ns_table_request(const qrcore::GdevNsTblSetupReq& req) {
    // A width of zero or less is refused first, so the cast to unsigned below cannot turn a
    // negative number into a huge one.
    if (req.stripe_width() <= 0) return "Invalid stripe width: " + std::to_string(req.stripe_width());
    const auto width = static_cast<uint64_t>(req.stripe_width());
    uint64_t blocks = 0;
    for (const qrapi::AllocRange& r : req.alloc_ranges().ranges()) {
        uint64_t len = 0;
        // The sum is tried only when the product fits. With a width of 128, ranges of 10 and 20
        // stripes give 1280 and 2560 blocks, 3840 in total; one range of 2^58 stripes would need
        // 2^65 and is refused.
        if (__builtin_mul_overflow(r.len(), width, &len) || __builtin_add_overflow(blocks, len, &blocks))
            return "NS" + std::to_string(req.ns_id()) + " alloc ranges exceed 64-bit block numbers";
    }
    uint64_t pos = 0;
    // Only the overflow result matters here; the product itself is discarded.
    if (__builtin_mul_overflow(req.transformed_pos(), width, &pos))
        return "NS" + std::to_string(req.ns_id()) + " transformed position exceeds 64-bit block numbers";
    return {};
}

// The member time-out the engine runs with, from the one requested: the engine reads 0 as none
// while running, and a member that hung would then hold its I/O until the host's request time-out
// (90 s) fails it, as it would past 60 s. Those are taken as the default, with a warning.
uint64_t usable_pd_timeout(int ctlr_id, uint64_t requested) {
    constexpr uint64_t DEFAULT_SEC = 30, MAX_SEC = 60;
    // A request of 60 is kept, while 0 and 61 both become 30.
    if (requested != 0 && requested <= MAX_SEC) return requested;
    spdlog::warn("Controller{}: pd_timeout_sec {} cannot be used, using {}", ctlr_id, requested, DEFAULT_SEC);
    return DEFAULT_SEC;
}

// What the injection record's fields cannot hold; empty when acceptable. The filter's opcode and
// block count matter only while their filter is on.
std::string check_inject_request(const qrapi::InjectPDErrorRequest& req) {
    auto above = [](const char* field, uint64_t bound) {
        return std::string(field) + " must be <= " + std::to_string(bound);
    };
    if (!valid_pd_qp(req.pd_qp_id())) return "Invalid PD queue-pair id: " + std::to_string(req.pd_qp_id());
    // The check compares with all three bits together, so any value above their sum names an
    // unknown filter.
    if (req.filter_enabled() > (qrapi::PDEIF_OP | qrapi::PDEIF_SLBA | qrapi::PDEIF_NLB))
        return "Invalid filter bits: " + std::to_string(req.filter_enabled());
    if ((req.filter_enabled() & qrapi::PDEIF_OP) && req.filter_op() > 0xFF) return above("OP", 0xFF);
    if ((req.filter_enabled() & qrapi::PDEIF_NLB) && req.filter_nlb() > 0xFFFF) return above("NLB", 0xFFFF);
    // This bound and those below equal the field widths packed in GdevInjectPDError: eight bits
    // for the count, two for CRD, three for SCT and eight for SC. A larger value would be cut or
    // spill into a neighbouring field.
    if (req.count() > 0xFF) return above("Inject count", 0xFF);
    if (req.crd() > 3) return above("CRD", 3);
    if (req.sct() > 7) return above("SCT", 7);
    if (req.sc() > 0xFF) return above("SC", 0xFF);
    return {};
}

}  // namespace

// last_warn_ts is copied from last_rpc_ts, so it must stay declared after it in the class: members
// are initialised in declaration order.
QorinCore::QorinCore(int ctlr_id) : ctlr_id(ctlr_id), last_rpc_ts(time(nullptr)), last_warn_ts(last_rpc_ts.load()) {}

// The launcher goes before the device its thread uses. In normal operation main has called
// shutdown before deleting the object, so the launcher is already joined and gdev_cleaner already
// empty.
QorinCore::~QorinCore() {
    pending_dg_info.clear();
    dg_qp_reset.clear();
    pd_qp_reset.clear();
    launcher.reset();
    gdev.reset();
    core_handle.reset();
    gdev_cleaner.reset();
}

// Moving the warning time along as well means the inactivity warning appears only after more than
// five seconds without a call.
void QorinCore::update_last_rpc_ts() {
    time_t now = time(nullptr);
    last_rpc_ts = now;
    last_warn_ts = now;
}

// Compares the connection's credentials with server_pid, which GdevCreate fills in. A null context
// passes, as it has no connection to check; without a listener, every call that has one is
// refused.
grpc::Status QorinCore::peer_refusal(const grpc::ServerContext* ctx, const char* rpc) const {
    if (ctx == nullptr) return grpc::Status::OK;
    // Zeroed so that the warning below has defined values to print even when no listener could
    // fill it in.
    ucred cred{};
    uint32_t only = server_pid;
    if (listener != nullptr && listener->peer_creds(ctx->peer(), &cred) && CoreListener::creds_allowed(cred, only))
        return grpc::Status::OK;
    spdlog::warn("{}: refused peer {} (pid {} uid {})", rpc, ctx->peer(), cred.pid, cred.uid);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Peer not allowed");
}

// Existence is tested first because the error level is read through the device. The caller holds
// `mutex`, which keeps the device in place between the two tests.
grpc::Status QorinCore::device_refusal(const char* rpc) const {
    if (!gdev) return refuse(QRSC_NOT_FOUND, rpc, ": Gdev not yet created");
    if (gdev->gpu_error_level != 0) return refuse(QRSC_INTERNAL, rpc, ": GPU Kernel Error Raised");
    return grpc::Status::OK;
}

// The peer is checked before locking, so a refused one neither waits for `mutex` nor counts as
// activity. On return `lock` is held even if the device was refused, and the caller's own variable
// releases it. A refused device still counts as activity, since the call did come from the
// management daemon.
grpc::Status QorinCore::device_frame(const grpc::ServerContext* ctx, const char* rpc,
                                     std::unique_lock<std::mutex>& lock) {
    if (auto st = peer_refusal(ctx, rpc); !st.ok()) return st;
    lock = std::unique_lock<std::mutex>(mutex);
    update_last_rpc_ts();
    return device_refusal(rpc);
}

grpc::Status QorinCore::HandShake(grpc::ServerContext* ctx, const qrcore::CoreVoid*, qrcore::HandShakeRes* res) {
    if (auto st = peer_refusal(ctx, "HandShake"); !st.ok()) return st;
    // No lock: the management daemon's heartbeat must never wait behind a long call.
    update_last_rpc_ts();
    res->set_core_pid(static_cast<uint32_t>(::getpid()));
    return grpc::Status::OK;
}

// Builds everything in dependency order: kernel interface, NUMA binding, visible GPU, device,
// shared memory, launcher. Each stage adds its undo step to `cleaner`, so `fail` at any point
// unwinds just what exists. On success the same cleaner is kept for the later removal.
grpc::Status QorinCore::GdevCreate(grpc::ServerContext* ctx, const qrcore::GdevCreateReq* req,
                                   qrcore::GdevCreateRes* res) {
    if (auto st = peer_refusal(ctx, "CreateGDEV"); !st.ok()) return st;
    // Holds `mutex` until the clean-ups and final actions of a failure have run.
    auto cleaner = std::make_unique<ScopeCleaner>(mutex);
    std::string uuid = req->uuid();
    std::string pci_addr = req->pci_addr();
    std::string mig_uuid = req->mig_uuid();
    const int req_ctlr_id = req->ctlr_id();
    const int mig_profile = req->mig_profile();
    const int numa = req->numa();
    const uint64_t pd_timeout_sec = req->pd_timeout_sec();

    // Logs and builds the answer before unwinding, so the cause comes ahead of any messages from
    // the clean-up.
    auto fail = [&](int32_t code, const std::string& msg) -> grpc::Status {
        grpc::Status st = refuse(code, "CreateGDEV", msg);
        cleaner.reset();
        return st;
    };

    cleaner->add_final([this] { update_last_rpc_ts(); });
    // These first refusals come before the action that sets `dying`, so a wrong controller id or a
    // second create leaves the daemon and an existing device running.
    if (dying) return fail(QRSC_FAILED_PRECONDITION, "Core process restarting...");
    if (req_ctlr_id != ctlr_id)
        return fail(QRSC_FAILED_PRECONDITION, "Controller ID mismatch (Core ID " + std::to_string(ctlr_id) +
                                                  " != GdevCreate ID " + std::to_string(req_ctlr_id) + ")");
    if (gdev) return fail(QRSC_ALREADY_EXISTS, "Gdev has already created");
    if (core_handle) return fail(QRSC_ALREADY_EXISTS, "Core handl has already opened");

    // From here on every failure ends the process, so the service manager starts a fresh daemon.
    cleaner->add_final([this] { dying = true; });
    // From now on the peer check is given this pid, and have_to_die looks up this process to learn
    // whether the management daemon is still there.
    server_pid = req->server_pid();

    core_handle = qorin_os_open_core(ctlr_id);
    if (!core_handle) return fail(QRSC_FAILED_PRECONDITION, "Failed to open qorin core kernel interface");
    cleaner->add(core_handle);
    // On a stand-in machine the engine's wake-ups live as long as the handle (null on a real host).
    qorin_kmod_wake_page(*core_handle);

    if (qorin_os_check_kmod_ver(core_handle, qorin_version_str(), qorin_commit_str()) != 0)
        return fail(QRSC_FAILED_PRECONDITION, "qorin core version mismatch from kernel module");

    bool is_mig = false;
    int rc = GPUDevice::check_uuid(uuid, mig_profile, mig_uuid, is_mig);
    if (rc < 0) return fail(QRSC_NOT_FOUND, "Check UUID failed: " + qorin_log_peer_text(uuid));

    int socket_idx = 0;
    int polling_core = 0;
    if (qorin_os_gpu_setup_numa(core_handle, numa, &socket_idx, &polling_core) != 0) {
        spdlog::error("Controller{}: Unable to set numa {}", ctlr_id, numa);
        return fail(QRSC_INTERNAL, "Failed to set GPU NUMA information");
    }
    spdlog::info("Controller{}: SocketIdx {} NUMA {} polling_core {}", ctlr_id, socket_idx, numa, polling_core);
    // Threads started from here (assert checker, launcher) inherit the binding.
    qorin_bind_cpu(polling_core);

    const std::string& visible = is_mig ? mig_uuid : uuid;
    // CUDA reads this variable when it initialises, so it must be set before GPUDevice::create. A
    // MIG instance is selected by its own UUID instead of the one of the whole GPU.
    if (::setenv("CUDA_VISIBLE_DEVICES", visible.c_str(), 1) != 0)
        return fail(QRSC_INTERNAL, "Failed to set CUDA environment variable");
    spdlog::info("Visible GPU: {}", visible);

    GPUDevice* dev = GPUDevice::create(core_handle, uuid, pci_addr, mig_uuid, ctlr_id, socket_idx);
    if (dev == nullptr) return fail(QRSC_INTERNAL, "Failed to create gdev");
    gdev.reset(dev);
    cleaner->add(gdev);
    // The queue descriptors point into the device's mappings, which go with it: the dump must not
    // read through them afterwards.
    cleaner->add([] {
        std::lock_guard<std::mutex> g(host_nvme_qps_lock);
        nvme_qps_forget_all();
    });

    uint32_t adgq = 0;
    uint32_t amd_nps = 0;
    if (qorin_os_get_adgq_nr(core_handle, &adgq, &amd_nps) < 0)
        return fail(QRSC_INTERNAL, "Failed to get number of active DG queues");
    adgq_nr = adgq;
    nps = amd_nps;
    spdlog::info("{} Active DG Queues, NPS{}", adgq_nr, nps);

    rc = gdev->setup_kern_res();
    if (rc != 0) return fail(QRSC_INTERNAL, "Failed to prepare kernel resource, rc = " + std::to_string(rc));

    // kern_res is usable only after setup_kern_res has succeeded. The undo steps set both IPC
    // pointers back to null, which is what the other methods test before they touch the memory.
    shared_ipc = static_cast<SharedIPC*>(gdev->kern_res[0].host);
    cleaner->add([this] { shared_ipc = nullptr; });
    priv_ipc = gdev->priv_ipc;
    cleaner->add([this] { priv_ipc = nullptr; });  // cleared by the set-up above

    gdev->setup_bar1_dma(static_cast<int>(nps));

    rc = gdev->update_pd_timeout(usable_pd_timeout(ctlr_id, pd_timeout_sec));
    if (rc != 0) return fail(QRSC_INTERNAL, "Failed to update PD timeout, rc = " + std::to_string(rc));
    rc = gdev->init_dev_res();
    if (rc != 0) return fail(QRSC_INTERNAL, "Failed to init resources, rc = " + std::to_string(rc));
    // Captures the bare pointer, so the clean-ups must run while the device still exists;
    // GdevRemove therefore empties the cleaner before it resets `gdev`.
    cleaner->add([dev] { dev->cleanup_dev_res(); });

    // Starting a thread can throw. Caught here, it becomes an ordinary failure that goes through
    // `fail` and its clean-ups.
    try {
        launcher = std::make_unique<KernLauncher>(this);
    } catch (const std::exception& e) {
        spdlog::error("Controller{}: launcher: {}", ctlr_id, e.what());
    }
    if (!launcher) return fail(QRSC_INTERNAL, "Failed to create launcher");

    res->set_core_pid(static_cast<uint32_t>(::getpid()));
    res->set_mig_uuid(mig_uuid);
    // Drops the final actions, so running the kept cleaner later does not set `dying` by itself.
    // The timestamp they would have refreshed is updated by hand below.
    cleaner->clear_final();
    gdev_cleaner = std::move(cleaner);
    update_last_rpc_ts();
    // The cleaner lives on but must give up `mutex` now, or the next call would block. The methods
    // that run it later take the mutex themselves.
    gdev_cleaner->unlock();
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevRemove(grpc::ServerContext* ctx, const qrcore::CoreVoid*, qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevRemove", lock); !st.ok()) return st;
    // The launcher thread uses the device, so LauncherShutdown must come first; this call refuses
    // instead of stopping it.
    if (launcher) return refuse(QRSC_INTERNAL, "GdevRemove", "Launcher still alive (BUG)");
    // Moved to a local before it runs, which leaves gdev_cleaner empty, so the shutdown at process
    // end does not repeat the steps.
    std::unique_ptr<ScopeCleaner> cleanups = std::move(gdev_cleaner);
    cleanups.reset();
    gdev.reset();
    spdlog::info("QorinCore{}: Gdev removed. Dying.", ctlr_id);
    // Removal is final for this process: the watcher sees the flag on its next round, about a
    // second later at most unless `mutex` is busy, and sends SIGTERM.
    dying = true;
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevBreak(grpc::ServerContext* ctx, const qrcore::CoreVoid*, qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevBreak", lock); !st.ok()) return st;
    if (!gdev->launched || priv_ipc == nullptr)
        return refuse(QRSC_FAILED_PRECONDITION, "GdevBreak", "Gdev kernel is not launched");
    // Stored before the ring, so that an engine woken by it finds the request already there.
    ipc_store(priv_ipc->break_req, 1u);
    ring_engine();
    return grpc::Status::OK;
}

// Gathers rebuild progress, events, the assert state and the LBA alert stage under one hold of
// `mutex`. Before the IPC memory exists the stage is reported as 0.
grpc::Status QorinCore::GdevFetchStatus(grpc::ServerContext* ctx, const qrcore::CoreVoid*,
                                        qrcore::GdevFetchStatusRes* res) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevFetchStatus", lock); !st.ok()) return st;
    fetch_rebuild_status(res);
    fetch_event_list(res);
    update_assert_status(res);
    res->set_lba_alert_stage(to_LBAAlertStage(priv_ipc ? ipc_load(priv_ipc->lba_alert_stage) : 0));
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevNsTblSetup(grpc::ServerContext* ctx, const qrcore::GdevNsTblSetupReq* req,
                                       qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevNsTblSetup", lock); !st.ok()) return st;
    if (!valid_dg(req->dg_id()))
        return refuse(QRSC_INVALID_ARGUMENT, "GdevNsTblSetup", "Invalid DG ID: " + std::to_string(req->dg_id()));
    // Runs before setup_ns_table, so a request with wrapping block numbers changes nothing.
    if (std::string why = check_ns_table_request(*req); !why.empty())
        return refuse(QRSC_INVALID_ARGUMENT, "GdevNsTblSetup", why);
    int rc = gdev->setup_ns_table(req->dg_id(), req->ns_id(), req->stripe_width(), req->flags(), req->block_num(),
                                  req->alloc_ranges(), req->transformed_pos());
    if (rc != 0)
        return refuse(QRSC_INTERNAL, "GdevNsTblSetup",
                      "Failed to setup NS table of DG" + std::to_string(req->dg_id()) + ": " + std::to_string(rc));
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevNsTblClear(grpc::ServerContext* ctx, const qrcore::GdevNsTblClearReq* req,
                                       qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevNsTblClear", lock); !st.ok()) return st;
    if (!valid_dg(req->dg_id()))
        return refuse(QRSC_INVALID_ARGUMENT, "GdevNsTblClear", "Invalid DG ID: " + std::to_string(req->dg_id()));
    // Namespace ids count from 1, and QORIN_NS_PER_DG itself is still valid.
    if (req->ns_id() < 1 || req->ns_id() > QORIN_NS_PER_DG)
        return refuse(QRSC_INVALID_ARGUMENT, "GdevNsTblClear", "Invalid NS ID: " + std::to_string(req->ns_id()));
    if (gdev->clear_ns_table(req->dg_id(), req->ns_id()) != 0)
        return refuse(QRSC_INTERNAL, "GdevNsTblClear", "Failed to clear NS table of DG" + std::to_string(req->dg_id()));
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevLegacyOffSetup(grpc::ServerContext* ctx, const qrcore::GdevLegacyOffSetupReq* req,
                                           qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevLegacyOffSetup", lock); !st.ok()) return st;
    if (!valid_dg(req->dg_id()))
        return refuse(QRSC_INVALID_ARGUMENT, "GdevLegacyOffSetup", "Invalid DG ID: " + std::to_string(req->dg_id()));
    // The cast is correct only because valid_dg has already turned away negative ids.
    gdev->setup_legacy_offset(static_cast<unsigned>(req->dg_id()), req->dg_legacy_ol());
    spdlog::debug("{}: DG{}", "GdevLegacyOffSetup", req->dg_id());
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevLegacyOffClear(grpc::ServerContext* ctx, const qrcore::GdevLegacyOffClearReq* req,
                                           qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevLegacyOffClear", lock); !st.ok()) return st;
    if (!valid_dg(req->dg_id()))
        return refuse(QRSC_INVALID_ARGUMENT, "GdevLegacyOffClear", "Invalid DG ID: " + std::to_string(req->dg_id()));
    gdev->clear_legacy_offset(static_cast<unsigned>(req->dg_id()));
    spdlog::debug("{}: DG{}", "GdevLegacyOffClear", req->dg_id());
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevStatusFetch(grpc::ServerContext* ctx, const qrcore::CoreVoid*,
                                        qrcore::GdevStatusFetchRes* res) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevStatusFetch", lock); !st.ok()) return st;
    if (gdev->get_controller_status(res->mutable_gdev_status()) < 0)
        return refuse(QRSC_INTERNAL, "GdevStatusFetch", "Failed to fetch gdev status");
    return grpc::Status::OK;
}

// Lowers the locked clock when the GPU runs at or below the value last set. With clock_mhz at
// 1500, a reading of 1500 asks for a step down with `true`, 1450 asks with `false`, and 1600
// changes nothing. A reading of 0 is taken as no reading. The answer carries clock_mhz whether it
// changed or not.
grpc::Status QorinCore::GdevClockAdjust(grpc::ServerContext* ctx, const qrcore::CoreVoid*,
                                        qrcore::GdevClockAdjustRes* res) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevClockAdjust", lock); !st.ok()) return st;
    uint32_t cur = gdev->get_clock_mhz();
    spdlog::debug("GdevClockAdjust: cur_clock_mhz={}, clock_mhz={}", cur, clock_mhz);
    if (cur != 0 && clock_mhz >= cur) {
        uint32_t lower = gdev->get_lower_clock_mhz(cur, cur == clock_mhz);
        spdlog::debug("GdevClockAdjust: new_clock_mhz={}", lower);
        // An unchanged result means there is no lower step to take, so neither the device nor the
        // log is touched.
        if (lower != clock_mhz) {
            clock_mhz = lower;
            gdev->set_clock_mhz(lower);
            qorin_core_logf_info("GPU frequency change: Set to " + std::to_string(lower) + "MHz");
        }
    }
    res->set_locked_clock(clock_mhz);
    return grpc::Status::OK;
}

grpc::Status QorinCore::GdevLBAAlertSet(grpc::ServerContext* ctx, const qrcore::GdevLBAAlertSetReq2* req,
                                        qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevLBAAlertSet", lock); !st.ok()) return st;
    if (!valid_pd_qp(req->pd_qp_id()))
        return refuse(QRSC_INVALID_ARGUMENT, "GdevLBAAlertSet",
                      "Invalid PD queue-pair id: " + std::to_string(req->pd_qp_id()));
    // A new alert is taken only when the previous one is idle or has failed; in any other stage it
    // would overwrite the one being repaired.
    uint32_t stage = priv_ipc ? ipc_load(priv_ipc->lba_alert_stage) : 0;
    if (stage != qrapi::LBA_ALERT_IDLE && stage != qrapi::LBA_ALERT_FAILED)
        return refuse(QRSC_RESOURCE_EXHAUSTED, "GdevLBAAlertSet",
                      "Still fixing LBA alert, stage = " + std::to_string(stage));
    gdev->set_lba_alert(req->pd_qp_id(), req->slba(), req->nlb());
    return grpc::Status::OK;
}

// Packs one error request into two 64-bit words read by the engine. The first holds the drive,
// count, status and filters, the second the filter's start block. One request fits at a time, and
// the pending flag in the first word marks it as taken.
grpc::Status QorinCore::GdevInjectPDError(grpc::ServerContext* ctx, const qrapi::InjectPDErrorRequest* req,
                                          qrapi::Void*) {
    std::unique_lock<std::mutex> lock;
    if (auto st = device_frame(ctx, "GdevInjectPDError", lock); !st.ok()) return st;
    if (priv_ipc == nullptr) return refuse(QRSC_FAILED_PRECONDITION, "GdevInjectPDError", "Gdev kernel is not launched");
    if (std::string why = check_inject_request(*req); !why.empty())
        return refuse(QRSC_INVALID_ARGUMENT, "GdevInjectPDError", why);
    uint64_t& word0 = priv_ipc->inject_error[0];
    if (ipc_load(word0) & INJECT_ERROR_PENDING)
        return refuse(QRSC_RESOURCE_EXHAUSTED, "GdevInjectPDError", "Still injecting PD error");

    // Follows the layout of the NVMe status field without its phase bit. SC 0x81 with SCT 2, CRD 0
    // and DNR 1 gives 0x81 + 0x200 + 0x4000 = 0x4281.
    uint64_t status = (uint64_t{req->sc()} | uint64_t{req->sct()} << 8 | uint64_t{req->crd()} << 11 |
                       uint64_t{req->dnr()} << 14) & 0x7FFF;
    uint64_t word = (req->pd_qp_id() & 0xFFull) | (req->count() & 0xFFull) << 8 |
                    status << INJECT_ERROR_STATUS_SHIFT |
                    uint64_t{req->filter_enabled() & 7u} << INJECT_ERROR_FILTER_SHIFT |
                    (req->filter_op() & 0xFFull) << INJECT_ERROR_OP_SHIFT |
                    (req->filter_nlb() & 0xFFFFull) << INJECT_ERROR_NLB_SHIFT;
    // The engine takes the record once the pending flag is set, so both words go first.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint64_t>(word0).store(word, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(priv_ipc->inject_error[1]).store(req->filter_slba(), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // On a little-endian machine byte 2 holds bits 16 to 23 of the word, so the `or` sets bit 16
    // and leaves the fields just stored in the other bytes alone.
    auto* flag_byte = reinterpret_cast<uint8_t*>(&word0) + 2;
    std::atomic_ref<uint8_t>(*flag_byte).fetch_or(1, std::memory_order_seq_cst);

    spdlog::info("{}: PD{}(qpd{}): op: {}, slba: {}, nlb: {}, enabled: {}, count: {}, dnr: {}, crd: {}, sct: {}, sc: {}",
                 "GdevInjectPDError", req->pd_id(), req->pd_qp_id(), req->filter_op(), req->filter_slba(),
                 req->filter_nlb(), req->filter_enabled(), req->count(), req->dnr(), req->crd(), req->sct(), req->sc());
    return grpc::Status::OK;
}

// Asked about once a second by the watcher. `dying` decides at once, and a daemon with neither
// device nor launcher lives on. Otherwise it ends when the process behind server_pid is gone or no
// longer carries the expected name, which also covers a pid reused by another program. Idle time
// alone leads only to a warning.
bool QorinCore::have_to_die() {
    std::lock_guard<std::mutex> g(mutex);
    if (dying) return true;
    if (!gdev && !launcher) return false;
    time_t now = time(nullptr);
    time_t idle = now - last_rpc_ts;
    // Moving last_warn_ts forward limits the warning to one in about six seconds, although the
    // method is polled more often.
    if (now - last_warn_ts > 5) {
        last_warn_ts = now;
        spdlog::warn("Server is not active for {} secs.", idle);
    }
    std::string path = "/proc/" + std::to_string(server_pid.load()) + "/comm";
    char comm[32] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = -1;
    if (fd >= 0) {
        // Reads at most 31 bytes into a zeroed buffer of 32, so strstr always finds a terminator.
        // If the open or the read fails, n is not positive and the server counts as gone.
        n = ::read(fd, comm, 31);
        ::close(fd);
    }
    if (n > 0 && std::strstr(comm, "qorin_server") != nullptr) return false;
    spdlog::error("Server process is gone. Suicide.");
    return true;
}

// Load, step and store are separate operations, so two callers at once could lose a step; the
// callers hold the core mutex and the launcher's. The ring follows the store, so a woken engine
// sees the new number. Without IPC memory it does nothing.
void QorinCore::increase_ipc_version() {
    if (priv_ipc == nullptr) return;
    ipc_store(priv_ipc->ipc_version, next_ipc_version(ipc_load(priv_ipc->ipc_version)));
    ring_engine();
}

// Does nothing when there is no handle or no wake page, as on a real host.
void QorinCore::ring_engine() {
    if (QorinKmodWakePage* wake = core_handle ? qorin_kmod_wake_page(*core_handle) : nullptr) wake->ring_engine();
}

// Either word is enough: a finished assert is reported as asserted even if the flag itself reads
// zero.
void QorinCore::update_assert_status(qrcore::GdevFetchStatusRes* res) {
    if (priv_ipc == nullptr) return res->set_asserted(false);
    if (ipc_load(priv_ipc->assert_done) != 0) return res->set_asserted(true);
    res->set_asserted(ipc_load(priv_ipc->assert_flag) != 0);
}

// Adds nothing to the answer when the device returns no rebuild record.
void QorinCore::fetch_rebuild_status(qrcore::GdevFetchStatusRes* res) {
    uint64_t pos = 0;
    std::shared_ptr<RebuildInfo> info = gdev->fetch_rebuild_status(pos);
    if (!info) return;
    // The map key passes through 16 bits, so a negative group id becomes a large positive key, -1
    // giving 65535, while the dg_id field below carries the original value.
    auto& st = (*res->mutable_rebuild_status())[static_cast<uint32_t>(static_cast<uint16_t>(info->dg_id))];
    st.set_dg_id(info->dg_id);
    st.set_rebuild_type(info->rebuild_type);
    st.set_rebuild_pos(pos);
    st.set_end_pos(info->end_pos);
    st.set_pd_nr(info->pd_nr);
    // pd_nr is reported as it stands, but the list stops at the array's size. sizeof counts bytes,
    // so this bound is right only while the entries are one byte each.
    for (unsigned i = 0; i < info->pd_nr && i < sizeof(info->pd_idx); ++i) st.add_pd_idx_list(info->pd_idx[i]);
    st.set_vd_id(info->vd_id);
}

void QorinCore::fetch_event_list(qrcore::GdevFetchStatusRes* res) {
    std::unique_ptr<GPUDevice::GPUEventList> list = gdev->fetch_gpu_event_list();
    if (!list) return;
    for (const LBAEvent& ev : list->events) {
        // The two command error types describe a drive, the rest a drive group. Both use
        // slba_or_pos: it is a start block for a drive event and a position for a group event.
        if (ev.type == qrapi::GEVT_PD_CMD_ERROR || ev.type == qrapi::GEVT_PD_CMD_UNEXPECTED) {
            auto* pd = res->add_pd_events();
            pd->set_event_type(to_GdevEventType(ev.type));
            pd->set_dg_id(ev.dg_id);
            pd->set_pd_idx(ev.pd_idx);
            pd->set_op(ev.op);
            pd->set_slba(ev.slba_or_pos);
            pd->set_nlb(ev.nlb);
            pd->set_status_field(ev.status_field);
        } else {
            auto* dg = res->add_dg_events();
            dg->set_event_type(to_GdevEventType(ev.type));
            dg->set_dg_id(ev.dg_id);
            dg->set_pos(ev.slba_or_pos);
        }
    }
    // Relies on the event types being numbered without a break between these two names and on
    // `dropped` being indexed by type. Types with no losses get no entry in the answer.
    for (uint32_t type = qrapi::GEVT_CC_FOUND_INCONSISTENT; type <= qrapi::GEVT_PD_CMD_UNEXPECTED; ++type) {
        if (list->dropped[type] != 0) (*res->mutable_dropped_events())[type] += list->dropped[type];
    }
}

// Returns -5 without a device, otherwise the device's own result. It takes no lock itself, so the
// caller must see to it that the device is not removed during the copy.
int QorinCore::gdev_memcpy_host2dev(void* dst, const void* src, size_t len) {
    if (!gdev) return -5;
    return gdev->memcpy_host2dev(dst, src, len);
}

int QorinCore::gdev_memcpy_dev2host(void* dst, const void* src, size_t len) {
    if (!gdev) return -5;
    return gdev->memcpy_dev2host(dst, src, len);
}

// Stops the launcher first, because its thread uses what the clean-ups release. Having no launcher
// is no error here, so the -2 is ignored, and a second call finds nothing left to do. That matters
// because both the signal thread and the end of main call it.
void QorinCore::shutdown() {
    std::lock_guard<std::mutex> g(mutex);
    _launcher_shutdown();
    std::unique_ptr<ScopeCleaner> cleanups = std::move(gdev_cleaner);
    cleanups.reset();
}
