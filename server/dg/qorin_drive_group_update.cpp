// What the core daemon learns of a drive group at every resume of its controller: the update record
// with one record per member, the namespace tables of the VDs, the legacy P/Q offsets of VDs still
// in an old parity layout, and the background-task speeds those records carry.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/cc_manager.h"

#include "server/config/qorin_server_config.h"
#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// Decides both the doorbell and the peer-to-peer fields of a member record. A drive of any type
// other than these two gets an in-memory doorbell and kernel memory, whatever its transient flags
// say.
bool local_drive(const QorinPhysicalDrive& pd) {
    return pd.pd_type == qrapi::PDT_NVME_PCI || pd.pd_type == qrapi::PDT_FAKE;
}

// The core reaches the drive's queues directly, without kernel memory in between.
bool p2p_capable(const QorinPhysicalDrive& pd) {
    return local_drive(pd) && !(pd.transient_flags & qrapi::PDTF_USE_KMEM);
}

// Ranges of the legacy offset map come from the allocation record, whose loader refuses anything
// else: whole stripe groups below 2^40 stripes.
bool whole_stripe_groups(uint64_t v) {
    // Zero passes, so a range at the very start of the group is accepted. The multiple-of-a-group
    // rule is what makes the divisions by STRIPES_PER_GROUP in setup_legacy_offset() exact.
    return v < (1ull << 40) && v % QorinDriveGroup::STRIPES_PER_GROUP == 0;
}

}  // namespace

// The order matters. setup_ns_table() may raise VDTF_NEED_UPDATE on a VD, and update_vd() consumes
// that flag in the same resume. The record is built last, so it carries the flags and state the
// earlier steps leave behind. If the drives cannot be reset, the function returns before any of
// this, and the previous record stays in place.
int QorinDriveGroup::pre_resume() {
    if (reset_pds() != 0) return -EBUSY;
    set_dirty();
    setup_ns_table();
    update_vd();
    build_update_info();
    return 0;
}

// ---- The update record ----

void QorinDriveGroup::build_update_info() {
    // Needs all three: a strip shift of zero, a loaded configuration and the setting switched on.
    const bool ure_repair = strip_shift == 0 && g_gsconf && g_gsconf->get<bool>("enable_ure_repair");
    // journal_offset is in bytes and the record wants blocks. Without an active journal on some
    // member, the core gets 0.
    const uint64_t journal_lba_off = active_journal_pdmask != 0 ? journal_offset / BLOCK_SIZE : 0;
    uint32_t copyback_src = NO_COPYBACK_SRC;
    bool cc_running = false;
    // A running copyback or a transform rules out reporting a consistency check: cc_running then
    // stays false and the record carries the group's own sync position and speed.
    if (copyback.running)
        copyback_src = get_idx_of_copyback_src_pd();
    else if (!(flags & qrapi::DGF_TRANSFORMING))
        cc_running = is_cc_running();

    // Replaces the previous record, so a reference obtained earlier from get_update_info() dangles
    // from here on.
    update_info = std::make_unique<qrcore::CoreDGInfo>();
    qrcore::CoreDGInfo& info = *update_info;
    info.set_dg_id(static_cast<uint32_t>(dg_id));
    info.set_raid_type(mode);
    info.set_nr_blks(block_num);
    info.set_strip_shift(strip_shift);
    info.set_backend_nr(static_cast<uint8_t>(members.size()));
    info.set_pd_all_pcie(pd_all_pcie);
    info.set_pd_support_wu(pd_support_wu);
    info.set_ure_repair_enabled(ure_repair);
    info.set_dsm_max_nlb(dsm_max_nlb);
    info.set_state(state);
    info.set_journal_lba_off(journal_lba_off);
    info.set_readonly_mode((flags & qrapi::DGF_READONLY) != 0);
    info.set_transform_type((flags & qrapi::DGF_TRANSFORMING) ? qrcore::TT_LEGACY_VD : qrcore::TT_NONE);
    info.set_transforming_vd_id(transforming_vd_id);
    info.set_zero_init((flags & qrapi::DGF_ZERO_INIT) != 0);
    info.set_copyback_src_dg_pdidx(copyback_src);
    info.set_rebuild_journal_enabled(active_rebuild_journal_pdmask != 0);

    // The queue-pair reset is reported once: the end of this commit removes the flag.
    info.set_qp_reset((transient_flags & qrapi::DGTF_QP_RESET) != 0);
    if (info.qp_reset()) transient_clear_mask |= qrapi::DGTF_QP_RESET;

    if (cc_running) {
        // The index used below relies on is_cc_running() having found cur_idx within the sub-task
        // list and the sub-task naming this group.
        const qrapi::CCTask task = cc_task();
        info.set_sync_pos(task.sub_tasks(task.cur_idx()).cur_pos());
        info.set_cc_type(task.policy());
        info.set_rebuild_speed(cc_speed);
    } else {
        info.set_sync_pos(sync_pos);
        info.set_cc_type(qrapi::CCP_NONE);
        // Zero initialization overrides the configured speeds; otherwise the group's state and
        // flags choose one.
        info.set_rebuild_speed(get_speed_by_state((flags & qrapi::DGF_ZERO_INIT) != 0));
    }

    const PDList all = all_member_pds();
    // The member count, which can be smaller than the length of the list: a copyback destination
    // comes after the members, at index n. build_pd_info() needs the count to recognise that entry
    // and to find mirrors.
    const auto n = static_cast<uint8_t>(members.size());
    for (size_t i = 0; i < all.size(); ++i) build_pd_info(*info.add_pds_info(), n, all[i], static_cast<uint8_t>(i));
}

// idx is the drive's place in all_member_pds(), the same numbering as the copyback source index,
// and n is the member count without a copyback destination. Besides filling the record, this marks
// the drive's reset notice for clearing, so building a record is not free of side effects.
void QorinDriveGroup::build_pd_info(qrcore::CorePDInfo& info, uint8_t n, const std::shared_ptr<QorinPhysicalDrive>& pd,
                                    uint8_t idx) {
    info.set_pd_id(static_cast<uint32_t>(pd->pd_id));
    info.set_instance_id(static_cast<uint32_t>(pd->instance));
    info.set_state(pd->state);
    info.set_type(pd->pd_type);
    info.set_lba_shift(pd->lba_shift);
    info.set_qlen_shift(pd->qlen);
    info.set_active_nsid(pd->get_active_nsid());
    info.set_nr_io_queues(pd->nrq);
    info.set_dbl_phys_addr(pd->dbl_base);
    info.set_dbl_stride(pd->dbl_stride);
    info.set_rebuild_pos(pd->rebuild_pos);
    info.set_transform_journal_lba_off(pd->transform_journal_offset / BLOCK_SIZE);
    info.set_is_hdd(pd->is_hdd());
    // Inverted on purpose: the record states the lack of support, the drive flag its presence.
    info.set_notsupp_dealloc(!(pd->flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED));
    info.set_vwc_on(pd->vwc == qrapi::ES_ENABLED);

    // Doorbells: a drive the core cannot ring directly gets a doorbell in memory.
    const bool local = local_drive(*pd);
    const bool kmem = (pd->transient_flags & qrapi::PDTF_USE_KMEM) != 0;
    if (!local) {
        info.set_fake_dbl(true);
        info.set_use_kmem(true);
    } else {
        // A local drive still gets an in-memory doorbell when its doorbells are forwarded or when
        // it is a fake drive.
        info.set_fake_dbl((pd->transient_flags & qrapi::PDTF_DBL_FWD) ? true : pd->is_fake());
        info.set_use_kmem(kmem);
    }

    // Peer-to-peer: in RAID10 a member pairs with its mirror (and, around a copyback, the
    // destination), so the pair can use it only when every drive of it can.
    bool p2p = local && !kmem;
    // Mirrors are counted from both ends: with n = 4, drive 0 pairs with 3 and 1 with 2. If drive
    // 1 is being copied back, then drive 1, its mirror 2 and the destination at index 4 all
    // resolve to w = 1 and test the same three drives, so they reach the same answer.
    if (p2p && mode == qrapi::DGM_RAID10) {
        const PDList all = all_member_pds();
        const uint32_t src = copyback.running ? get_idx_of_copyback_src_pd() : NO_COPYBACK_SRC;
        uint32_t w = idx;
        bool with_dst = idx == src;
        if (idx == n || static_cast<uint32_t>(n - 1 - idx) == src) {
            w = src;
            with_dst = true;
        }
        // The bounds check also covers n - 1 - w wrapping around in unsigned arithmetic: a drive
        // that is not in the list counts as incapable.
        auto capable = [&](uint32_t i) { return i < all.size() && p2p_capable(*all[i]); };
        p2p = capable(w) && capable(n - 1 - w) && (!with_dst || (copyback.dst && p2p_capable(*copyback.dst)));
    }
    info.set_can_p2p(p2p);

    // The reset notice is reported once: the end of this commit removes the flag.
    info.set_qp_reset((pd->transient_flags & qrapi::PDTF_NEED_NOTIFY_RESET) != 0);
    if (info.qp_reset()) pd->transient_clear_mask |= qrapi::PDTF_NEED_NOTIFY_RESET;
}

// Callers must ask only for a controller the group is active on, and only after pre_resume() has
// built a record; anything else is a bugcheck. The reference holds until the next build.
const qrcore::CoreDGInfo& QorinDriveGroup::get_update_info(uint32_t ctlr_id) const {
    if (!active_on_ctlr(ctlr_id) || !update_info) qorin_bugcheck("get_update_info", __LINE__);
    return *update_info;
}

// ---- Namespace tables and legacy offsets ----

int QorinDriveGroup::send_ns_table(GPUNVMeDev& vd) {
    // An offline controller starts out as a failure and takes the same path as a refused table.
    // Namespace ids are the VD id plus one, so VD 0 is namespace 1.
    int rc = -ENODEV;
    if (ctlr_online())
        rc = ctlr->setup_ns_table(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd.vd_id) + 1,
                                  get_data_pd_num(mode, static_cast<uint32_t>(members.size())), vd.flags,
                                  vd.block_num, get_vd_ranges(vd.vd_id), vd.transformed_pos);
    if (rc < 0) {
        spdlog::error("DG{}: Failed to setup namespace table: ns={}", dg_id, vd.vd_id + 1);
        // Only the first failure asks for a VD update; repeated ones are logged but do not raise
        // the flag again.
        if (!vd.ns_table_failed) {
            vd.ns_table_failed = true;
            vd.transient_flags |= qrapi::VDTF_NEED_UPDATE;
        }
    }
    return rc;
}

// Works in two passes: first the VDs recorded as changed, then, while DGTF_NS_TABLE_SET is not
// set, every VD of the group.
void QorinDriveGroup::setup_ns_table() {
    if (transient_flags & qrapi::DGTF_HAS_VD_CHANGE) {
        for (const auto& [vd_id, changed] : changed_vds) {
            const auto ns_id = static_cast<uint32_t>(vd_id) + 1;
            // The old table is cleared even if the VD is gone; a removed VD is no longer found by
            // get_vd() and so gets no new one.
            if (ctlr_online()) ctlr->clear_ns_table(static_cast<uint32_t>(dg_id), ns_id);
            if (GPUNVMeDev* vd = get_vd(vd_id)) send_ns_table(*vd);
        }
        changed_vds.clear();
        transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_HAS_VD_CHANGE);
        // The flag is also taken out of the pending clear mask, so that a change recorded after
        // this point is not wiped when the commit ends.
        transient_clear_mask &= ~static_cast<uint32_t>(qrapi::DGTF_HAS_VD_CHANGE);
        if (flags & qrapi::DGF_NEED_TRANSFORM)
            setup_legacy_offset();
        else if (legacy_offsets_sent)
            clear_legacy_offset();
    }
    if (transient_flags & qrapi::DGTF_NS_TABLE_SET) return;
    for (auto& [vd_id, vd] : vds) {
        if (send_ns_table(vd) < 0) continue;
        // The VD has recovered from an earlier failure, so it needs another update to reflect
        // that.
        if (vd.ns_table_failed) {
            vd.ns_table_failed = false;
            vd.transient_flags |= qrapi::VDTF_NEED_UPDATE;
        }
        if (flags & qrapi::DGF_NEED_TRANSFORM) setup_legacy_offset();
    }
    transient_flags |= qrapi::DGTF_NS_TABLE_SET;
}

// Builds, for each range not yet wholly transformed, how far its legacy parity rotation is shifted
// from the group's, and sends the list to the core. When no range needs an entry, the group's
// transform mark is dropped and persisted instead.
void QorinDriveGroup::setup_legacy_offset() {
    if (!(flags & qrapi::DGF_NEED_TRANSFORM)) return;
    const auto n = static_cast<int64_t>(members.size());
    // Keyed by the range's first stripe group, so the list goes out in ascending order.
    std::map<uint32_t, LegacyPQOffset> offsets;
    for (const auto& [vd_id, vd] : vds) {
        if (!(vd.flags & qrapi::VDF_NEED_TRANSFORM)) continue;
        const uint64_t transformed = vd.transformed_pos;
        uint64_t rel = 0;  // the VD-relative stripe where the current range begins
        const qrapi::AllocRanges ranges = get_vd_ranges(vd_id);
        for (const auto& range : ranges.ranges()) {
            if (!whole_stripe_groups(range.offset()) || !whole_stripe_groups(range.len()))
                qorin_bugcheck("setup_legacy_offset", __LINE__);
            const uint64_t start = rel;
            rel += range.len();
            // Must come before the modulo below, which would divide by zero in a group without
            // members. rel has already been advanced, so skipped ranges still count towards the
            // VD-relative position.
            if (rel <= transformed || n == 0) continue;  // wholly in the new layout
            // The shift is taken modulo the member count. With n = 5, a range whose start leaves 1
            // and whose group offset leaves 3 gives -2, stored as 3. A shift of 0 needs no entry,
            // since both rotations agree.
            int64_t d = static_cast<int64_t>(start % n) - static_cast<int64_t>(range.offset() % n);
            if (d == 0) continue;
            if (d < 0) d += n;
            LegacyPQOffset& entry = offsets[static_cast<uint32_t>(range.offset() / STRIPES_PER_GROUP)];
            entry.sg_len = static_cast<uint32_t>(range.len() / STRIPES_PER_GROUP);
            entry.pq_off = static_cast<uint32_t>(d);
            // The group stripe the transform has reached inside this range. With S stripes per
            // group, a range at 10S that begins at VD stripe 2S, with 2S + 7 transformed, gives
            // 10S + 7. Zero means that none of the range is transformed yet.
            entry.tf_off = start < transformed ? range.offset() + (transformed - start) : 0;
        }
    }
    if (offsets.empty()) {
        change_flags(qrapi::DGF_NEED_TRANSFORM, false);
        persist();
        clear_legacy_offset();
        return;
    }
    qrapi::DGLegacyOffsetList list;
    for (const auto& [sg_idx, entry] : offsets) {
        qrapi::DGLegacyOffset* o = list.add_offsets();
        o->set_sg_idx(sg_idx);
        o->set_sg_len(entry.sg_len);
        o->set_pq_off(entry.pq_off);
        o->set_tf_off(entry.tf_off);
    }
    const int rc = ctlr_online() ? ctlr->setup_legacy_offset(static_cast<uint32_t>(dg_id), list) : -ENODEV;
    // The revalidation requested here brings another resume.
    if (rc < 0) {
        spdlog::error("DG{}: Failed to setup legacy offset list", dg_id);
        request_revalidate();
        return;
    }
    // Tells setup_ns_table() that there is a list to clear once the group no longer needs a
    // transform.
    legacy_offsets_sent = true;
}

// ---- Speeds and background-task queries ----

bool QorinDriveGroup::store_speed(qrapi::RebuildSpeed& field, qrapi::RebuildSpeed speed) {
    // Returns true only on a real change, so setting the same speed again neither writes the
    // record nor disturbs the controller.
    if (field == speed) return false;
    field = speed;
    persist();
    return true;
}

void QorinDriveGroup::set_rebuild_speed(qrapi::RebuildSpeed speed) {
    // store_speed() has to stand first: with the operands swapped, a speed set while no recovery
    // runs would be lost. The setters below follow the same pattern, storing in any case and
    // revalidating only while the task concerned is active.
    if (store_speed(rebuild_speed, speed) && state == qrapi::DGS_RECOVERY) request_revalidate();
}

void QorinDriveGroup::set_init_speed(qrapi::RebuildSpeed speed) {
    if (store_speed(init_speed, speed) && state == qrapi::DGS_INIT) request_revalidate();
}

void QorinDriveGroup::set_resync_speed(qrapi::RebuildSpeed speed) {
    if (store_speed(resync_speed, speed) && state == qrapi::DGS_RESYNC) request_revalidate();
}

void QorinDriveGroup::set_copyback_speed(qrapi::RebuildSpeed speed) {
    if (store_speed(copyback_speed, speed) && copyback.running && state == qrapi::DGS_OPTIMAL) request_revalidate();
}

void QorinDriveGroup::set_transform_speed(qrapi::RebuildSpeed speed) {
    if (store_speed(transform_speed, speed) && (flags & qrapi::DGF_TRANSFORMING)) request_revalidate();
}

void QorinDriveGroup::set_cc_speed(qrapi::RebuildSpeed speed) {
    if (store_speed(cc_speed, speed) && is_cc_running()) request_revalidate();
}

// The key must be one of the names below; an unknown one is a bugcheck, so input from outside has
// to be checked before it gets here.
void QorinDriveGroup::set_speed(const std::string& key, qrapi::RebuildSpeed speed) {
    if (key == "rebuild_speed")
        set_rebuild_speed(speed);
    else if (key == "init_speed")
        set_init_speed(speed);
    else if (key == "resync_speed")
        set_resync_speed(speed);
    else if (key == "cc_speed")
        set_cc_speed(speed);
    else if (key == "copyback_speed")
        set_copyback_speed(speed);
    else if (key == "transform_speed")
        set_transform_speed(speed);
    else
        qorin_bugcheck("set_speed", __LINE__);
}

// The order is a precedence: initialization and resync win over a transform, and a transform over
// a copyback. All other cases, recovery among them, use the rebuild speed. The check speed is
// missing because build_update_info() picks it itself.
qrapi::RebuildSpeed QorinDriveGroup::get_speed_by_state(bool zero_init) const {
    if (zero_init) return qrapi::RBS_EXTREME;
    if (state == qrapi::DGS_INIT) return init_speed;
    if (state == qrapi::DGS_RESYNC) return resync_speed;
    if (flags & qrapi::DGF_TRANSFORMING) return transform_speed;
    if (state == qrapi::DGS_OPTIMAL && copyback.running) return copyback_speed;
    return rebuild_speed;
}

// The end position on each member, in 512-byte sectors, while block_num counts data blocks of the
// whole group. The division comes first, so a remainder that does not fill a block on every data
// member is dropped.
uint64_t QorinDriveGroup::get_sync_end_pos() const {
    const uint64_t b = block_num;
    const uint64_t n = members.size();
    constexpr uint64_t SECTS_PER_BLOCK = BLOCK_SIZE / 512;
    switch (mode) {
    case qrapi::DGM_RAID0:
        return n == 0 ? 0 : b / n * SECTS_PER_BLOCK;
    case qrapi::DGM_RAID1:
        return b * SECTS_PER_BLOCK;
    case qrapi::DGM_RAID10: {
        if (n == 0) return 0;
        // Every block is stored twice: 1000 blocks on 4 members make 500 per member.
        const uint64_t end = 2 * b / n * SECTS_PER_BLOCK;
        // A resync, a non-zeroing initialization and a check walk one side of the mirror only.
        const bool half = state == qrapi::DGS_RESYNC ||
                          (state == qrapi::DGS_INIT && !(flags & qrapi::DGF_ZERO_INIT)) || is_cc_running();
        return half ? end / 2 : end;
    }
    case qrapi::DGM_RAID5:
        // One member's worth goes to parity: 4000 blocks on 5 members end at block 1000 of each.
        // The guard keeps the divisor above zero, as does the one for RAID6, where n - 2 could
        // also wrap.
        return n < 2 ? 0 : b / (n - 1) * SECTS_PER_BLOCK;
    case qrapi::DGM_RAID6:
        return n < 3 ? 0 : b / (n - 2) * SECTS_PER_BLOCK;
    default:
        spdlog::error("Unknown DG mode: {}", static_cast<int>(mode));
        return 0;
    }
}

bool QorinDriveGroup::is_cc_running() const {
    const qrapi::CCTask task = cc_task();
    // An empty task, as cc_task() returns when there is nothing to find, fails here.
    if (!task.running() || task.cur_idx() < 0 || task.cur_idx() >= task.sub_tasks_size()) return false;
    // Tasks are kept per controller, so the running one may be checking another group at the
    // moment.
    if (task.sub_tasks(task.cur_idx()).dg_id() != static_cast<uint32_t>(dg_id)) return false;
    return state == qrapi::DGS_OPTIMAL || state == qrapi::DGS_PARTIALLY_DEGRADED;
}

// A pending transform hides a running copyback; 0 means neither.
uint32_t QorinDriveGroup::get_current_task() const {
    if (flags & qrapi::DGF_NEED_TRANSFORM) return qrapi::RBT_TRANSFORM;
    if (copyback.running) return qrapi::RBT_COPYBACK;
    return 0;
}

// Returns a copy, so changing it does not touch the manager's task. Without a controller, a
// manager or an entry for the controller, the copy is an empty task.
qrapi::CCTask QorinDriveGroup::cc_task() const {
    auto cc = ctlr ? CCManager::get_instance() : nullptr;
    if (!cc) return {};
    auto it = cc->tasks.find(static_cast<int>(ctlr->id));
    return it == cc->tasks.end() ? qrapi::CCTask{} : it->second;
}
