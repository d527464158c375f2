// Record operations against the serialization of the configuration that holds them: creating a
// virtual drive and updating it in a drive group of 1,000 virtual drives, and, in the same
// iteration, one serialization of that configuration, which the commit after every creation does.
#include "server/config/qorin_config.h"

#include "common/base/qorin_clock.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr int DRIVES = 32;
constexpr int MEMBERS = 4;
constexpr int VIRTUAL_DRIVES = 1000;

// Real time, except that sleeping only moves the clock on: the uuid generator spaces creations by
// a millisecond, which paces a burst of creations but is no cost of the operation itself.
class NoWaitClock final : public QorinClock {
public:
    std::chrono::system_clock::time_point wall_now() override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
    }
    std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now() + offset; }
    void sleep_for(std::chrono::nanoseconds duration) override { offset += duration; }

private:
    std::chrono::nanoseconds offset{0};
};

void BM_CreateAndUpdateVirtualDrive(benchmark::State& state) {
    NoWaitClock clock;
    qorin_set_clock(&clock);
    QorinConfig config;
    std::vector<PDConfView> members;
    for (int id = 0; id < DRIVES; ++id) {
        const std::string guid = fmt::format("nqn.2014-08.org.nvmexpress:uuid:5e1f0c2a-8d7b-4c11-9a3e-{:012x}", id);
        if (config.create_pd_conf(guid, qrapi::PDT_NVME_PCI, qrapi::PDF_VWC_SUPPORTED, 0, 30000) != id) std::abort();
        if (id < MEMBERS) {
            PDConfView pd;
            pd.pd_id = id;
            pd.guid = guid;
            pd.nr_sects = 7501476528;
            members.push_back(pd);
        }
    }
    const qrapi::DriveGroupConfig& dg =
        config.create_dg_conf(qrapi::DGM_RAID5, qrapi::DGIT_DEFAULT, 4, true, members, 0);
    DGConfView group;
    group.dg_id = dg.dg_id();
    group.mode = dg.mode();
    for (const auto& pd : members) group.member_guids.push_back(pd.guid);
    VDConfView vd;
    vd.dg_id = group.dg_id;
    vd.block_num = 22503997;
    vd.exported_targets = {3, 0};
    for (int i = 0; i < VIRTUAL_DRIVES; ++i) {
        vd.vd_id = config.create_vd_conf(group, vd.block_num, std::nullopt).vd_id();
        config.update_vd_conf(vd);
    }
    vd.cache_vd = VDConfView::Link{group.dg_id, 0};

    using Clock = std::chrono::steady_clock;
    Clock::duration create_time{}, update_time{}, serialize_time{};
    std::string payload;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const int id = config.create_vd_conf(group, vd.block_num, std::nullopt).vd_id();
        auto t1 = Clock::now();
        vd.vd_id = id;
        config.update_vd_conf(vd);
        auto t2 = Clock::now();
        if (!config.stored().SerializeToString(&payload)) std::abort();
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(payload.data());
        config.remove_vd_conf(group.dg_id, id);  // the next creation finds the same map
        create_time += t1 - t0;
        update_time += t2 - t1;
        serialize_time += t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    auto us = [n](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
    state.counters["create_us"] = us(create_time);
    state.counters["update_us"] = us(update_time);
    state.counters["serialize_us"] = us(serialize_time);
    state.counters["create_vs_serialize"] = us(create_time) / us(serialize_time);
    state.counters["update_vs_serialize"] = us(update_time) / us(serialize_time);
    qorin_set_clock(nullptr);
}

BENCHMARK(BM_CreateAndUpdateVirtualDrive)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
