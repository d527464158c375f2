// The core daemon's listening socket. The daemon accepts connections on its abstract socket itself
// and hands each one to gRPC only after checking the peer's credentials (SO_PEERCRED): root only, and
// once the management daemon is known, only its pid. The credentials of every accepted connection are
// kept so the RPC handlers can check the caller again on each call.
#pragma once

#include <grpcpp/server.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class CoreListener {
public:
    CoreListener() = default;
    CoreListener(const CoreListener&) = delete;
    CoreListener& operator=(const CoreListener&) = delete;
    ~CoreListener();

    // Binds and listens on the abstract name `name` (without the leading NUL); 0 or -errno.
    int listen(const std::string& name);
    // Starts accepting; `only_pid` gives the one pid still allowed (0: any root peer).
    int start(grpc::Server* server, std::function<uint32_t()> only_pid);
    // Stops accepting and closes the listening socket; connections already handed over stay.
    void stop();

    // The credentials of the connection gRPC names `peer` ("fd:N"); false when it is not ours.
    bool peer_creds(const std::string& peer, ucred* out) const;
    static bool creds_allowed(const ucred& cred, uint32_t only_pid);

private:
    void accept_loop();

    int listen_fd = -1;
    int wake_fd = -1;
    grpc::Server* server = nullptr;
    std::function<uint32_t()> only_pid;
    std::thread acceptor;
    std::mutex stop_lock;
    mutable std::mutex peers_lock;
    std::map<int, ucred> peers;
};
