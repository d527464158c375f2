#include "common/grpc/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The socket addresses of TCP "host:port" ("[v6]:port" too; an empty host is the wildcard), as a
// server binds them; null when it is no TCP address or does not resolve. freeaddrinfo the result.
addrinfo* resolve_tcp(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || address.rfind("unix", 0) == 0) return nullptr;
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return nullptr;
    return found;
}

}  // namespace

int qorin_grpc_bind_error(const std::string& address) {
    addrinfo* found = resolve_tcp(address);
    int err = 0;
    for (const addrinfo* a = found; a != nullptr && err == 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // As gRPC binds: a port whose last connections linger in TIME_WAIT is free.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) err = -errno;
        ::close(fd);
    }
    if (found != nullptr) ::freeaddrinfo(found);
    return err;
}

bool qorin_grpc_covers_loopback(const std::string& address) {
    addrinfo* found = resolve_tcp(address);
    bool covers = false;
    for (const addrinfo* a = found; a != nullptr && !covers; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const in_addr_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            covers = ip == INADDR_ANY || ip == INADDR_LOOPBACK;
        } else if (a->ai_family == AF_INET6) {
            // gRPC listens on the IPv6 wildcard for both families.
            const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
            covers = IN6_IS_ADDR_UNSPECIFIED(&ip) ||
                     (IN6_IS_ADDR_V4MAPPED(&ip) && (ip.s6_addr[12] == 127 && ip.s6_addr[13] == 0 &&
                                                    ip.s6_addr[14] == 0 && ip.s6_addr[15] == 1));
        }
    }
    if (found != nullptr) ::freeaddrinfo(found);
    return covers;
}

std::unique_ptr<grpc::Server> qorin_grpc_server_start(const std::vector<QorinGrpcListener>& listeners,
                                                      const std::vector<grpc::Service*>& services, int* error) {
    if (error != nullptr) *error = 0;
    // Both are process-wide switches that a builder reads when it is created.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();

    grpc::ServerBuilder builder;
    // gRPC would share a port another server already listens on (SO_REUSEPORT), and the kernel would
    // split the clients' connections between the two: a taken port fails the start instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    for (const auto& listener : listeners) {
        builder.AddListeningPort(listener.address,
                                 listener.credentials ? listener.credentials : grpc::InsecureServerCredentials(),
                                 listener.selected_port);
    }
    for (grpc::Service* service : services) builder.RegisterService(service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::string addresses;
        for (const auto& listener : listeners) {
            addresses += (addresses.empty() ? "" : ", ") + listener.address;
            if (listener.selected_port != nullptr) *listener.selected_port = 0;
        }
        spdlog::error("Failed to start gRPC server on {}", addresses);
        // gRPC keeps the cause to itself; the addresses are tried again to find it.
        int first = 0;
        for (size_t i = 0; i < listeners.size(); ++i) {
            const QorinGrpcListener& listener = listeners[i];
            auto same = [&listener](const QorinGrpcListener& l) { return l.address == listener.address; };
            if (std::any_of(listeners.begin(), listeners.begin() + static_cast<long>(i), same)) continue;
            const int rc = qorin_grpc_bind_error(listener.address);
            if (rc == 0) continue;
            spdlog::error("Cannot listen on {}: {}", listener.address, std::strerror(-rc));
            if (first == 0) first = rc;
        }
        if (error != nullptr) *error = first;
    }
    return server;
}
