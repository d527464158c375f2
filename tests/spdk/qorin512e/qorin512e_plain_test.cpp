// The 512-byte emulation module's arithmetic without the runtime: base ranges, unmap ranges, the
// placement of copies, the optimal I/O boundary, and the lock table's encoding and queue walk.
#include "spdk/qorin512e/bdev_qorin512e.h"
#include "spdk/qorin512e/qorin512e_io.h"
#include "spdk/qorin512e/qorin512e_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

TEST(Qorin512ePlainTest, BaseRangeHeadAndTail)
{
    struct Case {
        uint64_t offset, count;
        qorin512e_range want;
        bool aligned;
    };
    const Case cases[] = {
        {8, 8, {1, 1, 0, 0}, true},            // one whole base block
        {3, 2, {0, 1, 3, 5}, false},           // inside block 0
        {7, 2, {0, 2, 7, 1}, false},           // across blocks 0 and 1
        {0, 8, {0, 1, 0, 0}, true},
        {3, 5, {0, 1, 3, 0}, false},           // to the end of block 0
        {0, 3, {0, 1, 0, 3}, false},
        {3, 8192, {0, 1025, 3, 3}, false},
        {4096, 4096, {512, 512, 0, 0}, true},
        {(1ull << 40) + 1, 1, {1ull << 37, 1, 1, 2}, false},
    };
    for (const Case& c : cases) {
        qorin512e_range r = qorin512e_calc_range(c.offset, c.count);
        EXPECT_EQ(r.base_offset, c.want.base_offset) << c.offset << "+" << c.count;
        EXPECT_EQ(r.base_num, c.want.base_num) << c.offset << "+" << c.count;
        EXPECT_EQ(r.head, c.want.head) << c.offset << "+" << c.count;
        EXPECT_EQ(r.tail, c.want.tail) << c.offset << "+" << c.count;
        EXPECT_EQ(qorin512e_range_aligned(&r), c.aligned) << c.offset << "+" << c.count;
    }
}

TEST(Qorin512ePlainTest, UnmapCoversOnlyWholeBaseBlocks)
{
    struct Case {
        uint64_t offset, count, base_offset, base_num;
    };
    const Case cases[] = {
        {0, 16, 0, 2}, {3, 18, 1, 1}, {5, 11, 1, 1}, {8, 9, 1, 1}, {3, 3, 0, 0}, {3, 12, 0, 0}, {16, 0, 0, 0},
    };
    for (const Case& c : cases) {
        qorin512e_range r = qorin512e_unmap_range(c.offset, c.count);
        EXPECT_EQ(r.base_offset, c.base_offset) << c.offset << "+" << c.count;
        EXPECT_EQ(r.base_num, c.base_num) << c.offset << "+" << c.count;
    }
}

TEST(Qorin512ePlainTest, OptimalBoundaryKeepsEveryPartWithin512BaseBlocks)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 4096}, {1, 8}, {3, 24}, {512, 4096}, {513, 4096},
                                                   {0x40000000, 4096}};
    for (auto [base, want] : cases)
        EXPECT_EQ(qorin512e_optimal_io_boundary(base), want) << base;
}

// Sectors 7 and 8 of a request land at the end of base block 0 and the start of block 1, and come
// back from there; everything else in the blocks stays.
TEST(Qorin512ePlainTest, CopiesBeginHeadSectorsIntoTheFirstBlock)
{
    std::vector<uint8_t> block0(4096, 0xAA), block1(4096, 0xBB), a(512, 1), b(512, 2);
    iovec blocks[2] = {{block0.data(), 4096}, {block1.data(), 4096}};
    iovec req[2] = {{a.data(), 512}, {b.data(), 512}};
    EXPECT_EQ(qorin512e_copy_sectors(req, 2, blocks, 2, 7, true), 1024u);
    EXPECT_EQ(blocks[0].iov_base, block0.data());
    EXPECT_EQ(blocks[0].iov_len, 4096u);
    EXPECT_EQ(std::vector<uint8_t>(block0.begin() + 3584, block0.end()), a);
    EXPECT_EQ(std::vector<uint8_t>(block0.begin(), block0.begin() + 3584), std::vector<uint8_t>(3584, 0xAA));
    EXPECT_EQ(std::vector<uint8_t>(block1.begin(), block1.begin() + 512), b);
    EXPECT_EQ(std::vector<uint8_t>(block1.begin() + 512, block1.end()), std::vector<uint8_t>(3584, 0xBB));

    std::vector<uint8_t> back(1024, 0);
    iovec out = {back.data(), 1024};
    EXPECT_EQ(qorin512e_copy_sectors(&out, 1, blocks, 2, 7, false), 1024u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), back.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), back.begin() + 512));
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A lock table in ordinary memory, set up as a device's is.
class LockTablePlainTest : public testing::Test {
protected:
    void SetUp() override
    {
        table.reset(static_cast<qorin512e_lock_table*>(std::calloc(1, sizeof(qorin512e_lock_table))));
        ASSERT_NE(table, nullptr);
        qorin512e_lock_table_init(table.get());
    }
    uint64_t& wait(uint32_t c, uint32_t j) { return table->wait[c][j]; }
    std::unique_ptr<qorin512e_lock_table, FreeDeleter> table;
};

TEST_F(LockTablePlainTest, EncodingOfSlotsAndWaitingSlots)
{
    EXPECT_EQ(table->hash[5], 0x580000000ull);  // slot 5 free
    EXPECT_EQ(wait(4095, 511), 0x40000000ull);   // empty
    EXPECT_EQ(table->ctxs[4095].id, 4095u);
    uint64_t v = qorin512e_lock_elem(0x3FFFFF, 511, 4095);
    EXPECT_EQ(v, 0x3FFFFF01FF0FFFull);
    EXPECT_EQ(qorin512e_lock_val_hash(v), 0x3FFFFFu);
    EXPECT_EQ(qorin512e_lock_val_block(v), 511u);
    EXPECT_EQ(qorin512e_lock_val_ctx(v), 4095u);
}

TEST_F(LockTablePlainTest, QueueWalk)
{
    const uint32_t h = 7;
    const uint64_t holder = qorin512e_lock_elem(h, 0, 1), g = qorin512e_lock_elem(h, 2, 3);
    table->hash[h] = holder;
    // Context 1 holds slot 7, context 2 waits behind it: g goes behind context 2.
    wait(1, 0) = qorin512e_lock_elem(h, 0, 2);
    wait(2, 0) = qorin512e_lock_free_val(h);
    EXPECT_EQ(qorin512e_lock_walk(table.get(), h, holder, g), QORIN512E_LOCK_QUEUED);
    EXPECT_EQ(wait(2, 0), g);

    // Context 1 is leaving: its waiting slot is empty.
    wait(1, 0) = QORIN512E_LOCK_EMPTY;
    EXPECT_EQ(qorin512e_lock_walk(table.get(), h, holder, g), QORIN512E_LOCK_RETRY);

    // Context 1 left and now waits for slot 9 for another write; the slot it held is free.
    wait(1, 0) = qorin512e_lock_free_val(9);
    table->hash[h] = qorin512e_lock_free_val(h);
    EXPECT_EQ(qorin512e_lock_walk(table.get(), h, holder, g), QORIN512E_LOCK_RETRY);
    EXPECT_EQ(wait(1, 0), qorin512e_lock_free_val(9));

    // The same with the slot still naming context 1 as its holder: the table is corrupt.
    table->hash[h] = holder;
    EXPECT_DEATH(qorin512e_lock_walk(table.get(), h, holder, g),
                 "700000001's next pending 980000000's hash 9 != 7 \\(owner 700000001\\)");
    // A link to a context that cannot exist.
    wait(1, 0) = qorin512e_lock_elem(h, 0, 4096);
    EXPECT_DEATH(qorin512e_lock_walk(table.get(), h, holder, g), "BUGCHECK FAILED: __lock_lba ");
}

TEST_F(LockTablePlainTest, ClaimAndReleaseCheckTheirOwnSlots)
{
    qorin512e_lock_ctx& a = table->ctxs[1];
    a.start = 10;
    a.count = 2;
    EXPECT_TRUE(qorin512e_lock_claim(table.get(), &a));
    EXPECT_EQ(table->hash[11], qorin512e_lock_elem(11, 1, 1));
    EXPECT_EQ(wait(1, 1), qorin512e_lock_free_val(11));
    // A waiting slot that is not empty when its context arms it.
    qorin512e_lock_ctx& b = table->ctxs[2];
    b.start = 20;
    b.count = 1;
    wait(2, 0) = qorin512e_lock_free_val(20);
    EXPECT_DEATH(qorin512e_lock_claim(table.get(), &b), "BUGCHECK FAILED: __lock_lba ");
    // Releasing a slot that another context holds.
    table->hash[11] = qorin512e_lock_elem(11, 0, 5);
    EXPECT_DEATH(qorin512e_lock_release(table.get(), &a, [](qorin512e_lock_ctx*, void*) {}, nullptr),
                 "BUGCHECK FAILED: __unlock_lba ");
}

// A waiter that runs as soon as it is handed a block (as its own thread may) queues for the next
// block of the holder's range before the holder's release gets there: that block is handed over too.
TEST_F(LockTablePlainTest, ReleaseHandsOverABlockThatTheWaiterQueuedForMeanwhile)
{
    qorin512e_lock_ctx& a = table->ctxs[1];
    qorin512e_lock_ctx& b = table->ctxs[2];
    a.start = 10;
    a.count = 3;
    b.start = 11;
    b.count = 4;
    ASSERT_TRUE(qorin512e_lock_claim(table.get(), &a));
    EXPECT_FALSE(qorin512e_lock_claim(table.get(), &b));
    EXPECT_EQ(b.locked, 1u);
    EXPECT_EQ(wait(1, 1), qorin512e_lock_elem(11, 0, 2));

    struct Run {
        qorin512e_lock_table* table;
        std::vector<uint32_t> handed;
        int done = 0;
    } run{table.get(), {}, 0};
    qorin512e_lock_release(
        table.get(), &a,
        [](qorin512e_lock_ctx* next, void* arg) {
            auto* r = static_cast<Run*>(arg);
            r->handed.push_back(next->locked);
            r->done += qorin512e_lock_claim(r->table, next);
        },
        &run);
    EXPECT_EQ(run.handed, (std::vector<uint32_t>{1, 2}));  // block 11, then block 12
    EXPECT_EQ(run.done, 1);
    EXPECT_EQ(table->hash[10], qorin512e_lock_free_val(10));
    for (uint32_t h = 11; h <= 14; ++h)
        EXPECT_EQ(table->hash[h], qorin512e_lock_elem(h, h - 11, 2)) << h;
    for (uint32_t j = 0; j < 3; ++j)
        EXPECT_EQ(wait(1, j), QORIN512E_LOCK_EMPTY) << j;
    qorin512e_lock_release(table.get(), &b, [](qorin512e_lock_ctx*, void*) { ADD_FAILURE(); }, nullptr);
    for (uint32_t h = 10; h <= 14; ++h)
        EXPECT_EQ(table->hash[h], qorin512e_lock_free_val(h)) << h;
}

}  // namespace
