// The worker: the service's one periodic driver. Once a second it takes the service mutex if it is
// free, polls the core daemons, applies what changed, runs the periodic maintenance and commits.
#include "server/service/qorin_service.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"

#include "common/kmod/qorin_shared_ipc.h"

#include "common/domain/enum_conversions.h"
#include "common/base/qorin_clock.h"
#include "common/base/run_thread.h"

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <set>
#include <thread>

namespace {

constexpr std::chrono::seconds WORKER_SLEEP{1};
// How often the report watcher looks at the engine's state words: the writes that left a failed
// member out wait for its take-up.
constexpr std::chrono::milliseconds REPORT_POLL{5};

}  // namespace

void QorinService::start_worker() {
    // The watcher of a worker stopped without Shutdown ends at its next look.
    if (report_watcher.joinable()) report_watcher.join();
    worker_running = true;
    // Replacing a thread that is still joinable ends the process: the old worker must be joined.
    retry_move_assign(worker, &QorinService::worker_thread_func, this);
    if (g_shared_ipc != nullptr) retry_move_assign(report_watcher, &QorinService::report_watcher_func, this);
}

void QorinService::worker_thread_func() {
    spdlog::info("Worker thread: started");
    while (worker_running) {
        const WorkerPassEnd end = worker_pass();
        if (!worker_running) break;
        if (end == WorkerPassEnd::COMMITTED_EARLY) continue;
        // The clock's sleep resumes after a signal with the time that remains.
        qorin_sleep_for(WORKER_SLEEP);
        ++pass_count;
    }
}

QorinService::WorkerPassEnd QorinService::worker_pass() {
    // Releasing the state lock commits: both ends of a pass that got the mutex commit once.
    std::unique_lock<StateLock> lock(state_lock, std::try_to_lock);
    if (!lock.owns_lock()) return WorkerPassEnd::BUSY;

    const bool status_pass = pass_count % WORKER_STATUS_PASSES == 0;
    bool kicked_out = false;
    for (auto& [id, ctlr] : ctlrs) {
        kicked_out |= ctlr->sync_core_state() != 0;
        if (status_pass) ctlr->handle_controller_status();
    }
    // A change found here is committed at once, so the rest of the pass sees its outcome.
    if (kicked_out || check_gpu_reported_pds() || check_hotspare() || check_controller_events() ||
        process_pd_change_event() || (check_pd_status() & 0xff) != 0)
        return WorkerPassEnd::COMMITTED_EARLY;

    check_md_dg_status();
    retry_start_vds();
    stop_held_vds();
    check_md_status();
    if (pass_count % WORKER_MAINTENANCE_PASSES == 0) {
        refresh_nvmeof_targets();
        retry_nvmet_exports();
    }
    handle_pds_lba_alert();
    purge_events();
    handle_spdk_status();
    return WorkerPassEnd::DONE;
}

bool QorinService::check_gpu_reported_pds() {
    bool changed = false;
    for (auto& [id, dg] : dgs) changed |= dg->check_pd_realtime_state();
    // The engine holds the writes that left these members out until their new state is durable:
    // written now, before the commit pauses the controller (a pause waits for those writes), and
    // confirmed by the write. A drive copy whose failure took its drive out leaves that loss to be
    // written, which the next write does without the drive: written at once too, or the held
    // writes would wait for the pause's bound. A file that cannot be written is not tried again.
    if (changed) {
        const uint64_t file_failures = QorinConfig::file_write_failures();
        for (int attempt = 1; write_config(true) < 0 && attempt < REPORT_WRITE_ATTEMPTS &&
                              QorinConfig::file_write_failures() == file_failures;
             ++attempt) {
        }
    }
    return changed;
}

void QorinService::report_watcher_func() {
    // The report number last taken up per instance: a report the groups did not take (a drive of
    // no group) wakes the watcher once.
    std::array<int32_t, QORIN_IPC_PD_INSTANCES> taken{};
    std::array<bool, QORIN_IPC_PD_INSTANCES> seen{};
    while (worker_running) {
        std::this_thread::sleep_for(REPORT_POLL);
        bool fresh = false;
        for (int i = 0; i < QORIN_IPC_PD_INSTANCES; ++i) {
            const int32_t st = qorin_ipc_pd_state(g_shared_ipc, i);
            if (st != qrapi::PDS_FAILED && st != qrapi::PDS_MISSING) continue;
            const int32_t seq = qorin_ipc_pd_fail_seq(g_shared_ipc, i);
            fresh |= !seen[i] || taken[i] != seq;
        }
        if (!fresh) continue;
        // Never waits for the mutex: a shutdown holding it joins this thread.
        std::unique_lock<StateLock> lock(state_lock, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        for (int i = 0; i < QORIN_IPC_PD_INSTANCES; ++i) {
            const int32_t st = qorin_ipc_pd_state(g_shared_ipc, i);
            if (st != qrapi::PDS_FAILED && st != qrapi::PDS_MISSING) continue;
            seen[i] = true;
            taken[i] = qorin_ipc_pd_fail_seq(g_shared_ipc, i);
        }
        check_gpu_reported_pds();
        // Releasing the lock commits.
    }
}

int QorinService::check_pd_status() {
    int changed = 0;
    if (pass_count % WORKER_STATUS_PASSES == 0)
        for (auto& [guid, pd] : pds) changed |= pd->check_smart_status() != 0;
    if (pass_count % WORKER_MAINTENANCE_PASSES == 0)
        for (auto& [guid, pd] : pds) changed |= pd->check_resv_status();
    return changed;
}

void QorinService::retry_start_vds() {
    if (pass_count % WORKER_MAINTENANCE_PASSES != 0) return;
    for (auto& [id, dg] : dgs) dg->retry_start_vds();
}

void QorinService::stop_held_vds() {
    bool stopped = false;
    for (auto& [id, dg] : dgs) stopped |= dg->retry_stop_vds();
    if (stopped) notifier->push_change(ResourceType::QORIN_VD);
}

void QorinService::purge_events() {
    if (pass_count % WORKER_MAINTENANCE_PASSES != 0 || !event_db) return;
    // A failed count (negative) leaves the log alone; the purge logs its own failure.
    if (event_db->num_events() > WORKER_EVENTS_KEPT) event_db->purge(0, -1);
}

void QorinService::check_md_dg_status() {
    if (pass_count % WORKER_MAINTENANCE_PASSES != 0) return;
    check_md_dg_slaves();
    for (auto& [id, md_dg] : md_dgs) md_dg->check_status(false);
}

void QorinService::check_md_dg_slaves() {
    spdlog::debug("Start checking MD DG's slaves with pcs config");
    std::set<std::string> slaves;
    if (QorinMDDriveGroup::get_all_md_slaves(slaves) != 0) {
        spdlog::debug("Failed to get MD DG's slaves from pcs config");
        return;
    }
    for (const std::string& guid : slaves) {
        auto it = pds.find(guid);
        if (it == pds.end()) continue;
        const std::shared_ptr<QorinPhysicalDrive> pd = it->second;
        // Unsigned, so a negative id never qualifies; MD member ids lie above the system's.
        if (static_cast<uint32_t>(pd->pd_id) > static_cast<uint32_t>(QORIN_MAX_PD_ID)) continue;
        // A member of a group of ours stays: erasing it would leave the group a member it cannot find.
        if (pd->flags & qrapi::PDF_USED) {
            spdlog::warn("PD{} is spared to MD on the other node but used by DG{}, keep it", pd->pdid_str, pd->dg_id);
            continue;
        }
        spdlog::info("Found PD{} is spared to MD on the other node, start delete it", pd->pdid_str);
        // The hotspare registry must only name drives of `pds`.
        if (hotspare_mgr && hotspare_mgr->is_hotspare(guid)) hotspare_mgr->unset_hotspare(pd);
        config->remove_pd_conf(pd->pd_id);
        pds.erase(it);
    }
}

void QorinService::check_md_status() {
    if (!md_drive || md_drive->dg_map.empty()) return;
    const MdStatus live = md_drive->get_status();
    md_drive->update_status(live);
    const MdStatus last = md_drive->get_last_status();

    bool changed = false;
    for (const auto& [id, stored] : last.pd_states) {
        auto found = live.pd_states.find(id);
        const qrapi::PhysicalDriveState now = found == live.pd_states.end() ? qrapi::PDS_UNKNOWN : found->second;
        if (stored != qrapi::PDS_UNKNOWN && stored == now) continue;
        changed = true;
        if (event_db)
            event_db->log_event(PDStateToEventType(now),
                                {{"pd_id", std::to_string(id)}, {"st_old", PDStateToString(stored, false)}});
    }
    if (last.state == qrapi::DGS_UNKNOWN || last.state != live.state) {
        changed = true;
        if (event_db)
            event_db->log_event(DGStateToEventType(live.state), {{"dg_id", std::to_string(QORIN_MD_DG_START)},
                                                                 {"st_old", DGStateToString(last.state)}});
    }
    // A member's change is stored too, so that it is logged once and not again on every pass.
    if (changed) md_drive->persist();
}
