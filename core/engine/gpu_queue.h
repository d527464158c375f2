// The queue engine: the set-up and per-launch kernels and the two persistent grids. This skeleton
// honours the host's contract (start from PrivateIPC, stop and drain when the IPC version moves,
// heartbeats and state bytes, break, assertion) and serves no queue yet: `serve_*` are where the
// data path plugs in.
#pragma once

#include "core/engine/device_vars.h"
#include "core/engine/cu_printf.h"
#include "core/engine/flush_dma.h"
#include "core/engine/gf8_tables.h"

inline constexpr uint8_t WARP_RUNNING = 1u << 0;
inline constexpr uint8_t WARP_STOPPING = 1u << 1;
inline constexpr uint8_t WARP_STOPPED = 1u << 2;
inline constexpr unsigned ENGINE_IDLE_NS = 1000000;  // the GPU's longest single sleep
inline constexpr uint64_t NS_PER_SEC = 1000000000ull;
inline constexpr unsigned FULL_WARP = 0xffffffffu;

// Leader-to-warp commands of the polling loop.
inline constexpr unsigned WARP_CMD_WORK = 1;
inline constexpr unsigned WARP_CMD_EXIT = 2;

__device__ __forceinline__ PrivateIPC* engine_find_priv_ipc(int ctlr_id) {
    // PrivateIPC opens the controller's GPU DMA pool: its physical base plus the pool's device offset.
    const uint64_t base = dma_pool.gpu_page_base[ctlr_id];
    return reinterpret_cast<PrivateIPC*>(base + static_cast<uint64_t>(addr_offs.gpu_dev));
}

__device__ __forceinline__ unsigned engine_global_thread() { return blockIdx.x * blockDim.x + threadIdx.x; }
__device__ __forceinline__ unsigned engine_grid_threads() { return gridDim.x * blockDim.x; }

// One warp's liveness: host steady-clock seconds, from the host's seed plus the time since the
// launch began. The launch's start time, not the warp's own: a warp that starts late must not lag
// the host clock for the rest of the run.
struct Heartbeat {
    uint32_t* word;
    uint32_t base;
    uint64_t t0;
    uint32_t last;

    __device__ void start(uint32_t* w) {
        word = w;
        base = gpu_load_volatile(w);
        t0 = gpu_load_volatile(&eng.launch_t0);
        last = ~0u;
        tick();
    }
    __device__ void tick() {
        const uint32_t secs = static_cast<uint32_t>((gpu_globaltimer_ns() - t0) / NS_PER_SEC);
        // The host also re-seeds a word it finds 0; rewriting each second keeps both in step.
        if (secs == last && gpu_load_volatile(word) != 0) return;
        last = secs;
        uint32_t v = base + secs;
        gpu_store_volatile(word, v == 0 ? 1u : v);
    }
};

__device__ __forceinline__ void engine_set_state(uint8_t* state, uint8_t bits) {
    gpu_store_volatile(state, static_cast<uint8_t>(gpu_load_volatile(state) | bits));
    __threadfence_system();
}

__device__ __forceinline__ bool engine_stop_requested(const PrivateIPC* priv) {
    return gpu_load_acquire(&priv->ipc_version) != eng.launched_version;
}

// Break-off on the host's request: one thread traps, which ends both grids with an error.
__device__ __forceinline__ void engine_check_break(const PrivateIPC* priv) {
    if (gpu_load_acquire(&priv->break_req) != 0 && blockIdx.x == 0 && gpu_warp_id() == 0) gpu_trap();
}

// An assertion: one line in the printf buffer, the flag for the host, then wait until the host has
// written its report and trap, so the launcher ends on a kernel error instead of relaunching on
// descriptors that the report froze.
__device__ void engine_assert(int code, unsigned cnt) {
    PrivateIPC* priv = eng.priv;
    const uint32_t args[4] = {blockIdx.x, gpu_warp_id(), static_cast<uint32_t>(code), cnt};
    cu_printf_record("Assert[%u,%u]: %d cnt=%u", args, 4);
    gpu_store_release(&priv->assert_flag, 1u);
    while (gpu_load_acquire(&priv->assert_done) == 0) __nanosleep(ENGINE_IDLE_NS);
    gpu_trap();
}

// The data path's entry points (none yet): each returns whether it did any work.
// gpu_k2 warp w of block b serves DG queue id b * 32 + w + 1 of every active group.
__device__ __forceinline__ bool serve_dg_queue(unsigned /*qid*/, int /*adgq_nr*/) { return false; }
// gpu_nvme_main runs RCMD state machines, parity, PD submission and completion, background tasks.
__device__ __forceinline__ bool serve_main(unsigned /*block*/, unsigned /*warp*/, int /*pd_queue_nr*/) {
    return false;
}
// While stopping: completes consumed DG commands without fetching new ones.
__device__ __forceinline__ void drain_step(uint32_t* /*inflight*/) {}

// The per-warp polling loop of both grids. Lane 0 polls and keeps liveness; the other lanes wait
// for its commands (the data path hands them work through WARP_CMD_WORK).
template <typename Serve>
__device__ void engine_warp_loop(uint32_t* heartbeat, uint8_t* state, bool owns_state, uint32_t* inflight,
                                 Serve serve) {
    const unsigned lane = gpu_lane_id();
    if (lane != 0) {
        while (__shfl_sync(FULL_WARP, 0u, 0) == WARP_CMD_WORK) {
        }
        return;
    }
    PrivateIPC* priv = eng.priv;
    Heartbeat hb;
    hb.start(heartbeat);
    if (owns_state) engine_set_state(state, WARP_RUNNING);
    for (;;) {
        engine_check_break(priv);
        if (engine_stop_requested(priv)) break;
        const bool worked = serve();
        hb.tick();
        if (!worked) __nanosleep(ENGINE_IDLE_NS);
    }
    // Stop: no new DG command is fetched; what was consumed completes before the warp leaves, so
    // every descriptor describes a state to resume from.
    if (owns_state) engine_set_state(state, WARP_STOPPING);
    while (gpu_load_volatile(inflight) != 0) {
        engine_check_break(priv);
        drain_step(inflight);
        hb.tick();
        __nanosleep(ENGINE_IDLE_NS);
    }
    hb.tick();
    __shfl_sync(FULL_WARP, WARP_CMD_EXIT, 0);
}

// Once per device set-up: finds PrivateIPC and fills the BAR1 sub-page tables left to the engine
// (16 bus addresses of the 4-KiB sub-pages of each 64-KiB parity and rebuild page).
__global__ void f81(int ctlr_id) {
    const unsigned tid = engine_global_thread();
    const unsigned n = engine_grid_threads();
    if (tid == 0) {
        eng.ctlr_id = ctlr_id;
        eng.priv = engine_find_priv_ipc(ctlr_id);
        rcmd_pool_used = 0;
    }
    const uint64_t* pages = reinterpret_cast<const uint64_t*>(bar1_paddr_tbl);
    if (pages == nullptr) return;
    uint64_t* parity = reinterpret_cast<uint64_t*>(bar1_parity_paddr_tbl);
    for (uint64_t i = tid; parity != nullptr && i < bar1_parity_page_nr * 16; i += n)
        parity[i] = pages[bar1_parity_page_off + i / 16] + (i % 16) * 4096;
    uint64_t* rebuild = reinterpret_cast<uint64_t*>(bar1_rebuild_paddr_tbl);
    for (uint64_t i = tid; rebuild != nullptr && i < bar1_rebuild_page_nr * 16; i += n)
        rebuild[i] = pages[bar1_rebuild_page_off + i / 16] + (i % 16) * 4096;
}

// Every launch, first: the shared IPC page.
__global__ void f78(SharedIPC* shared_ipc) {
    if (engine_global_thread() == 0) {
        eng.shared = shared_ipc;
        eng.launch_t0 = gpu_globaltimer_ns();
    }
}

// Every launch, second: the launch's parameters and the version it runs under.
__global__ void f79(int pd_queue_nr, int main_blocks) {
    eng.pd_queue_nr = pd_queue_nr;
    eng.main_blocks = main_blocks;
    eng.priv = engine_find_priv_ipc(eng.ctlr_id);
    eng.launched_version = gpu_load_acquire(&eng.priv->launched_ipc_version);
}

// Every launch, third: per-launch engine state. Nothing is in flight when a launch starts (the
// last run drained before it ended).
__global__ void f80() {
    const unsigned tid = engine_global_thread();
    const unsigned n = engine_grid_threads();
    for (unsigned i = tid; i < QORIN_MAIN_GRID_MAX_BLOCKS * QORIN_MAIN_GRID_WARPS; i += n) eng_main_inflight[i] = 0;
    for (unsigned i = tid; i < QORIN_K2_GRID_BLOCKS * QORIN_K2_GRID_WARPS; i += n) eng_k2_inflight[i] = 0;
}

// The primary persistent grid: 6 warps per block; the block's state byte is kept by warp 0.
__global__ void __launch_bounds__(192) gpu_nvme_main(int pd_queue_nr) {
    PrivateIPC* priv = eng.priv;
    const unsigned b = blockIdx.x;
    const unsigned w = gpu_warp_id();
    uint8_t* state = &priv->block_state[b];
    engine_warp_loop(&priv->main_heartbeat[b][w], state, w == 0, &eng_main_inflight[b * QORIN_MAIN_GRID_WARPS + w],
                     [&] { return serve_main(b, w, pd_queue_nr); });
    __syncthreads();
    if (w == 0 && gpu_lane_id() == 0) engine_set_state(state, WARP_STOPPED);
}

// The secondary persistent grid: 4 blocks of 32 warps, one DG queue id per warp.
__global__ void __launch_bounds__(1024) gpu_k2(int adgq_nr) {
    PrivateIPC* priv = eng.priv;
    const unsigned b = blockIdx.x;
    const unsigned w = gpu_warp_id();
    const unsigned qid = b * QORIN_K2_GRID_WARPS + w + 1;
    uint8_t* state = &priv->warp_state[b][w];
    engine_warp_loop(&priv->k2_heartbeat[b][w], state, true, &eng_k2_inflight[b * QORIN_K2_GRID_WARPS + w],
                     [&] { return serve_dg_queue(qid, adgq_nr); });
    if (gpu_lane_id() == 0) engine_set_state(state, WARP_STOPPED);
}
