// What the core daemons report back (rebuild results, consistency-check progress, drive-group and
// drive events, dropped-event counts), the resume information a core daemon receives when its
// launcher resumes, and the operator's restart and break of one controller's GPU device.
#include "server/service/qorin_service.h"

#include "server/config/qorin_event_db.h"
#include "server/config/event_types.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/cc_manager.h"

#include "common/domain/error_status.h"
#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

#include <string>

namespace {

bool online_or_disabling(const QorinController& c) {
    return c.state == qrapi::CTS_ONLINE || c.has_transient(qrapi::CTTF_DISABLING);
}

// A group whose background task reports results through the rebuild status.
bool runs_rebuild_task(const QorinDriveGroup& dg) {
    return (dg.flags & qrapi::DGF_TRANSFORMING) || dg.state == qrapi::DGS_INIT || dg.state == qrapi::DGS_RESYNC ||
           dg.state == qrapi::DGS_RECOVERY || dg.copyback.running;
}

}  // namespace

std::unique_ptr<qrcore::CoreResumeInfo> QorinService::build_core_resume_info(
    const std::shared_ptr<QorinController>& ctlr) {
    auto info = std::make_unique<qrcore::CoreResumeInfo>();
    for (auto& [id, dg] : dgs) {
        const auto key = static_cast<uint32_t>(id);
        if (!dg->active_on_ctlr(ctlr->id)) {
            (*info->mutable_dg_active_map())[key] = false;
            continue;
        }
        (*info->mutable_dg_active_map())[key] = true;
        // Before the core is told: an SPDK module whose core ends without answering waits for
        // these drives, whether this daemon still runs or not.
        qorin_spdk_set_dg_member_insts(g_spdk_ipc, key, dg->member_insts());
        // The resumed core starts its tasks afresh.
        dg->reset_rebuild();
        if (dg->have_update_info()) (*info->mutable_dg_update_map())[key] = dg->get_update_info(ctlr->id);
    }
    return info;
}

void QorinService::clear_core_resume_info(const std::shared_ptr<QorinController>& ctlr) {
    for (auto& [id, dg] : dgs)
        if (dg->active_on_ctlr(ctlr->id)) dg->clear_update_info();
}

bool QorinService::check_controller_events() {
    bool changed = check_rebuild_status();
    changed |= check_cc_status();
    clear_rebuild_status();
    check_core_events();
    return changed;
}

bool QorinService::check_rebuild_status() {
    bool changed = false;
    for (auto& [id, dg] : dgs) {
        if (!runs_rebuild_task(*dg)) continue;
        const uint32_t ended = dg->check_rebuild_status();
        if (ended == 0) continue;
        changed = true;
        // The next transform may be picked.
        if (ended & qrapi::RBT_TRANSFORM) transform_dg_id = -1;
    }
    return changed;
}

void QorinService::clear_rebuild_status() {
    for (auto& [id, c] : ctlrs)
        if (online_or_disabling(*c)) c->core_status.clear_rebuild_status();
}

bool QorinService::check_cc_status() {
    cc_mgr->check_schedule(dgs);
    bool changed = false;
    for (auto& [id, c] : ctlrs) changed |= cc_mgr->update_status(c, dgs) != 0;
    return changed;
}

void QorinService::check_core_events() {
    // Runs while the controllers may be paused: a burst of drive events (a failed member's held
    // commands) must not cost one disk write each.
    QorinEventDB::Batch batch(event_db.get());
    for (auto& [ctlr_id, c] : ctlrs) {
        if (!online_or_disabling(*c)) continue;
        uint64_t dropped = 0;
        for (const auto& [type, count] : c->core_status.pop_dropped_events()) dropped += count;
        if (dropped != 0 && event_db)
            event_db->log_event(TQ_RAID_CTLR_LBA_EVENT_DROPPED,
                                {{"ctlr_id", std::to_string(ctlr_id)}, {"nr_events", std::to_string(dropped)}});
        for (auto& [dg_id, dg] : dgs) {
            if (!dg->active_on_ctlr(ctlr_id)) continue;
            const auto key = static_cast<uint32_t>(dg_id);
            auto dg_events = c->core_status.pop_dg_events(key);
            auto pd_events = c->core_status.pop_pd_events(key);
            if (!dg_events.empty() || !pd_events.empty()) dg->handle_events(dg_events, pd_events);
            // The counters also count the check's events that the core dropped, which no list
            // carries, and clear_events below empties them: a running check takes them whether or
            // not the group had events, or its findings would be lost.
            if (!cc_mgr->is_dg_running_cc(dg_id)) continue;
            const auto counters = c->core_status.pop_cc_event_counter();
            if (!counters.empty()) cc_mgr->handle_events(c, dg, counters);
        }
        c->core_status.clear_events();
    }
}

void QorinService::restart_controller_locked(int ctlr_id) {
    const auto it = ctlrs.find(static_cast<uint32_t>(ctlr_id));
    if (ctlr_id < 0 || it == ctlrs.end()) {
        spdlog::error("Controller{}: not found, cannot restart its GPU device", ctlr_id);
        return;
    }
    for (auto& [id, dg] : dgs)
        if (dg->active_on_ctlr(it->first)) dg->request_revalidate();
    it->second->update_pending = true;
}

int QorinService::restart_controller(int ctlr_id) {
    std::unique_lock<StateLock> lock(state_lock);
    restart_controller_locked(ctlr_id);
    return 0;
}

void QorinService::break_gdev(int ctlr_id) {
    std::shared_ptr<QorinController> c;
    {
        // The id comes from the settings file; the map is read under the plain lock.
        std::lock_guard<std::mutex> plain(state_lock.plain());
        const auto it = ctlrs.find(static_cast<uint32_t>(ctlr_id));
        if (ctlr_id >= 0 && it != ctlrs.end()) c = it->second;
    }
    if (!c) {
        spdlog::error("Controller{}: not found, cannot break its GPU device", ctlr_id);
        return;
    }
    std::unique_lock<StateLock> lock(state_lock);
    c->break_gdev();
}
