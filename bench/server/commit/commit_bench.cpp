// The commit flow's cost on the service fixture: a commit that changes nothing with 1,000 virtual
// drives against the empty commit of the same controllers (the bound), against the same with 8
// virtual drives, and a commit that revalidates one group. Each bed is built, measured and taken
// down in turn; log lines below warning level are off, they would time the logger.
#include "server/config/qorin_config.h"
#include "server/dg/qorin_drive_group.h"

#include "tests/support/service_fixture.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace {

constexpr int GROUPS = 8;
constexpr int MEMBERS = 4;
constexpr int COMMITS = 200;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "commit_bench: %s\n", what);
    std::abort();
}

// The service fixture outside a test run: SetUp and TearDown by hand. `vds` virtual drives spread
// over the groups (none and no groups when `groups` is false).
class Bed final : public ServiceTest {
public:
    Bed(bool groups, int vds) {
        spdlog::set_level(spdlog::level::warn);
        SetUp();
        load_controllers();
        commit();
        service->initialized = true;
        if (!groups) return;
        const auto drives = add_drives(GROUPS * MEMBERS);
        for (int g = 0; g < GROUPS; ++g) {
            std::vector<std::shared_ptr<MemoryDrive>> members(drives.begin() + g * MEMBERS,
                                                              drives.begin() + (g + 1) * MEMBERS);
            if (!create_group(qrapi::DGM_RAID5, members, g % CORES)) fail("a group could not be built");
        }
        commit();
        std::unique_lock<StateLock> lock(service->state_lock);
        for (int v = 0; v < vds; ++v) {
            QorinDriveGroup& dg = *service->dgs.at(v % GROUPS);
            const qrapi::VirtualDriveConfig cfg =
                config->create_vd_conf(dg.conf_view(), dg.get_aligned_block_num(1 << 20), std::nullopt);
            if (dg.create_vd(cfg, qrapi::AllocRanges{}, false) != 0) fail("a VD could not be created");
        }
    }
    ~Bed() override {
        service->initialized = false;
        TearDown();
    }
    void TestBody() override {}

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
    QorinService& qorin() { return *service; }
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
            Bed few(true, GROUPS);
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
