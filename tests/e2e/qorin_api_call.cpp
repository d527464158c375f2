// qorin_api_call: calls one RPC of the management API by name, the request and the reply in
// protobuf's JSON form. It knows the API only through the schema's generated descriptors, so it
// speaks to qorin_server as any outside client would. A server stream (ListenResourceChange)
// prints one JSON line per message until the server ends it or --messages are read.
#include "qorinapi_async_service.grpc.pb.h"
#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// Searched in this order, so an RPC name found in two services means the earlier one. Each entry
// must be the full name the schema gives the service; one that the descriptor pool does not know
// is passed over.
const char* const SERVICES[] = {"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI"};

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: qorin_api_call [--addr HOST:PORT] [--timeout SECONDS] [--messages N] RPC [JSON]\n"
                 "Calls RPC of the Qorin management API (public, private or asynchronous service)\n"
                 "with the request JSON (default {}) and prints the reply as JSON.\n"
                 "  --addr HOST:PORT  the server (default 127.0.0.1:50056)\n"
                 "  --timeout S       deadline of the call in seconds (default 60)\n"
                 "  --messages N      a streaming RPC ends after N messages (default: when the\n"
                 "                    server ends it or the deadline passes)\n"
                 "  --list            the RPCs and their request types\n"
                 "Exit status: 0, 1 when the call fails (its gRPC status is printed) or every item\n"
                 "of a request on several items failed (the reply is printed), 2 for bad usage.\n");
}

// Matches the RPC's bare name exactly, case included. The descriptor belongs to the generated
// pool, so nobody frees it; null becomes exit status 2 in main.
const pb::MethodDescriptor* find_method(const std::string& name) {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    for (const char* service : SERVICES) {
        const pb::ServiceDescriptor* s = pool->FindServiceByName(service);
        if (s == nullptr) continue;
        if (const pb::MethodDescriptor* m = s->FindMethodByName(name)) return m;
    }
    return nullptr;
}

void list_methods() {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    for (const char* service : SERVICES) {
        const pb::ServiceDescriptor* s = pool->FindServiceByName(service);
        for (int i = 0; s != nullptr && i < s->method_count(); ++i) {
            const pb::MethodDescriptor* m = s->method(i);
            std::printf("%s %s(%s)%s\n", service, m->name().c_str(), m->input_type()->full_name().c_str(),
                        m->server_streaming() ? " stream" : "");
        }
    }
}

// The generic stub carries raw bytes, so the request is serialized here. The slice copies the
// string, which lets `wire` go at the end of the function while the buffer lives on.
bool to_buffer(const pb::Message& msg, grpc::ByteBuffer* out) {
    std::string wire;
    if (!msg.SerializeToString(&wire)) return false;
    grpc::Slice slice(wire);
    *out = grpc::ByteBuffer(&slice, 1);
    return true;
}

// The reply parsed, or null.
std::unique_ptr<pb::Message> parse_reply(const grpc::ByteBuffer& buf, const pb::Descriptor* type,
                                         pb::DynamicMessageFactory& factory) {
    // A received buffer may be split over several slices; they are joined because the parser is
    // given one contiguous string.
    std::vector<grpc::Slice> slices;
    if (!buf.Dump(&slices).ok()) return nullptr;
    std::string wire;
    for (const grpc::Slice& s : slices) wire.append(reinterpret_cast<const char*>(s.begin()), s.size());
    // The prototype belongs to the factory, so the returned message must not outlive it.
    std::unique_ptr<pb::Message> reply(factory.GetPrototype(type)->New());
    if (!reply->ParseFromString(wire)) return nullptr;
    return reply;
}

bool print_message(const pb::Message& msg) {
    std::string json;
    pb::util::JsonPrintOptions options;
    // Without this a field at its default, such as a `code` of 0 for success, would be left out of
    // the output.
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    if (!pb::util::MessageToJsonString(msg, &json, options).ok()) return false;
    std::printf("%s\n", json.c_str());
    // Output to a pipe is block-buffered; the flush lets a reader see each message of a stream as
    // it arrives.
    std::fflush(stdout);
    return true;
}

bool print_reply(const grpc::ByteBuffer& buf, const pb::Descriptor* type, pb::DynamicMessageFactory& factory) {
    const std::unique_ptr<pb::Message> reply = parse_reply(buf, type, factory);
    return reply != nullptr && print_message(*reply);
}

// The integer field `code` of a result message, or null.
const pb::FieldDescriptor* code_field(const pb::Descriptor* type) {
    const pb::FieldDescriptor* f = type->FindFieldByName("code");
    return f != nullptr && !f->is_repeated() &&
                   (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32 || f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32)
               ? f
               : nullptr;
}

// `code` must come from code_field() for this message's own type: reflection aborts when the
// getter does not fit the field's type, and code_field() lets only these two types through.
int64_t code_of(const pb::Message& result, const pb::FieldDescriptor* code) {
    const pb::Reflection* r = result.GetReflection();
    return code->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32 ? r->GetInt32(result, code) : r->GetUInt32(result, code);
}

// Replies to requests on several items carry one result per item with its `code` (0 for success),
// or list the failed items alone under "failed_..." (each with its code) beside a request listing
// the items. True when every item of the request failed.
bool every_item_failed(const pb::Message& request, const pb::Message& reply) {
    size_t requested = 0;
    const pb::Reflection* q = request.GetReflection();
    for (int i = 0; i < request.GetDescriptor()->field_count(); ++i) {
        const pb::FieldDescriptor* f = request.GetDescriptor()->field(i);
        // The longest repeated field of plain values counts as the list of items: with 3 ids and 1
        // flag, `requested` is 3. Lists of messages are not counted, and if there is nothing else
        // it stays 0, which rules out the "failed_" test below.
        if (f->is_repeated() && f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
            requested = std::max(requested, static_cast<size_t>(q->FieldSize(request, f)));
    }
    const pb::Reflection* r = reply.GetReflection();
    for (int i = 0; i < reply.GetDescriptor()->field_count(); ++i) {
        const pb::FieldDescriptor* f = reply.GetDescriptor()->field(i);
        if (!f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        const pb::FieldDescriptor* code = code_field(f->message_type());
        const int n = r->FieldSize(reply, f);
        // An empty list must be skipped, since the check below would otherwise find that all of
        // its zero items failed.
        if (code == nullptr || n == 0) continue;
        // Such a list holds failures alone, so its length decides, not its codes: for 3 requested
        // items, 3 entries mean total failure and 2 do not. Going on to the code check would make
        // a single failed item look like all of them.
        if (f->name().rfind("failed_", 0) == 0) {
            if (requested > 0 && static_cast<size_t>(n) >= requested) return true;
            continue;
        }
        bool all = true;
        // Stops at the first success: codes 5, 0, 7 end the loop at the second. One list that
        // failed throughout is enough for true, whatever the other lists hold.
        for (int k = 0; k < n && all; ++k) all = code_of(r->GetRepeatedMessage(reply, f, k), code) != 0;
        if (all) return true;
    }
    return false;
}

// A completion queue is shut down and emptied before it goes.
void drain(grpc::CompletionQueue& cq) {
    // No operation may be started on the queue after this. Next() returns false once the queue is
    // both shut down and empty, which ends the loop; the tags are plain numbers, so dropping them
    // leaks nothing.
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
}

const char* code_name(grpc::StatusCode code) {
    // Indexed by the numeric status code, so the order must stay that of grpc::StatusCode from 0
    // to 16; code 4 gives DEADLINE_EXCEEDED.
    static const char* const NAMES[] = {"OK",
                                        "CANCELLED",
                                        "UNKNOWN",
                                        "INVALID_ARGUMENT",
                                        "DEADLINE_EXCEEDED",
                                        "NOT_FOUND",
                                        "ALREADY_EXISTS",
                                        "PERMISSION_DENIED",
                                        "RESOURCE_EXHAUSTED",
                                        "FAILED_PRECONDITION",
                                        "ABORTED",
                                        "OUT_OF_RANGE",
                                        "UNIMPLEMENTED",
                                        "INTERNAL",
                                        "UNAVAILABLE",
                                        "DATA_LOSS",
                                        "UNAUTHENTICATED"};
    // The cast makes a negative code a huge index, so the one bound check below covers both ends.
    const auto i = static_cast<size_t>(code);
    return i < std::size(NAMES) ? NAMES[i] : "UNKNOWN_CODE";
}

// Writes to stderr, which keeps stdout to the JSON replies, and returns the exit status for main
// to pass on.
int failed(const grpc::Status& st) {
    std::fprintf(stderr, "qorin_api_call: %s (%d): %s\n", code_name(st.error_code()), static_cast<int>(st.error_code()),
                 st.error_message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string addr = "127.0.0.1:50056";
    long timeout = 60;
    // Negative means no limit; the option itself accepts only values above 0.
    long messages = -1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--list") {
            list_methods();
            return 0;
        }
        // An option given last, without its value, does not match here and falls through to the
        // usage error below.
        if ((a == "--addr" || a == "--timeout" || a == "--messages") && i + 1 < argc) {
            const char* v = argv[++i];
            char* end = nullptr;
            if (a == "--addr") {
                addr = v;
                continue;
            }
            const long n = std::strtol(v, &end, 10);
            // Refuses an empty value, trailing characters ("5x" leaves `end` at the x), zero and
            // negative numbers.
            if (end == v || *end != '\0' || n <= 0) {
                std::fprintf(stderr, "qorin_api_call: bad value for %s: %s\n", a.c_str(), v);
                return 2;
            }
            (a == "--timeout" ? timeout : messages) = n;
            continue;
        }
        // A lone "-" passes as an ordinary argument; anything longer that starts with a dash is an
        // unknown option.
        if (a.size() > 1 && a[0] == '-') {
            usage(stderr);
            return 2;
        }
        args.push_back(a);
    }
    if (args.empty() || args.size() > 2) {
        usage(stderr);
        return 2;
    }
    const pb::MethodDescriptor* method = find_method(args[0]);
    if (method == nullptr) {
        std::fprintf(stderr, "qorin_api_call: no such RPC: %s (--list shows them)\n", args[0].c_str());
        return 2;
    }
    // Declared before the messages made from it, so that it is destroyed after them.
    pb::DynamicMessageFactory factory;
    std::unique_ptr<pb::Message> request(factory.GetPrototype(method->input_type())->New());
    const std::string json = args.size() == 2 ? args[1] : "{}";
    // The JSON is checked against the request type before any connection is made, so a misspelt
    // field is bad usage (2), not a failed call (1).
    if (const auto st = pb::util::JsonStringToMessage(json, request.get()); !st.ok()) {
        std::fprintf(stderr, "qorin_api_call: bad %s: %s\n", method->input_type()->full_name().c_str(),
                     st.ToString().c_str());
        return 2;
    }
    grpc::ByteBuffer req_buf;
    if (!to_buffer(*request, &req_buf)) return 2;

    // Creating the channel does not wait for a connection; an unreachable server shows up later,
    // in the status of the call.
    auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    // The generic stub needs the method's wire path, such as /qrapi.QorinAPIPublic/ followed by
    // the RPC's name.
    const std::string path = "/" + method->service()->full_name() + "/" + method->name();
    grpc::ClientContext ctx;
    // One absolute deadline for the whole call; for a stream it covers all of its messages
    // together.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout));
    grpc::CompletionQueue cq;
    void* tag = nullptr;
    bool ok = false;
    if (!method->server_streaming()) {
        grpc::ByteBuffer reply;
        grpc::Status st;
        auto call = stub.PrepareUnaryCall(&ctx, path, req_buf, &cq);
        call->StartCall();
        // `reply` and `st` are filled in by the time the tag comes back from the queue, so both
        // must stay alive until then.
        call->Finish(&reply, &st, reinterpret_cast<void*>(1));
        // `ok` only tells that the operation completed; whether the RPC succeeded is in `st`.
        const bool done = cq.Next(&tag, &ok) && ok;
        call.reset();
        drain(cq);
        if (!done) return failed(grpc::Status(grpc::StatusCode::UNKNOWN, "call lost"));
        if (!st.ok()) return failed(st);
        const std::unique_ptr<pb::Message> parsed = parse_reply(reply, method->output_type(), factory);
        if (parsed == nullptr || !print_message(*parsed)) return 1;
        // The RPC itself can succeed while each item was refused. The reply is already printed, so
        // the codes are there to read.
        if (every_item_failed(*request, *parsed)) {
            std::fprintf(stderr, "qorin_api_call: every item of the request failed (see the reply)\n");
            return 1;
        }
        return 0;
    }
    // Streams: one step at a time on the completion queue.
    auto call = stub.PrepareCall(&ctx, path, &cq);
    // Only one operation is outstanding at a time, so each Next() belongs to the step just started
    // and the tags need no checking. A failed step clears `live`, which skips the rest and goes to
    // Finish for the reason.
    call->StartCall(reinterpret_cast<void*>(1));
    bool live = cq.Next(&tag, &ok) && ok;
    if (live) {
        call->Write(req_buf, reinterpret_cast<void*>(2));
        live = cq.Next(&tag, &ok) && ok;
    }
    if (live) {
        // Tells the server that no further request follows.
        call->WritesDone(reinterpret_cast<void*>(3));
        live = cq.Next(&tag, &ok) && ok;
    }
    long read = 0;
    // With --messages 2 the loop ends after the second message without asking for a third.
    while (live && (messages < 0 || read < messages)) {
        grpc::ByteBuffer msg;
        call->Read(&msg, reinterpret_cast<void*>(4));
        // A read that is not ok means that no more messages come: the server ended the stream, or
        // the call failed or ran out of time.
        if (!cq.Next(&tag, &ok) || !ok) break;
        if (!print_reply(msg, method->output_type(), factory)) break;
        ++read;
    }
    // The server may still hold the stream open; without the cancel, Finish would wait for its end
    // or for the deadline.
    if (messages > 0 && read == messages) ctx.TryCancel();
    grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(5));
    cq.Next(&tag, &ok);
    call.reset();
    drain(cq);
    // Tested before the status, which may well be CANCELLED from the call above although the
    // wanted messages were all read.
    if (messages > 0 && read == messages) return 0;
    // Running into the deadline is a normal end for a stream and gives 0, even with no message
    // read; for a unary call it is a failure.
    return st.ok() || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? 0 : failed(st);
}
