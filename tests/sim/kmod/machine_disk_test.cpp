// What the tests' machines take of the disk (tests/support/test_disk.h): a test's machines stay
// within what it declares, the test run learns the declarations, and a machine's root leaves at
// once and is removed behind the run's lock, while a new machine waits for removed ones beyond the
// run's allowance.
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_disk.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace {

constexpr uint64_t MiB = 1ull << 20;

QORIN_TEST_DISK("MachineDisk.TheMachinesOfATestStayWithinWhatItDeclares", 3 * 256 * MiB);
QORIN_TEST_DISK("DiskTable.*", 1024 * MiB);
QORIN_TEST_DISK("*/DiskTable.*/large*", 4096 * MiB);

// Sets an environment variable for the life of the object, as the test run sets it for a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        had_ = std::getenv(name) != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// A run's folder, as scripts/test makes one; gone with what is left in it.
class RunDir {
public:
    RunDir() {
        char tmpl[] = "/tmp/qorin-tests-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~RunDir() {
        // As scripts/test does: the removers first.
        const int lock = ::open(removing().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock >= 0) {
            ::flock(lock, LOCK_EX);
            ::close(lock);
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string removing() const { return path + "/removing"; }
    std::string path;
};

TEST(DiskTable, ATestTakesTheLargestDeclarationItsNameMatchesAndOtherwiseTheDefault) {
    const struct {
        const char* name;
        uint64_t bytes;
    } rows[] = {
        {"DiskTable.Any", 1024 * MiB},
        {"Cases/DiskTable.Any/large_raid5", 4096 * MiB},
        {"Cases/DiskTable.Any/small", TEST_DISK_DEFAULT},  // the suite's pattern has no prefix
        {"DiskTableOther.Any", TEST_DISK_DEFAULT},
    };
    for (const auto& r : rows) EXPECT_EQ(test_disk_declared(r.name), r.bytes) << r.name;
}

TEST(MachineDisk, TheMachinesOfATestStayWithinWhatItDeclares) {
    SimMachine first;
    first.drives_config.drive_bytes = 256 * MiB;
    ASSERT_TRUE(first.start(3));

    // A second machine would go past the declaration: it is refused before it makes a drive.
    SimMachine second;
    testing::TestPartResultArray failures;
    bool started;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        started = second.start(1);
    }
    EXPECT_FALSE(started);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_THAT(failures.GetTestPartResult(0).message(),
                testing::HasSubstr("MachineDisk.TheMachinesOfATestStayWithinWhatItDeclares: its machines' drives "
                                   "would take 832 MiB, more than the 768 MiB it declares; declare them with "
                                   "QORIN_TEST_DISK"));
    EXPECT_FALSE(std::filesystem::exists(second.root + "/var/lib/qorin-sim"));
}

TEST(MachineDisk, TheTestRunLearnsWhatEachTestOfTheProgramDeclares) {
    const std::string listing = std::string("QORIN_TEST_DISK_LIST=1 /proc/") + std::to_string(::getpid()) +
                                "/exe --gtest_filter=-*";
    FILE* p = ::popen(listing.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_THAT(out, testing::HasSubstr("qorin-test-disk MachineDisk.TheMachinesOfATestStayWithinWhatItDeclares 768\n"));
    EXPECT_THAT(out, testing::HasSubstr("qorin-test-disk DiskTable."
                                        "ATestTakesTheLargestDeclarationItsNameMatchesAndOtherwiseTheDefault 1024\n"));
    EXPECT_THAT(out, testing::HasSubstr("qorin-test-disk MachineDisk.TheTestRunLearnsWhatEachTestOfTheProgramDeclares "
                                        "512\n"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("[ RUN      ]"))) << "no test runs";
}

TEST(MachineDisk, ARemovedMachineLeavesAtOnceAndIsGoneBeforeTheRunsLockIsFree) {
    RunDir run;
    ASSERT_FALSE(run.path.empty());
    ScopedEnv dir("QORIN_TEST_DIR", run.path);
    std::string root;
    {
        SimMachine machine;
        root = machine.root;
        EXPECT_EQ(std::filesystem::path(root).parent_path(), run.path);
        ASSERT_TRUE(machine.start(2));
    }
    EXPECT_FALSE(std::filesystem::exists(root)) << "moved aside at once";
    const int lock = ::open(run.removing().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // Whenever the lock is free the removal has ended: the machine is gone.
    const std::string entry = run.removing() + "/" + std::to_string(2 * (64 * MiB)) + "-" +
                              std::filesystem::path(root).filename().string();
    ASSERT_TRUE(wait_until([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(std::filesystem::is_empty(run.removing()));
    ::close(lock);
}

TEST(MachineDisk, AMachineWaitsWhileRemovedMachinesPastTheRunsAllowanceAreFreed) {
    RunDir run;
    ASSERT_FALSE(run.path.empty());
    ScopedEnv dir("QORIN_TEST_DIR", run.path);
    ScopedEnv limit("QORIN_TEST_REMOVING_BYTES", std::to_string(2 * MiB));
    const std::string removed = run.removing() + "/" + std::to_string(3 * MiB) + "-qorin-machine-earlier";
    std::filesystem::create_directories(removed);
    LogCapture log;
    SimMachine machine;
    auto started = std::async(std::launch::async, [&] { return machine.start(1); });
    ASSERT_TRUE(wait_until([&] {
        return log.contains("Test disk: waiting while 3 MiB of removed machines' drives are being freed (the run "
                            "allows 2 MiB)");
    }));
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    std::filesystem::remove(removed);
    EXPECT_TRUE(started.get());
}

}  // namespace
