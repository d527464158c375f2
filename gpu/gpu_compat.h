// The portable subset of CUDA C++ that the GPU engine is written in. With the CUDA backend
// (nvcc, QORIN_GPU_BACKEND_CUDA) everything maps to the GPU's own built-ins; with the CPU backend
// the same sources compile as host C++ and run on the stand-in (execution model: see
// sim/cuda/kernel_context.h). Engine code uses only what this header offers:
// - __global__/__device__/__host__/__forceinline__/__launch_bounds__, device variables (symbols)
// - threadIdx, blockIdx, blockDim, gridDim, warpSize
// - dynamic shared memory through QORIN_DYNAMIC_SHARED (no static __shared__ variables)
// - __syncthreads, __syncwarp, __ballot_sync, __any_sync, __all_sync, __activemask, __shfl*_sync
// - atomic* on 32/64-bit integers (atomicAdd also on float), __threadfence*, __nanosleep,
//   clock64, bit helpers (__popc, __ffs, __clz and their ll forms)
// - the gpu_* helpers below (lane and warp ids, volatile and acquire/release accesses,
//   global timer, printf into the device printf buffer, gpu_trap, launches, gpu_ring,
//   gpu_watch_queue, gpu_heartbeat_only, gpu_idle_nanosleep and gpu_wait_nanosleep for the
//   stand-in's wake-ups)
#pragma once

#include "gpu/gpu_runtime.h"

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

// Code that runs on the GPU is compiled by nvcc (CUDA backend) or by the host compiler for the
// stand-in (CPU backend). With the CUDA backend, host code compiled by the host compiler sees the
// toolkit's runtime, the qualifiers and the volatile accessors only: the other built-ins and
// helpers below exist for nvcc alone.
#if !defined(QORIN_GPU_BACKEND_CUDA) || defined(__CUDACC__)
#define QORIN_GPU_DEVICE_CODE 1
#else
#define QORIN_GPU_DEVICE_CODE 0
#endif

#if defined(QORIN_GPU_BACKEND_CUDA)

// Whole-word accesses that no compiler splits, merges or hoists: device code, and the host code
// that shares pure bookkeeping with it (a legacy entry's boundary, the event ring's counters).
template <typename T>
__host__ __device__ __forceinline__ T gpu_load_volatile(const T* p) {
    return *const_cast<const volatile T*>(p);
}
template <typename T>
__host__ __device__ __forceinline__ void gpu_store_volatile(T* p, T v) {
    *const_cast<volatile T*>(p) = v;
}

#if QORIN_GPU_DEVICE_CODE

#include <cstdio>

#define QORIN_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

__device__ __forceinline__ uint64_t gpu_globaltimer_ns() {
    uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
}

template <typename T>
__device__ __forceinline__ T gpu_load_acquire(const T* p) {
    T v = gpu_load_volatile(p);
    __threadfence_system();
    return v;
}
template <typename T>
__device__ __forceinline__ void gpu_store_release(T* p, T v) {
    __threadfence_system();
    gpu_store_volatile(p, v);
}

#define gpu_printf(...) printf(__VA_ARGS__)

__device__ __forceinline__ void gpu_trap() { __trap(); }
// A GPU's doorbell writes reach the device and the host polls: nothing to wake, nothing to stretch.
__device__ __forceinline__ void gpu_ring(unsigned, unsigned) {}
__device__ __forceinline__ void gpu_watch_queue(unsigned) {}
__device__ __forceinline__ void gpu_heartbeat_only() {}
__device__ __forceinline__ void gpu_idle_nanosleep(unsigned ns, bool) { __nanosleep(ns); }
__device__ __forceinline__ void gpu_wait_nanosleep(unsigned ns, bool) { __nanosleep(ns); }

#endif  // QORIN_GPU_DEVICE_CODE
#else  // CPU backend (gpu_runtime.h brought the stand-in's kernel_context.h)

#include <cstring>
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

#define threadIdx (::qorin_cuda_sim::lane_view().thread_idx)
#define blockIdx (::qorin_cuda_sim::lane_view().block_idx)
#define blockDim (::qorin_cuda_sim::lane_view().block_dim)
#define gridDim (::qorin_cuda_sim::lane_view().grid_dim)
#define warpSize 32

#define QORIN_DYNAMIC_SHARED(type, name) type* const name = static_cast<type*>(::qorin_cuda_sim::lane_view().shared)

inline void __syncthreads() { qorin_cuda_sim::sync_threads(); }
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    qorin_cuda_sim::warp_collective(qorin_cuda_sim::COLLECTIVE_SYNC, mask, 0, 0, false);
}
inline unsigned __ballot_sync(unsigned mask, int pred) {
    return static_cast<unsigned>(
        qorin_cuda_sim::warp_collective(qorin_cuda_sim::COLLECTIVE_BALLOT, mask, 0, 0, pred != 0));
}
inline int __any_sync(unsigned mask, int pred) { return __ballot_sync(mask, pred) != 0; }
inline int __all_sync(unsigned mask, int pred) { return (__ballot_sync(mask, pred) & mask) == (mask & qorin_cuda_sim::active_lanes()); }
inline unsigned __activemask() { return qorin_cuda_sim::active_lanes(); }

namespace qorin_cuda_sim {
template <typename T>
T shuffle_from(unsigned mask, T var, int src) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffled values are at most 64 bits");
    uint64_t bits = 0;
    std::memcpy(&bits, &var, sizeof(T));
    bits = warp_collective(COLLECTIVE_SHFL, mask, bits, src, false);
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}
}  // namespace qorin_cuda_sim

template <typename T>
T __shfl_sync(unsigned mask, T var, int srcLane, int width = 32) {
    const int lane = static_cast<int>(qorin_cuda_sim::lane_view().lane);
    return qorin_cuda_sim::shuffle_from(mask, var, (lane & ~(width - 1)) + (srcLane & (width - 1)));
}
template <typename T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    const int lane = static_cast<int>(qorin_cuda_sim::lane_view().lane);
    const int src = (lane & (width - 1)) >= static_cast<int>(delta) ? lane - static_cast<int>(delta) : lane;
    return qorin_cuda_sim::shuffle_from(mask, var, src);
}
template <typename T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    const int lane = static_cast<int>(qorin_cuda_sim::lane_view().lane);
    const int src = (lane & (width - 1)) + static_cast<int>(delta) < width ? lane + static_cast<int>(delta) : lane;
    return qorin_cuda_sim::shuffle_from(mask, var, src);
}
template <typename T>
T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = 32) {
    const int lane = static_cast<int>(qorin_cuda_sim::lane_view().lane);
    int src = lane ^ laneMask;
    if ((src & ~(width - 1)) != (lane & ~(width - 1))) src = lane;
    return qorin_cuda_sim::shuffle_from(mask, var, src);
}

inline void __nanosleep(unsigned ns) { qorin_cuda_sim::nano_sleep(ns); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline long long clock64() { return static_cast<long long>(qorin_cuda_sim::clock_ticks()); }

inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }

// GPU atomics are relaxed; ordering comes from the fences, as on the GPU. ThreadSanitizer does
// not follow fences, so under it the atomics and volatile accesses carry the ordering their fences
// give (acquire after a load, release before a store): it then sees the hand-offs the fences make,
// and still reports data touched with no hand-off at all.
#if defined(__SANITIZE_THREAD__)
#define QORIN_GPU_ORDER_RMW __ATOMIC_ACQ_REL
#define QORIN_GPU_ORDER_LOAD __ATOMIC_ACQUIRE
#define QORIN_GPU_ORDER_STORE __ATOMIC_RELEASE
#else
#define QORIN_GPU_ORDER_RMW __ATOMIC_RELAXED
#define QORIN_GPU_ORDER_LOAD __ATOMIC_RELAXED
#define QORIN_GPU_ORDER_STORE __ATOMIC_RELAXED
#endif
#define QORIN_ATOMIC_INT_OPS(T)                                                                                        \
    inline T atomicAdd(T* a, T v) { return __atomic_fetch_add(a, v, QORIN_GPU_ORDER_RMW); }                            \
    inline T atomicSub(T* a, T v) { return __atomic_fetch_sub(a, v, QORIN_GPU_ORDER_RMW); }                            \
    inline T atomicExch(T* a, T v) { return __atomic_exchange_n(a, v, QORIN_GPU_ORDER_RMW); }                          \
    inline T atomicOr(T* a, T v) { return __atomic_fetch_or(a, v, QORIN_GPU_ORDER_RMW); }                              \
    inline T atomicAnd(T* a, T v) { return __atomic_fetch_and(a, v, QORIN_GPU_ORDER_RMW); }                            \
    inline T atomicXor(T* a, T v) { return __atomic_fetch_xor(a, v, QORIN_GPU_ORDER_RMW); }                            \
    inline T atomicCAS(T* a, T expected, T desired) {                                                                  \
        __atomic_compare_exchange_n(a, &expected, desired, false, QORIN_GPU_ORDER_RMW, QORIN_GPU_ORDER_LOAD);          \
        return expected;                                                                                               \
    }                                                                                                                  \
    inline T atomicMax(T* a, T v) {                                                                                    \
        T old = __atomic_load_n(a, QORIN_GPU_ORDER_LOAD);                                                              \
        while (old < v && !__atomic_compare_exchange_n(a, &old, v, true, QORIN_GPU_ORDER_RMW, QORIN_GPU_ORDER_LOAD)) { \
        }                                                                                                              \
        return old;                                                                                                    \
    }                                                                                                                  \
    inline T atomicMin(T* a, T v) {                                                                                    \
        T old = __atomic_load_n(a, QORIN_GPU_ORDER_LOAD);                                                              \
        while (old > v && !__atomic_compare_exchange_n(a, &old, v, true, QORIN_GPU_ORDER_RMW, QORIN_GPU_ORDER_LOAD)) { \
        }                                                                                                              \
        return old;                                                                                                    \
    }
QORIN_ATOMIC_INT_OPS(int)
QORIN_ATOMIC_INT_OPS(unsigned int)
QORIN_ATOMIC_INT_OPS(unsigned long long)
QORIN_ATOMIC_INT_OPS(long long)
#undef QORIN_ATOMIC_INT_OPS

inline float atomicAdd(float* a, float v) {
    uint32_t old = __atomic_load_n(reinterpret_cast<uint32_t*>(a), QORIN_GPU_ORDER_LOAD);
    for (;;) {
        float f;
        std::memcpy(&f, &old, 4);
        f += v;
        uint32_t next;
        std::memcpy(&next, &f, 4);
        if (__atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(a), &old, next, true, QORIN_GPU_ORDER_RMW,
                                        QORIN_GPU_ORDER_LOAD)) {
            std::memcpy(&f, &old, 4);
            return f;
        }
    }
}

inline uint64_t gpu_globaltimer_ns() { return qorin_cuda_sim::global_timer_ns(); }

template <typename T>
inline T gpu_load_volatile(const T* p) {
    T v;
    __atomic_load(p, &v, QORIN_GPU_ORDER_LOAD);
    return v;
}
template <typename T>
inline void gpu_store_volatile(T* p, T v) {
    __atomic_store(p, &v, QORIN_GPU_ORDER_STORE);
}
template <typename T>
inline T gpu_load_acquire(const T* p) {
    T v;
    __atomic_load(p, &v, __ATOMIC_ACQUIRE);
    return v;
}
template <typename T>
inline void gpu_store_release(T* p, T v) {
    __atomic_store(p, &v, __ATOMIC_RELEASE);
}

#define gpu_printf(...) ::qorin_cuda_sim::device_printf(__VA_ARGS__)

[[noreturn]] inline void gpu_trap() { qorin_cuda_sim::trap(); }
// After a doorbell write or a posted completion: on the stand-in the poller sleeps and is woken.
inline void gpu_ring(unsigned what, unsigned index) { qorin_cuda_sim::ring(what, index); }
// The calling warp serves drive-group queue `qid` (0: none): on the stand-in only rings for that
// queue end its sleeps early, so a ring wakes the one warp it concerns.
inline void gpu_watch_queue(unsigned qid) { qorin_cuda_sim::watch_queue(qid); }
// The calling warp only keeps its heartbeat and state until the host stops the engine: on the
// stand-in, where the host rings a stop, it wakes seldom.
inline void gpu_heartbeat_only() { qorin_cuda_sim::heartbeat_only(); }
// A warp with nothing to do; `rung`: doorbell rings concern it. On the stand-in the sleep may last
// longer than asked (a ring ends it early), so idle warps cost no CPU.
inline void gpu_idle_nanosleep(unsigned ns, bool rung) { qorin_cuda_sim::idle_sleep(ns, rung); }
// A warp that waits for what rings announce (`in_flight`: its commands' member completions; else
// new commands): on the stand-in the sleep lasts until a ring of the warp's queue, within a bound
// for what nobody rings.
inline void gpu_wait_nanosleep(unsigned ns, bool in_flight) { qorin_cuda_sim::wait_sleep(ns, in_flight); }

#endif  // backend

#if QORIN_GPU_DEVICE_CODE

// Thread position within the block, counted x first, and the warp and lane it falls in.
__device__ __forceinline__ unsigned gpu_linear_thread_id() {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
__device__ __forceinline__ unsigned gpu_lane_id() { return gpu_linear_thread_id() % 32; }
__device__ __forceinline__ unsigned gpu_warp_id() { return gpu_linear_thread_id() / 32; }

// Launches `kernel` with its arguments through cudaLaunchKernel, as the <<<>>> syntax would.
template <typename... P, typename... A>
inline cudaError_t gpu_launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared, cudaStream_t stream,
                              A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "a launch passes every kernel parameter");
    if constexpr (sizeof...(P) == 0) {
        return cudaLaunchKernel(kernel, grid, block, static_cast<void**>(nullptr), shared, stream);
    } else {
        // Converted to the parameter types first, since the runtime copies them by those types.
        auto values = std::tuple<std::decay_t<P>...>(static_cast<std::decay_t<P>>(args)...);
        return std::apply(
            [&](auto&... v) {
                void* ptrs[] = {static_cast<void*>(&v)...};
                return cudaLaunchKernel(kernel, grid, block, ptrs, shared, stream);
            },
            values);
    }
}

#endif  // QORIN_GPU_DEVICE_CODE
