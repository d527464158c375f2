// Virtual-drive blocks to drive-group blocks through a namespace table entry: the direct form
// (up to 8 ranges, deltas in stripes) or the flat form (one signed 32-bit element per 256
// stripes). Pure code: host tests include it too.
#pragma once

#include "core/wire/gpu_records.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

enum NsKind : uint8_t { NS_ABSENT = 0, NS_DIRECT = 1, NS_FLAT = 2 };

inline constexpr uint32_t STRIPES_PER_FLAT = 256;        // stripes of one flat-table element
inline constexpr uint64_t EXTENT_MAX_BLOCKS = 1u << 30;  // longer pieces are cut (deallocation only)

// One piece of a command that is contiguous in group blocks; `page` is the command's page (VD
// block offset from the command's first block) where it starts.
struct NsExtent {
    uint64_t gblock;
    uint32_t page;
    uint32_t blocks;
};

// The table entry's form. The host writes a direct entry's head before its ranges and a flat
// entry's head before its pointer; a VD is stopped before its entry is cleared.
__host__ __device__ inline NsKind ns_kind(const NSRangeList* e, const uint32_t* flat) {
    const uint32_t nr = *static_cast<const volatile uint32_t*>(&e->range_nr);
    if (nr >= 1 && nr <= 8) return NS_DIRECT;
    if (nr == 0 && flat != nullptr) return NS_FLAT;
    return NS_ABSENT;
}

// Translates blocks [slba, slba + nlb) of a namespace of stripe width D into at most `max`
// extents. Returns the number written and sets *covered to the blocks they hold (fewer than nlb
// when `max` ran out: call again from there); -1 when a block lies in no range.
__host__ __device__ inline int ns_translate(const NSRangeList* e, const uint32_t* flat, NsKind kind, uint32_t D,
                                            uint64_t slba, uint64_t nlb, NsExtent* out, int max,
                                            uint64_t* covered) {
    int nr = 0;
    uint64_t done = 0;
    while (done < nlb && nr < max) {
        const uint64_t b = slba + done;
        uint64_t gb = 0, run = 0;
        if (kind == NS_DIRECT) {
            const uint32_t ranges = e->range_nr;
            uint32_t i = 0;
            while (i < ranges && !(e->start[i] <= b && b < e->end[i])) ++i;
            if (i == ranges) return -1;
            // Deltas may be "negative": unsigned arithmetic wraps to the right block.
            gb = b + e->delta[i] * D;
            run = e->end[i] - b;
        } else if (kind == NS_FLAT) {
            const uint64_t span = uint64_t{STRIPES_PER_FLAT} * D;
            const uint64_t elem = b / span;
            const int64_t off = static_cast<int32_t>(flat[elem]);
            gb = b + static_cast<uint64_t>(off) * span;
            run = span - b % span;
        } else {
            return -1;
        }
        uint64_t take = run < nlb - done ? run : nlb - done;
        if (take > EXTENT_MAX_BLOCKS) take = EXTENT_MAX_BLOCKS;
        // Pieces that join up in group blocks stay one extent.
        if (nr > 0 && out[nr - 1].gblock + out[nr - 1].blocks == gb && out[nr - 1].blocks + take <= EXTENT_MAX_BLOCKS) {
            out[nr - 1].blocks += static_cast<uint32_t>(take);
        } else {
            out[nr].gblock = gb;
            out[nr].page = static_cast<uint32_t>(done);  // meaningful for reads and writes (<= 513 blocks)
            out[nr].blocks = static_cast<uint32_t>(take);
            ++nr;
        }
        done += take;
    }
    *covered = done;
    return nr;
}
