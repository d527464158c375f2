/*
 * Sets up real logging into a file under a temporary platform root and reads the file back, then
 * checks how the root is put before paths. Root and default logger are global to the process, so
 * each test puts back what it changes.
 */
#include "common/base/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/platform_root.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Logging, WritesTheFileUnderThePlatformRootAndHonoursSinkLevels) {
    auto root = std::filesystem::path(testing::TempDir()) / "logging_root";
    // Lines left by an earlier run would satisfy the searches below; it also means setup starts
    // without the log's directory.
    std::filesystem::remove_all(root);
    auto previous = spdlog::default_logger();
    qorin_set_platform_root(root.string());
    const std::string path = qorin_platform_path("/var/log/qorin/qorin_test.log");
    // The path already carries the root, so the global can be cleared before the logger opens the
    // file.
    qorin_set_platform_root("");

    auto sinks = qorin_logging_setup("qorin_test", path);
    ASSERT_TRUE(sinks.file);
    EXPECT_EQ(spdlog::default_logger()->name(), "qorin_test");
    spdlog::info("DG{}: created", 1);
    spdlog::debug("hidden at info");
    EXPECT_EQ(qorin_logging_set_level(sinks, 1, spdlog::level::debug), 0);
    spdlog::debug("shown in the file");
    // A target of 3 and a level of 7 are out of range and refused with -22.
    EXPECT_EQ(qorin_logging_set_level(sinks, 3, 1), -22);
    EXPECT_EQ(qorin_logging_set_level(sinks, 0, 7), -22);
    // Buffered lines must reach the file before it is read.
    spdlog::default_logger()->flush();

    const std::string text = read_file(path);
    EXPECT_NE(text.find("[qorin_test] [info] DG1: created"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden at info"), std::string::npos);
    EXPECT_NE(text.find("shown in the file"), std::string::npos);
    EXPECT_EQ(sinks.console->level(), spdlog::level::info) << "target 1 leaves the console alone";
    spdlog::set_default_logger(previous);
    spdlog::drop("qorin_test");
}

TEST(PlatformRoot, PrefixesMachinePathsButNotProc) {
    // The trailing slash must not be doubled in the result.
    qorin_set_platform_root("/tmp/m/");
    EXPECT_EQ(qorin_platform_path("/sys/class/nvme"), "/tmp/m/sys/class/nvme");
    EXPECT_EQ(qorin_platform_path("/proc/self/comm"), "/proc/self/comm");
    qorin_set_platform_root("");
    EXPECT_EQ(qorin_platform_path("/dev/qorin"), "/dev/qorin");
}

}  // namespace
