// The stand-in's doorbell wake-ups. On the simulated machine the pollers of queues (the emulated
// drives, the block layer's completion thread, the CPU engine's warps) sleep between passes; whoever
// rings a doorbell or posts a completion for them wakes them through these words. They live in the
// arena's first page, which no area uses (physical address 0 means none), so every process that holds
// the arena reaches them; a real host has no such page and nothing here runs there.
//
// The engine's serving warp of drive-group queue id q (on every group) watches queue word
// (q - 1) % QORIN_WAKE_QUEUES, so a ring wakes the one warp that polls what was written, not all of
// them. A warp reaps member queue (q - 1) % P + 1 of every member, P the member queue count of the
// launch: the route the launcher publishes lets a drive that posts on member queue m ring exactly
// the warps that reap it (all queue words while no route is published). Warps that serve no queue
// watch the control word, which the host rings with every queue word when it asks the engine to
// stop or break off.
#pragma once

#include "common/base/wake_channel.h"
#include "common/kmod/qorin_shared_records.h"

#include <atomic>
#include <cstdint>
#include <memory>

class QorinHandle;

inline constexpr unsigned QORIN_WAKE_QUEUES = 24;

// One word, so that a reader never pairs one launch's warp count with another's member queues:
// the serving warps of the launch (drive-group queue ids 1..warps) in the low half, the member
// queues they share out (P) in the high half.
struct alignas(64) QorinKmodWakeRoute {
    std::atomic<uint64_t> word{0};

    static constexpr uint64_t pack(uint32_t warps, uint32_t member_queues) {
        return uint64_t{member_queues} << 32 | warps;
    }
    static constexpr uint32_t warps_of(uint64_t w) { return static_cast<uint32_t>(w); }
    static constexpr uint32_t member_queues_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
};

struct QorinKmodWakePage {
    WakeChannel control;                     // the host's stop and break requests to the engine
    WakeChannel block;                       // drive-group completions posted for the module
    WakeChannel drive[QORIN_MAX_PD];         // a PD instance's doorbells rung
    WakeChannel queue[QORIN_WAKE_QUEUES];    // a serving warp's drive-group doorbell rung or member CQ posted
    QorinKmodWakeRoute route;

    WakeChannel& queue_word(unsigned dg_qid) { return queue[(dg_qid - 1) % QORIN_WAKE_QUEUES]; }

    // After the host rang the tail doorbell of drive-group queue `dg_qid` (1-based, any group).
    void ring_dg_queue(unsigned dg_qid) { queue_word(dg_qid).notify(); }

    // After a drive posted completions on its queue `member_qid` (1-based).
    void ring_member_queue(unsigned member_qid) {
        const uint64_t r = route.word.load(std::memory_order_acquire);
        const uint32_t warps = QorinKmodWakeRoute::warps_of(r);
        const uint32_t p = QorinKmodWakeRoute::member_queues_of(r);
        if (warps == 0 || p == 0 || member_qid == 0) {
            for (WakeChannel& w : queue) w.notify();
            return;
        }
        // Past QORIN_WAKE_QUEUES warps the words repeat: one ring per word is enough.
        const uint32_t words_end = member_qid + QORIN_WAKE_QUEUES * p;
        const uint32_t last = warps < words_end ? warps : words_end - 1;
        for (uint32_t q = member_qid; q <= last; q += p) queue_word(q).notify();
    }

    // After the host asked the engine to stop or break off: every warp looks at once.
    void ring_engine() {
        control.notify();
        for (WakeChannel& w : queue) w.notify();
    }

    // Published by the engine's launcher before each launch; 0, 0: no route, every word rings.
    void set_route(uint32_t warps, uint32_t member_queues) {
        route.word.store(QorinKmodWakeRoute::pack(warps, member_queues), std::memory_order_release);
    }
};
static_assert(sizeof(QorinKmodWakePage) <= QORIN_PAGE_LEN);
// Shared between processes: only a lock-free word is the same object in each.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The wake page of a stand-in control device (mapped at the first call for its arena and kept until
// the process ends); null on a real device.
QorinKmodWakePage* qorin_kmod_wake_page(QorinHandle& handle);
