// The checks that open every revalidation of a drive group, its active/inactive transitions and the
// sync position.
#include "server/dg/qorin_drive_group.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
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

void QorinDriveGroup::degrade_reported_missing() {
    PDList reported;
    std::vector<bool> lost;
    for (const auto& pd : members) {
        if (pd && pd->missing_reported) reported.push_back(pd);
        lost.push_back(!pd || pd->missing_reported || pd->state != qrapi::PDS_ONLINE);
    }
    if (reported.empty()) return;
    for (const auto& pd : reported) pd->missing_reported = false;
    const size_t n = lost.size();
    const auto out = static_cast<size_t>(std::count(lost.begin(), lost.end(), true));
    bool survives = false;
    switch (mode) {
    case qrapi::DGM_RAID1: survives = out < n; break;
    case qrapi::DGM_RAID10:
        survives = true;
        for (size_t i = 0; i < n / 2; ++i) survives = survives && !(lost[i] && lost[n - 1 - i]);
        break;
    case qrapi::DGM_RAID5:
    case qrapi::DGM_RAID6: survives = out <= static_cast<size_t>(parity_count); break;
    default: break;
    }
    if (!survives) return;
    for (const auto& pd : reported)
        if (!(pd->flags & (qrapi::PDF_ERROR | qrapi::PDF_DEGRADED))) pd->mark_degrade();
}

bool QorinDriveGroup::check_pd_realtime_state() {
    bool changed = false;
    for (const auto& pd : all_member_pds()) changed |= pd->check_realtime_state();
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
    transient_flags |= qrapi::DGTF_QP_RESET;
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
