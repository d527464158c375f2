// The commit-time control of a drive group's queues: pause (with requeue and reset after the group
// went active), resume and offline, in the kernel module or, for a group an SPDK application
// serves, through the SPDK page.
#include "server/dg/qorin_drive_group.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// Resume and offline act only on a group that the commit paused.
bool not_paused(const QorinDriveGroup& dg) {
    if (dg.paused) return false;
    spdlog::debug("DG{}: is not in paused state", dg.dg_id);
    return true;
}

// The SPDK application resumes serving the group's VDs (`serve` 1) or stops serving them (0).
int spdk_resume(QorinDriveGroup& dg, uint32_t serve) {
    dg.spdk_update_dg_flags();
    return dg.spdk_notify_sync(SPDK_DG_OP_RESUME, serve);
}

}  // namespace

void QorinDriveGroup::mark_go_offline() {
    transient_flags |= qrapi::DGTF_GO_OFFLINE;
    request_revalidate();
}

void QorinDriveGroup::clear_ns_tables(const std::shared_ptr<QorinController>& c) {
    if (!c || c->state != qrapi::CTS_ONLINE) return;
    for (const auto& [vd_id, vd] : vds) {
        if (c->clear_ns_table(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id) + 1) < 0)
            spdlog::error("DG{}: Failed to clear namespace table of VD{}", dg_id, vd_id);
    }
}

uint32_t QorinDriveGroup::convert_ioctl_state() const {
    return static_cast<uint32_t>(qorin_dg_state_code(state, pd_state_optimal ? qrapi::DGS_OPTIMAL : qrapi::DGS_DEGRADED));
}

uint32_t QorinDriveGroup::convert_ioctl_flags() const {
    uint32_t out = 0;
    if (flags & qrapi::DGF_READONLY) out |= QORIN_DG_FLAG_READONLY;
    if (dsm_max_nlb != 0) out |= QORIN_DG_FLAG_DEALLOC;
    return out;
}

// ---- Pause ----

int QorinDriveGroup::pause() {
    spdlog::debug("DG{}: Pause start", dg_id);
    if (paused && (transient_flags & qrapi::DGTF_GONE_OFFLINE) && ActiveDGState(state)) {
        // Out of service and back within one commit: taken offline first, as the commit's end would
        // have, so that it comes back as from a later commit (its queues and VDs started afresh, what
        // the host had in flight answered) and never resumes queues the engine's new start forgot.
        spdlog::info("DG{}: back in service in the commit that took it out; taken offline first", dg_id);
        offline(true);
        // Its offline is done: a later pass of the commit finds a group paused afresh, not one to take out.
        transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_GONE_OFFLINE);
        transient_clear_mask &= ~static_cast<uint32_t>(qrapi::DGTF_GONE_OFFLINE);
    }
    if (paused) {
        spdlog::debug("DG{}: Already paused", dg_id);
        // No second pause request; but a reset asked for since the first (the group became active,
        // or moved) is carried out before the engine starts it.
        if (!reset_owed() || !ActiveDGState(state)) return 0;
        if (reset_queues() < 0) return -EAGAIN;
        post_pause();
        spdlog::debug("DG{}: Pause end", dg_id);
        return 0;
    }
    int rc = spdk_mode() ? spdk_notify_sync(SPDK_DG_OP_PAUSE, 0) : qorin_os_pause_dg(handle, dg_id);
    if (rc < 0) {
        spdlog::error("DG{}: Failed to pause DG", dg_id);
        mark_go_offline();
        spdlog::error("DG{}: Failed to pause: {}", dg_id, rc);
        if (!(transient_flags & qrapi::DGTF_GONE_OFFLINE)) return rc;
        // The group already went inactive: its queues are not running anyway.
        transient_clear_mask |= qrapi::DGTF_GONE_OFFLINE;
        rc = 0;
    }
    if (reset_owed() && reset_queues() < 0) return -EAGAIN;
    paused = true;
    core_update_wanted = false;
    post_pause();
    spdlog::debug("DG{}: Pause end", dg_id);
    return rc;
}

bool QorinDriveGroup::reset_owed() const { return (transient_flags & qrapi::DGTF_QP_RESET) && !queues_reset; }

int QorinDriveGroup::reset_queues() {
    if (do_requeue() < 0 || do_reset() < 0) return -EAGAIN;
    queues_reset = true;
    return 0;
}

bool QorinDriveGroup::post_pause() {
    if (!paused) BUGCHECK();
    if (prev_ctlr) {
        // The group moved: its namespaces leave the core it ran on before.
        clear_ns_tables(prev_ctlr);
        prev_ctlr.reset();
    }
    if ((flags & qrapi::DGF_TRANSFORMING) && (transient_flags & qrapi::DGTF_NS_TABLE_SET)) {
        changed_vds.emplace(transforming_vd_id, true);
        transient_flags |= qrapi::DGTF_HAS_VD_CHANGE;
    }
    return true;
}

int QorinDriveGroup::do_pause() {
    const int rc = spdk_mode() ? spdk_notify_sync(SPDK_DG_OP_PAUSE, 0) : qorin_os_pause_dg(handle, dg_id);
    if (rc < 0) {
        spdlog::error("DG{}: Failed to pause DG", dg_id);
        mark_go_offline();
    }
    return rc;
}

int QorinDriveGroup::do_requeue() {
    spdlog::debug("DG{}: Requeue start", dg_id);
    if (spdk_holder_blocks("requeued")) {
        mark_go_offline();
        return -EBUSY;
    }
    const int rc = spdk_mode() ? spdk_notify_sync(SPDK_DG_OP_REQUEUE, 0) : qorin_os_requeue_dg(handle, dg_id);
    if (rc < 0) {
        spdlog::error("DG{}: Failed to requeue: {}", dg_id, rc);
        mark_go_offline();
    }
    spdlog::debug("DG{}: Requeue end", dg_id);
    return rc;
}

int QorinDriveGroup::do_reset() {
    spdlog::info("DG{}: Reset DG{} start", dg_id, dg_id);
    if (spdk_holder_blocks("reset")) {
        mark_go_offline();
        return -EBUSY;
    }
    qorin_dg_reset_req req{};
    req.ctlr_id = ctlr ? static_cast<int32_t>(ctlr->id) : -1;
    req.socket_idx = ctlr_socket_idx();
    req.dg_id = dg_id;
    int rc = qorin_os_reset_dg(handle, &req);
    if (rc == 0 && spdk_mode()) rc = spdk_notify_sync(SPDK_DG_OP_RESET, 0);
    if (rc < 0) {
        spdlog::error("DG{}: Failed to reset DG", dg_id);
        mark_go_offline();
    }
    spdlog::info("DG{}: Reset DG{} end", dg_id, dg_id);
    return rc;
}

// ---- Resume ----

int QorinDriveGroup::resume() {
    if (not_paused(*this)) return 0;
    const bool spdk = spdk_mode();
    const int rc = spdk ? spdk_resume(*this, 1) : resume_dg_queues();
    if (!spdk && rc == 0) {
        start_all_vds();
        start_all_nvmet();
        start_all_stripecache();
    }
    if (rc < 0) {
        // Still paused: the next commit's pause does nothing and this is tried again.
        mark_go_offline();
        spdlog::error("DG{}: Failed to resume: {}", dg_id, rc);
        return rc;
    }
    paused = false;
    queues_reset = false;
    persist();
    return rc;
}

int QorinDriveGroup::resume_dg_queues() {
    spdlog::debug("DG{}: Resume queues start", dg_id);
    qorin_dg_resume_req req{};
    req.dg_id = dg_id;
    req.state = static_cast<int32_t>(convert_ioctl_state());
    req.flags = convert_ioctl_flags();
    fill_member_words(req.members);
    if (int rc = qorin_os_resume_dg(handle, &req); rc < 0) {
        spdlog::error("DG{}: Failed to resume queues: {}", dg_id, rc);
        return rc;
    }
    spdlog::debug("DG{}: Resume queues end", dg_id);
    return 0;
}

// ---- Offline ----

int QorinDriveGroup::offline(bool back) {
    if (not_paused(*this)) return 0;
    const bool spdk = spdk_mode();
    const int rc = spdk ? spdk_resume(*this, 0) : offline_dg_queues();
    if (!spdk) {
        stop_all_vds(back);
        stop_all_nvmet();
        if (transient_flags & qrapi::DGTF_ENABLING_SPDK_EXTERNAL) {
            transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_ENABLING_SPDK_EXTERNAL);
            transient_clear_mask &= ~static_cast<uint32_t>(qrapi::DGTF_ENABLING_SPDK_EXTERNAL);
            if (change_flags(qrapi::DGF_SPDK_EXTERNAL, true)) persist();
        } else if (transient_flags & qrapi::DGTF_MAKE_FOREIGN) {
            transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_MAKE_FOREIGN);
            transient_clear_mask &= ~static_cast<uint32_t>(qrapi::DGTF_MAKE_FOREIGN);
            for (const auto& pd : members) pd->make_foreign();
        }
    }
    if (ctlr && ctlr->state == qrapi::CTS_ONLINE) {
        clear_ns_tables(ctlr);
        clear_legacy_offset();
        changed_vds.clear();
        constexpr uint32_t ns_marks = qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_HAS_VD_CHANGE;
        transient_flags &= ~ns_marks;
        transient_clear_mask &= ~ns_marks;
    }
    paused = false;
    queues_reset = false;
    persist();
    return rc;
}

int QorinDriveGroup::offline_dg_queues() {
    spdlog::debug("DG{}: Offline queues start", dg_id);
    if (int rc = qorin_os_offline_dg(handle, dg_id, static_cast<int>(convert_ioctl_flags())); rc < 0) {
        spdlog::error("DG{}: Failed to offline queues: {}", dg_id, rc);
        return rc;
    }
    spdlog::debug("DG{}: Offline queues end", dg_id);
    return 0;
}
