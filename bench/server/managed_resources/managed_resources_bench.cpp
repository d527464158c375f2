// The managed-resources snapshot on the service bed (32 drives in 8 RAID 5 groups, both controllers
// online): building it with 1,000 virtual drives against serializing the message it produced (the
// bound, measured in the same run), and its growth from 100 to 1,000 virtual drives. The snapshot
// holds the service mutex while every handler waits, and streaming clients fetch it after each
// change, so it must cost about what sending it costs.
#include "bench/server/service_bed.h"

#include "qorinapi_async.pb.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

constexpr int SNAPSHOTS = 200;

struct Means {
    double build_us = 0;
    double serialize_us = 0;
    size_t bytes = 0;
};

// The mean of `SNAPSHOTS` snapshots and of as many serializations of the last one, in microseconds.
Means measure(ServiceBed& bed) {
    using Clock = std::chrono::steady_clock;
    Means m;
    qrapi::ManagedResourcesInfo info;
    bed.qorin().get_managed_resources(&info);  // warm-up, not measured
    double build = 0;
    for (int i = 0; i < SNAPSHOTS; ++i) {
        qrapi::ManagedResourcesInfo fresh;
        const auto t0 = Clock::now();
        bed.qorin().get_managed_resources(&fresh);
        build += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(fresh);
        if (i + 1 == SNAPSHOTS) info.Swap(&fresh);
    }
    double serialize = 0;
    std::string bytes;
    for (int i = 0; i < SNAPSHOTS; ++i) {
        const auto t0 = Clock::now();
        info.SerializeToString(&bytes);
        serialize += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(bytes);
    }
    m.build_us = build / SNAPSHOTS;
    m.serialize_us = serialize / SNAPSHOTS;
    m.bytes = bytes.size();
    return m;
}

void BM_ManagedResourcesRatios(benchmark::State& state) {
    Means many, few;
    for (auto _ : state) {
        {
            ServiceBed bed(true, 1000);
            many = measure(bed);
        }
        {
            ServiceBed bed(true, 100);
            few = measure(bed);
        }
    }
    state.counters["a_build_1000vd_us"] = many.build_us;
    state.counters["b_serialize_1000vd_us"] = many.serialize_us;
    state.counters["c_build_100vd_us"] = few.build_us;
    state.counters["message_1000vd_bytes"] = static_cast<double>(many.bytes);
    state.counters["a_over_b"] = many.build_us / many.serialize_us;
    state.counters["a_over_c"] = many.build_us / few.build_us;
}
BENCHMARK(BM_ManagedResourcesRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
