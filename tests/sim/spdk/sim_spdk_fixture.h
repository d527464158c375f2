// A deterministic SPDK stand-in for one test: four virtual cores on two NUMA nodes and one thread on
// each, polled by the test; at the end nothing may be left alive.
#pragma once

#include "sim/spdk/sim_spdk.h"
#include "spdk/thread.h"

#include <gtest/gtest.h>

#include <functional>

class SimSpdkTest : public testing::Test {
protected:
    // Tests that need other options set them before calling start() from their own SetUp.
    void SetUp() override { start(); }

    void start()
    {
        ASSERT_EQ(sim_spdk_init(options), 0);
        const char* const names[4] = {"t0", "t1", "t2", "t3"};
        for (uint32_t c = 0; c < 4; ++c) {
            threads[c] = sim_spdk_thread_create(names[c], c);
            ASSERT_NE(threads[c], nullptr);
        }
        started = true;
    }

    void TearDown() override
    {
        if (!started)
            return;
        sim_spdk_set_thread(nullptr);
        sim_spdk_fail_sends(0);
        sim_spdk_set_buffer_shortage(false);
        poll();
        for (spdk_thread*& t : threads) {
            EXPECT_EQ(sim_spdk_thread_exit(t), 0);
            t = nullptr;
        }
        SimSpdkCounts left = sim_spdk_counts();
        EXPECT_EQ(left.pollers, 0);
        EXPECT_EQ(left.channels, 0);
        EXPECT_EQ(left.io_devices, 0);
        EXPECT_EQ(left.bdevs, 0);
        EXPECT_EQ(left.descriptors, 0);
        EXPECT_EQ(left.bdev_ios, 0);
        EXPECT_EQ(left.dma_allocations, 0);
        EXPECT_EQ(left.examines_pending, 0);
        EXPECT_EQ(sim_spdk_fini(), 0);
    }

    // Runs fn as thread t would, on the test's own OS thread.
    void on(spdk_thread* t, const std::function<void()>& fn)
    {
        spdk_thread* previous = sim_spdk_set_thread(t);
        fn();
        sim_spdk_set_thread(previous);
    }

    void poll() { ASSERT_GT(sim_spdk_poll_until_idle(), 0); }

    SimSpdkOptions options{SimSpdkMode::deterministic, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}};
    spdk_thread* threads[4] = {};
    bool started = false;
};
