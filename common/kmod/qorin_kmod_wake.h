// The stand-in's doorbell wake-ups. On the simulated machine the pollers of queues (the emulated
// drives, the block layer's completion thread, the CPU engine's warps) sleep between passes; whoever
// rings a doorbell or posts a completion for them wakes them through these words. They live in the
// arena's first page, which no area uses (physical address 0 means none), so every process that holds
// the arena reaches them; a real host has no such page and nothing here runs there.
#pragma once

#include "common/base/wake_channel.h"
#include "common/kmod/qorin_shared_records.h"

#include <memory>

class QorinHandle;

struct QorinKmodWakePage {
    WakeChannel engine;                // drive-group doorbells rung, member completions posted
    WakeChannel block;                 // drive-group completions posted for the module
    WakeChannel drive[QORIN_MAX_PD];   // a PD instance's doorbells rung
};
static_assert(sizeof(QorinKmodWakePage) <= QORIN_PAGE_LEN);

// The wake page of a stand-in control device (mapped at the first call, unmapped with the handle);
// null on a real device.
QorinKmodWakePage* qorin_kmod_wake_page(QorinHandle& handle);
