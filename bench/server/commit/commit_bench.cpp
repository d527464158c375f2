// The commit flow's cost on the service fixture: a commit that changes nothing with 1,000 virtual
// drives against the empty commit of the same controllers (the bound), against the same with 8
// virtual drives, and a commit that revalidates one group. Each bed is built, measured and taken
// down in turn; log lines below warning level are off, they would time the logger.
#include "bench/server/service_bed.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace {

constexpr int COMMITS = 200;

// `vds` virtual drives spread over the 8 groups (none and no groups when `groups` is false).
class Bed final : public ServiceBed {
public:
    using ServiceBed::ServiceBed;

    // The mean of `COMMITS` commits in microseconds, each after `before` (untimed).
    double mean_commit_us(const std::function<void()>& before = {}) {
        commit();  // whatever the set-up left pending is not measured
        double total = 0;
        for (int i = 0; i < COMMITS; ++i) {
            if (before) {
                std::lock_guard<std::mutex> plain(service->state_lock.plain());
                before();
            }
            const auto t0 = std::chrono::steady_clock::now();
            commit();
            total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
        return total / COMMITS;
    }
};

void BM_CommitRatios(benchmark::State& state) {
    double a = 0, b = 0, c = 0, d = 0;
    for (auto _ : state) {
        {
            Bed many(true, 1000);
            a = many.mean_commit_us();
            d = many.mean_commit_us([&] { many.qorin().dgs.at(0)->request_revalidate(); });
        }
        {
            Bed few(true, ServiceBed::GROUPS);
            c = few.mean_commit_us();
        }
        {
            Bed empty(false, 0);
            b = empty.mean_commit_us();
        }
    }
    state.counters["a_unchanged_1000vd_us"] = a;
    state.counters["b_empty_us"] = b;
    state.counters["c_unchanged_8vd_us"] = c;
    state.counters["d_revalidate_us"] = d;
    state.counters["a_over_b"] = a / b;
    state.counters["a_over_c"] = a / c;
    state.counters["d_over_a"] = d / a;
}
BENCHMARK(BM_CommitRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
