// The SPDK application that serves a drive group, as the group holds it for the one thing it may do
// to it: kill it when it stops answering. Its pid comes from word 1 of the SPDK page, which the
// application itself maps writable, so the pid is pinned with a pidfd when the application takes
// the group over, and a kill goes only through that pidfd while word 1 still names the same pid:
// a pid rewritten in the page, or reused by another process after the application ended, is
// never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>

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
    // SIGKILL through the pidfd when `current_pid` (word 1 now) is still the pinned pid and the
    // process exists, then waits at most `wait` for it to end. 0 when sent, -1 otherwise.
    int kill(pid_t current_pid, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
};
