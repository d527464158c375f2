// The front ends: forwarding to a live service, UNAVAILABLE "server is closing" once it is gone, and
// the RPC list against the services that gRPC registers.
#include "server/api/qorin_front_ends.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <google/protobuf/descriptor.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Stands in for QorinService where a handler must exist: the forwarding is the same template.
struct RecordingService {
    grpc::Status Version(grpc::ServerContext* context, const qrapi::VersionRequest* request, qrapi::VersionReply* reply) {
        seen_context = context;
        seen_request = request;
        seen_reply = reply;
        reply->set_server_version("from the handler");
        if (release_during_call) release_during_call->reset();
        alive_at_return = *alive;
        return answer;
    }
    ~RecordingService() { *alive = false; }

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    grpc::Status answer;
    std::shared_ptr<RecordingService>* release_during_call = nullptr;
    bool alive_at_return = false;
    grpc::ServerContext* seen_context = nullptr;
    const qrapi::VersionRequest* seen_request = nullptr;
    qrapi::VersionReply* seen_reply = nullptr;
};

TEST(FrontEndForwardTest, HandlerGetsTheCallsObjectsAndItsStatusPassesThroughUnchanged) {
    auto service = std::make_shared<RecordingService>();
    service->answer = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "DG3: busy", "detail bytes");
    std::weak_ptr<RecordingService> weak = service;
    grpc::ServerContext context;
    qrapi::VersionRequest request;
    qrapi::VersionReply reply;

    const grpc::Status status = forward_rpc(weak, &RecordingService::Version, &context, &request, &reply);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "DG3: busy");
    EXPECT_EQ(status.error_details(), "detail bytes");
    EXPECT_EQ(service->seen_context, &context);
    EXPECT_EQ(service->seen_request, &request);
    EXPECT_EQ(service->seen_reply, &reply);
    EXPECT_EQ(reply.server_version(), "from the handler");
}

TEST(FrontEndForwardTest, ServiceReleasedByItsOwnerDuringTheCallLivesUntilTheHandlerReturns) {
    auto service = std::make_shared<RecordingService>();
    auto alive = service->alive;
    RecordingService* raw = service.get();
    raw->release_during_call = &service;  // the handler drops the owner's pointer
    grpc::ServerContext context;
    qrapi::VersionRequest request;
    qrapi::VersionReply reply;

    const grpc::Status status =
        forward_rpc(std::weak_ptr<RecordingService>(service), &RecordingService::Version, &context, &request, &reply);

    EXPECT_TRUE(status.ok());
    EXPECT_EQ(service, nullptr);
    EXPECT_FALSE(*alive) << "the front end's reference was the last one and is gone after the call";
}

TEST(FrontEndForwardTest, GoneServiceAnswersUnavailableAndLeavesTheReplyAlone) {
    std::weak_ptr<RecordingService> weak;
    {
        auto service = std::make_shared<RecordingService>();
        weak = service;
    }
    grpc::ServerContext context;
    qrapi::VersionRequest request;
    qrapi::VersionReply reply;
    reply.set_server_version("before");

    const grpc::Status status = forward_rpc(weak, &RecordingService::Version, &context, &request, &reply);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "server is closing");
    EXPECT_EQ(status.error_details(), "");
    EXPECT_EQ(reply.server_version(), "before");
}

// Both front ends over a real QorinService that has been released: the direct overrides and the
// server that registers them.
class FrontEndsTest : public testing::Test {
protected:
    FrontEndsTest() {
        auto service = std::make_shared<QorinService>(nullptr, nullptr, nullptr);
        public_service = std::make_unique<QorinPublicService>(service);
        private_service = std::make_unique<QorinPrivateService>(service);
        released = service;
    }

    std::weak_ptr<QorinService> released;
    std::unique_ptr<QorinPublicService> public_service;
    std::unique_ptr<QorinPrivateService> private_service;
};

struct ListedRpc {
    std::string full_name;  // "/qrapi.QorinAPIPublic/Version"
    std::string request_type;
    std::string reply_type;
};

[[maybe_unused]] ListedRpc listed(const std::string& service, const char* rpc,
                                  const google::protobuf::Descriptor* request,
                                  const google::protobuf::Descriptor* reply) {
    std::string full_name = "/";
    full_name.append(service == "Public" ? "qrapi.QorinAPIPublic" : "qrapi.QorinAPIPrivate").append("/").append(rpc);
    return {full_name, request->full_name(), reply->full_name()};
}

std::vector<ListedRpc> listed_rpcs() {
    std::vector<ListedRpc> rpcs;
#define QORIN_LISTED(service, rpc, request, reply)                                                  \
    rpcs.push_back(listed(#service, #rpc, request::descriptor(), reply::descriptor()));
    QORIN_RPC_LIST(QORIN_LISTED)
#undef QORIN_LISTED
    return rpcs;
}

TEST_F(FrontEndsTest, EveryListedRpcAnswersServerIsClosingWithAnEmptyReplyOnceTheServiceIsGone) {
    ASSERT_TRUE(released.expired());
    QorinPublicService& Public = *public_service;
    QorinPrivateService& Private = *private_service;
    int walked = 0;
#define QORIN_WALK(service, rpc, request, reply)                                                    \
    {                                                                                              \
        grpc::ServerContext context;                                                               \
        request req;                                                                               \
        reply rep;                                                                                 \
        const grpc::Status status = service.rpc(&context, &req, &rep);                            \
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << #rpc;                     \
        EXPECT_EQ(status.error_message(), "server is closing") << #rpc;                            \
        EXPECT_EQ(status.error_details(), "") << #rpc;                                             \
        EXPECT_EQ(rep.ByteSizeLong(), 0u) << #rpc;                                                 \
        ++walked;                                                                                  \
    }
    QORIN_RPC_LIST(QORIN_WALK)
#undef QORIN_WALK
    (void)Public;
    (void)Private;
    EXPECT_EQ(walked, static_cast<int>(listed_rpcs().size()));
}

TEST_F(FrontEndsTest, ListFollowsTheServicesDeclarationsInOrderWithTheirMessageTypes) {
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    int last_service = -1, last_method = -1;
    for (const ListedRpc& rpc : listed_rpcs()) {
        const size_t slash = rpc.full_name.rfind('/');
        const std::string service = rpc.full_name.substr(1, slash - 1), method = rpc.full_name.substr(slash + 1);
        const auto* descriptor = pool->FindServiceByName(service);
        ASSERT_NE(descriptor, nullptr) << service;
        const auto* m = descriptor->FindMethodByName(method);
        ASSERT_NE(m, nullptr) << rpc.full_name;
        EXPECT_EQ(m->input_type()->full_name(), rpc.request_type) << rpc.full_name;
        EXPECT_EQ(m->output_type()->full_name(), rpc.reply_type) << rpc.full_name;
        const int service_rank = service == "qrapi.QorinAPIPublic" ? 0 : 1;
        EXPECT_TRUE(service_rank > last_service || (service_rank == last_service && m->index() > last_method))
            << rpc.full_name << " is out of declaration order";
        last_service = service_rank;
        last_method = m->index();
    }
}

// Through gRPC itself: every RPC of both services reaches the front ends; the listed ones answer
// "server is closing", the others keep the generated base's UNIMPLEMENTED.
TEST_F(FrontEndsTest, ServerRoutesEveryRpcOfBothServicesThroughTheFrontEnds) {
    grpc::ServerBuilder builder;
    builder.RegisterService(public_service.get());
    builder.RegisterService(private_service.get());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));

    std::set<std::string> listed;
    for (const ListedRpc& rpc : listed_rpcs()) listed.insert(rpc.full_name);
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    int methods = 0;
    for (const char* name : {"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate"}) {
        const auto* service = pool->FindServiceByName(name);
        ASSERT_NE(service, nullptr) << name;
        for (int i = 0; i < service->method_count(); ++i, ++methods) {
            std::string method = "/";
            method.append(name).append("/").append(service->method(i)->name());
            grpc::ClientContext context;
            const grpc::Slice no_fields;  // an empty message of any type
            grpc::ByteBuffer request(&no_fields, 1), reply;
            std::promise<grpc::Status> done;
            stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &reply,
                           [&done](grpc::Status status) { done.set_value(std::move(status)); });
            const grpc::Status status = done.get_future().get();
            if (listed.count(method) != 0) {
                EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << method;
                EXPECT_EQ(status.error_message(), "server is closing") << method;
            } else {
                EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
            }
        }
    }
    EXPECT_EQ(methods, 66);
    server->Shutdown();
}

}  // namespace
