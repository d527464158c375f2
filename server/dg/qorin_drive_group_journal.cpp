// The journal of a RAID 5 or RAID 6 group: which members the engine journals, the journal's range,
// the wipe requests, and the replay of what the engine logged before an unclean stop.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/dg_journal_meta.h"

#include "server/config/event_types.h"
#include "server/config/qorin_event_db.h"
#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/base/error_status.h"
#include "common/base/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>

// ---- Journal PD masks ----

uint64_t QorinDriveGroup::update_journal_pdmask() {
    uint64_t mask = 0;
    if ((flags & qrapi::DGF_HAS_JOURNAL_SPACE) && journal_mode != qrapi::DGJ_ALWAYS_OFF &&
        !(flags & qrapi::DGF_ZERO_INIT)) {
        int32_t inactive = 0;
        int32_t rebuilding = 0;
        for (size_t m = 0; m < members.size() && m < dgjournal::MAX_MEMBERS; ++m) {
            const auto st = members[m]->state;
            if (ActivePDState(st))
                mask |= 1ull << m;
            else
                ++inactive;
            if (st == qrapi::PDS_REBUILD) ++rebuilding;
        }
        // The group is being started: it cannot have lost more members than it has parity.
        if (inactive > parity_count) qorin_bugcheck("update_journal_pdmask", __LINE__);
        if (inactive == 0 && rebuilding == 0 && !(flags & qrapi::DGF_INIT) && journal_mode != qrapi::DGJ_ALWAYS_ON)
            mask = 0;
    }
    spdlog::trace("DG{}: Journal new active PD mask is 0x{:X}.", dg_id, mask);
    active_journal_pdmask = mask;
    return mask;
}

uint64_t QorinDriveGroup::update_rebuild_journal_pdmask() {
    uint64_t mask = 0;
    const bool task = (flags & qrapi::DGF_TRANSFORMING) || state == qrapi::DGS_INIT || state == qrapi::DGS_RESYNC ||
                      state == qrapi::DGS_RECOVERY || copyback.running || is_cc_running();
    if ((flags & qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE) && !(flags & qrapi::DGF_ZERO_INIT) && task) {
        for (size_t m = 0; m < members.size() && m < dgjournal::MAX_MEMBERS; ++m)
            if (ActivePDState(members[m]->state)) mask |= 1ull << m;
    }
    spdlog::trace("DG{}: Rebuild Journal new active PD mask is 0x{:X}.", dg_id, mask);
    active_rebuild_journal_pdmask = mask;
    return mask;
}

void QorinDriveGroup::mark_need_wipe_journal() {
    const PDList all = all_member_pds();  // the copyback destination, when one runs, is bit n
    const uint64_t active = active_journal_pdmask | active_rebuild_journal_pdmask;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& pd = all[i];
        if (!((active >> (i % 32)) & 1) || !ActivePDState(pd->state)) continue;
        pd->set_need_wipe_journal();
        pd->transient_flags |= qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;
        pd->state_dirty = true;
    }
}

bool QorinDriveGroup::is_journal_active_pd(int32_t pd_id) const {
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i]->pd_id == pd_id) return (saved_journal_pdmask >> (i % 32)) & 1;
    return false;
}

bool QorinDriveGroup::is_inactive_journal_pd(int32_t pd_idx) const {
    if (pd_idx < 0 || static_cast<size_t>(pd_idx) >= members.size() || pd_idx >= 32) return false;
    const uint64_t saved = (saved_journal_pdmask | saved_rebuild_journal_pdmask) & 0xFFFFFFFFull;
    return ((saved >> pd_idx) & 1) && !ActivePDState(members[static_cast<size_t>(pd_idx)]->state);
}

void QorinDriveGroup::set_journal_mode(qrapi::DriveGroupJournalMode new_mode) {
    if (!(flags & qrapi::DGF_HAS_JOURNAL_SPACE)) return;
    journal_mode = new_mode;
    persist();
    request_revalidate();
}

std::pair<uint64_t, interval_set<unsigned long>> QorinDriveGroup::get_journal_range() const {
    interval_set<unsigned long> ranges;
    if (!(flags & qrapi::DGF_HAS_JOURNAL_SPACE)) return {0, ranges};
    ranges.insert(journal_offset / dgjournal::BLOCK_BYTES, dgjournal::MAIN_AREA_BLOCKS);
    return {ranges.total(), ranges};
}

// ---- Events ----

void QorinDriveGroup::journal_replay_started() {
    log_event(TQ_RAID_DG_JR_STARTED, {{"dg_id", std::to_string(dg_id)}});
}

void QorinDriveGroup::journal_replay_done(int32_t replayed) {
    log_event(TQ_RAID_DG_JR_DONE, {{"dg_id", std::to_string(dg_id)}, {"replaynr", std::to_string(replayed)}});
}

void QorinDriveGroup::journal_replay_waited(const std::vector<int32_t>& pd_ids) {
    std::string ids;
    for (int32_t id : pd_ids) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(id);
    }
    log_event(TQ_RAID_DG_JR_WAITED, {{"dg_id", std::to_string(dg_id)}, {"pd_ids", ids}});
}

void QorinDriveGroup::journal_replay_corrupted() {
    log_event(TQ_RAID_DG_JR_CORRUPTED, {{"dg_id", std::to_string(dg_id)}});
}

// ---- Replay ----

int QorinDriveGroup::replay_journal() {
    // Never start on a journal that nobody replayed.
    return saved_journal_pdmask == 0 && saved_rebuild_journal_pdmask == 0 ? 0 : -ENODEV;
}
