// The engine's throughput on the CPU backend, each against a bound measured in the same run:
// - RAID 5 (4 members, strip shift 4) through the block layer: "ratio" is the VD's bandwidth over
//   the members' backing files driven directly with the same pattern (io_uring, one thread per
//   member) just before;
// - parity of 8 data pages (P and Q): "ratio" over memcpy of the same source bytes, and
//   "kernel_ratio" over the kernel routine.
#include "bench/emulated_drives/drive_load.h"
#include "core/engine/gf_parity.h"
#include "kernel/raid_parity.h"
#include "sim/kernel/kernel_sim.h"
#include "tests/support/sim_engine_machine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int MEMBERS = 4;
constexpr int SMS = 6;
constexpr uint32_t QUEUES = 4;
constexpr uint64_t SPAN = 256u << 20;  // of each member: the bound's region

SimEngineMachine& machine() {
    static std::unique_ptr<SimEngineMachine> m = [] {
        auto x = std::make_unique<SimEngineMachine>();
        x->config.kern_pgnr = 16384;
        x->config.gpu_pgnr = 16384;
        x->drives_config.drive_bytes = 1u << 30;
        x->drives_config.lba_shift = 12;
        if (!x->start_engine(MEMBERS, SMS, QUEUES)) std::abort();
        SimGroupSpec g;
        g.mode = qrapi::DGM_RAID5;
        for (int i = 0; i < MEMBERS; ++i) g.drives.push_back(static_cast<size_t>(i));
        g.strip_shift = 4;
        g.stripes = SPAN / 4096;
        if (x->bring_up(g) != 0) std::abort();
        // Real data everywhere, so neither side reads holes.
        std::vector<uint8_t> chunk(2u << 20, 0x5a);
        for (uint64_t off = 0; off < x->vd_bytes(0, 0); off += chunk.size())
            if (x->io(0, 0, BlockOp::write, off, chunk.size(), chunk.data()) != 0) std::abort();
        return x;
    }();
    return *m;
}

// The pattern through the VD: one submitter per member keeps `depth` requests in flight.
LoadResult run_vd_load(SimEngineMachine& m, const DriveLoad& load) {
    DriveLoad whole = load;
    whole.span_bytes = m.vd_bytes(0, 0);
    return run_load_threads(MEMBERS, whole, [&](int t, std::atomic<bool>& stop) {
        std::vector<uint8_t> buf(size_t{load.depth} * load.block_bytes, 0x33);
        std::atomic<int> finished{0};
        LoadOffsets off(whole, static_cast<unsigned>(t) + 1);
        off.pos = static_cast<uint64_t>(t) * (off.slots / MEMBERS);
        auto done = [](void* c, int) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
        uint64_t completed = 0;
        uint32_t in_flight = 0, issued = 0;
        while (!stop.load(std::memory_order_relaxed) || in_flight > 0) {
            const int f = finished.exchange(0);
            in_flight -= static_cast<uint32_t>(f);
            completed += static_cast<uint64_t>(f);
            if (!stop.load(std::memory_order_relaxed) && in_flight < load.depth) {
                uint8_t* b = buf.data() + size_t{issued++ % load.depth} * load.block_bytes;
                m.block->submit(qorin_vd_dev_id(0, 0), load.write ? BlockOp::write : BlockOp::read, off.next(),
                                load.block_bytes, b, done, &finished);
                ++in_flight;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
        return completed;
    });
}

using Key = std::tuple<bool, bool, uint32_t, uint32_t>;
std::map<Key, LoadResult>& bounds() {
    static std::map<Key, LoadResult> b;
    return b;
}

void report(benchmark::State& state, const LoadResult& r) {
    state.counters["IOPS"] = r.iops();
    state.counters["MiB_s"] = r.mib_per_s();
    state.counters["cpu_s_per_GiB"] = r.cpu_s_per_gib();
    state.counters["sms"] = SMS;
    state.counters["queues"] = QUEUES;
}

void BM_MembersDirect(benchmark::State& state) {
    const DriveLoad l = drive_load_of(state, 0, SPAN);
    LoadResult r;
    for (auto _ : state) r = run_direct_load(machine(), MEMBERS, l);
    bounds()[{l.write, l.sequential, l.block_bytes, l.depth}] = r;
    report(state, r);
}

void BM_Raid5Engine(benchmark::State& state) {
    const DriveLoad l = drive_load_of(state, 0, SPAN);
    LoadResult r;
    for (auto _ : state) r = run_vd_load(machine(), l);
    report(state, r);
    auto it = bounds().find({l.write, l.sequential, l.block_bytes, l.depth});
    if (it != bounds().end() && it->second.bytes > 0) state.counters["ratio"] = r.mib_per_s() / it->second.mib_per_s();
}

void BM_Parity(benchmark::State& state) {
    constexpr int D = 8;
    constexpr size_t PAGES = 8192;  // 32 MiB of sources: beyond the caches
    static uint64_t* src = [] {
        auto* p = static_cast<uint64_t*>(std::aligned_alloc(4096, PAGES * 4096));
        for (size_t i = 0; i < PAGES * 512; ++i) p[i] = i * 0x9e3779b97f4a7c15ull;
        return p;
    }();
    static uint64_t* out = static_cast<uint64_t*>(std::aligned_alloc(4096, 2 * 4096));
    kernel_sim_reset();
    qorin_cpu_arch_init();
    auto run = [&](auto op) {
        const auto t0 = std::chrono::steady_clock::now();
        size_t stripes = 0;
        for (size_t at = 0; at + D <= PAGES; at += D, ++stripes) op(src + at * 512);
        return static_cast<double>(stripes * D * 4096) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double engine = 0, copy = 0, kernel = 0;
    for (auto _ : state) {
        copy = run([&](uint64_t* s) {
            for (int j = 0; j < D; ++j) std::memcpy(out, s + j * 512, 4096);
            benchmark::DoNotOptimize(out);
        });
        engine = run([&](uint64_t* s) {
            const uint64_t* data[D];
            for (int j = 0; j < D; ++j) data[j] = s + j * 512;
            gf_pq(out, out + 512, data, D);
            benchmark::DoNotOptimize(out);
        });
        kernel = run([&](uint64_t* s) {
            void* data[D];
            for (int j = 0; j < D; ++j) data[j] = s + j * 512;
            qorin_pq(data, out, out + 512, D, 0);
            benchmark::DoNotOptimize(out);
        });
    }
    state.counters["GB_s"] = engine / 1e9;
    state.counters["ratio"] = engine / copy;
    state.counters["kernel_ratio"] = engine / kernel;
}
BENCHMARK(BM_Parity)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bound runs just before the engine with the same pattern.
void register_all() {
    auto add = [](int write, int seq, int bytes, int depth) {
        for (auto [name, fn] : {std::pair<const char*, void (*)(benchmark::State&)>{"MembersDirect", BM_MembersDirect},
                                std::pair<const char*, void (*)(benchmark::State&)>{"Raid5Engine", BM_Raid5Engine}})
            benchmark::RegisterBenchmark(name, fn)
                ->ArgNames({"write", "seq", "bytes", "depth"})
                ->Args({write, seq, bytes, depth})
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    };
    for (int write : {0, 1}) {
        add(write, 0, 4096, 32);
        add(write, 1, 131072, 8);
    }
}
const int registered = (register_all(), 0);

}  // namespace
