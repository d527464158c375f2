// libqorin_sim_spdk_preload.so: what a real SPDK application needs to serve drive groups on the
// simulated machine, preloaded ahead of SPDK's environment library. SPDK's DMA allocation functions
// and spdk_vtophys are served from the machine's host memory (the kernel-module stand-in's
// endpoint), so the emulated drives and engines reach the application's buffers by physical
// address; a block this library did not hand out (SPDK's own, from before the preload took over or
// from a path it does not serve) goes to the next definition, SPDK's. QORIN_SIM_MEM_PART=I/N takes
// part I of N of the host memory, so that applications running at once never share a buffer. The
// machine's root comes from QORIN_SIM_ROOT, for this library and for every loaded module with a
// root setter (qorin_spdk_set_platform_root, as libspdk_bdev_qorin.so has).
#include "common/base/platform_root.h"
#include "sim/spdk/dma_heap.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* ROOT_VARIABLE = "QORIN_SIM_ROOT";
constexpr const char* PART_VARIABLE = "QORIN_SIM_MEM_PART";
constexpr uint64_t VTOPHYS_ERROR = UINT64_MAX;  // SPDK_VTOPHYS_ERROR

// From the environment, which outlives the library.
const char* s_root = nullptr;
const char* s_part_text = nullptr;  // a part that is no "I/N": no memory rather than another part's
uint32_t s_part = 0;
uint32_t s_parts = 1;

// The region is mapped at the first allocation: the machine may start after the application.
bool region_ready()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (qorin_spdk_sim::dma_heap_mapped())
        return true;
    if (s_root == nullptr) {
        std::fprintf(stderr, "qorin SPDK preload: %s is not set: no host memory of a simulated machine\n",
                     ROOT_VARIABLE);
        return false;
    }
    if (s_part_text != nullptr) {
        std::fprintf(stderr,
                     "qorin SPDK preload: %s=%s is no part of the host memory: I/N with I below N, as 1/2; "
                     "no DMA memory\n",
                     PART_VARIABLE, s_part_text);
        return false;
    }
    // A part refused (in use, or not checkable) stays refused: said once, not at every allocation.
    static bool refused = false;
    if (refused)
        return false;
    // Here rather than in the constructor, which may run before the root's own static is built.
    qorin_set_platform_root(s_root);
    const int rc = qorin_spdk_sim::dma_heap_map_machine(s_part, s_parts);
    refused = rc == -EBUSY || rc == -ENOLCK;
    return rc == 0;
}

void* alloc(size_t size, size_t align, uint64_t* phys_addr, bool zero)
{
    if (!region_ready())
        return nullptr;
    void* p = qorin_spdk_sim::dma_heap_alloc(size, align, false);
    if (p == nullptr)
        return nullptr;
    if (zero)
        std::memset(p, 0, size);
    if (phys_addr != nullptr)
        *phys_addr = qorin_spdk_sim::dma_heap_vtophys(p, nullptr);
    return p;
}

// The definition that this library's own hides: SPDK's environment library, later in the lookup
// order. Null without one (the application is no SPDK application).
template <class F>
F next_definition(const char* name)
{
    auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (f == nullptr)
        std::fprintf(stderr, "qorin SPDK preload: no %s after this library: a block it did not hand out is left alone\n",
                     name);
    return f;
}

// Whether `buf` is for the next definition: a block outside the host memory.
bool foreign(const void* buf) { return buf != nullptr && !qorin_spdk_sim::dma_heap_holds(buf); }

void release(void* buf)
{
    if (buf != nullptr)
        qorin_spdk_sim::dma_heap_free(buf);
}

void* resize(void* buf, size_t size, size_t align, uint64_t* phys_addr)
{
    if (buf == nullptr)
        return alloc(size, align, phys_addr, false);
    void* p = qorin_spdk_sim::dma_heap_realloc(buf, size, align, false);
    if (p != nullptr && phys_addr != nullptr)
        *phys_addr = qorin_spdk_sim::dma_heap_vtophys(p, nullptr);
    return p;
}

__attribute__((constructor)) void take_root()
{
    const char* part = std::getenv(PART_VARIABLE);
    if (part != nullptr && part[0] != '\0' && !qorin_spdk_sim::dma_heap_parse_part(part, &s_part, &s_parts))
        s_part_text = part;
    const char* root = std::getenv(ROOT_VARIABLE);
    if (root == nullptr || root[0] == '\0')
        return;
    s_root = root;
    // Modules preloaded or linked with the application are in the global scope already; their
    // constructors may not have run, which a root setter does not need.
    using RootSetter = int (*)(const char*);
    auto set_root = reinterpret_cast<RootSetter>(dlsym(RTLD_DEFAULT, "qorin_spdk_set_platform_root"));
    if (set_root != nullptr && set_root(root) != 0)
        std::fprintf(stderr, "qorin SPDK preload: the module refuses the root %s\n", root);
}

}  // namespace

namespace qorin_spdk_sim {

// A pointer into the host memory given back that is no block's start: the caller's fault, which
// would corrupt the heap, fatal as in the runtime. Pointers outside it go to SPDK's own.
void check_failed(const char* func, const char* format, ...)
{
    std::fprintf(stderr, "qorin SPDK preload: %s: ", func);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace qorin_spdk_sim

// SPDK's names and signatures (spdk/env.h). The NUMA node and the flags do not matter: all of the
// machine's host memory is DMA-capable and shared.
#define QORIN_EXPORT __attribute__((visibility("default")))

extern "C" {

QORIN_EXPORT void* spdk_malloc(size_t size, size_t align, uint64_t* unused, int, uint32_t)
{
    return alloc(size, align, unused, false);
}

QORIN_EXPORT void* spdk_zmalloc(size_t size, size_t align, uint64_t* unused, int, uint32_t)
{
    return alloc(size, align, unused, true);
}

QORIN_EXPORT void* spdk_realloc(void* buf, size_t size, size_t align)
{
    if (foreign(buf)) {
        using Fn = void* (*)(void*, size_t, size_t);
        static const Fn next = next_definition<Fn>("spdk_realloc");
        return next != nullptr ? next(buf, size, align) : nullptr;
    }
    return resize(buf, size, align, nullptr);
}

QORIN_EXPORT void spdk_free(void* buf)
{
    if (foreign(buf)) {
        static const auto next = next_definition<void (*)(void*)>("spdk_free");
        if (next != nullptr)
            next(buf);
        return;
    }
    release(buf);
}

QORIN_EXPORT void* spdk_dma_malloc(size_t size, size_t align, uint64_t* unused)
{
    return alloc(size, align, unused, false);
}

QORIN_EXPORT void* spdk_dma_malloc_socket(size_t size, size_t align, uint64_t* unused, int)
{
    return alloc(size, align, unused, false);
}

QORIN_EXPORT void* spdk_dma_zmalloc(size_t size, size_t align, uint64_t* unused)
{
    return alloc(size, align, unused, true);
}

QORIN_EXPORT void* spdk_dma_zmalloc_socket(size_t size, size_t align, uint64_t* unused, int)
{
    return alloc(size, align, unused, true);
}

QORIN_EXPORT void* spdk_dma_realloc(void* buf, size_t size, size_t align, uint64_t* unused)
{
    if (foreign(buf)) {
        using Fn = void* (*)(void*, size_t, size_t, uint64_t*);
        static const Fn next = next_definition<Fn>("spdk_dma_realloc");
        return next != nullptr ? next(buf, size, align, unused) : nullptr;
    }
    return resize(buf, size, align, unused);
}

QORIN_EXPORT void spdk_dma_free(void* buf)
{
    if (foreign(buf)) {
        static const auto next = next_definition<void (*)(void*)>("spdk_dma_free");
        if (next != nullptr)
            next(buf);
        return;
    }
    release(buf);
}

// Not handed on for memory outside the host memory: SPDK's answer there is an address that no
// emulated drive or engine reaches, while an error makes the module copy through its own buffers.
QORIN_EXPORT uint64_t spdk_vtophys(const void* buf, uint64_t* size)
{
    uint64_t phys = qorin_spdk_sim::dma_heap_vtophys(buf, size);
    return phys == UINT64_MAX ? VTOPHYS_ERROR : phys;
}

}  // extern "C"
