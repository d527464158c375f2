// The CPU backend's direct view of the GPU engine's device variables, which there are host
// globals that tests read and write by name. The daemon's own code reaches them only through
// core/engine/engine_api.h, on both backends: with the CUDA backend these names are device-only.
#pragma once

#if defined(QORIN_GPU_BACKEND_CUDA)
#error "with the CUDA backend, host code reaches device variables through core/engine/engine_api.h"
#endif

#include "common/kmod/qorin_kernel_records.h"
#include "core/engine/engine_api.h"
#include "core/wire/gpu_records.h"
#include "core/wire/nvme_qp.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr size_t QORIN_RAID_CMD_POOL_BYTES = ENGINE_RAID_CMD_POOL_SIZE;
inline constexpr size_t QORIN_RAID_CMD_POOL_ALIGN = ENGINE_RAID_CMD_POOL_ALIGN;
inline constexpr size_t QORIN_LBA_EVENT_QUEUE_BYTES = 266264;

extern __device__ NSRangeList L2PTable[8][QORIN_NS_PER_DG];
extern __device__ uint64_t L2PFlat[8][QORIN_NS_PER_DG];
extern __device__ LegacyOffset LOTable[8];
extern __device__ LBAEventDesc lba_event_desc;
extern __device__ uint8_t lba_event_queue[QORIN_LBA_EVENT_QUEUE_BYTES];
extern __device__ P2GStruct P2GTable;
extern __device__ uint64_t PD_Die_Timeout_sec;
extern __device__ uint32_t lba_alert_pd_qp_id;
extern __device__ uint64_t lba_alert_slba;
extern __device__ uint32_t lba_alert_nlb;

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

