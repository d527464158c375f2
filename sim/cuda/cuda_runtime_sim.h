// Our declarations of the CUDA runtime subset the core daemon uses, with the runtime's names and
// numeric values, implemented on the CPU by this folder. Code never includes this file directly:
// gpu_runtime.h picks it or the real toolkit's headers by backend.
#pragma once

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

// Declares the runtime's C interface and, on top of it, typed C++ overloads that learn what a bare
// address cannot carry. Calling an overload with a kernel or a device variable first registers its
// address together with a parameter-type record or a size, then forwards the address to the C
// function of the same name, which looks it up. A launch later uses that record to copy the
// arguments, call the kernel and free the copy. The pointer overloads for allocation only spare
// callers a cast to void**.
#define CUDART_VERSION 12080

// Kernel-side types that host code also uses.
struct uint3 {
    unsigned int x, y, z;
};

// Sides left out are 1, so a plain number works as a one-dimensional size: 256 becomes 256 x 1 x
// 1. The constructors and the conversion to uint3 are implicit, so either type can be passed for
// the other.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorDevicesUnavailable = 46,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorECCUncorrectable = 214,
    cudaErrorUnsupportedLimit = 215,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorSetOnActiveProcess = 708,
    cudaErrorAssert = 710,
    cudaErrorHostMemoryAlreadyRegistered = 712,
    cudaErrorHostMemoryNotRegistered = 713,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

// Opaque handles: callers only pass them along, while the implementation reaches a stream's device
// through the pointer.
typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;

// Small integers cast to a handle, not addresses of stream objects, so they must not be
// dereferenced.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01

#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02

#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10

// Bits that can be combined. cudaHostAlloc refuses anything outside 1 + 2 + 4 = 7, so a new flag
// has to widen its mask.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04

// cudaHostRegister checks against 0xf, the sum of the four nonzero bits below (1 + 2 + 4 + 8).
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08

// check_copy tests the range from cudaMemcpyHostToHost to cudaMemcpyDefault, so the values must
// stay contiguous with these two at the ends.
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

enum cudaLimit {
    cudaLimitStackSize = 0x00,
    cudaLimitPrintfFifoSize = 0x01,
    cudaLimitMallocHeapSize = 0x02
};

enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9
};

struct cudaUUID_t {
    char bytes[16];
};

// The fields of the runtime's record that this system reads; the real record has more.
struct cudaDeviceProp {
    char name[256];
    cudaUUID_t uuid;
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    // A launch must satisfy this limit on the block's total thread count as well as the per-axis
    // limits below.
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    size_t totalConstMem;
    int major;
    int minor;
    int multiProcessorCount;
    int canMapHostMemory;
    int concurrentKernels;
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int asyncEngineCount;
    int unifiedAddressing;
    int maxThreadsPerMultiProcessor;
    size_t sharedMemPerMultiprocessor;
    size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
    int hostRegisterSupported;
};

// cudaFuncGetAttributes clears the record before filling it; sharedSizeBytes, constSizeBytes,
// localSizeBytes and cacheModeCA are left at zero.
struct cudaFuncAttributes {
    size_t sharedSizeBytes;
    size_t constSizeBytes;
    size_t localSizeBytes;
    int maxThreadsPerBlock;
    int numRegs;
    int ptxVersion;
    int binaryVersion;
    int cacheModeCA;
    int maxDynamicSharedSizeBytes;
    int preferredShmemCarveout;
};

extern "C" {
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);
cudaError_t cudaDriverGetVersion(int* driverVersion);
cudaError_t cudaRuntimeGetVersion(int* runtimeVersion);

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceFlags(unsigned int* flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit);
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value);
cudaError_t cudaDeviceSynchronize(void);

cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream);
cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);
cudaError_t cudaMallocHost(void** ptr, size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream);

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol);
cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol);
// The defaults sit on these declarations, so the definitions must not repeat them; the typed
// overloads below state their own.
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice);
cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost);
cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset = 0,
                                    cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = 0);
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost, cudaStream_t stream = 0);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

// Takes an address that is already registered. A function pointer does not convert to const void*
// by itself, so a call naming the kernel picks the typed overload.
cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream);
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
}  // extern "C"

// What the typed overloads below tell the runtime that a plain address cannot: a kernel's
// parameter types (to copy and pass the arguments) and a symbol's size.
namespace qorin_cuda_sim {

// A parameter list reduced to function pointers, so that non-template code can launch any
// registered kernel. The three belong together: a copy made by one record's copy_args must go to
// the same record's run and free_args.
struct KernelType {
    size_t arity;
    void* (*copy_args)(void** args);            // a heap copy of the arguments; null when out of memory
    void (*free_args)(void* copy);
    void (*run)(const void* func, void* copy);  // one thread's call of the kernel
};

// The pointer is kept, so type must live as long as the kernel table; the records made below are
// static.
void register_kernel(const void* func, const KernelType* type);
void register_symbol(const void* symbol, size_t size);

template <typename... P>
struct KernelTypeOf {
    using Tuple = std::tuple<std::decay_t<P>...>;

    template <size_t... I>
    static void* copy_impl(void** args, std::index_sequence<I...>) {
        // Without parameters this makes an empty tuple and never reads args, so null still means
        // only that memory ran out.
        return new (std::nothrow) Tuple(*static_cast<const std::decay_t<P>*>(args[I])...);
    }
    static void* copy_args(void** args) { return copy_impl(args, std::index_sequence_for<P...>{}); }
    // Deleting through the concrete Tuple type runs the arguments' destructors, which a void
    // pointer alone could not do.
    static void free_args(void* copy) { delete static_cast<Tuple*>(copy); }
    // Parameters are by value, so every thread gets its own copies of the launch's arguments.
    static void run(const void* func, void* copy) {
        // The cast back is valid only with the exact P the kernel was declared with;
        // kernel_address ensures this by taking the address and the types from one argument.
        auto f = reinterpret_cast<void (*)(P...)>(const_cast<void*>(func));
        std::apply(f, *static_cast<Tuple*>(copy));
    }
    // One static record per parameter list, shared by kernels with the same signature, so its
    // address stays valid after registration.
    static constexpr KernelType value{sizeof...(P), copy_args, free_args, run};
};

template <typename... P>
const void* kernel_address(void (*func)(P...)) {
    // Runs at each typed call; a repeat keeps the kernel's attributes.
    register_kernel(reinterpret_cast<const void*>(func), &KernelTypeOf<P...>::value);
    return reinterpret_cast<const void*>(func);
}

// A device variable named by itself; a plain address (pointer to void) goes to the C forms.
template <typename T>
concept DeviceVariable = !std::is_void_v<std::remove_pointer_t<T>>;

template <typename T>
const void* symbol_address(const T& symbol) {
    // T is deduced from a reference, so arrays keep their length: int table[4] registers 16 bytes,
    // not the size of a pointer.
    register_symbol(&symbol, sizeof(T));
    return &symbol;
}

}  // namespace qorin_cuda_sim

// The runtime's C++ overloads. Kernels and symbols must be named through these (the kernel
// function itself, the device variable itself) at least once before a plain address reaches the
// C forms: only they know the parameter types and the size.
template <typename... P>
inline cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 gridDim, dim3 blockDim, void** args,
                                    size_t sharedMem = 0, cudaStream_t stream = 0) {
    // The first argument is now const void*, from which the template cannot deduce P, so this
    // reaches the C function and does not call itself.
    return cudaLaunchKernel(qorin_cuda_sim::kernel_address(func), gridDim, blockDim, args, sharedMem, stream);
}
template <typename... P>
inline cudaError_t cudaFuncSetAttribute(void (*func)(P...), cudaFuncAttribute attr, int value) {
    // Naming the kernel here registers it, so attributes can be set before its first launch.
    return cudaFuncSetAttribute(qorin_cuda_sim::kernel_address(func), attr, value);
}
template <typename... P>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*func)(P...)) {
    return cudaFuncGetAttributes(attr, qorin_cuda_sim::kernel_address(func));
}

// An int* passed as symbol is treated as a device variable that holds a pointer: its own address
// and sizeof(int*) are registered. An address kept in such a pointer must be cast to const void*
// to reach the C form.
template <qorin_cuda_sim::DeviceVariable T>
inline cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
    return cudaGetSymbolAddress(devPtr, qorin_cuda_sim::symbol_address(symbol));
}
template <qorin_cuda_sim::DeviceVariable T>
inline cudaError_t cudaGetSymbolSize(size_t* size, const T& symbol) {
    return cudaGetSymbolSize(size, qorin_cuda_sim::symbol_address(symbol));
}
template <qorin_cuda_sim::DeviceVariable T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    // const void* does not satisfy DeviceVariable, so overload resolution picks the C function
    // here.
    return cudaMemcpyToSymbol(qorin_cuda_sim::symbol_address(symbol), src, count, offset, kind);
}
template <qorin_cuda_sim::DeviceVariable T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return cudaMemcpyFromSymbol(dst, qorin_cuda_sim::symbol_address(symbol), count, offset, kind);
}
template <qorin_cuda_sim::DeviceVariable T>
inline cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                           cudaStream_t stream = 0) {
    return cudaMemcpyToSymbolAsync(qorin_cuda_sim::symbol_address(symbol), src, count, offset, kind, stream);
}
template <qorin_cuda_sim::DeviceVariable T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                             cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                             cudaStream_t stream = 0) {
    // Registration happens on the calling thread before anything is queued, so the C form's range
    // check already finds the symbol.
    return cudaMemcpyFromSymbolAsync(dst, qorin_cuda_sim::symbol_address(symbol), count, offset, kind, stream);
}

template <typename T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
    // The size is in bytes and is not scaled by T: 100 four-byte ints need 400. For a void**
    // argument the non-template function is preferred, so this does not recurse.
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <typename T>
inline cudaError_t cudaMallocAsync(T** devPtr, size_t size, cudaStream_t stream) {
    return cudaMallocAsync(reinterpret_cast<void**>(devPtr), size, stream);
}
template <typename T>
inline cudaError_t cudaHostAlloc(T** ptr, size_t size, unsigned int flags) {
    return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <typename T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
    return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
template <typename T>
inline cudaError_t cudaHostGetDevicePointer(T** pDevice, void* pHost, unsigned int flags) {
    // Only the result is typed; pHost may point anywhere inside a pinned or registered range, and
    // the C form refuses flags other than 0.
    return cudaHostGetDevicePointer(reinterpret_cast<void**>(pDevice), pHost, flags);
}
