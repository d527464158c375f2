// The checks that open every revalidation of a drive group, its active/inactive transitions and the
// sync position.
#include "server/dg/qorin_drive_group.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/raid_survival.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <vector>

namespace {

constexpr uint32_t PD_RESET_MARKS = qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;

}  // namespace

void QorinDriveGroup::check_ctlr() {
    if (!ctlr) return;
    if (ctlr->has_transient(qrapi::CTTF_STATE_CHANGE)) {
        ctlr->mark_transient_done(qrapi::CTTF_STATE_CHANGE);
        request_revalidate();
    }
    if (ctlr->has_transient(qrapi::CTTF_OUT)) {
        ctlr->mark_transient_done(qrapi::CTTF_OUT);
        journal_hand_off();
    }
}

void QorinDriveGroup::judge_reported_losses() {
    PDList reported;
    uint32_t lost = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& pd = members[i];
        if (pd && pd->loss_reported) reported.push_back(pd);
        // A rebuilding member holds no copy to come back to: only ONLINE members keep the data.
        if (!pd || pd->loss_reported || pd->state != qrapi::PDS_ONLINE) lost |= 1u << i;
    }
    // A copyback destination is no member: its loss ends the copy, the members' rule judges nothing.
    if (copyback.running && copyback.dst) {
        if (copyback.dst->loss_reported == qrapi::PDS_FAILED) copyback.dst->mark_degrade();
        copyback.dst->loss_reported = 0;
    }
    if (reported.empty()) return;
    static_assert(qrapi::DGM_RAID1 == raid_rule::MODE_RAID1 && qrapi::DGM_RAID10 == raid_rule::MODE_RAID10);
    const bool survives = raid_rule::survives(static_cast<unsigned>(mode), static_cast<unsigned>(members.size()),
                                              static_cast<unsigned>(parity_count), lost);
    for (const auto& pd : reported) {
        const bool failed = pd->loss_reported == qrapi::PDS_FAILED;
        pd->loss_reported = 0;
        if (!survives) {
            // By the same rule the engine acknowledged no write without them: a failed one is failed,
            // but not stale (its stored PDF_ERROR without PDF_DEGRADED says so). The engine ends
            // such a group's writes in an error, confirmed or not; left unconfirmed, not even a write
            // it took by its own older list of members can stand without their records.
            pd->drop_failure_report();
        } else if (failed || !(pd->flags & (qrapi::PDF_ERROR | qrapi::PDF_DEGRADED))) {
            // A failed one is rebuilt (its journal ranges wiped) whatever it was; a gone one only
            // when nothing marked it before.
            pd->mark_degrade();
        }
    }
}

bool QorinDriveGroup::check_pd_realtime_state() {
    bool changed = false;
    for (const auto& pd : all_member_pds()) changed |= pd->check_realtime_state();
    // Decided at once, as for a member a write of the daemon's own failed since: the next
    // configuration write confirms the reports it recorded, before any resume leaves a member out.
    judge_reported_losses();
    if (changed) {
        transient_flags |= qrapi::DGTF_REALTIME_STATE_CHANGE;
        request_revalidate();
    }
    return changed;
}

void QorinDriveGroup::check_pds() {
    check_pd_realtime_state();
    bool any_change = false;
    bool became_active = false;
    for (const auto& pd : all_member_pds()) {
        if (!(pd->transient_flags & qrapi::PDTF_ACTIVE_CHANGE)) continue;
        any_change = true;
        pd->transient_clear_mask |= qrapi::PDTF_ACTIVE_CHANGE;
        spdlog::debug("DG{}: PD{}: found pd state change", dg_id, pd->pdid_str);
        if (ActivePDState(pd->state)) {
            became_active = true;
            pd->state_dirty = true;
            pd->transient_flags |= PD_RESET_MARKS;
            if (alloc_meta_loaded) {
                // The returning member must receive the current allocation record.
                pd->transient_flags |= qrapi::PDTF_REWRITE_ALLOC_INFO;
                alloc_meta_need_rewrite = true;
                request_revalidate();
            }
        } else if (pd->state == qrapi::PDS_MISSING) {
            transient_flags |= qrapi::DGTF_REALTIME_STATE_CHANGE;
        }
    }
    if (became_active && (state == qrapi::DGS_INIT || state == qrapi::DGS_RESYNC)) set_sync_pos(0);
    if (any_change) {
        update_dealloc_cap(false);
        request_revalidate();
    }
}

void QorinDriveGroup::go_active() {
    spdlog::debug("DG{} go active", dg_id);
    for (const auto& pd : all_member_pds()) {
        pd->transient_flags |= PD_RESET_MARKS;
        pd->state_dirty = true;
    }
    ask_queue_reset();
}

void QorinDriveGroup::ask_queue_reset() {
    transient_flags |= qrapi::DGTF_QP_RESET;
    queues_reset = false;
}

void QorinDriveGroup::go_inactive() {
    spdlog::debug("DG{} go inactive", dg_id);
    transient_flags |= qrapi::DGTF_GONE_OFFLINE;
    journal_hand_off();
}

void QorinDriveGroup::set_sync_pos(uint64_t pos, const std::vector<uint32_t>& pd_idx_list) {
    sync_pos = pos;
    persist();
    const PDList all = all_member_pds();
    for (uint32_t idx : pd_idx_list) {
        // The list is the core's: an ONLINE drive keeps its position rather than ending the daemon.
        if (idx >= all.size() || all[idx]->state != qrapi::PDS_REBUILD) continue;
        all[idx]->update_rebuild_pos(pos);
    }
}
