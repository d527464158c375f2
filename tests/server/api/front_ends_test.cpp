// The front ends: forwarding to a live service, UNAVAILABLE "server is closing" once it is gone, and
// the RPC list against the services that gRPC registers, directly and over the daemon's server.
#include "server/api/qorin_front_ends.h"

#include "tests/support/api_server_fixture.h"
#include "tests/support/grpc_probe.h"

#include "common/base/qorin_os_files.h"
#include "common/kmod/qorin_daemon_process.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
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

// Every method of both services as the generated descriptors declare them, with whether the list
// has it: the full method path and the flag.
std::vector<std::pair<std::string, bool>> all_methods() {
    std::set<std::string> on_list;
    for (const ListedRpc& rpc : listed_rpcs()) on_list.insert(rpc.full_name);
    std::vector<std::pair<std::string, bool>> methods;
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* name : {"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate"}) {
        const auto* service = pool->FindServiceByName(name);
        if (service == nullptr) continue;
        for (int i = 0; i < service->method_count(); ++i) {
            std::string method = "/";
            method.append(name).append("/").append(service->method(i)->name());
            methods.emplace_back(method, on_list.count(method) != 0);
        }
    }
    return methods;
}

// The daemon's server as operators' tools and clients meet it.
class FrontEndsServerTest : public ApiServerTest {};

TEST_F(FrontEndsServerTest, ReflectionListsBothApisBesideHealthAndReflectionAndHealthAnswersServing) {
    std::set<std::string> names;
    ASSERT_TRUE(grpc_reflected_services(channel, &names).ok());
    for (const char* name : {"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI",
                             "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"})
        EXPECT_EQ(names.count(name), 1u) << name;
    bool serving = false;
    ASSERT_TRUE(grpc_health_check(channel, &serving).ok());
    EXPECT_TRUE(serving);
}

// An empty message is a valid request of every type: each listed RPC reaches its handler on a live,
// uninitialised service, and the others keep the generated base's answer.
TEST_F(FrontEndsServerTest, EveryListedRpcReachesItsHandlerAndTheOthersStayUnimplemented) {
    const auto methods = all_methods();
    ASSERT_EQ(methods.size(), 66u);
    for (const auto& [method, listed] : methods) {
        const grpc::Status status = call_raw(method, "", nullptr);
        if (listed) {
            EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method << ": " << status.error_message();
            EXPECT_NE(status.error_message(), "server is closing") << method;
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
        }
    }
}

// Without the asynchronous API, whose service holds the service object strongly, the test's pointer
// is the only owner: dropping it is the daemon's end while the front ends and server stay up.
class FrontEndsLifetimeTest : public ApiServerTest {
protected:
    FrontEndsLifetimeTest() { async_api = false; }
};

TEST_F(FrontEndsLifetimeTest, EveryListedRpcAnswersServerIsClosingWithAnEmptyReplyOnceTheServiceIsGone) {
    std::weak_ptr<QorinService> weak = service;
    service.reset();
    ASSERT_TRUE(weak.expired());
    for (const auto& [method, listed] : all_methods()) {
        std::string reply = "untouched";
        const grpc::Status status = call_raw(method, "", &reply);
        if (listed) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << method;
            EXPECT_EQ(status.error_message(), "server is closing") << method;
            EXPECT_EQ(status.error_details(), "") << method;
            EXPECT_EQ(reply, "") << method;
        } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
        }
    }
}

// A request that waits for the service mutex holds the service; the last owner letting go meanwhile
// ends it only when that request has its handler's own answer.
TEST_F(FrontEndsLifetimeTest, ACallInFlightKeepsTheServiceAliveUntilItsHandlerAnswers) {
    std::weak_ptr<QorinService> weak = service;
    std::mutex& mutex = service->state_lock.plain();
    std::unique_lock held(mutex);
    const long owners = weak.use_count();

    std::future<grpc::Status> in_flight = std::async(std::launch::async, [this] {
        qrapi::VirtualDriveCreateRequest request;
        qrapi::VirtualDriveCreateReply reply;
        return call(&qrapi::QorinAPIPublic::Stub::VirtualDriveCreate, request, &reply);
    });
    // The front end's strong reference shows that the call has entered the service; its handler
    // takes the state lock first, so it now waits on the mutex this test holds.
    ASSERT_TRUE(wait_until([&] { return weak.use_count() == owners + 1; }, 60));

    service.reset();
    ASSERT_FALSE(weak.expired());
    held.unlock();

    const grpc::Status status = in_flight.get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
    // The strong reference went before the reply was sent.
    EXPECT_TRUE(weak.expired());

    qrapi::VersionReply reply;
    const grpc::Status after = call(&qrapi::QorinAPIPublic::Stub::Version, qrapi::VersionRequest{}, &reply);
    EXPECT_EQ(after.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(after.error_message(), "server is closing");
}

// A change is answered OK only once the configuration file holds it. When the file cannot be
// written (a full file system until the daemon has stopped), the request gets the write's failure,
// no drive's copy runs ahead of the file, and the next start finds what the reply said.
class ConfigFileReplyTest : public ApiServerTest {
protected:
    ConfigFileReplyTest() {
        machine_drives = 3;
        async_api = false;
    }
    void TearDown() override {
        qorin_os_set_replace_hook(nullptr);
        qorin_set_stop_service_hook(nullptr);
        ApiServerTest::TearDown();
    }
};
QORIN_TEST_DISK("ConfigFileReplyTest.*", 3 * SERVICE_DRIVE_BYTES);

TEST_F(ConfigFileReplyTest, AVirtualDriveCreatedIsThereAfterARestartExactlyWhenItWasAnsweredOK) {
    int stops = 0;
    qorin_set_stop_service_hook([&] { ++stops; });
    const int dg_id = store_group(qrapi::DGM_RAID5, 3, 0);
    ASSERT_GE(dg_id, 0);
    for (const bool file_full : {true, false}) {
        SCOPED_TRACE(file_full ? "file system full" : "file written");
        ASSERT_EQ(initialize(), 0);
        serve_restarted();
        stops = 0;
        if (file_full) qorin_os_set_replace_hook([](ReplaceStep step) { return step != ReplaceStep::TEMP_CREATED; });
        qrapi::VirtualDriveCreateRequest req;
        req.set_dg_id(dg_id);
        req.set_size(64ull << 20);
        qrapi::VirtualDriveCreateReply rep;
        const grpc::Status st = call(&qrapi::QorinAPIPublic::Stub::VirtualDriveCreate, req, &rep);
        if (file_full) {
            EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
            EXPECT_EQ(st.error_message().rfind("Failed to write config to file " + machine.root + QORIN_CONFIG_PATH, 0), 0u)
                << st.error_message();
            EXPECT_NE(st.error_message().find("the change is not saved"), std::string::npos) << st.error_message();
            EXPECT_GE(stops, 1);
        } else {
            EXPECT_TRUE(st.ok()) << st.error_message();
            EXPECT_EQ(stops, 0);
        }
        const bool answered_ok = st.ok();
        const int32_t vd_id = rep.vd_id();

        // The stop that follows, with the file system still as it was; the next start on a good one.
        stop_serving();
        shutdown();
        qorin_os_set_replace_hook(nullptr);
        restart_service();
        log.clear();
        ASSERT_EQ(initialize(), 0);
        const auto& vds = service->dgs.at(dg_id)->vds;
        EXPECT_EQ(vds.size(), answered_ok ? 1u : 0u);
        if (answered_ok) {
            EXPECT_EQ(vds.count(vd_id), 1u);
        }
        EXPECT_FALSE(log.contains("epoch invalid")) << "a drive's copy ran ahead of the file";
        EXPECT_EQ(stored_config_file().dg_map().at(dg_id).virtual_drives_map_size(), static_cast<int>(vds.size()));
        stop_serving();
        shutdown();
        restart_service();
    }
}

}  // namespace
