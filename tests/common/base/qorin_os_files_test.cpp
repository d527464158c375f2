#include "common/base/qorin_os_files.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

namespace {

TEST(QorinOsRead, MissingFileLogsOnlyWhenAskedAndKeepsOut) {
    FixtureMachineRoot root;
    const std::string path = root.path("/sys/missing");
    for (bool log_missing : {false, true}) {
        LogCapture cap;
        std::string out = "old";
        EXPECT_EQ(qorin_os_read(path, out, true, log_missing), -2);
        EXPECT_EQ(out, "old");
        std::vector<CapturedLine> expected;
        if (log_missing) expected.push_back({spdlog::level::debug, "Failed to open " + path + ": No such file or directory"});
        EXPECT_EQ(cap.lines(), expected) << "log_missing " << log_missing;
    }
}

TEST(QorinOsRead, TrimsTrailingWhitespaceOnlyAndReadsPastOneChunk) {
    FixtureMachineRoot root;
    struct Case {
        std::string content;
        bool trim;
        std::string expected;
    };
    const std::string big(3000, 'z');
    const Case cases[] = {
        {"1\n", true, "1"},
        {"  x \t\r\n", true, "  x"},
        {"\n\n", true, ""},
        {"1\n", false, "1\n"},
        {big + "\n", true, big},
    };
    for (const auto& c : cases) {
        root.write("/sys/attr", c.content);
        std::string out = "stale";
        EXPECT_EQ(qorin_os_read(root.path("/sys/attr"), out, c.trim, false), 0);
        EXPECT_EQ(out, c.expected) << "content of " << c.content.size() << " bytes";
    }
}

TEST(QorinOsWrite, WithoutCreateNeedsTheFileAndWithCreateTruncates) {
    FixtureMachineRoot root;
    const std::string path = root.path("/sys/attr");
    std::filesystem::create_directories(root.path("/sys"));
    EXPECT_EQ(qorin_os_write(path, "1", false, false, 0644), -2);
    EXPECT_FALSE(std::filesystem::exists(path));

    root.write("/sys/attr", "a long old content");
    EXPECT_EQ(qorin_os_write(path, "new", true, true, 0600), 0);
    std::string out;
    ASSERT_EQ(qorin_os_read(path, out, false, false), 0);
    EXPECT_EQ(out, "new");

    EXPECT_EQ(qorin_os_write(path, "XY", false, false, 0), 0) << "sysfs form: overwrite in place";
    ASSERT_EQ(qorin_os_read(path, out, false, false), 0);
    EXPECT_EQ(out, "XYw");
}

// The configuration file is written through qorin_os_write: a write cut short must not pass.
TEST(QorinOsWrite, ShortWriteIsAFailure) {
    FixtureMachineRoot root;
    std::filesystem::create_directories(root.path("/etc"));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = qorin_os_write(root.path("/etc/qorin.conf"), std::string(3000, 'c'), true, true, 0644);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -EFBIG);
}

TEST(QorinOsLsdir, SearchesNamesAndAddsToTheSet) {
    FixtureMachineRoot root;
    for (const char* name : {"md0", "nvme-md1", "sda", "nvme0"}) root.write(std::string("/dev/") + name, "");
    std::set<std::string> all;
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "", all), 0);
    EXPECT_EQ(all, (std::set<std::string>{"md0", "nvme-md1", "nvme0", "sda"}));

    std::set<std::string> names{"kept"};
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "md", names), 0);
    EXPECT_EQ(names, (std::set<std::string>{"kept", "md0", "nvme-md1"}));

    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "^nvme[0-9]+$", names), 0);
    EXPECT_TRUE(names.count("nvme0"));

    EXPECT_EQ(qorin_os_lsdir(root.path("/nowhere"), "", names), -2);
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "(", names), -22);
}

TEST(QorinOsPathSplit, BasenameAndDirname) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    };
    const Case cases[] = {
        {"/sys/bus/pci/devices/0000:00:01.0", "0000:00:01.0", "/sys/bus/pci/devices"},
        {"/a/b/c", "c", "/a/b"},
        {"a/b", "b", "a"},
        {"name", "", ""},
        {"/a", "", ""},
        {"a/", "", ""},
        {"/a/b/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorin_os_basename(c.path), c.base) << c.path;
        EXPECT_EQ(qorin_os_dirname(c.path), c.dir) << c.path;
    }
}

}  // namespace
