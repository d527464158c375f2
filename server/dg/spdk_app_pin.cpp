#include "server/dg/spdk_app_pin.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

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

int SpdkAppPin::kill(std::chrono::milliseconds wait) const {
    if (pidfd_ < 0 || !exists()) return -1;
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) return -1;
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
    return 0;
}

pid_t spdk_innermost_pid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        long last = -1;
        for (long v; fields >> v;) last = v;
        return last > 0 && last <= INT_MAX ? static_cast<pid_t>(last) : pid;
    }
    return pid;
}

pid_t spdk_find_asker(pid_t asked, const std::vector<int32_t>& openers) {
    std::vector<int32_t> distinct(openers);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    pid_t found = -ESRCH;
    for (int32_t opener : distinct) {
        if (opener <= 0) continue;
        if (opener != asked && spdk_innermost_pid(opener) != asked) continue;
        if (found > 0) return -ENOTUNIQ;
        found = opener;
    }
    return found;
}

bool spdk_holds_device(pid_t pid, const std::string& dev_path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool held = false;
    char target[PATH_MAX];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (dev_path == target) {
            held = true;
            break;
        }
    }
    ::closedir(d);
    return held;
}
