// The two gRPC front ends of the management daemon: QorinPublicService serves
// qrapi.QorinAPIPublic, QorinPrivateService qrapi.QorinAPIPrivate. Each override of the RPC list
// hands the call to the handler of the same name on QorinService (see forward_rpc for the answer). They hold the service
// only through a weak pointer, so its lifetime never depends on them; once it is gone every call
// of the list is answered UNAVAILABLE "server is closing".
//
// They take no lock and keep no per-call state: gRPC's threads call them concurrently, and each
// handler takes the service lock it needs itself.
#pragma once

#include "server/api/qorin_rpc_list.h"
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"

#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"

#include <memory>

// The forwarding of every override: the handler's status while the service exists; otherwise
// UNAVAILABLE "server is closing" with the reply untouched and nothing logged. The strong
// reference keeps the service alive until the handler has returned, even when its other owners
// let it go meanwhile; an object already being destroyed is never revived by `lock`.
//
// A handler's commit runs on this thread when it releases the state lock. When a configuration-file
// write failed there, the change is not in the file (and the daemon stops): the request is answered
// INTERNAL with that failure's text instead of OK.
template <class Service, class Request, class Reply>
grpc::Status forward_rpc(const std::weak_ptr<Service>& service,
                         grpc::Status (Service::*handler)(grpc::ServerContext*, const Request*, Reply*),
                         grpc::ServerContext* context, const Request* request, Reply* reply) {
    const std::shared_ptr<Service> strong = service.lock();
    if (!strong) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is closing");
    const uint64_t failed_before = QorinConfig::file_write_failures();
    grpc::Status status = ((*strong).*handler)(context, request, reply);
    if (status.ok() && QorinConfig::file_write_failures() != failed_before)
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            QorinConfig::last_file_write_failure() + "; the change is not saved and the server stops");
    return status;
}

#define QORIN_FRONT_END_OVERRIDE(want, service, rpc, request, reply)                                \
    QORIN_RPC_SELECT(want, service, QORIN_RPC_SIGNATURE(rpc, request, reply) override;)

// What both front ends are besides their overrides: a generated service base and the one weak
// pointer to the service. Neither is copied.
template <class GeneratedService>
class QorinFrontEnd : public GeneratedService {
public:
    explicit QorinFrontEnd(std::weak_ptr<QorinService> service) : service_(std::move(service)) {}
    QorinFrontEnd(const QorinFrontEnd&) = delete;
    QorinFrontEnd& operator=(const QorinFrontEnd&) = delete;

protected:
    std::weak_ptr<QorinService> service_;
};

class QorinPublicService final : public QorinFrontEnd<qrapi::QorinAPIPublic::Service> {
public:
    using QorinFrontEnd::QorinFrontEnd;
    ~QorinPublicService() override;

#define QORIN_PUBLIC_OVERRIDE(service, rpc, request, reply) QORIN_FRONT_END_OVERRIDE(Public, service, rpc, request, reply)
    QORIN_RPC_LIST(QORIN_PUBLIC_OVERRIDE)
#undef QORIN_PUBLIC_OVERRIDE
};

class QorinPrivateService final : public QorinFrontEnd<qrapi::QorinAPIPrivate::Service> {
public:
    using QorinFrontEnd::QorinFrontEnd;
    ~QorinPrivateService() override;

#define QORIN_PRIVATE_OVERRIDE(service, rpc, request, reply) QORIN_FRONT_END_OVERRIDE(Private, service, rpc, request, reply)
    QORIN_RPC_LIST(QORIN_PRIVATE_OVERRIDE)
#undef QORIN_PRIVATE_OVERRIDE
};

#undef QORIN_FRONT_END_OVERRIDE
