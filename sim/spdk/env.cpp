// Stand-in of SPDK's environment memory: ordinary aligned heap memory.
#include "spdk/env.h"

#include "sim/spdk/sim_spdk.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> s_allocs_left{-1};
std::atomic<long> s_live_allocs{0};
}  // namespace

void sim_spdk_fail_allocs_after(int after) { s_allocs_left = after; }
long sim_spdk_live_allocs() { return s_live_allocs; }

extern "C" void* spdk_zmalloc(size_t size, size_t align, uint64_t* phys_addr, int, uint32_t)
{
    int left = s_allocs_left.load();
    while (left >= 0) {
        if (left == 0)
            return nullptr;
        if (s_allocs_left.compare_exchange_weak(left, left - 1))
            break;
    }
    if (align < sizeof(void*))
        align = sizeof(void*);
    size_t rounded = (size + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded ? rounded : align);
    if (!p)
        return nullptr;
    std::memset(p, 0, rounded);
    if (phys_addr)
        *phys_addr = 0;
    s_live_allocs++;
    return p;
}

extern "C" void spdk_free(void* buf)
{
    if (!buf)
        return;
    s_live_allocs--;
    std::free(buf);
}
