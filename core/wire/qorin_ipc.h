// The two memory areas the host shares with the GPU engine without any call between them: the
// kernel module's SharedIPC page (both daemons and both engines) and the PrivateIPC area at the
// start of this controller's GPU DMA pool (one core daemon and its engine). Every offset below is
// part of a format the GPU code reads; all values are little-endian.
#pragma once

#include "common/kmod/qorin_shared_ipc.h"

#include <cstddef>
#include <cstdint>

inline constexpr int QORIN_IPC_DGS = 8;
inline constexpr int QORIN_MAIN_GRID_MAX_BLOCKS = 18;
inline constexpr int QORIN_MAIN_GRID_WARPS = 6;
inline constexpr int QORIN_K2_GRID_BLOCKS = 4;
inline constexpr int QORIN_K2_GRID_WARPS = 32;

// One drive group as the engine works from it (written from a qrcore::CoreDGInfo).
struct DriveGroupMap {
    struct PDMap {
        uint8_t instance_id;
        uint8_t state;
        uint8_t type;
        uint8_t shifts;          // bits 4-7 lba_shift, bits 0-3 qlen_shift
        uint32_t active_nsid;
        uint16_t nr_io_queues;
        uint8_t dbl_stride;
        uint8_t flags;           // see PDMAP_*
        uint8_t reserved[4];
        uint64_t dbl_phys_addr;
    };

    uint8_t raid_type;
    uint8_t state;
    uint8_t backend_nr;          // 0 while the group is not active
    uint8_t cc_type;
    uint8_t flags;               // see DGMAP_*; bits 6-7 are kept
    uint8_t rebuild_speed;
    uint8_t strip_shift;
    uint8_t copyback_src_dg_pdidx;  // 254: no copyback
    uint64_t nr_blks;
    uint64_t sync_pos;
    PDMap pds[32];
    uint64_t journal_lba_off;
    uint32_t dsm_max_nlb;
    uint16_t transform_type;
    uint16_t transforming_vd_id;
};
static_assert(sizeof(DriveGroupMap::PDMap) == 24);
static_assert(offsetof(DriveGroupMap::PDMap, active_nsid) == 4);
static_assert(offsetof(DriveGroupMap::PDMap, dbl_stride) == 10);
static_assert(offsetof(DriveGroupMap::PDMap, dbl_phys_addr) == 16);
static_assert(sizeof(DriveGroupMap) == 808);
static_assert(offsetof(DriveGroupMap, nr_blks) == 8);
static_assert(offsetof(DriveGroupMap, pds) == 24);
static_assert(offsetof(DriveGroupMap, journal_lba_off) == 792);
static_assert(offsetof(DriveGroupMap, dsm_max_nlb) == 800);
static_assert(offsetof(DriveGroupMap, transforming_vd_id) == 806);

inline constexpr uint8_t DGMAP_ZERO_INIT = 1u << 0;
inline constexpr uint8_t DGMAP_PD_ALL_PCIE = 1u << 1;
inline constexpr uint8_t DGMAP_PD_SUPPORT_WU = 1u << 2;
inline constexpr uint8_t DGMAP_URE_REPAIR = 1u << 3;
inline constexpr uint8_t DGMAP_READONLY = 1u << 4;
inline constexpr uint8_t DGMAP_REBUILD_JOURNAL = 1u << 5;
inline constexpr uint8_t PDMAP_FAKE_DBL = 1u << 0;
inline constexpr uint8_t PDMAP_USE_KMEM = 1u << 1;
inline constexpr uint8_t PDMAP_IS_HDD = 1u << 2;
inline constexpr uint8_t PDMAP_CAN_P2P = 1u << 3;
inline constexpr uint8_t PDMAP_NOTSUPP_DEALLOC = 1u << 4;
inline constexpr uint8_t PDMAP_VWC_ON = 1u << 5;
// Set by the launcher for a run: the device's register page (BAR0 from 0, CSTS at 0x1C) is mapped
// right before its doorbell page, so the engine can read CSTS at the doorbell page's address - 4096.
inline constexpr uint8_t PDMAP_REGS_MAPPED = 1u << 6;
inline constexpr uint8_t DGMAP_NO_COPYBACK = 254;

// The engine's current rebuild, read by the host as one block.
struct RebuildInfo {
    uint8_t pd_idx[40];
    uint64_t end_pos;
    uint16_t rebuild_type;   // bit 0: listed PDs rebuilt; bits 1-4: the group's sync_pos moves
    int16_t dg_id;           // -1: none
    uint16_t pd_nr;
    uint16_t vd_id;
};
static_assert(sizeof(RebuildInfo) == 56);
static_assert(offsetof(RebuildInfo, end_pos) == 40);
static_assert(offsetof(RebuildInfo, dg_id) == 50);

// The first 8336 bytes of the controller's GPU DMA pool.
struct PrivateIPC {
    DriveGroupMap dg_maps[QORIN_IPC_DGS];
    uint32_t ipc_version;            // raised on every pause, resume and launcher shutdown
    uint32_t launched_ipc_version;
    uint64_t pd_rebuild_pos[QORIN_IPC_PD_INSTANCES];
    RebuildInfo rebuild_info;
    uint32_t main_heartbeat[QORIN_MAIN_GRID_MAX_BLOCKS][QORIN_MAIN_GRID_WARPS];
    uint32_t k2_heartbeat[QORIN_K2_GRID_BLOCKS][QORIN_K2_GRID_WARPS];
    uint8_t block_state[QORIN_MAIN_GRID_MAX_BLOCKS];
    uint8_t warp_state[QORIN_K2_GRID_BLOCKS][QORIN_K2_GRID_WARPS];
    uint16_t max_backend_nr;
    uint16_t max_strip_shift;
    uint16_t max_parity_nr;
    uint8_t pd_p2p[QORIN_IPC_PD_INSTANCES];
    uint16_t bufsz_qd_shift;
    uint8_t reserved0[2];
    uint32_t pd_dma_errors[QORIN_IPC_PD_INSTANCES];
    uint32_t assert_flag;
    uint32_t assert_done;
    uint32_t break_req;
    uint64_t pd_tj_lba_off[QORIN_IPC_PD_INSTANCES];
    uint32_t lba_alert_stage;        // a qrapi::LBAAlertStage number
    uint16_t gpu_update;
    uint8_t reserved1[2];
    uint64_t inject_error[2];        // see INJECT_ERROR_*; word 1 is the filter's start LBA
};
static_assert(sizeof(PrivateIPC) == 8336);
static_assert(offsetof(PrivateIPC, ipc_version) == 6464);
static_assert(offsetof(PrivateIPC, launched_ipc_version) == 6468);
static_assert(offsetof(PrivateIPC, pd_rebuild_pos) == 6472);
static_assert(offsetof(PrivateIPC, rebuild_info) == 6728);
static_assert(offsetof(PrivateIPC, rebuild_info) + offsetof(RebuildInfo, dg_id) == 6778);
static_assert(offsetof(PrivateIPC, main_heartbeat) == 6784);
static_assert(offsetof(PrivateIPC, k2_heartbeat) == 7216);
static_assert(offsetof(PrivateIPC, block_state) == 7728);
static_assert(offsetof(PrivateIPC, warp_state) == 7746);
static_assert(offsetof(PrivateIPC, max_backend_nr) == 7874);
static_assert(offsetof(PrivateIPC, pd_p2p) == 7880);
static_assert(offsetof(PrivateIPC, bufsz_qd_shift) == 7912);
static_assert(offsetof(PrivateIPC, pd_dma_errors) == 7916);
static_assert(offsetof(PrivateIPC, assert_flag) == 8044);
static_assert(offsetof(PrivateIPC, assert_done) == 8048);
static_assert(offsetof(PrivateIPC, break_req) == 8052);
static_assert(offsetof(PrivateIPC, pd_tj_lba_off) == 8056);
static_assert(offsetof(PrivateIPC, lba_alert_stage) == 8312);
static_assert(offsetof(PrivateIPC, gpu_update) == 8316);
static_assert(offsetof(PrivateIPC, inject_error) == 8320);

// The one rule for raising ipc_version: all ones never occurs.
constexpr uint32_t next_ipc_version(uint32_t v) { return v == 0xFFFFFFFEu ? 0u : v + 1; }

// Bits of the first inject_error word.
inline constexpr uint64_t INJECT_ERROR_PENDING = 1ull << 16;
inline constexpr int INJECT_ERROR_STATUS_SHIFT = 17;
inline constexpr int INJECT_ERROR_FILTER_SHIFT = 32;
inline constexpr int INJECT_ERROR_OP_SHIFT = 40;
inline constexpr int INJECT_ERROR_NLB_SHIFT = 48;
