#include "tests/support/faults.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

volatile uintptr_t s_bad_address = 16;
volatile int s_zero = 0;
volatile int s_one = 1;

}  // namespace

// The undefined-behaviour sanitizer would report the division itself and end the program before
// it faults.
extern "C" __attribute__((noinline, visibility("default"), no_sanitize("undefined"))) void qorin_test_fault(int sig) {
    switch (sig) {
    case SIGSEGV:
        *reinterpret_cast<volatile int*>(s_bad_address) = 1;
        break;
    case SIGBUS: {
        // A page of a file with no bytes behind it.
        const int fd = ::memfd_create("qorin-fault", MFD_CLOEXEC);
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (page != MAP_FAILED) *static_cast<volatile char*>(page) = 1;
        break;
    }
    case SIGFPE:
        s_zero = s_one / s_zero;
        break;
    case SIGILL:
        __builtin_trap();
    default:
        break;
    }
    std::abort();
}

std::string fault_end_mismatch(int wait_status, int sig, const std::string& output) {
#if defined(__SANITIZE_ADDRESS__)
    const bool asan_reports = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
#else
    const bool asan_reports = false;
#endif
    if (wait_status == -1) return "still running";
    if (asan_reports) {
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1 &&
            output.find(std::string("AddressSanitizer: ") + sigabbrev_np(sig)) != std::string::npos)
            return {};
    } else if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == sig) {
        return {};
    }
    return wait_status_text(wait_status);
}

std::string wait_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + " (SIG" + (abbrev != nullptr ? abbrev : "?") + ")" +
           (WCOREDUMP(wait_status) ? ", core dumped" : "");
}
