// The driver API calls of the core daemon, answered from the runtime's devices and memory.
// Peer-to-peer tokens (the BAR1 capability test) do not exist on the CPU and say so.
#include "sim/cuda/cuda_driver_sim.h"
#include "sim/cuda/cuda_sim_internal.h"

#include <cstring>

using namespace qorin_cuda_sim;

namespace {

CUresult from_runtime(cudaError_t e) {
    switch (e) {
    case cudaSuccess: return CUDA_SUCCESS;
    case cudaErrorInvalidValue: return CUDA_ERROR_INVALID_VALUE;
    case cudaErrorMemoryAllocation: return CUDA_ERROR_OUT_OF_MEMORY;
    case cudaErrorInitializationError: return CUDA_ERROR_NOT_INITIALIZED;
    case cudaErrorNoDevice: return CUDA_ERROR_NO_DEVICE;
    case cudaErrorInvalidDevice: return CUDA_ERROR_INVALID_DEVICE;
    // Any other runtime error loses its kind here, so the driver calls report it as unknown.
    default: return CUDA_ERROR_UNKNOWN;
    }
}

struct DriverText {
    CUresult code;
    const char* name;
    const char* text;
};

// Both text lookups search this table, and it has a row for each code the functions here return. A
// new code needs its own row, or cuGetErrorName and cuGetErrorString answer
// CUDA_ERROR_INVALID_VALUE for it.
constexpr DriverText TEXTS[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

Device* device_of(CUdevice dev, CUresult& rc) {
    // Initialises the runtime on demand, so the device calls work without an earlier cuInit. `rc`
    // is set on every path, and a null result always comes with an error in it.
    rc = from_runtime(runtime_init());
    if (rc != CUDA_SUCCESS) return nullptr;
    Device* d = device_at(dev);
    if (d == nullptr) rc = CUDA_ERROR_INVALID_DEVICE;
    return d;
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    cudaError_t e = runtime_init();
    // A machine without visible GPUs still initialises; the device calls report
    // CUDA_ERROR_NO_DEVICE afterwards through device_of.
    return e == cudaErrorNoDevice ? CUDA_SUCCESS : from_runtime(e);
}

CUresult cuDriverGetVersion(int* driverVersion) {
    if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *driverVersion = CUDA_VERSION;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    CUresult rc;
    // The handle is the ordinal itself, so it is checked here and again by device_of at each later
    // use.
    if (device_of(ordinal, rc) == nullptr) return rc;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    CUresult rc;
    Device* d = device_of(dev, rc);
    if (d == nullptr) return rc;
    std::lock_guard<std::mutex> lock(d->mutex);
    // Every retain hands out the same context, the device's own address, and needs a release of
    // its own. The count is what qorin_sim_cuda_holdings reports.
    ++d->primary_ctx_refs;
    *pctx = reinterpret_cast<CUcontext>(d);
    return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
    CUresult rc;
    Device* d = device_of(dev, rc);
    if (d == nullptr) return rc;
    std::lock_guard<std::mutex> lock(d->mutex);
    // Refuses a release without a matching retain, which would take the count below zero. Reaching
    // zero frees nothing: the device and its memory stay.
    if (d->primary_ctx_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
    --d->primary_ctx_refs;
    return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The texts are string literals, so the caller must not free them. An unknown code sets the
    // pointer to null as well as returning an error.
    for (const DriverText& t : TEXTS) {
        if (t.code == error) {
            *pStr = t.text;
            return CUDA_SUCCESS;
        }
    }
    *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    for (const DriverText& t : TEXTS) {
        if (t.code == error) {
            *pStr = t.name;
            return CUDA_SUCCESS;
        }
    }
    *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
    if (dptr == nullptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    cudaError_t err;
    // Allocates on the calling thread's current runtime device, the one cudaSetDevice chose, and
    // not on a retained context.
    Device* d = current_device(err);
    if (d == nullptr) return from_runtime(err);
    void* p = nullptr;
    // A failed allocation returns before the barrier and leaves `*dptr` untouched.
    if (CUresult rc = from_runtime(device_alloc(d, bytesize, &p)); rc != CUDA_SUCCESS) return rc;
    implicit_barrier(d);
    *dptr = reinterpret_cast<CUdeviceptr>(p);
    return CUDA_SUCCESS;
}

CUresult cuMemFree_v2(CUdeviceptr dptr) {
    return from_runtime(device_free(reinterpret_cast<void*>(dptr), true));
}

CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
    // Uses the runtime's own copy, so its errors pass through from_runtime and those without a
    // case there come back as CUDA_ERROR_UNKNOWN.
    return from_runtime(cudaMemcpy(dstHost, reinterpret_cast<const void*>(srcDevice), ByteCount,
                                   cudaMemcpyDeviceToHost));
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
    return from_runtime(cudaMemcpy(reinterpret_cast<void*>(dstDevice), srcHost, ByteCount,
                                   cudaMemcpyHostToDevice));
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
    if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
    Region r;
    // An address outside every known region is an invalid value, whichever attribute is asked for.
    if (!find_region(reinterpret_cast<const void*>(ptr), 1, &r)) return CUDA_ERROR_INVALID_VALUE;
    switch (attribute) {
    case CU_POINTER_ATTRIBUTE_MEMORY_TYPE: {
        // Device symbols count as device memory like allocations; every other kind of region is
        // reported as host memory.
        const unsigned type = r.kind == RegionKind::DeviceAlloc || r.kind == RegionKind::Symbol
                                  ? CU_MEMORYTYPE_DEVICE
                                  : CU_MEMORYTYPE_HOST;
        // `data` is untyped, so the bytes are copied without assuming its alignment; the caller
        // must provide room for an unsigned int.
        std::memcpy(data, &type, sizeof(type));
        return CUDA_SUCCESS;
    }
    case CU_POINTER_ATTRIBUTE_SYNC_MEMOPS: {
        // Narrower than the memory type above: a symbol is reported as device memory, yet has no
        // such flag to read.
        if (r.kind != RegionKind::DeviceAlloc) return CUDA_ERROR_INVALID_VALUE;
        // Held in an int so that the caller gets a full int, the same size cuPointerSetAttribute
        // reads.
        const int value = r.sync_memops;
        std::memcpy(data, &value, sizeof(value));
        return CUDA_SUCCESS;
    }
    default:
        // P2P tokens among them: no peer-to-peer access exists on the CPU backend.
        return CUDA_ERROR_NOT_SUPPORTED;
    }
}

CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr) {
    if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The only attribute that can be set; the memory type can be read but not changed.
    if (attribute != CU_POINTER_ATTRIBUTE_SYNC_MEMOPS) return CUDA_ERROR_NOT_SUPPORTED;
    int v;
    std::memcpy(&v, value, sizeof(v));
    // Any non-zero value turns the flag on, so setting 5 acts like setting 1. An address that
    // set_sync_memops refuses becomes an invalid value.
    return set_sync_memops(reinterpret_cast<const void*>(ptr), v != 0) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
