// Internal records of the CPU stand-in of the CUDA runtime, shared by its sources.
#pragma once

#include "sim/cuda/cuda_runtime_sim.h"
#include "sim/gpu/sim_gpu_machine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qorin_cuda_sim {

struct Device;

// A counter that has to reach a value before some stream work may start.
using Dependency = std::pair<const std::atomic<uint64_t>*, uint64_t>;

struct StreamOp {
    std::vector<Dependency> deps;
    std::function<cudaError_t()> work;
};

}  // namespace qorin_cuda_sim

// A stream: its work runs in order on its own worker thread, so the host sees it as asynchronous.
struct CUstream_st {
    qorin_cuda_sim::Device* device = nullptr;
    bool legacy = false;        // the device's default stream, ordered with all blocking streams
    bool non_blocking = false;  // cudaStreamNonBlocking: not ordered with the default stream
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<qorin_cuda_sim::StreamOp> queue;
    uint64_t enqueued = 0;              // under mutex
    std::atomic<uint64_t> completed{0};  // raised under the progress mutex
    bool stop = false;
    std::thread worker;
};

struct CUevent_st {
    qorin_cuda_sim::Device* device = nullptr;
    unsigned flags = 0;
    uint64_t recorded = 0;               // records issued; under the progress mutex
    std::atomic<uint64_t> completed{0};  // records reached by their stream
    std::chrono::steady_clock::time_point time;
};

namespace qorin_cuda_sim {

constexpr int WARP_SIZE = 32;
constexpr size_t DEFAULT_STACK_LIMIT = 1024;
constexpr size_t DEFAULT_PRINTF_FIFO = 1 << 20;
constexpr size_t DEFAULT_HEAP_LIMIT = 8 << 20;
constexpr int DEFAULT_MAX_DYNAMIC_SHARED = 48 * 1024;
// Resident limits of a compute capability 8.9 multiprocessor.
constexpr int MAX_THREADS_PER_SM = 1536;
constexpr int MAX_BLOCKS_PER_SM = 24;
constexpr size_t SHARED_PER_SM = 100 * 1024;
constexpr size_t SHARED_PER_BLOCK_OPTIN = 99 * 1024;

struct PrintfFifo {
    std::mutex mutex;
    std::deque<std::string> records;
    size_t bytes = 0;
};

struct Device {
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Ends the streams and releases their records, those of destroyed streams too. Only when no
    // work is queued or running on the device.
    ~Device();

    int ordinal = 0;  // among the visible devices
    SimGpu gpu;
    cudaDeviceProp prop{};
    std::atomic<unsigned> flags{0};
    std::atomic<size_t> stack_limit{DEFAULT_STACK_LIMIT};
    std::atomic<size_t> printf_limit{DEFAULT_PRINTF_FIFO};
    std::atomic<size_t> heap_limit{DEFAULT_HEAP_LIMIT};
    std::atomic<int> sticky{cudaSuccess};  // an error that ends the device's usefulness
    std::atomic<unsigned long long> bytes_allocated{0};
    std::mutex mutex;                    // guards streams and legacy
    std::vector<CUstream_st*> streams;   // created streams, for ordering and device synchronisation
    CUstream_st* legacy = nullptr;
    // Work still pending when an implicitly synchronising call was made: all work queued after
    // that call, on any stream, waits for it. Entries of a stream go when the stream does.
    std::vector<Dependency> barrier;
    // Destroyed streams: kept until the device goes, so that no new stream takes a destroyed one's
    // address and a stale handle is always refused.
    std::vector<CUstream_st*> retired;
    PrintfFifo printf_fifo;
    int primary_ctx_refs = 0;  // under mutex
};

// Devices: initialised once from the machine description and CUDA_VISIBLE_DEVICES.
cudaError_t runtime_init();
int device_count();
Device* device_at(int ordinal);
// The calling thread's current device, or null with `err` set.
Device* current_device(cudaError_t& err);
int& current_ordinal();
void forget_devices();

// The calling thread's last error: records a failure, passes the result through.
cudaError_t set_last(cudaError_t e);
cudaError_t sticky_error(const Device* d);

// Completion of stream work and events.
std::mutex& progress_mutex();
std::condition_variable& progress_cv();
void wait_until(const std::atomic<uint64_t>& counter, uint64_t target);

// Streams. `s` may be 0 or cudaStreamLegacy for the current device's default stream.
CUstream_st* resolve_stream(cudaStream_t s, cudaError_t& err);
// Queues work; returns the stream's ticket (its enqueued count after this work).
uint64_t enqueue(CUstream_st* s, std::function<cudaError_t()> work, std::vector<Dependency> deps = {});
// Waits for the stream's work up to `ticket`, flushes device printf, answers the sticky error.
cudaError_t wait_stream(CUstream_st* s, uint64_t ticket);
cudaError_t device_synchronize(Device* d);
// An implicitly synchronising call (device memory allocation or set, a copy within device memory,
// page-locking host memory): later work on every stream of the device waits for all earlier work.
void implicit_barrier(Device* d);
void flush_printf(Device* d);
// True when no work is queued or running on any stream of the device.
bool streams_idle(Device* d);

// Memory known to the runtime.
enum class RegionKind { DeviceAlloc, Symbol, HostAlloc, HostRegistered };
struct Region {
    uintptr_t start = 0;
    size_t size = 0;
    RegionKind kind = RegionKind::DeviceAlloc;
    Device* device = nullptr;
    unsigned flags = 0;
    bool sync_memops = false;
};
// The region holding all of [p, p + n), if any; false otherwise.
bool find_region(const void* p, size_t n, Region* out);
// True when the GPU may address all of [p, p + n).
bool device_accessible(const void* p, size_t n);
size_t symbol_size(const void* symbol);  // 0 when not a symbol
cudaError_t device_alloc(Device* d, size_t size, void** out);
cudaError_t device_free(void* p, bool synchronize);
bool set_sync_memops(const void* p, bool value);
size_t count_regions(RegionKind kind);

// One kernel launch, from its enqueueing until its grid has run.
struct Launch {
    Device* device = nullptr;
    const void* func = nullptr;
    const KernelType* type = nullptr;
    void* args = nullptr;  // the launch's copy of the arguments
    dim3 grid;
    dim3 block;
    size_t shared = 0;  // dynamic shared memory per block
    std::atomic<int> error{cudaSuccess};
};

// Runs every block of the grid, each block's warps on threads of their own; the launch's error.
cudaError_t run_grid(Launch* launch);

// The copy engine's transfers (stream copies and sets). It is hardware: it reads and writes memory
// that running kernels use, ordered only by the stream and by the flags the engine's protocols
// write after their data, never by the C++ memory model. Under ThreadSanitizer its accesses are not
// judged, and what it moved counts as seen by every warp's next pass
// (copy_engine_seen_by_warp), as a copy that has completed is visible to the GPU.
void copy_engine_move(void* dst, const void* src, size_t count);
void copy_engine_set(void* p, int value, size_t count);
void copy_engine_seen_by_warp();
// Appends one formatted device printf record to the device's FIFO (the oldest give way).
void printf_append(Device* d, std::string record);

}  // namespace qorin_cuda_sim
