// The managed-resources snapshot of the asynchronous API: every drive, controller, group, VD,
// exported and remote target and the consistency-check state, read from the live objects under the
// service mutex (plainly: nothing changes, nothing is committed). Streaming clients take it as the
// base that later change notices apply to. The boot-drive mirror's drives, group and arrays follow
// the managed ones in the same lists.
//
// Every handler waits while it is built, and clients fetch it after each change: it reads memory
// only, apart from each online controller's status fetch and the mirror's sysfs status.
#include "server/service/qorin_service.h"

#include "server/api/cc_state_info.h"
#include "server/api/drive_group_info.h"
#include "server/api/physical_drive_info.h"
#include "server/api/virtual_drive_info.h"

#include "server/controller/qorin_controller.h"
#include "server/dg/cc_manager.h"
#include "server/md/qorin_md_drive.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/gpu_nvme_dev.h"
#include "server/vd/nvme_fabric_target.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

// A missing id and an id whose entry holds no group both come back as null, so callers need one
// check only. The pointer is borrowed from the map and is good only while the service mutex keeps
// the group in place.
const QorinDriveGroup* find_group(const DGMap& dgs, int32_t dg_id) {
    auto it = dgs.find(dg_id);
    return it == dgs.end() ? nullptr : it->second.get();
}

// Binds each entry by reference and stores its address, so the sorted view copies no records. The
// pointers reach into the map passed in: it must outlive the result and stay unmodified while the
// result is used, and a temporary map would leave them dangling.
template <typename Map>
std::map<uint32_t, const typename Map::mapped_type*> sorted_refs(const Map& map) {
    std::map<uint32_t, const typename Map::mapped_type*> sorted;
    for (const auto& [key, value] : map) sorted.emplace(key, &value);
    return sorted;
}

// True when at least one bit of the mask is set, so a mask of several bits does not test that all
// of them are present.
bool has_flag(uint32_t flags, uint32_t flag) { return (flags & flag) != 0; }

// Fills one managed drive. dg may be null for a drive in no group, which leaves the group uuid and
// state unset, and targets is scratch space owned by the caller. The hotspare part comes last
// because it returns early; a field set after it would be lost when there is no hotspare manager.
void fill_pd(QorinPhysicalDrive& pd, const QorinDriveGroup* dg, const QorinHotspareManager* hotspares,
             const DGMap& dgs, std::set<int>& targets, qrapi::PhysicalDrive* out) {
    out->set_uuid(pd.uuid);
    out->set_pd_id(pd.pd_id);
    out->set_dg_id(pd.dg_id);
    out->set_slot_id(pd.slot_id);
    out->set_type(pd.pd_type);
    out->set_state(pd.state);
    if (dg != nullptr) {
        out->set_dg_uuid(dg->uuid);
        out->set_dg_state(dg->state);
    }
    out->set_guid(pd.guid);
    out->set_model(text_before_nul(pd.model));
    out->set_dev_path(pd.dev_path);
    out->set_serial(pd.serial);
    out->set_sector_num(pd.nr_sects);
    out->set_numa_node(pd.get_numa_node());
    out->set_vwc(pd.vwc);
    // These are offsets into the NVMe SMART / Health log: byte 5 is the percentage used, which the
    // standard allows to go beyond 100, and byte 0 is the critical warning bit field.
    out->set_wearout(pd.smart_log.bytes[5]);
    out->set_critical_warning(pd.smart_log.bytes[0]);
    out->set_lba_shift(static_cast<int32_t>(pd.lba_shift));

    // Only the group's own rebuild counts here: an MD member's array progress is not reported.
    const PDRebuildProgress progress = pd_group_rebuild_progress(dg, pd);
    out->set_rebuild_cur_pos(progress.cur_pos);
    out->set_rebuild_end_pos(progress.end_pos);
    out->set_rebuilding_dg_id(progress.rebuilding_dg_id);
    // An id of -1 means no rebuild, and the uuid is then 0. The uuid is taken from the drive's own
    // group, so it also stays 0 when that group was not found.
    out->set_rebuilding_dg_uuid(progress.rebuilding_dg_id != -1 && dg != nullptr ? dg->uuid : 0);
    out->set_estimate_time(progress.estimate_time);

    out->set_is_locating(has_flag(pd.flags, qrapi::PDF_LOCATING));
    out->set_vwc_always_on(has_flag(pd.flags, qrapi::PDF_VWC_ALWAYS_ON));
    out->set_support_discard_zero(has_flag(pd.flags, qrapi::PDF_DISCARD_ZERO_SUPPORTED));
    // Support needs both halves: the drive has the capability flag and the disable flag is not
    // set. A drive with both flags reports false.
    out->set_support_write_uncor(has_flag(pd.flags, qrapi::PDF_WRITE_UNCOR) &&
                                 !has_flag(pd.flags, qrapi::PDF_DISABLE_WRUNCOR));
    out->set_assumed_clean(has_flag(pd.flags, qrapi::PDF_UNSAFE_ACTION_TAKEN));

    if (hotspares == nullptr) return;
    hotspares->get_target_dgs(pd.guid, targets);
    for (int id : targets) {  // ascending: -1 (global) first
        // A global hotspare reports the flag alone: with targets {-1, 3} the loop stops at -1 and
        // group 3 is not listed. With {2, 5} the uuids of groups 2 and 5 are added, and an id that
        // no longer finds a group is skipped.
        if (id == -1) {
            out->set_is_global_hotspare(true);
            break;
        }
        if (const QorinDriveGroup* target = find_group(dgs, id)) out->add_hotspares(target->uuid);
    }
}

// Builds the same message as fill_pd, but from the mirror's stored record and status, since a boot
// drive has no QorinPhysicalDrive here. The map key serves both as the slot number and as the
// index of the member's state, so it must be the member number and not the drive id.
void fill_boot_member(const QorinMDDrive& md_drive, uint32_t key, const qrapi::MDPhysicalDrive& record,
                      const MdStatus& status, qrapi::PhysicalDrive* out) {
    out->set_uuid(record.uuid());
    out->set_pd_id(record.id());
    out->set_dg_id(record.dg_id());
    out->set_guid(record.guid());
    out->set_slot_id(static_cast<int32_t>(key));
    // The capacity is in bytes and the field counts 512-byte sectors: 1048576 bytes >> 9 gives
    // 2048.
    out->set_sector_num(record.capacity() >> 9);
    out->set_model(text_without_trailing_blanks(record.model()));
    // No SMART data is read for boot drives, so -1 marks the wear as unknown; 0 would read as an
    // unworn drive.
    out->set_wearout(-1);
    out->set_state(md_member_state(status, static_cast<int32_t>(key)));
    // The GUID is stored padded; sysfs has it without the blanks.
    std::string devpath;
    if (md_drive.get_devpath_by_guid(text_without_trailing_blanks(record.guid()), devpath) == 0) {
        out->set_dev_path(devpath);
        out->set_numa_node(md_drive.get_numa_node(devpath));
    } else {
        // Without a device path there is nothing to look the node up by, so -1 is reported and the
        // path stays unset. The drive itself is still listed.
        out->set_numa_node(-1);
    }
}

// Fills one managed group from its live object. References to other objects go out as uuids, and
// cc_mgr may be null, in which case both consistency-check flags are false.
void fill_dg(QorinDriveGroup& dg, const ControllerMap& ctlrs, const CCManager* cc_mgr, qrapi::DriveGroup* out) {
    out->set_uuid(dg.uuid);
    out->set_dg_id(dg.dg_id);
    out->set_mode(dg.mode);
    out->set_state(dg.state);
    out->set_block_num(dg.block_num);
    out->set_free_block_num(dg.get_free_block_num());
    out->set_used_block_num(dg.get_used_block_num());
    out->mutable_pd_uuids()->Reserve(static_cast<int>(dg.members.size()));
    // An empty member position is sent as 0 and not skipped, so the index in the list still
    // matches the index in the group: members {A, none, C} give {A, 0, C}.
    for (const auto& pd : dg.members) out->add_pd_uuids(pd ? pd->uuid : 0);
    out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
    fill_dg_settings(dg, out);
    out->set_sync_cur_pos(dg.sync_pos);
    out->set_sync_end_pos(dg.get_sync_end_pos());
    // A non-zero end of the rebuild rate is what marks a rebuild in progress; with an end of 0 the
    // uuid is 0 as well.
    out->set_rebuilding_dg_uuid(dg.rebuild_rate.end != 0 ? dg.uuid : 0);
    out->set_estimate_time(estimate_seconds(dg.rebuild_rate.estimate_time()));
    out->set_cc_running(cc_mgr != nullptr && cc_mgr->is_dg_running_cc(dg.dg_id));
    out->set_cc_error(cc_mgr != nullptr && cc_mgr->has_cc_error(dg.dg_id));
    // The sign is tested before the cast, because -1 would turn into key 4294967295. A preference
    // for a controller that is not in the map leaves the field unset.
    if (dg.prefer_controller >= 0) {
        auto preferred = ctlrs.find(static_cast<uint32_t>(dg.prefer_controller));
        if (preferred != ctlrs.end() && preferred->second) out->set_prefer_cx(preferred->second->uuid);
    }
    out->set_running_cx(dg.ctlr ? dg.ctlr->uuid : 0);
    out->set_copyback_running(dg.copyback.running);
    const bool transforming = has_flag(dg.flags, qrapi::DGF_TRANSFORMING);
    out->set_transform_running(transforming);
    out->set_transforming_vd_id(dg.get_transforming_vd_id());
    out->set_assumed_clean(has_flag(dg.flags, qrapi::DGF_UNSAFE_ACTION_TAKEN));
}

// Fills a mirror group in the same message as a managed one. The arrays' state comes from the
// status passed in, the rest from the stored record or from constants.
void fill_boot_dg(const QorinMDDrive& md_drive, const qrapi::MDDriveGroup& record, const MdStatus& status,
                  qrapi::DriveGroup* out) {
    out->set_uuid(record.uuid());
    out->set_dg_id(record.id());
    out->set_mode(record.mode_v2());
    out->set_state(status.state);
    // Bytes become 4096-byte blocks: 1048576 >> 12 gives 256. The whole capacity counts as used,
    // which is why the free count below is 0.
    out->set_block_num(record.capacity() >> 12);
    out->set_used_block_num(record.capacity() >> 12);
    out->set_free_block_num(0);
    out->set_strip_shift(0);
    // A protobuf map has no order of its own: the members ascending, as the listings have them.
    const std::map<uint32_t, std::string> members(record.pds().begin(), record.pds().end());
    for (const auto& [member, guid] : members) {
        // The mirror keeps the records and the group consistent; a member without a drive record
        // has no uuid to report and is left out.
        auto found = md_drive.pd_map.find(member);
        // The list is compacted here, unlike in fill_dg, so a position in it is not a member
        // number once a record is absent.
        if (found != md_drive.pd_map.end()) out->add_pd_uuids(found->second.uuid());
    }
    out->set_model(QORIN_MD_MODEL);
    out->set_serial("DG" + std::to_string(record.id()));
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
    out->set_prefer_cx(0);
}

// Fills one managed drive of a group. The transform values are worked out once per group by the
// caller and are the same for its VDs; only the progress is computed from this VD's own position.
void fill_vd(QorinDriveGroup& dg, GPUNVMeDev& vd, bool transforming, int32_t transforming_vd_id,
             uint64_t estimate, uint32_t data_pds, qrapi::VirtualDrive* out) {
    out->set_uuid(vd.uuid);
    out->set_vd_id(vd.vd_id);
    out->set_dg_id(vd.dg_id);
    out->set_block_num(vd.block_num);
    out->set_serial(vd.serial);
    out->set_dg_uuid(dg.uuid);
    // The name is built from the group's NQN and both ids, for example "<nqn>:dg2vd5" for VD 5 of
    // group 2.
    out->set_subsys_name(dg.nqn + ":dg" + std::to_string(dg.dg_id) + "vd" + std::to_string(vd.vd_id));
    out->set_vd_state(vd_state(vd));
    out->set_cache_state(vd.get_sc_state());
    // A VD with a backend shows its own path with the description in parentheses and names the
    // backend's uuid. One without a backend gets a display path that depends on whether SPDK has
    // taken the group over.
    if (vd.backend_vd != nullptr) {
        out->set_dev_path(vd.dev_path + " (" + vd.description + ")");
        out->set_backend_uuid(vd.backend_vd->uuid);
    } else {
        out->set_dev_path(vd.get_display_dev_path(dg.spdk_took_over));
    }
    if (vd.cache_vd != nullptr) out->set_cache_uuid(vd.cache_vd->uuid);
    for (const auto& [id, target] : vd.exported_targets)
        if (target) out->add_et_uuids(target->uuid);  // a stored id not bound to a live target has none
    out->set_transform_running(transforming);
    // Outside a transform these three fields stay unset, so a reader has to check
    // transform_running before using them.
    if (transforming) {
        out->set_transforming_vd_id(transforming_vd_id);
        out->set_transform_estimate_time(estimate);
        out->set_sync_status(transform_progress(vd.transformed_pos, vd.block_num, data_pds));
    }
}

void fill_boot_vd(const QorinMDDrive& md_drive, const qrapi::MDDriveGroup& dg, const qrapi::MDVirtualDrive& record,
                  const MdStatus& status, qrapi::VirtualDrive* out) {
    out->set_uuid(record.uuid());
    out->set_vd_id(record.id());
    out->set_dg_id(record.dg_id());
    out->set_dg_uuid(dg.uuid());
    out->set_block_num(record.capacity() >> 12);
    auto info = status.md_infos.find(record.id());
    // An array absent from the status still appears in the list, but with its state and sync
    // progress unset.
    if (info != status.md_infos.end()) {
        out->set_vd_state(info->second.state);
        out->set_sync_status(info->second.sync_percent);
    }
    std::string devpath;
    if (md_drive.get_devpath_by_md_uuid(record.md_uuid(), devpath) == 0) out->set_dev_path(devpath);
}

// The CC state as CCDescribe reports it, in the snapshot's shape: the tasks of controllers that no
// longer exist are left out, the others name their controller's uuid.
void convert_cc_state(const qrapi::CCDescribeReply& state, const ControllerMap& ctlrs, qrapi::ConsistencyCheck* out) {
    qrapi::ConsistencyCheckSetting* setting = out->mutable_setting();
    setting->set_schedule_mode(state.schedule_mode());
    setting->set_schedule_base_epoch(state.schedule_base_epoch());
    setting->set_next_schedule_epoch(state.next_schedule_epoch());
    setting->set_cc_policy(state.cc_policy());
    *setting->mutable_excluded_dg_ids() = state.excluded_dgs();
    *setting->mutable_excluded_dg_uuids() = state.excluded_dg_uuids();

    auto& tasks = *out->mutable_cur_tasks();
    for (const auto& [key, task] : state.cur_tasks()) {
        auto ctlr = ctlrs.find(static_cast<uint32_t>(task.ctlr_id()));
        // A negative id is rejected here, after the look-up with the cast value, which reads
        // nothing through the iterator. The test must stay ahead of tasks[key], because that
        // expression inserts an entry and a skipped task would then show up empty.
        if (task.ctlr_id() < 0 || ctlr == ctlrs.end() || !ctlr->second) continue;
        qrapi::ConsistencyCheckTaskInfo& entry = tasks[key];
        entry.set_running(task.running());
        entry.set_manual(task.manual());
        entry.set_ctlr_id(task.ctlr_id());
        entry.set_ctlr_uuid(ctlr->second->uuid);
        entry.set_started_epoch(task.started_epoch());
        entry.set_end_epoch(task.end_epoch());
        entry.set_policy(task.policy());
        entry.set_cur_idx(task.cur_idx());
        for (const qrapi::CCSubTask& sub : task.sub_tasks()) {
            qrapi::ConsistencyCheckSubTask* copy = entry.add_sub_tasks();
            copy->set_dg_id(sub.dg_id());
            copy->set_dg_uuid(sub.dg_uuid());
            copy->set_cur_pos(sub.cur_pos());
            copy->set_end_pos(sub.end_pos());
            copy->set_started_epoch(sub.started_epoch());
            copy->set_end_epoch(sub.end_epoch());
            copy->set_aborted(sub.aborted());
            copy->set_nr_cc_errors(sub.nr_cc_errors());
            copy->set_nr_ic_errors(sub.nr_ic_errors());
            copy->set_estimate_time(sub.estimate_time());
        }
    }
}

}  // namespace

int QorinService::get_managed_resources(qrapi::ManagedResourcesInfo* reply) {
    // One hold of the lock covers all seven steps, so the uuids that link drives, groups, VDs and
    // targets describe the same moment. Released in between, a drive could name a group that the
    // group list no longer has.
    std::lock_guard lock(state_lock.plain());
    attach_managed_pds(reply);
    attach_managed_cxs(reply);
    attach_managed_dgs(reply);
    attach_managed_vds(reply);
    attach_managed_ets(reply);
    attach_managed_rts(reply);
    attach_managed_cc(reply);
    return 0;
}

void QorinService::attach_managed_pds(qrapi::ManagedResourcesInfo* info) {
    auto* out = info->mutable_pds();
    out->Reserve(static_cast<int>(pds.size() + (md_drive ? md_drive->pd_map.size() : 0)));
    std::set<int> targets;  // reused: one hotspare look-up per drive
    for (const auto& [guid, pd] : pds) {
        if (!pd) continue;
        fill_pd(*pd, find_group(dgs, pd->dg_id), hotspare_mgr.get(), dgs, targets, out->Add());
    }
    // Leaving before the status is read spares the sysfs access when the mirror has no drives.
    // Below, a single status serves all members, so their states belong together.
    if (!md_drive || md_drive->pd_map.empty()) return;
    const MdStatus status = md_drive->get_status();
    for (const auto& [key, record] : md_drive->pd_map) fill_boot_member(*md_drive, key, record, status, out->Add());
}

void QorinService::attach_managed_cxs(qrapi::ManagedResourcesInfo* info) {
    for (const auto& [id, ctlr] : ctlrs) {
        if (!ctlr) continue;
        qrapi::Controller* out = info->add_cxs();
        out->set_id(static_cast<int32_t>(ctlr->id));
        out->set_uuid(ctlr->uuid);
        out->set_gpu_uuid(ctlr->uuid_str);
        out->set_fullname(ctlr->fullname);
        out->set_sn(ctlr->serial);
        out->set_state(ctlr->reported_state());
        out->set_numa_node(ctlr->reported_numa_node());
        // A controller that is not online, or whose core does not answer, reports zeros.
        qrapi::GdevStatus status;
        // Clearing after a failed fetch drops whatever the call may have filled in before it
        // failed.
        if (ctlr->fetch_status(status) != 0) status.Clear();
        out->set_temperature(status.temperature());
        out->set_fan_speed(status.fan_speed());
        out->set_fan_support(status.fan_support());
        out->set_temp_support(status.temp_support());
    }
}

void QorinService::attach_managed_dgs(qrapi::ManagedResourcesInfo* info) {
    auto* out = info->mutable_dgs();
    out->Reserve(static_cast<int>(dgs.size() + (md_drive ? md_drive->dg_map.size() : 0)));
    for (const auto& [id, dg] : dgs)
        if (dg) fill_dg(*dg, ctlrs, cc_mgr.get(), out->Add());
    if (!md_drive) return;
    for (const auto& [id, record] : md_drive->dg_map) fill_boot_dg(*md_drive, record, md_drive->get_status(), out->Add());
}

void QorinService::attach_managed_vds(qrapi::ManagedResourcesInfo* info) {
    auto* out = info->mutable_vds();
    for (const auto& [id, dg] : dgs) {
        if (!dg || dg->vds.empty()) continue;
        out->Reserve(out->size() + static_cast<int>(dg->vds.size()));
        const bool transforming = has_flag(dg->flags, qrapi::DGF_TRANSFORMING);
        // Both values are asked for only while the flag is set; the zeros used otherwise never
        // reach the reply, since fill_vd skips them.
        const int32_t transforming_vd_id = transforming ? dg->get_transforming_vd_id() : 0;
        const uint64_t estimate = transforming ? estimate_seconds(dg->rebuild_rate.estimate_time()) : 0;
        const uint32_t data_pds = QorinDriveGroup::get_data_pd_num(dg->mode, static_cast<uint32_t>(dg->members.size()));
        for (auto& [vd_id, vd] : dg->vds)
            fill_vd(*dg, vd, transforming, transforming_vd_id, estimate, data_pds, out->Add());
    }
    if (!md_drive) return;
    for (const auto& [dg_id, record] : md_drive->dg_map) {
        // A protobuf map has no order of its own: the VDs ascending.
        const std::map<uint32_t, const qrapi::MDVirtualDrive*> vds = sorted_refs(record.vds());
        for (const auto& [vd_key, vd] : vds) fill_boot_vd(*md_drive, record, *vd, md_drive->get_status(), out->Add());
    }
}

void QorinService::attach_managed_ets(qrapi::ManagedResourcesInfo* info) {
    for (const auto& [id, target] : exported_targets) {
        if (!target) continue;
        qrapi::ExportTarget* out = info->add_ets();
        out->set_et_id(target->id);
        out->set_uuid(target->uuid);
        out->set_port_id(target->port_id);
        out->set_trans_type(target->trans_type);
        out->set_addr_fam(target->addr_fam);
        out->set_srvc_id(target->srvc_id);
        out->set_interface(target->interface);
        out->set_ip(target->ip);
        // The export list has its own mutex, taken while the service mutex is already held. Code
        // that needs both must take them in this order or it can deadlock. The lock ends with each
        // iteration, so two targets are never locked at once here.
        std::lock_guard<std::mutex> g(target->mutex);
        for (const GPUNVMeDev* vd : target->exported) out->add_subsystem_uuids(vd->uuid);
    }
}

void QorinService::attach_managed_rts(qrapi::ManagedResourcesInfo* info) {
    for (const auto& [id, target] : remote_targets) {
        if (!target) continue;
        qrapi::RemoteTarget* out = info->add_rts();
        out->set_rt_id(id);
        out->set_uuid(target->get_uuid());
        out->set_trans_type(target->get_trans_type());
        out->set_trans_addr(target->get_trans_addr());
        out->set_addr_fam(target->get_addr_fam());
        out->set_srvc_id(target->get_srvc_id());
        auto& map = *out->mutable_nqn_ns_wwids();
        for (const auto& [nqn, wwids] : target->get_nqn_ns_wwids()) {
            // The entry is created before its wwids are added, so a subsystem with no namespaces
            // is still reported, with an empty list.
            qrapi::NqnNamespace& ns = map[nqn];
            for (const std::string& wwid : wwids) ns.add_wwids(wwid);  // a std::set: ascending
        }
    }
}

void QorinService::attach_managed_cc(qrapi::ManagedResourcesInfo* info) {
    qrapi::ConsistencyCheck* out = info->mutable_cc_info();
    // Touching the setting makes the sub-message present even when the function returns on the
    // next line, so clients see an empty setting and not a missing one.
    out->mutable_setting();
    if (!cc_mgr) return;
    qrapi::CCDescribeReply state;
    // The state is gathered in the CCDescribe reply first and then converted, so both calls share
    // one source and a new field has to be added to convert_cc_state to appear here.
    fill_cc_state(*this, *cc_mgr, &state);
    convert_cc_state(state, ctlrs, out);
}
