// EventList returning 1,000 events through the in-process gRPC server, against list_events of the
// same events called directly: the bound. Clients poll this request and it holds the service mutex
// while it runs, so the reply's building must stay close to the query itself. The ratio is reported
// as the counter `ratio_to_direct` of the RPC benchmark; log lines below warning level are off.
#include "server/api/qorin_front_ends.h"
#include "server/config/qorin_event_db.h"

#include "common/grpc/grpc_server.h"

#include "tests/support/service_fixture.h"

#include "qorinapi_public_service.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int EVENTS = 1000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "event_list_bench: %s\n", what);
    std::abort();
}

// The service fixture outside a test run: SetUp and TearDown by hand.
class Bed final : public ServiceTest {
public:
    Bed() {
        spdlog::set_level(spdlog::level::warn);
        SetUp();
        load_controllers();
        commit();
        service->initialized = true;
        if (service->event_db->purge(0, 0) != 0) fail("the event log could not be emptied");
        for (int i = 0; i < EVENTS; ++i) {
            clock.advance(std::chrono::seconds(1));
            const std::string n = std::to_string(i);
            if (service->event_db->log_event(30002, {{"dg_id", n}, {"vd_id", n}}) != 0) fail("an event was refused");
        }
        public_api = std::make_unique<QorinPublicService>(service);
        server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &server_port}}, {public_api.get()});
        if (!server || server_port == 0) fail("the gRPC server did not start");
        stub = qrapi::QorinAPIPublic::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials()));
    }
    ~Bed() override {
        server->Shutdown();
        server.reset();
        service->initialized = false;
        TearDown();
    }
    void TestBody() override {}

    std::unique_ptr<QorinPublicService> public_api;
    std::unique_ptr<grpc::Server> server;
    int server_port = 0;
    std::unique_ptr<qrapi::QorinAPIPublic::Stub> stub;
    QorinEventDB& events() { return *service->event_db; }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

double g_direct_ns = 0;  // mean time of one direct call, measured first

void BM_ListEventsDirect(benchmark::State& state) {
    Bed& b = bed();
    std::vector<QorinEvent> out;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (b.events().list_events(0, UINT64_MAX, qrapi::EVS_ALL, {}, out) != 0 || out.size() != EVENTS)
            fail("list_events failed");
        benchmark::DoNotOptimize(out.data());
    }
    g_direct_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListEventsDirect)->Unit(benchmark::kMicrosecond);

void BM_EventListRpc(benchmark::State& state) {
    Bed& b = bed();
    qrapi::EventListRequest req;
    req.set_endtime(UINT64_MAX);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        grpc::ClientContext context;
        qrapi::EventListReply rep;
        if (!b.stub->EventList(&context, req, &rep).ok() || rep.event_list_size() != EVENTS) fail("EventList failed");
    }
    const double rpc_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
    if (g_direct_ns > 0) state.counters["ratio_to_direct"] = rpc_ns / g_direct_ns;
}
BENCHMARK(BM_EventListRpc)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
