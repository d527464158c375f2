// Sharing one pool of units (RCMD slots, parity batches, GPU pages) among the active drive groups:
// every group keeps a reserve no other group may take, so a group whose member stalls or crawls
// holds at most the rest of the pool and the other groups' commands still find units. With one
// active group there is no reserve. Units kept back for good (pages a dead member may still write)
// leave the pool: its reserves may then no longer all be backed by free units, yet a group can
// always take from its own reserve while units are free. Pure bookkeeping: the caller serialises
// take and give.
#pragma once

#include "core/wire/qorin_ipc.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

struct FairShare {
    uint32_t reserve;               // units kept for each active group
    uint32_t unused;                // reserved units no group took yet, over every active group
    uint32_t pool;                  // units not kept back
    uint32_t others;                // the reserves of all groups but one
    uint32_t groups;                // active groups sharing the pool
    uint32_t held[QORIN_IPC_DGS];
};

// `total` units among `groups` active groups: each keeps 1 / (2 groups) of them (at least one when
// there are enough), so one group alone still gets well over half.
__host__ __device__ inline void fair_init(FairShare* s, uint32_t total, uint32_t groups) {
    uint32_t r = 0;
    if (groups > 1) {
        r = total / (2 * groups);
        if (r == 0 && total >= groups) r = 1;
    }
    s->reserve = r;
    s->unused = r * groups;
    s->pool = total;
    s->others = groups > 1 ? r * (groups - 1) : 0;
    s->groups = groups;
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) s->held[d] = 0;
}

__host__ __device__ inline uint32_t fair_own_left(const FairShare* s, unsigned d) {
    return s->held[d] < s->reserve ? s->reserve - s->held[d] : 0;
}

// Whether group d may take `n` of the `free` units: what is left must still cover every other
// group's unused reserve; its own reserve it may always take while units are free.
__host__ __device__ inline bool fair_may_take(const FairShare* s, unsigned d, uint32_t n, uint32_t free) {
    if (n > free) return false;
    const uint32_t own = fair_own_left(s, d);
    if (n <= own) return true;
    const uint32_t left = free - n, owed = s->unused - own;
    return left >= owed;
}

// Whether a group holding `held` units can ever hold `n` more: at most the pool less the others'
// reserves, or its own reserve when that is more.
__host__ __device__ inline bool fair_may_ever_take(const FairShare* s, uint32_t held, uint32_t n) {
    const uint32_t beyond = s->pool > s->others ? s->pool - s->others : 0;
    const uint32_t own = s->reserve < s->pool ? s->reserve : s->pool;
    const uint32_t most = beyond > own ? beyond : own;
    return held <= most && n <= most - held;
}

// The same once what is left of the pool is shared out afresh among the same groups, as the next
// launch does: the reserves are then cut to what is left.
__host__ __device__ inline bool fair_may_take_afresh(const FairShare* s, uint32_t held, uint32_t n) {
    FairShare fresh;
    fair_init(&fresh, s->pool, s->groups);
    return fair_may_ever_take(&fresh, held, n);
}

__host__ __device__ inline void fair_take(FairShare* s, unsigned d, uint32_t n) {
    const uint32_t own = fair_own_left(s, d);
    s->unused -= n < own ? n : own;
    s->held[d] += n;
}

__host__ __device__ inline void fair_give(FairShare* s, unsigned d, uint32_t n) {
    const uint32_t before = fair_own_left(s, d);
    s->held[d] -= n < s->held[d] ? n : s->held[d];
    s->unused += fair_own_left(s, d) - before;
}

// Group d's units that never come back: the group no longer holds them, and the pool is smaller.
__host__ __device__ inline void fair_keep(FairShare* s, unsigned d, uint32_t n) {
    fair_give(s, d, n);
    s->pool -= n < s->pool ? n : s->pool;
}
