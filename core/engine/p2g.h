// The device-side look-up of the P2G table: the GPU address of a Kern or SPDK pool page from its
// physical address (bucket by address bits 12..31, then the overflow chain). Pure code: host
// tests include it too.
#pragma once

#include "core/wire/gpu_records.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

// Device address of the byte at `phys`, or 0 when its page is in no pool the table knows.
__host__ __device__ inline uint64_t p2g_lookup(const P2GSlot* slots, uint64_t phys) {
    const uint64_t page = phys & ~uint64_t{0xFFF};
    if (page == 0) return 0;
    uint32_t slot = static_cast<uint32_t>((phys >> 12) & (P2G_BUCKETS - 1));
    // A chain never holds more pages than the overflow area has slots.
    for (uint32_t depth = 0; depth <= P2G_OVERFLOW; ++depth) {
        const P2GSlot& e = slots[slot];
        const uint64_t p = e.page_link_lo & ~uint64_t{0xFFF};
        if (p == 0) return 0;
        if (p == page) return (e.gpu_link_hi & ~uint64_t{0xFFF}) | (phys & 0xFFF);
        const uint32_t link = static_cast<uint32_t>((e.page_link_lo & 0xFFF) | (e.gpu_link_hi & 0xFFF) << 12);
        if (link == P2G_LINK_END || link >= P2G_OVERFLOW) return 0;
        slot = P2G_BUCKETS + link;
    }
    return 0;
}
