/*
 * Copies drive state held by the service into the protobuf records that clients receive. Two pairs
 * of fillers do the work: one pair for drives with their own QorinPhysicalDrive object, the other
 * for boot-mirror members, which are described by a stored record plus an MdStatus. The
 * managed-drive fillers first compute rebuild progress, group part first and MD array part on top,
 * then copy fields and convert texts through the small helpers. The helpers fall back to unknown,
 * empty or -1 values when a lookup finds nothing, so a filler has no failure result.
 */
#include "server/api/physical_drive_info.h"

#include "server/service/qorin_service.h"

#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Building the value byte by byte makes the result independent of the host's byte order and of
// alignment: bytes 01 02 followed by six zeros give 0x0201, which is 513. The caller must make
// sure that offset + 8 stays inside the buffer.
uint64_t le64(const uint8_t* bytes, size_t offset) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    return v;
}

uint32_t le32(const uint8_t* bytes, size_t offset) {
    uint32_t v = 0;
    // The cast has to come before the shift: a bare uint8_t is promoted to int, and a byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
}

// Only service.dgs is searched, so a drive in no group, or one whose id is found only in md_dgs,
// is reported as DGS_UNKNOWN.
qrapi::DriveGroupState dg_state_of(const QorinService& service, int32_t dg_id) {
    auto it = service.dgs.find(dg_id);
    return it == service.dgs.end() ? qrapi::DGS_UNKNOWN : it->second->state;
}

std::string hotspare_text_of(const QorinService& service, const QorinPhysicalDrive& pd) {
    std::set<int> dgs;
    // Without a hotspare manager the set stays empty and the text comes out as "".
    if (service.hotspare_mgr) service.hotspare_mgr->get_target_dgs(pd.guid, dgs);
    return hotspare_text(dgs);
}

}  // namespace

qrapi::PhysicalDriveState md_member_state(const MdStatus& status, int32_t member_id) {
    // find is used because the status is const and must not gain an entry for an unknown member.
    // Each call for such a member logs again.
    auto it = status.pd_states.find(member_id);
    if (it != status.pd_states.end()) return it->second;
    spdlog::warn("Not found pd{} in MD boot drive status", member_id);
    return qrapi::PDS_UNKNOWN;
}

uint64_t estimate_seconds(float seconds) {
    // NaN needs its own test: every ordered comparison with it is false, so it would pass both
    // range checks and reach the cast, where the conversion is undefined.
    if (std::isnan(seconds) || seconds <= 0) return 0;
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (seconds >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    // Here the value is above 0 and below 2^64, so the cast is defined; 59.9 gives 59 and 0.4
    // gives 0.
    return static_cast<uint64_t>(seconds);
}

std::string hotspare_text(const std::set<int>& dgs) {
    std::string text;
    for (int id : dgs) {  // ascending, so -1 ("global") comes first
        // The separator goes before every entry but the first, so {-1, 2, 5} becomes "global, 2,
        // 5".
        if (!text.empty()) text += ", ";
        text += id == -1 ? std::string("global") : std::to_string(id);
    }
    return text;
}

std::string pd_sed_text(uint32_t sed_state) {
    switch (sed_state) {
    case 1: return "Not Supported";
    case 2: return "Unlocked";
    case 3: return "Locked";
    default: return "Unknown";
    }
}

// With no NUL in the text, find returns npos and substr then keeps the whole string.
std::string text_before_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string text_without_trailing_blanks(const std::string& text) {
    // Only the space character counts as a blank; tabs and NULs stay. For "AB  " the last other
    // character is at 1, so two characters are kept, and a text of spaces alone becomes empty.
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

PDRebuildProgress pd_group_rebuild_progress(const QorinDriveGroup* group, const QorinPhysicalDrive& pd) {
    PDRebuildProgress p;
    // The position is copied whatever the drive's state; the other fields keep their defaults
    // unless the drive is rebuilding in a group that is syncing or copying back.
    p.cur_pos = pd.rebuild_pos;
    if (group != nullptr && pd.state == qrapi::PDS_REBUILD) {
        const QorinDriveGroup& dg = *group;
        // Copyback is tracked by its own flag and not by the group state, so it has to be tested
        // next to the two sync states.
        const bool copyback = dg.copyback.running;
        if (dg.state == qrapi::DGS_RESYNC || dg.state == qrapi::DGS_RECOVERY || copyback) {
            p.end_pos = dg.get_sync_end_pos();
            // Only the copyback's destination drive names a source; any other rebuilding member
            // keeps -1. Both pointers are tested before they are followed.
            if (copyback && dg.copyback.dst && dg.copyback.src && dg.copyback.dst->pd_id == pd.pd_id)
                p.copy_src_pdid = dg.copyback.src->pd_id;
            // A rate whose end is 0 gives no estimate: the group id stays -1 and the time 0,
            // although end_pos has already been set.
            if (dg.rebuild_rate.end != 0) {
                p.rebuilding_dg_id = pd.dg_id;
                p.estimate_time = estimate_seconds(dg.rebuild_rate.estimate_time());
            }
        }
    }
    return p;
}

// A dg_id that is not in dgs passes a null group, which leaves only the drive's own position set.
PDRebuildProgress pd_rebuild_progress(const QorinService& service, const QorinPhysicalDrive& pd) {
    auto dg_it = service.dgs.find(pd.dg_id);
    PDRebuildProgress p = pd_group_rebuild_progress(dg_it != service.dgs.end() ? dg_it->second.get() : nullptr, pd);
    // For an MD member the array's counters replace both positions. The group id, copy source and
    // estimate stay as the first step left them.
    if (pd.pd_type == qrapi::PDT_MD_NVME_PCI && pd.state == qrapi::PDS_REBUILD) {
        auto md_it = service.md_dgs.find(pd.dg_id);
        if (md_it != service.md_dgs.end()) {
            p.cur_pos = md_it->second->md_info.sync_done;
            p.end_pos = md_it->second->md_info.sync_total;
        }
    }
    return p;
}

// Reads the page up to byte 231, so the buffer must be at least that long. Bytes 1 and 2 are not
// read, because the temperature arrives as a separate argument.
void fill_smart_log(const qorin_nvme_smart_log& page, int16_t temperature, qrapi::NVMeSMARTLog* out) {
    const uint8_t* b = page.bytes;
    out->set_critical_warning(b[0]);
    // A page below 0 degrees Celsius reports 0 rather than a wrapped count.
    out->set_temperature(temperature < 0 ? 0u : static_cast<uint32_t>(temperature));
    out->set_available_spare(b[3]);
    out->set_spare_thresh(b[4]);
    out->set_percent_used(b[5]);
    out->set_endurance_group_critical_warning_summary(b[6]);
    // Ten 16-byte counters follow at offsets 32 to 176, low half first. The full count is high *
    // 2^64 + low; the first one takes its low half from 32 and its high half from 40.
    out->set_data_units_read_low(le64(b, 32));
    out->set_data_units_read_high(le64(b, 40));
    out->set_data_units_written_low(le64(b, 48));
    out->set_data_units_written_high(le64(b, 56));
    out->set_host_reads_low(le64(b, 64));
    out->set_host_reads_high(le64(b, 72));
    out->set_host_writes_low(le64(b, 80));
    out->set_host_writes_high(le64(b, 88));
    out->set_controller_busy_time_low(le64(b, 96));
    out->set_controller_busy_time_high(le64(b, 104));
    out->set_power_cycles_low(le64(b, 112));
    out->set_power_cycles_high(le64(b, 120));
    out->set_power_on_hours_low(le64(b, 128));
    out->set_power_on_hours_high(le64(b, 136));
    out->set_unsafe_shutdown_low(le64(b, 144));
    out->set_unsafe_shutdown_high(le64(b, 152));
    out->set_media_errors_low(le64(b, 160));
    out->set_media_errors_high(le64(b, 168));
    out->set_number_of_error_log_entries_low(le64(b, 176));
    out->set_number_of_error_log_entries_high(le64(b, 184));
    // From here the fields are 4 bytes wide, and bytes 200 to 215 are skipped.
    out->set_warning_composite_temperature_time(le32(b, 192));
    out->set_critical_composite_temperature_time(le32(b, 196));
    out->set_thermal_temperature_1_transition_count(le32(b, 216));
    out->set_thermal_temperature_2_transition_count(le32(b, 220));
    out->set_thermal_temperature_1_total_time(le32(b, 224));
    out->set_thermal_temperature_2_total_time(le32(b, 228));
}

void fill_pd_info(const QorinService& service, QorinPhysicalDrive& pd, qrapi::PhysicalDriveInfo* out) {
    // Computed once, so that all the progress fields below come from the same reading.
    const PDRebuildProgress progress = pd_rebuild_progress(service, pd);
    out->set_slot_id(pd.slot_id);
    out->set_pd_id(pd.pd_id);
    out->set_dg_id(pd.dg_id);
    out->set_guid(pd.guid);
    out->set_model(text_before_nul(pd.model));
    out->set_sector_num(pd.nr_sects);
    out->set_state(pd.state);
    out->set_rebuild_cur_pos(progress.cur_pos);
    out->set_rebuilding_dg_id(progress.rebuilding_dg_id);
    out->set_dg_state(dg_state_of(service, pd.dg_id));
    out->set_devpath(pd.dev_path);
    out->set_rebuild_end_pos(progress.end_pos);
    out->set_estimate_time(progress.estimate_time);
    out->set_numa_node(pd.get_numa_node());
    out->set_is_locating((pd.flags & qrapi::PDF_LOCATING) != 0);
    out->set_hotspare(hotspare_text_of(service, pd));
    out->set_vwc(pd.vwc);
    out->set_uuid(pd.uuid);
    out->set_type(pd.pd_type);
    out->set_wearout(pd.smart_log.bytes[5]);
    out->set_critical_warning(pd.smart_log.bytes[0]);
    out->set_sed_state(pd_sed_text(pd.sed_state));
    out->set_copy_src_pdid(progress.copy_src_pdid);
    out->set_lba_shift(static_cast<int32_t>(pd.lba_shift));
    out->set_vwc_always_on((pd.flags & qrapi::PDF_VWC_ALWAYS_ON) != 0);
    out->set_support_discard_zero((pd.flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED) != 0);
    // The disabling flag wins: a drive that has both flags is reported as not supporting the
    // command.
    out->set_support_write_uncor((pd.flags & qrapi::PDF_WRITE_UNCOR) != 0 &&
                                 (pd.flags & qrapi::PDF_DISABLE_WRUNCOR) == 0);
    out->set_assumed_clean((pd.flags & qrapi::PDF_UNSAFE_ACTION_TAKEN) != 0);
    out->set_serial(pd.serial);
}

// Shares most fields with fill_pd_info and must be kept in step with it; this form adds the whole
// SMART log and gives discard-zero as an enum instead of a bool.
void fill_pd_detail(const QorinService& service, QorinPhysicalDrive& pd, qrapi::PhysicalDriveDetailInfo* out) {
    const PDRebuildProgress progress = pd_rebuild_progress(service, pd);
    out->set_uuid(pd.uuid);
    out->set_guid(pd.guid);
    out->set_pd_id(pd.pd_id);
    out->set_dg_id(pd.dg_id);
    out->set_slot_id(pd.slot_id);
    out->set_type(pd.pd_type);
    out->set_model(text_before_nul(pd.model));
    out->set_sector_num(pd.nr_sects);
    out->set_devpath(pd.dev_path);
    out->set_numa_node(pd.get_numa_node());
    out->set_state(pd.state);
    out->set_vwc(pd.vwc);
    out->set_is_locating((pd.flags & qrapi::PDF_LOCATING) != 0);
    out->set_hotspare(hotspare_text_of(service, pd));
    out->set_sed_state(pd_sed_text(pd.sed_state));
    out->set_rebuild_cur_pos(progress.cur_pos);
    out->set_rebuilding_dg_id(progress.rebuilding_dg_id);
    out->set_rebuild_end_pos(progress.end_pos);
    out->set_estimate_time(progress.estimate_time);
    out->set_dg_state(dg_state_of(service, pd.dg_id));
    out->set_wearout(pd.smart_log.bytes[5]);
    out->set_critical_warning(pd.smart_log.bytes[0]);
    fill_smart_log(pd.smart_log, pd.smart_extra.temperature, out->mutable_smart_log());
    out->set_copy_src_pdid(progress.copy_src_pdid);
    out->set_assumed_clean((pd.flags & qrapi::PDF_UNSAFE_ACTION_TAKEN) != 0);
    out->set_serial(pd.serial);
    out->set_support_discard_zero((pd.flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED) != 0 ? qrapi::ES_ENABLED
                                                                                       : qrapi::ES_DISABLED);
}

void fill_md_member_info(const QorinMDDrive& md_drive, uint32_t member_id, const qrapi::MDPhysicalDrive& record,
                         const MdStatus& status, qrapi::PhysicalDriveInfo* out) {
    // The member id serves as the slot here, while fill_md_member_detail reports -1.
    out->set_slot_id(static_cast<int32_t>(member_id));
    out->set_pd_id(record.id());
    out->set_dg_id(record.dg_id());
    out->set_guid(record.guid());
    out->set_model(text_without_trailing_blanks(record.model()));
    // Shifting by 9 divides by 512, so a capacity of 1048576 gives 2048 sectors.
    out->set_sector_num(record.capacity() >> 9);
    out->set_uuid(record.uuid());
    out->set_state(md_member_state(status, static_cast<int32_t>(member_id)));
    // The GUID is reported as stored; the device is looked up without the padding, as sysfs has it.
    std::string devpath;
    if (md_drive.get_devpath_by_guid(text_without_trailing_blanks(record.guid()), devpath) == 0) {
        out->set_devpath(devpath);
        out->set_numa_node(md_drive.get_numa_node(devpath));
    } else {
        // With no device found, devpath stays unset and the node is -1.
        out->set_numa_node(-1);
    }
    // -1 keeps "not known" apart from a real wear of 0 and, below, from a drive with id 0.
    out->set_wearout(-1);
    out->set_copy_src_pdid(-1);
}

void fill_md_member_detail(const QorinMDDrive& md_drive, int32_t member_id, const qrapi::MDPhysicalDrive& record,
                           const MdStatus& status, qrapi::PhysicalDriveDetailInfo* out) {
    out->set_pd_id(record.id());
    out->set_dg_id(record.dg_id());
    out->set_slot_id(-1);
    out->set_sector_num(record.capacity() >> 9);
    out->set_guid(text_without_trailing_blanks(record.guid()));
    out->set_model(text_without_trailing_blanks(record.model()));
    std::string devpath;
    // Looks up by the trimmed GUID just stored in the reply, so set_guid must run before this.
    if (md_drive.get_devpath_by_guid(out->guid(), devpath) == 0) out->set_devpath(devpath);
    // This is the state of the mirror as a whole; the member's own state follows.
    out->set_dg_state(status.state);
    out->set_state(md_member_state(status, member_id));
    out->set_vwc(qrapi::ES_UNKNOWN);
    out->set_wearout(-1);
    out->set_copy_src_pdid(-1);
}
