// Bounded pool, SPDK build: ring of 16 times the entries, SPDK memory and log.
#include "kernel/qbpool.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/log.h"
#include "tests/support/qbpool_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A log call reaches the tests as one of these: capture() formats it and appends it to the shared
// list, which the tests then search. The strings are copies, since the format arguments are valid
// only during the callback.
struct SpdkRecord {
    int level;
    std::string file, func, text;
};

// Guards the list while threads may be logging; capture() and the long-wait check take it.
std::mutex g_records_mutex;
std::vector<SpdkRecord> g_records;

void capture(int level, const char* file, const int, const char* func, const char* format, va_list args)
{
    // Text beyond 511 characters is cut off. Formatting happens before the lock is taken, which
    // keeps the locked part short.
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard lock(g_records_mutex);
    g_records.push_back({level, file, func, buf});
}

class QbpoolUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list is global and would otherwise carry records over from the previous test.
        g_records.clear();
        spdk_log_open(capture);
    }
    void TearDown() override
    {
        spdk_log_close();
        // Switches injected allocation failures off again, so that a test that armed them cannot
        // affect the next one.
        sim_spdk_fail_allocs_after(-1);
        // Every test has to give back its pools, or it fails here.
        EXPECT_EQ(sim_spdk_live_allocs(), 0);
    }
};

TEST_F(QbpoolUserTest, RingIsSixteenTimesTheEntriesRoundedUp)
{
    // The ring size is a power of two: 3 entries need 48 slots and get 64, while 4 need exactly
    // 64.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 16}, {3, 64}, {4, 64}, {512, 8192}};
    for (auto [entries, ring] : cases) {
        QbpoolCursor cursor;
        qbpool* pool = qbpool_create_node(entries, qbpool_cursor_next, &cursor, -1);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(qbpool_ring_size(pool), ring) << entries;
        // Slots are 64 bytes, so an aligned start puts each one on a cache line of its own.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pool->ring) % 64, 0u);
        // The first `entries` slots hold the initial values; the one after them and the last must
        // be marked empty.
        EXPECT_EQ(pool->ring[entries].val, QBPOOL_EMPTY);
        EXPECT_EQ(pool->ring[ring - 1].val, QBPOOL_EMPTY);
        qbpool_destroy(pool);
    }
    static_assert(sizeof(qbpool_slot) == 64);
    // Each of these fields starts a new 64-byte line, so threads updating one do not disturb
    // readers of another.
    static_assert(offsetof(qbpool, cons) == 64 && offsetof(qbpool, prod) == 128);
    static_assert(offsetof(qbpool, free) == 192 && offsetof(qbpool, mask) == 256);
}

TEST_F(QbpoolUserTest, RefusedCreations)
{
    QbpoolCursor cursor;
    // 2^27 + 1 entries would need a ring of 2^32 slots after rounding, one more than 32 bits can
    // hold.
    for (uint32_t entries : {0u, (1u << 27) + 1, 0xffffffffu})
        EXPECT_EQ(qbpool_create_node(entries, qbpool_cursor_next, &cursor, -1), nullptr) << entries;
    for (int after : {0, 1}) {  // the object, then the ring
        sim_spdk_fail_allocs_after(after);
        EXPECT_EQ(qbpool_create_node(4, qbpool_cursor_next, &cursor, -1), nullptr);
        // When the ring's allocation fails, the object allocated before it must be released as
        // well.
        EXPECT_EQ(sim_spdk_live_allocs(), 0);
    }
    // No refused creation may have asked for a value, so the source is untouched until both
    // allocations exist.
    EXPECT_EQ(cursor.calls, 0);
}

TEST_F(QbpoolUserTest, FifoAndAllOrNothing) { qbpool_check_fifo_and_all_or_nothing(7); }

TEST_F(QbpoolUserTest, DestroyWithValuesOutLogsAndKeepsThePool)
{
    QbpoolCursor cursor;
    qbpool* pool = qbpool_create_node(4, qbpool_cursor_next, &cursor, -1);
    uint64_t v;
    ASSERT_EQ(qbpool_alloc_multi(pool, 1, &v), 0);
    // One of four values is out, so this call only logs free=3 and leaves the pool usable.
    // Returning the value then lets the second destroy succeed.
    qbpool_destroy(pool);
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].level, SPDK_LOG_ERROR);
    EXPECT_NE(g_records[0].file.find("qbpool_user"), std::string::npos);
    EXPECT_EQ(g_records[0].text, "qbpool_destroy: Pool still in use: free=3, ent_nr=4\n");
    qbpool_free(pool, v);
    qbpool_destroy(pool);
    qbpool_destroy(nullptr);
}

TEST_F(QbpoolUserTest, ConcurrentTakersAndGivers) { qbpool_stress(4, 20000); }

TEST_F(QbpoolUserTest, WaitsThatDoNotEndLogLittle)
{
    // The checker gets copies of the notice texts, taken under the lock, so it can inspect them
    // while logging goes on.
    qbpool_check_long_waits_log_little([] {
        std::vector<std::string> lines;
        std::lock_guard lock(g_records_mutex);
        for (const SpdkRecord& r : g_records)
            if (r.level == SPDK_LOG_NOTICE)
                lines.push_back(r.text);
        return lines;
    });
}

}  // namespace
