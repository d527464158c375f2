#include "common/kmod/qorin_crash_report.h"

#include "common/kmod/qorin_signal_thread.h"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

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
// The faults a read of memory that is not there makes: unblocked while the reporting thread reads.
constexpr int READ_FAULTS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// What the handler reads, prepared by the set-up: it may neither allocate nor lock.
char s_name[64];
char s_log_path[PATH_MAX];
int s_log_fd = -1;  // the log file as it was at the set-up, should it not open again at the fault
long s_utc_offset = 0;  // seconds east of UTC at the set-up, so the time reads as the log's others
struct sigaction s_previous[NSIG];
// The thread that reports; a second faulting thread waits for the end that report brings.
std::atomic<pid_t> s_reporting{0};

// The reporting thread reads memory that may not be there (the faulting pc, the return address at
// the stack pointer, the frames the unwinder walks): a fault of such a read jumps back to where the
// read began instead of ending the process, so the report goes on and the process still ends by its
// own signal. Only the reporting thread sets these, inside its handler.
sigjmp_buf s_read_escape;
volatile sig_atomic_t s_reading = 0;
volatile uintptr_t s_read_fault_address = 0;

// Set while the handler found at the set-up runs, called from ours.
volatile sig_atomic_t s_chaining = 0;

// The stack as far as the walk got: a fault that cuts it short leaves what it found.
void* s_frames[MAX_FRAMES];
volatile int s_frame_count = 0;
// The first frame the signal interrupted; the handler's own frames come before it.
volatile int s_interrupted_frame = -1;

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

// Runs `read` where a fault of the calling thread ends the read instead of the process: false when
// it faulted. The handler's mask blocks the faults; they are unblocked for the read alone.
template <typename Read>
bool read_guarded(Read&& read) {
    if (sigsetjmp(s_read_escape, 1) != 0) return false;  // the mask of the set-up is back
    sigset_t faults;
    sigemptyset(&faults);
    for (const int f : READ_FAULTS) sigaddset(&faults, f);
    s_reading = 1;
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    read();
    ::pthread_sigmask(SIG_BLOCK, &faults, nullptr);
    s_reading = 0;
    return true;
}

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void*) {
    if (s_frame_count >= MAX_FRAMES) return _URC_END_OF_STACK;
    int interrupted = 0;
    const _Unwind_Ptr ip = _Unwind_GetIPInfo(context, &interrupted);
    if (interrupted != 0 && s_interrupted_frame < 0) s_interrupted_frame = s_frame_count;
    s_frames[s_frame_count] = reinterpret_cast<void*>(ip);
    s_frame_count = s_frame_count + 1;
    return _URC_NO_REASON;
}

// Where the walk starts: at the pc, or at its caller when there is no instruction at the pc (a call
// through a null or wild function pointer, a smashed return address: the fetch faulted or the pc
// cannot be read): the unwinder would find nothing to go on from there, and the call left the
// caller's return address at the stack pointer. The signal frame's context is what the unwinder
// reads, so the caller's pc and stack pointer are put there for the walk and the context is put
// back afterwards. A caller that is no code the walk could read (none at all, or an address that
// cannot be read) is no start: the unwinder would stop in the reporter's own frames.
enum class NoStart { NONE, STACK_UNREADABLE, RETURN_ZERO, RETURN_UNREADABLE };

struct WalkStart {
    bool from_caller = false;
    NoStart no_start = NoStart::NONE;
    uintptr_t pc = 0;
    uintptr_t sp = 0;
    uintptr_t caller = 0;
};

WalkStart start_walk(int sig, const siginfo_t* info, void* ucontext) {
    WalkStart start;
#if defined(__x86_64__)
    if (ucontext == nullptr) return start;
    greg_t* regs = static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs;
    start.pc = static_cast<uintptr_t>(regs[REG_RIP]);
    start.sp = static_cast<uintptr_t>(regs[REG_RSP]);
    bool unreadable = sig == SIGSEGV && info != nullptr && info->si_code > 0 &&
                      reinterpret_cast<uintptr_t>(info->si_addr) == start.pc;
    if (!unreadable) unreadable = !read_guarded([&] { (void)*reinterpret_cast<const volatile uint8_t*>(start.pc); });
    if (!unreadable) return start;
    start.from_caller = true;
    uintptr_t caller = 0;
    if (!read_guarded([&] { caller = *reinterpret_cast<const volatile uintptr_t*>(start.sp); })) {
        start.no_start = NoStart::STACK_UNREADABLE;
        return start;
    }
    start.caller = caller;
    if (caller == 0) {
        start.no_start = NoStart::RETURN_ZERO;
        return start;
    }
    // The unwinder reads the code at the caller's pc where it finds no unwind rule for it.
    if (!read_guarded([&] { (void)*reinterpret_cast<const volatile uint8_t*>(caller); })) {
        start.no_start = NoStart::RETURN_UNREADABLE;
        return start;
    }
    regs[REG_RIP] = static_cast<greg_t>(caller);
    regs[REG_RSP] = static_cast<greg_t>(start.sp + sizeof(uintptr_t));
#else
    (void)sig;
    (void)info;
    (void)ucontext;
#endif
    return start;
}

void end_walk(const WalkStart& start, void* ucontext) {
#if defined(__x86_64__)
    if (!start.from_caller || start.no_start != NoStart::NONE) return;
    greg_t* regs = static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs;
    regs[REG_RIP] = static_cast<greg_t>(start.pc);
    regs[REG_RSP] = static_cast<greg_t>(start.sp);
#else
    (void)start;
    (void)ucontext;
#endif
}

void write_line(const Line& line, int log_fd) {
    if (log_fd >= 0) line.write_to(log_fd);
    line.write_to(STDERR_FILENO);
}

void report(int sig, const siginfo_t* info, bool sent, pid_t self, void* ucontext) {
    // Opened again: the rotating log may have moved the file that was open at the set-up.
    const int reopened = s_log_path[0] != '\0' ? ::open(s_log_path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    const int log_fd = reopened >= 0 ? reopened : s_log_fd;

    // What happened comes first, before anything that reads memory the fault may have broken.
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
    write_line(what, log_fd);

    const WalkStart start = start_walk(sig, info, ucontext);
    s_frame_count = 0;
    s_interrupted_frame = -1;
    s_read_fault_address = 0;
    bool whole = true;
    if (start.no_start == NoStart::NONE) whole = read_guarded([] { _Unwind_Backtrace(collect_frame, nullptr); });
    end_walk(start, ucontext);
    // Only the interrupted thread's frames are its stack: those before the signal's frame are the
    // reporter's own, and a walk that never reached it found none of the thread's.
    const int first = s_interrupted_frame;
    int count = first >= 0 ? s_frame_count - first : 0;
    // The unwinder ends a thread's stack with a null address above its start routine.
    if (count > 1 && s_frames[first + count - 1] == nullptr) --count;

    Line head;
    head.prefix().text("Stack of thread ").dec(static_cast<uint64_t>(self));
    if (start.from_caller) head.text(" from the caller of ").hex(start.pc).text(" (no instruction there)");
    Line tail;
    if (first < 0) {
        head.text(" cannot be walked: ");
        switch (start.no_start) {
        case NoStart::STACK_UNREADABLE:
            head.text("the stack pointer is ").hex(start.sp).text(", which cannot be read");
            break;
        case NoStart::RETURN_ZERO:
            head.text("the return address at the stack pointer is 0x0: no caller to start from");
            break;
        case NoStart::RETURN_UNREADABLE:
            head.text("the return address at the stack pointer is ").hex(start.caller).text(", which cannot be read");
            break;
        case NoStart::NONE:
            head.text(whole ? "the walk found no frame of the thread" : "reading it faulted");
            if (!whole && s_read_fault_address != 0) head.text(" at address ").hex(s_read_fault_address);
            break;
        }
        head.text("\n");
    } else {
        head.text(", innermost first:\n");
        if (!whole) {
            tail.prefix().text("Stack of thread ").dec(static_cast<uint64_t>(self)).text(" ends here: reading it faulted");
            if (s_read_fault_address != 0) tail.text(" at address ").hex(s_read_fault_address);
            tail.text("\n");
        }
    }
    for (const int fd : {log_fd, static_cast<int>(STDERR_FILENO)}) {
        if (fd < 0) continue;
        head.write_to(fd);
        if (count > 0) ::backtrace_symbols_fd(s_frames + first, count, fd);
        tail.write_to(fd);
    }
    if (reopened >= 0) ::close(reopened);
}

// A sanitizer's handler found at the set-up prints its own report and ends the process. It runs
// with the mask the kernel would give it, so that a fault inside its report (its own stack walk of a
// bad frame) reaches it again, through ours, instead of ending the process at once: a sanitizer
// that takes the signal again (SA_NODEFER) says so and ends as it ends a report.
void chain(int sig, siginfo_t* info, void* ucontext) {
    const struct sigaction& previous = s_previous[sig];
    const bool with_info = (previous.sa_flags & SA_SIGINFO) != 0;
    if (with_info ? previous.sa_sigaction == nullptr || previous.sa_sigaction == on_fatal_signal
                  : previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN || previous.sa_handler == nullptr)
        return;
    sigset_t own;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &own);
    sigset_t mask = ucontext != nullptr ? static_cast<ucontext_t*>(ucontext)->uc_sigmask : own;
    sigorset(&mask, &mask, &previous.sa_mask);
    if ((previous.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, sig);
    s_chaining = 1;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (with_info)
        previous.sa_sigaction(sig, info, ucontext);
    else
        previous.sa_handler(sig);
    ::pthread_sigmask(SIG_SETMASK, &own, nullptr);
    s_chaining = 0;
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
        if (none == self) {
            // A read of the report faulted: the read ends, the report goes on.
            if (s_reading != 0) {
                s_reading = 0;
                s_read_fault_address =
                    info != nullptr && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
                siglongjmp(s_read_escape, 1);
            }
            // A fault inside the chained handler's report is that handler's to report.
            if (s_chaining != 0) chain(sig, info, ucontext);
            // This thread already reports (an abort inside a chained handler): end now.
            end_by(sig);
            return;
        }
        for (;;) ::pause();
    }
    report(sig, info, sent, self, ucontext);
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
    // The calls of the handler bound here, so that its first walk and symbol lookup need no binding.
    _Unwind_Backtrace([](_Unwind_Context*, void*) { return _URC_END_OF_STACK; }, nullptr);
    ::backtrace_symbols_fd(s_frames, 0, -1);

    struct sigaction act {};
    act.sa_sigaction = on_fatal_signal;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    // A second fatal signal in the reporting thread is blocked but while the report reads memory.
    for (const FatalSignal& f : FATAL_SIGNALS) sigaddset(&act.sa_mask, f.sig);
    for (const FatalSignal& f : FATAL_SIGNALS) {
        struct sigaction previous {};
        if (::sigaction(f.sig, &act, &previous) != 0) return -errno;
        const bool ours = (previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == on_fatal_signal;
        if (!ours) s_previous[f.sig] = previous;
    }
    return 0;
}
