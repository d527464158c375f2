// The core daemon's one include for the CUDA runtime and driver APIs. The CUDA backend
// (QORIN_GPU_BACKEND_CUDA) takes the toolkit's headers; the CPU backend takes our declarations,
// implemented on the CPU by qorin_sim_cuda (with what device code compiled for the CPU asks of it,
// used by gpu_compat.h). This branch is the one place where production code reaches sim/. NVML is
// gpu/nvml_api.h in both backends.
#pragma once

#if defined(QORIN_GPU_BACKEND_CUDA)
#include <cuda.h>
#include <cuda_runtime.h>
#else
#include "sim/cuda/cuda_driver_sim.h"
#include "sim/cuda/cuda_runtime_sim.h"
#include "sim/cuda/kernel_context.h"
#include "sim/cuda/sim_cuda_control.h"
#endif

struct WakeChannel;

// What gpu_ring (gpu_compat.h) announces: a PD instance's submission doorbell, a drive group's
// posted completion.
inline constexpr unsigned GPU_RING_PD_SQ = 0;
inline constexpr unsigned GPU_RING_DG_CQ = 1;

// Where the engine's warps sleep between polls (`watch`: the word of the drive-group queue a warp
// serves, gpu_watch_queue) and what their doorbell writes wake (`ring`, with gpu_ring's arguments),
// on a machine whose doorbells are shared memory; null: none. A GPU polls and is polled: nothing to
// set.
#if defined(QORIN_GPU_BACKEND_CUDA)
inline void gpu_host_set_wake(WakeChannel* (*)(void*, unsigned), void (*)(void*, unsigned, unsigned), void*) {}
#else
inline void gpu_host_set_wake(WakeChannel* (*watch)(void*, unsigned), void (*ring)(void*, unsigned, unsigned),
                              void* ctx) {
    qorin_sim_cuda_set_wake(SimCudaWake{watch, ring, ctx});
}
#endif
