/*
 * Pins down the order in which ScopeCleaner undoes work: clean-ups run newest first, then final
 * actions newest first, and the mutex is released last. The tests make each step append its name
 * to a vector or set a flag, destroy the cleaner, and compare what was recorded.
 */
#include "common/base/scope_cleaner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScopeCleaner, RunsCleanupsNewestFirstThenFinalActionsThenReleasesTheLock) {
    std::mutex device_mutex;
    std::vector<std::string> order;
    auto cleaner = std::make_unique<ScopeCleaner>(device_mutex);
    EXPECT_FALSE(device_mutex.try_lock()) << "held from creation";
    cleaner->add_final([&] { order.push_back("final1"); });
    cleaner->add([&] { order.push_back("A"); });
    cleaner->add([&] { order.push_back("B"); });
    cleaner->add_final([&] {
        order.push_back("final2");
        EXPECT_FALSE(device_mutex.try_lock()) << "still held while final actions run";
    });
    cleaner->add([&] { order.push_back("C"); });
    // Only the three ordinary clean-ups A, B and C count; the two final actions are not part of
    // the size.
    EXPECT_EQ(cleaner->size(), 3u);
    // Destroying the cleaner runs everything, so the vector and the mutex are declared before it
    // and outlive it.
    cleaner.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A", "final2", "final1"}));
    EXPECT_TRUE(device_mutex.try_lock()) << "released last";
    // The successful try_lock above took the mutex, and destroying a locked mutex is undefined.
    device_mutex.unlock();
}

TEST(ScopeCleaner, ReleasesASharedObjectAtItsPlaceInTheOrder) {
    std::vector<std::string> order;
    struct Tracked {
        explicit Tracked(std::vector<std::string>* o) : order(o) {}
        ~Tracked() { order->push_back("device destroyed"); }
        std::vector<std::string>* order;
    };
    auto device = std::make_shared<Tracked>(&order);
    std::weak_ptr<Tracked> watch = device;
    {
        ScopeCleaner cleaner;
        cleaner.add([&] { order.push_back("after device"); });
        // The cleaner takes over the test's reference: device becomes null, while watch stays
        // alive until the cleaner reaches this entry, between the two callbacks.
        cleaner.add(device);
        cleaner.add([&] { order.push_back("before device"); });
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(device, nullptr) << "the caller's variable is reset";
    EXPECT_EQ(order, (std::vector<std::string>{"before device", "device destroyed", "after device"}));
}

TEST(ScopeCleaner, KeepsAnObjectSomeoneElseStillOwns) {
    auto handle = std::make_shared<int>(7);
    auto other_owner = handle;
    { ScopeCleaner cleaner; cleaner.add(handle); }
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(*other_owner, 7);
    EXPECT_EQ(other_owner.use_count(), 1);
}

}  // namespace

TEST(ScopeCleaner, SucceededWorkDropsFinalActionsAndLetsTheLockGo) {
    std::mutex device_mutex;
    bool final_ran = false;
    bool cleaned = false;
    auto cleaner = std::make_unique<ScopeCleaner>(device_mutex);
    cleaner->add([&] { cleaned = true; });
    cleaner->add_final([&] { final_ran = true; });
    // Dropping the final actions leaves the ordinary clean-up registered, and unlock() frees the
    // mutex without running it; it runs on reset().
    cleaner->clear_final();
    cleaner->unlock();
    EXPECT_TRUE(device_mutex.try_lock()) << "the lock is released before the cleaner goes";
    device_mutex.unlock();
    cleaner.reset();
    EXPECT_TRUE(cleaned) << "clean-ups stay for later";
    EXPECT_FALSE(final_ran);
}
