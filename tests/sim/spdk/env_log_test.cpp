// SPDK stand-in: cores and nodes, log flags and levels, string, vector and UUID helpers.
#include "numa.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/string.h"
#include "spdk/util.h"
#include "spdk/uuid.h"
#include "spdk_internal/event.h"
#include "tests/sim/spdk/test_bdev_module.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(SpdkEnvTest, CoresNodesAndReactorsAsConfigured)
{
    for (bool reactors : {true, false}) {
        SimSpdkOptions options;
        // Each pair is a core and its node, given out of order on purpose: the walk below must
        // return 0, 2, 4, and core 2 must report node 1.
        options.cores = {{4, 1}, {0, 0}, {2, 1}};
        options.has_reactors = reactors;
        ASSERT_EQ(sim_spdk_init(options), 0);
        std::vector<uint32_t> order;
        for (uint32_t c = spdk_env_get_first_core(); c != UINT32_MAX; c = spdk_env_get_next_core(c))
            order.push_back(c);
        EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 4}));
        EXPECT_EQ(spdk_env_get_core_count(), 3u);
        EXPECT_EQ(numa_node_of_cpu(2), 1);
        EXPECT_EQ(numa_node_of_cpu(0), 0);
        // Cleared first, so that the EINVAL checked below can only come from the lookup of core 3,
        // which is not configured.
        errno = 0;
        EXPECT_EQ(numa_node_of_cpu(3), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(spdk_reactor_get(2) != nullptr, reactors);
        EXPECT_EQ(spdk_reactor_get(3), nullptr);

        // The test's own thread is no configured core, so it gets the "any" id; the same call run
        // on the thread made for core 4 gives 4.
        EXPECT_EQ(spdk_env_get_current_core(), SPDK_ENV_LCORE_ID_ANY);
        spdk_thread* t = sim_spdk_thread_create("on4", 4);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(sim_spdk_thread_create("on3", 3), nullptr);
        uint32_t seen = 0;
        ASSERT_EQ(sim_spdk_run_on(t, [&] { seen = spdk_env_get_current_core(); }), 0);
        EXPECT_EQ(seen, 4u);
        EXPECT_EQ(sim_spdk_thread_exit(t), 0);
        EXPECT_EQ(sim_spdk_fini(), 0);
    }
    SimSpdkOptions twice;
    // Core 1 is listed twice, which init refuses; as nothing was started, no fini follows.
    twice.cores = {{1, 0}, {1, 0}};
    EXPECT_EQ(sim_spdk_init(twice), -EINVAL);
}

// The log callback takes no user pointer, so the records land in a global that the test clears
// before use.
std::vector<std::pair<int, std::string>> g_records;

void capture(int level, const char*, const int, const char*, const char* format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    g_records.emplace_back(level, text);
}

TEST(SpdkLogTest, FlagsSwitchTheComponentsInfoRecords)
{
    g_records.clear();
    spdk_log_open(capture);
    // The flag is still off here, so this record must not reach the callback.
    test_info_log("hidden");
    EXPECT_EQ(spdk_log_set_flag("SIM_TEST"), 0);  // names are case-insensitive
    EXPECT_TRUE(spdk_log_get_flag("sim_test"));
    EXPECT_EQ(test_log_flag_enabled(), 1);
    test_info_log("shown");
    EXPECT_EQ(spdk_log_clear_flag("all"), 0);
    EXPECT_FALSE(spdk_log_get_flag("sim_test"));
    test_info_log("hidden again");
    EXPECT_EQ(spdk_log_set_flag("no_such_flag"), -EINVAL);
    EXPECT_FALSE(spdk_log_get_flag("no_such_flag"));
    spdk_log_close();
    // Comparing the whole list catches a leaked "hidden" record as well as a missing "shown" one.
    EXPECT_EQ(g_records, (std::vector<std::pair<int, std::string>>{{SPDK_LOG_INFO, "shown"}}));

    enum spdk_log_level before = spdk_log_get_print_level();
    EXPECT_EQ(before, SPDK_LOG_NOTICE);
    spdk_log_set_print_level(SPDK_LOG_ERROR);
    EXPECT_EQ(spdk_log_get_print_level(), SPDK_LOG_ERROR);
    // With the callback closed above, records are printed to stderr, where the print level
    // decides: at ERROR the notice is dropped and the error passes.
    testing::internal::CaptureStderr();
    SPDK_NOTICELOG("below the print level\n");
    SPDK_ERRLOG("printed\n");
    std::string printed = testing::internal::GetCapturedStderr();
    // The level outlives this test, so it is put back for whatever runs next in the process.
    spdk_log_set_print_level(before);
    EXPECT_EQ(printed.find("below"), std::string::npos);
    EXPECT_NE(printed.find("*ERROR*: printed"), std::string::npos);
}

TEST(SpdkUtilTest, StringsVectorsAndUuids)
{
    EXPECT_STREQ(spdk_strerror(EINVAL), "Invalid argument");
    char* text = spdk_sprintf_alloc("%sn%d", "qdg3", 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "qdg3n1");
    std::free(text);

    char src_a[5] = "abcd", src_b[3] = "ef", dst_a[2], dst_b[3] = {}, dst_c[8] = {};
    iovec src[2] = {{src_a, 4}, {src_b, 2}};
    // The pieces do not line up: 4+2 source bytes go into 2, 3 and 8, giving "ab", "cde" and "f",
    // so the copy must cross boundaries on both sides. dst_a has no terminator, hence the explicit
    // lengths below.
    iovec dst[3] = {{dst_a, 2}, {dst_b, 3}, {dst_c, 8}};
    EXPECT_EQ(spdk_iovcpy(src, 2, dst, 3), 6u);
    EXPECT_EQ(std::string(dst_a, 2) + std::string(dst_b, 3) + std::string(dst_c, 1), "abcdef");
    EXPECT_EQ(spdk_iovcpy(dst, 3, src, 1), 4u);  // stops where the shorter vector ends

    spdk_uuid uuid{};
    for (int i = 0; i < 16; ++i)
        uuid.u.raw[i] = static_cast<uint8_t>(i * 0x11);
    char out[SPDK_UUID_STRING_LEN];
    ASSERT_EQ(spdk_uuid_fmt_lower(out, sizeof out, &uuid), 0);
    EXPECT_STREQ(out, "00112233-4455-6677-8899-aabbccddeeff");
    // One byte short of the text with its terminator is refused.
    EXPECT_EQ(spdk_uuid_fmt_lower(out, SPDK_UUID_STRING_LEN - 1, &uuid), -EINVAL);
}

}  // namespace
