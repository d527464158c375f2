// Small kernels in the engine's portable subset, compiled by both backends: the CPU backend's
// tests run them, the CUDA backend builds them with nvcc to show the subset compiles and links.
#pragma once

#include "gpu/gpu_compat.h"
#include "gpu/probe/probe_kernels_host.h"

// Writes each thread's record at its global linear position.
__global__ void probe_record_indices(ProbeIndex* out) {
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    ProbeIndex& r = out[block * threads + gpu_linear_thread_id()];
    r.block = blockIdx;
    r.thread = threadIdx;
    r.lane = gpu_lane_id();
    r.warp = gpu_warp_id();
}

// Spins until the host sets *flag, then counts itself into *done.
__global__ void probe_wait_flag(const int* flag, int* done) {
    while (gpu_load_acquire(flag) == 0) __nanosleep(1000);
    atomicAdd(done, 1);
}

// Block b's first warp serves queue b + 1 and waits for flags[b] as a serving warp waits for its
// completions, counting its passes into passes[b]; done[b] is set when it saw its flag.
__global__ void probe_wait_own_queue(const int* flags, int* passes, int* done) {
    const unsigned b = blockIdx.x;
    if (threadIdx.x != 0) return;
    gpu_watch_queue(b + 1);
    while (gpu_load_acquire(&flags[b]) == 0) {
        atomicAdd(&passes[b], 1);
        gpu_wait_nanosleep(1000, true);
    }
    gpu_store_release(&done[b], 1);
}

// Each thread stores its id into the block's dynamic shared memory; after the barrier every
// thread sums the whole block's words, so a missing barrier or a too-small area shows.
__global__ void probe_shared_sum(unsigned* out) {
    QORIN_DYNAMIC_SHARED(unsigned, words);
    const unsigned tid = gpu_linear_thread_id();
    words[tid] = tid + 1;
    __syncthreads();
    unsigned sum = 0;
    for (unsigned i = 0; i < blockDim.x; ++i) sum += words[i];
    out[blockIdx.x * blockDim.x + tid] = sum;
}

// Warp-wide operations: lane 0's value broadcast, the ballot of odd lanes, a shuffle-down sum.
__global__ void probe_warp_ops(unsigned* out) {
    const unsigned lane = gpu_lane_id();
    const unsigned broadcast = __shfl_sync(0xffffffffu, lane + 100, 0);
    const unsigned odd = __ballot_sync(0xffffffffu, lane & 1);
    unsigned sum = lane;
    for (int d = 16; d > 0; d /= 2) sum += __shfl_down_sync(0xffffffffu, sum, d);
    __syncwarp();
    out[3 * lane] = broadcast;
    out[3 * lane + 1] = odd;
    out[3 * lane + 2] = sum;
}

// One line of device printf per block.
__global__ void probe_printf(int tag) {
    if (threadIdx.x == 0) gpu_printf("probe %d block %u\n", tag, blockIdx.x);
}
