// libqorin_sim_spdk_preload.so: what a real SPDK application needs to serve drive groups on the
// simulated machine, preloaded ahead of SPDK's environment library. SPDK's DMA allocation functions
// and spdk_vtophys are served from the machine's host memory (the kernel-module stand-in's
// endpoint), so the emulated drives and engines reach the application's buffers by physical
// address; the machine's root comes from QORIN_SIM_ROOT, for this library and for every loaded
// module with a root setter (qorin_spdk_set_platform_root, as libspdk_bdev_qorin.so has).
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
constexpr uint64_t VTOPHYS_ERROR = UINT64_MAX;  // SPDK_VTOPHYS_ERROR

// From the environment, which outlives the library.
const char* s_root = nullptr;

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
    // Here rather than in the constructor, which may run before the root's own static is built.
    qorin_set_platform_root(s_root);
    return qorin_spdk_sim::dma_heap_map_machine() == 0;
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

void release(void* buf)
{
    if (buf != nullptr)
        qorin_spdk_sim::dma_heap_free(buf);
}

__attribute__((constructor)) void take_root()
{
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

// A block given back that the heap does not have: the caller's fault, fatal as in the runtime.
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
extern "C" {

__attribute__((visibility("default"))) void* spdk_malloc(size_t size, size_t align, uint64_t* phys_addr, int, uint32_t)
{
    return alloc(size, align, phys_addr, false);
}

__attribute__((visibility("default"))) void* spdk_zmalloc(size_t size, size_t align, uint64_t* phys_addr, int, uint32_t)
{
    return alloc(size, align, phys_addr, true);
}

__attribute__((visibility("default"))) void spdk_free(void* buf) { release(buf); }

__attribute__((visibility("default"))) void* spdk_dma_malloc(size_t size, size_t align, uint64_t* phys_addr)
{
    return alloc(size, align, phys_addr, false);
}

__attribute__((visibility("default"))) void* spdk_dma_zmalloc(size_t size, size_t align, uint64_t* phys_addr)
{
    return alloc(size, align, phys_addr, true);
}

__attribute__((visibility("default"))) void spdk_dma_free(void* buf) { release(buf); }

__attribute__((visibility("default"))) uint64_t spdk_vtophys(const void* buf, uint64_t* size)
{
    uint64_t phys = qorin_spdk_sim::dma_heap_vtophys(buf, size);
    return phys == UINT64_MAX ? VTOPHYS_ERROR : phys;
}

}  // extern "C"
