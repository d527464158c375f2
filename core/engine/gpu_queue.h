// The queue engine: the set-up and per-launch kernels and the two persistent grids. The secondary
// grid's warps serve the drive-group queues (engine_serve.h); the primary grid's block 0 warp 0
// publishes events. Both honour the host's contract: start from PrivateIPC, stop and drain when
// the IPC version moves, heartbeats and state bytes, break, assertion.
#pragma once

#include "core/engine/engine_serve.h"
#include "core/engine/engine_task.h"
#include "core/engine/cu_printf.h"
#include "core/engine/flush_dma.h"
#include "core/engine/gf8_tables.h"

inline constexpr uint8_t WARP_RUNNING = 1u << 0;
inline constexpr uint8_t WARP_STOPPING = 1u << 1;
inline constexpr uint8_t WARP_STOPPED = 1u << 2;
// Back-offs of an idle warp: a sleep is latency the next command waits, so even an idle warp looks
// again within tens of microseconds (the CPU stand-in stretches idle sleeps and ends them on a ring).
inline constexpr unsigned ENGINE_IDLE_NS = 50000;
inline constexpr unsigned ENGINE_BUSY_NS = 1000;     // the first sleep after work
inline constexpr unsigned ENGINE_WAIT_CAP_NS = 32000;  // the longest sleep while commands are in flight
inline constexpr uint64_t NS_PER_SEC = 1000000000ull;
inline constexpr uint64_t K2_START_GRACE_NS = NS_PER_SEC;  // a secondary grid that never started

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
    while (gpu_load_acquire(&priv->assert_done) == 0) gpu_idle_nanosleep(ENGINE_IDLE_NS, false);
    gpu_trap();
}

// The per-warp polling loop of both grids. Lane 0 polls and keeps liveness, sleeping with
// backoff when a pass did nothing; the other lanes wait for its work (WARP_CMD_WORK) in a shuffle.
// `rung`: the warp serves drive-group queues and member completions, whose writers ring.
// Once the IPC version moves, `serve(true)` fetches nothing new and the loop ends when `busy()`
// says nothing consumed is left.
template <typename Serve, typename Busy, typename LaneWork>
__device__ void engine_warp_loop(uint32_t* heartbeat, uint8_t* state, bool owns_state, bool rung, Serve serve,
                                 Busy busy, LaneWork lane_work) {
    const unsigned lane = gpu_lane_id();
    if (lane != 0) {
        while (__shfl_sync(FULL_WARP, 0u, 0) == WARP_CMD_WORK) {
            lane_work(lane);
            __syncwarp();
        }
        return;
    }
    PrivateIPC* priv = eng.priv;
    Heartbeat hb;
    hb.start(heartbeat);
    if (owns_state) engine_set_state(state, WARP_RUNNING);
    bool stopping = false;
    unsigned idle_ns = 0;
    for (;;) {
        engine_check_break(priv);
        if (!stopping && engine_stop_requested(priv)) {
            stopping = true;
            if (owns_state) engine_set_state(state, WARP_STOPPING);
        }
        const bool worked = serve(stopping);
        hb.tick();
        if (stopping && !busy()) break;
        if (worked) {
            idle_ns = 0;
            continue;
        }
        // Member completions are awaited closely; an idle warp backs off further. A warp whose
        // writers ring sleeps on the stand-in until they do (the same back-offs on a GPU).
        const bool waiting = busy();
        const unsigned cap = waiting ? ENGINE_WAIT_CAP_NS : ENGINE_IDLE_NS;
        idle_ns = idle_ns == 0 ? ENGINE_BUSY_NS : (idle_ns < cap / 2 ? idle_ns * 2 : cap);
        if (!waiting && idle_ns == cap)
            gpu_idle_nanosleep(idle_ns, rung);
        else if (rung)
            gpu_wait_nanosleep(idle_ns, waiting);
        else
            __nanosleep(idle_ns);
    }
    hb.tick();
    __shfl_sync(FULL_WARP, WARP_CMD_EXIT, 0);
}

// A member queue's entries (at most the queue areas' 512), from its descriptor.
__device__ __forceinline__ uint32_t pd_queue_entries(const NVMeQP& qp) {
    const unsigned shift = qp.q_shift < 16 ? qp.q_shift : 16;
    const uint32_t entries = (1u << shift) < PD_QUEUE_MAX_ENTRIES ? (1u << shift) : PD_QUEUE_MAX_ENTRIES;
    return entries >= 2 ? entries : 2;
}

// A member queue the host set up, with positions inside it.
__device__ inline bool pd_queue_valid(unsigned inst, unsigned qid) {
    const NVMeQP& qp = pd_qp(inst, qid);
    const uint32_t n = pd_queue_entries(qp);
    return qp_usable(qp) && qp.sq_index[0] < n && qp.sq_index[1] < n && qp.cq_index[0] < n;
}

// Whether PD instance `inst` is an ONLINE or REBUILD member of an active group.
__device__ inline bool pd_instance_active(unsigned inst) {
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) {
        const DriveGroupMap& m = eng.priv->dg_maps[d];
        if (m.backend_nr == 0) continue;
        const unsigned positions = m.backend_nr + (m.copyback_src_dg_pdidx != DGMAP_NO_COPYBACK ? 1u : 0u);
        for (unsigned p = 0; p < positions && p < MAX_POSITIONS; ++p)
            if (m.pds[p].instance_id == inst && (m.pds[p].state == PDS_ONLINE || m.pds[p].state == PDS_REBUILD))
                return true;
    }
    return false;
}

// The bookkeeping of member queue (inst, qid): ready when the PD is an active member and the queue
// is one of the pd_queue_nr the warps use.
__device__ inline void pd_queue_init(unsigned inst, unsigned qid) {
    PdQueue& pq = eng_pdq[inst][qid - 1];
    const NVMeQP& qp = pd_qp(inst, qid);
    pq.lock = 0;
    pq.outstanding = 0;
    pq.probe_slot = NO_SLOT;
    pq.ready = 0;
    pq.entries = static_cast<uint16_t>(pd_queue_entries(qp));
    // One slot stays free: a full queue would look empty.
    pq.free_top = 0;
    for (uint32_t c = pq.entries - 1; c-- > 0;) pq.free_cid[pq.free_top++] = static_cast<uint16_t>(c);
    for (uint32_t c = 0; c < PD_QUEUE_MAX_ENTRIES; ++c) pq.owner[c] = ~0u;
    if (eng.pd_queue_nr > 0 && qid <= static_cast<unsigned>(eng.pd_queue_nr) && pd_queue_valid(inst, qid) &&
        pd_instance_active(inst))
        pq.ready = 1;
}

// Per-launch derivation of what the warps work from: groups and members, the GPU page pool (pages
// of abandoned commands stay out until their member's queues were re-initialised), locks, events.
__device__ inline void launch_derive() {
    PrivateIPC* priv = eng.priv;
    EngLaunch& l = eng_l;
    l.failed = 0;
    l.fail_known = 0;
    for (unsigned i = 0; i < QORIN_IPC_PD_INSTANCES; ++i) l.answered_ns[i] = l.probed_ns[i] = 0;
    l.members = 0;
    l.k2_started = l.k2_stopped = 0;
    l.stop_seen_ns = 0;
    // A stretch from the launch to its first time-out scan counts as one without a look as well.
    l.looked_ns = gpu_globaltimer_ns();
    l.sighted_ns = 0;
    for (unsigned i = 0; i < QORIN_IPC_PD_INSTANCES; ++i) l.inst_dg[i] = l.inst_pos[i] = 0xff;
    const unsigned qn = eng.pd_queue_nr > 0 ? static_cast<unsigned>(eng.pd_queue_nr) : 0u;
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) {
        const DriveGroupMap& m = priv->dg_maps[d];
        EngDG& g = eng_dg[d];
        g = EngDG{};
        if (m.backend_nr == 0) continue;
        g.active = 1;
        g.readonly = (m.flags & DGMAP_READONLY) != 0;
        g.unsynced = m.state == DGS_INIT || m.state == DGS_RESYNC;
        g.cb_src = m.copyback_src_dg_pdidx;
        const bool copyback = g.cb_src != DGMAP_NO_COPYBACK;
        const unsigned positions = m.backend_nr + (copyback ? 1u : 0u);
        g.valid = raid_geom_make(m.raid_type, m.backend_nr, m.strip_shift, m.nr_blks, &g.geom) &&
                  positions <= MAX_POSITIONS && (!copyback || g.cb_src < m.backend_nr);
        g.positions = static_cast<uint8_t>(positions <= MAX_POSITIONS ? positions : MAX_POSITIONS);
        g.dsm_max_nlb = m.dsm_max_nlb;
        g.jrnl_area = m.journal_lba_off;
        g.ure_repair = (m.flags & DGMAP_URE_REPAIR) != 0;
        g.support_wu = (m.flags & DGMAP_PD_SUPPORT_WU) != 0;
        g.lo_nr = LOTable[d].entries != 0 ? LOTable[d].count : 0;
        g.lo = reinterpret_cast<const LegacyOffsetEntry*>(LOTable[d].entries);
        for (unsigned p = 0; p < g.positions; ++p) {
            const DriveGroupMap::PDMap& pd = m.pds[p];
            EngMember& em = g.m[p];
            em.inst = pd.instance_id;
            em.state = pd.state;
            em.lba_shift = static_cast<uint8_t>(pd.shifts >> 4);
            em.flags = pd.flags;
            em.nsid = pd.active_nsid;
            const bool active = pd.state == PDS_ONLINE || pd.state == PDS_REBUILD;
            if (!active || pd.instance_id >= QORIN_IPC_PD_INSTANCES) continue;
            g.listed |= 1u << pd.instance_id;
            if (qn == 0) continue;
            // Usable when every queue the warps may pick is one the host set up.
            bool queues = true;
            for (unsigned q = 1; q <= qn; ++q) queues = queues && pd_queue_valid(pd.instance_id, q);
            em.usable = em.lba_shift >= 9 && em.lba_shift <= PAGE_SHIFT && queues;
            if (!em.usable) continue;
            em.tj_area = priv->pd_tj_lba_off[pd.instance_id];
            l.members |= 1u << pd.instance_id;
            l.inst_dg[pd.instance_id] = static_cast<uint8_t>(d);
            l.inst_pos[pd.instance_id] = static_cast<uint8_t>(p);
        }
        // The rebuild journal needs every usable member's area: an entry whose logged data or
        // metadata could not be written everywhere would replay wrongly (and block 0 is data).
        g.rjrnl = (m.flags & DGMAP_REBUILD_JOURNAL) != 0 && g.valid && g.geom.parity();
        for (unsigned p = 0; p < m.backend_nr && p < g.positions; ++p)
            if (g.m[p].usable && g.m[p].tj_area == 0) g.rjrnl = 0;
        range_lock_reset(&eng_locks[d]);
    }
    // A member whose failure the host has not taken yet (its state word still says so, as when the
    // last launch's drain failed it) starts this launch failed: a group the host did not renew, as
    // one riding through another group's restart unpaused, still lists it as it was, and writes of
    // that drain went on without it. Its writes wait for the confirmation of that report as well.
    uint32_t listed = 0;
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) listed |= eng_dg[d].listed;
    if (eng.shared != nullptr)
        for (uint32_t m = listed; m != 0; m &= m - 1) {
            const unsigned i = static_cast<unsigned>(__ffs(static_cast<int>(m)) - 1);
            const int32_t st = gpu_load_acquire(&eng.shared->pd_state[i]);
            if (st != PD_STATE_FAILED && st != PD_STATE_MISSING) continue;
            l.failed |= 1u << i;
            fail_note(i, gpu_load_acquire(&eng.shared->pd_fail_seq[i]), gpu_globaltimer_ns());
        }
    event_ring_reset(&eng_events);
    eng_events.lock = 0;
    eng_inject = InjectState{};
    fix_launch_check();

    // The GPU pool: PrivateIPC's pages are never handed out.
    l.gpu_base = dma_pool.gpu_page_base[eng.ctlr_id];
    l.gpu_dev_off = static_cast<uint64_t>(addr_offs.gpu_dev);
    l.gpu_paddr = reinterpret_cast<const uint64_t*>(gpu_paddr_tbl);
    l.gpu_pages = l.gpu_paddr == nullptr || l.gpu_base == 0 ? 0 : (dma_pool.gpu_pgnr < MAX_POOL_PAGES ? dma_pool.gpu_pgnr : MAX_POOL_PAGES);
    l.first_page = (sizeof(PrivateIPC) + PAGE_BYTES - 1) / PAGE_BYTES;
    uint32_t still[QORIN_IPC_PD_INSTANCES];
    for (unsigned i = 0; i < QORIN_IPC_PD_INSTANCES; ++i) {
        still[i] = 0;
        for (unsigned q = 1; q <= PD_QUEUES; ++q)
            if (pd_qp(i, q).cq_index[1] == QUARANTINE_MARK) still[i] = 1;
    }
    eng_pool.lock = 0;
    eng_pool.top = 0;
    eng_pool.pjobs = 0;
    for (uint32_t p = l.first_page; p < l.gpu_pages; ++p) {
        const uint8_t q = eng_quarantine[p];
        if (q != 0 && still[(q - 1) % QORIN_IPC_PD_INSTANCES]) continue;
        eng_quarantine[p] = 0;
        eng_free_pages[eng_pool.top++] = p;
    }
    const uint32_t jobs = (eng_pool.top >> 7) >> (priv->bufsz_qd_shift < 16 ? priv->bufsz_qd_shift : 16);
    eng_pool.pjob_limit = jobs > 0 ? jobs : 1;
    fair_init(&eng_pool.pages, eng_pool.top, active_groups());
    fair_init(&eng_pool.batches, eng_pool.pjob_limit, active_groups());
    reinterpret_cast<uint32_t*>(pjob_pool)[0] = eng_pool.pjob_limit;  // for the diagnostic report
    reinterpret_cast<uint32_t*>(pjob_pool)[1] = eng_pool.top;
    task_launch_init();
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

// Every launch, third: member queues (one thread each) and the rest (thread 0), each from the
// descriptors and PrivateIPC alone. Nothing is in flight when a launch starts: the last run drained
// before it ended.
__global__ void f80() {
    const unsigned tid = engine_global_thread();
    if (tid < QORIN_IPC_PD_INSTANCES * PD_QUEUES) pd_queue_init(tid / PD_QUEUES, tid % PD_QUEUES + 1);
    if (tid == 0) launch_derive();
}

// The primary persistent grid: 6 warps per block; the block's state byte is kept by warp 0.
// Block 0 warp 0 publishes events, and on a stop outlives the secondary grid's warps until the
// host has taken the last events.
__global__ void __launch_bounds__(192) gpu_nvme_main(int /*pd_queue_nr*/) {
    PrivateIPC* priv = eng.priv;
    const unsigned b = blockIdx.x;
    const unsigned w = gpu_warp_id();
    uint8_t* state = &priv->block_state[b];
    const bool publisher = b == 0 && w == 0;
    if (b == 0 && w == 1) {  // the background task
        K2Ctx ctx;
        ctx.wi = 0;
        ctx.qid = 0;
        ctx.mq = 1;
        ctx.kw = &eng_task.kw;
        ctx.stopping = false;
        // Its member commands complete on member queue 1, which queue 1's warp reaps too.
        if (gpu_lane_id() == 0) gpu_watch_queue(1);
        engine_warp_loop(
            &priv->main_heartbeat[b][w], state, false, false,
            [&](bool stopping) {
                ctx.stopping = stopping;
                return task_serve(ctx);
            },
            [&] { return eng_task.busy != 0; }, [](unsigned lane) { task_lane_compute(lane); });
        if (gpu_lane_id() == 0) {
            task_report_position();
            __threadfence();
            gpu_store_volatile(&eng_task.exited, uint8_t{1});
        }
        __syncthreads();
        return;
    }
    if (!publisher && gpu_lane_id() == 0) gpu_heartbeat_only();
    engine_warp_loop(
        &priv->main_heartbeat[b][w], state, w == 0, false,
        [&](bool stopping) {
            if (!publisher) return false;
            if (stopping && eng_l.stop_seen_ns == 0) eng_l.stop_seen_ns = gpu_globaltimer_ns();
            inject_poll();
            return events_publish();
        },
        [&] {
            // Only a stop makes the publisher wait for others; before it, it is idle between events.
            if (!publisher || eng_l.stop_seen_ns == 0) return false;
            const uint32_t started = gpu_load_volatile(&eng_l.k2_started), stopped = gpu_load_volatile(&eng_l.k2_stopped);
            const bool k2_done = started == stopped &&
                                 (started == QORIN_K2_GRID_BLOCKS * QORIN_K2_GRID_WARPS ||
                                  gpu_globaltimer_ns() - eng_l.stop_seen_ns > K2_START_GRACE_NS);
            return !k2_done || gpu_load_volatile(&eng_task.exited) == 0 || event_ring_has_news(&eng_events) ||
                   gpu_load_volatile(&priv->gpu_update) != 0;
        },
        [](unsigned) {});
    __syncthreads();
    if (w == 0 && gpu_lane_id() == 0) engine_set_state(state, WARP_STOPPED);
}

// The secondary persistent grid: 4 blocks of 32 warps, one drive-group queue id per warp; warps
// beyond the active queue count leave at once.
__global__ void __launch_bounds__(1024) gpu_k2(int adgq_nr) {
    PrivateIPC* priv = eng.priv;
    const unsigned b = blockIdx.x;
    const unsigned w = gpu_warp_id();
    const unsigned qid = b * QORIN_K2_GRID_WARPS + w + 1;
    uint8_t* state = &priv->warp_state[b][w];
    const bool leader = gpu_lane_id() == 0;
    if (leader) atomicAdd(&eng_l.k2_started, 1u);
    if (adgq_nr <= 0 || qid > static_cast<unsigned>(adgq_nr)) {
        if (leader) {
            engine_set_state(state, WARP_STOPPED);
            atomicAdd(&eng_l.k2_stopped, 1u);
        }
        return;
    }
    K2Ctx ctx;
    ctx.wi = qid - 1;
    ctx.qid = qid;
    ctx.mq = eng.pd_queue_nr > 0 ? (qid - 1) % static_cast<unsigned>(eng.pd_queue_nr) + 1 : 1;
    ctx.kw = &eng_k2[qid - 1];
    ctx.stopping = false;
    if (leader) {
        k2_warp_init(ctx, adgq_nr);
        gpu_watch_queue(qid);
    }
    engine_warp_loop(
        &priv->k2_heartbeat[b][w], state, true, true,
        [&](bool stopping) {
            ctx.stopping = stopping;
            return k2_serve(ctx);
        },
        [&] { return ctx.kw->active_nr != 0; }, [&](unsigned lane) { lane_compute(ctx.wi, lane); });
    if (leader) {
        engine_set_state(state, WARP_STOPPED);
        atomicAdd(&eng_l.k2_stopped, 1u);
    }
}
