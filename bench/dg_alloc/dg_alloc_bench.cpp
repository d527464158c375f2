// Stripe-allocator costs in a large, fragmented drive group against the same operation in an empty
// group (or, for the per-range costs of loading and checking, against a group of 10 VDs), both
// measured in the same run.
//
// The group holds 100,000 stripe groups (25,600,000 stripes). Fragmented: 1,000 VDs of 100 groups
// fill it, then every other VD is freed, leaving 500 free spans. Each row reports its own `ns` per
// operation, the bound's `ns` and their ratio.
#include "server/dg/dg_stripe_allocator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr uint64_t GRAIN = 256;
constexpr uint64_t GROUPS = 100'000;
constexpr uint64_t TOTAL = GROUPS * GRAIN;
constexpr int32_t VDS = 1000;
constexpr uint64_t VD_GROUPS = GROUPS / VDS;
constexpr int32_t PROBE_VD = 5000;
constexpr double BOUND_SECONDS = 0.2;

std::unique_ptr<DGStripeAllocator> empty_group() {
    auto alloc = std::make_unique<DGStripeAllocator>(TOTAL, GRAIN);
    alloc->initialize({});
    return alloc;
}

DGStripeAllocator& group(bool fragmented) {
    static std::unique_ptr<DGStripeAllocator> empty = empty_group();
    static std::unique_ptr<DGStripeAllocator> full = [] {
        auto alloc = empty_group();
        for (int32_t vd = 0; vd < VDS; ++vd) alloc->alloc_vd_ranges(vd, VD_GROUPS * GRAIN);
        for (int32_t vd = 0; vd < VDS; vd += 2) alloc->free_vd_ranges(vd);
        return alloc;
    }();
    return fragmented ? *full : *empty;
}

// Runs `op` `batch` times per step, `setup` before each step outside the timing; with a state one
// step per iteration (manual time), without one for BOUND_SECONDS of timed work. ns per op.
template <typename Setup, typename Op>
double timed(benchmark::State* state, int batch, Setup setup, Op op) {
    double ns = 0;
    uint64_t ops = 0;
    auto step = [&] {
        setup();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i) op();
        double step_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        ns += step_ns;
        ops += batch;
        if (state) state->SetIterationTime(step_ns / 1e9);
    };
    if (state) {
        for (auto _ : *state) step();
    } else {
        while (ns < BOUND_SECONDS * 1e9) step();
    }
    return ns / static_cast<double>(ops);
}

void report(benchmark::State& state, const char* unit, double ns, double bound_ns, const char* bound_name) {
    state.counters[std::string("ns/") + unit] = ns;
    state.counters[std::string(bound_name) + "_ns/" + unit] = bound_ns;
    state.counters[std::string("vs_") + bound_name] = ns / bound_ns;
}

// Allocation and release of one VD of `size_groups`: 10 groups fit the first free span; 250
// groups fit no span of the fragmented group and are split.
double alloc_free_ns(benchmark::State* state, bool fragmented, uint64_t size_groups) {
    DGStripeAllocator& alloc = group(fragmented);
    return timed(state, 64, [] {}, [&] {
        if (alloc.alloc_vd_ranges(PROBE_VD, size_groups * GRAIN) != 0) abort();
        alloc.free_vd_ranges(PROBE_VD);
    });
}

void BM_AllocFree(benchmark::State& state) {
    const uint64_t size_groups = static_cast<uint64_t>(state.range(0));
    static std::map<uint64_t, double> empty_ns;
    if (!empty_ns.contains(size_groups)) empty_ns[size_groups] = alloc_free_ns(nullptr, false, size_groups);
    report(state, "op", alloc_free_ns(&state, true, size_groups), empty_ns[size_groups], "empty");
}

// Adoption and release of a one-group VD inside a free span in the middle of the group.
double adopt_ns(benchmark::State* state, bool fragmented) {
    DGStripeAllocator& alloc = group(fragmented);
    VDRange small;
    small.ranges.insert((VDS / 2) * VD_GROUPS * GRAIN + 7 * GRAIN, GRAIN);
    return timed(state, 64, [] {}, [&] {
        if (alloc.add_vd_ranges(PROBE_VD, small) != 0) abort();
        alloc.free_vd_ranges(PROBE_VD);
    });
}

void BM_AdoptSmallVD(benchmark::State& state) {
    static const double empty_ns = adopt_ns(nullptr, false);
    report(state, "op", adopt_ns(&state, true), empty_ns, "empty");
}

// n VDs of 4 one-group ranges each, interleaved and apart, so no two ranges merge.
constexpr uint64_t RANGES_PER_VD = 4;
VDRangeMap record(int32_t n) {
    VDRangeMap map;
    for (int32_t vd = 0; vd < n; ++vd)
        for (uint64_t j = 0; j < RANGES_PER_VD; ++j)
            map[vd].ranges.insert(2 * (j * n + vd) * GRAIN, GRAIN);
    return map;
}

double initialize_ns_per_range(benchmark::State* state, int32_t n) {
    const VDRangeMap source = record(n);
    std::unique_ptr<DGStripeAllocator> alloc;
    VDRangeMap copy;
    double ns = timed(state, 1, [&] {
        alloc = std::make_unique<DGStripeAllocator>(TOTAL, GRAIN);
        copy = source;
    }, [&] {
        if (alloc->initialize(std::move(copy)) != 0) abort();
    });
    return ns / static_cast<double>(n * RANGES_PER_VD);
}

double verify_ns_per_range(benchmark::State* state, int32_t n) {
    DGStripeAllocator alloc(TOTAL, GRAIN);
    if (alloc.initialize(record(n)) != 0) abort();
    double ns = timed(state, 1, [] {}, [&] {
        if (!alloc.verify()) abort();
    });
    return ns / static_cast<double>(n * RANGES_PER_VD);
}

void BM_InitializePerRange(benchmark::State& state) {
    static const double at_10 = initialize_ns_per_range(nullptr, 10);
    report(state, "range", initialize_ns_per_range(&state, static_cast<int32_t>(state.range(0))), at_10, "at_10");
}

void BM_VerifyPerRange(benchmark::State& state) {
    static const double at_10 = verify_ns_per_range(nullptr, 10);
    report(state, "range", verify_ns_per_range(&state, static_cast<int32_t>(state.range(0))), at_10, "at_10");
}

BENCHMARK(BM_AllocFree)->Arg(10)->Arg(250)->UseManualTime();
BENCHMARK(BM_AdoptSmallVD)->UseManualTime();
BENCHMARK(BM_InitializePerRange)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_VerifyPerRange)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace
