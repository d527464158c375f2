// The launcher record, the three launcher calls and the resume bookkeeping.
#include "common/domain/error_status.h"
#include "common/kmod/qorin_kmod_wake.h"
#include "core/qorin_core.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

namespace {

// The engine's doorbell writes on a stand-in machine: the drive's poller or the module's completion
// thread sleeps on the arena's wake page.
void ring_wake_page(void* ctx, unsigned what, unsigned index) {
    auto* page = static_cast<QorinKmodWakePage*>(ctx);
    // An index at or past QORIN_MAX_PD rings nobody, which keeps the lookup inside the range of
    // drives.
    if (what == GPU_RING_PD_SQ && index < QORIN_MAX_PD)
        page->drive[index].notify();
    else if (what == GPU_RING_DG_CQ)
        page->block.notify();
}

// A serving warp sleeps on its queue's word, the other warps on the control word.
WakeChannel* watch_wake_page(void* ctx, unsigned dg_qid) {
    auto* page = static_cast<QorinKmodWakePage*>(ctx);
    return dg_qid == 0 ? &page->control : &page->queue_word(dg_qid);
}

}  // namespace

// Counts the report before waking anyone, so a caller in wait_report recognises it by the changed
// number and not by the wake-up itself. Call it with the record's mutex held, as the launcher
// thread does, because `reports` is a plain counter.
void QorinCore::KernLauncher::report(bool all) {
    ++reports;
    if (all)
        cv_host.notify_all();
    else
        cv_host.notify_one();
}

// Waits for the next report, not an earlier one: with `reports` at 4 on entry it returns once the
// count reaches 5. The caller holds the mutex from making its request until the wait begins, so
// the answer cannot slip in between. `exited` ends the wait when the thread is gone and will
// report no more.
void QorinCore::KernLauncher::wait_report(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = reports;
    cv_host.wait(lock, [&] { return reports != seen || exited; });
}

// The new thread may run before make_unique has stored the record in `launcher`, so it is handed
// the record itself and works through that pointer.
QorinCore::KernLauncher::KernLauncher(QorinCore* core) { thread = std::thread([core, this] { core->kern_launcher_func(this); }); }

QorinCore::KernLauncher::~KernLauncher() = default;

// On success the core mutex stays held in `lock` for the rest of the call, which keeps `launcher`
// from being reset under the caller. The launcher's own mutex is taken after it, in that order
// throughout.
grpc::Status QorinCore::launcher_frame(const grpc::ServerContext* ctx, const char* rpc,
                                       std::unique_lock<std::mutex>& lock) {
    spdlog::debug("{} Begin", rpc);
    if (auto st = device_frame(ctx, rpc, lock); !st.ok()) return st;
    if (!launcher) {
        ErrorStatus st(grpc::StatusCode::FAILED_PRECONDITION, true, std::string(rpc) + ": ");
        st << "launcher is not running";
        return st;
    }
    return grpc::Status::OK;
}

// Returns once the launcher has made a report. When that report comes from the pause branch, the
// launcher keeps its mutex until the state reads KLS_PAUSE, so the caller cannot see the older
// state.
grpc::Status QorinCore::LauncherPause(grpc::ServerContext* ctx, const qrcore::CoreVoid*, qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> core_lock;
    if (auto st = launcher_frame(ctx, "LauncherPause", core_lock); !st.ok()) return st;
    KernLauncher& l = *launcher;
    std::unique_lock<std::mutex> lock(l.mutex);
    increase_ipc_version();
    l.pause_req = true;
    l.cv_launcher.notify_one();
    if (!l.exited) l.wait_report(lock);
    spdlog::debug("{} End", "LauncherPause");
    return grpc::Status::OK;
}

grpc::Status QorinCore::LauncherResume(grpc::ServerContext* ctx, const qrcore::CoreResumeInfo* req,
                                       qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> core_lock;
    if (auto st = launcher_frame(ctx, "LauncherResume", core_lock); !st.ok()) return st;
    // Nothing changes for a request the drive-group maps cannot hold.
    uint32_t refused = 0;
    // Checked before the launcher's mutex is taken and before anything is recorded, so a refused
    // request leaves the active flags, pending maps and reset marks as they were.
    if (std::string why = check_resume_info(*req, &refused); !why.empty()) {
        ErrorStatus st(grpc::StatusCode::INVALID_ARGUMENT, true, "LauncherResume: ");
        st << why;
        qrcore::CoreResumeRefusal details;
        details.set_refused_dg_id(refused);
        details.set_names_group(true);
        const grpc::Status text = st;
        // The status is rebuilt because the refused group travels in the binary error details,
        // which a client can parse without reading the message text.
        return grpc::Status(text.error_code(), text.error_message(), details.SerializeAsString());
    }
    KernLauncher& l = *launcher;
    std::unique_lock<std::mutex> lock(l.mutex);
    if (l.state != qrcore::KLS_PAUSE) spdlog::warn("Launcher is not paused, but resume anyway");
    // The new maps and reset marks go in before pause_req is cleared and the launcher notified,
    // all under its mutex, so the launcher cannot wake to half of a request.
    process_resume_info(req);
    increase_ipc_version();
    l.pause_req = false;
    // Cleared before the launcher wakes, so that an error found after the wait belongs to this
    // resume and not to an earlier launch.
    l.launch_error.clear();
    l.cv_launcher.notify_one();
    if (!l.exited) l.wait_report(lock);
    if (!l.launch_error.empty()) {
        ErrorStatus st(grpc::StatusCode::INTERNAL, true, "LauncherResume: ");
        st << l.launch_error;
        return st;
    }
    spdlog::debug("{} End", "LauncherResume");
    return grpc::Status::OK;
}

grpc::Status QorinCore::LauncherShutdown(grpc::ServerContext* ctx, const qrcore::CoreVoid*, qrcore::CoreVoid*) {
    spdlog::debug("{} Begin", "LauncherShutdown");
    std::unique_lock<std::mutex> core_lock;
    if (auto st = device_frame(ctx, "LauncherShutdown", core_lock); !st.ok()) return st;
    if (_launcher_shutdown() == -2) {
        ErrorStatus st(grpc::StatusCode::FAILED_PRECONDITION, true, "ShutdownLauncher: ");
        st << "launcher is not running, abort shutdown";
        return st;
    }
    spdlog::debug("{} End", "LauncherShutdown");
    return grpc::Status::OK;
}

// Both callers hold the core mutex. Returns -2 when there is no launcher and 0 once its thread has
// been joined and the record destroyed.
int QorinCore::_launcher_shutdown() {
    if (!launcher) return -2;
    {
        KernLauncher& l = *launcher;
        std::unique_lock<std::mutex> lock(l.mutex);
        if (l.running) {
            l.running = false;
            increase_ipc_version();
            l.cv_launcher.notify_one();
            if (!l.exited) l.wait_report(lock);
            // The thread needs this mutex to leave its loop and finish, so joining with it held
            // would deadlock. The report awaited above may come before the thread's end; only the
            // join waits for that.
            lock.unlock();
            l.thread.join();
        }
    }
    // Done outside the block above, because the lock object must be gone before the mutex it
    // refers to is destroyed with the record.
    launcher.reset();
    return 0;
}

// Sorts each group into one of three cases: active with an update gets a new pending map and new
// reset marks; active without one keeps whatever was pending; absent or marked false becomes
// inactive and loses its pending work, even if the request carries an update for it.
void QorinCore::process_resume_info(const qrcore::CoreResumeInfo* info) {
    for (uint32_t d = 0; d < QORIN_IPC_DGS; ++d) {
        auto active = info->dg_active_map().find(d);
        if (active != info->dg_active_map().end() && active->second) {
            dg_active[d] = true;
            auto update = info->dg_update_map().find(d);
            if (update != info->dg_update_map().end()) {
                // Erasing first lets the emplace below succeed and keeps the marks of an earlier
                // resume from mixing with the new ones.
                clear_old_dg_maps(d);
                if (!pending_dg_info.emplace(d, update->second).second) BUGCHECK();
                mark_need_reset(update->second);
            }
        } else {
            dg_active[d] = false;
            clear_old_dg_maps(d);
        }
    }
}

void QorinCore::clear_old_dg_maps(unsigned dg) {
    pending_dg_info.erase(dg);
    dg_qp_reset.erase(dg);
    pd_qp_reset.erase(dg);
}

// The bits follow the order of pds_info, and prepare_dbls_and_qps later reads bit j for entry j of
// the group's map. They are appended, so the group's old entry must have been erased: two requests
// of three drives would otherwise leave six bits, with the stale ones in front.
void QorinCore::mark_need_reset(const qrcore::CoreDGInfo& dg) {
    if (dg.qp_reset()) dg_qp_reset.insert(dg.dg_id());
    std::vector<bool>& bits = pd_qp_reset[dg.dg_id()];
    for (const auto& pd : dg.pds_info()) bits.push_back(pd.qp_reset());
}

// The launcher thread's body. It holds the record's mutex except while it waits or where
// gpu_raid_nvme, which is given the lock, lets go of it. Each round tests in a fixed order: end of
// service or GPU error, then pause, then standby, and only then a launch, so a pause request wins
// over a new version.
void QorinCore::kern_launcher_func(KernLauncher* l) {
    std::unique_lock<std::mutex> lock(l->mutex);
    if (gdev) gdev->select_device();
    QorinKmodWakePage* wake = core_handle ? qorin_kmod_wake_page(*core_handle) : nullptr;
    if (wake != nullptr) gpu_host_set_wake(watch_wake_page, ring_wake_page, wake);
    spdlog::debug("Launcher started");
    auto unmap = [this](std::set<std::pair<uint64_t, uint64_t>>& mapped) {
        unmap_dbls(mapped);
        mapped.clear();
        gdev->do_unmap_addrs();
    };
    for (;;) {
        if (!l->running || (gdev && gdev->gpu_error_level != 0)) break;
        if (l->pause_req) {
            l->report(false);
            l->state = qrcore::KLS_PAUSE;
            spdlog::debug("launcher: Pausing");
            // The wait has no condition of its own; `continue` goes back to the tests at the top,
            // so a wake-up without cause starts nothing.
            l->cv_launcher.wait(lock);
            continue;
        }
        if (l->state == qrcore::KLS_PAUSE) spdlog::debug("launcher: Resumed");
        // Equal versions mean nothing has changed since the last launch. increase_ipc_version
        // makes them differ, and that is what lets a resumed launcher go past this point.
        if (!gdev || priv_ipc == nullptr ||
            std::atomic_ref<uint32_t>(priv_ipc->ipc_version).load() == priv_ipc->launched_ipc_version) {
            l->state = qrcore::KLS_STANDBY;
            spdlog::debug("launcher: Standby for host thread");
            l->cv_launcher.wait(lock);
            continue;
        }
        l->state = qrcore::KLS_PREPARE;
        prepare_ipc_info();
        int pd_queue_nr = 0;
        std::set<std::pair<uint64_t, uint64_t>> mapped;
        // A true result means a drive's doorbell page could not be mapped. Pages mapped for
        // earlier drives are already listed in `mapped`, so they are released here before the next
        // round.
        if (prepare_dbls_and_qps(pd_queue_nr, mapped)) {
            l->state = qrcore::KLS_RELEASE;
            l->report(true);
            unmap(mapped);
            continue;
        }
        spdlog::debug("launcher: GPU kernel launched");
        gdev->kernel_launched();
        l->state = qrcore::KLS_RUN;
        if (wake != nullptr)
            wake->set_route(std::min<uint32_t>(adgq_nr, QORIN_MAX_DG_QUEUES), static_cast<uint32_t>(pd_queue_nr));
        gpu_raid_nvme(gdev, host_nvme_qps, lock, *l, adgq_nr, static_cast<uint64_t>(pd_queue_nr));
        l->state = qrcore::KLS_RELEASE;
        gdev->launched = false;
        spdlog::debug("launcher: GPU kernel exited");
        if (gdev->gpu_error_level != 0) break;  // the engine may still use the pages: they stay mapped
        unmap(mapped);
    }
    if (gdev && gdev->gpu_error_level != 0) {
        spdlog::error("launcher: Kernel error occurred");
        // From here device_refusal turns calls away because of the error level, while `dying`
        // makes the process watcher end the daemon through have_to_die.
        l->state = qrcore::KLS_KERN_ERROR;
        if (shared_ipc) std::atomic_ref<int32_t>(shared_ipc->kern_error[ctlr_id]).store(gdev->gpu_error_level.load());
        dying = true;
    }
    // The callbacks hold a pointer to the wake page, so they are withdrawn before this thread
    // ends.
    if (wake != nullptr) gpu_host_set_wake(nullptr, nullptr, nullptr);
    spdlog::debug("Launcher exited");
    // Set before the report, so that a caller woken by it, or one arriving later, sees that no
    // further report will come.
    l->exited = true;
    l->report(false);
}
