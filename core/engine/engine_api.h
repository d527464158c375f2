// What host code of the core daemon may use of the GPU engine: the device variables it fills or
// reads (by name, with their fixed sizes) and typed launches of the engine's kernels. The engine's
// own translation unit is compiled by nvcc (CUDA backend) or as host C++ (CPU backend); host code
// compiled by the host compiler reaches device symbols and kernels only through this interface.
#pragma once

#include "gpu/gpu_runtime.h"

#include <cstddef>
#include <cstdint>

struct SharedIPC;

// Device variables the host resolves by name.
enum EngineVar {
    EV_DMA_POOL,
    EV_ADDR_OFFS,
    EV_NVME_QPS,
    EV_GPU_PADDR_TBL,
    EV_BAR1_PADDR_BASE,
    EV_BAR1_GADDR_BASE,
    EV_BAR1_TOTAL_SIZE,
    EV_BAR1_PAGE_NR,
    EV_BAR1_PADDR_TBL,
    EV_BAR1_PARITY_PAGE_NR,
    EV_BAR1_PARITY_PAGE_OFF,
    EV_BAR1_PARITY_PADDR_TBL,
    EV_BAR1_REBUILD_PAGE_NR,
    EV_BAR1_REBUILD_PAGE_OFF,
    EV_BAR1_REBUILD_PADDR_TBL,
    EV_BAR1_GADDR_PDPRP,
    EV_BAR1_GADDR_PDP2P,
    EV_BAR1_GADDR_PARITY,
    EV_BAR1_GADDR_REBUILD,
    EV_BAR1_COUNTER_PAGES,
    EV_RAID_CMD_POOL,
    EV_RAID_CMD_POOL_BUF,
    EV_RCMD_POOL_USED,
    EV_PJOB_POOL,
    EV_LBA_ALERT_PD_QP_ID,
    EV_LBA_ALERT_SLBA,
    EV_LBA_ALERT_NLB,
    EV_PD_DIE_TIMEOUT_SEC,
    EV_L2P_TABLE,
    EV_L2P_FLAT,
    EV_LO_TABLE,
    EV_P2G_TABLE,
    EV_GLOBAL_PRINTF_BUFFER,
    EV_PRINTF_BUFFER_PTR,
    EV_PRINTF_BUFFER_LENGTH,
    EV_LBA_EVENT_DESC,
    EV_LBA_EVENT_QUEUE,
    EV_COUNT
};

struct EngineSymbol {
    const void* symbol;  // for cudaMemcpyToSymbol / cudaMemcpyFromSymbol / cudaGetSymbolAddress
    size_t size;
    const char* name;
};

// The symbol of one device variable; also makes it known to the CPU backend's runtime.
EngineSymbol engine_symbol(EngineVar v);

// Makes every variable known at once, so that plain addresses of any of them work from then on.
inline void engine_symbols_register() {
    for (int v = 0; v < EV_COUNT; ++v) engine_symbol(static_cast<EngineVar>(v));
}

// Fixed sizes the host relies on.
inline constexpr size_t ENGINE_RAID_CMD_POOL_SIZE = 8454144;           // 4128 RCMDs of 2 KiB
inline constexpr size_t ENGINE_RAID_CMD_POOL_ALIGN = 128;          // the pool starts this aligned in its buffer
inline constexpr size_t ENGINE_RAID_CMD_POOL_BUF_SIZE = ENGINE_RAID_CMD_POOL_SIZE + ENGINE_RAID_CMD_POOL_ALIGN;
inline constexpr size_t ENGINE_PJOB_POOL_SIZE = 270532632;

// Launch geometry and shared memory of the kernels.
inline constexpr unsigned ENGINE_INIT_GRID = 4;
inline constexpr unsigned ENGINE_INIT_BLOCK = 512;
inline constexpr unsigned ENGINE_MAIN_BLOCK = 192;  // 6 warps
inline constexpr size_t ENGINE_MAIN_SMEM = 26752;
inline constexpr unsigned ENGINE_K2_GRID = 4;
inline constexpr unsigned ENGINE_K2_BLOCK = 1024;   // 32 warps
inline constexpr size_t ENGINE_K2_SMEM = 21320;

// Typed launches (the kernels' parameters as the launch contract gives them).
cudaError_t engine_launch_f81(int ctlr_id, cudaStream_t stream);
cudaError_t engine_launch_f78(SharedIPC* shared_ipc, cudaStream_t stream);
cudaError_t engine_launch_f79(int pd_queue_nr, int main_blocks, cudaStream_t stream);
cudaError_t engine_launch_f80(cudaStream_t stream);
cudaError_t engine_launch_gpu_nvme_main(unsigned blocks, int pd_queue_nr, cudaStream_t stream);
cudaError_t engine_launch_gpu_k2(int adgq_nr, cudaStream_t stream);

// The peer-to-peer diagnostics, one thread each: `set_dbl` stores `value` at `dbl`, `read_ptr`
// copies the word at `src` to `dst`.
cudaError_t engine_launch_set_dbl(uint32_t* dbl, uint32_t value, cudaStream_t stream);
cudaError_t engine_launch_read_ptr(uint32_t* src, uint32_t* dst, cudaStream_t stream);

// Allows the two persistent grids their dynamic shared memory; `which` 1 primary, 2 secondary.
cudaError_t engine_set_max_dynamic_smem(int which, int bytes);
cudaError_t engine_get_attributes(int which, cudaFuncAttributes* attr);
