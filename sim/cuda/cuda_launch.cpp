// Kernel launches of the CPU stand-in: the kernels the process named, their attributes, and
// cudaLaunchKernel, which checks a launch as the GPU does and queues its grid on the stream.
#include "sim/cuda/cuda_sim_internal.h"

#include <unordered_map>

namespace qorin_cuda_sim {
namespace {

// Keeps the kernels known to the process and turns a launch request into work queued on a stream.
// register_kernel fills a table keyed by function address; the launch and attribute calls look
// kernels up there under one mutex, and an address that was never registered gives
// cudaErrorInvalidDeviceFunction. A launch validates its shape, shared memory and arguments on the
// calling thread, then hands a heap record to a closure that runs the grid and releases the
// record.
struct KernelInfo {
    const KernelType* type = nullptr;
    int max_dynamic_shared = DEFAULT_MAX_DYNAMIC_SHARED;
    int carveout = -1;
};

std::mutex s_kernels_mutex;
std::unordered_map<const void*, KernelInfo> s_kernels;

bool config_valid(const dim3& grid, const dim3& block, const cudaDeviceProp& p) {
    if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (block.x > unsigned(p.maxThreadsDim[0]) || block.y > unsigned(p.maxThreadsDim[1]) ||
        block.z > unsigned(p.maxThreadsDim[2]))
        return false;
    // Each side can be within its own limit while the product is not: 1024 x 2 x 1 is 2048
    // threads, too many where the block limit is 1024. Widening first keeps the product from
    // wrapping in 32 bits.
    if (uint64_t{block.x} * block.y * block.z > unsigned(p.maxThreadsPerBlock)) return false;
    return grid.x <= unsigned(p.maxGridSize[0]) && grid.y <= unsigned(p.maxGridSize[1]) &&
           grid.z <= unsigned(p.maxGridSize[2]);
}

}  // namespace

void register_kernel(const void* func, const KernelType* type) {
    std::lock_guard<std::mutex> lock(s_kernels_mutex);
    // try_emplace leaves an existing entry in place, so naming a kernel again refreshes its type
    // but keeps attributes set earlier.
    s_kernels.try_emplace(func).first->second.type = type;
}

}  // namespace qorin_cuda_sim

using namespace qorin_cuda_sim;

#define RETURN(e) return set_last(e)

extern "C" {

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    Device* d = s->device;
    if (cudaError_t e = sticky_error(d); e != cudaSuccess) RETURN(e);
    KernelInfo info;
    {
        std::lock_guard<std::mutex> lock(s_kernels_mutex);
        auto it = s_kernels.find(func);
        if (it == s_kernels.end()) RETURN(cudaErrorInvalidDeviceFunction);
        // The copy lets the lock go before the slower steps, and a later attribute change cannot
        // affect this launch.
        info = it->second;
    }
    if (!config_valid(gridDim, blockDim, d->prop)) RETURN(cudaErrorInvalidConfiguration);
    if (sharedMem > size_t(info.max_dynamic_shared)) RETURN(cudaErrorInvalidValue);
    // A kernel without parameters may be launched with null args.
    if (info.type->arity > 0 && args == nullptr) RETURN(cudaErrorInvalidValue);

    auto* launch = new (std::nothrow) Launch;
    if (launch == nullptr) RETURN(cudaErrorMemoryAllocation);
    launch->device = d;
    launch->func = func;
    launch->type = info.type;
    launch->grid = gridDim;
    launch->block = blockDim;
    launch->shared = sharedMem;
    // The arguments are copied now, so the caller's args array may go out of scope once this call
    // returns.
    launch->args = info.type->copy_args(args);
    if (launch->args == nullptr) {
        delete launch;
        RETURN(cudaErrorMemoryAllocation);
    }
    flush_printf(d);  // a launch is one of the points where device printf output appears
    // The closure owns the launch from here on. A failure of the grid becomes the closure's
    // result, while the caller gets cudaSuccess for the queuing.
    enqueue(s, [launch] {
        cudaError_t e = run_grid(launch);
        launch->type->free_args(launch->args);
        delete launch;
        return e;
    });
    return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    std::lock_guard<std::mutex> lock(s_kernels_mutex);
    auto it = s_kernels.find(func);
    if (it == s_kernels.end()) RETURN(cudaErrorInvalidDeviceFunction);
    switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
        if (value < 0 || size_t(value) > SHARED_PER_BLOCK_OPTIN) RETURN(cudaErrorInvalidValue);
        it->second.max_dynamic_shared = value;
        return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
        if (value < -1 || value > 100) RETURN(cudaErrorInvalidValue);
        // Stored and reported back only; cudaLaunchKernel does not read it.
        it->second.carveout = value;
        return cudaSuccess;
    }
    RETURN(cudaErrorInvalidValue);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    if (attr == nullptr) RETURN(cudaErrorInvalidValue);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    std::lock_guard<std::mutex> lock(s_kernels_mutex);
    auto it = s_kernels.find(func);
    if (it == s_kernels.end()) RETURN(cudaErrorInvalidDeviceFunction);
    *attr = cudaFuncAttributes{};
    attr->maxThreadsPerBlock = 1024;
    attr->numRegs = 32;
    attr->ptxVersion = 89;
    attr->binaryVersion = 89;
    attr->maxDynamicSharedSizeBytes = it->second.max_dynamic_shared;
    attr->preferredShmemCarveout = it->second.carveout;
    return cudaSuccess;
}

}  // extern "C"
