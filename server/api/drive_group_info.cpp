/*
 * Fills drive-group replies in layers: a private template per kind of group writes what a list
 * entry and a description share, and the public functions add what only their own message carries.
 * RAID and MD groups are read from their live objects, the boot mirror from a stored record plus a
 * state that the caller passes in. In the id fields -1 stands for none, because 0 is accepted as
 * an id. Member ids are appended, not replaced, so a message has to be empty when it is handed in.
 * No lock is taken here.
 */
#include "server/api/drive_group_info.h"

#include "server/api/physical_drive_info.h"

#include "server/config/drive_group_basics.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/cc_manager.h"
#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"

#include "qorinapi_async.pb.h"

#include "common/storage/md_array.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

namespace {

// True when at least one bit of `flag` is set, so two flags joined with | ask for either of them.
bool has_flag(const QorinDriveGroup& dg, uint32_t flag) { return (dg.flags & flag) != 0; }

// The fields the list and the description share for a RAID group; both messages name them alike.
template <typename Msg>
void fill_raid_common(QorinDriveGroup& dg, const CCManager* cc_mgr, Msg* out) {
    out->set_dg_id(dg.dg_id);
    out->set_block_num(dg.block_num);
    out->set_free_block_num(dg.get_free_block_num());
    out->set_used_block_num(dg.get_used_block_num());
    out->set_mode(dg.mode);
    out->set_state(dg.state);
    // A missing member keeps its place as -1, so members 3, none, 5 are reported as 3, -1, 5 and a
    // position still names the slot.
    for (const auto& pd : dg.members) out->add_pd_ids(pd ? pd->pd_id : -1);
    out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
    out->set_sync_cur_pos(dg.sync_pos);
    out->set_sync_end_pos(dg.get_sync_end_pos());
    // A non-zero end marks a rebuild in progress; the field then repeats the group's own id
    // instead of a plain yes.
    out->set_rebuilding_dg_id(dg.rebuild_rate.end != 0 ? dg.dg_id : -1);
    // Without a manager both check fields are false, which also reads as "no error known".
    out->set_cc_running(cc_mgr != nullptr && cc_mgr->is_dg_running_cc(dg.dg_id));
    out->set_cc_error(cc_mgr != nullptr && cc_mgr->has_cc_error(dg.dg_id));
    out->set_estimate_time(estimate_seconds(dg.rebuild_rate.estimate_time()));
    out->set_prefer_controller(dg.prefer_controller);
    out->set_running_controller(dg.ctlr ? static_cast<int32_t>(dg.ctlr->id) : -1);
    out->set_uuid(dg.uuid);
    out->set_copyback_running(dg.copyback.running);
    // The VD is asked for only while the transforming flag is set.
    out->set_transforming_vd_id(has_flag(dg, qrapi::DGF_TRANSFORMING) ? dg.get_transforming_vd_id() : -1);
    out->set_assumed_clean(has_flag(dg, qrapi::DGF_UNSAFE_ACTION_TAKEN));
}

// A result of 0 can mean an array without partitions or a failed read; only the log tells the two
// apart.
int md_partition_count(const QorinMDDriveGroup& dg) {
    std::vector<qorin_os_md_partition_info> partitions;
    if (dg.get_md_partitions(partitions) != 0) {
        spdlog::error("Failed to get information of MD partitions");
        return 0;
    }
    return static_cast<int>(partitions.size());
}

// Reports the MD group as fully used: free blocks are 0 and used blocks equal the total. It has no
// rebuild, controller or transform to name, hence the -1 values.
template <typename Msg>
void fill_md_common(const QorinMDDriveGroup& dg, Msg* out) {
    out->set_dg_id(dg.dg_id);
    out->set_block_num(dg.block_num);
    out->set_free_block_num(0);
    out->set_used_block_num(dg.block_num);
    out->set_mode(dg.mode);
    out->set_state(dg.state);
    // Missing drives are skipped here, unlike in the RAID list: 3, none, 5 gives 3, 5, so a
    // position does not name a slot.
    for (const auto& pd : dg.pds)
        if (pd) out->add_pd_ids(pd->pd_id);
    out->set_vd_num(md_partition_count(dg));
    out->set_rebuilding_dg_id(-1);
    out->set_prefer_controller(-1);
    out->set_running_controller(-1);
    out->set_uuid(dg.uuid);
    out->set_transforming_vd_id(-1);
}

template <typename Msg>
void fill_boot_common(const qrapi::MDDriveGroup& record, qrapi::DriveGroupState state, Msg* out) {
    out->set_dg_id(record.id());
    // The shift divides by 4096 and drops the remainder: a capacity of 1,048,576 gives 256 blocks.
    // The used count below has to use the same shift for the two to agree.
    out->set_block_num(record.capacity() >> 12);
    out->set_free_block_num(0);
    out->set_used_block_num(record.capacity() >> 12);
    out->set_mode(record.mode_v2());
    out->set_state(state);
    // A protobuf map has no order of its own: the member ids ascending.
    std::vector<int32_t> ids;
    for (const auto& [id, guid] : record.pds()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids) out->add_pd_ids(id);
    out->set_vd_num(static_cast<int32_t>(record.vds_size()));
    out->set_sync_end_pos(record.capacity());
    out->set_prefer_controller(-1);
    out->set_running_controller(-1);
    out->set_uuid(record.uuid());
}

const char* enable_text(bool on) { return on ? "ENABLE" : "DISABLE"; }

}  // namespace

// A negative id is turned away before the cast, which would make -1 into 4294967295. The pointer
// returned leads into dg_map itself, so it must not be used after the map changes;
// DriveGroupDelete clears that map.
const qrapi::MDDriveGroup* find_boot_dg_record(const QorinMDDrive* md_drive, int32_t dg_id) {
    if (md_drive == nullptr || dg_id < 0) return nullptr;
    auto it = md_drive->dg_map.find(static_cast<uint32_t>(dg_id));
    return it == md_drive->dg_map.end() ? nullptr : &it->second;
}

std::string rebuild_speed_text(qrapi::RebuildSpeed speed) {
    switch (speed) {
        case qrapi::RBS_LOW: return "low";
        case qrapi::RBS_NORMAL: return "normal";
        case qrapi::RBS_HIGH: return "high";
        case qrapi::RBS_EXTREME: return "extreme";
        default: return "(null)";
    }
}

// For id 3 the prefix is followed by "QORIN-MD-DG3". The "DG3" part is also the serial that
// fill_boot_dg_info builds on its own, so the two have to change together.
std::string boot_dg_nqn(int32_t dg_id) {
    return std::string(QORIN_DG_NQN_PREFIX) + QORIN_MD_MODEL + "-DG" + std::to_string(dg_id);
}

void fill_dg_abstract(QorinDriveGroup& dg, const CCManager* cc_mgr, qrapi::DriveGroupAbstract* out) {
    fill_raid_common(dg, cc_mgr, out);
}

// Compiles for a message only if it has setters of these names and a string map called attrs. The
// speeds and switches go into that map as texts, so its keys are part of what a client reads.
template <typename Msg>
void fill_dg_settings(QorinDriveGroup& dg, Msg* out) {
    auto& attrs = *out->mutable_attrs();
    attrs["rebuild_speed"] = rebuild_speed_text(dg.rebuild_speed);
    attrs["init_speed"] = rebuild_speed_text(dg.init_speed);
    attrs["cc_speed"] = rebuild_speed_text(dg.cc_speed);
    attrs["resync_speed"] = rebuild_speed_text(dg.resync_speed);
    attrs["copyback_speed"] = rebuild_speed_text(dg.copyback_speed);
    attrs["transform_speed"] = rebuild_speed_text(dg.transform_speed);
    attrs["auto_failover"] = enable_text(has_flag(dg, qrapi::DGF_AUTO_FAILOVER));
    // Either of the two SPDK flags is enough for ENABLE; the reply does not say which one is set.
    attrs["spdk_bdev"] = enable_text(has_flag(dg, qrapi::DGF_SPDK_EXTERNAL | qrapi::DGF_SPDK_INTERNAL));
    out->set_nqn(dg.nqn);
    out->set_vendor(dg.vendor);
    out->set_model(dg.model);
    out->set_serial(dg.serial);
    out->set_fw_rev(dg.fw_rev);
    out->set_strip_shift(dg.strip_shift);
    // The cur_ value comes from a live field and the saved_ value from the flags, so the reply can
    // show that they differ. The pd_vwc pair below works the same way.
    out->set_cur_vwc(dg.vwc_on);
    out->set_saved_vwc(has_flag(dg, qrapi::DGF_VWC_ON));
    out->set_journal_support(has_flag(dg, qrapi::DGF_HAS_JOURNAL_SPACE));
    out->set_journal_mode(dg.journal_mode);
    out->set_is_all_ssd(dg.is_all_ssd());
    out->set_cur_pd_vwc(dg.pd_vwc_on);
    out->set_saved_pd_vwc(has_flag(dg, qrapi::DGF_PD_VWC_ON));
    out->set_can_manual_online(dg.can_manual_online());
    out->set_is_pd_support_vwc(dg.pd_vwc_supported);
    out->set_is_pd_vwc_always_on(dg.pd_vwc_always_on);
    out->set_is_rescue_mode_enabled(has_flag(dg, qrapi::DGF_RESCUE));
    // Source and destination are named only while a copy runs, so a drive left over from an
    // earlier one is not reported. A missing drive gives -1 even during a run.
    const bool copyback = dg.copyback.running;
    out->set_copyback_src_pd_id(copyback && dg.copyback.src ? dg.copyback.src->pd_id : -1);
    out->set_copyback_dst_pd_id(copyback && dg.copyback.dst ? dg.copyback.dst->pd_id : -1);
    out->set_copyback_spare(dg.copyback.spare);
    out->set_support_write_uncor(dg.pd_support_wu);
}

// The template's body is in this source file, so other sources can link only against the message
// types instantiated here. A further type needs its own line.
template void fill_dg_settings(QorinDriveGroup& dg, qrapi::DriveGroupInfo* out);
template void fill_dg_settings(QorinDriveGroup& dg, qrapi::DriveGroup* out);

void fill_dg_info(QorinDriveGroup& dg, const CCManager* cc_mgr, qrapi::DriveGroupInfo* out) {
    fill_raid_common(dg, cc_mgr, out);
    fill_dg_settings(dg, out);
    // Set here and not in fill_dg_settings, so the other message filled by that template does not
    // get these two.
    out->set_is_pd_need_discard_zero(has_flag(dg, qrapi::DGF_PD_NEED_DISCARD_ZERO));
    out->set_is_readonly_mode_enabled(has_flag(dg, qrapi::DGF_READONLY));
}

void fill_md_dg_abstract(const QorinMDDriveGroup& dg, qrapi::DriveGroupAbstract* out) { fill_md_common(dg, out); }

void fill_md_dg_info(const QorinMDDriveGroup& dg, qrapi::DriveGroupInfo* out) {
    fill_md_common(dg, out);
    // Stands beside the uuid already filled in by the common part; DriveGroupExport finds an MD
    // group by that uuid, not by this one.
    out->set_md_uuid(dg.md_uuid);
}

void fill_boot_dg_abstract(const qrapi::MDDriveGroup& record, qrapi::DriveGroupState state,
                           qrapi::DriveGroupAbstract* out) {
    fill_boot_common(record, state, out);
    // fill_boot_common does not set these two; -1 says that no rebuild and no transform is
    // reported.
    out->set_rebuilding_dg_id(-1);
    out->set_transforming_vd_id(-1);
}

void fill_boot_dg_info(const qrapi::MDDriveGroup& record, qrapi::DriveGroupState state, qrapi::DriveGroupInfo* out) {
    fill_boot_common(record, state, out);
    // These are fixed values, except for the id inside the serial and the NQN: strip shift and
    // cache settings are not read from the record.
    out->set_strip_shift(0);
    out->set_model(QORIN_MD_MODEL);
    out->set_serial("DG" + std::to_string(record.id()));
    out->set_nqn(boot_dg_nqn(record.id()));
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
}
