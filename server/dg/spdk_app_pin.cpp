#include "server/dg/spdk_app_pin.h"

#include "common/kmod/qorin_spdk_page.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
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

pid_t spdk_innermost_pid(pid_t pid) { return qorin_spdk_innermost_pid(pid); }

pid_t spdk_find_asker(pid_t asked, uint32_t pidns, const std::vector<int32_t>& candidates) {
    std::vector<int32_t> distinct(candidates);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    pid_t found = -ESRCH;
    for (int32_t candidate : distinct) {
        if (candidate <= 0) continue;
        const bool named = pidns != 0 ? spdk_innermost_pid(candidate) == asked && qorin_spdk_pidns_of(candidate) == pidns
                                      : candidate == asked || spdk_innermost_pid(candidate) == asked;
        if (!named) continue;
        if (found > 0) return -ENOTUNIQ;
        found = candidate;
    }
    return found;
}

namespace {

// The device number of a socket's file as socket diagnostics give it: the kernel's own encoding.
bool same_device(uint32_t kernel_dev, dev_t dev) {
    return (kernel_dev >> 20) == major(dev) && (kernel_dev & 0xfffffu) == minor(dev);
}

// The inodes of the sockets connected to the socket file (dev, ino): the peers of the connections its
// listener accepted, which carry the listener's file. Empty where the kernel cannot be asked.
std::set<uint64_t> sockets_connected_to(dev_t dev, ino_t ino) {
    std::set<uint64_t> peers;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return peers;
    struct {
        nlmsghdr header;
        unix_diag_req req;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.req.sdiag_family = AF_UNIX;
    request.req.udiag_states = 1u << TCP_ESTABLISHED;
    request.req.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_PEER;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request))) {
        ::close(fd);
        return peers;
    }
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
            int attrs = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(*msg)));
            bool ours = false;
            uint32_t peer = 0;
            for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
                if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
                    unix_diag_vfs vfs{};
                    std::memcpy(&vfs, RTA_DATA(a), sizeof(vfs));
                    ours = vfs.udiag_vfs_ino == static_cast<uint32_t>(ino) && same_device(vfs.udiag_vfs_dev, dev);
                } else if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(peer)) {
                    std::memcpy(&peer, RTA_DATA(a), sizeof(peer));
                }
            }
            if (ours && peer != 0) peers.insert(peer);
        }
    }
    ::close(fd);
    return peers;
}

}  // namespace

SpdkDeviceHolders::SpdkDeviceHolders(const std::string& dev_path) {
    struct stat st{};
    if (::stat(dev_path.c_str(), &st) != 0) return;
    if (S_ISCHR(st.st_mode)) {
        chr_ = true;
        rdev_ = st.st_rdev;
    } else if (S_ISSOCK(st.st_mode)) {
        peers_ = sockets_connected_to(st.st_dev, st.st_ino);
    }
}

bool SpdkDeviceHolders::held_by(pid_t pid) const {
    if (pid <= 0 || (!chr_ && peers_.empty())) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool held = false;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string fd_path = dir + "/" + e->d_name;
        if (chr_) {
            // The descriptor's own file, wherever the process found the device node.
            struct stat st{};
            held = ::stat(fd_path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev_;
        } else {
            const ssize_t n = ::readlink(fd_path.c_str(), target, sizeof(target) - 1);
            unsigned long long inode = 0;
            if (n > 0) {
                target[n] = '\0';
                held = std::sscanf(target, "socket:[%llu]", &inode) == 1 && peers_.count(inode) != 0;
            }
        }
        if (held) break;
    }
    ::closedir(d);
    return held;
}
