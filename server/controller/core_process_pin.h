// A core daemon's process as the controller holds it. The pid comes from the core's HandShake
// answer on an abstract socket, which any local process could have bound first; before the
// controller publishes or ever signals that pid, the process must show itself as a core daemon of
// ours, and from then on it is reached through a pidfd so that a pid reused by another process after
// the core ended is never signalled.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

// 0 when `pid` is greater than 1, not this process, named "qorin_core" (/proc/<pid>/comm) and owned
// (real and effective uid) by root or by this process's uid; otherwise -1 with the reason in `reason`.
int verify_core_process(pid_t pid, std::string& reason);

// True when a debugger traces `pid` (a TracerPid other than 0 in /proc/<pid>/status); false when
// the file cannot be read or has no such line. The daemon asks it of itself too: under a debugger
// SIGINT stays with the debugger.
bool debuggerIsAttached(pid_t pid);
// The rule on the text of a status file: after "TracerPid:" and any white space, a digit 1 to 9.
bool tracer_attached(std::string_view status);

class CoreProcessPin {
public:
    CoreProcessPin() = default;
    ~CoreProcessPin() { release(); }
    CoreProcessPin(const CoreProcessPin&) = delete;
    CoreProcessPin& operator=(const CoreProcessPin&) = delete;
    CoreProcessPin(CoreProcessPin&& other) noexcept { *this = std::move(other); }
    CoreProcessPin& operator=(CoreProcessPin&& other) noexcept;

    // Verifies `pid` and pins it: 0, or -1 with the reason (nothing is pinned then).
    int pin(pid_t pid, std::string& reason);
    void release();

    pid_t pid() const { return pid_; }
    bool pinned() const { return pid_ > 0; }
    // The pinned process has not ended. Without a pidfd: signal 0 to the pid still succeeds.
    bool exists() const;
    // SIGKILL to the pinned process when it still exists; without a pidfd the pid is verified again
    // first. 0 when sent, -1 otherwise.
    int kill() const;

private:
    pid_t pid_ = 0;
    int pidfd_ = -1;  // -1 where the kernel has no pidfd_open
};

// The process name in /proc/<pid>/comm (at most 31 bytes read, the newline dropped); empty when it
// cannot be read.
std::string process_comm(pid_t pid);
