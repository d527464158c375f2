// Controls of the CPU stand-in that no real runtime has; for tests and the simulated machine only.
#pragma once

#include "sim/cuda/cuda_runtime_sim.h"

#include <cstdint>
#include <cstdio>

struct WakeChannel;

// Forgets every device so the next call initialises again from the machine description and
// CUDA_VISIBLE_DEVICES, as a new process would; clears the calling thread's last error. Only when no stream, event or launch is alive.
void qorin_sim_cuda_reset();

// Makes `error` the sticky error of visible device `device`, as a failed kernel would
// (e.g. cudaErrorECCUncorrectable); later calls on the device answer it.
cudaError_t qorin_sim_cuda_inject_error(int device, cudaError_t error);

// The next `count` cudaSetDevice calls of this process answer `error` without selecting, as while
// another process holds an exclusive-process GPU (cudaErrorDevicesUnavailable).
extern "C" void qorin_sim_cuda_fail_set_device(int count, cudaError_t error);

// Where flushed device printf output goes (standard output when null).
void qorin_sim_cuda_set_printf_sink(FILE* sink);

// What this process holds in the runtime now, over all devices: for tests that check that a
// teardown gave everything back.
struct SimCudaHoldings {
    size_t host_registrations;  // ranges registered with cudaHostRegister
    size_t device_allocations;  // live device allocations (cudaMalloc, cuMemAlloc)
    size_t streams;             // created streams
    int primary_ctx_refs;       // retained primary contexts
};
SimCudaHoldings qorin_sim_cuda_holdings();

// Host threads now held in a runtime call until device work completes (a synchronisation, a
// synchronous copy, cudaFree): lets a test see that a call waits without timing it.
unsigned qorin_sim_cuda_waiting_calls();

// Bytes allocated on the visible device of this UUID by this process (0 when not visible).
extern "C" unsigned long long qorin_sim_cuda_bytes_allocated(const char* uuid);

// Doorbells of the simulated machine. A warp whose lanes all sleep in __nanosleep waits on the word
// `watch` gives for the queue it serves (gpu_watch_queue; 0 when none) and wakes early when that word
// is rung; device code's doorbell writes and posted completions (gpu_ring) call `ring`. Null
// members or a null word: plain timed sleeps, rings go nowhere.
struct SimCudaWake {
    WakeChannel* (*watch)(void* ctx, unsigned queue) = nullptr;
    void (*ring)(void* ctx, unsigned what, unsigned index) = nullptr;
    void* ctx = nullptr;
};
void qorin_sim_cuda_set_wake(const SimCudaWake& wake);

// Every sleep of a warp lasts `factor` times what it asks (1: as asked); a test that must see a
// sleep end by a ring makes the time-out out of reach.
void qorin_sim_cuda_set_sleep_factor(unsigned factor);

// Moves the global timer (%globaltimer) `ns` ahead at once, for good: a test reaches the end of a
// long time-out without waiting for it. The timer never goes back.
void qorin_sim_cuda_advance_timer(uint64_t ns);
