#include "common/grpc/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int qorin_grpc_bind_error(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || address.rfind("unix", 0) == 0) return 0;
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return 0;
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
    ::freeaddrinfo(found);
    return err;
}

std::unique_ptr<grpc::Server> qorin_grpc_server_start(const std::vector<QorinGrpcListener>& listeners,
                                                      const std::vector<grpc::Service*>& services, int* error) {
    if (error != nullptr) *error = 0;
    // Both are process-wide switches that a builder reads when it is created.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();

    grpc::ServerBuilder builder;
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
