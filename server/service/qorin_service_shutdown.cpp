// The end of the service: whether an orderly stop may begin, and the stop itself in an order in
// which the GPU engines are paused before the kernel module loses the groups, the controllers stop
// before the drives go, and the configuration is written while every drive is still there.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/nvme_fabric_target.h"

#include "common/base/parallel_runner.h"
#include "common/kmod/qorin_spdk_page.h"
#include "common/nvme/nvme_binding.h"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <mutex>

bool QorinService::PrepareShutdown() {
    std::lock_guard<std::mutex> plain(state_lock.plain());
    // Before initialisation nothing is exported, so nothing can be busy.
    if (!initialized) return true;
    for (auto& [dg_id, dg] : dgs) {
        for (auto& [vd_id, vd] : dg->vds) {
            if (vd.check() < 0) {
                spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
                return false;
            }
        }
    }
    return true;
}

void QorinService::Shutdown() {
    std::unique_lock<std::mutex> plain(state_lock.plain());
    if (worker_running) {
        worker_running = false;
        // The worker needs the mutex to finish its pass.
        plain.unlock();
        if (worker.joinable()) worker.join();
        if (report_watcher.joinable()) report_watcher.join();
        plain.lock();
    }

    // What the remote targets saw last is queued for the final commit.
    for (auto& [id, target] : remote_targets) target->refresh_ctrls();
    for (auto& [id, target] : remote_targets) {
        target->refresh_subs();
        target->report_event();
    }

    // With the stage at 1 the next commit is the last: it pauses what is marked, writes the
    // configuration and resumes nothing.
    shutdown_stage = 1;
    for (const auto& [id, ctlr] : ctlrs) restart_controller_locked(static_cast<int>(id));
    commit(true);
    release_held_events();
    // The daemon posts nothing to the SPDK application after the final commit: from here on an
    // application must fail its requests at once instead of waiting for answers.
    if (qorin_spdk_mark_server_gone(g_spdk_ipc, static_cast<int32_t>(getpid())))
        spdlog::info("SPDK page: management daemon marked gone");

    {
        ParallelRunner runner;
        for (auto& [id, dg] : dgs) {
            QorinDriveGroup* group = dg.get();
            runner.run([group] { return group->destroy_module_instance(true); });
        }
        runner.gather_all();
    }
    for (auto& [id, ctlr] : ctlrs) ctlr->shutdown();
    exported_targets.clear();

    for (const auto& [guid, pd] : pds) config->update_pd_conf(pd->conf_view());
    write_config(true);
    dgs.clear();

    {
        // Each job holds the last reference of one drive, so the drives' teardowns run side by side.
        ParallelRunner runner;
        while (!pds.empty()) {
            auto front = pds.begin();
            std::shared_ptr<QorinPhysicalDrive> pd = std::move(front->second);
            pds.erase(front);
            runner.run([pd = std::move(pd)]() mutable {
                pd.reset();
                return 0;
            });
        }
        runner.gather_all();
    }
    remote_targets.clear();

    controller_online.store(false, std::memory_order_release);
    publish_pd_snapshot();
    initialized.store(false, std::memory_order_release);
    notifier->push_change(ResourceType::SERVICE_STATUS);
    // The manager releases run now, last registered first; the new cleaner is empty, so the
    // service's destruction releases nothing a second time.
    cleaner = std::make_unique<ScopeCleaner>();
    qorin_os_nvme_unbind_all();
}
