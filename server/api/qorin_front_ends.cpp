#include "server/api/qorin_front_ends.h"

#include "qorinapi_private_service.pb.h"
#include "qorinapi_public_service.pb.h"

// gRPC server reflection describes the services from protobuf's generated pool, and nothing
// else of a program refers to the files that declare them: without this reference a static link
// would leave them out of the pool.
[[gnu::used]] static const void* const s_service_files[] = {&descriptor_table_qorinapi_5fpublic_5fservice_2eproto,
                                                            &descriptor_table_qorinapi_5fprivate_5fservice_2eproto};

QorinPublicService::~QorinPublicService() = default;
QorinPrivateService::~QorinPrivateService() = default;

// One definition per list entry, in the front end of its service.
#define QORIN_FRONT_END_FORWARD(want, front_end, service, rpc, request, reply)                      \
    QORIN_RPC_SELECT(want, service,                                                                 \
                     grpc::Status front_end::rpc(grpc::ServerContext* context, const request* req,  \
                                                 reply* rep) {                                      \
                         return forward_rpc(service_, &QorinService::rpc, context, req, rep);        \
                     })

#define QORIN_PUBLIC_FORWARD(service, rpc, request, reply)                                          \
    QORIN_FRONT_END_FORWARD(Public, QorinPublicService, service, rpc, request, reply)
#define QORIN_PRIVATE_FORWARD(service, rpc, request, reply)                                         \
    QORIN_FRONT_END_FORWARD(Private, QorinPrivateService, service, rpc, request, reply)

QORIN_RPC_LIST(QORIN_PUBLIC_FORWARD)
QORIN_RPC_LIST(QORIN_PRIVATE_FORWARD)
