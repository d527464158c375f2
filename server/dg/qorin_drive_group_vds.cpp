// The start, stop and update of a drive group's VDs, each VD on a job of its own, and the group's
// stripe-cache commands.
#include "server/dg/qorin_drive_group.h"

#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <iterator>
#include <map>

namespace {

VDGroupView view_of(const QorinDriveGroup& dg) { return VDGroupView{dg.state, dg.flags, dg.spdk_took_over}; }

}  // namespace

int QorinDriveGroup::start_vd(GPUNVMeDev& vd) {
    if (vd.started) return 0;
    return start_vd_with(vd, view_of(*this), get_vd_ranges(vd.vd_id));
}

int QorinDriveGroup::start_vd_with(GPUNVMeDev& vd, const VDGroupView& view, const qrapi::AllocRanges& ranges) {
    const int rc = vd.start(view, ranges);
    if (rc == -EEXIST) {
        // The kernel still holds the previous device: the worker retries.
        std::lock_guard<std::mutex> g(failed_start_vds_mutex);
        failed_start_vds.insert(&vd);
    }
    return rc;
}

void QorinDriveGroup::start_all_vds() {
    // The ranges come from the group's record here, on the caller's thread; the jobs only start.
    const VDGroupView view = view_of(*this);
    ParallelRunner runner;
    for (auto& [id, vd] : vds) {
        if (vd.started) continue;
        runner.run([this, v = &vd, view, ranges = get_vd_ranges(id)] { return start_vd_with(*v, view, ranges); });
    }
    runner.gather();
}

void QorinDriveGroup::start_all_nvmet() {
    ParallelRunner runner;
    for (auto& [id, vd] : vds)
        if (vd.started) runner.run([v = &vd] { return v->start_nvmet(); });
    runner.gather();
}

int QorinDriveGroup::stop_vd(GPUNVMeDev& vd, bool quiet) {
    const int rc = vd.started ? vd.stop(quiet) : 0;
    std::lock_guard<std::mutex> g(failed_start_vds_mutex);
    failed_start_vds.erase(&vd);
    return rc;
}

void QorinDriveGroup::stop_all_vds(bool back) {
    std::map<int32_t, int> results;  // each job writes its own, made before the jobs start
    for (const auto& [id, vd] : vds) results[id] = 0;
    ParallelRunner runner;
    for (auto& [id, vd] : vds) runner.run([this, v = &vd, rc = &results[id]] { return *rc = stop_vd(*v); });
    runner.gather();
    // The kernel keeps a device that is held open; I/O on it fails while its group is out of
    // service, and it goes once it is let go.
    for (const auto& [id, rc] : results) {
        if (rc != -EBUSY) continue;
        if (back) {
            spdlog::debug("DG{}: VD{} is held open; it serves on with its group", dg_id, id);
            continue;
        }
        spdlog::warn("DG{}: VD{} is held open; its device goes once it is closed", dg_id, id);
        held_vds.emplace(id, 0);
    }
}

void QorinDriveGroup::stop_all_nvmet() {
    ParallelRunner runner;
    for (auto& [id, vd] : vds)
        if (!vd.started) runner.run([v = &vd] { return v->stop_nvmet(); });
    runner.gather();
}

void QorinDriveGroup::update_vd() {
    ParallelRunner runner;
    for (auto& [id, vd] : vds) {
        if (!vd.started || !(vd.transient_flags & qrapi::VDTF_NEED_UPDATE)) continue;
        vd.transient_flags &= ~static_cast<uint32_t>(qrapi::VDTF_NEED_UPDATE);
        runner.run([v = &vd] { return v->update(); });
    }
    runner.gather();
}

void QorinDriveGroup::retry_start_vds() {
    const VDGroupView view = view_of(*this);
    std::lock_guard<std::mutex> g(failed_start_vds_mutex);
    for (auto it = failed_start_vds.begin(); it != failed_start_vds.end();) {
        GPUNVMeDev* vd = *it;
        const int rc = vd->start(view, get_vd_ranges(vd->vd_id));
        if (rc == 0) {
            it = failed_start_vds.erase(it);
            vd->start_nvmet();
        } else if (rc == -EEXIST) {
            ++it;
        } else {
            spdlog::warn("DG{}/VD{}: Retrying starting failed: {}", dg_id, vd->vd_id, rc);
            failed_start_vds.erase(it);
            return;
        }
    }
}

bool QorinDriveGroup::retry_stop_vds() {
    if (held_vds.empty()) return false;
    // Serving again through the kernel (or about to): a device still there serves with it. A group
    // an SPDK application serves has no use for it: it still goes once let go.
    if (!spdk_mode() && (ActiveDGState(state) || paused)) {
        held_vds.clear();
        return false;
    }
    bool stopped = false;
    for (auto it = held_vds.begin(); it != held_vds.end();) {
        GPUNVMeDev* vd = get_vd(it->first);
        if (vd == nullptr || !vd->started) {
            it = held_vds.erase(it);
            continue;
        }
        // Still held: asked without a log line, once a pass, until it is let go.
        if (vd->check() == -EBUSY) {
            ++it;
            continue;
        }
        const int rc = stop_vd(*vd, true);
        if (rc == 0) {
            vd->stop_nvmet();
            stopped = true;
            it = held_vds.erase(it);
            continue;
        }
        // Any other failure is tried again at the next pass too; each distinct one is logged once.
        if (rc != -EBUSY && rc != it->second)
            spdlog::error("DG{}: Can not stop VD{}: {}; tried again", dg_id, it->first, rc);
        if (rc != -EBUSY) it->second = rc;
        ++it;
    }
    return stopped;
}

GPUNVMeDev* QorinDriveGroup::init_vd(const qrapi::VirtualDriveConfig& cfg) {
    auto [it, inserted] = vds.emplace(cfg.vd_id(), GPUNVMeDev(this, dg_id, cfg, handle));
    return inserted ? &it->second : nullptr;
}

// ---- Stripe caches of the group ----

namespace {

int group_stripecache_command(const std::shared_ptr<QorinHandle>& handle, int32_t op, int32_t dg_id, bool rescue) {
    qorin_stripecache_ioctl req{};
    req.op = op;
    req.backend_dg_id = dg_id;
    req.backend_vd_id = -1;  // every VD of the group
    req.zero_40 = rescue ? 1 : 0;
    return qorin_os_ctrl_stripecache(handle, &req);
}

}  // namespace

void QorinDriveGroup::start_all_stripecache() {
    const int rc = group_stripecache_command(handle, QORIN_SC_START, dg_id, state == qrapi::DGS_RESCUE);
    if (rc < 0) spdlog::error("Failed to start stripe cache at DG{} rc={}", dg_id, rc);
}

void QorinDriveGroup::stripecache_set_rescue() {
    const int rc = group_stripecache_command(handle, QORIN_SC_SET_RESCUE, dg_id, false);
    if (rc < 0) spdlog::error("Failed to set rescue of cache: {}", rc);
}

void QorinDriveGroup::set_rescue() {
    if (!(flags & qrapi::DGF_INCONSISTENT)) return;
    if (change_flags(qrapi::DGF_RESCUE, true)) persist();
    stripecache_set_rescue();
    request_revalidate();
}

int QorinDriveGroup::stripecache_remove_vds(const std::vector<int32_t>& vd_ids) {
    int result = 0;
    for (int32_t id : vd_ids) {
        GPUNVMeDev* vd = get_vd(id);
        if (!vd) {
            spdlog::error("DG{}: Can not remove stripecache with inexistent VD{}", dg_id, id);
            continue;
        }
        GPUNVMeDev* target = nullptr;
        if (vd->backend_vd) {
            // A cache VD in front of a backend cannot itself have a cache in front.
            if (vd->cache_vd) BUGCHECK();
            target = vd;
        } else if (vd->cache_vd) {
            target = vd->cache_vd;
        } else {
            continue;
        }
        if (int rc = target->stripecache_remove(false); rc != 0) result = rc;
    }
    return result;
}
