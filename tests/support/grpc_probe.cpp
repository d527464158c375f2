/*
 * Sends hand-encoded protobuf bytes through gRPC's generic stub and reads the answers without
 * generated message classes. The health check is one unary call whose answer is compared byte for
 * byte; reflection is one bidirectional stream whose responses are collected first and parsed as
 * unknown fields afterwards. Both use callbacks, yet block the caller on a promise that the final
 * callback fulfils, so contexts, buffers and the reactor can live on the caller's stack. A
 * 30-second deadline turns a silent server into an error status.
 */
#include "tests/support/grpc_probe.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <future>
#include <vector>

namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// Joins the slices in order, as a buffer may hold several; a buffer that cannot be dumped gives an
// empty string, just as an empty message does.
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

    // Good for one call per object: the promise can be fulfilled once, and a ClientContext serves
    // a single call.
    grpc::Status run(grpc::GenericStub& stub) {
        ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        stub.PrepareBidiStreamingCall(&ctx_, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                      grpc::StubOptions(), this);
        // Operations started before StartCall are held until it, so the first write and read are
        // in place before a reaction can run.
        StartWrite(&request_);
        StartRead(&response_);
        StartCall();
        return done_.get_future().get();
    }

    // Half-closes the stream after the single request, which tells the server that no more will
    // come and lets it finish.
    void OnWriteDone(bool) override { StartWritesDone(); }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        // Copied out before the next read starts, because that read reuses response_.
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
void add_listed_services(const std::string& response, std::set<std::string>* names) {
    google::protobuf::UnknownFieldSet top;
    if (!top.ParseFromString(response)) return;
    for (int i = 0; i < top.field_count(); ++i) {
        if (top.field(i).number() != 6) continue;
        google::protobuf::UnknownFieldSet list;
        if (!list.ParseFromString(top.field(i).length_delimited())) continue;
        for (int j = 0; j < list.field_count(); ++j) {
            google::protobuf::UnknownFieldSet service;
            if (list.field(j).number() == 1 && service.ParseFromString(list.field(j).length_delimited())) {
                for (int k = 0; k < service.field_count(); ++k)
                    if (service.field(k).number() == 1) names->insert(service.field(k).length_delimited());
            }
        }
    }
}

}  // namespace

grpc::Status grpc_health_check(const std::shared_ptr<grpc::Channel>& channel, bool* serving) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // HealthCheckRequest{service ""} answers HealthCheckResponse{status (1) = SERVING (1)}.
    grpc::ByteBuffer request = to_buffer(""), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    grpc::Status status = done.get_future().get();
    *serving = status.ok() && to_bytes(response) == std::string("\x08\x01", 2);
    return status;
}

// The request is tag 0x3a, field 7 with wire type 2 (7 * 8 + 2 = 58), then length 0; its explicit
// size of 2 keeps the zero byte in the string.
grpc::Status grpc_reflected_services(const std::shared_ptr<grpc::Channel>& channel, std::set<std::string>* names) {
    grpc::GenericStub stub(channel);
    // list_services (7) = "".
    ReflectionCall reflection(std::string("\x3a\x00", 2));
    grpc::Status status = reflection.run(stub);
    // The caller's old names go even when the call failed, and names from responses that came
    // before a failure are still added, so the status must be looked at too.
    names->clear();
    for (const std::string& response : reflection.responses) add_listed_services(response, names);
    return status;
}
