// The management side of the background tasks the core daemon runs for a group: rebuild, resync
// and initialization, copyback and transform. The core reports their progress; here it is applied
// to the group and its members, and the tasks are armed, ended and aborted.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/cc_manager.h"
#include "server/dg/dg_alloc_meta.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "server/config/event_types.h"
#include "server/config/metadata_layout.h"
#include "server/config/qorin_config.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

namespace {

// Every task type the group applies; consistency checks have their own manager.
constexpr uint32_t REBUILD_STATUS_MASK = qrapi::RBT_REBUILD | qrapi::RBT_RESYNC | qrapi::RBT_INIT | qrapi::RBT_ZERO |
                                         qrapi::RBT_COPYBACK | qrapi::RBT_TRANSFORM;
constexpr uint32_t SYNC_FLAGS = qrapi::DGF_INIT | qrapi::DGF_RESYNC | qrapi::DGF_ZERO_INIT;

std::string join_indexes(const google::protobuf::RepeatedField<uint32_t>& list) {
    std::string out;
    for (uint32_t idx : list) {
        if (!out.empty()) out.push_back(',');
        out.append(std::to_string(idx));
    }
    return out;
}

}  // namespace

// ---- Progress reports ----

uint32_t QorinDriveGroup::check_rebuild_status() {
    // The return value is 0 when there is no report, the report is ignored or the task still runs.
    // It is the task type only once the end has been reached and applied.
    qrcore::GdevRebuildStatus st;
    if (!ctlr || ctlr->core_status.pop_rebuild_status(static_cast<uint32_t>(dg_id), REBUILD_STATUS_MASK, st) != 0)
        return 0;
    const uint32_t type = st.rebuild_type();
    const uint64_t pos = st.rebuild_pos(), end = st.end_pos();
    // The positions are the core's: one past the end would be stored and never complete.
    if (!(type & qrapi::RBT_TRANSFORM) && pos > end) {
        spdlog::error("DG{}: ignored rebuild status type {} at {} beyond its end {}", dg_id, type, pos, end);
        return 0;
    }
    // After `reset_rebuild` the first report fixes the type. If a later one differs, the core's
    // type wins and the rate is reset, since its samples belong to another task.
    if (rebuild_type == 0) rebuild_type = type;
    if (rebuild_type != type) {
        spdlog::error("DG{}: Rebuild type changed unexpectedly {}=>{}", dg_id, rebuild_type, type);
        rebuild_rate.reset();
        rebuild_type = type;
    }
    rebuild_rate.update_progress(pos, end);

    const std::vector<uint32_t> idx_list(st.pd_idx_list().begin(), st.pd_idx_list().end());
    if (type & qrapi::RBT_TRANSFORM) {
        // The core's position is divided by 8 before it is compared with the VD's stripe total: a
        // report of 8000 becomes 1000. Only a result of 1, meaning this VD has just finished, goes
        // on to the group's own flag.
        if (update_transform_status(static_cast<int32_t>(st.vd_id()), pos / 8) != 1) return 0;
        clear_need_transform();
        request_revalidate();
        return rebuild_type;
    }
    if (type & (qrapi::RBT_RESYNC | qrapi::RBT_INIT)) {
        // The position is stored before the end is tested, so unfinished reports move it too. A
        // position past the end was refused above, so unequal here means the sync still runs.
        set_sync_pos(pos, idx_list);
        if (pos != end) return 0;
        finish_sync();
        request_revalidate();
        return rebuild_type;
    }
    if (type & qrapi::RBT_COPYBACK) {
        // The destination's place follows the members; any other index is the core's fault.
        if (idx_list.size() != 1 || idx_list[0] != members.size()) {
            spdlog::error("DG{}: unexpected copyback status indexes {}", dg_id, join_indexes(st.pd_idx_list()));
            return 0;
        }
        // A report can arrive after the copyback was aborted or finished, and then it must not
        // touch any drive.
        if (!copyback.running) return 0;
        if (pos == end) {
            finish_copyback(false);
            request_revalidate();
            return rebuild_type;
        }
        if (copyback.dst && copyback.dst->state == qrapi::PDS_REBUILD) copyback.dst->update_rebuild_pos(pos);
        return 0;
    }
    if (type & qrapi::RBT_REBUILD) {
        const bool done = pos == end;
        for (uint32_t idx : idx_list) {
            // An index outside the group is skipped on its own; the other members in the same
            // report are still updated.
            if (idx >= members.size()) continue;
            const auto& pd = members[idx];
            // The last report finishes each listed member that is active, while an intermediate
            // one moves only members in REBUILD. A member lost during the rebuild is therefore not
            // marked as finished.
            if (done && ActivePDState(pd->state))
                pd->finish_rebuild();
            else if (!done && pd->state == qrapi::PDS_REBUILD)
                pd->update_rebuild_pos(pos);
        }
        if (!done) return 0;
        request_revalidate();
        return rebuild_type;
    }
    // Of the task types in the mask, only RBT_ZERO is left at this point. Its intermediate
    // positions change nothing in the group beyond the rate; only its end triggers a revalidation.
    if (pos != end) return 0;
    request_revalidate();
    return rebuild_type;
}

// Ends a resync or initialization. The three sync flags go together, with a single persist and
// only if one was set. Members still in REBUILD are finished as well, and the group's recorded
// consistency-check error is cleared because the sync has covered it to the end.
void QorinDriveGroup::finish_sync() {
    set_sync_pos(SYNC_DONE);
    if (flags & SYNC_FLAGS) {
        change_flags(SYNC_FLAGS, false);
        persist();
    }
    for (const auto& pd : members)
        if (pd->state == qrapi::PDS_REBUILD) pd->finish_rebuild();
    if (auto cc = CCManager::get_instance()) cc->clear_cc_error(dg_id);
}

// ---- Arming a resync or a journal replay ----

void QorinDriveGroup::set_resync() {
    // The position goes back to 0 even when the function returns on the next line, so a group
    // already flagged for INIT or RESYNC starts over. RAID0 has no redundancy to resync and never
    // gets the flag here.
    sync_pos = 0;
    if ((flags & (qrapi::DGF_INIT | qrapi::DGF_RESYNC)) || mode == qrapi::DGM_RAID0) return;
    change_flags(qrapi::DGF_RESYNC, true);
    persist();
}

// Chooses between journal replay and a full resync. A nonzero journal mask wins: with 0x5 active,
// 0x5 is saved and no resync is armed even if the group is DIRTY. The rebuild journal mask is
// saved in both cases, and a zero mask leaves the earlier saved value alone.
void QorinDriveGroup::trigger_replay_or_resync() {
    if (active_rebuild_journal_pdmask != 0) saved_rebuild_journal_pdmask = active_rebuild_journal_pdmask;
    if (active_journal_pdmask != 0) {
        saved_journal_pdmask = active_journal_pdmask;  // the journal is replayed instead
        return;
    }
    if (flags & qrapi::DGF_DIRTY) set_resync();
}

// Claims the group's single task slot. Asking again for the same type succeeds; another type gets
// -EINVAL until `reset_rebuild` frees the slot.
int QorinDriveGroup::set_rebuild_type(uint32_t type) {
    if (rebuild_type == 0) rebuild_type = type;
    return rebuild_type == type ? 0 : -EINVAL;
}

void QorinDriveGroup::reset_rebuild() {
    rebuild_type = 0;
    rebuild_rate.reset();
}

// ---- Copyback ----

bool QorinDriveGroup::is_valid_state_for_copyback(qrapi::DriveGroupState dg_state,
                                                  qrapi::PhysicalDriveState pd_state) {
    // The group must be exactly OPTIMAL, so one in DGS_RESYNC does not qualify.
    return dg_state == qrapi::DGS_OPTIMAL && pd_state == qrapi::PDS_REBUILD;
}

// Starts the group's only copyback; a second is refused with -EEXIST. Both drives must be
// non-null, and the source must be a member, matched by guid. `spare` is kept for
// `finish_copyback`, which may give an aborted copyback's destination to a failed member.
int QorinDriveGroup::set_copyback(std::shared_ptr<QorinPhysicalDrive> dst, std::shared_ptr<QorinPhysicalDrive> src,
                                  bool spare) {
    if (copyback.running) return -EEXIST;
    const bool member =
        std::any_of(members.begin(), members.end(), [&](const auto& pd) { return pd && pd->guid == src->guid; });
    if (!member) return -ENODEV;
    copyback.running = true;
    copyback.src = src;
    copyback.dst = dst;
    copyback.spare = spare;
    dst->set_copyback_dst(dg_id);
    persist();
    request_revalidate();
    log_event(TQ_RAID_DG_COPYBACK_STARTED,
              {{"dg_id", std::to_string(dg_id)}, {"src_pd", src->pdid_str}, {"dst_pd", dst->pdid_str}});
    return 0;
}

// Call this only while a copyback runs and before `clear_copyback`. A source no longer among the
// members is treated as a broken invariant and ends in a bugcheck, not an error code.
uint32_t QorinDriveGroup::get_idx_of_copyback_src_pd() const {
    if (!copyback.running || !copyback.src) qorin_bugcheck("get_idx_of_copyback_src_pd", __LINE__);
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i] && members[i]->guid == copyback.src->guid) return static_cast<uint32_t>(i);
    qorin_bugcheck("get_idx_of_copyback_src_pd", __LINE__);
}

void QorinDriveGroup::clear_copyback() {
    if (!copyback.running) return;
    // The destination is held locally because the reset on the next line drops the task's
    // reference to it. Nothing is persisted here; that is left to the caller.
    auto dst = copyback.dst;
    copyback = CopybackTask{};
    if (dst) dst->unset_copyback_dst();
}

void QorinDriveGroup::abort_copyback_from(const QorinPhysicalDrive& src) {
    if (!copyback.running || !copyback.src || copyback.src->guid != src.guid) return;
    // The event's fields are gathered first, since `clear_copyback` empties the task they are read
    // from.
    const std::map<std::string, std::string> keys{
        {"dg_id", std::to_string(dg_id)}, {"src_pd", src.pdid_str}, {"dst_pd", copyback.dst ? copyback.dst->pdid_str : ""}};
    clear_copyback();
    log_event(TQ_RAID_DG_COPYBACK_ABORTED, keys);
}

int QorinDriveGroup::finish_copyback(bool aborted) {
    if (!copyback.running) {
        spdlog::info("CopyPD: Abort but no task in copy-pd-map.");
        return -ENODEV;
    }
    // Source, destination and the spare mark are copied out before the task is cleared: the index
    // lookup bugchecks once the task no longer runs, and both paths below still need the drives.
    auto src = members[get_idx_of_copyback_src_pd()];
    auto dst = copyback.dst;
    const bool spare = copyback.spare;
    clear_copyback();
    std::map<std::string, std::string> keys{{"dg_id", std::to_string(dg_id)}, {"src_pd", src->pdid_str}, {"dst_pd", dst ? dst->pdid_str : ""}};
    if (!aborted) {
        if (int rc = replace_physical_drive(src, dst, false)) {
            spdlog::error("CopyPD: Failed to replace PD.");
            return rc;
        }
        log_event(TQ_RAID_DG_COPYBACK_CMPLTED, keys);
        return 0;
    }
    persist();
    request_revalidate();
    std::shared_ptr<QorinPhysicalDrive> failed;
    for (const auto& pd : members)
        if (pd && !ActivePDState(pd->state)) {
            failed = pd;
            break;
        }
    // With A being copied to spare S when B fails, S takes B's place and A stays a member. The
    // event then names B as its source. If no member is inactive, or the replacement fails, the
    // copyback is reported as aborted.
    if (failed && spare && dst) {
        const std::string failed_id = failed->pdid_str;
        if (replace_physical_drive(failed, dst, true) == 0) {
            keys["src_pd"] = failed_id;
            log_event(TQ_RAID_DG_COPYBACK_SPARED, keys);
            return 0;
        }
        spdlog::error("CopyPD: Failed to replace PD for the degraded PD.");
    }
    log_event(TQ_RAID_DG_COPYBACK_ABORTED, keys);
    return 0;
}

// Called when the group's state ends a copyback. If the lost member is listed in
// `losses_on_no_copy` and a spare could replace it, the task is left running and only the reason
// for waiting is set, so a later call can complete the swap. Otherwise the copyback is aborted at
// once.
bool QorinDriveGroup::end_copyback_by_state() {
    const auto lost = get_inactive_pd();
    if (copyback.spare && copyback.dst && lost && losses_on_no_copy.count(lost->guid) != 0) {
        // Its place is taken once it is rebuilt for good: the file holds that once the member is
        // marked so, and a copy once the next write lands.
        if (!(lost->flags & qrapi::PDF_DEGRADED)) lost->mark_degrade();
        waits_for_loss_record = "its copyback's destination waits to take its place";
        return true;
    }
    finish_copyback(true);
    return true;
}

// ---- Transform ----

int QorinDriveGroup::update_transform_status(int32_t vd_id, uint64_t pos) {
    GPUNVMeDev* vd = get_vd(vd_id);
    if (!vd) return 0;
    // With RAID5 over 5 members and a VD of 4000 blocks, the total is 4000 / 4 = 1000. Position
    // 1000 completes the transform, and 1001 is refused.
    const uint64_t total = vd->block_num / get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    // The position is the core's: one past the end would be stored and never complete.
    if (pos > total) {
        spdlog::error("DG{}: ignored transform position {} of VD{} beyond its {} stripes", dg_id, pos, vd_id, total);
        return 0;
    }
    // The final position is persisted too: `update_vd_need_transform` compares it with the same
    // total to recognise a finished VD.
    vd->transformed_pos = pos;
    vd->persist();
    if (pos != total) return 0;
    clear_transforming(true);
    finish_vd_transform(*vd);
    return 1;
}

// Stops the running transform. `reset_id` is true when the VD is finished and false when it is
// only interrupted, which keeps the id for `pick_transform_vd`. The id must be reset last, since
// the VD lookup and `changed_vds` use it.
void QorinDriveGroup::clear_transforming(bool reset_id) {
    spdlog::debug("DG{}: clear VD{} transforming", dg_id, transforming_vd_id);
    GPUNVMeDev* vd = get_vd(transforming_vd_id);
    if (!vd) return;
    mark_need_wipe_journal();
    if (transient_flags & qrapi::DGTF_NS_TABLE_SET) {
        changed_vds[transforming_vd_id] = true;
        transient_flags |= qrapi::DGTF_HAS_VD_CHANGE;
    }
    vd->transient_flags |= qrapi::VDTF_NEED_UPDATE;
    vd->transforming = false;
    if (reset_id) transforming_vd_id = -1;
    change_flags(qrapi::DGF_TRANSFORMING, false);
    persist();
    request_revalidate();
}

void QorinDriveGroup::finish_vd_transform(GPUNVMeDev& vd) {
    vd.flags &= ~static_cast<uint32_t>(qrapi::VDF_NEED_TRANSFORM);
    vd.transient_flags |= qrapi::VDTF_NEED_UPDATE;
    vd.persist();
    // Without loaded allocation metadata only the VD's own record is updated. A mark left in the
    // table can still be dropped by `update_vd_need_transform`, which goes by the stored position.
    if (!alloc_meta_loaded || !allocator) return;
    if (allocator->clear_transform(vd.vd_id) != 0) {
        spdlog::info("DG{}/VD{}: Failed to clear transform", dg_id, vd.vd_id);
        return;
    }
    // A changed record: every member gets it under a new epoch, so the cleared mark survives a
    // restart.
    alloc_info_changed = true;
    if (update_meta_alloc_info() < 0) spdlog::error("DG{}: Failed to rewrite allocation table", dg_id);
}

// Returns 1 only when the group flag was dropped by this call. One VD still marked is enough to
// keep it.
int QorinDriveGroup::clear_need_transform() {
    if (!(flags & qrapi::DGF_NEED_TRANSFORM)) return 0;
    for (const auto& [id, vd] : vds)
        if (vd.flags & qrapi::VDF_NEED_TRANSFORM) return 0;
    change_flags(qrapi::DGF_NEED_TRANSFORM, false);
    persist();
    spdlog::info("DG{}: cleared need transform", dg_id);
    return 1;
}

void QorinDriveGroup::check_transforming_state_changed() {
    // The VD id stays, so the transform resumes with the same VD once the group is OPTIMAL again.
    if ((flags & qrapi::DGF_TRANSFORMING) && state != qrapi::DGS_OPTIMAL) clear_transforming(false);
}

int32_t QorinDriveGroup::get_transforming_vd_id() {
    const GPUNVMeDev* vd = get_vd(transforming_vd_id);
    return vd && (vd->flags & qrapi::VDF_NEED_TRANSFORM) ? transforming_vd_id : -1;
}

int32_t QorinDriveGroup::pick_transform_vd() {
    constexpr uint32_t NEEDED = qrapi::DGF_NEED_TRANSFORM | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;
    if ((flags & NEEDED) != NEEDED || state != qrapi::DGS_OPTIMAL) return -1;
    // An interrupted VD comes first, provided it still exists and still needs the transform;
    // otherwise the first marked VD in map order is taken.
    int32_t id = transforming_vd_id >= 0 ? get_transforming_vd_id() : -1;
    if (id < 0) {
        for (const auto& [vd_id, vd] : vds)
            if (vd.flags & qrapi::VDF_NEED_TRANSFORM) {
                id = vd_id;
                break;
            }
    }
    if (id < 0) return -1;
    spdlog::info("DG{} Pick VD{} to transform", dg_id, id);
    GPUNVMeDev& vd = vds.at(id);
    vd.transient_flags |= qrapi::VDTF_NEED_UPDATE;
    vd.transforming = true;
    change_flags(qrapi::DGF_TRANSFORMING, true);
    transforming_vd_id = id;
    persist();
    request_revalidate();
    return id;
}

void QorinDriveGroup::check_vd_need_transform(qrapi::DGAllocInfo& info) const {
    if (info.version() != 0 || (mode != qrapi::DGM_RAID5 && mode != qrapi::DGM_RAID6) || members.empty()) return;
    const uint64_t n = members.size();
    for (auto& [vd_id, entry] : *info.mutable_vd_ranges()) {
        // The old layout rotated parity by absolute stripe; the VD's own stripe count must agree.
        uint64_t w = 0;
        for (const auto& range : entry.ranges()) {
            // `w` counts the VD's stripes before this range, and its remainder by the member count
            // must match that of the range's absolute start. With 5 members, a first range at
            // offset 5 with length 2 agrees, and so does a second at offset 7, since 7 - 2 is a
            // multiple of 5. One mismatch marks the whole VD.
            if (w % n != range.offset() * STRIPES_PER_GROUP % n) {
                entry.set_need_transform(true);
                spdlog::warn("DG{}: VD{} requires transformation", dg_id, vd_id);
                break;
            }
            w += range.len() * STRIPES_PER_GROUP;
        }
    }
}

void QorinDriveGroup::update_vd_need_transform(qrapi::DGAllocInfo& info) {
    if (mode != qrapi::DGM_RAID5 && mode != qrapi::DGM_RAID6) return;
    const uint64_t data = get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    for (auto& [vd_id, entry] : *info.mutable_vd_ranges()) {
        if (!entry.need_transform()) continue;
        const GPUNVMeDev* vd = get_vd(static_cast<int32_t>(vd_id));
        // The mark stays while the VD is unknown or its position is short of the total. The zero
        // test must come before the division.
        if (!vd || data == 0 || vd->transformed_pos != vd->block_num / data) continue;
        entry.set_need_transform(false);
        alloc_meta_need_rewrite = true;
        spdlog::info("DG{}: VD{} has transformed", dg_id, vd_id);
    }
}

// Returns 1 only when this call reserved the space. Both an existing reservation and a lack of
// room give 0.
int QorinDriveGroup::try_reserve_transform_journal() {
    if (flags & qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE) return 0;
    spdlog::debug("DG{}: try to reserve transform journal space", dg_id);
    // The oldest layout's record slots fill the space the transform journal needs.
    const bool oldest = alloc_tbl_off[0] == static_cast<int64_t>(QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[0]);
    if (oldest && !try_steal_space_for_transform_journal()) {
        log_event(TQ_RAID_DG_HAS_NO_TRANSFORM_JOURNAL_SPACE, {{"dg_id", std::to_string(dg_id)}});
        return 0;
    }
    update_transform_journal_space();
    spdlog::info("DG{}: transform journal has been reserved", dg_id);
    return 1;
}

bool QorinDriveGroup::try_steal_space_for_transform_journal() {
    spdlog::debug("DG{} try to alloc transfrom journal space from 1.2.x", dg_id);
    qrapi::DGAllocInfo info;
    if (allocator) DGAllocMeta::to_alloc_info(info, allocator->get_all_ranges());
    // The current table must fit the reduced slot, and this is tested before any field changes, so
    // a refusal leaves the layout as it was.
    if (info.ByteSizeLong() > DG_ALLOC_V1_REDUCED_SPACE) return false;
    alloc_tbl_aval[0] = alloc_tbl_aval[1] = DG_ALLOC_V1_REDUCED_SPACE;
    // The second slot now starts right behind the shortened first: with a first offset of 1000 and
    // a reduced size of 400, it moves to 1400.
    alloc_tbl_off[1] = alloc_tbl_off[0] + static_cast<int64_t>(DG_ALLOC_V1_REDUCED_SPACE);
    persist();
    return true;
}

void QorinDriveGroup::update_transform_journal_space() {
    transform_journal_offset = static_cast<int64_t>(QORIN_META_TRANSFORM_JOURNAL_OFFSET);
    transform_journal_size = QORIN_META_TRANSFORM_JOURNAL_SIZE;
    for (const auto& pd : members) {
        if (!pd) continue;
        // The group keeps the offset relative to the metadata start, while each member stores an
        // absolute one, because that start depends on the drive's size.
        pd->transform_journal_offset = qorin_meta_start(pd->nr_sects) + QORIN_META_TRANSFORM_JOURNAL_OFFSET;
        if (config) config->update_pd_conf(pd->conf_view());
    }
    spdlog::debug("DG{}: update transform journal offset={} size={}", dg_id, transform_journal_offset,
                  transform_journal_size);
    if (change_flags(qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE, true)) persist();
}

interval_set<unsigned long> QorinDriveGroup::get_transform_journal_range(
    const std::shared_ptr<QorinPhysicalDrive>& pd) const {
    interval_set<unsigned long> out;
    if (!(flags & qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE)) return out;
    // The drive's metadata start plus the group's relative offset is converted from bytes to
    // blocks of BLOCK_SIZE. Without the reservation flag the returned set is empty.
    const uint64_t start = (qorin_meta_start(pd->nr_sects) + static_cast<uint64_t>(transform_journal_offset)) / BLOCK_SIZE;
    out.insert(start, transform_journal_size / BLOCK_SIZE);
    return out;
}
