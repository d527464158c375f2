// DMA memory of the stand-in's runtime: SPDK's allocation functions on the DMA heap (dma_heap.h),
// with the controls that tests use (forced failures, the count of live allocations).
#include "sim/spdk/dma_heap.h"
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/env.h"
#include "spdk/log.h"

#include <cerrno>
#include <cstring>
#include <mutex>

using namespace qorin_spdk_sim;

namespace {

// Puts SPDK's allocation calls on the shared DMA heap and adds a test-controlled failure countdown
// and a count of live user blocks. The spdk_ allocation functions go through user_alloc,
// user_realloc and user_free, which keep that count, while the runtime's internal buffers go
// straight to the heap, marked internal. A heap call made before dma_init maps a private region on
// demand; dma_init later replaces that region, provided no block is left in it.
std::atomic<int> s_allocs_left{-1};
std::atomic<long> s_live_allocs{0};

// Memory of a process that never set the runtime up (unit tests of memory users alone).
int ensure_region()
{
    // Makes the check and the mapping one step: a second thread mapping too would replace the
    // region under the first one's blocks.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    return dma_heap_mapped() ? 0 : dma_heap_map_private(SimSpdkOptions{}.private_memory_bytes);
}

void* heap_alloc(size_t size, size_t align, bool internal)
{
    return ensure_region() == 0 ? dma_heap_alloc(size, align, internal) : nullptr;
}

// Negative means no forced failures. From 2, two calls pass (2 to 1, 1 to 0), then calls keep
// failing, since 0 is not counted down further.
bool take_forced_failure()
{
    int left = s_allocs_left.load();
    while (left >= 0) {
        if (left == 0)
            return true;
        // A failed exchange reloads left, so the loop tests the new value before trying again.
        if (s_allocs_left.compare_exchange_weak(left, left - 1))
            break;
    }
    return false;
}

void* user_alloc(size_t size, size_t align, uint64_t* phys_addr, bool zero)
{
    if (take_forced_failure())
        return nullptr;
    void* p = heap_alloc(size, align, false);
    if (p == nullptr)
        return nullptr;
    if (zero)
        std::memset(p, 0, size);
    if (phys_addr != nullptr)
        *phys_addr = spdk_vtophys(p, nullptr);
    ++s_live_allocs;
    return p;
}

void user_free(void* buf)
{
    if (buf == nullptr)
        return;
    // The free is itself the check's condition: it returns whether the block was internal, which a
    // caller's block must not be.
    SIM_SPDK_CHECK(!dma_heap_free(buf), "%p belongs to the runtime, not to the caller", buf);
    --s_live_allocs;
}

void* user_realloc(void* buf, size_t size, size_t align, uint64_t* phys_addr)
{
    // Handled before the forced-failure test below, because user_alloc makes that test itself and
    // would count the call twice.
    if (buf == nullptr)
        return user_alloc(size, align, phys_addr, false);
    if (size == 0) {
        user_free(buf);
        return nullptr;
    }
    if (take_forced_failure())
        return nullptr;
    // The live count stays as it is, one block replacing another. On null the old block remains
    // valid and still counted.
    void* p = dma_heap_realloc(buf, size, align, false);
    if (p != nullptr && phys_addr != nullptr)
        *phys_addr = spdk_vtophys(p, nullptr);
    return p;
}

}  // namespace

namespace qorin_spdk_sim {

int dma_init(const SimSpdkOptions& options)
{
    // Counts internal blocks too, unlike s_live_allocs. Mapping anew would unmap the memory under
    // them and drop their records.
    if (size_t blocks = dma_heap_blocks(); blocks != 0) {
        SPDK_ERRLOG("SPDK stand-in: %zu DMA allocation(s) still live\n", blocks);
        return -EBUSY;
    }
    return options.machine_memory ? dma_heap_map_machine(options.memory_part, options.memory_parts)
                                  : dma_heap_map_private(options.private_memory_bytes);
}

int dma_fini()
{
    // The runtime's own buffers must be given back before this, or it returns -EBUSY and leaves
    // the region mapped.
    if (size_t blocks = dma_heap_blocks(); blocks != 0) {
        SPDK_ERRLOG("SPDK stand-in: %zu DMA allocation(s) left\n", blocks);
        return -EBUSY;
    }
    dma_heap_unmap();
    return 0;
}

// Skips the forced failures and the live count, so tests see only user allocations in both.
void* dma_alloc_internal(size_t size, size_t align) { return heap_alloc(size, align, true); }

void dma_free_internal(void* buf)
{
    if (buf != nullptr)
        SIM_SPDK_CHECK(dma_heap_free(buf), "%p is no runtime buffer", buf);
}

}  // namespace qorin_spdk_sim

void sim_spdk_fail_allocs_after(int after) { s_allocs_left = after; }
long sim_spdk_live_allocs() { return s_live_allocs; }

// SPDK's names and signatures (spdk/env.h). The NUMA node and the flags do not matter: all of the
// region is DMA-capable and shared.
extern "C" void* spdk_malloc(size_t size, size_t align, uint64_t* unused, int, uint32_t)
{
    return user_alloc(size, align, unused, false);
}

extern "C" void* spdk_zmalloc(size_t size, size_t align, uint64_t* phys_addr, int, uint32_t)
{
    return user_alloc(size, align, phys_addr, true);
}

extern "C" void* spdk_realloc(void* buf, size_t size, size_t align) { return user_realloc(buf, size, align, nullptr); }

extern "C" void spdk_free(void* buf) { user_free(buf); }

extern "C" void* spdk_dma_malloc(size_t size, size_t align, uint64_t* phys_addr)
{
    return user_alloc(size, align, phys_addr, false);
}

extern "C" void* spdk_dma_zmalloc(size_t size, size_t align, uint64_t* phys_addr)
{
    return user_alloc(size, align, phys_addr, true);
}

extern "C" void* spdk_dma_malloc_socket(size_t size, size_t align, uint64_t* unused, int)
{
    return user_alloc(size, align, unused, false);
}

extern "C" void* spdk_dma_zmalloc_socket(size_t size, size_t align, uint64_t* unused, int)
{
    return user_alloc(size, align, unused, true);
}

extern "C" void* spdk_dma_realloc(void* buf, size_t size, size_t align, uint64_t* unused)
{
    return user_realloc(buf, size, align, unused);
}

extern "C" void spdk_dma_free(void* buf) { user_free(buf); }

extern "C" uint64_t spdk_vtophys(const void* buf, uint64_t* size)
{
    // The heap shortens *size to what is left of the region, and leaves it alone for an address
    // outside.
    uint64_t phys = dma_heap_vtophys(buf, size);
    return phys == UINT64_MAX ? SPDK_VTOPHYS_ERROR : phys;
}
