// Bitmap range lock. Sleeps go through the glue's hook, so waits are stepped deterministically:
// the hook runs where the waiter would sleep and can release what it waits for.
#include "kernel/range_lock.h"
#include "sim/kernel/kernel_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class RangeLockTest : public ::testing::Test {
protected:
    void SetUp() override { kernel_sim_reset(); }
    void TearDown() override
    {
        qrlock_destroy(lock);
        kernel_sim_reset();
        EXPECT_EQ(kernel_sim_live_allocs(), 0);
    }
    void make(uint64_t bits)
    {
        lock = qrlock_create(bits);
        ASSERT_NE(lock, nullptr);
    }
    // On the n-th sleep (1-based), run action once.
    void on_sleep(uint64_t n, std::function<void()> action)
    {
        kernel_sim_set_msleep_hook([this, n, action, seen = std::make_shared<uint64_t>(0)](unsigned ms) {
            EXPECT_EQ(ms, 1u);
            if (++*seen == n)
                action();
        });
    }
    qrlock* lock = nullptr;
};

TEST_F(RangeLockTest, CreateChecksTheSize)
{
    struct Case {
        uint64_t bits;
        const char* message;  // null: created
    };
    const Case cases[] = {
        {32, nullptr},
        {4096, nullptr},
        {48, "qrlock_create: Size must be 32 bits aligned\n"},
        {96, "qrlock_create: Size must be power of 2\n"},
        {0, "qrlock_create: Size must be power of 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        kernel_sim_reset();
        qrlock* l = qrlock_create(c.bits);
        if (c.message) {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(kernel_sim_log(), (std::vector<KernelSimLogLine>{{'E', c.message}}));
        } else {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->nwords, c.bits / 32);
            EXPECT_EQ(l->mask, c.bits / 32 - 1);
            for (uint32_t w = 0; w < l->nwords; w++)
                ASSERT_EQ(l->bitmap[w], 0u);
            qrlock_destroy(l);
        }
        EXPECT_EQ(kernel_sim_live_allocs(), 0);
    }
    for (int after : {0, 1}) {  // the object, then the bitmap, fails without a message
        kernel_sim_reset();
        kernel_sim_fail_allocs_after(after);
        EXPECT_EQ(qrlock_create(64), nullptr);
        EXPECT_TRUE(kernel_sim_log().empty());
        EXPECT_EQ(kernel_sim_live_allocs(), 0);
    }
}

TEST_F(RangeLockTest, RunsAcrossWordsAndAroundTheEnd)
{
    make(128);
    ASSERT_EQ(qrlock_lock(lock, 30, 4), 0);
    EXPECT_EQ(lock->bitmap[0], 0xc0000000u);
    EXPECT_EQ(lock->bitmap[1], 0x3u);
    ASSERT_EQ(qrlock_lock(lock, 64, 64), 0);  // whole words
    EXPECT_EQ(lock->bitmap[2], ~0u);
    EXPECT_EQ(lock->bitmap[3], ~0u);
    ASSERT_EQ(qrlock_unlock(lock, 30, 4), 0);
    ASSERT_EQ(qrlock_unlock(lock, 64, 64), 0);
    for (int w = 0; w < 4; w++)
        EXPECT_EQ(lock->bitmap[w], 0u);

    ASSERT_EQ(qrlock_lock(lock, 128 + 5, 1), 0);  // bit numbers wrap at the size
    EXPECT_EQ(lock->bitmap[0], 1u << 5);
    ASSERT_EQ(qrlock_unlock(lock, 5, 1), 0);

    ASSERT_EQ(qrlock_lock(lock, 124, 8), 0);
    EXPECT_EQ(lock->bitmap[3], 0xf0000000u);
    EXPECT_EQ(lock->bitmap[0], 0xfu);
    EXPECT_EQ(qrlock_lock(lock, 0, 129), -22);  // longer than the map
    EXPECT_EQ(qrlock_unlock(lock, 124, 8), 0);
    EXPECT_EQ(kernel_sim_msleeps(), 0u);
}

// A wrapping run takes bit 0's word before the high words, the same order as a run that starts at
// bit 0, so the two cannot each hold what the other waits for.
TEST_F(RangeLockTest, WrappingRunLocksFromBitZeroFirst)
{
    make(64);
    ASSERT_EQ(qrlock_lock(lock, 62, 1), 0);
    on_sleep(1, [this] {
        EXPECT_EQ(lock->bitmap[0], 0xfu);  // the low part is already held
        EXPECT_EQ(qrlock_unlock(lock, 62, 1), 0);
    });
    ASSERT_EQ(qrlock_lock(lock, 60, 8), 0);
    EXPECT_EQ(lock->bitmap[1], 0xf0000000u);
    EXPECT_EQ(lock->bitmap[0], 0xfu);
    EXPECT_EQ(kernel_sim_msleeps(), 1u);
}

// Unlocking and waiting hold nothing, so a wrapping run goes from its first bit: a failing unlock
// clears the high part before it finds the low part not held, and a wait sees the low part only after
// the high part was free.
TEST_F(RangeLockTest, WrappingUnlockAndWaitGoFromTheFirstBit)
{
    make(64);
    ASSERT_EQ(qrlock_lock(lock, 60, 4), 0);
    EXPECT_EQ(qrlock_unlock(lock, 60, 8), -2);
    EXPECT_EQ(lock->bitmap[1], 0u) << "the high part is cleared";
    ASSERT_EQ(qrlock_lock(lock, 0, 4), 0);
    EXPECT_EQ(qrlock_unlock(lock, 60, 8), -2);
    EXPECT_EQ(lock->bitmap[0], 0xfu) << "the low part is not reached";
    ASSERT_EQ(qrlock_unlock(lock, 0, 4), 0);

    // Bit 62 is held when the wait begins; bit 1 is taken while the wait is still on the high part.
    ASSERT_EQ(qrlock_lock(lock, 62, 1), 0);
    kernel_sim_set_msleep_hook([](unsigned) {});
    struct Turns {
        qrlock* lock;
        int calls;
    } turns{lock, 0};
    auto stop = [](void* arg) {
        auto* t = static_cast<Turns*>(arg);
        if (++t->calls == 1) {
            EXPECT_EQ(qrlock_lock(t->lock, 1, 1), 0);
            EXPECT_EQ(qrlock_unlock(t->lock, 62, 1), 0);
            return 0;
        }
        return 1;
    };
    EXPECT_EQ(qrlock_wait_fn(lock, 60, 8, stop, &turns), -4) << "bit 1 was held when its part began";
    EXPECT_EQ(turns.calls, 2);
}

TEST_F(RangeLockTest, HeldBitsDelayOnlyTheirWaiters)
{
    make(64);
    ASSERT_EQ(qrlock_lock(lock, 0, 4), 0);
    ASSERT_EQ(qrlock_lock(lock, 4, 4), 0);  // same word, other bits: no wait
    EXPECT_EQ(kernel_sim_msleeps(), 0u);

    // Another thread wants bits 2..5 while 0..7 are held: it sleeps until they are unlocked.
    std::atomic<bool> locked{false};
    std::atomic<int> sleeps{0};
    kernel_sim_set_msleep_hook([&](unsigned) {
        sleeps++;
        std::this_thread::yield();
    });
    std::thread other([&] {
        EXPECT_EQ(qrlock_lock(lock, 2, 4), 0);
        locked = true;
    });
    while (sleeps == 0)
        std::this_thread::yield();
    EXPECT_FALSE(locked);
    ASSERT_EQ(qrlock_unlock(lock, 0, 8), 0);
    other.join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(lock->bitmap[0], 0x3cu);
}

TEST_F(RangeLockTest, UnlockOfBitsNotHeld)
{
    make(64);
    EXPECT_EQ(qrlock_unlock(lock, 3, 1), -2);
    EXPECT_EQ(qrlock_unlock(lock, 3, 0), 0);
    ASSERT_EQ(qrlock_lock(lock, 30, 4), 0);
    ASSERT_EQ(qrlock_unlock(lock, 33, 1), 0);
    // The first word is cleared before the second is found not fully held.
    EXPECT_EQ(qrlock_unlock(lock, 30, 4), -2);
    EXPECT_EQ(lock->bitmap[0], 0u);
    EXPECT_EQ(lock->bitmap[1], 1u);
}

TEST_F(RangeLockTest, WaitsEndWhenHeldBitsWereSeenFree)
{
    make(64);
    EXPECT_EQ(qrlock_wait(lock, 0, 64), 0);  // free: at once, sets nothing
    EXPECT_EQ(qrlock_wait_full(lock), 0);
    EXPECT_EQ(lock->bitmap[0] | lock->bitmap[1], 0u);
    EXPECT_EQ(kernel_sim_msleeps(), 0u);

    ASSERT_EQ(qrlock_lock(lock, 40, 1), 0);
    on_sleep(2, [this] { EXPECT_EQ(qrlock_unlock(lock, 40, 1), 0); });
    EXPECT_EQ(qrlock_wait(lock, 38, 4), 0);
    EXPECT_EQ(kernel_sim_msleeps(), 2u);

    ASSERT_EQ(qrlock_lock(lock, 40, 1), 0);
    on_sleep(1, [this] { EXPECT_EQ(qrlock_unlock(lock, 40, 1), 0); });
    EXPECT_EQ(qrlock_wait_full(lock), 0);
}

TEST_F(RangeLockTest, StopCallbackEndsAWaitAfterOneSleep)
{
    make(64);
    ASSERT_EQ(qrlock_lock(lock, 40, 1), 0);
    kernel_sim_set_msleep_hook([](unsigned) {});
    int calls = 0;
    auto stop = [](void* arg) { return ++*static_cast<int*>(arg) >= 1 ? 1 : 0; };
    EXPECT_EQ(qrlock_wait_fn(lock, 32, 32, stop, &calls), -4);
    EXPECT_EQ(kernel_sim_msleeps(), 1u);
    EXPECT_EQ(qrlock_wait_full_fn(lock, stop, &calls), -4);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(qrlock_wait_fn(lock, 0, 32, stop, &calls), 0);  // nothing held there
    EXPECT_EQ(calls, 2);
}

TEST_F(RangeLockTest, IterateListsHeldBitsInOrder)
{
    make(64);
    ASSERT_EQ(qrlock_lock(lock, 40, 1), 0);
    ASSERT_EQ(qrlock_lock(lock, 3, 1), 0);
    std::vector<uint32_t> seen;
    qrlock_iterate_locked(lock, [](void* arg, uint32_t bit) { static_cast<std::vector<uint32_t>*>(arg)->push_back(bit); },
                          &seen);
    EXPECT_EQ(seen, (std::vector<uint32_t>{3, 40}));
}

TEST_F(RangeLockTest, NullLock)
{
    EXPECT_EQ(qrlock_lock(nullptr, 0, 1), -22);
    EXPECT_EQ(qrlock_unlock(nullptr, 0, 1), -22);
    EXPECT_EQ(qrlock_wait(nullptr, 0, 1), -22);
    EXPECT_EQ(qrlock_wait_fn(nullptr, 0, 1, nullptr, nullptr), -22);
    EXPECT_EQ(qrlock_wait_full(nullptr), -22);
    EXPECT_EQ(qrlock_wait_full_fn(nullptr, nullptr, nullptr), -22);
    qrlock_iterate_locked(nullptr, [](void*, uint32_t) { FAIL(); }, nullptr);
    qrlock_destroy(nullptr);
}

}  // namespace
