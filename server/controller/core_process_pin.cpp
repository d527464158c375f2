#include "server/controller/core_process_pin.h"

#include "common/kmod/qorin_daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Up to `max` bytes of a /proc file; empty when it cannot be read.
std::string read_proc(pid_t pid, const char* name, size_t max) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/%s", static_cast<unsigned>(pid), name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string data(max, '\0');
    ssize_t n = ::read(fd, data.data(), max);
    ::close(fd);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

bool uid_allowed(uid_t uid) { return uid == 0 || uid == ::getuid(); }

}  // namespace

std::string process_comm(pid_t pid) {
    std::string comm = read_proc(pid, "comm", 31);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

int verify_core_process(pid_t pid, std::string& reason) {
    if (pid <= 1) {
        reason = "not a core process id";
        return -1;
    }
    if (pid == ::getpid()) {
        reason = "the management daemon's own pid";
        return -1;
    }
    const std::string comm = process_comm(pid);
    if (comm != "qorin_core") {
        reason = comm.empty() ? "no such process" : "process named " + comm;
        return -1;
    }
    std::istringstream status(read_proc(pid, "status", 4095));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        long real = -1, effective = -1;
        ids >> real >> effective;
        if (real < 0 || effective < 0) break;
        if (!uid_allowed(static_cast<uid_t>(real)) || !uid_allowed(static_cast<uid_t>(effective))) {
            reason = "owned by uid " + std::to_string(real);
            return -1;
        }
        return 0;
    }
    reason = "owner unknown";
    return -1;
}

bool debuggerIsAttached(pid_t pid) { return tracer_attached(read_proc(pid, "status", 4095)); }

// One rule for both daemons: the core daemon's signal set uses it too.
bool tracer_attached(std::string_view status) { return qorin_status_has_tracer(status); }

CoreProcessPin& CoreProcessPin::operator=(CoreProcessPin&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        other.pid_ = 0;
        other.pidfd_ = -1;
    }
    return *this;
}

int CoreProcessPin::pin(pid_t pid, std::string& reason) {
    release();
    if (verify_core_process(pid, reason) != 0) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno != ENOSYS) {
        reason = "no such process";
        return -1;
    }
    // The pidfd may name a process that took the pid between the check and the open: check again.
    if (fd >= 0 && verify_core_process(pid, reason) != 0) {
        ::close(fd);
        return -1;
    }
    pid_ = pid;
    pidfd_ = fd;
    return 0;
}

void CoreProcessPin::release() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
}

bool CoreProcessPin::exists() const {
    if (pid_ <= 0) return false;
    if (pidfd_ >= 0) {
        // A pidfd becomes readable when its process has ended, zombie or reaped.
        pollfd p{pidfd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    return ::kill(pid_, 0) == 0;
}

int CoreProcessPin::kill() const {
    if (!exists()) return -1;
    if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 ? 0 : -1;
    std::string reason;
    if (verify_core_process(pid_, reason) != 0) return -1;
    return ::kill(pid_, SIGKILL) == 0 ? 0 : -1;
}
