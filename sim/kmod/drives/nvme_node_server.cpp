/*
 * Answers NVMe passthrough requests over Unix stream sockets, one listening socket for each path.
 * accept_loop checks a peer and starts a thread in serve, which reads a request header and its
 * data, calls the node's handler and sends the reply, until the peer leaves or breaks the framing.
 * The server's lock guards the map of nodes, and a node's lock guards its connection list. Closing
 * takes the node out of the map first and joins its threads with neither lock held, since the
 * acceptor may need the node's.
 */
#include "sim/kmod/drives/nvme_node_server.h"

#include "common/nvme/nvme_passthru.h"
#include "common/kmod/qorin_kmod_wire.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <vector>

NvmeNodeServer::~NvmeNodeServer() { close_all(); }

int NvmeNodeServer::open(const std::string& path, Handler handler) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Joins the threads of a node already served on this path before its map entry is replaced:
    // destroying a joinable std::thread ends the process.
    close(path);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        // lstat does not follow links, so even a symbolic link to a socket is refused.
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
        // Saved before the close, which may overwrite errno.
        int rc = -errno;
        ::close(fd);
        return rc;
    }
    auto node = std::make_unique<Node>();
    node->fd = fd;
    node->path = path;
    node->handler = std::move(handler);
    Node* raw = node.get();
    {
        std::lock_guard<std::mutex> g(lock);
        nodes[path] = std::move(node);
    }
    // The map owns the node through a pointer, so raw stays valid while other entries come and go.
    raw->acceptor = std::thread(accept_loop, raw);
    return 0;
}

void NvmeNodeServer::stop(Node& node) {
    ::unlink(node.path.c_str());
    {
        std::lock_guard<std::mutex> g(node.lock);
        // accept_loop tests this under the same lock before it adds a connection, so a late one is
        // either in the list and shut down here, or dropped by the acceptor.
        node.closing = true;
        for (auto& c : node.connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    // A listening socket shut down wakes its accept with an error.
    ::shutdown(node.fd, SHUT_RDWR);
    node.acceptor.join();
    // With the acceptor joined nothing changes the list any more, so it is walked without the
    // lock. Descriptors are closed after their threads end, so no thread can use a reused number.
    for (auto& c : node.connections) {
        c.thread.join();
        ::close(c.fd);
    }
    ::close(node.fd);
}

void NvmeNodeServer::close(const std::string& path) {
    std::unique_ptr<Node> node;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = nodes.find(path);
        if (it == nodes.end()) return;
        node = std::move(it->second);
        nodes.erase(it);
    }
    stop(*node);
}

void NvmeNodeServer::close_all() {
    std::map<std::string, std::unique_ptr<Node>> all;
    {
        std::lock_guard<std::mutex> g(lock);
        all.swap(nodes);
    }
    for (auto& [path, node] : all) stop(*node);
}

void NvmeNodeServer::accept_loop(Node* node) {
    for (;;) {
        int fd = ::accept4(node->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (int rc = qorin_kmod_check_peer(fd, nullptr); rc != 0) {
            spdlog::warn("Refused a drive-node connection on {}: {}", node->path, std::strerror(-rc));
            ::close(fd);
            continue;
        }
        // Takes node->lock itself, so it has to run before the guard below.
        reap_finished(node);
        std::lock_guard<std::mutex> g(node->lock);
        if (node->closing) {
            ::close(fd);
            return;
        }
        Connection& c = node->connections.emplace_back();
        c.fd = fd;
        c.thread = std::thread(serve, node, &c);
    }
}

// Only the acceptor removes connections while the node lives, so `c` stays valid for its thread.
void NvmeNodeServer::reap_finished(Node* node) {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> g(node->lock);
        for (auto it = node->connections.begin(); it != node->connections.end();) {
            auto next = std::next(it);
            // Splicing moves the list element without copying it, so the joins can happen outside
            // the lock.
            if (it->done) finished.splice(finished.end(), node->connections, it);
            it = next;
        }
    }
    for (auto& c : finished) {
        c.thread.join();
        ::close(c.fd);
    }
}

void NvmeNodeServer::serve(Node* node, Connection* c) {
    const int fd = c->fd;
    std::vector<uint8_t> out, in;
    for (;;) {
        QorinNvmeWireRequest req{};
        if (qorin_kmod_recv_all(fd, &req, sizeof(req)) != 0) break;
        // A stream cannot be resynchronized after a bad header, so the connection ends without a
        // reply.
        if (req.magic != QORIN_NVME_WIRE_MAGIC || req.data_out_len > QORIN_NVME_WIRE_MAX_DATA ||
            req.data_in_len > QORIN_NVME_WIRE_MAX_DATA)
            break;
        // The data grows with what arrives, so a stalled peer costs only what it sent.
        if (qorin_kmod_recv_growing(fd, out, req.data_out_len) != 0) break;
        // Zeroed for each command, so bytes the handler leaves alone never carry an earlier
        // answer.
        in.assign(req.data_in_len, 0);
        nvme_passthru_cmd cmd = req.cmd;
        QorinNvmeWireReply rep{};
        rep.status = node->handler(req.admin != 0, cmd, out.data(), req.data_out_len, in.data(), req.data_in_len);
        rep.result = cmd.result;
        // A positive NVMe status still sends the full buffer; a negative errno sends the header
        // alone.
        rep.data_len = rep.status >= 0 ? req.data_in_len : 0;
        if (qorin_kmod_send_all(fd, &rep, sizeof(rep)) != 0) break;
        if (qorin_kmod_send_all(fd, in.data(), rep.data_len) != 0) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The acceptor joins this thread and closes the descriptor once it sees the flag, at its next
    // accepted connection, unless stop does so first.
    c->done = true;
}
