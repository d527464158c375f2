// The launcher record, the three launcher calls and the resume bookkeeping.
#include "common/error_status.h"
#include "core/qorin_core.h"

#include <spdlog/spdlog.h>

#include <atomic>

namespace {

// Waits for the launcher's next report on cv_host, ignoring spurious wake-ups.
void wait_report(QorinCore::KernLauncher& l, std::unique_lock<std::mutex>& lock) {
    uint64_t seen = l.reports;
    l.cv_host.wait(lock, [&] { return l.reports != seen || l.exited; });
}

void report(QorinCore::KernLauncher& l, bool all) {
    ++l.reports;
    if (all)
        l.cv_host.notify_all();
    else
        l.cv_host.notify_one();
}

}  // namespace

QorinCore::KernLauncher::KernLauncher(QorinCore* core) { thread = std::thread([core, this] { core->kern_launcher_func(this); }); }

QorinCore::KernLauncher::~KernLauncher() = default;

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

grpc::Status QorinCore::LauncherPause(grpc::ServerContext* ctx, const qrcore::CoreVoid*, qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> core_lock;
    if (auto st = launcher_frame(ctx, "LauncherPause", core_lock); !st.ok()) return st;
    KernLauncher& l = *launcher;
    std::unique_lock<std::mutex> lock(l.mutex);
    increase_ipc_version();
    l.pause_req = true;
    l.cv_launcher.notify_one();
    if (!l.exited) wait_report(l, lock);
    spdlog::debug("{} End", "LauncherPause");
    return grpc::Status::OK;
}

grpc::Status QorinCore::LauncherResume(grpc::ServerContext* ctx, const qrcore::CoreResumeInfo* req,
                                       qrcore::CoreVoid*) {
    std::unique_lock<std::mutex> core_lock;
    if (auto st = launcher_frame(ctx, "LauncherResume", core_lock); !st.ok()) return st;
    KernLauncher& l = *launcher;
    std::unique_lock<std::mutex> lock(l.mutex);
    if (l.state != qrcore::KLS_PAUSE) spdlog::warn("Launcher is not paused, but resume anyway");
    process_resume_info(req);
    increase_ipc_version();
    l.pause_req = false;
    l.cv_launcher.notify_one();
    if (!l.exited) wait_report(l, lock);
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

int QorinCore::_launcher_shutdown() {
    if (!launcher) return -2;
    {
        KernLauncher& l = *launcher;
        std::unique_lock<std::mutex> lock(l.mutex);
        if (l.running) {
            l.running = false;
            increase_ipc_version();
            l.cv_launcher.notify_one();
            if (!l.exited) wait_report(l, lock);
            lock.unlock();
            l.thread.join();
        }
    }
    launcher.reset();
    return 0;
}

void QorinCore::process_resume_info(const qrcore::CoreResumeInfo* info) {
    for (uint32_t d = 0; d < QORIN_IPC_DGS; ++d) {
        auto active = info->dg_active_map().find(d);
        if (active != info->dg_active_map().end() && active->second) {
            dg_active[d] = true;
            auto update = info->dg_update_map().find(d);
            if (update != info->dg_update_map().end()) {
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

void QorinCore::mark_need_reset(const qrcore::CoreDGInfo& dg) {
    if (dg.qp_reset()) dg_qp_reset.insert(dg.dg_id());
    std::vector<bool>& bits = pd_qp_reset[dg.dg_id()];
    for (const auto& pd : dg.pds_info()) bits.push_back(pd.qp_reset());
}

void QorinCore::kern_launcher_func(KernLauncher* l) {
    std::unique_lock<std::mutex> lock(l->mutex);
    if (gdev) gdev->select_device();
    spdlog::debug("Launcher started");
    for (;;) {
        if (!l->running || (gdev && gdev->gpu_error_level != 0)) break;
        if (l->pause_req) {
            report(*l, false);
            l->state = qrcore::KLS_PAUSE;
            spdlog::debug("launcher: Pausing");
            l->cv_launcher.wait(lock);
            continue;
        }
        if (l->state == qrcore::KLS_PAUSE) spdlog::debug("launcher: Resumed");
        if (priv_ipc == nullptr ||
            std::atomic_ref<uint32_t>(priv_ipc->ipc_version).load() == priv_ipc->launched_ipc_version) {
            l->state = qrcore::KLS_STANDBY;
            spdlog::debug("launcher: Standby for host thread");
            l->cv_launcher.wait(lock);
            continue;
        }
        // Launching the GPU kernels is not built into this daemon yet: every attempt ends as a
        // failed preparation, which the resume call still answers.
        l->state = qrcore::KLS_PREPARE;
        priv_ipc->launched_ipc_version = std::atomic_ref<uint32_t>(priv_ipc->ipc_version).load();
        spdlog::error("launcher: GPU kernel launch is not built into this core daemon");
        l->state = qrcore::KLS_RELEASE;
        report(*l, true);
    }
    if (gdev && gdev->gpu_error_level != 0) {
        spdlog::error("launcher: Kernel error occurred");
        l->state = qrcore::KLS_KERN_ERROR;
        if (shared_ipc) std::atomic_ref<int32_t>(shared_ipc->kern_error[ctlr_id]).store(gdev->gpu_error_level.load());
        dying = true;
    }
    spdlog::debug("Launcher exited");
    l->exited = true;
    report(*l, false);
}
