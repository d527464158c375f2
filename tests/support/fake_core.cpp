/*
 * Runs a gRPC server in the process and funnels its service methods into handle(), which logs the
 * request, waits out any delay or hold, and picks the answer from tables keyed by RPC name. Test
 * threads fill those tables while server threads read them, so both sides take mutex_. cond_ wakes
 * waiters on an arrival, a release and a stop. The tables and the log live in FakeCore, not in the
 * server, so stop() followed by start() keeps them.
 */
#include "tests/support/fake_core.h"

// The method's name becomes the key into the script tables, so the string a test passes to
// answer() or hold() must match it exactly; a misspelt one makes an entry that no call reads.
#define FAKE_CORE_RPC(Name, Req, Res)                                                   \
    grpc::Status Name(grpc::ServerContext*, const Req* request, Res* reply) override { \
        return owner->handle(#Name, *request, reply);                                 \
    }

class FakeCore::Service final : public qrcore::QorinCoreRPC::Service {
public:
    explicit Service(FakeCore* owner) : owner(owner) {}

    FAKE_CORE_RPC(HandShake, qrcore::CoreVoid, qrcore::HandShakeRes)
    FAKE_CORE_RPC(LauncherPause, qrcore::CoreVoid, qrcore::CoreVoid)
    FAKE_CORE_RPC(LauncherResume, qrcore::CoreResumeInfo, qrcore::CoreVoid)
    FAKE_CORE_RPC(LauncherShutdown, qrcore::CoreVoid, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevCreate, qrcore::GdevCreateReq, qrcore::GdevCreateRes)
    FAKE_CORE_RPC(GdevRemove, qrcore::CoreVoid, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevBreak, qrcore::CoreVoid, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevFetchStatus, qrcore::CoreVoid, qrcore::GdevFetchStatusRes)
    FAKE_CORE_RPC(GdevNsTblSetup, qrcore::GdevNsTblSetupReq, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevNsTblClear, qrcore::GdevNsTblClearReq, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevLegacyOffSetup, qrcore::GdevLegacyOffSetupReq, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevLegacyOffClear, qrcore::GdevLegacyOffClearReq, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevStatusFetch, qrcore::CoreVoid, qrcore::GdevStatusFetchRes)
    FAKE_CORE_RPC(GdevClockAdjust, qrcore::CoreVoid, qrcore::GdevClockAdjustRes)
    FAKE_CORE_RPC(GdevLBAAlertSet, qrcore::GdevLBAAlertSetReq2, qrcore::CoreVoid)
    FAKE_CORE_RPC(GdevInjectPDError, qrapi::InjectPDErrorRequest, qrapi::Void)

private:
    FakeCore* owner;
};

#undef FAKE_CORE_RPC

// The service gets `this` before mutex_ and the tables are constructed, which works because it
// only stores the pointer. The server starts last, once the members exist and HandShake has its
// reply.
FakeCore::FakeCore(int port) : port_(port), service_(std::make_unique<Service>(this)) {
    qrcore::HandShakeRes hs;
    hs.set_core_pid(FAKE_CORE_PID);
    reply("HandShake", hs);
    start();
}

FakeCore::~FakeCore() { stop(); }

bool FakeCore::start() {
    if (server_) return true;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // After a stop() the flag is still set; left so, holds and delays would end at once on the
        // restarted server.
        stopping_ = false;
    }
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix-abstract:qorincore:" + std::to_string(port_), grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    return server_ != nullptr;
}

// The flag goes up before Shutdown(), which waits for running handlers: one still held would block
// it for good. The lock is dropped first because those handlers need it to finish.
void FakeCore::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        cond_.notify_all();
    }
    if (!server_) return;
    server_->Shutdown();
    server_->Wait();
    server_.reset();
}

void FakeCore::answer(const std::string& rpc, grpc::StatusCode code, const std::string& message) {
    std::lock_guard<std::mutex> g(mutex_);
    // Only code and message change here; a reply, delay or hold scripted earlier stays.
    script_[rpc].code = code;
    script_[rpc].message = message;
}

void FakeCore::fail_once(const std::string& rpc, grpc::StatusCode code, const std::string& message,
                         const std::string& details) {
    std::lock_guard<std::mutex> g(mutex_);
    failures_[rpc] = grpc::Status(code, message, details);
}

void FakeCore::delay(const std::string& rpc, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> g(mutex_);
    script_[rpc].delay = delay;
}

void FakeCore::hold(const std::string& rpc) {
    std::lock_guard<std::mutex> g(mutex_);
    script_[rpc].hold = true;
}

void FakeCore::release(const std::string& rpc) {
    std::lock_guard<std::mutex> g(mutex_);
    script_[rpc].hold = false;
    cond_.notify_all();
}

bool FakeCore::wait_calls(const std::string& rpc, size_t count, int seconds) {
    // Counts the log, so calls that arrived earlier count too and clear_calls() starts the count
    // from zero.
    std::unique_lock<std::mutex> g(mutex_);
    return cond_.wait_for(g, std::chrono::seconds(seconds), [&] {
        size_t n = 0;
        for (const FakeCoreCall& c : calls_) n += c.rpc == rpc;
        return n >= count;
    });
}

std::vector<FakeCoreCall> FakeCore::calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

std::vector<FakeCoreCall> FakeCore::calls(const std::string& rpc) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<FakeCoreCall> out;
    for (const FakeCoreCall& c : calls_)
        if (c.rpc == rpc) out.push_back(c);
    return out;
}

void FakeCore::clear_calls() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
}

grpc::Status FakeCore::handle(const char* rpc, const google::protobuf::Message& request,
                              google::protobuf::Message* reply) {
    std::unique_lock<std::mutex> g(mutex_);
    // Logged before any waiting, so wait_calls() can see a call that is still held.
    calls_.push_back({rpc, request.SerializeAsString()});
    cond_.notify_all();
    const Script first = script_[rpc];
    if (first.delay.count() > 0) cond_.wait_for(g, first.delay, [&] { return stopping_; });
    cond_.wait(g, [&] { return stopping_ || !script_[rpc].hold; });
    // The answer scripted when the call goes, so a test may change it while the call is held.
    const Script& now = script_[rpc];
    // One-shot failure, scripted code, one-shot reply, scripted reply: the first that applies
    // wins. With both fail_once() and reply_once() set, the first call fails and the second gets
    // the one-shot reply.
    if (auto failure = failures_.find(rpc); failure != failures_.end()) {
        const grpc::Status st = failure->second;
        failures_.erase(failure);
        return st;
    }
    if (now.code != grpc::StatusCode::OK) return grpc::Status(now.code, now.message);
    if (auto once = once_.find(rpc); once != once_.end()) {
        reply->ParseFromString(once->second);
        once_.erase(once);
        return grpc::Status::OK;
    }
    reply->ParseFromString(now.reply);
    return grpc::Status::OK;
}
