// The management API as a client meets it: the service fixture (temporary machine root, the
// kernel-module stand-in in the test process, emulated drives, fake core daemons, a prepared
// `QorinService`) behind a real gRPC server, as `main` builds it: the platform layer's server on
// 127.0.0.1 port 0 with health checking and reflection, serving both front ends and the
// asynchronous API. Calls go through generated stubs or, for any method and any bytes, a generic
// stub. A fixture that sets `real_core_ctlr` before SetUp gets that controller backed by the built
// qorin_core on the GPU stand-in (see ServiceTest).
//
// The service stays uninitialised until a test initialises it (`initialize`, as `main` does) or
// marks it so (`bring_online`, as request handler tests need it). Only service operations that are
// not RPCs are called directly; every request goes through the server.
#pragma once

#include "tests/support/service_fixture.h"

#include "server/api/qorin_front_ends.h"
#include "server/api/qorin_async_api_service.h"

#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

class ApiServerTest : public ServiceTest {
protected:
    // Every call carries this deadline, a guard against a hang and never a timing assertion.
    static constexpr std::chrono::seconds CALL_GUARD{60};

    void SetUp() override;
    void TearDown() override;

    // Set before SetUp: whether the server also serves the asynchronous API. That service holds the
    // service object strongly, so tests of the front ends' end without it turn it off.
    bool async_api = true;

    // Both controllers bound to their cores and online after a commit, and the service marked
    // initialised without Initialize's lifecycle (no worker runs).
    void bring_online();

    // The configuration file as the last commit wrote it (its message after the header); `raw`
    // receives the whole file.
    qrapi::QorinConfig stored_config_file(std::string* raw = nullptr);
    // The server again, over the service that restart_service made: the old one is stopped first,
    // then new front ends are served on a new port (the asynchronous API must be off).
    void serve_restarted();
    void stop_serving();

    // A client context with the guard deadline.
    static std::unique_ptr<grpc::ClientContext> guarded_context();

    // A call of a generated stub's method, e.g. call(&qrapi::QorinAPIPublic::Stub::Version, req, &rep).
    template <class Stub, class Request, class Reply>
    grpc::Status call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Request&, Reply*), const Request& request,
                      Reply* reply) {
        auto context = guarded_context();
        if constexpr (std::is_same_v<Stub, qrapi::QorinAPIPublic::Stub>)
            return (public_stub.get()->*rpc)(context.get(), request, reply);
        else
            return (private_stub.get()->*rpc)(context.get(), request, reply);
    }

    // A unary call of `method` ("/qrapi.QorinAPIPublic/Version") with the raw request bytes; the
    // reply's bytes in `reply` (may be null).
    grpc::Status call_raw(const std::string& method, const std::string& request, std::string* reply);

    // The front ends and the server, as main registers them.
    std::unique_ptr<QorinPublicService> public_api;
    std::unique_ptr<QorinPrivateService> private_api;
    std::unique_ptr<QorinAsyncAPIService> async_service;
    std::unique_ptr<grpc::Server> server;
    int server_port = 0;

    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<qrapi::QorinAPIPublic::Stub> public_stub;
    std::unique_ptr<qrapi::QorinAPIPrivate::Stub> private_stub;
    std::unique_ptr<grpc::GenericStub> raw_stub;
};
