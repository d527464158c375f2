// The drive group object: construction, the state decision, revalidation, operator overrides, the
// dirty flag and the size computations.
#include "server/dg/qorin_drive_group.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "server/config/drive_group_basics.h"
#include "server/config/event_types.h"
#include "server/config/member_losses.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

// Separates FAILED from OFFLINE in the state decision: members that are out without this flag
// leave the group merely offline.
bool degraded_marked(const QorinPhysicalDrive& pd) { return (pd.flags & qrapi::PDF_DEGRADED) != 0; }
// The event of each GPU engine finding about a group, and about one of its VDs.
const std::map<uint8_t, uint32_t> DG_EVENT_CODES = {
    {qrapi::GEVT_CC_FOUND_INCONSISTENT, TQ_RAID_DG_CC_INCONSIST_FOUND},
    {qrapi::GEVT_CC_FORCE_RESYNCED, TQ_RAID_DG_CC_INCONSIST_FIXED},
    {qrapi::GEVT_CC_REPAIRED, TQ_RAID_DG_CC_INCONSIST_FIXED},
    {qrapi::GEVT_URE_FAIL, TQ_RAID_DG_URE_FAILED},
    {qrapi::GEVT_URE_REPAIRED, TQ_RAID_DG_URE_REPAIRED},
    {qrapi::GEVT_STRIPE_FAIL, TQ_RAID_DG_URE_FAILED},
    {qrapi::GEVT_STRIPE_REPAIRED, TQ_RAID_DG_URE_REPAIRED},
    {qrapi::GEVT_URE_ZEROED, TQ_RAID_DG_URE_ZEROED},
};
// Covers the same findings as the group table. Several findings share one event: a forced resync
// and a repair both report as fixed, and a stripe failure reports as a URE failure.
const std::map<uint8_t, uint32_t> VD_EVENT_CODES = {
    {qrapi::GEVT_CC_FOUND_INCONSISTENT, TQ_RAID_VD_INCONSIST_FOUND},
    {qrapi::GEVT_CC_FORCE_RESYNCED, TQ_RAID_VD_INCONSIST_FIXED},
    {qrapi::GEVT_CC_REPAIRED, TQ_RAID_VD_INCONSIST_FIXED},
    {qrapi::GEVT_URE_FAIL, TQ_RAID_VD_URE_FAILED},
    {qrapi::GEVT_URE_REPAIRED, TQ_RAID_VD_URE_REPAIRED},
    {qrapi::GEVT_STRIPE_FAIL, TQ_RAID_VD_URE_FAILED},
    {qrapi::GEVT_STRIPE_REPAIRED, TQ_RAID_VD_URE_REPAIRED},
    {qrapi::GEVT_URE_ZEROED, TQ_RAID_VD_URE_ZEROED},
};

// Strict test: a rebuilding member is not online, so the state decision counts it among those that
// are out and looks at `rebuilding` separately.
bool online(const QorinPhysicalDrive& pd) { return pd.state == qrapi::PDS_ONLINE; }
bool rebuilding(const QorinPhysicalDrive& pd) { return pd.state == qrapi::PDS_REBUILD; }

}  // namespace

// The saved journal masks start as copies of the active ones. unset_dirty later zeroes only the
// active masks, so the saved ones still name the journalled members when
// check_can_set_manual_online asks.
QorinDriveGroup::QorinDriveGroup(const qrapi::DriveGroupConfig& cfg, const PDList& member_list,
                                 const CopybackTask& copyback_task, std::shared_ptr<QorinController> running,
                                 std::shared_ptr<QorinHandle> h, uint32_t group_flags, uint64_t sync)
    : config(QorinConfig::get_instance()),
      ctlr(std::move(running)),
      prefer_controller(cfg.prefer_controller()),
      notifier(ResourceUpdateNotifier::get_instance()),
      dg_id(cfg.dg_id()),
      mode(cfg.mode()),
      members(member_list),
      handle(std::move(h)),
      flags(group_flags),
      rebuild_speed(cfg.rebuild_speed()),
      init_speed(cfg.init_speed()),
      cc_speed(cfg.cc_speed()),
      resync_speed(cfg.resync_speed()),
      copyback_speed(cfg.copyback_speed()),
      transform_speed(cfg.transform_speed()),
      sync_pos(sync),
      strip_shift(cfg.strip_shift()),
      uuid(cfg.uuid()),
      nqn(cfg.nqn()),
      model(cfg.model()),
      vendor(cfg.vendor()),
      serial(cfg.serial()),
      block_num(cfg.block_num()),
      journal_mode(cfg.journal_mode()),
      journal_offset(cfg.journal_offset()),
      journal_size(cfg.journal_size()),
      transform_journal_offset(cfg.transform_journal_offset()),
      transform_journal_size(cfg.transform_journal_size()),
      active_journal_pdmask(cfg.active_journal_pdmask()),
      saved_journal_pdmask(cfg.active_journal_pdmask()),
      active_rebuild_journal_pdmask(cfg.active_rebuild_journal_pdmask()),
      saved_rebuild_journal_pdmask(cfg.active_rebuild_journal_pdmask()),
      transforming_vd_id(cfg.transforming_vd_id()),
      copyback(copyback_task),
      dg_event_codes(DG_EVENT_CODES),
      vd_event_codes(VD_EVENT_CODES) {
    alloc_tbl_off[0] = cfg.alloc_tbl_off1();
    alloc_tbl_off[1] = cfg.alloc_tbl_off2();
    alloc_tbl_aval[0] = cfg.alloc_tbl_aval1();
    alloc_tbl_aval[1] = cfg.alloc_tbl_aval2();
    // Stays 0 for the mirrored modes as well; the state decision counts copies for those instead
    // of comparing with parity.
    parity_count = mode == qrapi::DGM_RAID6 ? 2 : mode == qrapi::DGM_RAID5 ? 1 : 0;
    // A stripe takes one block on each data member, so 1,000,000 blocks over 4 data members give
    // 250,000 stripes. Too few members for the mode gives 0 data members, and the allocator then
    // gets zero stripes instead of a division by zero.
    const uint32_t data_pds = get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    allocator = std::make_unique<DGStripeAllocator>(data_pds == 0 ? 0 : block_num / data_pds, STRIPES_PER_GROUP);
    vwc_on = (flags & qrapi::DGF_VWC_ON) != 0;
    pd_vwc_on = (flags & qrapi::DGF_PD_VWC_ON) != 0;
    update_pd_caps(true);
    if (vwc_on) spdlog::info("DG{}: Volatile write-cache on", dg_id);
    if (pd_vwc_on) spdlog::info("DG{}: member PD volatile write-cache on", dg_id);
    spdlog::debug("DG{} create with prefer ctlr{}, running ctlr{} and auto_failover={}", dg_id, prefer_controller,
                  ctlr ? static_cast<int64_t>(ctlr->id) : -1,
                  AutoFailoverToString((cfg.flags() & qrapi::DGF_AUTO_FAILOVER) != 0));
    if (pd_all_fake) {
        // Fake members hold no data: their VDs cannot come back.
        if (config) config->force_clear_vd_conf(dg_id, DebugProtector{});
    } else {
        // In key order: the stored map's own order is unspecified, and the first of two records
        // with one VD id must win every time.
        const std::map<int32_t, qrapi::VirtualDriveConfig> stored_vds(cfg.virtual_drives_map().begin(),
                                                                      cfg.virtual_drives_map().end());
        for (const auto& [key, vd_cfg] : stored_vds) {
            // The check uses the id inside the record, not the map key: if records under keys 3
            // and 7 both name VD 3, the one under 3 is kept and the one under 7 is reported and
            // skipped.
            if (vds.count(vd_cfg.vd_id()) != 0) {
                spdlog::error("DG{}: Failed to create VD{}", dg_id, key);
                continue;
            }
            vds.emplace(vd_cfg.vd_id(), GPUNVMeDev(this, dg_id, vd_cfg, handle));
        }
    }
    // Written and marked last, once members, VDs and flags are in place. The constructor decides
    // no state itself; that is left to revalidate_state.
    persist();
    request_revalidate();
}

QorinDriveGroup::~QorinDriveGroup() = default;

// ---- State decision ----

qrapi::DriveGroupState QorinDriveGroup::determine_dg_state_by_pd(bool& a, bool& b) const {
    // Besides the state, the scan reports two facts. `a` says enough redundancy is left to
    // initialise or resynchronise against; `b` says a DEGRADED group still has redundancy and
    // counts as PARTIALLY_DEGRADED. RAID0 leaves both false.
    a = false;
    b = false;
    const bool rescue = (flags & qrapi::DGF_RESCUE) != 0;
    const size_t n = members.size();
    if (n == 0) return rescue ? qrapi::DGS_RESCUE : qrapi::DGS_OPTIMAL;
    qrapi::DriveGroupState r = qrapi::DGS_OPTIMAL;
    // RECOVERY is sticky, so member order does not matter: a RAID6 with one member missing and one
    // rebuilding ends in RECOVERY whichever is visited first.
    auto degrade = [&r](const QorinPhysicalDrive& pd) {
        r = (rebuilding(pd) || r == qrapi::DGS_RECOVERY) ? qrapi::DGS_RECOVERY : qrapi::DGS_DEGRADED;
    };
    switch (mode) {
    case qrapi::DGM_RAID0:
        // Rescue accepts any member that passes ActivePDState, while the normal path below demands
        // PDS_ONLINE.
        if (rescue) {
            for (const auto& pd : members)
                if (!ActivePDState(pd->state)) return qrapi::DGS_FAILED;
            return qrapi::DGS_RESCUE;
        }
        for (const auto& pd : members) {
            if (online(*pd)) continue;
            // One marked member decides FAILED at once, even when an earlier unmarked one had
            // already set OFFLINE.
            if (degraded_marked(*pd)) return qrapi::DGS_FAILED;
            r = qrapi::DGS_OFFLINE;
        }
        return r;
    case qrapi::DGM_RAID1: {
        // The increments sit behind `&&`, so `up` counts only active copies and `on` only online
        // ones. In a three-way mirror with two copies online and one missing, `a` and `b` become
        // true and `r` DEGRADED, which leaves the function as PARTIALLY_DEGRADED.
        size_t up = 0, on = 0, not_on = 0, not_on_marked = 0, out = 0;
        for (const auto& pd : members) {
            if (ActivePDState(pd->state) && ++up >= 2) a = true;
            if (online(*pd) && ++on >= 2) a = b = true;
            if (online(*pd)) continue;
            if (rescue) {
                // In rescue a rebuilding copy still counts as usable; the group fails only when
                // all `n` copies are neither online nor rebuilding.
                if (!rebuilding(*pd) && ++out >= n) return qrapi::DGS_FAILED;
                continue;
            }
            ++not_on;
            if (degraded_marked(*pd)) ++not_on_marked;
            // Tested before the OFFLINE limit, because both can be reached at the same member:
            // with two copies out, two marks give FAILED and a single mark gives OFFLINE.
            if (not_on_marked >= n) return qrapi::DGS_FAILED;
            if (not_on >= n) return qrapi::DGS_OFFLINE;
            degrade(*pd);
        }
        break;
    }
    case qrapi::DGM_RAID10:
        // A single member has no partner to compare with, so its own state is not looked at.
        if (n <= 1) return rescue ? qrapi::DGS_RESCUE : qrapi::DGS_OPTIMAL;
        for (size_t i = 0; i < n / 2; ++i) {
            // Mirror pairs run from the outside in: with six members, 0 pairs with 5, 1 with 4 and
            // 2 with 3. Changing the member order therefore changes the pairs.
            const QorinPhysicalDrive& x = *members[i];
            const QorinPhysicalDrive& y = *members[n - 1 - i];
            if (rescue) {
                if (!ActivePDState(x.state) && !ActivePDState(y.state)) return qrapi::DGS_FAILED;
            }
            // One pair with both copies online is enough to set `a` and `b` for the whole group,
            // even if another pair is degraded.
            if (online(x) && online(y)) {
                a = b = true;
            } else if (online(x) || online(y)) {
                if (rebuilding(x) || rebuilding(y) || r == qrapi::DGS_RECOVERY) {
                    r = qrapi::DGS_RECOVERY;
                    a = true;
                } else {
                    r = qrapi::DGS_DEGRADED;
                }
            } else if (!rescue) {
                // A pair without an online copy stops the group outside rescue, even when one of
                // the two is rebuilding. FAILED needs the mark on both.
                return degraded_marked(x) && degraded_marked(y) ? qrapi::DGS_FAILED : qrapi::DGS_OFFLINE;
            }
        }
        break;
    case qrapi::DGM_RAID5:
    case qrapi::DGM_RAID6: {
        // Redundancy is assumed and withdrawn once `parity_count` members are not online: a RAID6
        // with one member out keeps `a` and `b`, a RAID5 with one out loses them.
        a = b = true;
        int k = 0, d = 0, e = 0;
        for (const auto& pd : members) {
            if (online(*pd)) continue;
            if (++k >= parity_count) a = b = false;
            if (!rescue) {
                // `d` counts marked members and `k` all that are not online. In a RAID5 with two
                // members out, two marks give FAILED, while one mark or none gives OFFLINE.
                if (degraded_marked(*pd) && ++d > parity_count) return qrapi::DGS_FAILED;
                if (k > parity_count) return qrapi::DGS_OFFLINE;
            } else if (!rebuilding(*pd) && ++e > parity_count) {
                return qrapi::DGS_FAILED;
            }
            degrade(*pd);
        }
        break;
    }
    default:
        spdlog::error("Unknown DG{} mode: {}", dg_id, static_cast<int>(mode));
        qorin_bugcheck("determine_dg_state_by_pd", __LINE__);
    }
    // Rescue replaces the degraded and recovery results; the FAILED cases have already returned
    // above.
    if (rescue) return qrapi::DGS_RESCUE;
    if (r == qrapi::DGS_DEGRADED && b) return qrapi::DGS_PARTIALLY_DEGRADED;
    return r;
}

bool QorinDriveGroup::ctlr_online() const { return ctlr && ctlr->state == qrapi::CTS_ONLINE; }

void QorinDriveGroup::settle_state(qrapi::DriveGroupState s) { change_state(ctlr_online() ? s : qrapi::DGS_OFFLINE); }

// Decides the state from the marks, the controller, the members and the running tasks, in that
// order. The early checks force OFFLINE whatever the members look like, so they come before the
// member scan. Returning true makes revalidate_state mark the group again and give up the current
// pass.
bool QorinDriveGroup::determine_dg_state() {
    if (transient_flags & qrapi::DGTF_GO_OFFLINE) {
        // The bit is only listed for clearing, so it still reads as set for the rest of this pass.
        transient_clear_mask |= qrapi::DGTF_GO_OFFLINE;
        change_state(qrapi::DGS_OFFLINE);
        return false;
    }
    if (offline_for_loss_record) {
        spdlog::debug("DG{}: a member's loss is on no drive's configuration copy yet", dg_id);
        change_state(qrapi::DGS_OFFLINE);
        return false;
    }
    if (transient_flags & qrapi::DGTF_ENABLING_SPDK_EXTERNAL) {
        spdlog::debug("DG{}: enabling SPDK external mode", dg_id);
        change_state(qrapi::DGS_OFFLINE);
        return false;
    }
    if ((flags & (qrapi::DGF_SPDK_EXTERNAL | qrapi::DGF_SPDK_INTERNAL)) && !spdk_took_over) {
        spdlog::debug("DG{}: SPDK enabled, but not took over yet", dg_id);
        change_state(qrapi::DGS_OFFLINE);
        return false;
    }
    if (transient_flags & qrapi::DGTF_MAKE_FOREIGN) {
        spdlog::debug("DG{}: make foreign", dg_id);
        change_state(qrapi::DGS_OFFLINE);
        return false;
    }
    if (!ctlr_online()) {
        spdlog::debug("DG{}: controller not online", dg_id);
        // The mark is dropped at once, and so is any clear already queued for it; a leftover clear
        // could otherwise wipe a mark set again later.
        transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_NS_TABLE_SET);
        transient_clear_mask &= ~static_cast<uint32_t>(qrapi::DGTF_NS_TABLE_SET);
        change_state(qrapi::DGS_OFFLINE);
        return false;
    }

    bool a = false, b = false;
    const qrapi::DriveGroupState r = determine_dg_state_by_pd(a, b);
    // Keeps the verdict of the members alone, before an init, resync or copyback replaces the
    // target state below.
    pd_state_optimal = r == qrapi::DGS_OPTIMAL;

    // FAILED and RESCUE bypass this block, so a pending init or resync cannot cover them up.
    if ((flags & (qrapi::DGF_INIT | qrapi::DGF_RESYNC)) && r != qrapi::DGS_FAILED && r != qrapi::DGS_RESCUE) {
        if (r == qrapi::DGS_OFFLINE) {
            if (copyback.running) return end_copyback_by_state();
            settle_state(qrapi::DGS_OFFLINE);
            return false;
        }
        // A dirty parity group that is short of members cannot recompute its half-written stripes.
        // The pending mark is consumed by the next change_state, which records the write hole only
        // if the state really changes.
        if ((flags & qrapi::DGF_DIRTY) && (mode == qrapi::DGM_RAID5 || mode == qrapi::DGM_RAID6) &&
            r != qrapi::DGS_OPTIMAL)
            ignore_write_hole_pending = true;
        qrapi::DriveGroupState target = r;
        // Zero-initialisation goes first and applies without redundancy too, so this case never
        // reaches the branch that cancels the task flags.
        if (flags & qrapi::DGF_ZERO_INIT) {
            target = qrapi::DGS_INIT;
        } else if (a) {
            // Initialisation goes on only with an OPTIMAL group. A RAID6 with one member out has
            // `a` true but is PARTIALLY_DEGRADED, so it takes the next branch and is turned into a
            // resync.
            if ((flags & qrapi::DGF_INIT) && r == qrapi::DGS_OPTIMAL) {
                target = qrapi::DGS_INIT;
            } else if (flags & qrapi::DGF_INIT) {
                // Initialisation cannot finish while a member misses writes: resynchronise instead.
                change_flags(qrapi::DGF_INIT, false);
                change_flags(qrapi::DGF_RESYNC, true);
                persist();
                // Progress made by the initialisation does not count for the resync, which has to
                // cover the group from the start.
                set_sync_pos(0);
                target = qrapi::DGS_RESYNC;
            } else {
                target = qrapi::DGS_RESYNC;
            }
        } else {
            if (r != qrapi::DGS_DEGRADED && r != qrapi::DGS_RECOVERY) qorin_bugcheck("determine_dg_state", __LINE__);
            // No redundancy left: nothing to initialise or resynchronise against.
            if (change_flags(qrapi::DGF_INIT | qrapi::DGF_RESYNC, false)) persist();
            if (r == qrapi::DGS_RECOVERY) {
                bool restarted = false;
                for (const auto& pd : members) {
                    if (!rebuilding(*pd)) continue;
                    // A rebuild position reached while an init or resync was still owed is
                    // discarded. The flags were cleared above, so the repeated decision no longer
                    // enters this block.
                    pd->update_rebuild_pos(0);
                    restarted = true;
                }
                if (restarted) return true;
            }
        }
        // While a copyback runs, the target chosen above is not applied here; the copyback is
        // ended first.
        if (copyback.running) return end_copyback_by_state();
        settle_state(target);
        return false;
    }
    if (copyback.running) {
        // The copyback survives only while its destination is rebuilding and the members
        // themselves are OPTIMAL. The destination is tested on its own because all_member_pds adds
        // it to the members rather than finding it among them.
        if (copyback.dst && rebuilding(*copyback.dst) && r == qrapi::DGS_OPTIMAL) {
            settle_state(qrapi::DGS_OPTIMAL);
            return false;
        }
        return end_copyback_by_state();
    }
    if (r == qrapi::DGS_FAILED) {
        // Makes the failure lasting: outside rescue, determine_failed_dg reports FAILED from the
        // INCONSISTENT flag on later passes even if the members return, until something such as
        // set_forced_online clears it.
        bool changed = change_flags(qrapi::DGF_INIT | qrapi::DGF_RESYNC | qrapi::DGF_ZERO_INIT, false);
        changed |= change_flags(qrapi::DGF_INCONSISTENT, true);
        if (changed) persist();
        change_state(qrapi::DGS_FAILED);
        return false;
    }
    settle_state(r);
    return false;
}

// Single place where `state` is assigned and the change logged; asking for the current state logs
// nothing.
void QorinDriveGroup::change_state(qrapi::DriveGroupState new_state) {
    // Taken before the equality test, so a mark left by one decision cannot attach itself to a
    // later, unrelated state change.
    const bool ignore_write_hole = std::exchange(ignore_write_hole_pending, false);
    if (new_state == state) return;
    // Logged before the assignment, because the event carries the old state.
    log_event(DGStateToEventType(new_state), {{"dg_id", std::to_string(dg_id)}, {"st_old", DGStateToString(state)}});
    state = new_state;
    if (!ignore_write_hole) return;
    log_event(TQ_RAID_DG_IGNORE_WRITE_HOLE, {{"dg_id", std::to_string(dg_id)}});
    // Ignoring the write hole lets the group go on, so the INCONSISTENT flag is exchanged for a
    // lasting record that an unsafe action was taken.
    bool changed = change_flags(qrapi::DGF_INCONSISTENT, false);
    changed |= change_flags(qrapi::DGF_UNSAFE_ACTION_TAKEN, true);
    if (changed) persist();
    unsafe_action_log_event(dg_id, "ignore write hole");
}

// Applies a fresh member scan only when it is worse than the current state and still active.
// Improvements, and losses that stop the group, are left to revalidate_state, which also handles
// the journal and the flags.
void QorinDriveGroup::show_member_states() {
    bool a = false, b = false;
    const qrapi::DriveGroupState r = determine_dg_state_by_pd(a, b);
    if (r == state || !ActiveDGState(r)) return;
    bool worse = false;
    switch (state) {
    case qrapi::DGS_OPTIMAL: worse = true; break;
    case qrapi::DGS_PARTIALLY_DEGRADED: worse = r == qrapi::DGS_DEGRADED; break;
    // A background task with redundancy left goes on as it is; with none left there is nothing to
    // initialise or resynchronise against.
    case qrapi::DGS_INIT:
    case qrapi::DGS_RESYNC: worse = !a; break;
    default: break;
    }
    if (!worse) return;
    change_state(r);
    if (notifier) notifier->push_change(ResourceType::QORIN_DG);
}

// Decides FAILED from the flags alone, before any journal replay or member scan. A corrupted
// allocation table counts even in rescue, an INCONSISTENT flag does not.
bool QorinDriveGroup::determine_failed_dg() {
    if ((flags & qrapi::DGF_ALLOC_TABLE_CORRUPTED) ||
        ((flags & qrapi::DGF_INCONSISTENT) && !(flags & qrapi::DGF_RESCUE))) {
        change_state(qrapi::DGS_FAILED);
        return true;
    }
    return false;
}

// Returns true when the pass could not be completed and has to be repeated: a core is not paused
// yet, the drives could not be flushed, or the decision asked for another run. The first two leave
// `need_revalidate` set, and the last sets it again.
bool QorinDriveGroup::revalidate_state(const ControllerMap& ctlrs) {
    // Read before the checks and the decision, so the end of the pass can tell a start or a stop
    // from a group that simply kept running.
    const bool was_active = ActiveDGState(state);
    check_pds();
    check_ctlr();
    check_migrate(ctlrs);
    if (!need_revalidate) {
        spdlog::trace("DG{}: no need to revalidate state", dg_id);
        return false;
    }
    // The core must be paused before the group's view of it changes.
    if (ctlr && ctlr->state == qrapi::CTS_ONLINE && !ctlr->paused) return true;
    // The previous controller is held to the same rule, since its core may also still have a view
    // of the group.
    if (prev_ctlr && prev_ctlr->state == qrapi::CTS_ONLINE && !prev_ctlr->paused) return true;
    if (flush_pds() < 0) return true;

    // The mark is cleared at the top of each round, so a request raised by a step inside the body
    // leads to another round instead of being lost.
    while (need_revalidate) {
        need_revalidate = false;
        if (!determine_failed_dg()) {
            // Replay comes before the state decision, so the group is not declared active ahead of
            // it. Only -ENODEV ends the loop, leaving the group offline without reloading the
            // allocation record; other results let the decision proceed.
            if (replay_journal() == -ENODEV) {
                change_state(qrapi::DGS_OFFLINE);
                break;
            }
            if (transient_flags & qrapi::DGTF_REALTIME_STATE_CHANGE) {
                // Reached only after replay returned something other than -ENODEV, so the journal
                // is not marked for wiping before replay has had its turn.
                transient_clear_mask |= qrapi::DGTF_REALTIME_STATE_CHANGE;
                mark_need_wipe_journal();
            }
            if (determine_dg_state()) {
                request_revalidate();
                return true;
            }
        }
        // Also runs for a group that the flags have just declared FAILED, because it stands
        // outside the branch above.
        reload_meta_alloc();
        check_transforming_state_changed();
    }

    // Has to follow the loop: it depends on the settled state, and determine_dg_state still needs
    // the DIRTY flag to notice a write hole.
    unset_dirty();
    if (ActiveDGState(state)) {
        if (!was_active) go_active();
        // Unlike go_active, which runs only on the change from inactive to active, this reaches
        // the members on every pass that ends active, and includes the copyback destination.
        for (const auto& pd : all_member_pds()) pd->dg_started();
        // Bringing the group up must not raise the mark again; a request this late would
        // contradict the state just settled.
        if (need_revalidate) qorin_bugcheck("revalidate_state", __LINE__);
        if (notifier) notifier->push_change(ResourceType::QORIN_DG);
        spdlog::debug("[ResourceChange] push resource changes: DG. reason: dg state reval");
        return false;
    }
    if (was_active) go_inactive();
    if (need_revalidate) qorin_bugcheck("revalidate_state", __LINE__);
    return false;
}

// ---- Operator overrides ----

bool QorinDriveGroup::can_force_online() const {
    // Asks the members alone, so the INCONSISTENT flag that keeps the group FAILED has no say.
    // Both redundancy results are discarded.
    bool a = false, b = false;
    return ActiveDGState(determine_dg_state_by_pd(a, b));
}

void QorinDriveGroup::set_forced_online() {
    // Does nothing for a group without the flag, so no unsafe action is recorded when there was
    // nothing to override.
    if (!(flags & qrapi::DGF_INCONSISTENT)) return;
    unmark_inconsistent("forced online");
    request_revalidate();
    log_event(TQ_RAID_DG_FORCED_ONLINE, {{"dg_id", std::to_string(dg_id)}});
}

void QorinDriveGroup::unmark_inconsistent(const std::string& action) {
    // The two changes are separate statements, so both always happen and one persist covers them.
    // The unsafe action is logged even when neither flag changed.
    bool changed = change_flags(qrapi::DGF_INCONSISTENT, false);
    changed |= change_flags(qrapi::DGF_UNSAFE_ACTION_TAKEN, true);
    if (changed) persist();
    unsafe_action_log_event(dg_id, action);
}

void QorinDriveGroup::unsafe_action_log_event(int32_t id, const std::string& action) {
    ::unsafe_action_log_event(id, action);
}

int QorinDriveGroup::check_can_set_manual_online() const {
    // Bit i of the masks stands for `members[i]`, and only the low 32 bits are used. Both journals
    // are merged, so membership in either one counts.
    const uint64_t saved = (saved_journal_pdmask | saved_rebuild_journal_pdmask) & 0xFFFFFFFFull;
    if (!(flags & (qrapi::DGF_HAS_JOURNAL_SPACE | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE)) || saved == 0 ||
        state != qrapi::DGS_OFFLINE)
        return -EINVAL;
    size_t online_journalled = 0;
    for (size_t i = 0; i < members.size() && i < 32; ++i)
        if ((saved >> i) & 1 && online(*members[i])) ++online_journalled;
    // Enough journalled members must be online to do without the rest. A RAID5 of five needs 4:
    // with a saved mask of 0x1F and one member missing, four count and the check passes; with two
    // missing it gives -ENODEV.
    const size_t needed = members.size() - static_cast<size_t>(parity_count);
    if (online_journalled < needed) return -ENODEV;
    return 0;
}

bool QorinDriveGroup::can_manual_online() const { return check_can_set_manual_online() == 0; }

int QorinDriveGroup::set_manual_online() {
    if (int rc = check_can_set_manual_online(); rc != 0) return rc;
    // Copied before the loop, so the walk does not depend on what unjournal_pd does to the saved
    // masks.
    const uint64_t saved = (saved_journal_pdmask | saved_rebuild_journal_pdmask) & 0xFFFFFFFFull;
    for (size_t i = 0; i < members.size() && i < 32; ++i) {
        // Only journalled members that are not active are dropped from the journal. The state
        // changes later, through the revalidation requested below.
        if (!((saved >> i) & 1) || ActivePDState(members[i]->state)) continue;
        unjournal_pd(i);
        spdlog::info("DG{}: PD{} un-journalized.", dg_id, members[i]->pdid_str);
    }
    request_revalidate();
    return 0;
}

// ---- Dirty flag ----

void QorinDriveGroup::set_dirty() {
    bool changed = false;
    if (update_journal_pdmask()) {
        spdlog::debug("DG{}: Journal active PD mask update to 0x{:X}.", dg_id, active_journal_pdmask);
        changed = true;
    } else if (!(flags & qrapi::DGF_DIRTY)) {
        spdlog::debug("DG{}: set DIRTY flag.", dg_id);
        changed = change_flags(qrapi::DGF_DIRTY, true);
    }
    if (update_rebuild_journal_pdmask()) {
        spdlog::debug("DG{}: Rebuild Journal active PD mask update to 0x{:X}.", dg_id, active_rebuild_journal_pdmask);
        changed = true;
    }
    // One write covers the flag and both masks, and a call that changes nothing writes nothing.
    if (changed) persist();
}

void QorinDriveGroup::unset_dirty() {
    // Out of service with a realtime state change pending, the flag and masks are left as they
    // are. The bit is listed for clearing, so this exception does not outlast it.
    if (!ActiveDGState(state) && (transient_flags & qrapi::DGTF_REALTIME_STATE_CHANGE)) {
        transient_clear_mask |= qrapi::DGTF_REALTIME_STATE_CHANGE;
        return;
    }
    // A kicked-out core may have left writes in flight: the flag must survive.
    if ((ctlr && ctlr->has_transient(qrapi::CTTF_OUT)) || (prev_ctlr && prev_ctlr->has_transient(qrapi::CTTF_OUT)))
        return;
    // Out of service with a resync owed, the flag stays until the group is back: coming back
    // without a member, it cannot make the stripes written at the stop whole, and the state
    // decision records that write hole by this flag.
    const bool owes_resync = !ActiveDGState(state) && (flags & qrapi::DGF_RESYNC);
    bool changed = false;
    // One call handles either the flag or the main journal mask: with a mask of 0x7 it zeroes the
    // mask and leaves DIRTY untouched.
    if (active_journal_pdmask == 0) {
        if ((flags & qrapi::DGF_DIRTY) && !owes_resync) {
            spdlog::debug("DG{}: clear DIRTY flag.", dg_id);
            changed = change_flags(qrapi::DGF_DIRTY, false);
        }
    } else {
        spdlog::debug("DG{}: Journal active PD mask clears to 0.", dg_id);
        // Only the active mask goes. The saved mask keeps naming the members that a later manual
        // online has to consider.
        active_journal_pdmask = 0;
        changed = true;
    }
    if (active_rebuild_journal_pdmask != 0) {
        spdlog::debug("DG{}: Rebuild Journal active PD mask clears to 0.", dg_id);
        active_rebuild_journal_pdmask = 0;
        changed = true;
    }
    if (changed) persist();
}

void QorinDriveGroup::journal_hand_off() {
    // Empty masks are not copied, so a second hand-off after the active masks were cleared does
    // not erase what the first one saved.
    if (active_rebuild_journal_pdmask != 0) saved_rebuild_journal_pdmask = active_rebuild_journal_pdmask;
    if (active_journal_pdmask != 0) saved_journal_pdmask = active_journal_pdmask;
    if (active_journal_pdmask == 0 && (flags & qrapi::DGF_DIRTY)) {
        // Writes may have been in flight without a journal: parity must be recomputed.
        sync_pos = 0;
        // A pending init or resync just starts over from the zeroed position, and RAID0 has no
        // redundancy to recompute, so neither needs the new flag.
        if (!(flags & (qrapi::DGF_INIT | qrapi::DGF_RESYNC)) && mode != qrapi::DGM_RAID0) {
            change_flags(qrapi::DGF_RESYNC, true);
            persist();
        }
    }
}

// Refuses with -1 and a reason while any VD is in use by the stripe cache or exported. All VDs are
// checked before the mark is set, so a refusal changes nothing. The group goes offline later, when
// determine_dg_state sees the mark.
int QorinDriveGroup::make_foreign(std::ostream& reason) {
    for (const auto& [id, vd] : vds) {
        if (vd.cache_vd || vd.backend_vd) {
            reason << "DG" << dg_id << " has some VD involved in stripecache";
            return -1;
        }
        if (!vd.exported_targets.empty()) {
            reason << "DG" << dg_id << " has some VD exported to NVMe-oF targets";
            return -1;
        }
    }
    transient_flags |= qrapi::DGTF_MAKE_FOREIGN;
    request_revalidate();
    return 0;
}

// ---- The two marks ----

void QorinDriveGroup::request_revalidate() {
    // Two marks with separate lives: revalidate_state consumes `need_revalidate` in its loop but
    // does not clear `core_update_wanted`. The controller is told as well, when there is one.
    need_revalidate = true;
    core_update_wanted = true;
    if (ctlr) ctlr->update_pending = true;
}

// Decides whether the group may keep running while the controller's core is updated. A single
// doubt gives false.
bool QorinDriveGroup::rides_through_core_update() const {
    // The SPDK module's queues keep their own hand-over with the pause; they are not ridden through.
    if (!ctlr || ctlr->update_all_groups || paused || need_revalidate || core_update_wanted || have_update_info() ||
        spdk_mode())
        return false;
    // INIT, RESYNC and RECOVERY are refused because they carry background work; the next test
    // refuses tasks that can run beside an otherwise accepted state.
    if (state != qrapi::DGS_OPTIMAL && state != qrapi::DGS_DEGRADED && state != qrapi::DGS_PARTIALLY_DEGRADED)
        return false;
    if ((flags & qrapi::DGF_TRANSFORMING) || copyback.running || rebuild_type != 0 || is_cc_running()) return false;
    return (transient_flags & (qrapi::DGTF_QP_RESET | qrapi::DGTF_GO_OFFLINE | qrapi::DGTF_GONE_OFFLINE)) == 0;
}

void QorinDriveGroup::persist() {
    if (config) config->update_dg_conf(conf_view());
}

// Snapshot of what persist hands to the configuration. The saved journal masks are not in it; the
// constructor seeds them from the active ones.
DGConfView QorinDriveGroup::conf_view() const {
    DGConfView v;
    v.dg_id = dg_id;
    v.mode = mode;
    // Member order must be kept: journal mask bits and RAID10 pairs are defined by position in
    // this list.
    for (const auto& pd : members) v.member_guids.push_back(pd->guid);
    v.rebuild_speed = rebuild_speed;
    v.cc_speed = cc_speed;
    v.init_speed = init_speed;
    v.resync_speed = resync_speed;
    v.copyback_speed = copyback_speed;
    v.transform_speed = transform_speed;
    v.sync_pos = sync_pos;
    v.flags = flags;
    v.strip_shift = strip_shift;
    v.prefer_controller = prefer_controller;
    v.running_controller = ctlr ? static_cast<int32_t>(ctlr->id) : -1;
    v.alloc_tbl_off1 = alloc_tbl_off[0];
    v.alloc_tbl_off2 = alloc_tbl_off[1];
    v.alloc_tbl_aval1 = alloc_tbl_aval[0];
    v.alloc_tbl_aval2 = alloc_tbl_aval[1];
    v.journal_mode = journal_mode;
    v.transform_journal_offset = transform_journal_offset;
    v.transform_journal_size = transform_journal_size;
    v.active_journal_pdmask = active_journal_pdmask;
    v.active_rebuild_journal_pdmask = active_rebuild_journal_pdmask;
    v.transforming_vd_id = transforming_vd_id;
    v.copyback.running = copyback.running;
    // Source and destination are named only when set; otherwise the view keeps its default values.
    if (copyback.src) v.copyback.src_pd_guid = copyback.src->guid;
    if (copyback.dst) v.copyback.dst_pd_guid = copyback.dst->guid;
    v.copyback.spare = copyback.spare;
    return v;
}

// Changes the word in memory only and reports whether it differs, which lets callers skip a
// needless persist. With flags 0x5, clearing 0x4 gives 0x1 and true; clearing it again gives
// false.
bool QorinDriveGroup::change_flags(uint32_t bits, bool on) {
    const uint32_t before = flags;
    flags = on ? (flags | bits) : (flags & ~bits);
    return flags != before;
}

void QorinDriveGroup::log_event(uint64_t code, const std::map<std::string, std::string>& keys) {
    // Without an event database the event is dropped and the caller carries on.
    if (auto db = QorinEventDB::get_instance()) db->log_event(code, keys);
}

// ---- Queries and sizes ----

bool QorinDriveGroup::active_on_ctlr(uint32_t id) const { return ActiveDGState(state) && ctlr && ctlr->id == id; }

GPUNVMeDev* QorinDriveGroup::get_vd(int32_t vd_id) {
    auto it = vds.find(vd_id);
    // The pointer refers to the entry inside `vds` and is valid only as long as that entry exists;
    // null means no such VD.
    return it == vds.end() ? nullptr : &it->second;
}

bool QorinDriveGroup::is_all_ssd() const {
    // Also true for a group without members.
    return std::none_of(members.begin(), members.end(), [](const auto& pd) { return pd->is_hdd(); });
}

std::shared_ptr<QorinPhysicalDrive> QorinDriveGroup::get_inactive_pd() const {
    for (const auto& pd : members)
        if (!ActivePDState(pd->state)) return pd;
    return nullptr;
}

PDList QorinDriveGroup::all_member_pds() const {
    PDList all = members;
    // Appended last so that member indexes keep their meaning: with four members the destination
    // becomes index 4, which is how pd_idx_to_id finds it.
    if (copyback.running && copyback.dst) all.push_back(copyback.dst);
    return all;
}

std::set<std::string> QorinDriveGroup::in_sync_members() const {
    std::set<std::string> in_sync;
    // Being online is not enough: a member whose flags call its record out of sync is left out.
    for (const auto& pd : members)
        if (pd && pd->state == qrapi::PDS_ONLINE && !record_out_of_sync(pd->flags)) in_sync.insert(pd->guid);
    return in_sync;
}

int32_t QorinDriveGroup::pd_idx_to_id(uint32_t idx) const {
    const PDList all = all_member_pds();
    return idx < all.size() ? all[idx]->pd_id : -1;
}

uint64_t QorinDriveGroup::get_used_block_num() const {
    uint64_t used = 0;
    for (const auto& [id, vd] : vds) used += vd.block_num;
    return used;
}

uint64_t QorinDriveGroup::get_free_block_num() const {
    uint64_t reserved = 0;
    // The reserved first stripe group belongs to no VD, so it is added here. With 4 data members
    // and 256 stripes per group it takes 1024 blocks.
    if (flags & qrapi::DGF_HAS_FIRST_GROUP_RESERVED)
        reserved = uint64_t{get_data_pd_num(mode, static_cast<uint32_t>(members.size()))} * STRIPES_PER_GROUP;
    const uint64_t taken = get_used_block_num() + reserved;
    // Clamped at 0, because an unsigned difference would wrap to a huge free size.
    return block_num > taken ? block_num - taken : 0;
}

uint64_t QorinDriveGroup::get_aligned_block_num(uint64_t bytes) const {
    const uint64_t grain =
        uint64_t{get_data_pd_num(mode, static_cast<uint32_t>(members.size()))} * ALIGN_GRAIN_PER_DATA_PD;
    // No data member means no grain, and the modulo below would divide by zero.
    if (grain == 0) return 0;
    if (bytes >= grain && bytes % grain == 0) return bytes / BLOCK_SIZE;
    // Counted in grains and then blocks: a size near 2^64 rounds up past what bytes can hold.
    const uint64_t grains = bytes < grain ? 1 : bytes / grain + 1;
    const uint64_t blocks = grains * (grain / BLOCK_SIZE);
    // The test only protects the logged byte count from overflowing; the returned block count is
    // the same either way.
    if (grains <= std::numeric_limits<uint64_t>::max() / grain)
        spdlog::info("Align VD size from {} bytes to {} bytes", bytes, grains * grain);
    else
        spdlog::info("Align VD size from {} bytes to {} blocks", bytes, blocks);
    return blocks;
}

uint32_t QorinDriveGroup::get_stripe_width() const {
    if (mode < qrapi::DGM_RAID0 || mode > qrapi::DGM_RAID6) return 0xFFFFFFFF;
    // A stripe is one block on each data member.
    return get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
}

uint32_t QorinDriveGroup::get_data_pd_num(qrapi::DriveGroupMode mode, uint32_t n) {
    // Fewer members than parity drives (a group being torn down) have no data drive.
    return static_cast<uint32_t>(std::max(::get_data_pd_num(mode, static_cast<int>(n)), 0));
}

// Sectors each member needs to hold `blocks` of group data, with remainders dropped. With 4 KiB
// blocks, 1000 blocks need 8000 sectors on a RAID1 member, 4000 on each of four RAID10 members and
// 2000 on each of five RAID5 members.
uint64_t QorinDriveGroup::get_pd_data_sects(qrapi::DriveGroupMode mode, uint64_t blocks, uint32_t n) {
    constexpr uint64_t SECTS_PER_BLOCK = BLOCK_SIZE / 512;
    if (mode == qrapi::DGM_RAID1) return blocks * SECTS_PER_BLOCK;
    if (mode == qrapi::DGM_RAID10) return n == 0 ? 0 : (2 * blocks / n) * SECTS_PER_BLOCK;
    if (mode != qrapi::DGM_RAID0 && mode != qrapi::DGM_RAID5 && mode != qrapi::DGM_RAID6) {
        spdlog::error("Unknown DG mode: {}", static_cast<int>(mode));
        qorin_bugcheck("get_pd_data_sects", __LINE__);
    }
    const uint32_t data = get_data_pd_num(mode, n);
    return data == 0 ? 0 : (blocks / data) * SECTS_PER_BLOCK;
}

uint64_t QorinDriveGroup::get_min_pd_raw_sects(const PDList& drives) {
    // An empty list has no minimum; without this stop the largest 64-bit value would come back as
    // a drive size.
    if (drives.empty()) qorin_bugcheck("get_min_pd_raw_sects", __LINE__);
    uint64_t least = std::numeric_limits<uint64_t>::max();
    for (const auto& pd : drives) least = std::min(least, pd->nr_sects);
    return least;
}

int QorinDriveGroup::get_preferred_numa(const PDList& drives) {
    // The controller choice wants the node shared by more than half of the drives; drives of an
    // unknown node count in the total.
    std::map<int, size_t> per_node;
    for (const auto& pd : drives) {
        const int node = pd->get_numa_node();
        if (node >= 0) ++per_node[node];
    }
    // The majority must be strict, so at most one node can qualify and the map order does not
    // matter. Of four drives, three on one node choose it, while a split of two and two gives -1.
    for (const auto& [node, count] : per_node)
        if (count > drives.size() / 2) return node;
    return -1;
}
