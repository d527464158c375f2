// A client of the management API that shares no code with the daemon: a generic stub that sends
// requests serialised by the schema's message classes and reads the methods of both services from
// the generated descriptors. It includes no header of the server, so what it sees is what any other
// client of the wire protocol sees.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class ConformanceClient {
public:
    // Every call carries this deadline, a guard against a hang and never a timing assertion.
    static constexpr std::chrono::seconds CALL_GUARD{60};

    // A client of the server at "127.0.0.1:<port>".
    explicit ConformanceClient(int port);

    // Every method of qrapi.QorinAPIPublic, then of qrapi.QorinAPIPrivate, in declaration order.
    static std::vector<const google::protobuf::MethodDescriptor*> methods();
    // The method of that name in either service; null when there is none.
    static const google::protobuf::MethodDescriptor* method(const std::string& name);
    // The call path, "/qrapi.QorinAPIPublic/Version".
    static std::string path(const google::protobuf::MethodDescriptor* method);
    // An empty message of the method's request or reply type.
    static std::unique_ptr<google::protobuf::Message> new_request(const google::protobuf::MethodDescriptor* method);
    static std::unique_ptr<google::protobuf::Message> new_reply(const google::protobuf::MethodDescriptor* method);

    // A unary call with `request` serialised; the reply parsed into `reply` (may be null). A reply
    // that does not parse is reported as DATA_LOSS, a status no server sends itself.
    grpc::Status call(const google::protobuf::MethodDescriptor* method, const google::protobuf::Message& request,
                      google::protobuf::Message* reply);
    // A unary call of `path` with raw request bytes; the reply's bytes in `reply` (may be null).
    grpc::Status call_bytes(const std::string& path, const std::string& request, std::string* reply);

    std::shared_ptr<grpc::Channel> channel;

private:
    grpc::GenericStub stub_;
};
