#include "common/kmod/qorin_signal_thread.h"

#include "common/base/bugcheck.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

std::atomic<int> run_signal_thread{0};
std::atomic<bool> signal_thread_ready{false};

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The signal thread's kernel thread id while it runs; 0 before, -1 once it has ended.
std::atomic<pid_t> s_signal_tid{0};
// Signals forwarded before the signal thread ran, one bit per number.
std::atomic<uint64_t> s_forwarded_early{0};

// Sent as sigqueue sends, so that the fault handler, should it take the signal again (in the signal
// thread itself outside its wait), knows it for one sent from outside and not a fault.
void send_to_thread(pid_t tid, int sig) {
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, sig, &info);
}

void* signal_thread_main(void* set) {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    s_signal_tid = self;
    // A signal forwarded before the id was known waits for sigwait like any other.
    const uint64_t early = s_forwarded_early.exchange(0);
    for (int sig = 1; sig < 64; ++sig)
        if ((early & (uint64_t{1} << sig)) != 0) send_to_thread(self, sig);
    void* result = signal_handler_thread(set);
    s_signal_tid = -1;
    return result;
}

}  // namespace

int qorin_block_signals(const sigset_t* set) {
    sigset_t blocked = *set;
    for (int sig : FAULT_SIGNALS) sigdelset(&blocked, sig);
    return ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

int qorin_signal_wait(const sigset_t* set, int* sig) {
    const int rc = ::sigwait(set, sig);
    sigset_t faults;
    sigemptyset(&faults);
    for (int f : FAULT_SIGNALS) sigaddset(&faults, f);
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    return rc;
}

int start_signal_thread(pthread_t* tid, sigset_t* set) {
    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any thread
    int rc = qorin_block_signals(set);
    if (rc != 0) {
        spdlog::error("Unable to setup signal set: {}", rc);
        return rc;
    }
    run_signal_thread = 1;
    rc = ::pthread_create(tid, nullptr, signal_thread_main, set);
    if (rc != 0) {
        run_signal_thread = 0;
        spdlog::error("Unable to create signal thread: {}", rc);
        return rc;
    }
    pthread_t thread = *tid;
    g_shutdown_cleaner->add([thread] {
        signal_thread_ready = true;
        run_signal_thread = 0;
        ::pthread_join(thread, nullptr);
    });
    return 0;
}

void qorin_signal_thread_forward(int sig, void* ucontext) {
    if (sig <= 0 || sig >= 64) return;
    const uint64_t bit = uint64_t{1} << sig;
    pid_t tid = s_signal_tid.load();
    if (tid == 0) {
        s_forwarded_early.fetch_or(bit);
        // The thread may have looked at the early signals just before they were marked.
        tid = s_signal_tid.load();
        if (tid <= 0 || (s_forwarded_early.fetch_and(~bit) & bit) == 0) return;
    }
    if (tid < 0) return;
    if (tid == static_cast<pid_t>(::syscall(SYS_gettid))) {
        // Taken by the signal thread itself outside its wait: blocked from the handler's return on,
        // the signal stays pending until the next wait (which unblocks it again) instead of coming
        // straight back here.
        sigaddset(&static_cast<ucontext_t*>(ucontext)->uc_sigmask, sig);
    }
    send_to_thread(tid, sig);
}
