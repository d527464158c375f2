// The drive's side of the drive-group life: joining, rebuilding, leaving, copyback, removal, return
// and reset.
#include "server/pd/qorin_physical_drive.h"

#include "server/config/event_types.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// What a drive carries only as a member of a group; leave_dg and unset_copyback_dst clear these
// together.
constexpr uint32_t LEAVE_MASK = qrapi::PDF_USED | qrapi::PDF_DEGRADED | qrapi::PDF_UNSAFE_ACTION_TAKEN;
// Counts the first attempt too, so a busy drive gets two more.
constexpr int RESET_TRIES = 3;

}  // namespace

// The drive must belong to no group. journal_off is taken as it is, while the transform journal's
// place is relative to the end of the data area: 1000 sectors and a relative 4096 give 516096.
void QorinPhysicalDrive::join_dg(int dg, bool rebuild, uint64_t journal_off, int64_t transform_journal_rel) {
    if (dg_id != -1) qorin_bugcheck("join_dg", __LINE__);
    dg_id = dg;
    // A loss reported while the drive served elsewhere says nothing of its place here.
    loss_reported = 0;
    journal_offset = journal_off;
    // The transform journal lies behind the drive's data area.
    transform_journal_offset = static_cast<uint64_t>(transform_journal_rel) + nr_sects * 512;
    set_flag(qrapi::PDF_USED);
    if (rebuild) {
        rebuild_pos = 0;
        set_flag(qrapi::PDF_DEGRADED);
    }
    set_need_wipe_journal();
}

// Undoes join_dg. The pending journal wipe is dropped along with the journal's offset, and with
// wipe_alloc both allocation headers are zeroed last.
void QorinPhysicalDrive::leave_dg(int dg, bool wipe_alloc) {
    if (dg != dg_id) qorin_bugcheck("leave_dg", __LINE__);
    dg_id = -1;
    loss_reported = 0;
    change_flags(qrapi::PDF_WIPE_JOURNAL, false);
    journal_offset = 0;
    change_flags(LEAVE_MASK, false);
    rebuild_pos = 0;
    if (wipe_alloc) wipe_meta_hdr(qrapi::QMT_ALLOC_INFO);
}

// A member that is not active when its group starts begins its rebuild again at 0 and has its
// journal wiped.
void QorinPhysicalDrive::dg_started() {
    if (ActivePDState(state)) return;
    rebuild_pos = 0;
    set_flag(qrapi::PDF_DEGRADED);
    set_need_wipe_journal();
}

// Joins as a rebuilding member would, but with journal_offset 0, so wipe_journal leaves out the
// main journal and clears only the transform journal directly behind the data. A repeated call
// changes nothing.
void QorinPhysicalDrive::set_copyback_dst(int dg) {
    if (flags & qrapi::PDF_COPY_DST) return;
    if (dg_id != -1) qorin_bugcheck("join_dg", __LINE__);
    dg_id = dg;
    loss_reported = 0;
    journal_offset = 0;
    transform_journal_offset = nr_sects * 512;
    set_flag(qrapi::PDF_USED);
    rebuild_pos = 0;
    set_flag(qrapi::PDF_DEGRADED);
    set_need_wipe_journal();
    change_flags(qrapi::PDF_COPY_DST, true);
}

// Does nothing unless the drive is a copyback destination, so it can be called on any drive.
// Unlike leave_dg it always zeroes the allocation headers.
void QorinPhysicalDrive::unset_copyback_dst() {
    if (!(flags & qrapi::PDF_COPY_DST)) return;
    dg_id = -1;
    loss_reported = 0;
    change_flags(qrapi::PDF_WIPE_JOURNAL, false);
    journal_offset = 0;
    change_flags(LEAVE_MASK, false);
    rebuild_pos = 0;
    wipe_meta_hdr(qrapi::QMT_ALLOC_INFO);
    change_flags(qrapi::PDF_COPY_DST, false);
}

// Allowed in the rebuild state only; callers must check the state first, because any other stops
// in the bugcheck.
void QorinPhysicalDrive::update_rebuild_pos(uint64_t pos) {
    if (state != qrapi::PDS_REBUILD) qorin_bugcheck("update_rebuild_pos", __LINE__);
    rebuild_pos = pos;
    persist();
}

void QorinPhysicalDrive::finish_rebuild() {
    // The highest possible position, so no offset on the drive lies beyond what is rebuilt.
    rebuild_pos = ~0ull;
    change_flags(qrapi::PDF_DEGRADED, false);
}

// Takes the drive offline, then either keeps it as present but failed, due for a full rebuild, or
// marks it missing. A drive already missing stops in the bugcheck, so callers look at the state
// first.
void QorinPhysicalDrive::hot_removed(PDRemoveMode mode) {
    if (state == qrapi::PDS_MISSING) qorin_bugcheck("hot_removed", __LINE__);
    do_offline();
    if (mode == PDRM_FAILED) {
        rebuild_pos = 0;
        set_flag(qrapi::PDF_ERROR);
        rebuild_pos = 0;
        set_flag(qrapi::PDF_DEGRADED);
        set_need_wipe_journal();
    } else {
        set_missing();
        // A failed drive is still there: its state event (failed, or unconfigured bad) says what happened.
        log_event(TQ_RAID_PD_HOT_REMOVED, {{"pd_id", pdid_str}});
    }
    spdlog::info("PD{}(Inst:{}): hot-removed", pdid_str, instance);
}

void QorinPhysicalDrive::hot_plugged() {
    // A repeated plug event for a drive that is already here ends without a second initialisation.
    if (state != qrapi::PDS_MISSING) {
        spdlog::debug("PD{} hotplugged in state {}", pdid_str, PDStateToString(state, (flags & qrapi::PDF_COPY_DST) != 0));
        return;
    }
    init_drive(PDCM_LOAD);
    log_event(TQ_RAID_PD_HOT_PLUGGED, {{"pd_id", pdid_str}});
    spdlog::info("PD{} hot_plugged: devpath {} state {}", pdid_str, dev_path,
                 PDStateToString(state, (flags & qrapi::PDF_COPY_DST) != 0));
}

int QorinPhysicalDrive::reset(int ctlr_id, bool vwc_on) {
    spdlog::debug("Resetting PD{}", pdid_str);
    if (state == qrapi::PDS_MISSING) {
        spdlog::debug("Cannot reset missing PD");
        return 0;
    }
    reset_ctlr_id = ctlr_id;
    if (flags & qrapi::PDF_WIPE_JOURNAL) {
        // A failed wipe returns before the reset and without hot_removed: internal_io has already
        // judged the drive by the failed write.
        if (int rc = wipe_journal()) {
            spdlog::error("Failed to wipe journal on PD{}: {}", pdid_str, rc);
            return rc;
        }
    }
    int rc = do_reset();
    // Only -EBUSY is tried again, at once and without a pause. Any other error ends the loop and
    // costs the drive its place below.
    for (int tries = 1; rc == -EBUSY && tries < RESET_TRIES; ++tries) rc = do_reset();
    if (rc < 0) {
        spdlog::error("Failed to reset PD{}: {}", pdid_str, rc);
        hot_removed(PDRM_REMOVED);
        return rc;
    }
    // A kind without a cache switch is no failure.
    if (rc = set_vwc(vwc_on); rc != 0 && rc != -EOPNOTSUPP) {
        spdlog::error("Failed to turn {} VWC of PD{}: {}", vwc_on ? "on" : "off", pdid_str, rc);
        hot_removed(PDRM_REMOVED);
        return rc;
    }
    spdlog::debug("PD{}/inst{} qp reset needed", pdid_str, instance);
    state_dirty = true;
    spdlog::debug("Reset PD{} done", pdid_str);
    return 0;
}

void QorinPhysicalDrive::handle_event(const qrapi::GdevPDEvent& event) {
    switch (event.event_type()) {
    case qrapi::GEVT_PD_CMD_ERROR:
        log_cmd_error_event(event);
        break;
    case qrapi::GEVT_PD_CMD_UNEXPECTED:
        log_cmd_unexpected_event(event);
        break;
    default:
        qorin_bugcheck("handle_event", __LINE__);
    }
}
