/*
 * Jobs handed to run are collected by gather, which returns one number, or by gather_all, which
 * returns the set of distinct nonzero results. The tests check both results, real concurrency and
 * reuse.
 */
#include "common/base/parallel_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace {

TEST(ParallelRunner, GathersTheSmallestResultAndTheSetOfFailures) {
    struct Case {
        std::vector<int> results;
        int gather;
        std::set<int> all;
    };
    const std::vector<Case> cases = {
        {{0, -5, -110, -5}, -110, {-110, -5}},
        {{0, 0, 0}, 0, {}},
        {{}, 0, {}},
        {{3, -1}, -1, {-1, 3}},
        {{3}, 3, {3}},
    };
    for (const auto& c : cases) {
        // Collecting empties a runner, so each way of collecting needs its own.
        ParallelRunner one, all;
        for (int r : c.results) {
            one.run([r] { return r; });
            all.run([r] { return r; });
        }
        EXPECT_EQ(one.gather(), c.gather);
        EXPECT_EQ(all.gather_all(), c.all);
    }
}

TEST(ParallelRunner, RunsJobsConcurrentlyAndCanBeReused) {
    ParallelRunner runner;
    constexpr int jobs = 4;
    // Every job waits for all others to start: this only completes if they run at the same time.
    std::latch all_started(jobs);
    for (int i = 0; i < jobs; ++i) {
        // The latch is captured by reference and must outlive the jobs; gather waits for them. The
        // index is copied because the loop changes it, giving results 0 to -3.
        runner.run([&all_started, i] {
            all_started.arrive_and_wait();
            return -i;
        });
    }
    EXPECT_EQ(runner.gather(), -(jobs - 1));
    runner.run([] { return -7; });
    EXPECT_EQ(runner.gather_all(), std::set<int>{-7}) << "empty after a gather and reusable";
}

}  // namespace
