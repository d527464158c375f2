// Latency and request rate of the listing RPCs through the in-process gRPC server, one client
// against 8 clients each on its own channel, with gRPC's health check (no service lock) under the
// same load as the floor. The service runs on the service fixture: both controllers online, 8 RAID 1
// groups of two memory-backed drives with 40 VDs each, and the worker running its passes (paced by
// the fixture's clock, a short real wait per second of service time). Each benchmark runs once and
// reports its figures as counters; log lines below warning level are off, they would time the
// logger.
#include "server/api/qorin_front_ends.h"

#include "server/dg/qorin_drive_group.h"

#include "common/grpc/grpc_server.h"

#include "tests/support/grpc_probe.h"
#include "tests/support/service_fixture.h"

#include "qorinapi_public_service.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int GROUPS = 8;
constexpr int VDS_PER_GROUP = 40;
constexpr int CLIENTS = 8;
constexpr int ROUNDS = 5;
constexpr int CALLS_ALONE = 2000;      // one client, over all rounds
constexpr int CALLS_PER_CLIENT = 500;  // each of the 8, over all rounds

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "api_latency_bench: %s\n", what);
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
        const auto drives = add_drives(2 * GROUPS);
        for (int g = 0; g < GROUPS; ++g) {
            auto dg = create_group(qrapi::DGM_RAID1, {drives[2 * g], drives[2 * g + 1]}, g % CORES);
            if (!dg) fail("a group could not be built");
        }
        commit();
        for (const auto& [id, dg] : service->dgs) {
            for (int v = 0; v < VDS_PER_GROUP; ++v) {
                qrapi::VirtualDriveCreateRequest req;
                req.set_dg_id(id);
                req.set_size(1 << 20);
                qrapi::VirtualDriveCreateReply rep;
                if (!service->VirtualDriveCreate(nullptr, &req, &rep).ok()) fail("a VD could not be created");
            }
        }
        public_api = std::make_unique<QorinPublicService>(service);
        private_api = std::make_unique<QorinPrivateService>(service);
        server = qorin_grpc_server_start({{"127.0.0.1:0", nullptr, &server_port}},
                                         {public_api.get(), private_api.get()});
        if (!server || server_port == 0) fail("the gRPC server did not start");
        service->start_worker();
    }
    ~Bed() override {
        server->Shutdown();
        server.reset();
        service->worker_running = false;
        if (service->worker.joinable()) service->worker.join();
        service->initialized = false;
        TearDown();
    }
    void TestBody() override {}
    QorinService& qorin() { return *service; }

    // A channel of its own: a local subchannel pool keeps channels from sharing a connection.
    std::shared_ptr<grpc::Channel> channel() const {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_port),
                                         grpc::InsecureChannelCredentials(), args);
    }

    std::unique_ptr<QorinPublicService> public_api;
    std::unique_ptr<QorinPrivateService> private_api;
    std::unique_ptr<grpc::Server> server;
    int server_port = 0;
};

Bed& bed() {
    static Bed instance;
    return instance;
}

// One call on a client's channel; false when the call failed.
using Call = std::function<bool(const std::shared_ptr<grpc::Channel>&, qrapi::QorinAPIPublic::Stub&)>;

// Latencies and wall time of one load, added up over the rounds.
struct Samples {
    std::vector<double> us;
    double secs = 0;
};

void run_load(const Call& call, int clients, int calls_each, Samples& out) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    std::vector<std::unique_ptr<qrapi::QorinAPIPublic::Stub>> stubs;
    for (int c = 0; c < clients; ++c) {
        channels.push_back(bed().channel());
        stubs.push_back(qrapi::QorinAPIPublic::NewStub(channels.back()));
        for (int w = 0; w < 20; ++w)  // connect and warm up outside the timing
            if (!call(channels.back(), *stubs.back())) fail("a call failed");
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = lat[static_cast<size_t>(c)];
            mine.reserve(static_cast<size_t>(calls_each));
            for (int i = 0; i < calls_each; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                if (!call(channels[static_cast<size_t>(c)], *stubs[static_cast<size_t>(c)])) fail("a call failed");
                mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    out.secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& l : lat) out.us.insert(out.us.end(), l.begin(), l.end());
}

double percentile(std::vector<double>& us, int p) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, us.size() * static_cast<size_t>(p) / 100)];
}

// One client and 8 clients in alternating rounds, so that a changing machine load weighs on both
// alike.
void report(benchmark::State& state, const Call& call) {
    Samples alone;
    Samples eight;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            run_load(call, 1, CALLS_ALONE / ROUNDS, alone);
            run_load(call, CLIENTS, CALLS_PER_CLIENT / ROUNDS, eight);
        }
    }
    const double p50_1 = percentile(alone.us, 50);
    const double p99_8 = percentile(eight.us, 99);
    const double rate_1 = static_cast<double>(alone.us.size()) / alone.secs;
    const double rate_8 = static_cast<double>(eight.us.size()) / eight.secs;
    state.counters["p50_1_us"] = p50_1;
    state.counters["p99_1_us"] = percentile(alone.us, 99);
    state.counters["rate_1"] = rate_1;
    state.counters["p50_8_us"] = percentile(eight.us, 50);
    state.counters["p99_8_us"] = p99_8;
    state.counters["rate_8"] = rate_8;
    state.counters["rate_8_over_1"] = rate_8 / rate_1;
    state.counters["p99_8_over_p50_1"] = p99_8 / p50_1;
}

template <typename Request, typename Reply>
Call rpc(grpc::Status (qrapi::QorinAPIPublic::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
         std::function<void(Request&)> fill, std::function<bool(const Reply&)> check) {
    return [=](const std::shared_ptr<grpc::Channel>&, qrapi::QorinAPIPublic::Stub& stub) {
        Request req;
        fill(req);
        Reply rep;
        grpc::ClientContext ctx;
        return (stub.*method)(&ctx, req, &rep).ok() && check(rep);
    };
}

void BM_VirtualDriveList(benchmark::State& state) {
    report(state, rpc<qrapi::VirtualDriveListRequest, qrapi::VirtualDriveListReply>(
                      &qrapi::QorinAPIPublic::Stub::VirtualDriveList, [](auto& req) { req.set_all(true); },
                      [](const auto& rep) { return rep.virtual_drives_size() == GROUPS * VDS_PER_GROUP; }));
}

void BM_DriveGroupList(benchmark::State& state) {
    report(state, rpc<qrapi::DriveGroupListRequest, qrapi::DriveGroupListReply>(
                      &qrapi::QorinAPIPublic::Stub::DriveGroupList, [](auto& req) { req.set_all(true); },
                      [](const auto& rep) { return rep.drive_groups_size() == GROUPS; }));
}

void BM_PhysicalDriveList(benchmark::State& state) {
    report(state, rpc<qrapi::PhysicalDriveListRequest, qrapi::PhysicalDriveListReply>(
                      &qrapi::QorinAPIPublic::Stub::PhysicalDriveList, [](auto& req) { req.set_all(true); },
                      [](const auto& rep) { return rep.physical_drives_size() == 2 * GROUPS; }));
}

void BM_HealthCheckFloor(benchmark::State& state) {
    report(state, [](const std::shared_ptr<grpc::Channel>& channel, qrapi::QorinAPIPublic::Stub&) {
        bool serving = false;
        return grpc_health_check(channel, &serving).ok() && serving;
    });
}

// The handler alone, called in-process: about what one call holds the service mutex for.
void BM_VirtualDriveListHandlerOnly(benchmark::State& state) {
    QorinService& service = bed().qorin();
    qrapi::VirtualDriveListRequest req;
    req.set_all(true);
    for (auto _ : state) {
        qrapi::VirtualDriveListReply rep;
        if (!service.VirtualDriveList(nullptr, &req, &rep).ok()) fail("a call failed");
        benchmark::DoNotOptimize(rep);
    }
}

BENCHMARK(BM_VirtualDriveListHandlerOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VirtualDriveList)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveGroupList)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhysicalDriveList)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthCheckFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
