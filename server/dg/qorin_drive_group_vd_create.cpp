// A drive group's VDs come and go here: creation places the VD's stripes, records them on every
// member, sends the namespace table to the core and exposes the VD; removal takes VDs down first and
// only then forgets them and rewrites the record.
#include "server/dg/qorin_drive_group.h"

#include "server/config/qorin_config.h"
#include "server/controller/qorin_controller.h"

#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_shared_records.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <limits>
#include <set>

namespace {

// Explicit ranges come in stripe groups; scaled to stripes they must neither overlap nor wrap.
int build_explicit_range(const qrapi::AllocRanges& ranges, VDRange& out) {
    constexpr uint64_t limit = std::numeric_limits<uint64_t>::max() / QorinDriveGroup::STRIPES_PER_GROUP;
    for (const auto& r : ranges.ranges()) {
        if (r.offset() > limit || r.len() > limit) return -EINVAL;
        const uint64_t off = r.offset() * QorinDriveGroup::STRIPES_PER_GROUP;
        const uint64_t len = r.len() * QorinDriveGroup::STRIPES_PER_GROUP;
        if (out.ranges.insert(off, len) < 0) {
            spdlog::error("the specified stripe group ranges has overlap");
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

int QorinDriveGroup::create_vd(const qrapi::VirtualDriveConfig& cfg, const qrapi::AllocRanges& ranges, bool legacy) {
    const int32_t v = cfg.vd_id();
    const uint64_t blocks = cfg.block_num();
    const uint32_t d = get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id, v, v, blocks, blocks * BLOCK_SIZE);
    // The id is another VD's still: its ranges, device and record are not this creation's to touch.
    if (vds.count(v) != 0) {
        spdlog::error("DG{}: VD{} exists already", dg_id, v);
        return -EEXIST;
    }

    bool transform_mark = false;
    int rc;
    if (ranges.ranges_size() == 0) {
        rc = d == 0 ? -EINVAL : allocator->alloc_vd_ranges(v, blocks / d);
    } else {
        VDRange entry;
        if (int bad = build_explicit_range(ranges, entry); bad < 0) return bad;
        if (legacy && !is_aligned_vd_range(v, ranges)) {
            entry.need_transform = true;
            transform_mark = true;
        }
        rc = allocator->add_vd_ranges(v, entry);
    }
    if (rc < 0) {
        spdlog::error("alloc vd range fail with err num: {}", rc);
        return rc;
    }

    if (!ActiveDGState(state)) BUGCHECK();

    alloc_info_changed = true;
    rc = update_meta_alloc_info();
    if (rc < 0) {
        allocator->free_vd_ranges(v);
        spdlog::error("DG{}: Failed to update alloc info", dg_id);
        return rc;
    }

    GPUNVMeDev* vd = init_vd(cfg);
    // The allocator refused a second entry for the id above, so the map cannot hold it either.
    if (vd == nullptr) BUGCHECK();

    if (transform_mark) {
        vd->flags |= qrapi::VDF_NEED_TRANSFORM;
        vd->transient_flags |= qrapi::VDTF_NEED_UPDATE;
        vd->persist();
        spdlog::info("DG{}: marked VD{} need transform", dg_id, v);
        if (!(flags & qrapi::DGF_NEED_TRANSFORM)) {
            flags |= qrapi::DGF_NEED_TRANSFORM;
            persist();
            spdlog::info("marked DG{} need transform", dg_id);
        }
        if (config && !config->need_transform()) {
            config->set_need_transform();
            spdlog::info("marked global need transform");
        }
        setup_legacy_offset();
        if (CanSetResyncDGState(state)) {
            set_resync();
            request_revalidate();
        }
    }

    // An active group runs on an online controller; one that has just dropped out answers as a
    // missing device instead of ending the daemon.
    if (ctlr_online())
        rc = ctlr->setup_ns_table(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(v) + 1, d, vd->flags, blocks,
                                  get_vd_ranges(v), vd->transformed_pos);
    else
        rc = -ENODEV;
    if (rc < 0) {
        spdlog::error("DG{}: Failed to setup ns table", dg_id);
        return rc;
    }

    if (spdk_mode()) {
        spdk_init_vd_info(v, blocks, vd->get_serial_int());
        rc = spdk_notify_sync(SPDK_DG_OP_CREATE_VD, static_cast<uint32_t>(v));
    } else {
        rc = start_vd(*vd);
        if (rc == 0) rc = vd->start_nvmet();
    }

    const uint64_t free_blocks = get_free_block_num();
    spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, v, dg_id, free_blocks,
                 free_blocks * BLOCK_SIZE);
    return rc;
}

int QorinDriveGroup::remove_vds(const std::vector<int32_t>& vd_ids, std::map<int32_t, int>* not_removed) {
    // Taking down: every VD's device and export go before any VD is forgotten. A VD listed twice is
    // taken down once.
    std::map<int32_t, int> stopped;  // VD id -> result of its take-down
    ParallelRunner runner;
    for (int32_t id : vd_ids) {
        GPUNVMeDev* vd = get_vd(id);
        if (vd == nullptr) {
            spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id, id);
            continue;
        }
        if (!stopped.emplace(id, 0).second) continue;
        if (spdk_mode()) {
            spdk_invalidate_vd_info(id);
            spdk_notify_sync(SPDK_DG_OP_DELETE_VD, static_cast<uint32_t>(id));
            continue;
        }
        runner.run([this, vd, result = &stopped[id]] {
            int rc = stop_vd(*vd);
            if (rc == 0) rc = vd->stop_nvmet();
            *result = rc;
            return rc;
        });
    }
    runner.gather();

    // Forgetting. A VD whose device is still up keeps its stripes: the kernel would otherwise go on
    // serving them while the allocator hands them to the next VD.
    int stop_failure = 0;
    for (int32_t id : vd_ids) {
        auto it = vds.find(id);
        if (it == vds.end()) {
            spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id, id);
            continue;
        }
        if (int rc = stopped[id]; rc != 0) {
            spdlog::error("DG{}: VD{} could not be stopped, not removed: {}", dg_id, id, rc);
            if (stop_failure == 0) stop_failure = rc;
            if (not_removed != nullptr) not_removed->emplace(id, rc);
            continue;
        }
        GPUNVMeDev& vd = it->second;
        if (id == transforming_vd_id) clear_transforming(true);
        if (ctlr_online()) {
            ctlr->clear_ns_table(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(id) + 1);
            if ((vd.flags & qrapi::VDF_NEED_TRANSFORM) && CanSetResyncDGState(state)) set_resync();
        }
        allocator->free_vd_ranges(id);
        {
            std::lock_guard<std::mutex> g(failed_start_vds_mutex);
            failed_start_vds.erase(&vd);
        }
        vds.erase(it);
    }

    clear_need_transform();
    alloc_info_changed = true;
    const int rc = update_meta_alloc_info();
    return stop_failure != 0 ? stop_failure : rc;
}
