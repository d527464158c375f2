#include "common/grpc/grpc_server.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qorinapi_async_service.grpc.pb.h"
#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"
#include "qorincore.grpc.pb.h"
#include "tests/support/grpc_probe.h"
#include "tests/support/log_capture.h"

namespace {

TEST(GrpcServer, ServesReflectionAndHealthBesideOurServices) {
    qrapi::QorinAPIPublic::Service pub;
    qrapi::QorinAPIPrivate::Service priv;
    qrapi::QorinAsyncAPI::CallbackService async;
    qrcore::QorinCoreRPC::Service core;
    int port = 0;
    auto server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &port}}, {&pub, &priv, &async, &core});
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    std::set<std::string> names;
    grpc::Status status = grpc_reflected_services(channel, &names);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(names, (std::set<std::string>{"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI",
                                            "qrcore.QorinCoreRPC", "grpc.health.v1.Health",
                                            "grpc.reflection.v1alpha.ServerReflection"}));

    bool serving = false;
    status = grpc_health_check(channel, &serving);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(serving);

    server->Shutdown();
}

TEST(GrpcServer, UnusableAddressGivesNullAndLogs) {
    qrcore::QorinCoreRPC::Service core;
    int port = -1;
    LogCapture log;
    auto server = qorin_grpc_server_start({{"unix:/nonexistent-dir/qorin.sock", nullptr, &port}}, {&core});
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(log.contains("Failed to start gRPC server on unix:/nonexistent-dir/qorin.sock"));
}

}  // namespace
