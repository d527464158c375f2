// A drive group's stripe range lock: holders enter all their ranges at once under one ticket and
// are granted, in ticket order, once no earlier entry overlaps any of them. Foreground commands
// and background tasks share one table per group. Pure bookkeeping (the caller holds `spin`).
#pragma once

#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr uint32_t RANGE_LOCK_ENTRIES = 4128;  // one per RCMD

struct LockRange {
    uint64_t lo, hi;  // stripes [lo, hi)
};

struct LockEntry {
    uint32_t ticket;
    uint32_t nr;
    const LockRange* ranges;
};

struct RangeLockTable {
    uint32_t spin;
    uint32_t count;
    uint32_t next_ticket;
    uint32_t generation;  // moves at every release: waiters look again only then
    LockEntry e[RANGE_LOCK_ENTRIES];
};

__host__ __device__ inline void range_lock_reset(RangeLockTable* t) {
    t->count = 0;
    t->next_ticket = 1;
    t->generation = 0;
}

// Enters the ranges (which stay valid until the release); the ticket, or 0 when the table is full.
__host__ __device__ inline uint32_t range_lock_enter(RangeLockTable* t, const LockRange* ranges, uint32_t nr) {
    if (t->count == RANGE_LOCK_ENTRIES) return 0;
    uint32_t ticket = t->next_ticket++;
    if (t->next_ticket == 0) t->next_ticket = 1;
    t->e[t->count++] = LockEntry{ticket, nr, ranges};
    return ticket;
}

__host__ __device__ inline bool lock_ranges_overlap(const LockRange* a, uint32_t an, const LockRange* b, uint32_t bn) {
    for (uint32_t i = 0; i < an; ++i)
        for (uint32_t k = 0; k < bn; ++k)
            if (a[i].lo < b[k].hi && b[k].lo < a[i].hi) return true;
    return false;
}

// True when no entry ahead of `ticket` overlaps it.
__host__ __device__ inline bool range_lock_granted(const RangeLockTable* t, uint32_t ticket) {
    uint32_t me = 0;
    while (me < t->count && t->e[me].ticket != ticket) ++me;
    if (me == t->count) return false;
    for (uint32_t i = 0; i < me; ++i)
        if (lock_ranges_overlap(t->e[i].ranges, t->e[i].nr, t->e[me].ranges, t->e[me].nr)) return false;
    return true;
}

__host__ __device__ inline void range_lock_leave(RangeLockTable* t, uint32_t ticket) {
    uint32_t i = 0;
    while (i < t->count && t->e[i].ticket != ticket) ++i;
    if (i == t->count) return;
    for (; i + 1 < t->count; ++i) t->e[i] = t->e[i + 1];
    --t->count;
    ++t->generation;
}
