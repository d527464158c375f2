#include "server/dg/spdk_app_pin.h"

#include "common/base/platform_root.h"
#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Socket diagnostics list the sockets of the asking socket's network namespace only, and the kernel
// makes the accepted end of a Unix connection in the connecting process's namespace: an application
// in a network namespace of its own (a container's) is seen only by a diagnostics socket made in
// that namespace. Such a socket stays in the namespace it was made in, so it is made once per
// namespace by a short-lived thread that enters it (the daemon's other threads never change theirs)
// and kept, keyed by the namespace's inode; the socket holds the namespace, so the inode is not
// reused while it is kept. A few are kept; the oldest goes first.
constexpr size_t KEPT_DIAG_SOCKETS = 16;

struct DiagSocket {
    ino_t netns = 0;
    int fd = -1;
};

std::mutex s_diag_lock;
std::vector<DiagSocket> s_diag_sockets;  // oldest first
uint32_t s_diag_seq = 0;

// A sock_diag socket made in the network namespace that `ns_fd` (open on a /proc/PID/ns/net) names;
// -errno when that namespace cannot be entered.
int diag_socket_in(int ns_fd, bool ours) {
    if (ours) {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd >= 0 ? fd : -errno;
    }
    int result = -EAGAIN;
    try {
        std::thread enter([&] {
            if (::setns(ns_fd, CLONE_NEWNET) != 0) {
                result = -errno;
                return;
            }
            const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            result = fd >= 0 ? fd : -errno;
        });
        enter.join();
    } catch (const std::system_error& e) {
        return -e.code().value();
    }
    return result;
}

// The kept diagnostics socket of the network namespace of `pid` (made when none is kept); -errno
// when it cannot be had. Called with s_diag_lock held.
int diag_socket_of(pid_t pid, ino_t* netns) {
    const std::string path = qorin_platform_path("/proc/" + std::to_string(pid) + "/ns/net");
    const int ns_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return -errno;
    struct stat theirs{}, ours{};
    if (::fstat(ns_fd, &theirs) != 0) {
        const int rc = -errno;
        ::close(ns_fd);
        return rc;
    }
    *netns = theirs.st_ino;
    for (const DiagSocket& d : s_diag_sockets)
        if (d.netns == theirs.st_ino) {
            ::close(ns_fd);
            return d.fd;
        }
    const bool same = ::stat(qorin_platform_path("/proc/thread-self/ns/net").c_str(), &ours) == 0 &&
                      ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev;
    const int fd = diag_socket_in(ns_fd, same);
    ::close(ns_fd);
    if (fd < 0) return fd;
    if (s_diag_sockets.size() == KEPT_DIAG_SOCKETS) {
        ::close(s_diag_sockets.front().fd);
        s_diag_sockets.erase(s_diag_sockets.begin());
    }
    s_diag_sockets.push_back(DiagSocket{theirs.st_ino, fd});
    return fd;
}

void drop_diag_socket(ino_t netns) {
    for (auto it = s_diag_sockets.begin(); it != s_diag_sockets.end(); ++it)
        if (it->netns == netns) {
            ::close(it->fd);
            s_diag_sockets.erase(it);
            return;
        }
}

// The inodes of the sockets connected to the socket file (dev, ino) in the namespace of the
// diagnostics socket `fd`: the peers of the connections its listener accepted, which carry the
// listener's file. -errno when the kernel cannot be asked (the socket is then of no further use).
int sockets_connected_to(int fd, uint32_t seq, dev_t dev, ino_t ino, std::set<uint64_t>* peers) {
    struct {
        nlmsghdr header;
        unix_diag_req req;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.req.sdiag_family = AF_UNIX;
    request.req.udiag_states = 1u << TCP_ESTABLISHED;
    request.req.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_PEER;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request)))
        return errno != 0 ? -errno : -EIO;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -errno : -EIO;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;  // what an earlier, abandoned dump left
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) return -EIO;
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
            if (ours && peer != 0) peers->insert(peer);
        }
    }
}

}  // namespace

SpdkDeviceHolders::SpdkDeviceHolders(const std::string& dev_path) {
    struct stat st{};
    if (::stat(dev_path.c_str(), &st) != 0) return;
    if (S_ISCHR(st.st_mode)) {
        chr_ = true;
        rdev_ = st.st_rdev;
    } else if (S_ISSOCK(st.st_mode)) {
        sock_ = true;
        sock_dev_ = st.st_dev;
        sock_ino_ = st.st_ino;
    }
}

const std::set<uint64_t>* SpdkDeviceHolders::peers_seen_by(pid_t pid) const {
    std::lock_guard<std::mutex> g(s_diag_lock);
    ino_t netns = 0;
    const int fd = diag_socket_of(pid, &netns);
    if (fd < 0) {
        spdlog::warn("Cannot look at the SPDK device's connections in the network namespace of pid {}: {}", pid,
                     std::strerror(-fd));
        return nullptr;
    }
    if (auto it = peers_.find(netns); it != peers_.end()) return &it->second;
    std::set<uint64_t> peers;
    if (const int rc = sockets_connected_to(fd, ++s_diag_seq, sock_dev_, sock_ino_, &peers); rc != 0) {
        spdlog::warn("Cannot list the SPDK device's connections in the network namespace of pid {}: {}", pid,
                     std::strerror(-rc));
        drop_diag_socket(netns);
        return nullptr;
    }
    return &peers_.emplace(netns, std::move(peers)).first->second;
}

bool SpdkDeviceHolders::held_by(pid_t pid) const {
    if (pid <= 0 || (!chr_ && !sock_)) return false;
    // Fails closed: connections that cannot be listed hold nothing.
    const std::set<uint64_t>* peers = chr_ ? nullptr : peers_seen_by(pid);
    if (!chr_ && (peers == nullptr || peers->empty())) return false;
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
                held = std::sscanf(target, "socket:[%llu]", &inode) == 1 && peers->count(inode) != 0;
            }
        }
        if (held) break;
    }
    ::closedir(d);
    return held;
}
