// Kernel execution of the CPU stand-in: the grid's blocks run on resident block places as on
// the GPU's multiprocessors; each warp is a CPU thread whose lanes are fibers (see
// kernel_context.h for the model and its one limit).
#include "common/base/thread_cpu_tally.h"
#include "common/base/wake_channel.h"
#include "sim/cuda/cuda_sim_internal.h"
#include "sim/cuda/kernel_context.h"
#include "sim/cuda/sim_cuda_control.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <barrier>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ctime>
#include <memory>

namespace qorin_cuda_sim {

thread_local constinit const LaneView* t_lane_view = nullptr;

namespace {

constexpr size_t LANE_STACK_BASE = 64 * 1024;   // host code needs more than the GPU's stack limit
constexpr size_t WARP_THREAD_STACK = 256 * 1024;  // the scheduler only; lanes have their own stacks
constexpr unsigned MAX_NANOSLEEP_NS = 1000000;   // the GPU caps one sleep at about a millisecond
// An idle warp here: long enough to cost no CPU, short enough for what nobody rings (heartbeats,
// host requests in shared memory) to be seen promptly. A warp that rings wake keeps a shorter bound
// for writers that do not ring (an SPDK application's doorbells).
constexpr unsigned IDLE_SLEEP_NS = 20000000;
constexpr unsigned RUNG_IDLE_SLEEP_NS = 2000000;
// After this many idle sleeps in a row (100 ms without work) a warp that rings wake sleeps as long
// as one that nothing rings: the first unrung command after a long idle waits longer.
constexpr unsigned DEEP_IDLE_AFTER = 50;
// A warp whose commands wait for rung completions: what nobody rings (another warp's lock, pages
// given back) is still seen within this.
constexpr unsigned RUNG_WAIT_SLEEP_NS = 100000;
// A warp that rings wake between its commands: an SPDK application's doorbells ring nobody.
constexpr unsigned RUNG_STEP_SLEEP_NS = 20000;
// A warp that only keeps its heartbeat (seconds) and whose stop is rung.
constexpr unsigned HEARTBEAT_IDLE_SLEEP_NS = 200000000;

// The machine's doorbell wake-ups; replaced rarely, read by every sleeping warp.
std::atomic<const SimCudaWake*> s_wake{nullptr};
std::atomic<unsigned> s_sleep_factor{1};
std::atomic<uint64_t> s_timer_ahead_ns{0};

enum class LaneState { NotStarted, Runnable, Sleeping, AtCollective, AtBarrier, Done };

namespace bctx = boost::context;

// A lane's fiber that will never run again (its grid failed) is dropped as it is, never unwound:
// the lane stopped inside device code that has no way out. Its stack is freed with the warp's.
void abandon(bctx::fiber& f) { new (&f) bctx::fiber(); }

// AddressSanitizer follows a stack switch only when told of it: the fiber switch is plain code that
// it cannot see. Without the sanitizer these are empty.
#if defined(__SANITIZE_ADDRESS__)
struct StackSwitch {
    void* fake = nullptr;
    void start(const void* bottom, size_t size) { __sanitizer_start_switch_fiber(&fake, bottom, size); }
    void finish(const void** from_bottom = nullptr, size_t* from_size = nullptr) {
        __sanitizer_finish_switch_fiber(fake, from_bottom, from_size);
    }
};
// The switch away from a lane whose stack goes back to the pool.
inline void start_last_switch(const void* bottom, size_t size) { __sanitizer_start_switch_fiber(nullptr, bottom, size); }
// A lane stack that goes back to the pool or to the system: frames that never returned (the fiber's
// entry, a lane left waiting) would leave their poison for whatever uses the memory next.
inline void forget_stack(void* stack, size_t size) { __asan_unpoison_memory_region(stack, size); }
#else
struct StackSwitch {
    void start(const void*, size_t) {}
    void finish(const void** = nullptr, size_t* = nullptr) {}
};
inline void start_last_switch(const void*, size_t) {}
inline void forget_stack(void*, size_t) {}
#endif

// ThreadSanitizer keeps a context (call stack, clock) per thread and must be told of each fiber and
// switch, or one lane's frames and accesses land in another's. A switch orders the lanes, as the
// warp's one thread does. Without the sanitizer these are empty.
#if defined(__SANITIZE_THREAD__)
inline void* race_context_current() { return __tsan_get_current_fiber(); }
inline void* race_context_create() { return __tsan_create_fiber(0); }
inline void race_context_destroy(void* c) {
    if (c != nullptr) __tsan_destroy_fiber(c);
}
inline void race_context_enter(void* c) { __tsan_switch_to_fiber(c, 0); }
#else
inline void* race_context_current() { return nullptr; }
inline void* race_context_create() { return nullptr; }
inline void race_context_destroy(void*) {}
inline void race_context_enter(void*) {}
#endif

struct Warp;

struct Lane {
    LaneView view{};
    bctx::fiber fiber;  // the lane's continuation while it is suspended
    void* stack = nullptr;
    void* race_context = nullptr;  // the lane's ThreadSanitizer context while it lives
    LaneState state = LaneState::NotStarted;
    unsigned sleep_ns = 0;
    bool rung = true;  // a ring ends its sleep
    CollectiveKind kind = COLLECTIVE_SYNC;
    unsigned mask = 0;
    uint64_t value = 0;
    int src = 0;
    bool pred = false;
    uint64_t result = 0;
    Warp* warp = nullptr;
};

// __syncthreads of one block: warps that have ended no longer count.
class BlockBarrier {
public:
    void reset(unsigned warps) {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_ = warps;
        arrived_ = 0;
    }
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t gen = generation_;
        if (++arrived_ == expected_) {
            release();
            return;
        }
        cv_.wait(lock, [&] { return generation_ != gen; });
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --expected_;
        if (arrived_ != 0 && arrived_ == expected_) release();
    }

private:
    void release() {
        arrived_ = 0;
        ++generation_;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned expected_ = 0;
    unsigned arrived_ = 0;
    uint64_t generation_ = 0;
};

// A resident block's place: its warps' threads take the grid's blocks one after another.
struct Slot {
    explicit Slot(unsigned warps) : transition(warps) {}
    std::barrier<> transition;
    BlockBarrier sync;
    uint64_t block = 0;  // written by warp 0 between two transitions
    void* shared = nullptr;
};

struct Grid {
    Launch* launch = nullptr;
    unsigned warps_per_block = 0;
    unsigned threads_per_block = 0;
    uint64_t blocks = 0;
    std::atomic<uint64_t> next{0};
    size_t lane_stack = 0;
    // Start gate: no warp thread begins before all exist (a barrier short of threads would hang).
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    int gate = 0;  // 0 closed, 1 open, -1 abandoned
};

thread_local Lane* t_lane = nullptr;

// The CPUs the process was started with. The core daemon pins the thread that creates the GPU
// device to its polling core and every thread started from there inherits that; warps are the
// GPU's parallelism and get the whole set back. Taken when the library loads, before any pinning.
struct ProcessCpus {
    cpu_set_t set;
    bool known;
    ProcessCpus() {
        CPU_ZERO(&set);
        known = sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0;
    }
};
const ProcessCpus s_process_cpus;

// The queue the warp of this thread serves (gpu_watch_queue): its sleeps watch that queue's word.
thread_local unsigned t_watch_queue = 0;
thread_local bool t_heartbeat_only = false;
thread_local unsigned t_idle_sleeps = 0;  // idle sleeps of the warp since its last other sleep

// Taken before the lanes look at memory: the word a sleep of the warp waits on and its sequence.
WakeChannel* warp_watch(uint32_t& seen) {
    const SimCudaWake* wake = s_wake.load(std::memory_order_acquire);
    WakeChannel* w = wake != nullptr && wake->watch != nullptr ? wake->watch(wake->ctx, t_watch_queue) : nullptr;
    seen = w != nullptr ? w->sample() : 0;
    return w;
}

// Rings of the warp's current pass: sent when the pass ends, right before the warp sleeps or looks
// again, so a poller woken by them gets the CPU the warp gives up, and a pass rings each once.
struct PendingRings {
    static constexpr unsigned MAX = 16;
    unsigned n = 0;
    unsigned what[MAX];
    unsigned index[MAX];
};
thread_local PendingRings t_rings;

void ring_now(unsigned what, unsigned index) {
    const SimCudaWake* wake = s_wake.load(std::memory_order_acquire);
    if (wake != nullptr && wake->ring != nullptr) wake->ring(wake->ctx, what, index);
}

void flush_rings() {
    PendingRings& r = t_rings;
    for (unsigned i = 0; i < r.n; ++i) ring_now(r.what[i], r.index[i]);
    r.n = 0;
}

// The sleep of a warp whose lanes all sleep: a timed wait that a ring of `watch` ends early.
void sleep_warp(unsigned ns, WakeChannel* watch, uint32_t seen) {
    const uint64_t t = uint64_t{ns} * s_sleep_factor.load(std::memory_order_relaxed);
    if (watch != nullptr) {
        watch->wait(seen, t);
        return;
    }
    const timespec ts{static_cast<time_t>(t / 1000000000ull), static_cast<long>(t % 1000000000ull)};
    nanosleep(&ts, nullptr);
}

// Gives a finished lane's stack back to its warp's pool (Boost.Context's stack allocator concept;
// the stacks themselves come from Warp::take_stack).
struct LaneStackPool {
    Warp* warp;
    void deallocate(bctx::stack_context& sc) noexcept;
};

// Lanes are tracked in masks by index, so a pass touches only lanes that can run and a warp-wide
// operation completes when its last lane arrives.
struct Warp {
    Grid* grid = nullptr;
    Slot* slot = nullptr;
    unsigned index = 0;
    unsigned lanes_n = 0;
    unsigned alive = 0;       // started or not yet started, not ended
    unsigned ready = 0;       // may run: not started, runnable or sleeping
    unsigned collective = 0;  // waiting in a warp-wide operation
    unsigned barrier = 0;     // waiting in __syncthreads
    Lane lanes[WARP_SIZE];
    bctx::fiber sched;  // the scheduler's continuation while a lane runs
    const void* sched_stack = nullptr;  // the warp thread's stack, for the sanitizer
    size_t sched_stack_size = 0;
    void* sched_race_context = nullptr;  // the warp thread's own ThreadSanitizer context
    std::vector<void*> free_stacks;
    std::vector<void*> all_stacks;

    ~Warp() {
        for (void* s : all_stacks) {
            forget_stack(s, grid->lane_stack);
            munmap(s, grid->lane_stack);
        }
    }

    void* take_stack() {
        if (!free_stacks.empty()) {
            void* s = free_stacks.back();
            free_stacks.pop_back();
            return s;
        }
        void* s = mmap(nullptr, grid->lane_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (s == MAP_FAILED) return nullptr;
        mprotect(s, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);  // overflow guard
        all_stacks.push_back(s);
        free_stacks.reserve(all_stacks.size());  // a finished lane's stack goes back without allocating
        return s;
    }

    // The lane's first run on its own stack; `from` is the scheduler that started it.
    static bctx::fiber lane_main(Lane* l, bctx::fiber&& from) {
        Warp* w = l->warp;
        StackSwitch entered;
        entered.finish(&w->sched_stack, &w->sched_stack_size);
        w->sched = std::move(from);
        Launch* launch = w->grid->launch;
        launch->type->run(launch->func, launch->args);
        l->state = LaneState::Done;
        start_last_switch(w->sched_stack, w->sched_stack_size);
        race_context_enter(w->sched_race_context);
        return std::move(w->sched);
    }

    // From the running lane back to the scheduler; returns when the scheduler resumes the lane.
    static void suspend(Lane* l) {
        Warp* w = l->warp;
        StackSwitch sw;
        sw.start(w->sched_stack, w->sched_stack_size);
        race_context_enter(w->sched_race_context);
        w->sched = std::move(w->sched).resume();
        sw.finish();
    }

    bool resume(Lane& l) {
        if (l.state == LaneState::NotStarted) {
            l.stack = take_stack();
            if (l.stack == nullptr) return false;
            bctx::stack_context sc;
            sc.size = grid->lane_stack;
            sc.sp = static_cast<char*>(l.stack) + grid->lane_stack;
            Lane* lp = &l;
            l.fiber = bctx::fiber(std::allocator_arg, bctx::preallocated(sc.sp, sc.size, sc), LaneStackPool{this},
                                  [lp](bctx::fiber&& from) { return lane_main(lp, std::move(from)); });
            l.race_context = race_context_create();
        }
        l.state = LaneState::Runnable;
        t_lane = &l;
        t_lane_view = &l.view;
        StackSwitch sw;
        sw.start(l.stack, grid->lane_stack);
        race_context_enter(l.race_context);
        l.fiber = std::move(l.fiber).resume();
        sw.finish();
        t_lane = nullptr;
        t_lane_view = nullptr;
        if (!l.fiber) {  // ended: its stack went back to the pool on the way here
            l.stack = nullptr;
            race_context_destroy(l.race_context);
            l.race_context = nullptr;
            const unsigned bit = 1u << (&l - lanes);
            alive &= ~bit;
            ready &= ~bit;
            regroup();
        }
        return true;
    }

    unsigned group_of(unsigned j) const { return (lanes[j].mask | (1u << j)) & alive; }

    // Completes the warp-wide operation of `group` if every one of its lanes waits in it with the
    // same group; false otherwise.
    bool complete(unsigned group) {
        if ((collective & group) != group) return false;
        uint64_t ballot = 0;
        for (unsigned m = group; m != 0; m &= m - 1) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
            if (group_of(j) != group) return false;
            if (lanes[j].pred) ballot |= 1ull << j;
        }
        for (unsigned m = group; m != 0; m &= m - 1) {
            Lane& o = lanes[__builtin_ctz(m)];
            switch (o.kind) {
            case COLLECTIVE_SYNC: o.result = 0; break;
            case COLLECTIVE_BALLOT: o.result = ballot; break;
            case COLLECTIVE_SHFL:
                o.result = (o.src >= 0 && o.src < WARP_SIZE && (group & (1u << o.src))) ? lanes[o.src].value : o.value;
                break;
            }
            o.state = LaneState::Runnable;
        }
        collective &= ~group;
        ready |= group;
        return true;
    }

    // A lane ended: the groups it belonged to shrink, and some may now be complete.
    void regroup() {
        for (unsigned todo = collective; todo != 0;) {
            const unsigned j = static_cast<unsigned>(__builtin_ctz(todo));
            const unsigned group = group_of(j);
            todo &= complete(group) ? ~group : ~(1u << j);
        }
    }

    // The running lane `l` stops in a warp-wide operation or at the block barrier.
    void wait_in(Lane& l, LaneState state) {
        const unsigned bit = 1u << (&l - lanes);
        l.state = state;
        ready &= ~bit;
        if (state == LaneState::AtBarrier) {
            barrier |= bit;
        } else {
            collective |= bit;
            // The last lane to arrive completes the operation; it runs on without a switch when no
            // other lane could run meanwhile (a lane may wait on another through any operation).
            if (complete(group_of(l.view.lane)) && (ready & ~bit) == 0) return;
        }
        suspend(&l);
    }

    // Runs this warp's lanes of one block to their end; false when they cannot go on.
    bool run_block(const uint3& block_idx) {
        const Launch& L = *grid->launch;
        alive = lanes_n == WARP_SIZE ? ~0u : (1u << lanes_n) - 1;
        ready = alive;
        collective = barrier = 0;
        sched_race_context = race_context_current();
        // What the warp said of itself belongs to its block: the thread's next block starts afresh.
        t_watch_queue = 0;
        t_heartbeat_only = false;
        t_idle_sleeps = 0;
        for (unsigned i = 0; i < lanes_n; ++i) {
            Lane& l = lanes[i];
            const unsigned tid = index * WARP_SIZE + i;
            l = Lane{};
            l.warp = this;
            l.view.thread_idx = uint3{tid % L.block.x, (tid / L.block.x) % L.block.y, tid / (L.block.x * L.block.y)};
            l.view.block_idx = block_idx;
            l.view.block_dim = L.block;
            l.view.grid_dim = L.grid;
            l.view.lane = i;
            l.view.warp = index;
            l.view.shared = slot->shared;
        }
        bool ok = true;
        while (alive != 0) {
            // A trap or another fatal error ends every grid of the device, as the GPU's context dies.
            if (L.device->sticky.load() != cudaSuccess) {
                ok = false;
                break;
            }
            copy_engine_seen_by_warp();
            // Sampled before the lanes look at memory: a ring after this ends the sleep below.
            uint32_t seen = 0;
            WakeChannel* watch = warp_watch(seen);
            bool ran = false, all_slept = true, rung = false;
            unsigned min_sleep = UINT_MAX;
            // Each lane that can run, once, in lane order; lanes released during the pass by a
            // lane before them run in it too.
            for (unsigned todo = ready; todo != 0;) {
                const unsigned i = static_cast<unsigned>(__builtin_ctz(todo));
                Lane& l = lanes[i];
                if (!resume(l)) {
                    ok = false;
                    break;
                }
                ran = true;
                if (l.state == LaneState::Sleeping) {
                    min_sleep = std::min(min_sleep, l.sleep_ns);
                    rung = rung || l.rung;
                } else {
                    all_slept = false;
                }
                todo = ready & ~((2u << i) - 1);
            }
            flush_rings();
            if (!ok || alive == 0) break;
            if (ready != 0) {
                if (ran && all_slept) sleep_warp(min_sleep, rung ? watch : nullptr, seen);
                continue;
            }
            if (barrier != alive) {
                ok = false;  // lanes wait for each other in ways that can never complete
                break;
            }
            slot->sync.arrive_and_wait();
            for (unsigned m = alive; m != 0; m &= m - 1) lanes[__builtin_ctz(m)].state = LaneState::Runnable;
            ready = alive;
            barrier = 0;
        }
        // Lanes left suspended are abandoned with their stacks, which the warp frees at its end.
        for (unsigned i = 0; i < lanes_n; ++i) {
            if (lanes[i].stack != nullptr && lanes[i].state != LaneState::Done) lanes[i].stack = nullptr;
            abandon(lanes[i].fiber);
            race_context_destroy(lanes[i].race_context);
            lanes[i].race_context = nullptr;
        }
        slot->sync.leave();
        return ok;
    }
};

void LaneStackPool::deallocate(bctx::stack_context& sc) noexcept {
    void* stack = static_cast<char*>(sc.sp) - sc.size;
    forget_stack(stack, sc.size);
    warp->free_stacks.push_back(stack);
}

struct WarpThreadArgs {
    Grid* grid;
    Slot* slot;
    unsigned index;
};

void* warp_thread(void* p) {
    std::unique_ptr<WarpThreadArgs> args(static_cast<WarpThreadArgs*>(p));
    Grid& g = *args->grid;
    {
        std::unique_lock<std::mutex> lock(g.gate_mutex);
        g.gate_cv.wait(lock, [&] { return g.gate != 0; });
        if (g.gate < 0) return nullptr;
    }
    ThreadCpuTally::Member cpu(sim_gpu_warp_cpu());
    // __nanosleep asks for microseconds; the default slack of 50 us would stretch every one.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    Slot& slot = *args->slot;
    auto warp = std::make_unique<Warp>();
    warp->grid = &g;
    warp->slot = &slot;
    warp->index = args->index;
    warp->lanes_n = std::min<unsigned>(WARP_SIZE, g.threads_per_block - args->index * WARP_SIZE);
    const dim3 grid_dim = g.launch->grid;
    for (;;) {
        if (args->index == 0) {
            slot.block = g.next.fetch_add(1);
            slot.sync.reset(g.warps_per_block);
        }
        slot.transition.arrive_and_wait();
        const uint64_t b = slot.block;
        if (b >= g.blocks) break;
        const uint3 idx{static_cast<unsigned>(b % grid_dim.x), static_cast<unsigned>((b / grid_dim.x) % grid_dim.y),
                        static_cast<unsigned>(b / (uint64_t{grid_dim.x} * grid_dim.y))};
        if (!warp->run_block(idx)) {
            int ok = cudaSuccess;
            g.launch->error.compare_exchange_strong(ok, cudaErrorLaunchFailure);
        }
        slot.transition.arrive_and_wait();
    }
    return nullptr;
}

}  // namespace

cudaError_t run_grid(Launch* L) {
    Grid g;
    g.launch = L;
    g.threads_per_block = L->block.x * L->block.y * L->block.z;
    g.warps_per_block = (g.threads_per_block + WARP_SIZE - 1) / WARP_SIZE;
    g.blocks = uint64_t{L->grid.x} * L->grid.y * L->grid.z;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    g.lane_stack = (LANE_STACK_BASE + L->device->stack_limit.load() + 2 * page - 1) & ~(page - 1);

    // As many blocks at once as the device's multiprocessors hold.
    unsigned per_sm = std::min<unsigned>(MAX_BLOCKS_PER_SM, MAX_THREADS_PER_SM / (g.warps_per_block * WARP_SIZE));
    if (L->shared > 0) per_sm = std::min<unsigned>(per_sm, SHARED_PER_SM / L->shared);
    per_sm = std::max(per_sm, 1u);
    const uint64_t resident = std::min<uint64_t>(g.blocks, uint64_t{per_sm} * L->device->prop.multiProcessorCount);

    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, WARP_THREAD_STACK);
    if (s_process_cpus.known) pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &s_process_cpus.set);
    bool started = true;
    for (uint64_t s = 0; s < resident && started; ++s) {
        auto slot = std::make_unique<Slot>(g.warps_per_block);
        slot->shared = std::aligned_alloc(128, std::max<size_t>(128, (L->shared + 127) & ~size_t{127}));
        started = slot->shared != nullptr;
        for (unsigned w = 0; w < g.warps_per_block && started; ++w) {
            auto* args = new (std::nothrow) WarpThreadArgs{&g, slot.get(), w};
            pthread_t t;
            started = args != nullptr && pthread_create(&t, &attr, warp_thread, args) == 0;
            if (started)
                threads.push_back(t);
            else
                delete args;
        }
        slots.push_back(std::move(slot));
    }
    pthread_attr_destroy(&attr);
    {
        std::lock_guard<std::mutex> lock(g.gate_mutex);
        g.gate = started ? 1 : -1;
    }
    g.gate_cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    for (auto& slot : slots) std::free(slot->shared);
    if (!started) return cudaErrorLaunchFailure;
    return static_cast<cudaError_t>(L->error.load());
}

void printf_append(Device* d, std::string record) {
    const size_t limit = d->printf_limit;
    if (record.size() > limit) return;
    std::lock_guard<std::mutex> lock(d->printf_fifo.mutex);
    // The FIFO is circular: older output gives way to newer.
    while (d->printf_fifo.bytes + record.size() > limit) {
        d->printf_fifo.bytes -= d->printf_fifo.records.front().size();
        d->printf_fifo.records.pop_front();
    }
    d->printf_fifo.bytes += record.size();
    d->printf_fifo.records.push_back(std::move(record));
}

uint64_t warp_collective(CollectiveKind kind, unsigned mask, uint64_t value, int src, bool pred) {
    Lane* l = t_lane;
    if (l == nullptr) return kind == COLLECTIVE_BALLOT ? uint64_t{pred} : value;
    l->kind = kind;
    l->mask = mask;
    l->value = value;
    l->src = src;
    l->pred = pred;
    l->warp->wait_in(*l, LaneState::AtCollective);
    return l->result;
}

unsigned active_lanes() {
    Lane* l = t_lane;
    return l == nullptr ? 1u : l->warp->alive;
}

void sync_threads() {
    Lane* l = t_lane;
    if (l == nullptr) return;
    l->warp->wait_in(*l, LaneState::AtBarrier);
}

void nano_sleep(unsigned ns) {
    ns = std::min(ns, MAX_NANOSLEEP_NS);
    Lane* l = t_lane;
    if (l == nullptr) {
        const timespec ts{0, static_cast<long>(ns)};
        nanosleep(&ts, nullptr);
        return;
    }
    t_idle_sleeps = 0;
    l->sleep_ns = ns;
    l->rung = true;
    l->state = LaneState::Sleeping;
    Warp::suspend(l);
}

void idle_sleep(unsigned ns, bool rung) {
    Lane* l = t_lane;
    if (l == nullptr) return nano_sleep(ns);
    const bool deep = ++t_idle_sleeps > DEEP_IDLE_AFTER;
    l->sleep_ns = std::max(ns, t_heartbeat_only          ? HEARTBEAT_IDLE_SLEEP_NS
                               : rung && !deep ? RUNG_IDLE_SLEEP_NS
                                               : IDLE_SLEEP_NS);
    l->rung = true;  // a stop or a break is rung on every warp's word
    l->state = LaneState::Sleeping;
    Warp::suspend(l);
}

void wait_sleep(unsigned ns, bool in_flight) {
    Lane* l = t_lane;
    if (l == nullptr || t_watch_queue == 0) return nano_sleep(ns);
    t_idle_sleeps = 0;
    l->sleep_ns = std::max(ns, in_flight ? RUNG_WAIT_SLEEP_NS : RUNG_STEP_SLEEP_NS);
    l->rung = true;
    l->state = LaneState::Sleeping;
    Warp::suspend(l);
}

void ring(unsigned what, unsigned index) {
    PendingRings& r = t_rings;
    if (t_lane == nullptr || r.n == PendingRings::MAX) return ring_now(what, index);
    for (unsigned i = 0; i < r.n; ++i)
        if (r.what[i] == what && r.index[i] == index) return;
    r.what[r.n] = what;
    r.index[r.n++] = index;
}

void watch_queue(unsigned queue) { t_watch_queue = queue; }

void heartbeat_only() { t_heartbeat_only = true; }

void trap() {
    Lane* l = t_lane;
    if (l == nullptr) std::abort();
    int ok = cudaSuccess;
    l->warp->grid->launch->error.compare_exchange_strong(ok, cudaErrorLaunchFailure);
    ok = cudaSuccess;
    l->warp->grid->launch->device->sticky.compare_exchange_strong(ok, cudaErrorLaunchFailure);
    { std::lock_guard<std::mutex> lock(progress_mutex()); }  // a waiter between test and wait still wakes
    progress_cv().notify_all();
    // The scheduler sees the error before it could resume this lane again.
    for (;;) {
        l->sleep_ns = 0;
        l->state = LaneState::Sleeping;
        Warp::suspend(l);
    }
}

void device_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Lane* l = t_lane;
    if (l == nullptr) {
        std::vprintf(format, ap);
        va_end(ap);
        return;
    }
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string record(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(record.data(), record.size(), format, ap);
        record.pop_back();
        printf_append(l->warp->grid->launch->device, std::move(record));
    }
    va_end(ap);
}

uint64_t clock_ticks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t global_timer_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) +
           s_timer_ahead_ns.load(std::memory_order_acquire);
}

}  // namespace qorin_cuda_sim

void qorin_sim_cuda_set_wake(const SimCudaWake& wake) {
    // Warps may still read an old record: all are kept, and only a few are ever made.
    static std::mutex mutex;
    static std::deque<SimCudaWake> records;
    std::lock_guard<std::mutex> lock(mutex);
    const SimCudaWake* next = nullptr;
    if (wake.watch != nullptr || wake.ring != nullptr) next = &records.emplace_back(wake);
    qorin_cuda_sim::s_wake.store(next, std::memory_order_release);
}

void qorin_sim_cuda_set_sleep_factor(unsigned factor) {
    qorin_cuda_sim::s_sleep_factor.store(factor == 0 ? 1 : factor, std::memory_order_relaxed);
}

void qorin_sim_cuda_advance_timer(uint64_t ns) {
    qorin_cuda_sim::s_timer_ahead_ns.fetch_add(ns, std::memory_order_acq_rel);
}
