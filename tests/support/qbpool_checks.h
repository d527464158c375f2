// Checks shared by the tests of both bounded-pool builds (user and kernel), which have the same
// interface: a counting init callback, ring inspection and a bounded multi-thread stress.
#pragma once

#include "kernel/qbpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <thread>
#include <vector>

// Hands out base, base + step, base + 2 * step, ... as the pools' callers do with object addresses.
struct QbpoolCursor {
    uint64_t next = 1000;
    uint64_t step = 64;
    int calls = 0;
};

inline uint64_t qbpool_cursor_next(void* arg)
{
    auto* c = static_cast<QbpoolCursor*>(arg);
    c->calls++;
    uint64_t v = c->next;
    c->next += c->step;
    return v;
}

inline uint32_t qbpool_ring_size(const qbpool* pool) { return pool->mask + 1; }

// A fresh pool of `entries` values hands them out in the order the callback produced them, takes
// all or nothing, and destroys cleanly once everything is back.
inline void qbpool_check_fifo_and_all_or_nothing(uint32_t entries)
{
    QbpoolCursor cursor;
    qbpool* pool = qbpool_create_node(entries, qbpool_cursor_next, &cursor, -1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(cursor.calls, static_cast<int>(entries));
    std::vector<uint64_t> out(entries + 1, 0);
    EXPECT_EQ(qbpool_alloc_multi(pool, 0, out.data()), 0);
    EXPECT_EQ(qbpool_alloc_multi(pool, entries + 1, out.data()), -12);
    EXPECT_EQ(pool->free, static_cast<int32_t>(entries));
    ASSERT_EQ(qbpool_alloc_multi(pool, entries, out.data()), 0);
    for (uint32_t i = 0; i < entries; i++)
        EXPECT_EQ(out[i], 1000 + 64 * i) << i;
    EXPECT_EQ(pool->free, 0);
    EXPECT_EQ(qbpool_alloc_multi(pool, 1, out.data()), -12);
    // Back in reverse order; taken again in that order.
    for (uint32_t i = entries; i-- > 0;)
        EXPECT_EQ(qbpool_free(pool, out[i]), (entries + (entries - 1 - i)) & pool->mask);
    std::vector<uint64_t> again(entries);
    ASSERT_EQ(qbpool_alloc_multi(pool, entries, again.data()), 0);
    for (uint32_t i = 0; i < entries; i++)
        EXPECT_EQ(again[i], out[entries - 1 - i]);
    for (uint64_t v : again)
        qbpool_free(pool, v);
    EXPECT_EQ(pool->free, static_cast<int32_t>(entries));
    qbpool_destroy(pool);
}

// Threads take 1 to 4 values at a time and give them back; an ownership bit per value proves that
// no value is ever held twice and none is lost. Bounded by a fixed number of rounds.
inline void qbpool_stress(int threads, int rounds)
{
    constexpr uint32_t ENTRIES = 32;
    QbpoolCursor cursor{0, 1, 0};
    qbpool* pool = qbpool_create_node(ENTRIES, qbpool_cursor_next, &cursor, -1);
    ASSERT_NE(pool, nullptr);
    auto owned = std::make_unique<std::atomic<bool>[]>(ENTRIES);
    std::atomic<int> faults{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(t);
            uint64_t got[4];
            for (int r = 0; r < rounds; r++) {
                uint32_t n = 1 + rng() % 4;
                if (qbpool_alloc_multi(pool, n, got) != 0) {
                    refused++;
                    continue;
                }
                for (uint32_t i = 0; i < n; i++)
                    if (got[i] >= ENTRIES || owned[got[i]].exchange(true))
                        faults++;
                for (uint32_t i = 0; i < n; i++) {
                    owned[got[i] % ENTRIES] = false;
                    qbpool_free(pool, got[i]);
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(pool->free, static_cast<int32_t>(ENTRIES));
    std::vector<uint64_t> all(ENTRIES);
    ASSERT_EQ(qbpool_alloc_multi(pool, ENTRIES, all.data()), 0);
    std::vector<bool> seen(ENTRIES);
    for (uint64_t v : all) {
        ASSERT_LT(v, ENTRIES);
        EXPECT_FALSE(seen[v]) << v;
        seen[v] = true;
    }
    for (uint64_t v : all)
        qbpool_free(pool, v);
    qbpool_destroy(pool);
}

// Spins that cannot end while nothing changes, a taker on a slot no giver fills (a pool whose count
// says a value is in the ring when none is) and a giver on a slot no taker clears (a lapped ring),
// log at 1,024 tries and then at each doubling only: by 2^20 tries about a dozen lines, not a
// thousand. Each is let go once it has logged its 2^20th try. `logged` gives the text of the lines
// logged so far.
inline void qbpool_check_long_waits_log_little(const std::function<std::vector<std::string>()>& logged)
{
    constexpr uint32_t LET_GO_AT = 1u << 20;
    // The counts of the "Waited" lines of the step named, in the order logged.
    auto counts = [&](const std::string& step) {
        std::vector<uint32_t> seen;
        for (const std::string& line : logged()) {
            unsigned count = 0;
            char tail[32] = {};
            if (line.rfind(step + ": Waited ", 0) == 0 &&
                std::sscanf(line.c_str() + step.size(), ": Waited %u cycles%31[^\n]", &count, tail) >= 1)
                seen.push_back(count);
        }
        return seen;
    };
    // Waits for the spinning call (run by `spin`) to log LET_GO_AT, then `release` lets it go.
    auto check = [&](const std::string& step, const std::function<void()>& spin, const std::function<void()>& release) {
        SCOPED_TRACE(step);
        std::thread spinner(spin);
        // The deadline only keeps a broken build from hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const auto seen = counts(step);
            if (std::find(seen.begin(), seen.end(), LET_GO_AT) != seen.end() || seen.size() > 64 ||
                std::chrono::steady_clock::now() > give_up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        release();
        spinner.join();
        const auto seen = counts(step);
        ASSERT_FALSE(seen.empty());
        EXPECT_LE(seen.size(), 12u);
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(seen[i], 1024u << i) << i;
    };

    QbpoolCursor cursor;
    qbpool* pool = qbpool_create_node(1, qbpool_cursor_next, &cursor, -1);
    ASSERT_NE(pool, nullptr);
    uint64_t value = 0, taken = 0;
    ASSERT_EQ(qbpool_alloc_multi(pool, 1, &value), 0);
    // The count says one value is in the ring; the taker's slot stays empty until it is given back.
    __atomic_store_n(&pool->free, 1, __ATOMIC_SEQ_CST);
    check("qbpool_pop_val64", [&] { EXPECT_EQ(qbpool_alloc_multi(pool, 1, &taken), 0); },
          [&] { qbpool_free(pool, value); });
    EXPECT_EQ(taken, value);
    __atomic_store_n(&pool->free, 0, __ATOMIC_SEQ_CST);

    // A giver a whole ring ahead finds the slot of the value just given back full until it is taken.
    qbpool_free(pool, taken);
    __atomic_store_n(&pool->prod, pool->prod + pool->mask, __ATOMIC_SEQ_CST);
    check("qbpool_push_val64", [&] { qbpool_free(pool, 7); }, [&] { EXPECT_EQ(qbpool_alloc_multi(pool, 1, &taken), 0); });
    EXPECT_EQ(taken, value);
    EXPECT_EQ(pool->free, 1);
    qbpool_destroy(pool);
}
