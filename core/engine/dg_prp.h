// The page list of a drive-group read or write: PRP1 holds page 0, PRP2 page 1 or a list of
// pages 1.. in one list page (page k = block k). The engine takes only what it can serve safely:
// page-aligned data pointers, at most 513 pages, no chained lists. Pure code: host tests include it.
#pragma once

#include "core/engine/nvme_defs.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr uint32_t DG_MAX_PAGES = 513;

// Fills pages[0..npages) with the physical address of each page, or answers the refusal status.
// `list_at(phys)` gives a readable pointer to the list entries at `phys`, or null when the engine
// cannot reach that page.
template <typename ListAt>
__host__ __device__ inline uint16_t dg_prp_pages(uint64_t prp1, uint64_t prp2, uint32_t npages, ListAt list_at,
                                                 uint64_t* pages) {
    if (npages == 0 || npages > DG_MAX_PAGES) return ST_INVALID_FIELD;
    if ((prp1 & (PAGE_BYTES - 1)) != 0) return ST_PRP_OFFSET;
    pages[0] = prp1;
    if (npages == 1) return ST_OK;
    if (npages == 2) {
        if ((prp2 & (PAGE_BYTES - 1)) != 0) return ST_PRP_OFFSET;
        pages[1] = prp2;
        return ST_OK;
    }
    if ((prp2 & 7) != 0) return ST_PRP_OFFSET;
    // More entries than the rest of the list page holds would need a chained list.
    const uint64_t room = (PAGE_BYTES - (prp2 & (PAGE_BYTES - 1))) / 8;
    if (npages - 1 > room) return ST_INVALID_FIELD;
    const uint64_t* list = list_at(prp2);
    if (list == nullptr) return ST_DATA_TRANSFER;
    for (uint32_t k = 1; k < npages; ++k) {
        const uint64_t e = static_cast<const volatile uint64_t*>(list)[k - 1];
        if ((e & (PAGE_BYTES - 1)) != 0) return ST_PRP_OFFSET;
        pages[k] = e;
    }
    return ST_OK;
}
