// Serves drive nodes (/dev/nvme<N>, /dev/nvme<N>n1, /dev/qpd<N>) of the simulated machine as Unix
// stream sockets that answer the passthrough framing of common/nvme/nvme_passthru.h. Each node has its
// own accepting thread and one thread per open descriptor; peers must run as root or as our uid.
#pragma once

#include <nvme/ioctl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class NvmeNodeServer {
public:
    // Answers one command: 0, a positive NVMe status or a negative errno.
    using Handler = std::function<int(bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len,
                                      uint8_t* in, uint32_t in_len)>;

    NvmeNodeServer() = default;
    NvmeNodeServer(const NvmeNodeServer&) = delete;
    NvmeNodeServer& operator=(const NvmeNodeServer&) = delete;
    ~NvmeNodeServer();

    // Starts serving the host path `path`; a socket left there is replaced, anything else is not.
    int open(const std::string& path, Handler handler);
    // Stops serving it: the node disappears and its open descriptors see the end.
    void close(const std::string& path);
    void close_all();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    struct Node {
        int fd = -1;
        std::string path;
        Handler handler;
        std::thread acceptor;
        std::mutex lock;
        std::list<Connection> connections;
        bool closing = false;
    };

    static void accept_loop(Node* node);
    static void serve(Node* node, Connection* c);
    static void reap_finished(Node* node);
    static void stop(Node& node);

    std::mutex lock;
    std::map<std::string, std::unique_ptr<Node>> nodes;
};
