// The GPU RAID engine on the CPU backend against the emulated drives it runs on, in one run. For
// each RAID mode a fresh simulated machine (N emulated drives, block layer, simulated GPU, engine)
// first measures its drives raw through their PD queues (the bound), then brings up one group over
// the same drives and measures its virtual drive through the block layer:
// - 4-KiB random reads and writes at total queue depth 1, 32 and 128: "ratio" is IOPS over the
//   drives' raw IOPS at the same total depth;
// - 128-KiB sequential reads and writes: bandwidth over raw at the same total depth;
// - full-stripe writes (RAID 5 and 6, data members x strip, aligned): bandwidth over (n - p) / n of
//   the drives' raw sequential write bandwidth.
// CPU seconds per GiB and per million I/Os are the whole process's; the split names the simulated
// GPU's warp threads, the emulated drives' pollers and workers, the host side (submitting threads
// and the block layer's completion thread) and the rest; "cpu_ratio" is per GiB over the bound's.
// - rebuild (RAID 5: one member; RAID 6: two members) with the group idle, at the default speed of
//   a group of solid-state drives (16) and at the highest (32): member
//   bytes per second (the position's advance) over one drive's raw 128-KiB sequential write
//   bandwidth at depth 32; "rebuilt_MiB_s" counts every rebuilt member. A rebuild moves about n
//   member bytes per member byte (reads of the sources, writes of the targets) and the emulated
//   drives share this machine's cores and memory: "drives_ratio" is those n times the rate over
//   all drives' raw sequential write bandwidth, the share of what the drives took together.
// Goals: RAID 0 random reads >= 0.5; full-stripe writes >= 0.8; rebuild >= 0.9; cpu_ratio <= 2.
//
// Beside them, the engine's parity of 8 data pages (P and Q; P alone, "xor"; and the rebuild of
// one page from Q and of two from P and Q out of as many pages) over memcpy of the same source
// bytes ("ratio") and over the kernel routine of as many sources ("kernel_ratio": qorin_xor for P
// alone, qorin_pq for the rest); and, for the first mode, the machine idle with the group up: each
// part's share of one core.
//
// Options (before Google Benchmark's own): --drives=N --drive-mib=M --sms=S --queues=Q
// --seconds=T --modes=0,1,10,5,6 --journal (RAID 5 and 6 groups keep the write-hole journal at the
// end of their drives, which then need at least 600 MiB)
#include "bench/emulated_drives/drive_load.h"
#include "common/base/thread_cpu_tally.h"
#include "core/engine/gf_parity.h"
#include "core/engine/task_select.h"
#include "kernel/raid_parity.h"
#include "sim/kernel/kernel_sim.h"
#include "tests/support/sim_engine_machine.h"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct Options : MachineBenchOptions {
    std::vector<int> modes{0, 1, 10, 5, 6};
    bool journal = false;
};
Options opt;

constexpr unsigned STRIP_SHIFT = 4;  // 64-KiB strips
constexpr uint32_t SEQ_BYTES = 128u << 10;
constexpr uint32_t SEQ_DEPTH = 32;  // total, for sequential and full-stripe loads
constexpr uint32_t RANDOM_DEPTHS[] = {1, 32, 128};

qrapi::DriveGroupMode group_mode(int m) {
    switch (m) {
    case 0: return qrapi::DGM_RAID0;
    case 1: return qrapi::DGM_RAID1;
    case 10: return qrapi::DGM_RAID10;
    case 5: return qrapi::DGM_RAID5;
    default: return qrapi::DGM_RAID6;
    }
}
int parity_members(int m) { return m == 5 ? 1 : m == 6 ? 2 : 0; }

// The machine of the mode being measured; the group comes up at its first VD figure.
struct ModeMachine {
    int mode = -1;
    bool group_up = false;
    std::unique_ptr<SimEngineMachine> m;
};
ModeMachine current;

SimEngineMachine* machine_for(int mode, bool with_group) {
    if (current.mode != mode) {
        current.m.reset();
        current = ModeMachine{};
        auto x = std::make_unique<SimEngineMachine>();
        x->config.kern_pgnr = 16384;
        x->config.gpu_pgnr = 16384;
        x->drives_config.drive_bytes = opt.drive_mib << 20;
        x->drives_config.lba_shift = 12;
        if (!x->start_engine(opt.drives, opt.sms, opt.queues)) return nullptr;
        // Real data everywhere, so neither side reads holes (parity need not match for these loads).
        for (int d = 0; d < opt.drives; ++d) {
            if (x->adopt(static_cast<size_t>(d)) != d) return nullptr;
            if (!fill_with_data(x->drives->drive(static_cast<size_t>(d)).config().backing_path, x->drives_config.drive_bytes))
                return nullptr;
        }
        current.mode = mode;
        current.m = std::move(x);
    }
    if (with_group && !current.group_up) {
        SimGroupLayout g;
        g.mode = group_mode(mode);
        for (int i = 0; i < opt.drives; ++i) g.drives.push_back(static_cast<size_t>(i));
        g.strip_shift = STRIP_SHIFT;
        if (opt.journal && parity_members(mode) > 0) {
            // The journal's area (0x21420 blocks) ends the drives; the stripes stay below it.
            const uint64_t area = 0x21420, blocks = current.m->drives_config.drive_bytes / 4096;
            if (blocks < area + 256) return nullptr;
            g.stripes = (blocks - area) / 256 * 256;
            g.journal_lba_off = g.stripes;
        }
        if (current.m->bring_up(g) != 0) return nullptr;
        current.group_up = true;
    }
    return current.m.get();
}

// CPU seconds of the parts, read before and after a load.
struct CpuSplit {
    double warp = 0, drives = 0, block = 0;
    static CpuSplit now() {
        return {sim_gpu_warp_cpu().seconds(), sim_drive_cpu().seconds(), sim_block_layer_cpu().seconds()};
    }
};

struct Figure {
    LoadResult r;
    CpuSplit cpu;  // spent during the load
    double per_gib(double s) const { return s / (static_cast<double>(r.bytes) / (1u << 30)); }
    double per_mio(double s) const { return s / (static_cast<double>(r.commands) / 1e6); }
};

template <typename Run>
Figure measure(Run run) {
    const CpuSplit a = CpuSplit::now();
    Figure f;
    f.r = run();
    const CpuSplit b = CpuSplit::now();
    f.cpu = {b.warp - a.warp, b.drives - a.drives, b.block - a.block};
    return f;
}

// mode, write, sequential, total depth, drives used (raw loads: 4 KiB or 128 KiB)
using Key = std::tuple<int, bool, bool, uint32_t, int>;
std::map<Key, Figure> raw_figures;

DriveLoad load_of(bool write, bool seq, uint32_t bytes, uint32_t depth, uint64_t span) {
    DriveLoad l;
    l.write = write;
    l.sequential = seq;
    l.block_bytes = bytes;
    l.depth = depth;
    l.span_bytes = span;
    l.seconds = opt.seconds;
    return l;
}

// The same pattern through the virtual drive: min(N, depth) submitters share the total depth.
LoadResult run_vd_load(SimEngineMachine& m, bool write, bool seq, uint32_t bytes, uint32_t total_depth,
                       std::atomic<int>& errors) {
    const int threads = std::min<int>(opt.drives, static_cast<int>(total_depth));
    const DriveLoad l = load_of(write, seq, bytes, total_depth / static_cast<uint32_t>(threads), m.vd_bytes(0, 0));
    return run_block_load(*m.block, qorin_vd_dev_id(0, 0), threads, l, errors);
}

void report(benchmark::State& state, const Figure& f, const Figure* bound, double bound_scale, bool by_bandwidth) {
    const LoadResult& r = f.r;
    state.counters["IOPS"] = r.iops();
    state.counters["MiB_s"] = r.mib_per_s();
    state.counters["cpu_s_GiB"] = f.per_gib(r.cpu_seconds);
    state.counters["cpu_s_MIO"] = f.per_mio(r.cpu_seconds);
    state.counters["warp_s_GiB"] = f.per_gib(f.cpu.warp);
    state.counters["drive_s_GiB"] = f.per_gib(f.cpu.drives);
    state.counters["host_s_GiB"] = f.per_gib(r.load_cpu_seconds + f.cpu.block);
    state.counters["other_s_GiB"] =
        f.per_gib(r.cpu_seconds - f.cpu.warp - f.cpu.drives - f.cpu.block - r.load_cpu_seconds);
    if (bound == nullptr || bound->r.commands == 0 || r.commands == 0) return;
    const double b = (by_bandwidth ? bound->r.mib_per_s() : bound->r.iops()) * bound_scale;
    state.counters[by_bandwidth ? "bound_MiB_s" : "bound_IOPS"] = b;
    state.counters["ratio"] = (by_bandwidth ? r.mib_per_s() : r.iops()) / b;
    state.counters["cpu_ratio"] = f.per_gib(r.cpu_seconds) / bound->per_gib(bound->r.cpu_seconds);
}

// Raw: the drives through their PD queues, min(N, depth, max_drives) of them sharing the total depth.
void raw_figure(benchmark::State& state, int mode, bool write, bool seq, uint32_t bytes, uint32_t total_depth,
                int max_drives) {
    SimEngineMachine* m = machine_for(mode, false);
    if (m == nullptr) {
        state.SkipWithError("the simulated machine did not start");
        return;
    }
    const int drives = std::min({opt.drives, static_cast<int>(total_depth), max_drives});
    const DriveLoad l = load_of(write, seq, bytes, total_depth / static_cast<uint32_t>(drives), m->drives_config.drive_bytes);
    Figure f;
    for (auto _ : state) f = measure([&] { return run_queued_load(*m, drives, l); });
    raw_figures[{mode, write, seq, total_depth, drives}] = f;
    report(state, f, nullptr, 1, seq);
}

enum class VdFigure { random, sequential, full_stripe };

void vd_figure(benchmark::State& state, int mode, bool write, VdFigure kind, uint32_t total_depth) {
    SimEngineMachine* m = machine_for(mode, true);
    if (m == nullptr) {
        state.SkipWithError("the group did not come up");
        return;
    }
    const int n = opt.drives, p = parity_members(mode);
    uint32_t bytes = kind == VdFigure::random ? 4096 : SEQ_BYTES;
    if (kind == VdFigure::full_stripe) bytes = static_cast<uint32_t>(n - p) * (4096u << STRIP_SHIFT);
    std::atomic<int> errors{0};
    Figure f;
    for (auto _ : state)
        f = measure([&] { return run_vd_load(*m, write, kind != VdFigure::random, bytes, total_depth, errors); });
    if (errors.load() != 0) {
        state.SkipWithError("the virtual drive failed requests");
        return;
    }
    const bool seq = kind != VdFigure::random;
    auto bound = raw_figures.find({mode, write, seq, total_depth, std::min<int>(opt.drives, static_cast<int>(total_depth))});
    const double scale = kind == VdFigure::full_stripe ? static_cast<double>(n - p) / n : 1.0;
    report(state, f, bound == raw_figures.end() ? nullptr : &bound->second, scale, seq);
}

// Members `targets` of the idle group rebuilt at `speed`, from their first block to the end. The
// host's part is the management daemon's: pause, mark the members REBUILD at position 0 with the
// group in RECOVERY, resume, and collect positions until the end; the group then comes back whole.
void rebuild_figure(benchmark::State& state, int mode, std::vector<size_t> targets, qrapi::RebuildSpeed speed) {
    SimEngineMachine* m = machine_for(mode, true);
    if (m == nullptr) {
        state.SkipWithError("the group did not come up");
        return;
    }
    SimGroupLayout& g = m->groups.at(0);
    auto set_rebuild = [&](bool on) {
        if (m->pause_group(0) != 0) return false;
        g.pd_state.clear();
        g.rebuild_pos.clear();
        g.state = on ? qrapi::DGS_RECOVERY : qrapi::DGS_UNKNOWN;
        g.rebuild_speed = speed;
        if (on)
            for (size_t t : targets) {
                g.pd_state[t] = qrapi::PDS_REBUILD;
                g.rebuild_pos[t] = 0;
            }
        return m->resume_group(0) == 0;
    };
    uint64_t member_bytes = 0;
    double seconds = 0, cpu = 0;
    CpuSplit used;
    bool ended = false;
    for (auto _ : state) {
        m->fetch_status();  // what earlier figures left
        const CpuSplit a = CpuSplit::now();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        if (!set_rebuild(true)) break;
        // Generous: a stalled rebuild ends the figure with an error instead of hanging the run.
        const auto deadline = t0 + std::chrono::seconds(60) + std::chrono::seconds(opt.drive_mib / 8);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            const qrcore::GdevFetchStatusRes res = m->fetch_status();
            auto it = res.rebuild_status().find(0);
            if (it != res.rebuild_status().end() && (it->second.rebuild_type() & RBT_REBUILD) != 0 &&
                it->second.rebuild_pos() == it->second.end_pos()) {
                ended = true;
                member_bytes = it->second.end_pos() * 512;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = process_cpu_seconds() - cpu0;
        const CpuSplit b = CpuSplit::now();
        used = {b.warp - a.warp, b.drives - a.drives, b.block - a.block};
    }
    if (!ended) {
        state.SkipWithError("the rebuild did not reach its end");
        return;
    }
    if (!set_rebuild(false)) {
        state.SkipWithError("the group did not come back after its rebuild");
        return;
    }
    const double gib = static_cast<double>(member_bytes * targets.size()) / (1u << 30);
    const double rate = static_cast<double>(member_bytes) / seconds / (1 << 20);
    state.counters["MiB_s"] = rate;
    state.counters["rebuilt_MiB_s"] = rate * static_cast<double>(targets.size());
    state.counters["cpu_s_GiB"] = cpu / gib;
    state.counters["warp_s_GiB"] = used.warp / gib;
    state.counters["drive_s_GiB"] = used.drives / gib;
    state.counters["other_s_GiB"] = (cpu - used.warp - used.drives - used.block) / gib;
    auto all = raw_figures.find({mode, true, true, SEQ_DEPTH, std::min(opt.drives, static_cast<int>(SEQ_DEPTH))});
    if (all != raw_figures.end() && all->second.r.commands != 0)
        state.counters["drives_ratio"] = rate * static_cast<double>(g.drives.size()) / all->second.r.mib_per_s();
    auto bound = raw_figures.find({mode, true, true, SEQ_DEPTH, 1});
    if (bound == raw_figures.end() || bound->second.r.commands == 0) return;
    state.counters["bound_MiB_s"] = bound->second.r.mib_per_s();
    state.counters["ratio"] = rate / bound->second.r.mib_per_s();
    state.counters["cpu_ratio"] = (cpu / gib) / bound->second.per_gib(bound->second.r.cpu_seconds);
}

// What a parity figure computes per stripe of D pages; every one reads the D pages once.
enum class ParityOp { pq, xor_p, recon_q, recon_pq };

void BM_Parity(benchmark::State& state, ParityOp op) {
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
    auto run = [&](auto fn) {
        const auto t0 = std::chrono::steady_clock::now();
        size_t stripes = 0;
        for (size_t at = 0; at + D <= PAGES; at += D, ++stripes) fn(src + at * 512);
        return static_cast<double>(stripes * D * 4096) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The lost positions' pages stand in for the parity pages a reconstruction reads.
    constexpr int X = 2, Y = 5;
    // The best pass of each: other work on the machine only ever slows a pass down.
    double engine = 0, copy = 0, kernel = 0;
    for (auto _ : state) {
        copy = std::max(copy, run([&](uint64_t* s) {
            for (int j = 0; j < D; ++j) std::memcpy(out, s + j * 512, 4096);
            benchmark::DoNotOptimize(out);
        }));
        engine = std::max(engine, run([&](uint64_t* s) {
            const uint64_t* data[D];
            for (int j = 0; j < D; ++j) data[j] = s + j * 512;
            switch (op) {
            case ParityOp::pq: gf_pq(out, out + 512, data, D); break;
            case ParityOp::xor_p: gf_pq(out, nullptr, data, D); break;
            case ParityOp::recon_q: gf_recon_q(out, data, D, X, data[X]); break;
            case ParityOp::recon_pq: gf_recon_pq(out, out + 512, data, D, X, Y, data[X], data[Y]); break;
            }
            benchmark::DoNotOptimize(out);
        }));
        kernel = std::max(kernel, run([&](uint64_t* s) {
            void* data[D];
            for (int j = 0; j < D; ++j) data[j] = s + j * 512;
            if (op == ParityOp::xor_p)
                qorin_xor(data, out, D);
            else
                qorin_pq(data, out, out + 512, D, 0);
            benchmark::DoNotOptimize(out);
        }));
    }
    state.counters["GB_s"] = engine / 1e9;
    state.counters["ratio"] = engine / copy;
    state.counters["kernel_ratio"] = engine / kernel;
}

// The group up and nothing asked: each part's share of one core (the engine's idle polling).
void idle_figure(benchmark::State& state, int mode) {
    SimEngineMachine* m = machine_for(mode, true);
    if (m == nullptr) {
        state.SkipWithError("the group did not come up");
        return;
    }
    double process = 0;
    CpuSplit used;
    for (auto _ : state) {
        const CpuSplit a = CpuSplit::now();
        process = idle_cpu_share(opt.seconds);
        const CpuSplit b = CpuSplit::now();
        used = {b.warp - a.warp, b.drives - a.drives, b.block - a.block};
    }
    state.counters["core_share"] = process;
    state.counters["warp_core_share"] = used.warp / opt.seconds;
    state.counters["drive_core_share"] = used.drives / opt.seconds;
    state.counters["block_core_share"] = used.block / opt.seconds;
}

void register_all() {
    for (auto [name, op] : {std::pair{"parity", ParityOp::pq}, std::pair{"parity/xor", ParityOp::xor_p},
                            std::pair{"parity/recon_q", ParityOp::recon_q},
                            std::pair{"parity/recon_pq", ParityOp::recon_pq}})
        benchmark::RegisterBenchmark(name, [op = op](benchmark::State& s) { BM_Parity(s, op); })
            ->Iterations(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    for (int mode : opt.modes) {
        const std::string raid = "raid" + std::to_string(mode);
        const std::string raw = raid + "/raw";
        for (bool write : {false, true}) {
            const std::string op = write ? "write" : "read";
            for (uint32_t qd : RANDOM_DEPTHS)
                add(raw + "/rand" + op + "/qd:" + std::to_string(qd),
                    [=](benchmark::State& s) { raw_figure(s, mode, write, false, 4096, qd, opt.drives); });
            add(raw + "/seq" + op + "/qd:" + std::to_string(SEQ_DEPTH),
                [=](benchmark::State& s) { raw_figure(s, mode, write, true, SEQ_BYTES, SEQ_DEPTH, opt.drives); });
        }
        // The rebuild's bound: what one drive takes.
        if (parity_members(mode) > 0)
            add(raw + "/seqwrite/one_drive/qd:" + std::to_string(SEQ_DEPTH),
                [=](benchmark::State& s) { raw_figure(s, mode, true, true, SEQ_BYTES, SEQ_DEPTH, 1); });
        for (bool write : {false, true}) {
            const std::string op = write ? "write" : "read";
            for (uint32_t qd : RANDOM_DEPTHS)
                add(raid + "/vd/rand" + op + "/qd:" + std::to_string(qd),
                    [=](benchmark::State& s) { vd_figure(s, mode, write, VdFigure::random, qd); });
            add(raid + "/vd/seq" + op + "/qd:" + std::to_string(SEQ_DEPTH),
                [=](benchmark::State& s) { vd_figure(s, mode, write, VdFigure::sequential, SEQ_DEPTH); });
        }
        if (mode == opt.modes.front())
            add(raid + "/vd/idle", [=](benchmark::State& s) { idle_figure(s, mode); });
        if (parity_members(mode) > 0)
            add(raid + "/vd/fullstripewrite/qd:" + std::to_string(SEQ_DEPTH),
                [=](benchmark::State& s) { vd_figure(s, mode, true, VdFigure::full_stripe, SEQ_DEPTH); });
        // Last of the mode: the rebuilt members' contents no longer match what the loads wrote.
        for (qrapi::RebuildSpeed speed : {qrapi::RBS_HIGH, qrapi::RBS_EXTREME}) {
            const std::string at = "/speed:" + std::to_string(static_cast<int>(speed));
            if (mode == 5)
                add(raid + "/vd/rebuild/one_member" + at, [=](benchmark::State& s) { rebuild_figure(s, mode, {1}, speed); });
            if (mode == 6)
                add(raid + "/vd/rebuild/two_members" + at,
                    [=](benchmark::State& s) { rebuild_figure(s, mode, {0, 2}, speed); });
        }
    }
}

// Takes this program's options out of argv; false (with a message) on a bad one.
bool parse_options(int& argc, char** argv) {
    return take_bench_options(argc, argv, "engine_bench", [](const std::string& name, const std::string& v) {
        if (int took = opt.take(name, v)) return took;
        if (name == "journal") {
            opt.journal = true;
            return v.empty() ? 1 : -1;
        }
        if (name != "modes") return 0;
        opt.modes.clear();
        std::stringstream ss(v);
        long long x = 0;
        for (std::string m; std::getline(ss, m, ',');) {
            if (!bench_number(m, 0, 10, &x) || (x != 0 && x != 1 && x != 10 && x != 5 && x != 6)) return -1;
            opt.modes.push_back(static_cast<int>(x));
        }
        return opt.modes.empty() ? -1 : 1;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof(cpus), &cpus);
    benchmark::AddCustomContext("cores", std::to_string(CPU_COUNT(&cpus)));
    benchmark::AddCustomContext("drives", std::to_string(opt.drives) + " x " + std::to_string(opt.drive_mib) + " MiB");
    benchmark::AddCustomContext("sms", std::to_string(opt.sms));
    benchmark::AddCustomContext("group_queues", std::to_string(opt.queues));
    benchmark::AddCustomContext("journal", opt.journal ? "on" : "off");
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    current.m.reset();
    return 0;
}
