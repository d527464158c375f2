/*
 * Keeps a byte budget for the simulated machines' drives of the running test and frees those
 * drives in the background. Declarations and the running total share one mutex-guarded ledger: a
 * take checks the test's declared size, waits for earlier removals to shrink, then adds to the
 * total, and a give-back subtracts from it. Removal renames a root into a holding folder under a
 * name that starts with its size, and hands it to a detached `rm`. Those names are what the wait
 * adds up, so the folder itself is the record of what is still being freed.
 */
#include "tests/support/test_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t MiB = 1ull << 20;
// A removal that takes longer than this is not waited for: the test goes on (its reservation
// still fails cleanly on a full file system) rather than run out its own time.
constexpr auto REMOVAL_WAIT = std::chrono::seconds(60);

// `lock` guards both other fields. `taken` is the sum of bytes taken and not yet given back.
struct Ledger {
    std::mutex lock;
    std::vector<std::pair<std::string, uint64_t>> declared;
    uint64_t taken = 0;
};

// Built on first call, so a declaration made during static initialization finds it ready whatever
// the order of the source files.
Ledger& ledger() {
    static Ledger l;
    return l;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Empty when QORIN_TEST_DIR is unset, which turns off both the waiting and the renaming.
std::string removing_dir() {
    const std::string dir = env("QORIN_TEST_DIR");
    return dir.empty() ? dir : dir + "/removing";
}

// Bytes of the removed machines still being freed: each waits under the name "<bytes>-<root>".
uint64_t removing_bytes(const std::string& dir) {
    // The number ends at the first non-digit: "1048576-root" adds 1048576, while "." and ".." add
    // 0. `rm` deletes the top folder last, so a machine counts in full until it is gone.
    uint64_t sum = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) sum += std::strtoull(e->d_name, nullptr, 10);
    ::closedir(d);
    return sum;
}

void wait_for_removals() {
    const std::string dir = removing_dir();
    const std::string limit_text = env("QORIN_TEST_REMOVING_BYTES");
    if (dir.empty() || limit_text.empty()) return;
    const uint64_t limit = std::strtoull(limit_text.c_str(), nullptr, 10);
    uint64_t now = removing_bytes(dir);
    if (now <= limit) return;
    spdlog::info("Test disk: waiting while {} MiB of removed machines' drives are being freed (the run allows {} MiB)",
                 now / MiB, limit / MiB);
    const auto start = std::chrono::steady_clock::now();
    // The folder is read again on each pass, since the removers are separate processes that report
    // nothing back.
    while ((now = removing_bytes(dir)) > limit) {
        if (std::chrono::steady_clock::now() - start > REMOVAL_WAIT) {
            spdlog::warn("Test disk: {} MiB of removed machines' drives still being freed after {} s; going on",
                         now / MiB, REMOVAL_WAIT.count());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    spdlog::info("Test disk: freed in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count());
}

// `rm -rf path` in a session of its own, its output nowhere and nothing of this process open but
// `lock` (as descriptor 3, so the lock lasts as long as the removal); started through a shell that
// ends at once, so nothing is left for this process to reap. False when it could not start.
bool spawn_remover(const std::string& path, int lock) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (lock >= 0) posix_spawn_file_actions_adddup2(&files, lock, 3);
    // Must come after the copy to descriptor 3, because file actions run in order and this one
    // closes the original `lock`.
    posix_spawn_file_actions_addclosefrom_np(&files, lock >= 0 ? 4 : 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned process inherits blocked and ignored signals; the remover starts with none blocked
    // and default handling instead.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The path goes in as `$1`, not as script text, so spaces or quotes in it are not parsed by
    // the shell.
    std::string sh = "sh", c = "-c", script = "rm -rf -- \"$1\" &", arg0 = "sh", target = path;
    char* argv[] = {sh.data(), c.data(), script.data(), arg0.data(), target.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Only the shell is waited for, and its status is not examined: true means it was started, not
    // that the files are gone.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Lists every test of the program with the MiB it declares, when the test run asks
// (QORIN_TEST_DISK_LIST), and ends the program before any test runs.
class DiskListing : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest& unit) override {
        if (env("QORIN_TEST_DISK_LIST").empty()) return;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite* suite = unit.GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
                // Rounds up to whole MiB: 1 byte is listed as 1, and exactly 1 MiB also as 1.
                std::printf("qorin-test-disk %s %llu\n", name.c_str(),
                            static_cast<unsigned long long>((test_disk_declared(name) + MiB - 1) / MiB));
            }
        }
        std::fflush(stdout);
        std::exit(0);
    }
};

// Registers during static initialization, before the tests run; googletest's listener list takes
// ownership of the object.
const bool s_listing = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new DiskListing);
    return true;
}();

}  // namespace

TestDiskDeclaration::TestDiskDeclaration(const char* pattern, uint64_t bytes) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> g(l.lock);
    l.declared.emplace_back(pattern, bytes);
}

// The largest matching declaration wins: with "Disk.*" at 100 MiB and "Disk.Big" at 300 MiB,
// Disk.Big gets 300. `matched` lets a declaration below the default count, even one of 0.
uint64_t test_disk_declared(const std::string& full_name) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> g(l.lock);
    uint64_t bytes = 0;
    bool matched = false;
    for (const auto& [pattern, b] : l.declared) {
        if (::fnmatch(pattern.c_str(), full_name.c_str(), 0) != 0) continue;
        bytes = matched ? std::max(bytes, b) : b;
        matched = true;
    }
    return matched ? bytes : TEST_DISK_DEFAULT;
}

bool test_disk_take(uint64_t bytes) {
    if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info()) {
        const std::string name = std::string(test->test_suite_name()) + "." + test->name();
        const uint64_t declared = test_disk_declared(name);
        uint64_t taken;
        {
            Ledger& l = ledger();
            std::lock_guard<std::mutex> g(l.lock);
            taken = l.taken;
        }
        // Reaching the declared size exactly is allowed: with 512 MiB declared and 384 taken, 128
        // more passes and 129 fails. A refusal leaves `taken` unchanged.
        if (taken + bytes > declared) {
            ADD_FAILURE() << name << ": its machines' drives would take " << (taken + bytes) / MiB
                          << " MiB, more than the " << declared / MiB
                          << " MiB it declares; declare them with QORIN_TEST_DISK (tests/support/test_disk.h)";
            return false;
        }
    }
    // Called without the ledger lock, so other threads can still give bytes back during a long
    // wait.
    wait_for_removals();
    Ledger& l = ledger();
    std::lock_guard<std::mutex> g(l.lock);
    l.taken += bytes;
    return true;
}

void test_disk_give_back(uint64_t bytes) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> g(l.lock);
    // Clamped so that the unsigned total stops at 0 instead of wrapping round.
    l.taken -= std::min(l.taken, bytes);
}

std::string test_disk_machines_dir() {
    const std::string dir = env("QORIN_TEST_DIR");
    return dir.empty() ? "/tmp" : dir;
}

void test_disk_remove_root(const std::string& root, uint64_t bytes) {
    std::error_code ec;
    if (bytes == 0) {
        std::filesystem::remove_all(root, ec);
        return;
    }
    std::string path = root;
    int lock = -1;
    if (const std::string dir = removing_dir(); !dir.empty()) {
        ::mkdir(dir.c_str(), 0755);
        const std::string to = dir + "/" + std::to_string(bytes) + "-" + std::filesystem::path(root).filename().string();
        // If the rename fails, `path` stays the original root, which is then removed in place and
        // not counted by the wait.
        if (::rename(root.c_str(), to.c_str()) == 0) path = to;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Not descriptor 3 itself, which the remover's copy could not take without losing its lock.
        lock = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
        if (fd >= 0) ::close(fd);
        // Shared, so several removers can hold it at once; an exclusive lock on the folder is
        // granted only when all have ended.
        if (lock >= 0 && ::flock(lock, LOCK_SH) != 0) {
            ::close(lock);
            lock = -1;
        }
    }
    if (!spawn_remover(path, lock)) std::filesystem::remove_all(path, ec);
    // The lock belongs to the open file description, which the remover's copy shares, so closing
    // this descriptor does not release it while the removal runs.
    if (lock >= 0) ::close(lock);
}
