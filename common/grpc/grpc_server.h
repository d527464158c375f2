// Starts a gRPC server with the daemon's services plus the standard health-checking and reflection
// services, so operators' tools can probe and explore either daemon.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

struct QorinGrpcListener {
    std::string address;                                   // "host:port"; port 0 takes a free port
    std::shared_ptr<grpc::ServerCredentials> credentials;  // insecure when empty
    int* selected_port = nullptr;                          // receives the bound port (0 on failure)
};

// Registers every service (sync or callback) and starts serving on every listener. Each listener
// is a socket of its own that shares its port with nobody: an address another socket listens on
// (another server's, whatever that one allows, or an earlier listener's) fails the start, so give
// each address once. The health service answers SERVING for the server as a whole. Null, logged,
// when the server cannot start (an address that cannot be bound, for one); then `error`, when
// given, receives the negative errno of the first address that cannot be bound (each is logged:
// "Cannot listen on ADDRESS: TEXT"), or 0 when none is to blame, as gRPC itself names no cause.
std::unique_ptr<grpc::Server> qorin_grpc_server_start(const std::vector<QorinGrpcListener>& listeners,
                                                      const std::vector<grpc::Service*>& services,
                                                      int* error = nullptr);

// Why the TCP address "host:port" ("[v6]:port" too) cannot be bound now: a negative errno
// (-EADDRINUSE while a socket listens there), or 0 when it can be or is no TCP address.
int qorin_grpc_bind_error(const std::string& address);

// Whether a server listening on TCP `address` also takes 127.0.0.1's connections on its port (and
// so holds that address): it is 127.0.0.1, a wildcard, or a name resolving to one of them.
bool qorin_grpc_covers_loopback(const std::string& address);
