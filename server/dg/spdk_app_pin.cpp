#include "server/dg/spdk_app_pin.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

int SpdkAppPin::pin(pid_t pid) {
    release();
    if (pid <= 1 || pid == ::getpid()) return -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -1;
    pid_ = pid;
    pidfd_ = fd;
    return 0;
}

void SpdkAppPin::release() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
}

bool SpdkAppPin::exists() const {
    if (pidfd_ < 0) return false;
    // A pidfd becomes readable once its process has ended.
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

int SpdkAppPin::kill(pid_t current_pid, std::chrono::milliseconds wait) const {
    if (pidfd_ < 0 || current_pid != pid_ || !exists()) return -1;
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) return -1;
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
    return 0;
}
