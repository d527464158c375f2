// The engine's device variables. The host resolves the first group by name (engine_api.h) and
// relies on their sizes; the `eng_` variables are the engine's own.
#pragma once

#include "common/kmod/qorin_kernel_records.h"
#include "core/wire/gpu_records.h"
#include "core/wire/nvme_qp.h"
#include "core/wire/qorin_ipc.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

// Reached by host code through engine_symbol(); declared for the CPU backend's tests in
// tests/core/engine_device_vars.h and tests/core/engine_status_vars.h (not included here: nvcc's whole-program mode
// takes those extern declarations for definitions). Filled by the host at device set-up (nvme_qps
// also before every launch) or read by it.
__device__ QORIN_DMA_Pool dma_pool;
__device__ QORIN_Addr_Offsets addr_offs;
__device__ NVMeQP nvme_qps[QORIN_NVME_QP_NR];
__device__ uint64_t gpu_paddr_tbl;
__device__ uint64_t bar1_paddr_base;
__device__ uint64_t bar1_gaddr_base;
__device__ uint64_t bar1_total_size;
__device__ uint64_t bar1_page_nr;
__device__ uint64_t bar1_paddr_tbl;
__device__ uint64_t bar1_parity_page_nr;
__device__ uint64_t bar1_parity_page_off;
__device__ uint64_t bar1_parity_paddr_tbl;
__device__ uint64_t bar1_rebuild_page_nr;
__device__ uint64_t bar1_rebuild_page_off;
__device__ uint64_t bar1_rebuild_paddr_tbl;
__device__ uint64_t bar1_gaddr_pdprp;
__device__ uint64_t bar1_gaddr_pdp2p;
__device__ uint64_t bar1_gaddr_parity;
__device__ uint64_t bar1_gaddr_rebuild;
__device__ uint64_t bar1_counter_pages[4];
__device__ uint64_t raid_cmd_pool;
__device__ uint8_t raid_cmd_pool_buf[8454144 + 128];
__device__ uint32_t lba_alert_pd_qp_id;
__device__ uint64_t lba_alert_slba;
__device__ uint32_t lba_alert_nlb;
__device__ uint64_t PD_Die_Timeout_sec;
__device__ NSRangeList L2PTable[8][QORIN_NS_PER_DG];
__device__ uint64_t L2PFlat[8][QORIN_NS_PER_DG];
__device__ LegacyOffset LOTable[8];
__device__ P2GStruct P2GTable;
__device__ uint32_t rcmd_pool_used;
alignas(16) __device__ uint8_t pjob_pool[sizeof(DiagReport::pjob_pool)];
__device__ LBAEventDesc lba_event_desc;
__device__ uint8_t lba_event_queue[266264];  // 16384 events, then engine-owned words
__device__ uint32_t lba_event_dropped[11];
__device__ char* globalPrintfBuffer;
__device__ char* printfBufferPtr;
__device__ int printfBufferLength;
static_assert(sizeof(L2PTable) == 2095104 && sizeof(L2PFlat) == 65472 && sizeof(LOTable) == 128);
static_assert(sizeof(P2GTable) == 33554432 && sizeof(pjob_pool) == 270532632 && sizeof(lba_event_desc) == 72);

// The engine's numbering of GPU events, consistency-check policies and transform types.
__constant__ int GEVT_CC_FOUND_INCONSISTENT = 1;
__constant__ int GEVT_CC_FORCE_RESYNCED = 2;
__constant__ int GEVT_CC_REPAIRED = 3;
__constant__ int GEVT_URE_FAIL = 4;
__constant__ int GEVT_URE_REPAIRED = 5;
__constant__ int GEVT_STRIPE_FAIL = 6;
__constant__ int GEVT_STRIPE_REPAIRED = 7;
__constant__ int GEVT_URE_ZEROED = 8;
__constant__ int GEVT_PD_CMD_ERROR = 9;
__constant__ int GEVT_PD_CMD_UNEXPECTED = 10;
__constant__ int GEVT_MAX = 11;
__constant__ int CCP_NONE = 0;
__constant__ int CCP_STOP_ON_ERROR = 1;
__constant__ int CCP_AUTO_FIX = 2;
__constant__ int TT_NONE = 0;
__constant__ int TT_LEGACY_VD = 1;

// RCMD pool layout: one 2-KiB command per journal slot (main journal, then rebuild journal).
inline constexpr unsigned ENGINE_RCMD_SIZE = 2048;
inline constexpr unsigned ENGINE_RCMD_MAIN_SLOTS = 4096;
inline constexpr unsigned ENGINE_RCMD_REBUILD_SLOTS = 32;
static_assert((ENGINE_RCMD_MAIN_SLOTS + ENGINE_RCMD_REBUILD_SLOTS) * ENGINE_RCMD_SIZE == 8454144);

// What one launch works from, set by f81 (device set-up), f78 and f79 (every launch).
struct EngineState {
    PrivateIPC* priv;
    SharedIPC* shared;
    int ctlr_id;
    int pd_queue_nr;
    int main_blocks;
    uint32_t launched_version;
    uint64_t launch_t0;  // global timer when the launch began, right after the host seeded the heartbeats
};
__device__ EngineState eng;
