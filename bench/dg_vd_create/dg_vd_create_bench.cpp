// VD creation and removal in a drive group that holds many VDs (100, 1,000), against the same in
// an empty group, the two interleaved step by step in the same run so that a changing machine load
// weighs on both alike.
//
// Each group is a RAID 5 of four memory-backed members (4 GiB each) on the kernel-module stand-in,
// whose VDs start on the recording block layer, with an ONLINE controller on the fake core. A step
// creates one VD of one stripe group (a new record epoch on every member, the namespace table to the
// core, the kernel device) and removes it again (device stopped, table cleared, another epoch).
// Rows report ns per creation and per removal in the full group, the empty group's, their ratios,
// the full group's allocation record (payload bytes) and the bytes written to its members per
// record update. Log lines below warning level are off: they would time the logger.
#include "server/dg/dg_alloc_meta.h"
#include "server/dg/qorin_drive_group.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"

#include "common/kmod/qorin_shared_ipc.h"

#include "tests/support/commit_driver.h"
#include "tests/support/memory_drive.h"
#include "tests/support/online_controller.h"
#include "tests/support/sim_machine.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int MEMBERS = 4;
constexpr uint64_t MEMBER_SECTS = 1ull << 23;  // 4 GiB: room for the held VDs and the probe
constexpr uint64_t VD_BLOCKS = 3 * 256;        // one stripe group over the three data members
constexpr int32_t PROBE_VD = 1022;              // the highest VD id a group takes

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "dg_vd_create_bench: %s\n", what);
    std::abort();
}

qrapi::VirtualDriveConfig vd_cfg(int32_t id) {
    qrapi::VirtualDriveConfig cfg;
    cfg.set_vd_id(id);
    cfg.set_block_num(VD_BLOCKS);
    cfg.set_serial("BENCH" + std::to_string(id));
    return cfg;
}

struct Costs {
    double create_ns = 0;
    double remove_ns = 0;
};

class Bench {
public:
    Bench() {
        spdlog::set_level(spdlog::level::warn);
        if (!machine.make_daemon_dirs()) fail("no machine root");
        config = QorinConfig::get_instance();
        if (!config || !QorinEventDB::get_instance()) fail("no configuration");
        driver = std::make_unique<CommitDriver>();
        g_shared_ipc = &page;
        if (!machine.start_recording(0)) fail("the kernel-module stand-in did not start");
        std::vector<std::vector<PDConfView>> views(2);
        PDMap drive_map;
        for (int i = 0; i < 2 * MEMBERS; ++i) {
            auto pd = make_memory_drive(*config, "nqn.bench:m" + std::to_string(i), qrapi::PDS_ONLINE, 0, MEMBER_SECTS);
            if (!pd) fail("no member");
            views[i / MEMBERS].push_back(pd->conf_view());
            drive_map[pd->guid] = pd;
            members[i / MEMBERS].push_back(pd);
        }
        // After the records: new uuids may sleep, and the controller's clock holds sleeps.
        online = std::make_unique<OnlineController>(0);
        if (!online->online()) fail("the controller is not ONLINE");
        driver->ctlrs = {{0u, online->ctlr}};
        for (int g = 0; g < 2; ++g) {
            const qrapi::DriveGroupConfig record =
                config->create_dg_conf(qrapi::DGM_RAID5, qrapi::DGIT_DEFAULT, 0, false, views[g], 0);
            // The members join as the creation request has them: the commit revalidates drives too.
            for (const auto& pd : members[g])
                pd->join_dg(record.dg_id(), false, record.journal_offset(), record.transform_journal_offset());
            auto [made, rc] = QorinDriveGroup::create(record, drive_map, driver->ctlrs, machine.server, true, true);
            if (rc != 0) fail("a group was not created");
            made->request_revalidate();
            driver->dgs[record.dg_id()] = std::move(made);
        }
        driver->commit();
        for (auto& [id, dg] : driver->dgs)
            if (dg->state != qrapi::DGS_OPTIMAL) fail("a group is not OPTIMAL");
    }
    ~Bench() {
        for (auto& [id, dg] : driver->dgs) {
            std::vector<int32_t> ids;
            for (const auto& [vd_id, vd] : dg->vds) ids.push_back(vd_id);
            dg->remove_vds(ids);
            dg->destroy_module_instance(true);
        }
        driver->dgs.clear();
        driver->ctlrs.clear();
        online.reset();
        g_shared_ipc = nullptr;
    }

    QorinDriveGroup& empty() { return *driver->dgs.at(0); }
    QorinDriveGroup& full() { return *driver->dgs.at(1); }

    // Grows the full group to `n` VDs (ids 0 .. n - 1).
    void hold(int32_t n) {
        for (auto id = static_cast<int32_t>(full().vds.size()); id < n; ++id) {
            if (full().create_vd(vd_cfg(id), {}, false) != 0) fail("a held VD was not created");
            online->fake.clear_calls();
        }
    }

    // One creation and removal of the probe VD in each group per iteration; the full group's
    // creation is the iteration's manual time.
    void measure(benchmark::State& state, Costs& in_full, Costs& in_empty) {
        Costs sum[2];
        uint64_t steps = 0;
        auto probe = [&](QorinDriveGroup& dg, Costs& c) {
            const auto t0 = std::chrono::steady_clock::now();
            if (dg.create_vd(vd_cfg(PROBE_VD), {}, false) != 0) fail("the probe VD was not created");
            const auto t1 = std::chrono::steady_clock::now();
            if (dg.remove_vd(PROBE_VD) != 0) fail("the probe VD was not removed");
            const auto t2 = std::chrono::steady_clock::now();
            online->fake.clear_calls();
            const double create_ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
            c.create_ns += create_ns;
            c.remove_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
            return create_ns;
        };
        for (auto _ : state) {
            probe(empty(), sum[0]);
            state.SetIterationTime(probe(full(), sum[1]) / 1e9);
            ++steps;
        }
        const auto n = static_cast<double>(steps);
        in_empty = {sum[0].create_ns / n, sum[0].remove_ns / n};
        in_full = {sum[1].create_ns / n, sum[1].remove_ns / n};
    }

    // The full group's serialized record as it stands, in bytes.
    double record_bytes() {
        qrapi::DGAllocInfo info;
        DGAllocMeta::to_alloc_info(info, full().allocator->get_all_ranges());
        return static_cast<double>(info.ByteSizeLong());
    }
    // Bytes written to the full group's members by one record update (one probe creation).
    double bytes_per_update() {
        auto written = [&] {
            uint64_t sum = 0;
            for (const auto& pd : members[1]) sum += pd->bytes_written;
            return sum;
        };
        const uint64_t before = written();
        if (full().create_vd(vd_cfg(PROBE_VD), {}, false) != 0) fail("the probe VD was not created");
        const uint64_t after = written();
        if (full().remove_vd(PROBE_VD) != 0) fail("the probe VD was not removed");
        return static_cast<double>(after - before);
    }

    SimMachine machine;
    SharedIPC page{};
    std::shared_ptr<QorinConfig> config;
    std::unique_ptr<OnlineController> online;
    std::vector<std::shared_ptr<MemoryDrive>> members[2];  // of the empty and the full group
    std::unique_ptr<CommitDriver> driver;  // on the singletons above
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_CreateRemoveVD(benchmark::State& state) {
    Bench& b = bench();
    b.hold(static_cast<int32_t>(state.range(0)));
    Costs full, empty;
    b.measure(state, full, empty);
    state.counters["ns/create"] = full.create_ns;
    state.counters["empty_ns/create"] = empty.create_ns;
    state.counters["vs_empty"] = full.create_ns / empty.create_ns;
    state.counters["ns/remove"] = full.remove_ns;
    state.counters["empty_ns/remove"] = empty.remove_ns;
    state.counters["remove_vs_empty"] = full.remove_ns / empty.remove_ns;
    state.counters["record_bytes"] = b.record_bytes();
    state.counters["bytes/update"] = b.bytes_per_update();
}

BENCHMARK(BM_CreateRemoveVD)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
