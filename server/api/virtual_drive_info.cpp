/*
 * Translates the three kinds of VD into the same two reply messages, the short abstract of the
 * listing and the fuller info of the description. The RAID pair shares one template for the fields
 * both messages have; the partition and boot pairs read their group, partition or stored record
 * directly. Each filler writes into a message the caller has already made and reports no error:
 * what can't be found becomes an empty path, an unknown state, a zero or -1. The info fillers
 * leave the group and VD ids to the caller.
 */
#include "server/api/virtual_drive_info.h"

#include "server/api/physical_drive_info.h"

#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/vd/exported_target.h"
#include "server/vd/gpu_nvme_dev.h"

#include <charconv>
#include <string>

// The callback supplies the group's part of the answer, and a VD without a group counts as unknown
// instead of dereferencing a null pointer.
qrapi::DriveGroupState vd_state(const GPUNVMeDev& vd) {
    return vd.get_state([](const GPUNVMeDev& v) { return v.dg != nullptr ? v.dg->state : qrapi::DGS_UNKNOWN; });
}

namespace {

// A template because the two reply messages are separate protobuf types that merely have setters
// of the same names; a field added here must exist in both.
template <typename Msg>
void fill_raid_common(QorinDriveGroup& dg, GPUNVMeDev& vd, Msg* out) {
    out->set_block_num(vd.block_num);
    out->set_state(vd_state(vd));
    out->set_sc_state(vd.get_sc_state());
    out->set_flags(vd.flags);
    out->set_uuid(vd.uuid);
    // The running flag belongs to the group, so each of its VDs reports it, while progress and
    // remaining time below depend on the VD's own flag.
    const bool transforming = (dg.flags & qrapi::DGF_TRANSFORMING) != 0;
    out->set_transform_running(transforming);
    out->set_transforming_vd_id(transforming ? dg.get_transforming_vd_id() : -1);
    // For a VD that isn't transforming, neither field is set and both keep the protobuf default of
    // 0.
    if (vd.transforming) {
        const uint32_t data = QorinDriveGroup::get_data_pd_num(dg.mode, static_cast<uint32_t>(dg.members.size()));
        out->set_sync_status(transform_progress(vd.transformed_pos, vd.block_num, data));
        out->set_estimate_time(estimate_seconds(dg.rebuild_rate.estimate_time()));
    }
}

std::string md_partition_path(const QorinMDDriveGroup& dg, const qorin_os_md_partition_info& partition) {
    return "/dev/md" + dg.md_info.devname + "p" + partition.partition;
}

std::string boot_vd_path(const QorinMDDrive& md_drive, const qrapi::MDVirtualDrive& record) {
    std::string path;
    // On failure the path is cleared, so the reply shows an empty path and not whatever the lookup
    // may have left in it.
    if (md_drive.get_devpath_by_md_uuid(record.md_uuid(), path) != 0) path.clear();
    return path;
}

// The result points into the caller's status, so it must not outlive it; null means the status has
// no array under this VD id.
const MDInfo* boot_vd_md_info(const qrapi::MDVirtualDrive& record, const MdStatus& status) {
    auto it = status.md_infos.find(record.id());
    return it == status.md_infos.end() ? nullptr : &it->second;
}

}  // namespace

// With 1000 blocks on 4 data drives each drive holds 250, so position 50 gives 20 percent. With 3
// blocks on 4 drives the quotient is 0, and returning early avoids the division by it.
float transform_progress(uint64_t transformed_pos, uint64_t block_num, uint32_t data_pd_num) {
    const uint64_t per_drive = data_pd_num == 0 ? 0 : block_num / data_pd_num;
    if (per_drive == 0) return 0;
    return static_cast<float>(transformed_pos) * 100.0f / static_cast<float>(per_drive);
}

void fill_vd_abstract(QorinDriveGroup& dg, GPUNVMeDev& vd, qrapi::VirtualDriveAbstract* out) {
    out->set_dg_id(vd.dg_id);
    out->set_vd_id(vd.vd_id);
    out->set_dev_path(vd.get_display_dev_path(dg.spdk_took_over));
    out->set_exported(!vd.exported_targets.empty());
    fill_raid_common(dg, vd, out);
}

void fill_vd_info(QorinDriveGroup& dg, GPUNVMeDev& vd, qrapi::VirtualDriveInfo* out) {
    out->set_serial(vd.serial);
    // With a backend VD the text is the path followed by the description in parentheses, so
    // clients can't take this field as a bare path.
    if (vd.backend_vd != nullptr)
        out->set_dev_path(vd.dev_path + " (" + vd.description + ")");
    else
        out->set_dev_path(vd.get_display_dev_path(dg.spdk_took_over));
    for (const auto& [id, target] : vd.exported_targets) {
        if (!target) continue;  // not bound to a live target
        qrapi::ExportedTargetInfo* info = out->add_exported_targets();
        info->set_id(target->id);
        info->set_uuid(target->uuid);
        info->set_trans_type(target->trans_type);
        info->set_addr_fam(target->addr_fam);
        info->set_srvc_id(target->srvc_id);
        info->mutable_iface_ip()->set_interface(target->interface);
        info->mutable_iface_ip()->set_ip(target->ip);
    }
    out->set_cache_uuid(vd.cache_vd != nullptr ? vd.cache_vd->uuid : 0);
    out->set_backend_uuid(vd.backend_vd != nullptr ? vd.backend_vd->uuid : 0);
    fill_raid_common(dg, vd, out);
}

int32_t md_partition_vd_id(const qorin_os_md_partition_info& partition) {
    const std::string& text = partition.partition;
    int32_t id = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Both checks are needed: from_chars accepts a leading number and stops, so "1p" parses as 1
    // without an error and only the end pointer reveals the rest. "12" gives 12.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return -1;
    return id;
}

void fill_md_partition_abstract(const QorinMDDriveGroup& dg, const qorin_os_md_partition_info& partition,
                                qrapi::VirtualDriveAbstract* out) {
    out->set_dg_id(dg.dg_id);
    out->set_vd_id(md_partition_vd_id(partition));
    // Partition sizes are divided by 8 and boot capacities by 4096 before they go into the same
    // block count field, so the two shifts are not interchangeable.
    out->set_block_num(partition.size >> 3);
    out->set_dev_path(md_partition_path(dg, partition));
    out->set_state(dg.state);
    out->set_transforming_vd_id(0);
}

void fill_md_partition_info(const QorinMDDriveGroup& dg, const qorin_os_md_partition_info& partition,
                            qrapi::VirtualDriveInfo* out) {
    out->set_block_num(partition.size >> 3);
    out->set_dev_path(md_partition_path(dg, partition));
    out->set_state(dg.state);
    out->set_serial(dg.md_uuid);
}

void fill_boot_vd_abstract(const QorinMDDrive& md_drive, const qrapi::MDVirtualDrive& record, const MdStatus& status,
                           qrapi::VirtualDriveAbstract* out) {
    const MDInfo* info = boot_vd_md_info(record, status);
    out->set_dg_id(record.dg_id());
    out->set_vd_id(record.id());
    out->set_block_num(record.capacity() >> 12);
    out->set_dev_path(boot_vd_path(md_drive, record));
    out->set_state(info != nullptr ? info->state : qrapi::DGS_UNKNOWN);
    out->set_uuid(record.uuid());
    out->set_sync_status(info != nullptr ? info->sync_percent : 0);
    out->set_transforming_vd_id(-1);
}

void fill_boot_vd_info(const QorinMDDrive& md_drive, const qrapi::MDVirtualDrive& record, const MdStatus& status,
                       qrapi::VirtualDriveInfo* out) {
    const MDInfo* info = boot_vd_md_info(record, status);
    out->set_block_num(record.capacity() >> 12);
    out->set_dev_path(boot_vd_path(md_drive, record));
    out->set_state(info != nullptr ? info->state : qrapi::DGS_UNKNOWN);
    out->set_serial(record.md_uuid());
    out->set_uuid(record.uuid());
    out->set_sync_status(info != nullptr ? info->sync_percent : 0);
}

const char* md_vd_state_text(qrapi::DriveGroupState state) {
    static const char* const texts[] = {"offline", "optimal", "degraded", "partially degraded", "recovery",
                                        "failed",  "init",    "resync",   "rescue"};
    // The table follows the enum's numeric order from 1, so state 2 reads index 1, "optimal", and
    // state 0 gives index -1. A new state needs its text in place and a larger bound.
    const int index = static_cast<int>(state) - 1;
    return index >= 0 && index < 9 ? texts[index] : "unknown";
}
