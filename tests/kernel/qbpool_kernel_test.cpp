// Bounded pool, kernel build: ring of twice the entries, glue-side allocation, atomics and
// interrupt/preemption pairs.
#include "kernel/qbpool.h"
#include "sim/kernel/kernel_sim.h"
#include "tests/support/qbpool_checks.h"

#include <gtest/gtest.h>

namespace {

// Each test starts from a reset simulation and must end with no live allocation and with its
// interrupt and preemption calls balanced, so a leak or an unpaired call fails the test that
// caused it.
class QbpoolKernelTest : public ::testing::Test {
protected:
    void SetUp() override { kernel_sim_reset(); }
    void TearDown() override
    {
        EXPECT_TRUE(kernel_sim_irq_preempt_balanced());
        EXPECT_EQ(kernel_sim_live_allocs(), 0);
        kernel_sim_reset();
    }
};

TEST_F(QbpoolKernelTest, RingIsTwiceTheEntriesRoundedUp)
{
    // The ring is the first power of two that holds twice the entries: 3 doubles to 6 and rounds
    // to 8, 5 goes to 10 and 16, 1000 to 2000 and 2048.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 2}, {3, 8}, {4, 8}, {5, 16}, {1000, 2048}};
    for (auto [entries, ring] : cases) {
        QbpoolCursor cursor;
        qbpool* pool = qbpool_create_node(entries, qbpool_cursor_next, &cursor, 0);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(qbpool_ring_size(pool), ring) << entries;
        EXPECT_EQ(pool->ent_nr, entries);
        EXPECT_EQ(pool->cons, 0u);
        // A new pool is full: the put position starts just past the initial values, and the slots
        // from there on read as empty.
        EXPECT_EQ(pool->prod, entries);
        for (uint32_t i = entries; i < ring; i++)
            EXPECT_EQ(pool->ring[i].val, QBPOOL_EMPTY);
        qbpool_destroy(pool);
    }
}

TEST_F(QbpoolKernelTest, RefusedCreations)
{
    // Twice (2^30 + 1) is above 2^31, so rounding up would need 2^32, one more than 32 bits can
    // hold.
    QbpoolCursor cursor;
    // No entries, and counts whose ring would not fit 32-bit tickets, allocate nothing.
    for (uint32_t entries : {0u, (1u << 30) + 1, 0xffffffffu})
        EXPECT_EQ(qbpool_create_node(entries, qbpool_cursor_next, &cursor, 0), nullptr) << entries;
    EXPECT_EQ(cursor.calls, 0);
    // Failing the second allocation shows that the object made first is given back.
    for (int after : {0, 1}) {  // the object, then the ring
        kernel_sim_fail_allocs_after(after);
        EXPECT_EQ(qbpool_create_node(4, qbpool_cursor_next, &cursor, 0), nullptr);
        EXPECT_EQ(kernel_sim_live_allocs(), 0);
    }
}

TEST_F(QbpoolKernelTest, FifoAndAllOrNothing) { qbpool_check_fifo_and_all_or_nothing(5); }

TEST_F(QbpoolKernelTest, ShortPoolRefusesBeforeReserving)
{
    QbpoolCursor cursor;
    qbpool* pool = qbpool_create_node(2, qbpool_cursor_next, &cursor, 0);
    uint64_t out[2];
    ASSERT_EQ(qbpool_alloc_multi(pool, 2, out), 0);
    uint64_t calls = kernel_sim_sub_test_calls();
    EXPECT_EQ(qbpool_alloc_multi(pool, 1, out + 1), -12);
    EXPECT_EQ(kernel_sim_sub_test_calls(), calls);  // free was 0: no reservation tried
    qbpool_free(pool, out[0]);
    qbpool_free(pool, out[1]);

    // Here free is 2, so the call gets past the early check and the reservation itself is refused;
    // cons stays at 2, where the first take of two left it.
    kernel_sim_refuse_sub_tests(1);
    EXPECT_EQ(qbpool_alloc_multi(pool, 1, out), -12);
    EXPECT_EQ(pool->free, 2);
    EXPECT_EQ(pool->cons, 2u);  // no ticket was taken
    qbpool_destroy(pool);
}

// A refused destroy frees nothing: object and ring stay live, the pool still takes the missing
// value back, and a second destroy then succeeds.
TEST_F(QbpoolKernelTest, DestroyWithValuesOutKeepsThePool)
{
    QbpoolCursor cursor;
    qbpool* pool = qbpool_create_node(4, qbpool_cursor_next, &cursor, 0);
    uint64_t v;
    ASSERT_EQ(qbpool_alloc_multi(pool, 1, &v), 0);
    qbpool_destroy(pool);
    EXPECT_EQ(kernel_sim_log(),
              (std::vector<KernelSimLogLine>{{'E', "qbpool_destroy: Pool still in use: free=3, ent_nr=4\n"}}));
    EXPECT_EQ(kernel_sim_live_allocs(), 2);
    qbpool_free(pool, v);
    qbpool_destroy(pool);
    qbpool_destroy(nullptr);
}

TEST_F(QbpoolKernelTest, ConcurrentTakersAndGivers) { qbpool_stress(4, 20000); }

TEST_F(QbpoolKernelTest, WaitsThatDoNotEndLogLittle)
{
    qbpool_check_long_waits_log_little([] {
        std::vector<std::string> lines;
        for (const KernelSimLogLine& l : kernel_sim_log())
            if (l.level == 'I')
                lines.push_back(l.text);
        return lines;
    });
}

}  // namespace
