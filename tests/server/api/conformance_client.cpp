/*
 * Makes unary gRPC calls from protobuf descriptors alone. A method's descriptor yields its call
 * path and its empty request and reply messages. call() serialises the request, passes the bytes
 * to call_bytes() and parses what comes back, while callers with hand-made bytes use call_bytes()
 * directly. The stub answers through a callback, which call_bytes() turns into a blocking wait.
 */
#include "tests/server/api/conformance_client.h"

#include <future>

namespace {

constexpr const char* SERVICES[] = {"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate"};

std::unique_ptr<google::protobuf::Message> new_message(const google::protobuf::Descriptor* type) {
    // The prototype belongs to the factory and is not to be changed, so New() makes an instance
    // that the caller owns. An unknown type gives null.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    return std::unique_ptr<google::protobuf::Message>(prototype ? prototype->New() : nullptr);
}

}  // namespace

ConformanceClient::ConformanceClient(int port)
    : channel(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())),
      stub_(channel) {}

std::vector<const google::protobuf::MethodDescriptor*> ConformanceClient::methods() {
    std::vector<const google::protobuf::MethodDescriptor*> all;
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* name : SERVICES) {
        const auto* service = pool->FindServiceByName(name);
        if (service == nullptr) continue;
        for (int i = 0; i < service->method_count(); ++i) all.push_back(service->method(i));
    }
    return all;
}

const google::protobuf::MethodDescriptor* ConformanceClient::method(const std::string& name) {
    // Public methods come first, so they win if both services have the name.
    for (const auto* m : methods())
        if (m->name() == name) return m;
    return nullptr;
}

std::string ConformanceClient::path(const google::protobuf::MethodDescriptor* method) {
    return "/" + method->service()->full_name() + "/" + method->name();
}

std::unique_ptr<google::protobuf::Message> ConformanceClient::new_request(
    const google::protobuf::MethodDescriptor* method) {
    return new_message(method->input_type());
}

std::unique_ptr<google::protobuf::Message> ConformanceClient::new_reply(
    const google::protobuf::MethodDescriptor* method) {
    return new_message(method->output_type());
}

grpc::Status ConformanceClient::call(const google::protobuf::MethodDescriptor* method,
                                     const google::protobuf::Message& request, google::protobuf::Message* reply) {
    std::string bytes;
    if (!request.SerializeToString(&bytes)) return grpc::Status(grpc::StatusCode::DATA_LOSS, "request not serialised");
    std::string reply_bytes;
    grpc::Status status = call_bytes(path(method), bytes, &reply_bytes);
    // When no reply came, the bytes are empty. They parse as an empty message if the type has no
    // required fields, and the server's own status is then returned.
    if (reply != nullptr && !reply->ParseFromString(reply_bytes))
        return grpc::Status(grpc::StatusCode::DATA_LOSS, "reply does not parse");
    return status;
}

grpc::Status ConformanceClient::call_bytes(const std::string& path, const std::string& request, std::string* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + CALL_GUARD);
    grpc::Slice slice(request);
    grpc::ByteBuffer request_buffer(&slice, 1), reply_buffer;
    // The callback and the call use these locals by reference. Waiting on the future keeps them
    // alive until the callback has run, and the deadline bounds the wait.
    std::promise<grpc::Status> done;
    stub_.UnaryCall(&context, path, grpc::StubOptions(), &request_buffer, &reply_buffer,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
    grpc::Status status = done.get_future().get();
    if (reply != nullptr) {
        reply->clear();
        std::vector<grpc::Slice> slices;
        // A reply may arrive in several slices, which are joined in order.
        if (reply_buffer.Length() > 0 && reply_buffer.Dump(&slices).ok())
            for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return status;
}
