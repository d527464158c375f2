// Host entry of the nvcc-built probe kernels (CUDA backend).
#pragma once

#include "gpu/gpu_runtime.h"

// One record per thread: where it ran.
struct ProbeIndex {
    uint3 block;
    uint3 thread;
    unsigned lane;
    unsigned warp;
};

cudaError_t probe_launch_record_indices(ProbeIndex* out, dim3 grid, dim3 block, cudaStream_t stream);
