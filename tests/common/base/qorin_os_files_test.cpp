/*
 * Exercises the file helpers on real files below a temporary machine root: reading, writing in
 * place, atomic replacement, directory listing and path splitting. Failures are negative errno
 * values, and the tests check what a failed call leaves behind as closely as its result. Several
 * tests change state of the whole process, such as a file size limit, a signal handler or the
 * replace hook, and must put it back before going on.
 */
#include "common/base/qorin_os_files.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>

namespace {

TEST(QorinOsRead, MissingFileLogsOnlyWhenAskedAndKeepsOut) {
    FixtureMachineRoot root;
    const std::string path = root.path("/sys/missing");
    for (bool log_missing : {false, true}) {
        LogCapture cap;
        // Not empty, so that a failed read which cleared or changed the caller's string would
        // show.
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
        // A successful read replaces the old text and does not append to it, even when the trimmed
        // result is empty.
        std::string out = "stale";
        EXPECT_EQ(qorin_os_read(root.path("/sys/attr"), out, c.trim, false), 0);
        EXPECT_EQ(out, c.expected) << "content of " << c.content.size() << " bytes";
    }
}

TEST(QorinOsWrite, WithoutCreateNeedsTheFileAndWithCreateTruncates) {
    FixtureMachineRoot root;
    const std::string path = root.path("/sys/attr");
    // The directory exists, so the -2 below can only come from the missing file.
    std::filesystem::create_directories(root.path("/sys"));
    EXPECT_EQ(qorin_os_write(path, "1", false, false, 0644), -2);
    EXPECT_FALSE(std::filesystem::exists(path));

    root.write("/sys/attr", "a long old content");
    EXPECT_EQ(qorin_os_write(path, "new", true, true, 0600), 0);
    std::string out;
    ASSERT_EQ(qorin_os_read(path, out, false, false), 0);
    EXPECT_EQ(out, "new");

    // Without create the file is not truncated: two bytes go over "new" and the third, "w", stays.
    EXPECT_EQ(qorin_os_write(path, "XY", false, false, 0), 0) << "sysfs form: overwrite in place";
    ASSERT_EQ(qorin_os_read(path, out, false, false), 0);
    EXPECT_EQ(out, "XYw");
}

// A driver file whose reader is gone (the kernel side ended) must not hold a stopping daemon.
TEST(QorinOsWrite, AnAttributeWithNoReaderFailsAtOnce) {
    FixtureMachineRoot root;
    std::filesystem::create_directories(root.path("/sys"));
    const std::string path = root.path("/sys/unbind");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Runs in its own thread because a plain open of a FIFO for writing blocks until somebody
    // reads; the test can then report a hang and not hang itself.
    auto write = std::async(std::launch::async, [&] { return qorin_os_write(path, "0000:01:00.0", false, false, 0); });
    if (write.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the write waits for a reader";
        // Opening the read end releases the blocked writer. Without it the wait below, and the
        // destructor of the future, would never finish.
        const int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets it end
        write.wait();
        ::close(unblock);
        return;
    }
    // ENXIO is what a non-blocking open for writing returns on a FIFO that nobody reads.
    EXPECT_EQ(write.get(), -ENXIO);

    // With a reader the text goes through.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(qorin_os_write(path, "0000:01:00.0", false, false, 0), 0);
    char buf[32] = {};
    // The address has 12 characters, so neither a newline nor a terminating NUL was added.
    EXPECT_EQ(::read(reader, buf, sizeof buf), 12);
    ::close(reader);
}

// The configuration file is written through qorin_os_write: a write cut short must not pass.
TEST(QorinOsWrite, ShortWriteIsAFailure) {
    FixtureMachineRoot root;
    std::filesystem::create_directories(root.path("/etc"));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ kills the process; ignored, it lets the write fail with EFBIG.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // The first 1,000 of the 3,000 bytes still fit, so a write can come back short, and only
    // trying the rest brings out the error.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = qorin_os_write(root.path("/etc/qorin.conf"), std::string(3000, 'c'), true, true, 0644);
    // The limit holds for every file this process writes, so it is lifted before a check can fail
    // and print.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -EFBIG);
}

std::string read_file(const std::string& path) {
    std::string out;
    return qorin_os_read(path, out, false, false) == 0 ? out : "<none>";
}

// Keeps the permission and special bits only; 0 stands for a file that cannot be examined.
unsigned file_mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Stopped after any step, as by a crash there, the file holds exactly the old or the new content;
// the next replace goes through over whatever the stopped one left behind.
TEST(QorinOsReplaceFile, AStopAfterAnyStepLeavesOldOrNewWhole) {
    FixtureMachineRoot root;
    const std::string path = root.path("/etc/qorin.conf");
    // Two pieces of unequal size, so that the halfway point falls inside the second one and not on
    // the boundary between them.
    const std::string head(4096, 'h'), body(10000, 'b');
    struct Case {
        ReplaceStep stop;
        // Whether the new content is in place at the stop: the rename is the switch, so only the
        // last two steps have it.
        bool replaced;
    };
    const Case cases[] = {
        {ReplaceStep::TEMP_CREATED, false}, {ReplaceStep::HALF_WRITTEN, false}, {ReplaceStep::WRITTEN, false},
        {ReplaceStep::SYNCED, false},       {ReplaceStep::RENAMED, true},       {ReplaceStep::DIR_SYNCED, true},
    };
    for (const auto& c : cases) {
        const int at = static_cast<int>(c.stop);
        root.write("/etc/qorin.conf", "old");
        ::chmod(path.c_str(), 0644);
        std::vector<ReplaceStep> seen;
        // Called after each step; returning false abandons the replace there without cleaning up,
        // which is how a crash is imitated.
        qorin_os_set_replace_hook([&](ReplaceStep step) {
            seen.push_back(step);
            return step != c.stop;
        });
        // The result is -ECANCELED even for stops after the rename, when the new content is
        // already in place, so this error does not tell which content the file holds.
        EXPECT_EQ(qorin_os_replace_file(path, {head, body}, 0600), -ECANCELED) << at;
        qorin_os_set_replace_hook(nullptr);
        // Relies on the steps being numbered from 0 in the order they happen: a stop at step 2
        // must have seen three.
        EXPECT_EQ(seen.size(), static_cast<size_t>(at + 1)) << at;
        EXPECT_EQ(read_file(path), c.replaced ? head + body : "old") << at;
        if (c.stop == ReplaceStep::HALF_WRITTEN) {
            // Half of 4,096 + 10,000 bytes is 7,048: all of head and the first 2,952 bytes of
            // body.
            EXPECT_EQ(read_file(path + ".tmp").size(), 7048u);
        }

        ::chmod((path + ".tmp").c_str(), 0666);  // a leftover must not pass its bits on
        EXPECT_EQ(qorin_os_replace_file(path, {"new", "er"}, 0600), 0) << at;
        EXPECT_EQ(read_file(path), "newer") << at;
        // The mode comes from the argument, neither from the old file's 0644 nor from the
        // leftover's 0666.
        EXPECT_EQ(file_mode(path), 0600u) << at;
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << at;
    }
}

TEST(QorinOsReplaceFile, FailuresLeaveTheFileAndNoTemporary) {
    FixtureMachineRoot root;
    const std::string path = root.path("/etc/qorin.conf");
    EXPECT_EQ(qorin_os_replace_file(path, {"x"}, 0600), -ENOENT) << "no directory";

    // A temporary planted as a link is not followed: the link's target stays as it was.
    root.write("/etc/qorin.conf", "old");
    root.write("/etc/secret", "keep");
    root.symlink(root.path("/etc/secret"), "/etc/qorin.conf.tmp");
    // ELOOP is the error of an open that refuses to follow a symbolic link; the replace stops
    // there and does not write through it.
    EXPECT_EQ(qorin_os_replace_file(path, {"x"}, 0600), -ELOOP);
    EXPECT_EQ(read_file(root.path("/etc/secret")), "keep");
    EXPECT_EQ(read_file(path), "old");

    // The target is a directory: the rename fails and the temporary goes.
    std::filesystem::remove(root.path("/etc/qorin.conf.tmp"));
    std::filesystem::create_directories(root.path("/etc/dir.conf"));
    // A file cannot be renamed over a directory, so this fails only at the last stage, after the
    // temporary has been written.
    EXPECT_EQ(qorin_os_replace_file(root.path("/etc/dir.conf"), {"x"}, 0600), -EISDIR);
    EXPECT_FALSE(std::filesystem::exists(root.path("/etc/dir.conf.tmp")));
}

TEST(QorinOsLsdir, SearchesNamesAndAddsToTheSet) {
    FixtureMachineRoot root;
    for (const char* name : {"md0", "nvme-md1", "sda", "nvme0"}) root.write(std::string("/dev/") + name, "");
    std::set<std::string> all;
    // An empty pattern matches every name; the entries "." and ".." are not reported.
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "", all), 0);
    EXPECT_EQ(all, (std::set<std::string>{"md0", "nvme-md1", "nvme0", "sda"}));

    std::set<std::string> names{"kept"};
    // The pattern is searched for anywhere in the name, so "md" also finds nvme-md1, and what the
    // set held before stays.
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "md", names), 0);
    EXPECT_EQ(names, (std::set<std::string>{"kept", "md0", "nvme-md1"}));

    // Anchors restrict the match to the whole name. The set still has the earlier names, so only
    // the new one is looked for.
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "^nvme[0-9]+$", names), 0);
    EXPECT_TRUE(names.count("nvme0"));

    EXPECT_EQ(qorin_os_lsdir(root.path("/nowhere"), "", names), -2);
    // An unclosed group is not a valid expression and gives -22, unlike the -2 for a missing
    // directory.
    EXPECT_EQ(qorin_os_lsdir(root.path("/dev"), "(", names), -22);
}

TEST(QorinOsPathSplit, BasenameAndDirname) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    };
    // The split is at the last slash, and if either side would be empty both results are: "/a" has
    // nothing before the slash and "a/" nothing after it. This differs from the shell tools, which
    // would give "a" for both.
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
