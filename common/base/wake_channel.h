// A wake-up word for threads that poll memory written by other threads or processes: the writer
// bumps the sequence after its write and wakes sleepers, a poller samples the sequence before it
// looks and sleeps on it with a time limit. The futex is a shared one (no private flag), so the word
// may live in memory that several processes map. Waking costs a system call only while somebody
// sleeps on the word.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

struct alignas(64) WakeChannel {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> waiters{0};

    // Taken before the poller looks at what it waits for: a write after it ends the next wait.
    uint32_t sample() const { return seq.load(std::memory_order_seq_cst); }

    // After the write the poller looks for.
    void notify() {
        seq.fetch_add(1, std::memory_order_seq_cst);
        if (waiters.load(std::memory_order_seq_cst) != 0)
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }

    // Sleeps at most `ns` unless the sequence moved past `seen`; true when it moved.
    bool wait(uint32_t seen, uint64_t ns) {
        waiters.fetch_add(1, std::memory_order_seq_cst);
        if (seq.load(std::memory_order_seq_cst) == seen) {
            const timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq), FUTEX_WAIT, seen, &ts, nullptr, 0);
        }
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        return seq.load(std::memory_order_relaxed) != seen;
    }
};
static_assert(sizeof(WakeChannel) == 64 && std::atomic<uint32_t>::is_always_lock_free);

// A channel for a waiter whose wait record may end as soon as it sees the event (a record on its
// stack): the notifier rings this channel, which outlives both, instead of touching the record
// after publishing the event. Records that share a channel only wake each other spuriously.
inline WakeChannel& wake_channel_for(const void* record) {
    static WakeChannel channels[64];
    return channels[(reinterpret_cast<uintptr_t>(record) >> 6) % 64];
}
