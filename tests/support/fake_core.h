// A core daemon inside the test process: the qrcore.QorinCoreRPC service on the abstract name
// "qorincore:<port>", answering every RPC as the test scripted it (reply, status code and message,
// a delay, or a hold until the test releases the call) and logging every request with its fields.
// Unscripted RPCs answer OK with an empty reply, HandShake with FAKE_CORE_PID.
#pragma once

#include "qorincore.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr uint32_t FAKE_CORE_PID = 4242;

// One request the fake received: the RPC's name as the service declares it ("GdevCreate") and the
// request message, serialized.
struct FakeCoreCall {
    std::string rpc;
    std::string request;

    template <typename Req>
    Req as() const {
        Req m;
        m.ParseFromString(request);
        return m;
    }
};

class FakeCore {
public:
    // Serves at once; check serving().
    explicit FakeCore(int port);
    // Releases every held call, then stops.
    ~FakeCore();
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    bool serving() const { return server_ != nullptr; }
    int port() const { return port_; }
    // Stops serving (held and delayed calls are let go first; connections close). The script and
    // the log stay.
    void stop();
    // Serves again on the same name, as a restarted core would; false when the name is taken.
    bool start();

    // Scripts every later call of `rpc`.
    void answer(const std::string& rpc, grpc::StatusCode code, const std::string& message = "");
    template <typename Reply>
    void reply(const std::string& rpc, const Reply& reply) {
        std::lock_guard<std::mutex> g(mutex_);
        script_[rpc].reply = reply.SerializeAsString();
    }
    // The next call of `rpc` only gets `reply`; later calls get the scripted one again. For a core
    // that reports something once (status fetches are made by every commit and worker pass).
    template <typename Reply>
    void reply_once(const std::string& rpc, const Reply& reply) {
        std::lock_guard<std::mutex> g(mutex_);
        once_[rpc] = reply.SerializeAsString();
    }
    // The next call of `rpc` fails with `code`, `message` and the status's binary `details`; later
    // calls get the scripted answer.
    void fail_once(const std::string& rpc, grpc::StatusCode code, const std::string& message,
                   const std::string& details = {});
    void delay(const std::string& rpc, std::chrono::milliseconds delay);
    // Calls of `rpc` wait after arriving (and being logged) until release(rpc) or stop().
    void hold(const std::string& rpc);
    void release(const std::string& rpc);

    // Waits until `count` calls of `rpc` in all have arrived; false after `seconds`.
    bool wait_calls(const std::string& rpc, size_t count, int seconds = 20);
    // Every request received, in the order of arrival; or those of one RPC.
    std::vector<FakeCoreCall> calls() const;
    std::vector<FakeCoreCall> calls(const std::string& rpc) const;
    void clear_calls();

    // The service's handler of every RPC; public for the service object only.
    grpc::Status handle(const char* rpc, const google::protobuf::Message& request, google::protobuf::Message* reply);

private:
    struct Script {
        grpc::StatusCode code = grpc::StatusCode::OK;
        std::string message;
        std::string reply;  // serialized reply message
        std::chrono::milliseconds delay{0};
        bool hold = false;
    };
    class Service;

    const int port_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::map<std::string, Script> script_;
    std::map<std::string, std::string> once_;  // serialized one-shot replies
    std::map<std::string, grpc::Status> failures_;  // one-shot failures
    std::vector<FakeCoreCall> calls_;
    bool stopping_ = false;
};
