#include "server/pd/qorin_physical_drive.h"

#include "server/pd/qorin_hotspare_manager.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/led/qorin_led_manager.h"

#include "common/base/qorin_clock.h"
#include "common/domain/enum_conversions.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_shared_ipc.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace {

// First match wins: a foreign drive is foreign whatever else its flags say.
qrapi::PhysicalDriveState derive_state(uint32_t flags) {
    const bool used = flags & qrapi::PDF_USED;
    if (flags & qrapi::PDF_FOREIGN) return qrapi::PDS_FOREIGN;
    if (flags & qrapi::PDF_DISABLED) return qrapi::PDS_OFFLINE;
    if (used && (flags & qrapi::PDF_ERROR)) return qrapi::PDS_FAILED;
    if (used && (flags & qrapi::PDF_DEGRADED)) return qrapi::PDS_REBUILD;
    if (used) return qrapi::PDS_ONLINE;
    if (flags & qrapi::PDF_ERROR) return qrapi::PDS_UNCONFIGURED_BAD;
    return qrapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace

QorinPhysicalDrive::QorinPhysicalDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : handle(std::move(handle_)),
      led_mgr(QorinLedManager::get_instance()),
      config(QorinConfig::get_instance()),
      pd_type(cfg.pd_type()),
      guid(cfg.guid()),
      dg_id(cfg.dg_id()),
      pd_id(cfg.pd_id()),
      rebuild_pos(cfg.rebuild_pos()),
      sed_key(cfg.sed_key()),
      timeout_ms(cfg.timeout_ms()),
      uuid(cfg.uuid()),
      flags(cfg.flags()),
      restricted_nr_sects(cfg.restricted_nr_sects()),
      journal_offset(cfg.journal_offset()),
      transform_journal_offset(cfg.transform_journal_offset()),
      event_db(QorinEventDB::get_instance()),
      notifier(ResourceUpdateNotifier::get_instance()),
      occurred_event(cfg.occurred_event()) {
    // Doorbell forwarding exists only for PCIe drives.
    if (pd_type != qrapi::PDT_NVME_PCI && (flags & qrapi::PDF_DBLFWD)) {
        flags &= ~uint32_t(qrapi::PDF_DBLFWD);
        state_dirty = true;
        persist();
    }
    pdid_str = gen_pdid_str(pd_id, guid);
}

// The kinds with a teardown of their own end the life before it; this covers the others.
QorinPhysicalDrive::~QorinPhysicalDrive() { new_life(); }

int QorinPhysicalDrive::do_set_vwc(bool) { return -EOPNOTSUPP; }

QorinPhysicalDrive::PDAttrs QorinPhysicalDrive::attrs() const {
    PDAttrs a;
    a.path = dev_path;
    a.guid = guid;
    a.type = pd_type;
    a.nr_sects = nr_sects;
    a.lba_shift = lba_shift;
    a.vwc_always_on = (flags & qrapi::PDF_VWC_ALWAYS_ON) != 0;
    a.discard_zero = (flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED) != 0;
    a.write_uncor = (flags & qrapi::PDF_WRITE_UNCOR) && !(flags & qrapi::PDF_DISABLE_WRUNCOR);
    a.timeout_ms = timeout_ms;
    return a;
}

PDConfView QorinPhysicalDrive::conf_view() const {
    PDConfView v = record_view();
    v.is_hdd = is_hdd();
    return v;
}

PDConfView QorinPhysicalDrive::record_view() const {
    PDConfView v;
    v.pd_id = pd_id;
    v.guid = guid;
    v.dg_id = dg_id;
    v.flags = flags;
    v.rebuild_pos = rebuild_pos;
    v.timeout_ms = timeout_ms;
    v.journal_offset = journal_offset;
    v.occurred_event = occurred_event;
    v.transform_journal_offset = transform_journal_offset;
    v.model = model;
    v.nr_sects = nr_sects;
    v.slot_bdf = slot_bdf;
    return v;
}

void QorinPhysicalDrive::persist() {
    // Member jobs of a drive group (resets, deallocation) run in parallel and a failing one saves
    // its drive; the configuration itself has no lock, so drive saves take turns here.
    static std::mutex records_mutex;
    std::lock_guard<std::mutex> lock(records_mutex);
    config->update_pd_conf(record_view());
}

void QorinPhysicalDrive::log_event(uint64_t code, const std::map<std::string, std::string>& keys) {
    if (event_db) event_db->log_event(code, keys);
}

void QorinPhysicalDrive::change_flags(uint32_t bits, bool on) {
    const uint32_t wanted = on ? (flags | bits) : (flags & ~bits);
    if (wanted == flags) return;
    const bool state_bit = ((flags ^ wanted) & PDF_STATE_MASK) != 0;
    flags = wanted;
    state_dirty = true;
    if (state_bit) revalidate_state(false);
    persist();
}

void QorinPhysicalDrive::revalidate_state(bool missing) {
    const qrapi::PhysicalDriveState old_state = state;
    qrapi::PhysicalDriveState new_state = qrapi::PDS_MISSING;
    if (state_dirty) {
        // A missing drive stays missing here; only a re-initialisation brings it back.
        if (!missing && old_state != qrapi::PDS_MISSING) new_state = derive_state(flags);
    } else if (!missing) {
        spdlog::trace("PD{}: no need to ravalidate state", pdid_str);
        return;
    }

    if (ActivePDState(old_state) != ActivePDState(new_state)) {
        spdlog::info("PD{}: found active state change, setup flag to notify DG", pdid_str);
        transient_flags |= qrapi::PDTF_ACTIVE_CHANGE;
    }
    end_life_on(old_state, new_state);
    state = new_state;
    if (new_state != old_state) {
        // A foreign drive's slot belongs to nobody here: back to normal before anything else.
        if (new_state == qrapi::PDS_FOREIGN) led_mgr->delete_led(get_info_for_led());
        log_event(PDStateToEventType(new_state),
                  {{"pd_id", pdid_str}, {"st_old", PDStateToString(old_state, (flags & qrapi::PDF_COPY_DST) != 0)}});
        led_state_changed();
    }
    state_dirty = false;
    if (state == qrapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pdid_str, rebuild_pos);
    notifier->push_change(ResourceType::QORIN_PD);
    // A drive that comes back has its metadata checked, unless its header is to be rewritten anyway.
    // A drive being brought up is checked by post_init instead: a new drive may have a blank header.
    if (!ExistedPDState(old_state) && ExistedPDState(new_state) && !(transient_flags & qrapi::PDTF_REWRITE_HDR) &&
        !initial_state_pending)
        check_metadata(false);
}

void QorinPhysicalDrive::end_life_on(qrapi::PhysicalDriveState old_state, qrapi::PhysicalDriveState new_state) {
    // A loss or an offline ends the drive's life, and so does its hand-over to another system (or
    // back): nothing prepared for the drive before applies afterwards.
    const bool handed_over = (old_state == qrapi::PDS_FOREIGN) != (new_state == qrapi::PDS_FOREIGN);
    if (ExistedPDState(old_state) && (!ExistedPDState(new_state) || handed_over)) new_life();
}

void QorinPhysicalDrive::set_flag(uint32_t bits) { change_flags(bits, true); }

void QorinPhysicalDrive::set_need_wipe_journal() {
    if (journal_offset == 0 && transform_journal_offset == 0) return;
    spdlog::debug("PD{} set need to wipe journal.", pdid_str);
    change_flags(qrapi::PDF_WIPE_JOURNAL, true);
}

int QorinPhysicalDrive::mark(qrapi::PhysicalDriveMarker marker, bool unsafe, bool clear_journal_wipe) {
    switch (marker) {
    case qrapi::PDM_OFFLINE:
        if (flags & (qrapi::PDF_ERROR | qrapi::PDF_DISABLED)) return -EINVAL;
        rebuild_pos = 0;
        change_flags(qrapi::PDF_DISABLED, true);
        return 0;
    case qrapi::PDM_ONLINE:
        if (!(flags & qrapi::PDF_DISABLED)) return -EINVAL;
        if (unsafe) unmark_degrade(qrapi::PDM_ONLINE, clear_journal_wipe);
        change_flags(qrapi::PDF_DISABLED, false);
        post_init(false, true);
        return 0;
    case qrapi::PDM_BAD: {
        if (flags & (qrapi::PDF_ERROR | qrapi::PDF_DISABLED)) return -EINVAL;
        const bool was_online = state == qrapi::PDS_ONLINE;
        rebuild_pos = 0;
        change_flags(qrapi::PDF_ERROR, true);
        if (was_online) {
            rebuild_pos = 0;
            change_flags(qrapi::PDF_DEGRADED, true);
            set_need_wipe_journal();
        }
        return 0;
    }
    case qrapi::PDM_GOOD:
        if (!(flags & qrapi::PDF_ERROR)) return -EINVAL;
        if (unsafe) unmark_degrade(qrapi::PDM_GOOD, clear_journal_wipe);
        change_flags(qrapi::PDF_ERROR, false);
        post_init(false, true);
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

void QorinPhysicalDrive::unmark_degrade(qrapi::PhysicalDriveMarker marker, bool clear_journal_wipe) {
    rebuild_pos = ~0ull;
    change_flags(qrapi::PDF_DEGRADED, false);
    change_flags(qrapi::PDF_UNSAFE_ACTION_TAKEN, true);
    // The journal ranges are then left as they are.
    if (clear_journal_wipe) change_flags(qrapi::PDF_WIPE_JOURNAL, false);
    log_event(TQ_RAID_PD_UNSAFE_ACTION, {{"pd_id", pdid_str}, {"action", "mark " + PDMarkerToString(marker)}});
}

void QorinPhysicalDrive::mark_degrade() {
    rebuild_pos = 0;
    change_flags(qrapi::PDF_DEGRADED, true);
    set_need_wipe_journal();
}

void QorinPhysicalDrive::set_failed(PDFailMode mode) {
    const bool degrade = mode == PDFM_DEGRADE || (mode == PDFM_DEGRADE_IF_ONLINE && state == qrapi::PDS_ONLINE);
    rebuild_pos = 0;
    change_flags(qrapi::PDF_ERROR, true);
    if (!degrade) return;
    rebuild_pos = 0;
    change_flags(qrapi::PDF_DEGRADED, true);
    set_need_wipe_journal();
}

void QorinPhysicalDrive::fail_member() {
    // Whether it missed writes and must be rebuilt is its group's call: the last in-sync copy
    // missed none.
    set_failed(PDFM_FAILED);
    loss_reported = qrapi::PDS_FAILED;
}

void QorinPhysicalDrive::write_failed() {
    if ((flags & qrapi::PDF_USED) && !(flags & (qrapi::PDF_ERROR | qrapi::PDF_DISABLED)))
        fail_member();
    else
        mark(qrapi::PDM_BAD, false, false);
}

void QorinPhysicalDrive::set_missing() {
    prev_instance = instance;
    instance = -1;
    revalidate_state(true);
}

bool QorinPhysicalDrive::check_realtime_state() {
    // A drive set missing here first (its removal event came before the engine's report) has the
    // report in the word of the instance it had: its writes wait for that report's confirmation too.
    const int inst = instance >= 0 ? instance : prev_instance;
    if (gpu_state_reported || inst < 0) return false;
    const int32_t reported = qorin_ipc_pd_state(g_shared_ipc, inst);
    if (reported == qrapi::PDS_FAILED || reported == qrapi::PDS_MISSING) {
        // The report's number is written before the report: read after it, it names this one.
        fail_report_inst = inst;
        fail_report_seq = qorin_ipc_pd_fail_seq(g_shared_ipc, inst);
        fail_report_taken = qorin_mono_now();
    }
    switch (reported) {
    case qrapi::PDS_FAILED:
        spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", dg_id, pdid_str, inst);
        if (state == qrapi::PDS_MISSING) {
            // Gone already: a missing drive is not failed; its group decides, as for a removal.
            if (flags & qrapi::PDF_USED) loss_reported = qrapi::PDS_MISSING;
            break;
        }
        // The engine gave up the drive's commands: whatever it fetched must run no more. Taken
        // offline, it is withdrawn; one failed before (marked bad) is withdrawn alone.
        if (flags & qrapi::PDF_ERROR) {
            withdraw();
            // Failed by a write of the daemon's own first, it was judged by the group as it stood
            // then; the engine may have taken writes without it since, which only this report
            // tells, so the group judges it again before anything confirms the report.
            if ((flags & qrapi::PDF_USED) && pd_type != qrapi::PDT_FAKE) loss_reported = qrapi::PDS_FAILED;
        } else if ((flags & qrapi::PDF_USED) && pd_type != qrapi::PDT_FAKE) {
            do_offline();
            fail_member();
        } else {
            // No member's judgement to wait for; a fake drive, which holds no data, ignores it.
            hot_removed(PDRM_FAILED);
        }
        break;
    case qrapi::PDS_MISSING:
        spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", dg_id, pdid_str, inst);
        if (state != qrapi::PDS_MISSING) hot_removed(PDRM_REMOVED);
        if (flags & qrapi::PDF_USED) loss_reported = qrapi::PDS_MISSING;
        break;
    default:
        return false;
    }
    gpu_state_reported = true;
    return true;
}

void QorinPhysicalDrive::confirm_failure_report() {
    if (fail_report_inst < 0) return;
    qorin_ipc_confirm_pd_failure(g_shared_ipc, fail_report_inst, fail_report_seq);
    fail_report_inst = -1;
}

std::optional<std::chrono::steady_clock::time_point> QorinPhysicalDrive::held_writes_since() const {
    if (fail_report_inst < 0) return std::nullopt;
    return fail_report_taken;
}

pd_info_for_led QorinPhysicalDrive::get_info_for_led() const {
    pd_info_for_led info;
    info.slot_bdf = slot_bdf;
    info.dev_path = slot_bdf.value() == LED_NO_SLOT ? dev_path
                                                     : "/sys/block/qpd" + std::to_string(instance) + "n" +
                                                           std::to_string(get_active_nsid());
    info.state = state;
    info.is_hotspare = QorinHotspareManager::get_instance()->is_hotspare(guid);
    info.is_locating = (flags & qrapi::PDF_LOCATING) != 0;
    return info;
}

void QorinPhysicalDrive::led_state_changed() {
    if (!led_supported) return;
    if (flags & qrapi::PDF_FOREIGN) {
        spdlog::info("PD{}: skip setting LED in foreign state", pd_id);
        return;
    }
    led_mgr->set_led(get_info_for_led());
}

void QorinPhysicalDrive::set_locating() {
    change_flags(qrapi::PDF_LOCATING, true);
    led_state_changed();
}

void QorinPhysicalDrive::unset_locating() {
    change_flags(qrapi::PDF_LOCATING, false);
    led_state_changed();
}
