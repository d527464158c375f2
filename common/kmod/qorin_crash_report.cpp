#include "common/kmod/qorin_crash_report.h"

#include "common/kmod/qorin_signal_thread.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

struct FatalSignal {
    int sig;
    const char* name;
};
constexpr FatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};
constexpr int MAX_FRAMES = 64;

// What the handler reads, prepared by the set-up: it may neither allocate nor lock.
char s_name[64];
char s_log_path[PATH_MAX];
int s_log_fd = -1;  // the log file as it was at the set-up, should it not open again at the fault
long s_utc_offset = 0;  // seconds east of UTC at the set-up, so the time reads as the log's others
struct sigaction s_previous[NSIG];
// The thread that reports; a second faulting thread waits for the end that report brings.
std::atomic<pid_t> s_reporting{0};

void on_fatal_signal(int sig, siginfo_t* info, void* ucontext);

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// One line built in place.
class Line {
public:
    Line& text(const char* s) {
        while (*s != '\0' && len_ < sizeof(buf_)) buf_[len_++] = *s++;
        return *this;
    }
    Line& dec(uint64_t v, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 || n < width);
        while (n > 0 && len_ < sizeof(buf_)) buf_[len_++] = digits[--n];
        return *this;
    }
    Line& sdec(int64_t v) {
        if (v < 0) text("-");
        return dec(v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v));
    }
    Line& hex(uint64_t v) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        text("0x");
        while (n > 0 && len_ < sizeof(buf_)) buf_[len_++] = digits[--n];
        return *this;
    }
    // spdlog's pattern: "[%Y-%m-%d %H:%M:%S.%e] [name] [critical] ".
    Line& prefix() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const int64_t local = static_cast<int64_t>(now.tv_sec) + s_utc_offset;
        int64_t days = local / 86400;
        int64_t secs = local % 86400;
        if (secs < 0) {
            secs += 86400;
            --days;
        }
        // Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
        days += 719468;
        const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
        const auto doe = static_cast<uint64_t>(days - era * 146097);
        const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const uint64_t mp = (5 * doy + 2) / 153;
        const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
        const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
        const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
        text("[").sdec(year).text("-").dec(month, 2).text("-").dec(day, 2).text(" ");
        const auto s = static_cast<uint64_t>(secs);
        dec(s / 3600, 2).text(":").dec(s / 60 % 60, 2).text(":").dec(s % 60, 2);
        text(".").dec(static_cast<uint64_t>(now.tv_nsec) / 1000000, 3).text("]");
        return text(" [").text(s_name).text("] [critical] ");
    }
    void write_to(int fd) const {
        size_t done = 0;
        while (done < len_) {
            const ssize_t n = ::write(fd, buf_ + done, len_ - done);
            if (n <= 0 && errno != EINTR) return;
            if (n > 0) done += static_cast<size_t>(n);
        }
    }

private:
    char buf_[512];
    size_t len_ = 0;
};

const char* signal_name(int sig) {
    for (const FatalSignal& f : FATAL_SIGNALS)
        if (f.sig == sig) return f.name;
    return "?";
}

void report(int sig, const siginfo_t* info, bool sent, pid_t self) {
    Line what;
    what.prefix().text("Fatal signal ").dec(static_cast<uint64_t>(sig)).text(" (").text(signal_name(sig)).text(")");
    if (sent) {
        what.text(" sent by pid ").dec(static_cast<uint64_t>(info->si_pid));
    } else {
        char thread_name[17] = {};
        ::prctl(PR_GET_NAME, thread_name);
        what.text(" in thread ").dec(static_cast<uint64_t>(self)).text(" (").text(thread_name).text(")");
        if (info != nullptr) what.text(": code ").sdec(info->si_code);
        // Codes above 0 come from the kernel, with the address that faulted.
        if (info != nullptr && info->si_code > 0) what.text(", address ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    what.text("\n");
    Line stack;
    stack.prefix().text("Stack of thread ").dec(static_cast<uint64_t>(self)).text(", innermost first:\n");
    void* frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);

    // Opened again: the rotating log may have moved the file that was open at the set-up.
    const int reopened = s_log_path[0] != '\0' ? ::open(s_log_path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    for (const int fd : {reopened >= 0 ? reopened : s_log_fd, STDERR_FILENO}) {
        if (fd < 0) continue;
        what.write_to(fd);
        stack.write_to(fd);
        ::backtrace_symbols_fd(frames, count, fd);
    }
    if (reopened >= 0) ::close(reopened);
}

// A sanitizer's handler found at the set-up prints its own report and ends the process.
void chain(int sig, siginfo_t* info, void* ucontext) {
    const struct sigaction& previous = s_previous[sig];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr && previous.sa_sigaction != on_fatal_signal)
            previous.sa_sigaction(sig, info, ucontext);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
    }
}

// The default action from here: a fault would repeat on return, an abort would not, so the signal
// is sent again either way and taken as the handler returns.
void end_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), own_tid(), sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* ucontext) {
    const int saved_errno = errno;
    const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
    if (sent && (sig == SIGSEGV || sig == SIGABRT)) {
        qorin_signal_thread_forward(sig, ucontext);
        errno = saved_errno;
        return;
    }
    const pid_t self = own_tid();
    pid_t none = 0;
    if (!s_reporting.compare_exchange_strong(none, self)) {
        // This thread already reports (an abort inside a chained handler): end now.
        if (none == self) {
            end_by(sig);
            return;
        }
        for (;;) ::pause();
    }
    report(sig, info, sent, self);
    chain(sig, info, ucontext);
    end_by(sig);
}

}  // namespace

int qorin_crash_report_setup(const std::string& name, const std::string& log_path) {
    const size_t name_len = std::min(name.size(), sizeof(s_name) - 1);
    std::memcpy(s_name, name.data(), name_len);
    s_name[name_len] = '\0';
    s_log_path[0] = '\0';
    if (log_path.size() < sizeof(s_log_path)) std::memcpy(s_log_path, log_path.c_str(), log_path.size() + 1);
    if (s_log_fd >= 0) ::close(s_log_fd);
    s_log_fd = s_log_path[0] != '\0' ? ::open(s_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    const time_t now = ::time(nullptr);
    tm local{};
    if (::localtime_r(&now, &local) != nullptr) s_utc_offset = local.tm_gmtoff;
    // The first backtrace loads the unwinder, which allocates: never in the handler.
    void* warm[2];
    ::backtrace(warm, 2);

    struct sigaction act {};
    act.sa_sigaction = on_fatal_signal;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    // A second fatal signal in the reporting thread is blocked, which ends the process at once.
    for (const FatalSignal& f : FATAL_SIGNALS) sigaddset(&act.sa_mask, f.sig);
    for (const FatalSignal& f : FATAL_SIGNALS) {
        struct sigaction previous {};
        if (::sigaction(f.sig, &act, &previous) != 0) return -errno;
        const bool ours = (previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == on_fatal_signal;
        if (!ours) s_previous[f.sig] = previous;
    }
    return 0;
}
