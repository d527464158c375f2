// A library preloaded into a program of the build to make it fault in a thread of its own, as a bug
// would: with QORIN_TEST_FAULT naming the signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or a
// frame the stack walk cannot read (NULL_CALL, UNMAPPED_CALL, ...: bad_frame_name in faults.h) a thread
// waits until the file QORIN_TEST_FAULT_FILE exists, takes the signal mask the program's main thread
// gives the threads it starts, and then faults (abort() for SIGABRT). The program itself carries
// nothing for it.
#include "tests/support/faults.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace {

// Plain data: the constructor below may run before the file's C++ objects are initialised.
int s_signal = 0;     // the signal to fault with, or 0
int s_bad_frame = 0;  // else the frame to fault in
char s_trigger[4096];

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The main thread's blocked signals, from its status; empty when it cannot be read.
sigset_t main_thread_mask_now() {
    sigset_t mask;
    sigemptyset(&mask);
    std::ifstream status("/proc/self/task/" + std::to_string(::getpid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const uint64_t bits = std::stoull(line.substr(7), nullptr, 16);
        for (int sig = 1; sig <= 64; ++sig)
            if ((bits >> (sig - 1) & 1) != 0) sigaddset(&mask, sig);
    }
    return mask;
}

// The mask the main thread gives the threads it starts. While it starts one it blocks every signal
// for a moment, the faults too, which no thread it starts keeps: that mask is read again, for up to
// a second, as a program that blocks them for good still shows it then.
sigset_t main_thread_mask() {
    sigset_t mask = main_thread_mask_now();
    for (int i = 0; i < 100; ++i) {
        bool blocks_faults = false;
        for (const int sig : FAULT_SIGNALS) blocks_faults = blocks_faults || sigismember(&mask, sig) == 1;
        if (!blocks_faults) break;
        ::usleep(10000);
        mask = main_thread_mask_now();
    }
    return mask;
}

void* fault_thread(void*) {
    ::prctl(PR_SET_NAME, "qorin_fault");
    while (::access(s_trigger, F_OK) != 0) ::usleep(10000);
    sigset_t mask = main_thread_mask();
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (s_bad_frame != 0) qorin_test_bad_frame(s_bad_frame);
    qorin_test_fault(s_signal);
    return nullptr;
}

// QORIN_TEST_FAULT's value into s_signal or s_bad_frame; false when it names neither.
bool fault_named(const char* name) {
    const std::pair<const char*, int> signals[] = {
        {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGFPE", SIGFPE}, {"SIGILL", SIGILL}, {"SIGABRT", SIGABRT}};
    for (const auto& [text, sig] : signals)
        if (std::strcmp(name, text) == 0) s_signal = sig;
    for (const int kind : BAD_FRAMES)
        if (std::strcmp(name, bad_frame_name(kind)) == 0) s_bad_frame = kind;
    return s_signal != 0 || s_bad_frame != 0;
}

__attribute__((constructor)) void start_fault_thread() {
    const char* name = std::getenv("QORIN_TEST_FAULT");
    const char* trigger = std::getenv("QORIN_TEST_FAULT_FILE");
    if (name == nullptr || trigger == nullptr || std::strlen(trigger) >= sizeof(s_trigger) || !fault_named(name))
        return;
    std::strcpy(s_trigger, trigger);
    // The programs this one starts stay as they are.
    for (const char* var : {"LD_PRELOAD", "QORIN_TEST_FAULT", "QORIN_TEST_FAULT_FILE"}) ::unsetenv(var);
    // Until it faults the thread takes no signal the program means for its own threads; faults it
    // could make itself are never blocked, as in every thread of the daemons.
    sigset_t all, before;
    sigfillset(&all);
    for (int sig : FAULT_SIGNALS) sigdelset(&all, sig);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, fault_thread, nullptr) == 0) ::pthread_detach(thread);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
