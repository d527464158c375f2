// Memory of the CPU stand-in. Device memory is host memory; host memory registered as mapped is
// addressed by the "GPU" at its host address. Every range the runtime hands out or accepts is
// recorded, so copies and registrations are checked as strictly as the GPU checks them.
#include "sim/cuda/cuda_sim_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// Manages the memory that the simulated device works on: allocation, registration, copies, fills
// and device symbols. The ranges live in one ordered map under one mutex; the pointer checks
// search that map, and a range is erased from it before its memory goes back to the heap. Copies
// and fills are checked on the calling thread, then queued on a stream as closures that call the
// copy engine; the waiting forms also wait for the closure's ticket. Builds with ThreadSanitizer
// add annotations that order those transfers before the warps that acquire them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace qorin_cuda_sim {
namespace {

constexpr size_t DEVICE_ALIGNMENT = 256;
// Large allocations start on a 2-MiB boundary, as the GPU's allocator places them.
constexpr size_t LARGE_ALLOCATION = 2u << 20;

std::mutex s_regions_mutex;
std::map<uintptr_t, Region> s_regions;  // by start address; ranges never overlap

// The region containing [p, p + n), under s_regions_mutex.
Region* lookup(const void* p, size_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Finds the first region starting after a; the one before it is the only candidate, as ranges
    // do not overlap.
    auto it = s_regions.upper_bound(a);
    if (it == s_regions.begin()) return nullptr;
    Region& r = std::prev(it)->second;
    // Comparing n with what is left after the offset avoids computing p + n, which could wrap. In
    // a region of 0x100 bytes, offset 0xF0 leaves 0x10, so an n of 0x10 fits and 0x11 does not. A
    // range crossing into a neighbouring region is refused too.
    if (a - r.start > r.size || n > r.size - (a - r.start)) return nullptr;
    // An empty range just past the end belongs to no region, though the test above lets it
    // through.
    if (n == 0 && a - r.start == r.size) return nullptr;
    return &r;
}

// Looks only at the last region that starts before a + n; earlier ones end sooner, since regions
// are disjoint. With [0x1000, 0x2000) recorded, a query at 0x1800 overlaps, while one at 0x2000
// merely touches the end and does not. The caller must hold s_regions_mutex.
bool overlaps(uintptr_t a, size_t n) {
    auto it = s_regions.lower_bound(a + n);
    if (it == s_regions.begin()) return false;
    const Region& r = std::prev(it)->second;
    return r.start + r.size > a;
}

bool insert_region(const void* p, size_t size, RegionKind kind, Device* device, unsigned flags) {
    Region r;
    r.start = reinterpret_cast<uintptr_t>(p);
    r.size = size;
    r.kind = kind;
    r.device = device;
    r.flags = flags;
    // The test and the insertion share one lock, so two threads cannot both record overlapping
    // ranges.
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    if (overlaps(r.start, r.size)) return false;
    s_regions.emplace(r.start, r);
    return true;
}

// Needs the exact start address and the matching kind: an interior pointer, or a registered range
// passed to cudaFreeHost, is refused and stays recorded.
bool remove_region(const void* p, RegionKind kind, Region* out) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    auto it = s_regions.find(reinterpret_cast<uintptr_t>(p));
    if (it == s_regions.end() || it->second.kind != kind) return false;
    if (out != nullptr) *out = it->second;
    s_regions.erase(it);
    return true;
}

// True when every page of the range is mapped in this process.
bool range_mapped(const void* p, size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
    // One byte per page, rounded up. With 4096-byte pages, p = 0x1010 and n = 0x1000 give start
    // 0x1000 and end 0x2010, so two pages.
    std::vector<unsigned char> vec((end - start + page - 1) / page);
    // mincore fails with ENOMEM when part of the range is unmapped. Only its result counts;
    // whether the pages are resident does not matter.
    return mincore(reinterpret_cast<void*>(start), end - start, vec.data()) == 0;
}

// Tells whether the kind claims device memory for the destination (dst true) or the source (dst
// false). Host-to-host and default claim neither, so check_copy tests those for null pointers
// only.
bool device_side(cudaMemcpyKind kind, bool dst) {
    switch (kind) {
    case cudaMemcpyHostToDevice: return dst;
    case cudaMemcpyDeviceToHost: return !dst;
    case cudaMemcpyDeviceToDevice: return true;
    default: return false;
    }
}

cudaError_t check_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    // The direction is judged before the count, so a bad kind fails even for zero bytes, while
    // null pointers pass with a count of zero.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    if (device_side(kind, true) && !device_accessible(dst, count)) return cudaErrorInvalidValue;
    if (device_side(kind, false) && !device_accessible(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// True for a copy between two addresses of device memory, one of the implicitly synchronising calls.
bool within_device(void* dst, const void* src, cudaMemcpyKind kind) {
    if (kind == cudaMemcpyDeviceToDevice) return true;
    if (kind != cudaMemcpyDefault) return false;
    Region a, b;
    auto on_device = [](const Region& r) { return r.kind == RegionKind::DeviceAlloc || r.kind == RegionKind::Symbol; };
    // For the default kind the first byte of each address decides. Pinned or registered host
    // memory does not count as device memory here, although device_accessible accepts it.
    return find_region(dst, 1, &a) && find_region(src, 1, &b) && on_device(a) && on_device(b);
}

cudaError_t copy_on(cudaStream_t stream, void* dst, const void* src, size_t count, cudaMemcpyKind kind, bool wait) {
    if (cudaError_t e = check_copy(dst, src, count, kind); e != cudaSuccess) return e;
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) return err;
    if (cudaError_t e = sticky_error(s->device); e != cudaSuccess) return e;
    if (count != 0 && within_device(dst, src, kind)) implicit_barrier(s->device);
    // The closure holds the two pointers, not the bytes, so both buffers must stay valid until it
    // has run. An empty copy is queued as well, so a waiting caller still waits for its ticket.
    uint64_t ticket = enqueue(s, [dst, src, count] {
        if (count != 0) copy_engine_move(dst, src, count);
        return cudaSuccess;
    });
    return wait ? wait_stream(s, ticket) : cudaSuccess;
}

cudaError_t set_on(cudaStream_t stream, void* p, int value, size_t count, bool wait) {
    // Unlike copy_on, an empty fill returns before the stream or the device's state is looked at.
    if (count == 0) return cudaSuccess;
    if (!device_accessible(p, count)) return cudaErrorInvalidValue;
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) return err;
    if (cudaError_t e = sticky_error(s->device); e != cudaSuccess) return e;
    implicit_barrier(s->device);
    uint64_t ticket = enqueue(s, [p, value, count] {
        copy_engine_set(p, value, count);
        return cudaSuccess;
    });
    return wait ? wait_stream(s, ticket) : cudaSuccess;
}

// Page-locking host memory synchronises implicitly the device the thread works with.
void barrier_on_current_device() {
    cudaError_t err;
    // Without a current device the barrier is skipped and the error dropped; the host call itself
    // still succeeds.
    if (Device* d = current_device(err); d != nullptr) implicit_barrier(d);
}

// The symbol's range [symbol + offset, + count), or an error.
cudaError_t symbol_range(const void* symbol, size_t count, size_t offset, char** out) {
    size_t size = symbol_size(symbol);
    if (size == 0) return cudaErrorInvalidSymbol;
    // Testing offset first keeps size - offset from wrapping. For a 16-byte symbol, offset 12
    // allows a count of 4 but not 5.
    if (offset > size || count > size - offset) return cudaErrorInvalidValue;
    *out = static_cast<char*>(const_cast<void*>(symbol)) + offset;
    return cudaSuccess;
}

}  // namespace

void register_symbol(const void* symbol, size_t size) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    auto it = s_regions.find(reinterpret_cast<uintptr_t>(symbol));
    // Symbols are registered each time they are named through a typed overload, so a repeat leaves
    // the first record as it is.
    if (it != s_regions.end()) return;
    if (overlaps(reinterpret_cast<uintptr_t>(symbol), size)) return;
    Region r;
    r.start = reinterpret_cast<uintptr_t>(symbol);
    r.size = size;
    r.kind = RegionKind::Symbol;
    s_regions.emplace(r.start, r);
}

size_t symbol_size(const void* symbol) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    auto it = s_regions.find(reinterpret_cast<uintptr_t>(symbol));
    // Zero stands for an address that is not the start of a registered symbol; callers turn it
    // into cudaErrorInvalidSymbol.
    return it != s_regions.end() && it->second.kind == RegionKind::Symbol ? it->second.size : 0;
}

bool find_region(const void* p, size_t n, Region* out) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    Region* r = lookup(p, n);
    // Hands out a copy, because the record may be changed or erased once the lock is released.
    if (r != nullptr && out != nullptr) *out = *r;
    return r != nullptr;
}

bool device_accessible(const void* p, size_t n) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    Region* r = lookup(p, n);
    // With unified addressing every pinned host allocation is mapped as well.
    return r != nullptr;
}

bool set_sync_memops(const void* p, bool value) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    Region* r = lookup(p, 1);
    if (r == nullptr || r->kind != RegionKind::DeviceAlloc) return false;
    r->sync_memops = value;
    return true;
}

size_t count_regions(RegionKind kind) {
    std::lock_guard<std::mutex> lock(s_regions_mutex);
    size_t n = 0;
    for (const auto& entry : s_regions) n += entry.second.kind == kind;
    return n;
}

cudaError_t device_alloc(Device* d, size_t size, void** out) {
    if (cudaError_t e = sticky_error(d); e != cudaSuccess) return e;
    if (size == 0) {
        *out = nullptr;
        return cudaSuccess;
    }
    // Rounds up to whole 256-byte units: 300 becomes 512.
    const size_t rounded = (size + DEVICE_ALIGNMENT - 1) & ~(DEVICE_ALIGNMENT - 1);
    // Reserves first and gives back on failure, so two threads cannot both pass the limit test on
    // the same free bytes. fetch_add returns the count before this request.
    unsigned long long used = d->bytes_allocated.fetch_add(rounded);
    if (used + rounded > d->gpu.memory_bytes) {
        d->bytes_allocated.fetch_sub(rounded);
        return cudaErrorMemoryAllocation;
    }
    const size_t alignment = rounded >= LARGE_ALLOCATION ? LARGE_ALLOCATION : DEVICE_ALIGNMENT;
    // The size passed is a multiple of the alignment: 3 MiB is placed on a 2-MiB boundary and
    // takes 4 MiB of host memory, yet only 3 MiB are charged and recorded.
    void* p = std::aligned_alloc(alignment, (rounded + alignment - 1) & ~(alignment - 1));
    if (p == nullptr) {
        d->bytes_allocated.fetch_sub(rounded);
        return cudaErrorMemoryAllocation;
    }
    // Records the rounded size, which device_free later subtracts from the device's count.
    insert_region(p, rounded, RegionKind::DeviceAlloc, d, 0);
    *out = p;
    return cudaSuccess;
}

cudaError_t device_free(void* p, bool synchronize) {
    if (p == nullptr) return cudaSuccess;
    Region r;
    if (!find_region(p, 1, &r) || r.kind != RegionKind::DeviceAlloc || r.start != reinterpret_cast<uintptr_t>(p))
        return cudaErrorInvalidValue;
    // Freeing waits for the device's work, which may still use the memory.
    if (synchronize) device_synchronize(r.device);
    // Another thread may have freed the range during the wait. Whoever erases the record does the
    // free; the other gets an error. Erasing must also come before std::free, since the heap may
    // at once reuse the address for a new range, which would overlap the old record.
    if (!remove_region(p, RegionKind::DeviceAlloc, nullptr)) return cudaErrorInvalidValue;
    r.device->bytes_allocated.fetch_sub(r.size);
    std::free(p);
    return cudaSuccess;
}

#if defined(__SANITIZE_THREAD__)
namespace {
// What the copy engine moved before a release here happens before a warp's pass that acquires it.
// The count of transfers spares a warp the acquire (a merge of every thread's clock) when nothing
// moved since its last pass.
char s_copy_engine_landed;
std::atomic<uint64_t> s_copy_engine_transfers{0};
thread_local uint64_t t_transfers_seen = 0;

void landed() {
    __tsan_release(&s_copy_engine_landed);
    s_copy_engine_transfers.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void copy_engine_move(void* dst, const void* src, size_t count) {
    // ThreadSanitizer ignores the accesses made between these two calls, so the transfer's own
    // reads and writes are not reported; landed then supplies the ordering.
    __tsan_ignore_thread_begin();
    std::memmove(dst, src, count);
    __tsan_ignore_thread_end();
    landed();
}
void copy_engine_set(void* p, int value, size_t count) {
    __tsan_ignore_thread_begin();
    std::memset(p, value, count);
    __tsan_ignore_thread_end();
    landed();
}
void copy_engine_seen_by_warp() {
    // The count is read before the acquire, so a transfer landing in between still looks new on
    // the next pass. With 5 seen and 6 counted, the warp acquires once, then skips until the count
    // moves again.
    const uint64_t n = s_copy_engine_transfers.load(std::memory_order_relaxed);
    if (n == t_transfers_seen) return;
    t_transfers_seen = n;
    __tsan_acquire(&s_copy_engine_landed);
}
#else
void copy_engine_move(void* dst, const void* src, size_t count) { std::memmove(dst, src, count); }
void copy_engine_set(void* p, int value, size_t count) { std::memset(p, value, count); }
void copy_engine_seen_by_warp() {}
#endif

}  // namespace qorin_cuda_sim

using namespace qorin_cuda_sim;

#define RETURN(e) return set_last(e)

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (devPtr == nullptr) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    if (cudaError_t e = device_alloc(d, size, devPtr); e != cudaSuccess) RETURN(e);
    if (size != 0) implicit_barrier(d);
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (devPtr != nullptr && runtime_init() != cudaSuccess) RETURN(runtime_init());
    RETURN(device_free(devPtr, true));
}

cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream) {
    if (devPtr == nullptr) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    // The stream only selects the device: the memory is allocated during the call, and there is no
    // implicit barrier as in cudaMalloc.
    RETURN(device_alloc(s->device, size, devPtr));
}

cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream) {
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    Region r;
    // Validated now, so that a bad pointer is reported to the caller. Null is refused here,
    // whereas cudaFree accepts it.
    if (devPtr == nullptr || !find_region(devPtr, 1, &r) || r.kind != RegionKind::DeviceAlloc ||
        r.start != reinterpret_cast<uintptr_t>(devPtr))
        RETURN(cudaErrorInvalidValue);
    // The closure makes no device-wide wait: its place in the stream already puts it after the
    // work queued there before.
    enqueue(s, [devPtr] { return device_free(devPtr, false); });
    return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
    if (pHost == nullptr || size == 0 || (flags & ~7u) != 0) RETURN(cudaErrorInvalidValue);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = std::aligned_alloc(page, (size + page - 1) & ~(page - 1));
    if (p == nullptr) RETURN(cudaErrorMemoryAllocation);
    // Records the size asked for, not the page-rounded one: for 5000 bytes and 4096-byte pages,
    // 8192 are allocated and 5000 pass the range checks.
    insert_region(p, size, RegionKind::HostAlloc, nullptr, flags);
    *pHost = p;
    barrier_on_current_device();
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
    if (ptr == nullptr) return cudaSuccess;
    // Nothing here waits for queued work, so the caller must have finished using the buffer on its
    // streams.
    if (!remove_region(ptr, RegionKind::HostAlloc, nullptr)) RETURN(cudaErrorInvalidValue);
    std::free(ptr);
    return cudaSuccess;
}

// I/O memory (cudaHostRegisterIoMemory) is accepted on any mapping: the kernel-module stand-in
// serves doorbell pages from ordinary shared memory.
cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
    if (ptr == nullptr || size == 0 || (flags & ~0xfu) != 0) RETURN(cudaErrorInvalidValue);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    if (!range_mapped(ptr, size)) RETURN(cudaErrorInvalidValue);
    // Fails on an overlap with any recorded range, even a partial one or one of another kind.
    if (!insert_region(ptr, size, RegionKind::HostRegistered, nullptr, flags))
        RETURN(cudaErrorHostMemoryAlreadyRegistered);
    barrier_on_current_device();
    return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
    // The memory stays the caller's; only the record goes. ptr must be the address given to
    // cudaHostRegister.
    if (!remove_region(ptr, RegionKind::HostRegistered, nullptr)) RETURN(cudaErrorHostMemoryNotRegistered);
    return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
    if (pDevice == nullptr || pHost == nullptr || flags != 0) RETURN(cudaErrorInvalidValue);
    Region r;
    if (!find_region(pHost, 1, &r) || (r.kind != RegionKind::HostRegistered && r.kind != RegionKind::HostAlloc))
        RETURN(cudaErrorInvalidValue);
    *pDevice = pHost;  // one address space: the GPU sees mapped host memory at its host address
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    RETURN(copy_on(nullptr, dst, src, count, kind, true));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    RETURN(copy_on(stream, dst, src, count, kind, false));
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) { RETURN(set_on(nullptr, devPtr, value, count, true)); }

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    RETURN(set_on(stream, devPtr, value, count, false));
}

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
    if (devPtr == nullptr) RETURN(cudaErrorInvalidValue);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    if (symbol_size(symbol) == 0) RETURN(cudaErrorInvalidSymbol);
    *devPtr = const_cast<void*>(symbol);
    return cudaSuccess;
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
    if (size == nullptr) RETURN(cudaErrorInvalidValue);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    size_t n = symbol_size(symbol);
    if (n == 0) RETURN(cudaErrorInvalidSymbol);
    *size = n;
    return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset, cudaMemcpyKind kind) {
    // On failure the asynchronous form has already passed its code to set_last, so the code is
    // read back instead of being set again.
    return cudaMemcpyToSymbolAsync(symbol, src, count, offset, kind, nullptr) == cudaSuccess
               ? cudaStreamSynchronize(nullptr)
               : cudaPeekAtLastError();
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind kind) {
    return cudaMemcpyFromSymbolAsync(dst, symbol, count, offset, kind, nullptr) == cudaSuccess
               ? cudaStreamSynchronize(nullptr)
               : cudaPeekAtLastError();
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t stream) {
    // The symbol is the destination, so the two kinds whose destination is the host are refused.
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        RETURN(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    char* dst;
    if (cudaError_t e = symbol_range(symbol, count, offset, &dst); e != cudaSuccess) RETURN(e);
    RETURN(copy_on(stream, dst, src, count, kind, false));
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
    // Here the symbol is the source, so the two kinds that read from the host are refused.
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        RETURN(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = runtime_init(); e != cudaSuccess) RETURN(e);
    char* src;
    if (cudaError_t e = symbol_range(symbol, count, offset, &src); e != cudaSuccess) RETURN(e);
    RETURN(copy_on(stream, dst, src, count, kind, false));
}

}  // extern "C"
