#include "common/grpc/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

std::unique_ptr<grpc::Server> qorin_grpc_server_start(const std::vector<QorinGrpcListener>& listeners,
                                                      const std::vector<grpc::Service*>& services) {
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
    }
    return server;
}
