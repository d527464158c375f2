// The range lock on three deterministic SPDK threads, and the bounce-buffer pool.
#include "spdk/qorin512e/bdev_qorin512e.h"
#include "spdk/qorin512e/qorin512e_io.h"
#include "spdk/qorin512e/qorin512e_lock.h"
#include "spdk/qorin512e/qorin512e_mempool.h"
#include "tests/sim/spdk/sim_spdk_fixture.h"

#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

namespace {

// A write's I/O as the lock sees it: the emulated I/O's context with its channel, base range and
// lock context.
struct LockedWrite {
    std::vector<uint64_t> mem;  // the spdk_bdev_io and its driver context
    spdk_bdev_io* io = nullptr;
    qorin512e_io* ctx = nullptr;
    spdk_thread* thread = nullptr;
};

struct LockCall {
    spdk_bdev_io* io;
    spdk_thread* thread;
};
std::vector<LockCall> s_locked;

void record_locked(void* bdev_io) { s_locked.push_back({static_cast<spdk_bdev_io*>(bdev_io), spdk_get_thread()}); }

class Lock512eTest : public SimSpdkTest {
protected:
    void SetUp() override
    {
        SimSpdkTest::SetUp();
        s_locked.clear();
        node = static_cast<qorin512e_node*>(std::calloc(1, sizeof(qorin512e_node)));
        ASSERT_NE(node, nullptr);
        ASSERT_NE(bdev_qorin512e_lock_init(node), nullptr);
        on(threads[0], [this] {
            spdk_io_device_register(node, [](void*, void*) { return 0; }, [](void*, void*) {}, 8, "lock_test");
        });
        for (int t = 0; t < 3; ++t)
            on(threads[t], [this, t] { channels[t] = spdk_get_io_channel(node); });
    }

    void TearDown() override
    {
        for (int t = 0; t < 3; ++t)
            on(threads[t], [this, t] { spdk_put_io_channel(channels[t]); });
        poll();
        on(threads[0], [this] { spdk_io_device_unregister(node, nullptr); });
        poll();
        // Every write has unlocked: every slot is free and every waiting slot empty again.
        const qorin512e_lock_table& t = node->lock;
        uint64_t wrong = 0;
        for (uint32_t h = 0; h < QORIN512E_LOCK_SLOTS; ++h)
            wrong += t.hash[h] != qorin512e_lock_free_val(h);
        for (uint32_t c = 0; c < QORIN512E_LOCK_CTXS; ++c)
            for (uint32_t j = 0; j < QORIN512E_MAX_BASE_BLOCKS; ++j)
                wrong += t.wait[c][j] != QORIN512E_LOCK_EMPTY;
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(t.pool->free, static_cast<int32_t>(QORIN512E_LOCK_CTXS));
        bdev_qorin512e_lock_finish(node);
        std::free(node);
        SimSpdkTest::TearDown();
    }

    // Locks base blocks [first, first + n) for a write on thread t.
    LockedWrite& lock(uint64_t first, uint64_t n, int t)
    {
        LockedWrite& w = writes.emplace_back();
        w.mem.assign((sizeof(spdk_bdev_io) + sizeof(qorin512e_io)) / 8 + 1, 0);
        w.io = reinterpret_cast<spdk_bdev_io*>(w.mem.data());
        w.ctx = reinterpret_cast<qorin512e_io*>(w.io->driver_ctx);
        w.ctx->ch = channels[t];
        w.ctx->base_offset = first;
        w.ctx->base_num = n;
        w.thread = threads[t];
        uint64_t lk = 0;
        EXPECT_EQ(qbpool_alloc_multi(node->lock.pool, 1, &lk), 0);
        w.ctx->lk_ctx = reinterpret_cast<qorin512e_lock_ctx*>(lk);
        on(threads[t], [&w] { qorin512e_lock_lba_range(w.io, record_locked); });
        return w;
    }

    void unlock(LockedWrite& w)
    {
        on(w.thread, [this, &w] {
            qorin512e_unlock_lba_range(w.ctx->lk_ctx);
            qbpool_free(node->lock.pool, reinterpret_cast<uint64_t>(w.ctx->lk_ctx));
        });
    }

    bool locked(const LockedWrite& w) const
    {
        for (const LockCall& c : s_locked)
            if (c.io == w.io)
                return true;
        return false;
    }

    qorin512e_node* node = nullptr;
    spdk_io_channel* channels[3] = {};
    std::deque<LockedWrite> writes;
};

TEST_F(Lock512eTest, ASecondWriteOnABlockRunsOnItsOwnThreadAfterTheFirstUnlocks)
{
    LockedWrite& a = lock(0, 1, 0);
    ASSERT_EQ(s_locked.size(), 1u);  // within the lock call
    EXPECT_EQ(s_locked[0].io, a.io);

    LockedWrite& b = lock(0, 1, 1);
    poll();
    EXPECT_FALSE(locked(b));
    unlock(a);
    EXPECT_FALSE(locked(b));  // handed over by a message
    poll();
    ASSERT_EQ(s_locked.size(), 2u);
    EXPECT_EQ(s_locked[1].io, b.io);
    EXPECT_EQ(s_locked[1].thread, threads[1]);
    unlock(b);
}

TEST_F(Lock512eTest, WritesOnOneBlockRunInArrivalOrder)
{
    LockedWrite& a = lock(5, 1, 0);
    LockedWrite& b = lock(5, 1, 2);
    LockedWrite& c = lock(5, 1, 1);
    poll();
    unlock(a);
    poll();
    EXPECT_TRUE(locked(b));
    EXPECT_FALSE(locked(c));
    unlock(b);
    poll();
    ASSERT_EQ(s_locked.size(), 3u);
    EXPECT_EQ(s_locked[2].io, c.io);
    EXPECT_EQ(s_locked[2].thread, threads[1]);
    unlock(c);
}

TEST_F(Lock512eTest, BlocksSixteenGiBApartShareASlot)
{
    LockedWrite& a = lock(0, 1, 0);
    LockedWrite& b = lock(QORIN512E_LOCK_SLOTS, 1, 1);
    LockedWrite& c = lock(1, 1, 2);
    EXPECT_FALSE(locked(b));
    EXPECT_TRUE(locked(c));
    unlock(a);
    unlock(c);
    poll();
    EXPECT_TRUE(locked(b));
    unlock(b);
}

// A holds 10 to 12 while B wants 11 to 14: B holds nothing and waits on 11; A's release frees 10,
// hands 11 to B and frees 12; B then takes 12 to 14 and is called once.
TEST_F(Lock512eTest, OverlappingRangesQueueOnTheFirstSharedBlock)
{
    LockedWrite& a = lock(10, 3, 0);
    LockedWrite& b = lock(11, 4, 1);
    const qorin512e_lock_table& t = node->lock;
    const uint32_t ida = a.ctx->lk_ctx->id, idb = b.ctx->lk_ctx->id;
    EXPECT_FALSE(locked(b));
    EXPECT_EQ(b.ctx->lk_ctx->locked, 1u);
    EXPECT_EQ(t.hash[11], qorin512e_lock_elem(11, 1, ida));
    EXPECT_EQ(t.wait[ida][1], qorin512e_lock_elem(11, 0, idb));
    EXPECT_EQ(t.hash[13], qorin512e_lock_free_val(13));

    unlock(a);
    EXPECT_EQ(t.hash[10], qorin512e_lock_free_val(10));
    EXPECT_EQ(t.hash[11], qorin512e_lock_elem(11, 0, idb));
    EXPECT_EQ(t.hash[12], qorin512e_lock_free_val(12));
    poll();
    EXPECT_EQ(s_locked.size(), 2u);
    EXPECT_TRUE(locked(b));
    for (uint32_t h = 11; h <= 14; ++h)
        EXPECT_EQ(t.hash[h], qorin512e_lock_elem(h, h - 11, idb)) << h;
    unlock(b);
}

using Mempool512eTest = SimSpdkTest;

TEST_F(Mempool512eTest, TakesAllOrNothing)
{
    ASSERT_EQ(qorin512e_mempool_init(), 0);
    auto* area = static_cast<uint8_t*>(qorin512e_mempool_va);
    std::vector<iovec> iovs(QORIN512E_MEMPOOL_BUFS);
    for (uint32_t k = 0; k < QORIN512E_MEMPOOL_BUFS - 512; k += 512)
        ASSERT_EQ(qorin512e_mempool_alloc(&iovs[k], 512), 0);
    ASSERT_EQ(qorin512e_mempool_alloc(&iovs[QORIN512E_MEMPOOL_BUFS - 512], 511), 0);
    // One buffer is left: two cannot be had, and the refusal took nothing.
    iovec spare[2] = {};
    EXPECT_EQ(qorin512e_mempool_alloc(spare, 2), -12);
    EXPECT_EQ(spare[0].iov_base, nullptr);
    EXPECT_EQ(qorin512e_mempool_alloc(&iovs.back(), 1), 0);
    EXPECT_EQ(qorin512e_mempool_alloc(spare, 1), -12);
    EXPECT_EQ(qorin512e_mempool_alloc(spare, 513), -22);

    std::set<uint8_t*> seen;
    for (const iovec& v : iovs) {
        auto* p = static_cast<uint8_t*>(v.iov_base);
        EXPECT_EQ(v.iov_len, 4096u);
        EXPECT_EQ((p - area) % 4096, 0);
        EXPECT_TRUE(p >= area && p < area + (256u << 20));
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), QORIN512E_MEMPOOL_BUFS);
    qorin512e_mempool_free(iovs.data(), static_cast<int>(iovs.size()));
    ASSERT_EQ(qorin512e_mempool_alloc(iovs.data(), 512), 0);
    qorin512e_mempool_free(iovs.data(), 512);
    qorin512e_mempool_finish();
    EXPECT_EQ(qorin512e_mempool_va, nullptr);
}

// SPDK reserves the per-I/O context for every bdev I/O of the application, whichever bdev it is
// for: the bounce iovecs live in the module's pool, taken only by an I/O that bounces.
TEST_F(Mempool512eTest, PerIoContextIsSmallAndBounceIovecsComeFromThePool)
{
    EXPECT_EQ(bdev_qorin512e_get_ctx_size(), static_cast<int>(sizeof(qorin512e_io)));
    EXPECT_LE(bdev_qorin512e_get_ctx_size(), 128);

    ASSERT_EQ(qorin512e_mempool_init(), 0);
    EXPECT_EQ(qorin512e_iovs_get(0), nullptr);
    EXPECT_EQ(qorin512e_iovs_get(513), nullptr);
    // Small requests use the small arrays, then the large ones; a large request only large ones.
    std::set<iovec*> small, large;
    for (uint32_t i = 0; i < QORIN512E_IOVS_SMALL_ARRAYS; ++i)
        small.insert(qorin512e_iovs_get(static_cast<int>(QORIN512E_IOVS_SMALL)));
    EXPECT_EQ(small.size(), QORIN512E_IOVS_SMALL_ARRAYS);
    EXPECT_EQ(small.count(nullptr), 0u);
    for (uint32_t i = 0; i < QORIN512E_IOVS_LARGE_ARRAYS; ++i)
        large.insert(qorin512e_iovs_get(i % 2 == 0 ? 1 : 512));
    EXPECT_EQ(large.size(), QORIN512E_IOVS_LARGE_ARRAYS);
    EXPECT_EQ(large.count(nullptr), 0u);
    for (iovec* a : large)
        EXPECT_EQ(small.count(a), 0u);
    EXPECT_EQ(qorin512e_iovs_get(1), nullptr);
    // Every array goes back to its own pool: a large request gets a large array again, and every
    // large array holds 512 entries that overlap no other array.
    qorin512e_iovs_put(*small.begin());
    EXPECT_EQ(qorin512e_iovs_get(512), nullptr);
    iovec* again = qorin512e_iovs_get(16);
    EXPECT_EQ(again, *small.begin());
    qorin512e_iovs_put(*large.begin());
    iovec* big = qorin512e_iovs_get(512);
    EXPECT_EQ(big, *large.begin());
    for (iovec* a : large)
        for (int k = 0; k < 512; ++k)
            a[k] = iovec{a, 1};
    for (iovec* a : small)
        for (uint32_t k = 0; k < QORIN512E_IOVS_SMALL; ++k)
            a[k] = iovec{a, 2};
    for (iovec* a : large)
        for (int k = 0; k < 512; ++k)
            ASSERT_EQ(a[k].iov_base, a) << k;
    for (iovec* a : small)
        qorin512e_iovs_put(a);
    for (iovec* a : large)
        qorin512e_iovs_put(a);
    qorin512e_mempool_finish();
}

}  // namespace
