// The engine's side of the event channel: events go into the 16,384-entry ring after those the
// host has not yet taken; a publication hands the host a descriptor of the new ones (first,
// count, drops per type since the last descriptor) and stays untouched until the host clears
// `gpu_update`. Pure bookkeeping (the caller holds the lock and does the fence and the flag); the
// counters are written as whole words because the publishing warp peeks at them unlocked.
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
    r->next = 0;
    gpu_store_volatile(&r->pending, 0u);
    gpu_store_volatile(&r->outstanding, 0u);
    for (uint32_t& d : r->dropped) gpu_store_volatile(&d, 0u);
    gpu_store_volatile(&r->position_new, 0u);
    r->position = ~uint64_t{0};
}

// The background task's latest position (sectors), sent with the next descriptor.
__host__ __device__ inline void event_ring_set_position(EventRing* r, uint64_t pos) {
    r->position = pos;
    gpu_store_volatile(&r->position_new, 1u);
}

// Adds one event (type 1..10), or counts it as dropped when the ring is full.
__host__ __device__ inline void event_ring_add(EventRing* r, LBAEvent* ring, const LBAEvent& e) {
    if (r->outstanding + r->pending >= LBA_EVENT_RING) {
        if (e.type < GEVT_TYPES) gpu_store_volatile(&r->dropped[e.type], r->dropped[e.type] + 1);
        return;
    }
    ring[(r->next + r->pending) % LBA_EVENT_RING] = e;
    gpu_store_volatile(&r->pending, r->pending + 1);
}

__host__ __device__ inline bool event_ring_has_news(const EventRing* r) {
    if (gpu_load_volatile(&r->pending) != 0 || gpu_load_volatile(&r->position_new) != 0) return true;
    for (const uint32_t& d : r->dropped)
        if (gpu_load_volatile(&d) != 0) return true;
    return false;
}

// With the host's flag clear (it took the last descriptor), fills the next descriptor and answers
// true: the caller then fences and raises `gpu_update`. False when there is nothing new or the
// host has not taken the last one.
__host__ __device__ inline bool event_ring_publish(EventRing* r, LBAEventDesc* desc, bool host_took_last) {
    if (!host_took_last) return false;
    gpu_store_volatile(&r->outstanding, 0u);
    if (!event_ring_has_news(r)) return false;
    desc->first = r->next;
    desc->count = r->pending;
    for (int t = 0; t < GEVT_TYPES; ++t) {
        desc->dropped[t] = r->dropped[t];
        gpu_store_volatile(&r->dropped[t], 0u);
    }
    desc->rebuild_pos = r->position_new ? r->position : ~uint64_t{0};
    gpu_store_volatile(&r->position_new, 0u);
    gpu_store_volatile(&r->outstanding, r->pending);
    r->next = (r->next + r->pending) % LBA_EVENT_RING;
    gpu_store_volatile(&r->pending, 0u);
    return true;
}
