#include "server/api/qorin_async_api_service.h"

#include "common/grpc/grpc_server.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using RT = ResourceType;
using Kinds = std::vector<int>;

const std::string JOINED = "[ResourceUpdateNotifier] Listener added.";
const std::string LEFT = "[ResourceUpdateNotifier] Listener removed.";

// Guards against a deadlock turning into a hung test; never a pass condition by itself.
template <typename T>
bool finishes(std::future<T>& f) {
    return f.wait_for(30s) == std::future_status::ready;
}

size_t count_logged(const LogCapture& log, const std::string& text) {
    auto texts = log.texts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// Waits until `text` has been logged `n` times: the threads that log it have reached that point.
void wait_logged(const LogCapture& log, const std::string& text, size_t n = 1) {
    while (count_logged(log, text) < n) std::this_thread::yield();
}

// Tells when the worker's first broadcast, which runs as soon as it starts, is over.
class FirstTick final : public ResourceUpdateListener {
public:
    void notify_change(qrapi::ResourceChangeInfo) override { seen.set_value(); }
    void pre_shutdown() override {}
    std::promise<void> seen;
};

// A client's resource-change stream.
struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<qrapi::ResourceChangeInfo>> reader;

    // The next message's kinds; empty once the stream has ended.
    Kinds read() {
        qrapi::ResourceChangeInfo info;
        if (!reader->Read(&info)) return {};
        return Kinds(info.types().begin(), info.types().end());
    }
};

// The asynchronous service of a daemon on 127.0.0.1, with the notifier singleton. Ticks are driven
// by the test (the worker sleeps for an hour after its first broadcast) unless a test starts the
// worker with a short interval.
class AsyncApiTest : public testing::Test {
protected:
    void start(std::chrono::milliseconds interval = std::chrono::hours(1)) {
        service = std::make_unique<QorinAsyncAPIService>(notifier, nullptr, interval);
        int port = 0;
        server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &port}}, {service.get()});
        ASSERT_TRUE(server);
        stub = qrapi::QorinAsyncAPI::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        if (interval < 1s) {
            service->Initialize();
            return;
        }
        FirstTick tick;
        notifier->add_listener(&tick);
        notifier->push_change(RT::SERVICE_STATUS);
        service->Initialize();
        tick.seen.get_future().wait();
        notifier->remove_listener(&tick);
        log.clear();  // the probe's joining and leaving
    }

    void TearDown() override {
        if (server) server->Shutdown(std::chrono::system_clock::now());
        if (service) service->Shutdown();
    }

    // A new stream; with `joined` returns once its reactor listens to the notifier.
    std::unique_ptr<Stream> open_stream(bool joined = true) {
        size_t before = count_logged(log, JOINED);
        auto s = std::make_unique<Stream>();
        s->ctx.set_deadline(std::chrono::system_clock::now() + 60s);  // a hang guard only
        s->reader = stub->ListenResourceChange(&s->ctx, qrapi::Void());
        if (joined) wait_logged(log, JOINED, before + 1);
        return s;
    }

    grpc::Status managed_resources() {
        grpc::ClientContext ctx;
        qrapi::ManagedResourcesInfo reply;
        return stub->ManagedResources(&ctx, qrapi::Void(), &reply);
    }

    FreshShutdownCleaner cleaner;
    LogCapture log;
    std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::get_instance();
    std::unique_ptr<QorinAsyncAPIService> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<qrapi::QorinAsyncAPI::Stub> stub;
};

TEST_F(AsyncApiTest, StreamGetsOneMessagePerTickWithThePendingKindsOnce) {
    start();
    notifier->push_change(RT::QORIN_CX);
    notifier->try_broadcast();  // nobody listens: not replayed to a later stream
    notifier->push_change(RT::QORIN_PD);
    auto s = open_stream();
    notifier->push_change(RT::QORIN_VD, RT::QORIN_DG);
    notifier->push_change(RT::QORIN_DG);
    notifier->try_broadcast();
    // The first message is the tick's: nothing was sent on subscribing.
    EXPECT_EQ(s->read(), (Kinds{qrapi::QORIN_PD, qrapi::QORIN_DG, qrapi::QORIN_VD}));
    notifier->try_broadcast();  // nothing pending: no message
    notifier->push_change(RT::QORIN_ET);
    notifier->try_broadcast();
    EXPECT_EQ(s->read(), Kinds{qrapi::QORIN_ET});

    s->ctx.TryCancel();
    EXPECT_EQ(s->read(), Kinds{});
    EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    wait_logged(log, LEFT);
}

TEST_F(AsyncApiTest, StreamThatIsNotReadDoesNotHoldBackAnother) {
    start();
    auto idle = open_stream();
    auto busy = open_stream();
    const RT kinds[] = {RT::QORIN_PD, RT::QORIN_DG, RT::QORIN_VD, RT::QORIN_CX, RT::QORIN_ET, RT::QORIN_CC};
    for (RT kind : kinds) {
        notifier->push_change(kind);
        notifier->try_broadcast();
        EXPECT_EQ(busy->read(), Kinds{static_cast<int>(kind)});
    }
    // The idle client gets every message afterwards, in broadcast order.
    for (RT kind : kinds) EXPECT_EQ(idle->read(), Kinds{static_cast<int>(kind)});
    for (auto* s : {idle.get(), busy.get()}) {
        s->ctx.TryCancel();
        EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
}

TEST_F(AsyncApiTest, StopSequenceClosesStreamsAndRefusesNewOnes) {
    start();
    auto a = open_stream();
    auto b = open_stream();
    auto managed = managed_resources();
    // Without a service there is no snapshot to give.
    EXPECT_EQ(managed.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(managed.error_message(), "server is closing");

    // As the signal thread runs it: the service first, then the notifier's listeners.
    service->pre_shutdown();
    auto late = open_stream(false);
    EXPECT_EQ(late->read(), Kinds{});
    grpc::Status refused = late->reader->Finish();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(refused.error_message(), "service is closing");
    EXPECT_EQ(count_logged(log, JOINED), 2u);  // the refused stream never joined

    notifier->pre_shutdown();
    for (auto* s : {a.get(), b.get()}) {
        EXPECT_EQ(s->read(), Kinds{});
        EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    wait_logged(log, LEFT, 2);
    // Still answered while the server runs.
    EXPECT_EQ(managed_resources().error_code(), grpc::StatusCode::UNAVAILABLE);

    server->Shutdown(std::chrono::system_clock::now() + 5s);
    // The worker sleeps for an hour: Shutdown must wake it rather than wait.
    auto stopped = std::async(std::launch::async, [&] {
        service->Shutdown();
        service->Shutdown();
    });
    ASSERT_TRUE(finishes(stopped));
}

// The lock order: a stream that ends while a broadcast is delivering to it leaves the notifier
// without waiting under its own lock, and is deleted only once that delivery has returned.
TEST_F(AsyncApiTest, StreamEndingDuringADeliveryToItNeitherDeadlocksNorReceives) {
    start();
    auto s = open_stream();
    notifier->push_change(RT::QORIN_PD);
    Gate gate;
    resource_update_reactor_set_delivery_hook([&] { gate.arrive_and_wait(); });
    auto broadcast = std::async(std::launch::async, [&] { notifier->try_broadcast(); });
    gate.wait_arrived();
    s->ctx.TryCancel();
    wait_logged(log, LEFT);  // OnDone is leaving the notifier, which waits for the delivery
    gate.open();
    bool done = finishes(broadcast);
    resource_update_reactor_set_delivery_hook({});
    ASSERT_TRUE(done);
    EXPECT_EQ(s->read(), Kinds{});
    EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Built and run under ThreadSanitizer and AddressSanitizer as well: clients cancel streams at every
// stage while changes are pushed and broadcast every millisecond, then the stop closes the rest.
TEST_F(AsyncApiTest, StreamsCancelledDuringBroadcastsEndCleanly) {
    start(1ms);
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        const RT kinds[] = {RT::QORIN_PD, RT::QORIN_DG, RT::QORIN_VD, RT::QORIN_CX};
        for (unsigned i = 0; pushing; ++i) {
            notifier->push_change(kinds[i % 4]);
            std::this_thread::sleep_for(100us);  // pacing only
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> ended_ok{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 30; ++i) {
                auto s = open_stream(false);
                int reads = (c + i) % 3 * 2;  // cancel at once, after two messages, after four
                for (int r = 0; r < reads && !s->read().empty(); ++r) {
                }
                s->ctx.TryCancel();
                while (!s->read().empty()) {
                }
                if (s->reader->Finish().ok()) ++ended_ok;
            }
        });
    }
    for (auto& t : clients) t.join();

    std::vector<std::unique_ptr<Stream>> open;
    for (int i = 0; i < 3; ++i) open.push_back(open_stream());
    service->pre_shutdown();
    notifier->pre_shutdown();
    for (auto& s : open) {
        while (!s->read().empty()) {
        }
        EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    pushing = false;
    pusher.join();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    service->Shutdown();

    EXPECT_EQ(ended_ok, 0);  // a stream never ends with OK
    // Every reactor has left the notifier, hence was deleted.
    EXPECT_EQ(count_logged(log, JOINED), count_logged(log, LEFT));
}

TEST(AsyncApiLifecycleDeathTest, InitializeTwiceOrDestroyingARunningServiceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto notifier = std::make_shared<ResourceUpdateNotifier>();
    EXPECT_EXIT(
        {
            QorinAsyncAPIService service(notifier, nullptr, 1ms);
            service.Initialize();
            service.Initialize();
        },
        testing::ExitedWithCode(999 & 0xff), "");
    EXPECT_DEATH(
        {
            QorinAsyncAPIService service(notifier, nullptr, 1ms);
            service.Initialize();
        },
        "");
}

}  // namespace
