// A drive group served by an SPDK application: enabling and disabling the service, take-over and
// hand-over, the group's record in the SPDK page, and the daemon's operations to the application
// with their wait and the kill of an application that stops answering. Without an SPDK page every
// operation does nothing (enable refuses).
#include "server/dg/qorin_drive_group.h"

#include "server/controller/core_process_pin.h"
#include "server/controller/qorin_controller.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace {

constexpr int ACK_POLLS = 100;
constexpr std::chrono::nanoseconds ACK_POLL_INTERVAL{100'000'000};

constexpr uint32_t SPDK_MODES = qrapi::DGF_SPDK_EXTERNAL | qrapi::DGF_SPDK_INTERNAL;

// The application maps the page writable, so a record that no longer names its group is the
// peer's doing, not ours: logged, never fatal.
bool own_record(const spdk_dg_info& rec, int32_t dg_id) {
    if (rec.dg_id == dg_id) return true;
    spdlog::error("DG{}: SPDK record names DG{}", dg_id, rec.dg_id);
    return false;
}

}  // namespace

bool QorinDriveGroup::gpu_data_path() const {
    // Mirrors and single-drive stripes may bypass the GPU data path only over PCIe drives that need
    // no kernel memory.
    const bool simple = mode == qrapi::DGM_RAID1 || (mode == qrapi::DGM_RAID0 && members.size() == 1);
    return !simple || (pd_all_pcie && !pd_need_kmem);
}

int QorinDriveGroup::enable_spdk_bdev() {
    if (flags & SPDK_MODES) return -EALREADY;
    if (g_spdk_ipc == nullptr) return -EINVAL;
    if (!qorin_spdk_dg_valid(dg_id)) {
        spdlog::error("DG{}: SPDK serves drive groups 0 to 7 only", dg_id);
        return -EINVAL;
    }
    if (flags & qrapi::DGF_ZERO_INIT) return -EBUSY;
    for (auto& [vd_id, vd] : vds)
        if (vd.check() != 0) return -EBUSY;
    transient_flags |= qrapi::DGTF_ENABLING_SPDK_EXTERNAL;
    request_revalidate();
    spdlog::info("DG{}: enabled spdk_bdev", dg_id);
    return 0;
}

int QorinDriveGroup::disable_spdk_bdev() {
    if (!(flags & SPDK_MODES)) return -EALREADY;
    if (spdk_took_over) return -EBUSY;
    if (change_flags(qrapi::DGF_SPDK_EXTERNAL, false)) persist();
    if (change_flags(qrapi::DGF_SPDK_INTERNAL, false)) persist();
    request_revalidate();
    spdlog::info("DG{}: disabled spdk_bdev", dg_id);
    return 0;
}

int QorinDriveGroup::spdk_takeover(int32_t poster, uint32_t poster_pidns, SpdkGoneHolder* gone,
                                   uint32_t dma_reserved) {
    if (!spdk_mode()) {
        spdlog::warn("SPDK app tried to take over the spdk_bdev-disabled DG.");
        return -1;
    }
    if (spdk_took_over) {
        spdlog::warn("SPDK app already took over the DG.");
        return -EALREADY;
    }
    if (gone != nullptr && !gone->wait_over(static_cast<uint32_t>(dg_id), g_spdk_ipc)) {
        // Its I/O would use the same pages of the DMA area that a member may still write.
        spdlog::warn("DG{}: SPDK app takeover refused while PD instances {:#x} may still write into the pages of "
                     "the SPDK app that ended holding the DG",
                     dg_id, gone->members());
        return -EALREADY;
    }
    const uint8_t dma_share = qorin_spdk_dma_grant(g_spdk_ipc, static_cast<uint32_t>(dg_id), dma_reserved);
    if (g_spdk_ipc != nullptr && dma_share == 0) {
        spdlog::warn("DG{}: SPDK app takeover refused while another DG's SPDK app holds this DG's part of the SPDK "
                     "DMA area",
                     dg_id);
        return -EBUSY;
    }
    // The application that asked is the one whose end gives the group back and the only one this
    // group may ever kill. Every application writes the page: its list of openers, word 1 and the
    // asker's own pid only name candidates (pids as we see them; word 1 names only the latest
    // opener, the request names the asker in its own PID namespace), and only a candidate that the
    // kernel shows holding the SPDK device is taken.
    const SpdkDeviceHolders device(qorin_platform_path("/dev/qorin_spdk"));
    const pid_t word1 = qorin_spdk_app_pid(g_spdk_ipc);
    std::vector<int32_t> candidates = qorin_spdk_openers(g_spdk_ipc);
    candidates.push_back(word1);
    // A pid of another PID namespace would name some other process of ours (its pid 1 our init):
    // an asker there is found among the openers through its namespace.
    if (poster_pidns == 0 || poster_pidns == qorin_spdk_pidns_of(0)) candidates.push_back(poster);
    // Pid 1 is never an application (none is pinned as it).
    std::erase_if(candidates, [&](int32_t pid) { return pid <= 1 || !device.held_by(pid); });
    if (poster > 0) {
        const pid_t asker = spdk_find_asker(poster, poster_pidns, candidates);
        if (asker == -ENOTUNIQ) {
            spdlog::error("DG{}: several SPDK apps hold the SPDK device as pid {}; takeover refused rather than pin "
                          "the wrong one",
                          dg_id, poster);
            return -ENOTUNIQ;
        }
        // A zombie has ended: it is answered as a gone one.
        if (asker <= 0 || spdk_app.pin(asker) != 0 || !spdk_app.exists()) {
            spdk_app.release();
            spdlog::warn("DG{}: SPDK app {} that requested takeover is gone or does not hold the SPDK device", dg_id,
                         poster);
            return -ESRCH;
        }
    } else if (std::find(candidates.begin(), candidates.end(), word1) == candidates.end() ||
               spdk_app.pin(word1) != 0) {
        spdlog::warn("DG{}: SPDK app pid {} cannot be pinned; it will not be killed", dg_id, word1);
    }
    spdk_holder_silent = false;
    spdk_took_over = true;
    spdk_serving_core = SpdkCoreMark::of(ctlr ? static_cast<int>(ctlr->id) : -1, g_spdk_ipc);
    spdk_core_left = {};
    spdk_init_dg_info();
    // Before the answer: the application builds its DMA pools from it.
    qorin_spdk_set_dma_share(g_spdk_ipc, static_cast<uint32_t>(dg_id), dma_share);
    // Before the answer: an application whose answer another's overwrote reads the decision here.
    if (const pid_t pid = spdk_app.pid(); pid > 0)
        qorin_spdk_set_holder(g_spdk_ipc, static_cast<uint32_t>(dg_id),
                              {static_cast<uint32_t>(spdk_innermost_pid(pid)), qorin_spdk_pidns_of(pid)});
    request_revalidate();
    return 0;
}

bool QorinDriveGroup::spdk_holder_blocks(const char* what) const {
    if (!spdk_took_over || !spdk_holder_silent || !spdk_app.exists()) return false;
    spdlog::error("DG{}: SPDK app {} left an operation unanswered and still runs: queues not {}", dg_id,
                  spdk_app.pid(), what);
    return true;
}

int QorinDriveGroup::spdk_handover() { return spdk_release(true); }

int QorinDriveGroup::spdk_release(bool clear_holder) {
    if (!spdk_took_over) return -EINVAL;
    spdk_took_over = false;
    spdk_holder_silent = false;
    spdk_app.release();
    if (clear_holder) {
        qorin_spdk_set_holder(g_spdk_ipc, static_cast<uint32_t>(dg_id), {});
        // The application hands back only once every command of the group was answered: no page
        // of its share is in use. A gone holder's share stays with its record.
        qorin_spdk_set_dma_share(g_spdk_ipc, static_cast<uint32_t>(dg_id), 0);
    }
    spdk_invalidate_dg_info();
    request_revalidate();
    return 0;
}

uint32_t QorinDriveGroup::spdk_reach_insts() const {
    return ctlr ? qorin_spdk_dg_member_insts(g_spdk_ipc, static_cast<uint32_t>(dg_id)) | member_insts() : 0;
}

void QorinDriveGroup::spdk_core_moved() {
    if (!spdk_took_over) return;
    // The move resets the members' queues: what the previous core sent ends with the queues live now.
    spdk_core_left = SpdkCoreLeft::of(spdk_reach_insts(), g_spdk_ipc);
    spdk_serving_core = SpdkCoreMark::of(ctlr ? static_cast<int>(ctlr->id) : -1, g_spdk_ipc);
}

void QorinDriveGroup::spdk_holder_gone(SpdkGoneHolder& gone) {
    if (!spdk_took_over) return;
    // Every member the engine may use; a member it answered in full is let go once the engine has
    // stopped.
    gone.begin(spdk_reach_insts(), ctlr ? static_cast<int>(ctlr->id) : -1, spdk_serving_core, spdk_core_left,
               g_spdk_ipc);
    // The record stays the gone holder's throughout: a reader must never find the slot free.
    spdk_release(false);
}

void QorinDriveGroup::spdk_gone_engine_stopped(SpdkGoneHolder& gone) {
    if (!gone.waiting()) return;
    // A member still serving with the same queues and reported by no one answered every command
    // of the drained engine.
    uint32_t answered = 0;
    for (const auto& pd : all_member_pds()) {
        if (!pd || pd->instance < 0 || pd->instance >= QORIN_MAX_PD) continue;
        const bool serving = (pd->state == qrapi::PDS_ONLINE || pd->state == qrapi::PDS_REBUILD) &&
                             !(pd->flags & qrapi::PDF_ERROR) && qorin_ipc_pd_state(g_shared_ipc, pd->instance) == 0;
        if (serving) answered |= 1u << pd->instance;
    }
    gone.engine_stopped(answered, g_spdk_ipc);
    if (gone.members() != 0)
        spdlog::warn("DG{}: PD instances {:#x} may still write into the pages of the SPDK app that ended holding the "
                     "DG: no SPDK app gets the DG or that app's memory until they stopped",
                     dg_id, gone.members());
    gone.wait_over(static_cast<uint32_t>(dg_id), g_spdk_ipc);
}

void QorinDriveGroup::spdk_init_dg_info() {
    spdk_dg_info* rec = qorin_spdk_dg_info(g_spdk_ipc, static_cast<uint32_t>(dg_id));
    if (rec == nullptr) return;
    rec->dg_id = static_cast<uint16_t>(dg_id);
    rec->vdnr = static_cast<uint16_t>(vds.size());
    rec->max_qid = static_cast<uint16_t>(g_adgq_nr);
    rec->db_stride = 1;
    rec->block_num = block_num;
    rec->ctlr_id = static_cast<int16_t>(ctlr ? static_cast<int32_t>(ctlr->id) : -1);
    const int32_t socket = ctlr_socket_idx();
    rec->ctlr_socket_idx = static_cast<int16_t>(socket < 0 ? 0 : socket);
    rec->raid_mode = static_cast<int16_t>(mode);
    spdk_update_dg_flags();
    for (uint64_t& size : rec->vd_size) size = 0;
    for (const auto& [vd_id, vd] : vds) spdk_init_vd_info(vd_id, vd.block_num, vd.get_serial_int());
}

void QorinDriveGroup::spdk_update_dg_flags() {
    spdk_dg_info* rec = qorin_spdk_dg_info(g_spdk_ipc, static_cast<uint32_t>(dg_id));
    if (rec == nullptr || !spdk_took_over || !own_record(*rec, dg_id)) return;
    uint16_t word = 0;
    if (mode == qrapi::DGM_RAID5 || mode == qrapi::DGM_RAID6) word |= SPDK_DG_FLAG_PARITY;
    if (gpu_data_path()) word |= SPDK_DG_FLAG_GPU_DATA;
    switch (state) {
    case qrapi::DGS_OPTIMAL: word |= SPDK_DG_FLAG_OPTIMAL; break;
    case qrapi::DGS_RESYNC: word |= SPDK_DG_FLAG_OPTIMAL | SPDK_DG_FLAG_RESYNC; break;
    case qrapi::DGS_OFFLINE:
    case qrapi::DGS_FAILED: word |= SPDK_DG_FLAG_FAILED; break;
    default: break;
    }
    rec->flags = word;
}

void QorinDriveGroup::spdk_invalidate_dg_info() {
    spdk_dg_info* rec = qorin_spdk_dg_info(g_spdk_ipc, static_cast<uint32_t>(dg_id));
    if (rec == nullptr) return;
    own_record(*rec, dg_id);
    rec->dg_id = SPDK_DG_INFO_NO_DG;
}

void QorinDriveGroup::spdk_init_vd_info(int32_t vd_id, uint64_t blocks, uint64_t serial) {
    spdk_dg_info* rec = qorin_spdk_dg_info(g_spdk_ipc, static_cast<uint32_t>(dg_id));
    if (rec == nullptr) return;
    if (vd_id < 0 || vd_id >= SPDK_DG_MAX_VDS) {
        spdlog::error("DG{}: VD{} has no entry in the SPDK record, skipped", dg_id, vd_id);
        return;
    }
    rec->vd_size[vd_id] = blocks;
    rec->vd_serial[vd_id] = serial;
}

void QorinDriveGroup::spdk_invalidate_vd_info(int32_t vd_id) { spdk_init_vd_info(vd_id, 0, 0); }

int QorinDriveGroup::spdk_notify_sync(uint32_t op, uint32_t data) {
    spdlog::debug("DG{}: notify SPDK for op {} data {}", dg_id, op, data);
    if (g_spdk_ipc == nullptr) return 0;
    if (!spdk_took_over) {
        spdlog::debug("DG{}: not tookover, skip notifying SPDK", dg_id);
        return 0;
    }
    if (!qorin_spdk_dg_valid(dg_id)) return 0;
    spdlog::debug("DG{}: enter notify_spdk_and_wait\n", dg_id);
    const auto d = static_cast<uint32_t>(dg_id);
    if (spdk_app.pid() > 0 && !spdk_app.exists()) {
        // Nobody would answer: the status handler's next pass takes the group back.
        spdlog::info("DG{}: SPDK app {} has ended, op {} not posted", dg_id, spdk_app.pid(), op);
        spdk_holder_silent = false;
        return 0;
    }
    const QorinSpdkPost previous = qorin_spdk_op(g_spdk_ipc, d);
    const QorinSpdkAck previous_ack = qorin_spdk_op_ack(g_spdk_ipc, d);
    bool answered = false;
    if (previous.ver != previous_ack.acked_ver) {
        spdlog::error("DG{}: previous DG op not acked ({} != {})", dg_id, previous.ver, previous_ack.acked_ver);
    } else {
        qorin_spdk_post_op(g_spdk_ipc, d, op, data);
        answered = spdk_wait_for_ack(static_cast<uint16_t>(op)) == 0;
    }
    spdk_holder_silent = false;
    if (!answered && spdk_app.exists()) {
        // The pinned holder, whatever word 1 says: with a standby attached word 1 names the standby.
        const pid_t pid = spdk_app.pid();
        if (!debuggerIsAttached(pid)) {
            spdlog::warn("spdk_notify_sync failed. Force kill SPDK app pid: {}", pid);
            spdk_app.kill();
        }
        spdk_holder_silent = spdk_app.exists();
    }
    spdlog::debug("DG{}: exit notify_spdk_and_wait", dg_id);
    return 0;
}

int QorinDriveGroup::spdk_wait_for_ack(uint16_t op) {
    if (g_spdk_ipc == nullptr || !qorin_spdk_dg_valid(dg_id)) return 0;
    const auto d = static_cast<uint32_t>(dg_id);
    const QorinSpdkPost posted = qorin_spdk_op(g_spdk_ipc, d);
    for (int i = 0; i < ACK_POLLS; ++i) {
        const QorinSpdkAck ack = qorin_spdk_op_ack(g_spdk_ipc, d);
        if (op == posted.code && ack.acked_ver == posted.ver) {
            if (ack.status == 0) return 0;
            spdlog::error("DG{}: SPDK ACKed op{}, ver={}, status={}", dg_id, op, posted.ver, ack.status);
            return ack.status;
        }
        // An application that has ended answers nothing: no use waiting the whole time-out.
        if (spdk_app.pid() > 0 && !spdk_app.exists()) {
            spdlog::error("DG{}: SPDK app {} ended before it ACKed op<{}>, ver={}", dg_id, spdk_app.pid(), op,
                          posted.ver);
            return -ESRCH;
        }
        qorin_sleep_for(ACK_POLL_INTERVAL);
    }
    spdlog::error("DG{}: waiting for op<{}> ack timedout, ver={}", dg_id, op, posted.ver);
    return -ETIMEDOUT;
}
