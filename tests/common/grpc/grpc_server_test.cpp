#include "common/grpc/grpc_server.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "qorinapi_async_service.grpc.pb.h"
#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"
#include "qorincore.grpc.pb.h"
#include "tests/support/log_capture.h"

namespace {

// The health and reflection messages are written and read by hand: their generated classes live in
// gRPC's own library, and a second copy in this program would clash in the descriptor pool.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

// One reflection request, then read every response until the server closes the stream.
class ReflectionCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    explicit ReflectionCall(std::string request) : request_(to_buffer(request)) {}

    grpc::Status run(grpc::GenericStub& stub) {
        ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        stub.PrepareBidiStreamingCall(&ctx_, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                      grpc::StubOptions(), this);
        StartWrite(&request_);
        StartRead(&response_);
        StartCall();
        return done_.get_future().get();
    }

    void OnWriteDone(bool) override { StartWritesDone(); }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        responses.push_back(to_bytes(response_));
        StartRead(&response_);
    }
    void OnDone(const grpc::Status& status) override { done_.set_value(status); }

    std::vector<std::string> responses;

private:
    grpc::ClientContext ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    std::promise<grpc::Status> done_;
};

// ServerReflectionResponse: list_services_response (6) { service (1) { name (1) } }.
std::set<std::string> listed_services(const std::string& response) {
    std::set<std::string> names;
    google::protobuf::UnknownFieldSet top;
    if (!top.ParseFromString(response)) return names;
    for (int i = 0; i < top.field_count(); ++i) {
        if (top.field(i).number() != 6) continue;
        google::protobuf::UnknownFieldSet list;
        if (!list.ParseFromString(top.field(i).length_delimited())) continue;
        for (int j = 0; j < list.field_count(); ++j) {
            google::protobuf::UnknownFieldSet service;
            if (list.field(j).number() == 1 && service.ParseFromString(list.field(j).length_delimited())) {
                for (int k = 0; k < service.field_count(); ++k)
                    if (service.field(k).number() == 1) names.insert(service.field(k).length_delimited());
            }
        }
    }
    return names;
}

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
    grpc::GenericStub stub(channel);

    // list_services (7) = "".
    ReflectionCall reflection(std::string("\x3a\x00", 2));
    grpc::Status status = reflection.run(stub);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reflection.responses.size(), 1u);
    EXPECT_EQ(listed_services(reflection.responses[0]),
              (std::set<std::string>{"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI",
                                     "qrcore.QorinCoreRPC", "grpc.health.v1.Health",
                                     "grpc.reflection.v1alpha.ServerReflection"}));

    // HealthCheckRequest{service ""} answers HealthCheckResponse{status (1) = SERVING (1)}.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::ByteBuffer request = to_buffer(""), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    status = done.get_future().get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(to_bytes(response), std::string("\x08\x01", 2));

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
