// The GPU engine's device variables that the host fills or reads by symbol, and the one kernel the
// device set-up launches. The engine owns their contents; sizes are fixed by the host's use.
#pragma once

#include "common/qorin_kernel_records.h"
#include "core/gpu_records.h"
#include "core/nvme_qp.h"
#include "sim/cuda/gpu_compat.h"

#include <cstdint>

inline constexpr size_t QORIN_RAID_CMD_POOL_BYTES = 8454144;
inline constexpr size_t QORIN_RAID_CMD_POOL_ALIGN = 128;
inline constexpr size_t QORIN_LBA_EVENT_QUEUE_BYTES = 266264;

extern __device__ NSRangeList L2PTable[8][QORIN_NS_PER_DG];
extern __device__ uint64_t L2PFlat[8][QORIN_NS_PER_DG];
extern __device__ LegacyOffset LOTable[8];
extern __device__ LBAEventDesc lba_event_desc;
extern __device__ uint8_t lba_event_queue[QORIN_LBA_EVENT_QUEUE_BYTES];
extern __device__ P2GStruct P2GTable;
extern __device__ uint64_t PD_Die_Timeout_sec;

extern __device__ QORIN_DMA_Pool dma_pool;
extern __device__ QORIN_Addr_Offsets addr_offs;
extern __device__ NVMeQP nvme_qps[QORIN_NVME_QP_NR];
extern __device__ uint64_t gpu_paddr_tbl;
extern __device__ uint64_t bar1_paddr_base;
extern __device__ uint64_t bar1_gaddr_base;
extern __device__ uint64_t bar1_total_size;
extern __device__ uint64_t bar1_page_nr;
extern __device__ uint64_t bar1_paddr_tbl;
extern __device__ uint64_t bar1_parity_page_nr;
extern __device__ uint64_t bar1_parity_page_off;
extern __device__ uint64_t bar1_parity_paddr_tbl;
extern __device__ uint64_t bar1_rebuild_page_nr;
extern __device__ uint64_t bar1_rebuild_page_off;
extern __device__ uint64_t bar1_rebuild_paddr_tbl;
extern __device__ uint64_t bar1_gaddr_pdprp;
extern __device__ uint64_t bar1_gaddr_pdp2p;
extern __device__ uint64_t bar1_gaddr_parity;
extern __device__ uint64_t bar1_gaddr_rebuild;
extern __device__ uint64_t bar1_counter_pages[4];
extern __device__ uint64_t raid_cmd_pool;
extern __device__ uint8_t raid_cmd_pool_buf[QORIN_RAID_CMD_POOL_BYTES + QORIN_RAID_CMD_POOL_ALIGN];

// Runs once per device set-up, after every variable above is filled.
__global__ void f81(int ctlr_id);

// Names every variable above to the runtime once, so that the plain-address forms of the symbol
// calls know them.
void gpu_device_vars_register();
