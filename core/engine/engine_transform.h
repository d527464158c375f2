// The transform of a VD left in the legacy rotation: its stripes, in VD order, move to the current
// rotation. A legacy row of rotation (r + pq_off) mod n holds on member m + pq_off what the
// current rotation r mod n wants on member m (data, P and Q alike), so a relocation reads every
// member and writes each member's blocks onto the member pq_off before it: nothing is computed.
// Where the legacy table's entry of a range has moved past a row, that row uses the current
// rotation: the engine moves the boundary itself as units finish (the table is rebuilt from the
// host's position at the next launch). Device code: the task warp's relocation, and the serving
// warps' test whether a read needs the stripe lock.
#pragma once

#include "core/engine/engine_state.h"

// Where VD stripe v lies: group stripe v + delta, in a range that ends at VD stripe `end`.
struct TfPlace {
    uint64_t delta;
    uint64_t end;
};

// From the namespace table entry (direct form) of a VD of D data members; false when v lies in
// no range.
__host__ __device__ inline bool tf_place(const NSRangeList& ns, uint32_t D, uint64_t v, TfPlace* out) {
    const uint64_t b = v * D;
    for (uint32_t i = 0; i < ns.range_nr && i < 8; ++i)
        if (ns.start[i] <= b && b < ns.end[i]) {
            out->delta = ns.delta[i];  // wraps like the data path's translation
            out->end = ns.end[i] / D;
            return true;
        }
    return false;
}

// The legacy entry a relocation at group stripe s works in (a row's first stripe), or -1 when that
// row already uses the current rotation.
__device__ inline int tf_entry(const EngDG& dg, uint64_t s) {
    const RaidGeom& g = dg.geom;
    const int a = raid_legacy_entry(g, s >> g.k, dg.lo, dg.lo_nr);
    if (a < 0 || dg.lo[a].pq_off % g.n == 0) return -1;
    const uint64_t tf = raid_legacy_boundary(dg.lo[a]);
    return tf != 0 && s < tf ? -1 : a;
}

// The member whose legacy blocks member m receives.
__device__ __forceinline__ unsigned tf_source(const EngDG& dg, int a, unsigned m) {
    return (m + dg.lo[a].pq_off) % dg.geom.n;
}

// Rows of entry `a` below group stripe `s_end` now use the current rotation. Called with the
// rows' stripe lock held, before it is released: commands granted later see the new layout.
__device__ inline void tf_advance(const EngDG& dg, int a, uint64_t s_end) {
    LegacyOffsetEntry* e = const_cast<LegacyOffsetEntry*>(&dg.lo[a]);
    if (raid_legacy_boundary(*e) >= s_end) return;
    gpu_store_volatile(&e->tf_off, s_end);
    __threadfence();
}

// Whether a read of group blocks [g0, g1) may meet rows a relocation moves: rows of a legacy entry
// at or past its boundary. Rows elsewhere (other ranges, rows already moved) never move again, so a
// read of those alone needs no stripe lock. Boundaries only move forward: per stripe group the
// read's last row tells.
__device__ inline bool tf_read_may_meet(const EngDG& dg, uint64_t g0, uint64_t g1) {
    const RaidGeom& g = dg.geom;
    const uint64_t row = uint64_t{g.D} << g.k;
    const uint64_t first = (g0 / row) << g.k, last = ((g1 - 1) / row) << g.k;  // rows' first stripes
    for (uint64_t s = first; s <= last;) {
        const uint64_t group_end = (s / STRIPES_PER_GROUP + 1) * STRIPES_PER_GROUP;
        const uint64_t tail = group_end - g.S() < last ? group_end - g.S() : last;
        if (tf_entry(dg, tail) >= 0) return true;
        s = group_end;
    }
    return false;
}
