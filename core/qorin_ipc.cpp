// The drive-group part of PrivateIPC, written by the launcher thread before each launch.
#include "core/wire/qorin_ipc.h"

#include "common/domain/enum_conversions.h"
#include "common/kmod/qorin_kernel_records.h"
#include "core/engine/raid_layout.h"
#include "core/qorin_core.h"

#include <spdlog/spdlog.h>

#include <atomic>

namespace {

// Checks the drive-group records of a resume request and copies accepted ones into the shared maps
// the engine reads. The check only reads its input and returns the first refusal as text. Before a
// launch, the preparation step resets per-run fields, then applies each active group's record
// waiting in pending_dg_info, group first and member drives after. The copy narrows many values to
// bytes, so it relies on ranges the check enforces. Preparation needs the launcher lock, since it
// consumes the pending records.
constexpr uint32_t PDS_ONLINE = 1;
constexpr uint32_t PDS_REBUILD = 5;
constexpr unsigned MAX_IO_QUEUES = 64;
// 128 is the largest power of two that fits the map's one-byte stride; 256 would be stored as 0.
constexpr uint32_t MAX_DBL_STRIDE = 128;

// The bits are built from zero, so a field that is false in the record clears its flag.
uint8_t dg_flag_bits(const qrcore::CoreDGInfo& dg) {
    return (dg.zero_init() ? DGMAP_ZERO_INIT : 0) | (dg.pd_all_pcie() ? DGMAP_PD_ALL_PCIE : 0) |
           (dg.pd_support_wu() ? DGMAP_PD_SUPPORT_WU : 0) | (dg.ure_repair_enabled() ? DGMAP_URE_REPAIR : 0) |
           (dg.readonly_mode() ? DGMAP_READONLY : 0) | (dg.rebuild_journal_enabled() ? DGMAP_REBUILD_JOURNAL : 0);
}

uint8_t pd_flag_bits(const qrcore::CorePDInfo& pd) {
    return (pd.fake_dbl() ? PDMAP_FAKE_DBL : 0) | (pd.use_kmem() ? PDMAP_USE_KMEM : 0) |
           (pd.is_hdd() ? PDMAP_IS_HDD : 0) | (pd.can_p2p() ? PDMAP_CAN_P2P : 0) |
           (pd.notsupp_dealloc() ? PDMAP_NOTSUPP_DEALLOC : 0) | (pd.vwc_on() ? PDMAP_VWC_ON : 0);
}

}  // namespace

// Stops at the first refusal. A protobuf map has no fixed iteration order, so with several bad
// groups any of them may be the one reported. `refused` is set before each group's tests, so after
// an empty result it holds the last group visited and means nothing.
std::string QorinCore::check_resume_info(const qrcore::CoreResumeInfo& info, uint32_t* refused) {
    for (const auto& [key, dg] : info.dg_update_map()) {
        if (refused != nullptr) *refused = key;
        const std::string who = "DG" + std::to_string(key) + ": ";
        if (dg.dg_id() != key) return who + "dg_id " + std::to_string(dg.dg_id()) + " differs from its key";
        // Layouts the engine cannot serve would leave the group running with no data path at all.
        if (dg.raid_type() < qrapi::DGM_RAID0 || dg.raid_type() > qrapi::DGM_RAID6)
            return who + "RAID type " + std::to_string(dg.raid_type()) + " out of range";
        if (dg.strip_shift() > RAID_MAX_STRIP_SHIFT)
            return who + "strip shift " + std::to_string(dg.strip_shift()) + " above " +
                   std::to_string(RAID_MAX_STRIP_SHIFT);
        // Protobuf enum fields can carry numbers with no declared name, hence the explicit test.
        if (!qrapi::DriveGroupState_IsValid(dg.state()))
            return who + "state " + std::to_string(dg.state()) + " out of range";
        // The copy into the map stops at 32 entries, so a longer list would silently lose members.
        if (dg.pds_info_size() > 32) return who + std::to_string(dg.pds_info_size()) + " PD records, at most 32";
        // The engine walks backend_nr entries (one more during a copyback) of the 32 in the map.
        const bool copyback = dg.copyback_src_dg_pdidx() != DGMAP_NO_COPYBACK;
        // A backend_nr of 32 fits on its own, but is refused during a copyback because 32 + 1
        // exceeds the map.
        if (dg.backend_nr() + (copyback ? 1u : 0u) > 32)
            return who + "backend_nr " + std::to_string(dg.backend_nr()) + " does not fit 32 PD entries";
        for (const auto& pd : dg.pds_info()) {
            // Only members the run drives are read by the engine: a missing or failed member's record
            // may carry no instance (-1), no doorbells and no queues.
            if (pd.state() != PDS_ONLINE && pd.state() != PDS_REBUILD) continue;
            // The instance later indexes the per-drive arrays of PrivateIPC.
            if (pd.instance_id() >= QORIN_IPC_PD_INSTANCES)
                return who + "PD instance " + std::to_string(pd.instance_id()) + " out of range";
            if (pd.nr_io_queues() > MAX_IO_QUEUES)
                return who + "PD inst " + std::to_string(pd.instance_id()) + " has " +
                       std::to_string(pd.nr_io_queues()) + " I/O queues, at most 64";
            // Doorbells are 32-bit registers a power of two apart; the map keeps the stride in a byte,
            // and every doorbell of the queues used (the last one is the completion head of the last
            // queue) must lie in the one page mapped for the drive.
            const uint32_t stride = pd.dbl_stride();
            // The lower bound also rejects 0, which the mask test alone would let through. For 24,
            // 24 & 23 is 16, so it is refused; for 16, 16 & 15 is 0, so it passes.
            if (stride < 4 || stride > MAX_DBL_STRIDE || (stride & (stride - 1)) != 0)
                return who + "PD inst " + std::to_string(pd.instance_id()) + " has doorbell stride " +
                       std::to_string(stride) + ", not a power of two from 4 to 128";
            // Doorbells alternate between submission tail and completion head, with pair 0 for the
            // admin queue, so the last one used has index 2n + 1. With 64 queues and stride 4 it
            // starts at 129 * 4 = 516 and ends at 520.
            if ((2ull * pd.nr_io_queues() + 1) * stride + sizeof(uint32_t) > QORIN_DOORBELL_PAGE_LEN)
                return who + "PD inst " + std::to_string(pd.instance_id()) + ": doorbells of " +
                       std::to_string(pd.nr_io_queues()) + " I/O queues with stride " + std::to_string(stride) +
                       " exceed the doorbell page";
        }
    }
    return {};
}

void QorinCore::prepare_ipc_info() {
    PrivateIPC& ipc = *priv_ipc;
    // The version is loaded once and recorded as launched; a bump after this load leaves the two
    // values different.
    const uint32_t version = std::atomic_ref<uint32_t>(ipc.ipc_version).load(std::memory_order_acquire);
    spdlog::debug("launcher: ipc version {}->{}, prepare to launch gpu kernel", ipc.launched_ipc_version, version);
    ipc.launched_ipc_version = version;
    ipc.rebuild_info.dg_id = -1;
    // Cleared for each launch, so an injection left from the previous run does not carry over.
    std::atomic_ref<uint64_t>(ipc.inject_error[0]).store(0);
    std::atomic_ref<uint64_t>(ipc.inject_error[1]).store(0);
    std::atomic_ref<uint16_t>(ipc.gpu_update).store(0);
    for (uint32_t d = 0; d < QORIN_IPC_DGS; ++d) {
        DriveGroupMap& map = ipc.dg_maps[d];
        // Zero members gives the engine nothing to walk. The other map fields stay, and a pending
        // record is kept until a launch finds the group active.
        if (!dg_active[d]) {
            map.backend_nr = 0;
            continue;
        }
        auto pending = pending_dg_info.find(d);
        // A record is applied once and then dropped. An active group without one runs on with what
        // its map already holds.
        if (pending != pending_dg_info.end()) {
            prepare_ipc_dg_info(&map, pending->second);
            pending_dg_info.erase(pending);
        }
        spdlog::info("DG{} active ({})", d, DGStateToString(static_cast<qrapi::DriveGroupState>(map.state)));
    }
}

void QorinCore::prepare_ipc_dg_info(DriveGroupMap* map, const qrcore::CoreDGInfo& dg) {
    map->raid_type = static_cast<uint8_t>(dg.raid_type());
    map->state = static_cast<uint8_t>(dg.state());
    map->backend_nr = static_cast<uint8_t>(dg.backend_nr());
    map->cc_type = static_cast<uint8_t>(dg.cc_type());
    // The top two bits already in the map survive and the record supplies the others: an old value
    // of 0x85 contributes only 0x80.
    map->flags = static_cast<uint8_t>((map->flags & 0xC0) | dg_flag_bits(dg));
    map->rebuild_speed = static_cast<uint8_t>(dg.rebuild_speed());
    map->strip_shift = static_cast<uint8_t>(dg.strip_shift());
    map->copyback_src_dg_pdidx = static_cast<uint8_t>(dg.copyback_src_dg_pdidx());
    map->nr_blks = dg.nr_blks();
    std::atomic_ref<uint64_t>(map->sync_pos).store(dg.sync_pos());
    // Entries past the record's list keep their old contents.
    for (int j = 0; j < dg.pds_info_size() && j < 32; ++j)
        prepare_ipc_pd_info(static_cast<unsigned>(j), &map->pds[j], dg.pds_info(j));
    map->journal_lba_off = dg.journal_lba_off();
    map->dsm_max_nlb = static_cast<uint32_t>(dg.dsm_max_nlb());
    map->transform_type = static_cast<uint16_t>(dg.transform_type());
    map->transforming_vd_id = static_cast<uint16_t>(dg.transforming_vd_id());
}

void QorinCore::prepare_ipc_pd_info(unsigned, DriveGroupMap::PDMap* pd, const qrcore::CorePDInfo& info) {
    pd->instance_id = static_cast<uint8_t>(info.instance_id());
    pd->state = static_cast<uint8_t>(info.state());
    pd->type = static_cast<uint8_t>(info.type());
    // Two 4-bit shifts share one byte, the LBA shift on top: 12 and 10 give 0xCA.
    pd->shifts = static_cast<uint8_t>((info.lba_shift() & 0xF) << 4 | (info.qlen_shift() & 0xF));
    pd->active_nsid = info.active_nsid();
    pd->nr_io_queues = static_cast<uint16_t>(info.nr_io_queues());
    pd->dbl_stride = static_cast<uint8_t>(info.dbl_stride());
    pd->flags = 0;
    pd->flags = pd_flag_bits(info);
    pd->dbl_phys_addr = info.dbl_phys_addr();
    const uint32_t inst = info.instance_id();
    // Tested on the full 32-bit value, not the byte in the map. A missing member's -1 becomes
    // 0xFFFFFFFF and returns here, before it could index the arrays below.
    if (inst >= QORIN_IPC_PD_INSTANCES) return;
    // Only a rebuilding drive has its rebuild position overwritten; an online one updates just the
    // journal offset, and other states touch neither.
    if (info.state() == PDS_REBUILD) {
        std::atomic_ref<uint64_t>(priv_ipc->pd_rebuild_pos[inst]).store(info.rebuild_pos());
        priv_ipc->pd_tj_lba_off[inst] = info.transform_journal_lba_off();
    } else if (info.state() == PDS_ONLINE) {
        priv_ipc->pd_tj_lba_off[inst] = info.transform_journal_lba_off();
    }
}
