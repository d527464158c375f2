// What the tests' simulated machines take of the disk. Emulated drives reserve their whole size when
// they start, so a test declares what its machines' drives take (QORIN_TEST_DISK, where that is
// more than TEST_DISK_DEFAULT) and the test run schedules the tests by it: each test of a program
// holds that many MiB of ctest's "disk" resource (cmake/QorinTestDisk.cmake asks the program), and
// scripts/test sizes the resource from the free space. A machine whose drives would take more than
// its test declared is refused with a failure that says so.
//
// A machine's root goes off the test's clock: a detached process removes it, as freeing drive
// images that random writes left in many fragments takes the file system minutes. Within a run of
// scripts/test (QORIN_TEST_DIR) machines are made in the run's folder, a removed one waits in its
// "removing" folder, named by the bytes its drives took, under a shared lock of that folder until
// it is gone, and a machine that is about to reserve waits while more than QORIN_TEST_REMOVING_BYTES
// are still being freed: space on its way back counts against the run's budget.
#pragma once

#include <cstdint>
#include <string>

// What a test that declares nothing may take: a few small drives.
inline constexpr uint64_t TEST_DISK_DEFAULT = 512ull << 20;

// Declares `bytes` for the tests whose full name ("Suite.Test" as --gtest_filter takes it, with a
// parameterized test's prefix and suffix) matches `pattern` ('*' any text, '?' one character).
// A test that several declarations match takes the largest.
#define QORIN_TEST_DISK(pattern, bytes) \
    static const TestDiskDeclaration QORIN_TEST_DISK_JOIN(qorin_test_disk_, __LINE__)((pattern), (bytes))
#define QORIN_TEST_DISK_JOIN(a, b) QORIN_TEST_DISK_JOIN2(a, b)
#define QORIN_TEST_DISK_JOIN2(a, b) a##b

struct TestDiskDeclaration {
    TestDiskDeclaration(const char* pattern, uint64_t bytes);
};

// The bytes the test `full_name` declares.
uint64_t test_disk_declared(const std::string& full_name);

// Takes `bytes` for a machine of the running test, after waiting for removed machines as above;
// false, with a test failure naming both sizes, when the test's machines would then take more
// than it declared. Outside a test (a benchmark) nothing is checked.
bool test_disk_take(uint64_t bytes);
void test_disk_give_back(uint64_t bytes);

// The folder machines are made in: the run's (QORIN_TEST_DIR), else /tmp.
std::string test_disk_machines_dir();
// Removes the machine root `root` whose drives took `bytes`; at once when they took nothing, else
// by a detached process as above.
void test_disk_remove_root(const std::string& root, uint64_t bytes);
