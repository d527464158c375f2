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
constexpr int CALLS_ALONE = 1500;       // one client
constexpr int CALLS_PER_CLIENT = 400;   // each of the 8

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

struct Load {
    double p50_us = 0;
    double p99_us = 0;
    double rate = 0;  // calls per second, all clients together
};

Load run_load(const Call& call, int clients, int calls_each) {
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
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Load load;
    load.p50_us = all[all.size() / 2];
    load.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    load.rate = static_cast<double>(all.size()) / secs;
    return load;
}

void report(benchmark::State& state, const Call& call) {
    Load alone;
    Load eight;
    for (auto _ : state) {
        alone = run_load(call, 1, CALLS_ALONE);
        eight = run_load(call, CLIENTS, CALLS_PER_CLIENT);
    }
    state.counters["p50_1_us"] = alone.p50_us;
    state.counters["p99_1_us"] = alone.p99_us;
    state.counters["rate_1"] = alone.rate;
    state.counters["p50_8_us"] = eight.p50_us;
    state.counters["p99_8_us"] = eight.p99_us;
    state.counters["rate_8"] = eight.rate;
    state.counters["rate_8_over_1"] = eight.rate / alone.rate;
    state.counters["p99_8_over_p50_1"] = eight.p99_us / alone.p50_us;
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
