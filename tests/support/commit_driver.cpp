#include "tests/support/commit_driver.h"

#include "server/config/event_types.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/base/parallel_runner.h"
#include "common/base/state_predicates.h"

#include <set>
#include <string>

bool CommitDriver::unset_transient(uint32_t& raised, uint32_t& done) {
    const uint32_t both = raised & done;
    raised &= ~both;
    done &= ~both;
    return both != 0;
}

void CommitDriver::commit() {
    for (auto& [id, c] : ctlrs) {
        c->sync_core_state();
        c->revalidate_state();
        if (c->update_pending) c->pause();
        if (c->has_transient(qrapi::CTTF_DISABLING)) c->disable();
    }
    check_rebuild_status();
    check_core_events(ctlrs, dgs);
    for (auto& [id, dg] : dgs) {
        dg->revalidate_state(ctlrs);
        dg->pause();
    }

    std::set<uint32_t> resuming;
    for (auto& [id, c] : ctlrs)
        if (c->paused && c->state == qrapi::CTS_ONLINE) resuming.insert(id);
    for (uint32_t id : resuming) {
        ParallelRunner runner;
        for (auto& [dg_id, dg] : dgs)
            if (dg->active_on_ctlr(id)) runner.run([g = dg.get()] { return g->pre_resume(); });
        runner.gather();
    }
    for (uint32_t id : resuming) {
        qrcore::CoreResumeInfo info;
        for (auto& [dg_id, dg] : dgs) {
            if (!dg->active_on_ctlr(id)) continue;
            const auto key = static_cast<uint32_t>(dg_id);
            (*info.mutable_dg_active_map())[key] = true;
            dg->reset_rebuild();
            if (dg->have_update_info()) (*info.mutable_dg_update_map())[key] = dg->get_update_info(id);
        }
        const auto& c = ctlrs.at(id);
        c->resume(info);
        c->update_pending = false;
        for (auto& [dg_id, dg] : dgs)
            if (dg->active_on_ctlr(id)) dg->clear_update_info();
    }

    for (auto& [id, dg] : dgs) {
        if (ActiveDGState(dg->state))
            dg->resume();
        else
            dg->offline();
    }

    std::set<QorinPhysicalDrive*> seen;
    for (auto& [id, dg] : dgs) {
        for (const auto& pd : dg->all_member_pds()) {
            if (!seen.insert(pd.get()).second) continue;
            if (unset_transient(pd->transient_flags, pd->transient_clear_mask) && pd->notifier)
                pd->notifier->push_change(ResourceType::QORIN_PD);
        }
        unset_transient(dg->transient_flags, dg->transient_clear_mask);
    }
    for (auto& [id, c] : ctlrs) unset_transient(c->transient_flags, c->transient_clear_mask);
}

void CommitDriver::final_commit() {
    for (auto& [id, dg] : dgs) dg->request_revalidate();
    for (auto& [id, c] : ctlrs) {
        c->sync_core_state();
        c->revalidate_state();
        if (c->update_pending) c->pause();
    }
    for (auto& [id, dg] : dgs) {
        dg->revalidate_state(ctlrs);
        dg->pause();
    }
}

void CommitDriver::worker_pass() {
    for (auto& [id, c] : ctlrs) c->sync_core_state();
    const bool due = check_rebuild_status();
    check_core_events(ctlrs, dgs);
    if (due) commit();
}

void CommitDriver::check_core_events(const ControllerMap& ctlrs, const GroupMap& dgs) {
    for (const auto& [id, c] : ctlrs) {
        if (c->state != qrapi::CTS_ONLINE && !c->has_transient(qrapi::CTTF_DISABLING)) continue;
        uint64_t dropped = 0;
        for (const auto& [type, count] : c->core_status.pop_dropped_events()) dropped += count;
        if (dropped != 0) {
            if (auto db = QorinEventDB::get_instance())
                db->log_event(TQ_RAID_CTLR_LBA_EVENT_DROPPED,
                              {{"ctlr_id", std::to_string(id)}, {"nr_events", std::to_string(dropped)}});
        }
        for (const auto& [dg_id, dg] : dgs) {
            if (!dg->active_on_ctlr(id)) continue;
            const auto key = static_cast<uint32_t>(dg_id);
            const auto dg_events = c->core_status.pop_dg_events(key);
            const auto pd_events = c->core_status.pop_pd_events(key);
            if (dg_events.empty() && pd_events.empty()) continue;
            dg->handle_events(dg_events, pd_events);
        }
        c->core_status.clear_events();
    }
}

bool CommitDriver::check_rebuild_status() {
    bool ended = false, transformed = false;
    for (auto& [id, dg] : dgs) {
        const bool running = (dg->flags & qrapi::DGF_TRANSFORMING) || dg->state == qrapi::DGS_INIT ||
                             dg->state == qrapi::DGS_RESYNC || dg->state == qrapi::DGS_RECOVERY ||
                             dg->copyback.running;
        if (!running) continue;
        const uint32_t type = dg->check_rebuild_status();
        ended |= type != 0;
        transformed |= (type & qrapi::RBT_TRANSFORM) != 0;
    }
    if (transformed) {
        for (auto& [id, dg] : dgs)
            if ((dg->flags & qrapi::DGF_NEED_TRANSFORM) && dg->pick_transform_vd() >= 0) break;
    }
    return ended;
}
