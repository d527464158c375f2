/*
 * Accepts connections on an abstract Unix socket, checks each peer's kernel-reported credentials
 * and passes the admitted descriptors to gRPC. A successful listen must come before start, which
 * runs accept_loop on its own thread; stop wakes that thread through an eventfd, joins it and
 * closes both descriptors. The loop records credentials by descriptor number in peers, where
 * peer_creds looks them up under the same lock.
 */
#include "core/core_listener.h"

#include <grpcpp/server_posix.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

CoreListener::~CoreListener() { stop(); }

int CoreListener::listen(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path holds the leading NUL plus the name, so with Linux's 108 bytes a name may have at
    // most 107; an empty one gets the same error.
    if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return -ENAMETOOLONG;
    // Abstract name: a leading NUL and no terminator, the form gRPC's "unix-abstract:" clients use.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Counts exactly the bytes used, since trailing zeros would become part of an abstract name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    listen_fd = fd;
    return 0;
}

int CoreListener::start(grpc::Server* srv, std::function<uint32_t()> only) {
    if (listen_fd < 0 || acceptor.joinable()) return -EINVAL;
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return -errno;
    // Set before the thread exists, because accept_loop reads both without a lock.
    server = srv;
    only_pid = std::move(only);
    try {
        acceptor = std::thread([this] { accept_loop(); });
    } catch (const std::system_error& e) {
        ::close(wake_fd);
        wake_fd = -1;
        return -e.code().value();
    }
    return 0;
}

void CoreListener::stop() {
    // The signal thread and main's exit path both stop the listener: one joins, the other waits.
    std::lock_guard<std::mutex> g(stop_lock);
    if (acceptor.joinable()) {
        uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof(one)) < 0) spdlog::warn("Core listener wake-up failed: {}", errno);
        acceptor.join();
    }
    // Closed only after the join, as the loop polls both; the -1 values make a repeated stop, such
    // as the destructor's, do nothing.
    if (wake_fd >= 0) ::close(wake_fd);
    if (listen_fd >= 0) ::close(listen_fd);
    wake_fd = listen_fd = -1;
}

bool CoreListener::creds_allowed(const ucred& cred, uint32_t only) {
    if (cred.uid != 0) return false;
    return only == 0 || static_cast<uint32_t>(cred.pid) == only;
}

bool CoreListener::peer_creds(const std::string& peer, ucred* out) const {
    static constexpr std::string_view prefix = "fd:";
    if (peer.compare(0, prefix.size(), prefix) != 0) return false;
    int fd = 0;
    try {
        size_t used = 0;
        fd = std::stoi(peer.substr(prefix.size()), &used);
        // "fd:12x" yields 12 but uses two of three characters, so it is refused.
        if (used != peer.size() - prefix.size()) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard<std::mutex> g(peers_lock);
    auto it = peers.find(fd);
    if (it == peers.end()) return false;
    *out = it->second;
    return true;
}

void CoreListener::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            spdlog::error("Core listener poll failed: {}", std::strerror(errno));
            return;
        }
        // Tested before accepting, so a stop wins over connections still waiting.
        if (fds[1].revents != 0) return;
        // gRPC drives the connection as a non-blocking endpoint.
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                spdlog::warn("Core listener accept failed: {}", std::strerror(errno));
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        // Asked again for every connection, so a pid that becomes known later applies from the
        // next one on.
        uint32_t only = only_pid ? only_pid() : 0;
        // A failed getsockopt leaves cred zeroed, which would pass as root when only is 0, so its
        // result is tested first.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !creds_allowed(cred, only)) {
            spdlog::warn("Refused core RPC connection from pid {} uid {}", cred.pid, cred.uid);
            ::close(fd);
            continue;
        }
        {
            // A number gRPC closed earlier may come back for a new peer: the newest record wins.
            std::lock_guard<std::mutex> g(peers_lock);
            peers[fd] = cred;
        }
        grpc::AddInsecureChannelFromFd(server, fd);
    }
}
