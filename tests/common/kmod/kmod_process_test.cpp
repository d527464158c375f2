// Process functions of the platform layer and the control handle's device path (no stand-in), and
// the crash report with the signal thread in forked children.
#include "common/base/qorin_build_version.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/kmod/qorin_crash_report.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_signal_thread.h"
#include "common/base/scope_cleaner.h"
#include "tests/support/faults.h"
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <thread>

namespace {

std::atomic<int> s_signal_seen{0};
// Set: the signal thread faults (SIGSEGV) right after it took its signal.
std::atomic<bool> s_fault_after_signal{false};

}  // namespace

// The test daemon's signal thread: records the first signal and stops, as a daemon's does on SIGTERM.
void* signal_handler_thread(void* arg) {
    auto* set = static_cast<sigset_t*>(arg);
    while (!signal_thread_ready) ::usleep(1000);
    while (run_signal_thread) {
        int sig = 0;
        if (qorin_signal_wait(set, &sig) != 0) continue;
        if (s_fault_after_signal) qorin_test_fault(SIGSEGV);
        s_signal_seen = sig;
        run_signal_thread = 0;
    }
    return nullptr;
}

namespace {

TEST(KmodProcess, BindCpu) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(qorin_bind_cpu(1024), -1);
    EXPECT_EQ(qorin_bind_cpu(-1), -1);
    cpu_set_t after;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << "a refused binding changes nothing";

    int cpu = ::sched_getcpu();
    ASSERT_GE(cpu, 0);
    EXPECT_EQ(qorin_bind_cpu(cpu), 0);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_EQ(CPU_COUNT(&after), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &after));
    ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
}

TEST(KmodProcess, ConstantsOfTheBuild) {
    EXPECT_STREQ(qorin_os_core_listen_addr(), "unix-abstract:qorincore:");
    EXPECT_EQ(std::strlen(qorin_os_core_listen_addr()), 24u);
    EXPECT_STREQ(get_driver_product_line_str(), "Tanquor");
    std::string version = qorin_version_str();
    std::string commit = qorin_commit_str();
    ASSERT_EQ(commit.size(), 8u);
    ASSERT_GE(version.size(), 12u);
    EXPECT_EQ(version.substr(version.size() - 12, 8), commit) << version;
}

TEST(KmodProcess, OpenExclLogsByError) {
    LogCapture log;
    std::string missing = testing::TempDir() + "/qorin-no-such-device";
    EXPECT_EQ(qorin_os_open_excl(missing.c_str()), -ENOENT);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(log.lines()[0].text, "Open " + missing + " with O_EXCL: " + std::strerror(ENOENT));
}

TEST(KmodProcess, ControlDeviceOpenAndRequestsOnACharacterDevice) {
    std::string root = testing::TempDir() + "/qorin-kmod-root-" + std::to_string(::getpid());
    std::filesystem::create_directories(root + "/dev");
    qorin_set_platform_root(root);
    {
        LogCapture log;
        EXPECT_EQ(qorin_os_open_core(3), nullptr);
        EXPECT_EQ(qorin_os_open_server(), nullptr);
        EXPECT_TRUE(log.lines().empty()) << "opening logs nothing; callers report";
    }
    // A character device that is not the module: every request fails with the device's errno.
    std::filesystem::create_symlink("/dev/null", root + "/dev/qorin3");
    auto h = qorin_os_open_core(3);
    qorin_set_platform_root("");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qorin_os_get_cpu_socket_idx_by_numa(h, 0), -1);
    uint32_t adgq = 77, nps = 77;
    EXPECT_EQ(qorin_os_get_adgq_nr(h, &adgq, &nps), -ENOTTY);
    EXPECT_EQ(adgq, 77u) << "outputs are written only on success";
    EXPECT_EQ(qorin_os_pause_dg(h, 1), -ENOTTY);
    std::filesystem::remove_all(root);
}

TEST(KmodProcess, MapAddressZeroIsNoArea) {
    int fd = ::memfd_create("qorin-map-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8192), 0);
    auto h = std::make_shared<QorinHandle>(fd);
    // Offset 0 of this file is mappable: a null result shows that no mapping was tried.
    EXPECT_EQ(qorin_os_map_address(h, 0, 4096), nullptr);
    void* p = qorin_os_map_address(h, 4096, 4096);
    ASSERT_NE(p, nullptr);
    static_cast<volatile uint8_t*>(p)[0] = 1;
    qorin_os_unmap_address(h, p, 4096);
    qorin_os_unmap_address(h, nullptr, 4096);
}

TEST(KmodProcess, StopServiceReachesTheSignalThread) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // a lost signal ends the child instead of hanging the suite
        g_shutdown_cleaner = new ScopeCleaner;
        static sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_t tid;
        if (start_signal_thread(&tid, &set) != 0 || g_shutdown_cleaner->size() != 1) ::_exit(2);
        signal_thread_ready = true;
        qorin_stop_service();
        while (s_signal_seen == 0) ::usleep(1000);
        delete g_shutdown_cleaner;  // joins the signal thread
        ::_exit(s_signal_seen == SIGTERM && run_signal_thread == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child's end as text: "signal N" or "exit N".
std::string ended(int status) {
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

std::string read_all(const std::string& path) {
    std::string text;
    qorin_os_read(path, text, false, false);
    return text;
}

// A child process with the daemons' mask (their stop signals blocked in every thread, SIGSEGV among
// them) and the crash report (to `log`, standard error to `err`) runs `fault` in its thread
// "crash_worker"; its wait status.
int fault_in_child(const std::string& log, const std::string& err, const std::function<void()>& fault) {
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGSEGV, SIGABRT}) sigaddset(&set, s);
        if (qorin_block_signals(&set) != 0 || qorin_crash_report_setup("crash_test", log) != 0) ::_exit(3);
        std::thread worker([&fault] {
            ::pthread_setname_np(::pthread_self(), "crash_worker");
            fault();
        });
        worker.join();
        ::_exit(0);
    }
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return status;
}

TEST(KmodProcess, AFaultInAThreadIsReportedWithItsStackAndEndsTheProcess) {
    const std::string dir = testing::TempDir() + "/qorin-crash-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        const std::string name = std::string("SIG") + sigabbrev_np(sig);
        const std::string log = dir + "/" + name + ".log";
        const std::string err = dir + "/" + name + ".err";
        const int status = fault_in_child(log, err, [sig] { qorin_test_fault(sig); });
        const std::string text = read_all(log);
        const std::string errors = read_all(err);
        EXPECT_EQ(fault_end_mismatch(status, sig, errors), "") << name << "\n" << errors;
        const std::string what = "] [crash_test] [critical] Fatal signal " + std::to_string(sig) + " (" + name + ") in thread ";
        const size_t at = text.find(what);
        ASSERT_NE(at, std::string::npos) << name << "\n" << text;
        EXPECT_NE(text.find("(crash_worker)", at), std::string::npos) << text;
        // Faults carry the address; an abort has none.
        EXPECT_EQ(text.find(", address 0x", at) != std::string::npos, sig != SIGABRT) << text;
        const size_t stack = text.find("Stack of thread ", at);
        ASSERT_NE(stack, std::string::npos) << text;
        size_t frames = 0;
        for (size_t p = text.find("[0x", stack); p != std::string::npos; p = text.find("[0x", p + 1)) ++frames;
        EXPECT_GE(frames, 3u) << text;
        // Standard error has the same report.
        EXPECT_NE(errors.find(what), std::string::npos) << errors;
    }
    std::filesystem::remove_all(dir);
}

// A fault where the stack walk meets memory it cannot read: the first line always; the thread's
// stack as far as it can be read (from the caller of a pc that holds no instruction), or where it
// cannot be walked at all (a return address of 0 or one that cannot be read, a stack pointer gone
// wild) the line that says why, and never the reporter's own frames; the end by the signal.
TEST(KmodProcess, AFaultInAFrameThatCannotBeReadIsStillReported) {
    const std::string dir = testing::TempDir() + "/qorin-crash-frame-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (const int kind : BAD_FRAMES) {
        const std::string name = bad_frame_name(kind);
        const std::string log = dir + "/" + name + ".log";
        const std::string err = dir + "/" + name + ".err";
        const int status = fault_in_child(log, err, [kind] { qorin_test_bad_frame(kind); });
        const std::string errors = read_all(err);
        EXPECT_EQ(fault_end_mismatch(status, SIGSEGV, errors), "") << name << "\n" << errors;
        EXPECT_EQ(bad_frame_report_mismatch(read_all(log), "crash_test", kind, "crash_worker"), "")
            << name << "\n" << read_all(log);
        // Standard error has the same report.
        EXPECT_EQ(bad_frame_report_mismatch(errors, "crash_test", kind, "crash_worker"), "") << name << "\n" << errors;
    }
    std::filesystem::remove_all(dir);
}

TEST(KmodProcess, ASegvOrAbortSentFromOutsideReachesTheSignalThread) {
    // When the signal is sent: before the signal thread runs, while only the signal thread itself
    // can take it (before it waits), or while it waits.
    enum When { EARLY, TO_ITSELF, WAITING };
    const struct Case {
        int sig;
        When when;
    } cases[] = {{SIGSEGV, EARLY}, {SIGSEGV, TO_ITSELF}, {SIGSEGV, WAITING}, {SIGABRT, WAITING}};
    const std::string log = testing::TempDir() + "/qorin-crash-sent-" + std::to_string(::getpid()) + ".log";
    for (const Case& c : cases) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);
            g_shutdown_cleaner = new ScopeCleaner;
            static sigset_t set;
            sigemptyset(&set);
            for (int s : {SIGTERM, SIGSEGV, SIGABRT}) sigaddset(&set, s);
            if (qorin_block_signals(&set) != 0 || qorin_crash_report_setup("crash_test", log) != 0) ::_exit(2);
            if (c.when == EARLY) ::kill(::getpid(), c.sig);
            pthread_t tid;
            if (start_signal_thread(&tid, &set) != 0) ::_exit(3);
            if (c.when == TO_ITSELF) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, c.sig);
                ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
                ::kill(::getpid(), c.sig);
                ::usleep(20000);
            }
            signal_thread_ready = true;
            if (c.when == WAITING) {
                ::usleep(20000);
                ::kill(::getpid(), c.sig);
            }
            while (s_signal_seen == 0) ::usleep(1000);
            delete g_shutdown_cleaner;
            ::_exit(s_signal_seen);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(ended(status), "exit " + std::to_string(c.sig)) << "case " << c.sig << "/" << c.when;
    }
    EXPECT_EQ(read_all(log).find("Fatal signal"), std::string::npos) << read_all(log);
    std::filesystem::remove(log);
}

// A SIGSEGV sent from outside that the signal thread took itself before it waited is kept blocked
// there until it waits; a fault of that thread after it took the signal is still reported.
TEST(KmodProcess, AFaultOfTheSignalThreadAfterASegvItWasHandedIsReported) {
    const std::string log = testing::TempDir() + "/qorin-crash-signal-thread-" + std::to_string(::getpid()) + ".log";
    const std::string err = log + ".err";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
        g_shutdown_cleaner = new ScopeCleaner;
        static sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGSEGV, SIGABRT}) sigaddset(&set, s);
        if (qorin_block_signals(&set) != 0 || qorin_crash_report_setup("crash_test", log) != 0) ::_exit(2);
        pthread_t tid;
        if (start_signal_thread(&tid, &set) != 0) ::_exit(3);
        // Only the signal thread, sleeping before its wait, can take it.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGSEGV);
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
        s_fault_after_signal = true;
        ::kill(::getpid(), SIGSEGV);
        ::usleep(20000);
        signal_thread_ready = true;
        ::pthread_join(tid, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = read_all(log);
    const std::string errors = read_all(err);
    EXPECT_EQ(fault_end_mismatch(status, SIGSEGV, errors), "") << errors;
    EXPECT_NE(text.find("Fatal signal 11 (SIGSEGV) in thread "), std::string::npos) << text;
    std::filesystem::remove(log);
    std::filesystem::remove(err);
}

}  // namespace

namespace {

TEST(KmodProcess, TracerRuleOnStatusTexts) {
    struct Case {
        const char* status;
        bool traced;
    } cases[] = {
        {"Name:\tqorin_server\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tqorin_server\nTracerPid:\t4242\nUid:\t0\n", true},
        {"TracerPid:  \t 9", true},
        {"TracerPid:\t", false},         // no value at all
        {"TracerPid:\t-1\n", false},     // the first character after the blanks is no digit 1 to 9
        {"TracerPid:\n\n7\n", true},     // every white space is skipped, newlines too
        {"Name:\tqorin_server\n", false},  // no tag
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qorin_status_has_tracer(c.status), c.traced) << c.status;
}

}  // namespace
