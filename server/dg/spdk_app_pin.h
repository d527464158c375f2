// The SPDK application that serves a drive group, as the group holds it for the one thing it may do
// to it: kill it when it stops answering. The application is pinned with a pidfd when it takes the
// group over, and a kill goes only through that pidfd: a pid reused by another process after the
// application ended is never signalled.
//
// Which process asked: the takeover request names the asker by its pid in its own PID namespace
// (a container's application may be pid 1 there), the kernel side lists the SPDK device's openers
// by their pids as the daemon sees them; the asker is the one opener whose pid, or pid in its own
// innermost namespace, is the one named.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class SpdkAppPin {
public:
    SpdkAppPin() = default;
    ~SpdkAppPin() { release(); }
    SpdkAppPin(const SpdkAppPin&) = delete;
    SpdkAppPin& operator=(const SpdkAppPin&) = delete;

    // Pins `pid`: 0, or -1 (nothing pinned) for a pid of 1 or less, this process's own, or one that
    // names no process.
    int pin(pid_t pid);
    void release();

    pid_t pid() const { return pid_; }
    // The pinned process has not ended (a zombie has ended).
    bool exists() const;
    // SIGKILL through the pidfd when the process exists, then waits at most `wait` for it to end.
    // 0 when sent, -1 otherwise.
    int kill(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

// The opener (pid as this process sees it) that asked as `asked`: the one among `openers` whose pid
// is `asked` or whose pid in its own innermost PID namespace is `asked`. -ESRCH when none does,
// -ENOTUNIQ when several distinct openers do (two containers' pid 1, or a container's pid that is
// also a host process's), so that no guess pins the wrong one.
pid_t spdk_find_asker(pid_t asked, const std::vector<int32_t>& openers);

// The innermost-namespace pid of `pid` from /proc/<pid>/status ("NSpid:"); `pid` itself where the
// system lists no NSpid, -1 when the process cannot be read.
pid_t spdk_innermost_pid(pid_t pid);

// Whether process `pid` holds the device `dev_path` open (read from /proc/<pid>/fd).
bool spdk_holds_device(pid_t pid, const std::string& dev_path);
