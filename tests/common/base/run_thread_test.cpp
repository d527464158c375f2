/*
 * Checks that the retry helper repeats a call only on a resource_unavailable_try_again error, and
 * that the thread and allocation helpers deliver running threads and zeroed or aligned memory. The
 * retry test passes in its own sleep function, which just counts in the file-wide s_sleeps, so no
 * real waiting happens and the counter must be back at zero before a scenario relies on it.
 */
#include "common/base/run_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace {

int s_sleeps = 0;
void count_sleep() { ++s_sleeps; }

std::system_error shortage() { return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }

TEST(RetryOnShortage, RetriesOnEagainOnly) {
    s_sleeps = 0;
    int tries = 0;
    int value = retry_on_shortage(
        [&] {
            // Tries 1 and 2 throw and try 3 returns 17, so three tries have two sleeps between
            // them.
            if (++tries < 3) throw shortage();
            return 17;
        },
        count_sleep);
    EXPECT_EQ(value, 17);
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(s_sleeps, 2) << "one sleep per shortage";

    s_sleeps = 0;
    const auto denied = std::make_error_code(std::errc::operation_not_permitted);
    try {
        retry_on_shortage([&]() -> int { throw std::system_error(denied, "start"); }, count_sleep);
        FAIL() << "expected a system_error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), denied);
        EXPECT_NE(std::string(e.what()).find("start"), std::string::npos);
    }
    EXPECT_EQ(s_sleeps, 0);

    // bad_alloc is not a system_error, so it must pass straight through, with no sleep and no
    // second try.
    EXPECT_THROW(retry_on_shortage([]() -> int { throw std::bad_alloc(); }, count_sleep), std::bad_alloc);
    EXPECT_EQ(s_sleeps, 0);
}

TEST(RunThread, RunsACopyOfTheFunction) {
    std::atomic<int> ran{0};
    auto fn = [&ran] { ran = 5; };
    // fn holds a reference to ran, so the thread has to be joined before ran is read or goes out
    // of scope.
    std::thread t = RunThread(fn);
    t.join();
    EXPECT_EQ(ran, 5);

    std::thread target;
    retry_move_assign(target, [&ran](int v) { ran = v; }, 9);
    target.join();
    EXPECT_EQ(ran, 9);
}

TEST(RetryAlloc, ZeroFillsAndAligns) {
    struct Identify {
        uint8_t bytes[4096];
    };
    auto id = retry_new_shared<Identify>();
    for (uint8_t b : id->bytes) ASSERT_EQ(b, 0);

    auto arr = retry_new_array<unsigned char>(516);
    for (int i = 0; i < 516; ++i) ASSERT_EQ(arr[i], 0);

    auto page = retry_aligned_alloc<unsigned char>(4096, 8192);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page.get()) % 4096, 0u);

    // The constructor arguments are handed on: std::string(3, 'x') gives "xxx".
    std::unique_ptr<std::string> s(retry_new<std::string>(3, 'x'));
    EXPECT_EQ(*s, "xxx");
}

TEST(RetryAlloc, BadAlignmentFailsAtOnce) {
    try {
        retry_aligned_alloc<unsigned char>(SIZE_MAX, 4096);  // an alignment the allocator rejects with EINVAL
        FAIL() << "expected a runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Aligned allocate error");
    }
}

}  // namespace
