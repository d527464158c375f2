// The engine's side of the event channel: events go into the 16,384-entry ring after those the
// host has not yet taken; a publication hands the host a descriptor of the new ones (first,
// count, drops per type since the last descriptor) and stays untouched until the host clears
// `gpu_update`. Pure bookkeeping (the caller holds the lock and does the fence and the flag).
#pragma once

#include "core/wire/gpu_records.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

struct EventRing {
    uint32_t lock;
    uint32_t next;         // ring index of the first event not yet published
    uint32_t pending;      // events after `next` not yet published
    uint32_t outstanding;  // published events the host may still be copying
    uint32_t dropped[GEVT_TYPES];
    uint32_t position_new;  // a background task's position waits for the next descriptor
    uint64_t position;
};

__host__ __device__ inline void event_ring_reset(EventRing* r) {
    r->next = r->pending = r->outstanding = 0;
    for (uint32_t& d : r->dropped) d = 0;
    r->position_new = 0;
    r->position = ~uint64_t{0};
}

// The background task's latest position (sectors), sent with the next descriptor.
__host__ __device__ inline void event_ring_set_position(EventRing* r, uint64_t pos) {
    r->position = pos;
    r->position_new = 1;
}

// Adds one event (type 1..10), or counts it as dropped when the ring is full.
__host__ __device__ inline void event_ring_add(EventRing* r, LBAEvent* ring, const LBAEvent& e) {
    if (r->outstanding + r->pending >= LBA_EVENT_RING) {
        if (e.type < GEVT_TYPES) ++r->dropped[e.type];
        return;
    }
    ring[(r->next + r->pending) % LBA_EVENT_RING] = e;
    ++r->pending;
}

__host__ __device__ inline bool event_ring_has_news(const EventRing* r) {
    if (r->pending != 0 || r->position_new != 0) return true;
    for (uint32_t d : r->dropped)
        if (d != 0) return true;
    return false;
}

// With the host's flag clear (it took the last descriptor), fills the next descriptor and answers
// true: the caller then fences and raises `gpu_update`. False when there is nothing new or the
// host has not taken the last one.
__host__ __device__ inline bool event_ring_publish(EventRing* r, LBAEventDesc* desc, bool host_took_last) {
    if (!host_took_last) return false;
    r->outstanding = 0;
    if (!event_ring_has_news(r)) return false;
    desc->first = r->next;
    desc->count = r->pending;
    for (int t = 0; t < GEVT_TYPES; ++t) {
        desc->dropped[t] = r->dropped[t];
        r->dropped[t] = 0;
    }
    desc->rebuild_pos = r->position_new ? r->position : ~uint64_t{0};
    r->position_new = 0;
    r->outstanding = r->pending;
    r->next = (r->next + r->pending) % LBA_EVENT_RING;
    r->pending = 0;
    return true;
}
