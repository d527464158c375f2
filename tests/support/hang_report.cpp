/*
 * Runs a watcher thread beside a test; it sleeps on a condition variable until the test ends or
 * the given time passes, and only in the second case writes a report to stderr. The destructor
 * sets a flag under the mutex, wakes the watcher and joins it, so a report under way finishes
 * before the members it reads are destroyed. The hang and failure reports share the gathering of
 * log tails; the hang report adds child processes from /proc and, through gdb, thread stacks. A
 * file that cannot be opened reads as empty.
 */
#include "tests/support/hang_report.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace {

constexpr size_t TAIL_LINES = 40;

std::deque<std::string> last_lines(const std::filesystem::path& path, size_t count) {
    std::ifstream in(path);
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        // Dropping the oldest line at once keeps at most count + 1 lines in memory, however long
        // the log is.
        if (lines.size() > count) lines.pop_front();
    }
    return lines;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The processes this test started, with their state and what they wait in (a child stuck in the
// kernel shows "D" and its wait channel).
std::string children_states() {
    std::string text;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_line(entry.path().string() + "/stat");
        // The name in parentheses may itself hold spaces or ")", so the last ")" ends it: "12 (a)
        // b) S 7" leaves " S 7", state S and parent 7.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After "pid (comm) ": the state, then the parent's pid.
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        // Only direct children match; a grandchild has another parent pid and is not listed.
        if (!(rest >> state >> ppid) || ppid != self) continue;
        std::string cmdline = read_line(entry.path().string() + "/cmdline");
        // The kernel separates the arguments with NUL bytes, which would end the text early when
        // it is printed as a C string.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        text += entry.path().filename().string() + " " + state + " wchan=" +
                read_line(entry.path().string() + "/wchan") + " " + cmdline.substr(0, 200) + "\n";
    }
    return text;
}

}  // namespace

HangReport::HangReport(std::string test, std::string root, std::chrono::seconds after)
    : test_(std::move(test)), root_(std::move(root)) {
    watch_ = std::thread([this, after] {
        std::unique_lock<std::mutex> held(lock_);
        // Returns the predicate's value: true when the test ended in time, false at the time-out.
        // A spurious wake-up just goes on waiting.
        if (ended_.wait_for(held, after, [this] { return done_; })) return;
        // Released so that the destructor can set done_ while the report is being written; it then
        // waits in join().
        held.unlock();
        report();
    });
}

HangReport::~HangReport() {
    {
        std::lock_guard<std::mutex> held(lock_);
        done_ = true;
    }
    ended_.notify_all();
    watch_.join();
}

std::string HangReport::logs_text(const std::string& heading) const {
    // The daemons' logs and each program's output (SPDK applications, fio, the installer), in a
    // fixed order.
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const std::string& dir : {root_ + "/var/log/qorin", root_}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file(ec) && (ext == ".log" || ext == ".out" || ext == ".err"))
                files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
    std::string text = heading + "; the last lines of " + root_ + "'s logs and program outputs follow\n";
    for (const auto& path : files) {
        text += "---- " + path.string() + "\n";
        for (const std::string& line : last_lines(path, TAIL_LINES)) text += line + "\n";
    }
    return text;
}

void HangReport::report_failure(const std::string& daemons) const {
    const std::string text =
        logs_text("[ FAILED?  ] " + test_ + " failed") + "---- the machine's daemons\n" + daemons;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void HangReport::report() const {
    std::string text = logs_text("[ HANG?    ] " + test_ + " is still running near its time-out");
    text += "---- the test's child processes\n" + children_states();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    // Where each of the test's own threads waits, where a debugger is at hand.
    if (std::filesystem::exists("/usr/bin/gdb")) {
        std::fputs("---- the test's threads\n", stderr);
        std::fflush(stderr);
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // gdb runs as a descendant of the process it attaches to, which Yama's restricted ptrace
        // mode refuses without the prctl above. The order of redirections matters: stdout first
        // takes the real stderr, then gdb's own stderr is dropped. The 20-second limit bounds how
        // long this can delay the destructor.
        const std::string command = "timeout 20 /usr/bin/gdb -q -batch -p " + std::to_string(::getpid()) +
                                    " -ex 'thread apply all bt' 1>&2 2>/dev/null";
        [[maybe_unused]] const int rc = std::system(command.c_str());
    }
}
