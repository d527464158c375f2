/*
 * Serves the management API from a real gRPC server on a loopback port inside the test process and
 * connects a client to it. Set-up goes from the base fixture's service object to the front ends,
 * then the server, then one channel shared by the typed and generic stubs; tear-down runs the
 * other way. The server gets the front ends as raw pointers, so they have to stay alive until it
 * has stopped.
 */
#include "tests/support/api_server_fixture.h"

#include "server/controller/qorin_controller.h"

#include "common/grpc/grpc_server.h"
#include "server/config/qorin_config.h"
#include "tests/support/stored_config.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

void ApiServerTest::SetUp() {
    ServiceTest::SetUp();
    // A fatal assertion in the base only returns from the base's SetUp, so this check stops front
    // ends from being built over an incomplete fixture.
    if (HasFatalFailure()) return;

    public_api = std::make_unique<QorinPublicService>(service);
    private_api = std::make_unique<QorinPrivateService>(service);
    std::vector<grpc::Service*> services{public_api.get(), private_api.get()};
    if (async_api) {
        // As main: the broadcast worker runs before the server accepts streams.
        async_service = std::make_unique<QorinAsyncAPIService>(notifier, service);
        async_service->Initialize();
        services.push_back(async_service.get());
    }
    // Port 0 lets the system pick a free port; the number comes back through server_port, which
    // the channel address needs.
    server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &server_port}}, services);
    ASSERT_NE(server, nullptr);
    ASSERT_GT(server_port, 0);

    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials());
    public_stub = qrapi::QorinAPIPublic::NewStub(channel);
    private_stub = qrapi::QorinAPIPrivate::NewStub(channel);
    raw_stub = std::make_unique<grpc::GenericStub>(channel);
}

void ApiServerTest::TearDown() {
    // main's order: the server first, then the asynchronous service, then the service itself.
    if (server) {
        // Calls still running when the deadline passes are cancelled, so a stream left open by a
        // test cannot block Wait for ever.
        server->Shutdown(std::chrono::system_clock::now() + CALL_GUARD);
        server->Wait();
        server.reset();
    }
    if (async_service) {
        async_service->pre_shutdown();
        async_service->Shutdown();
        async_service.reset();
    }
    public_api.reset();
    private_api.reset();
    // A service marked initialised by bring_online has no worker to stop.
    if (service && service->initialized && !service->worker.joinable()) service->initialized = false;
    ServiceTest::TearDown();
}

void ApiServerTest::bring_online() {
    load_controllers();
    commit();  // the controllers' first binding brings them online
    for (const auto& [id, c] : service->ctlrs) ASSERT_EQ(c->state, qrapi::CTS_ONLINE) << "controller " << id;
    // Reached only when each controller is online, because ASSERT_EQ leaves the function at the
    // first one that is not.
    service->initialized = true;
}

void ApiServerTest::serve_restarted() {
    ASSERT_FALSE(async_api);
    // The running server still points at the old front ends, which the next two assignments
    // destroy.
    stop_serving();
    public_api = std::make_unique<QorinPublicService>(service);
    private_api = std::make_unique<QorinPrivateService>(service);
    server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &server_port}}, {public_api.get(), private_api.get()});
    ASSERT_NE(server, nullptr);
    // The port is a new one, so the earlier channel and its stubs cannot be reused.
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials());
    public_stub = qrapi::QorinAPIPublic::NewStub(channel);
    private_stub = qrapi::QorinAPIPrivate::NewStub(channel);
    raw_stub = std::make_unique<grpc::GenericStub>(channel);
}

void ApiServerTest::stop_serving() {
    if (!server) return;
    server->Shutdown(std::chrono::system_clock::now() + CALL_GUARD);
    server->Wait();
    server.reset();
}

std::unique_ptr<grpc::ClientContext> ApiServerTest::guarded_context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + CALL_GUARD);
    return context;
}

grpc::Status ApiServerTest::call_raw(const std::string& method, const std::string& request, std::string* reply) {
    auto context = guarded_context();
    grpc::Slice slice(request);
    grpc::ByteBuffer request_buffer(&slice, 1), reply_buffer;
    std::promise<grpc::Status> done;
    // The call completes through a callback and uses locals by address; blocking on the future
    // keeps them in scope until the status arrives.
    raw_stub->UnaryCall(context.get(), method, grpc::StubOptions(), &request_buffer, &reply_buffer,
                        [&done](grpc::Status status) { done.set_value(std::move(status)); });
    grpc::Status status = done.get_future().get();
    if (reply != nullptr) {
        // Cleared even when the call fails, so the caller never sees text from an earlier reply. A
        // message may span several slices, which are joined in order.
        reply->clear();
        std::vector<grpc::Slice> slices;
        if (reply_buffer.Length() > 0 && reply_buffer.Dump(&slices).ok())
            for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return status;
}

qrapi::QorinConfig ApiServerTest::stored_config_file(std::string* raw) {
    qrapi::QorinConfig stored;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields
    // a value.
    EXPECT_TRUE(read_stored_config(machine.root, &stored, raw));
    return stored;
}
