// What device code compiled for the CPU asks of the stand-in: the running thread's indexes and
// the warp and block operations. Included by gpu/gpu_runtime.h (CPU backend), used by gpu/gpu_compat.h.
//
// Execution model: every warp of a running block is one CPU thread; its 32 lanes are fibers on
// that thread, run one after another and switched only at warp-wide operations (shuffle, ballot,
// vote, __syncwarp), at __syncthreads and at __nanosleep. A lane that waits for another lane of its
// own warp must therefore do so through one of these (a spin on memory alone would never end);
// lanes of different warps and blocks run truly in parallel.
#pragma once

#include "sim/cuda/cuda_runtime_sim.h"

#include <cstdint>

namespace qorin_cuda_sim {

struct LaneView {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    unsigned lane;  // within the warp
    unsigned warp;  // within the block
    void* shared;   // the block's dynamic shared memory
};

// constinit: device code reads it directly, with no call to a thread-local initialiser.
extern thread_local constinit const LaneView* t_lane_view;

// The calling lane; device code only runs inside a kernel, where this is always set.
inline const LaneView& lane_view() { return *t_lane_view; }

enum CollectiveKind { COLLECTIVE_SYNC, COLLECTIVE_BALLOT, COLLECTIVE_SHFL };

// Waits until every live lane of `mask` reached a warp-wide operation with the same mask. The
// result: for BALLOT the mask of lanes whose `pred` was true, for SHFL the `value` of lane `src`
// (the caller's own when `src` is outside the mask).
uint64_t warp_collective(CollectiveKind kind, unsigned mask, uint64_t value, int src, bool pred);
unsigned active_lanes();
void sync_threads();
void nano_sleep(unsigned ns);
// A sleep of a warp with nothing to do: on this stand-in it lasts up to 20 ms whatever `ns` asks,
// or, when `rung` (the warp serves what rings announce), up to 2 ms; a ring of the word the warp
// watches ends it early.
void idle_sleep(unsigned ns, bool rung);
// A sleep of a warp that waits for what rings announce: when the warp watches a queue (watch_queue),
// it lasts up to 100 us whatever `ns` asks while its commands wait for completions (`in_flight`),
// else up to 20 us (new commands of writers that do not ring are still seen promptly), and ends
// early on that queue's ring.
void wait_sleep(unsigned ns, bool in_flight);
// A doorbell written or a completion posted by device code: wakes whoever polls it.
void ring(unsigned what, unsigned index);
// The calling warp serves queue `queue` (0: none): its sleeps end on that queue's rings.
void watch_queue(unsigned queue);
// The calling warp only keeps its heartbeat until a stop, which is rung: its idle sleeps last up to
// 200 ms.
void heartbeat_only();
// Ends the calling grid and every other grid of its device with an error (the device's context dies).
[[noreturn]] void trap();
void device_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint64_t clock_ticks();
uint64_t global_timer_ns();

}  // namespace qorin_cuda_sim
