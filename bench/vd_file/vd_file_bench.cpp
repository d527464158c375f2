// A virtual drive as a file (the kernel-module stand-in's FUSE export) against the plain FUSE bound,
// in one run on one simulated machine (N emulated drives, block layer with its FUSE export,
// simulated GPU, engine; one RAID 0 group of 64-KiB strips over every drive). 4-KiB random reads and
// writes from one thread with io_uring at depth 1 and 32, on four paths in turn:
// - raw_drive: drive 0 through its PD queue (the raw path of the engine's benchmark);
// - raw_file: the backing file of drive 0 itself (buffered, as the emulated drives use it);
// - passthrough: a plain FUSE file system of that backing file, mounted the way the export mounts
//   (bench/vd_file/fuse_passthrough.h), its file opened with O_DIRECT;
// - block_layer: the group's VD through the block layer's submission interface (submit to
//   completion callback, no file in between);
// - vd_file: the same VD as the export's file, opened with O_DIRECT.
// raw_drive, raw_file and passthrough run before the group comes up. Counters: IOPS, lat_us (mean
// latency, depth over IOPS), cpu_s_GiB (the whole process's CPU per GiB moved; for raw_file and
// passthrough without the stand-ins' threads, which they do not use; raw_drive with its drive's),
// sim_s_GiB (the simulated GPU's warps, the emulated drives and the block layer's completion
// thread) and rest_s_GiB (everything else: FUSE workers, the loader, io_uring's workers). Ratios,
// each against a figure of this run:
// - vd_file: "ratio" IOPS over the passthrough's, "lat_ratio" its latency over the passthrough's,
//   "cpu_ratio" CPU per GiB over raw_file's ("drive_cpu_ratio": over raw_drive's), "export_us"
//   its latency minus the block layer's (what the file adds over the VD's own latency) and
//   "block_ratio" IOPS over the block layer's;
// - passthrough and block_layer: "ratio" and "cpu_ratio" over raw_file (and "drive_cpu_ratio").
// Goals (vd_file): ratio >= 0.5, lat_ratio at depth 1 <= 3, read cpu_ratio <= 10.
//
// With --engine=test the test pass-through engine (tests/support, one host thread) serves a one-drive
// group in place of the simulated GPU, so the block layer answers in a few microseconds and the
// figures show what the export and FUSE themselves cost.
//
// Options (before Google Benchmark's own): --drives=N --drive-mib=M --sms=S --queues=Q --seconds=T
// --engine=gpu|test
#include "bench/emulated_drives/drive_load.h"
#include "bench/vd_file/fuse_passthrough.h"
#include "common/base/thread_cpu_tally.h"
#include "sim/kmod/vd_fuse_export.h"
#include "tests/support/passthrough_engine.h"
#include "tests/support/sim_engine_machine.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

MachineBenchOptions opt = [] {
    MachineBenchOptions o;
    o.min_drives = 2;  // a RAID 0 group has two members or more
    return o;
}();
bool test_engine = false;

constexpr unsigned STRIP_SHIFT = 4;  // 64-KiB strips
constexpr uint32_t DEPTHS[] = {1, 32};

enum class Path { raw_drive, raw_file, passthrough, block_layer, vd_file };
const char* name_of(Path p) {
    switch (p) {
    case Path::raw_drive: return "raw_drive";
    case Path::raw_file: return "raw_file";
    case Path::passthrough: return "passthrough";
    case Path::block_layer: return "block_layer";
    default: return "vd_file";
    }
}

std::unique_ptr<SimEngineMachine> machine;
bool machine_failed = false;
bool group_up = false;
std::unique_ptr<FusePassthrough> pass;

std::unique_ptr<PassthroughEngine> test_engine_;

// The group as the test engine serves it: RAID 0 of drive 0 (PD 0), one VD over all of it.
int bring_up_test_group(SimEngineMachine& m) {
    const uint64_t blocks = m.drives_config.drive_bytes / 4096;
    if (int rc = m.bring_up_dg(0, 0, blocks, 0, 0)) return rc;
    std::vector<qorin_vd_range> ranges{{0, blocks}};
    qorin_vd_ns_dev vd{};
    vd.block_num = blocks;
    vd.range_nr = 1;
    vd.ranges = reinterpret_cast<uintptr_t>(ranges.data());
    if (int rc = qorin_os_create_vd(m.server, &vd)) return rc;
    PassthroughEngineConfig ec;
    ec.queues = opt.queues;
    ec.pd_doorbells = m.bar0_doorbells(0);
    test_engine_ = std::make_unique<PassthroughEngine>(m.arena(), ec);
    test_engine_->start();
    return 0;
}

SimEngineMachine* machine_with(bool group) {
    if (machine == nullptr && !machine_failed) {
        machine_failed = true;
        auto x = std::make_unique<SimEngineMachine>();
        x->config.kern_pgnr = 16384;
        x->config.gpu_pgnr = 16384;
        x->drives_config.drive_bytes = opt.drive_mib << 20;
        x->drives_config.lba_shift = 12;
        if (test_engine) {
            x->config.dg_queues = opt.queues;
            if (!x->start(1, true, true)) return nullptr;
        } else if (!x->start_engine(opt.drives, opt.sms, opt.queues, 30, true, true)) {
            return nullptr;
        }
        if (x->block->fuse() == nullptr) return nullptr;
        // Real data everywhere, so no path reads holes.
        for (int d = 0; d < (test_engine ? 1 : opt.drives); ++d) {
            if ((test_engine ? x->hand_over(0, 0) : x->adopt(static_cast<size_t>(d))) != d) return nullptr;
            if (!fill_with_data(x->drives->drive(static_cast<size_t>(d)).config().backing_path, x->drives_config.drive_bytes))
                return nullptr;
        }
        machine = std::move(x);
        machine_failed = false;
    }
    if (machine == nullptr) return nullptr;
    if (group && !group_up) {
        // No FUSE worker of the bound competes with the group's threads.
        pass.reset();
        if (test_engine) {
            if (bring_up_test_group(*machine) != 0) return nullptr;
        } else {
            SimGroupLayout g;
            g.mode = qrapi::DGM_RAID0;
            for (int i = 0; i < opt.drives; ++i) g.drives.push_back(static_cast<size_t>(i));
            g.strip_shift = STRIP_SHIFT;
            if (machine->bring_up(g) != 0) return nullptr;
        }
        group_up = true;
    }
    return machine.get();
}

struct Figure {
    LoadResult r;
    double sim = 0;  // CPU seconds of the stand-ins' threads during the load
    uint32_t depth = 1;
    bool own_only = false;  // the path does not use the stand-ins: their idle CPU is left out
    double own_sim = 0;     // ... but for the drive's own
    double gib() const { return static_cast<double>(r.bytes) / (1u << 30); }
    double cpu_per_gib() const { return (own_only ? r.cpu_seconds - sim + own_sim : r.cpu_seconds) / gib(); }
    double lat_us() const { return static_cast<double>(depth) / r.iops() * 1e6; }
};
double sim_cpu() { return sim_gpu_warp_cpu().seconds() + sim_drive_cpu().seconds() + sim_block_layer_cpu().seconds(); }

// path, write, depth
std::map<std::tuple<Path, bool, uint32_t>, Figure> figures;

void figure(benchmark::State& state, Path path, bool write, uint32_t depth) {
    const bool on_vd = path == Path::block_layer || path == Path::vd_file;
    SimEngineMachine* m = machine_with(on_vd);
    if (m == nullptr) {
        state.SkipWithError("the simulated machine or its group did not come up");
        return;
    }
    const std::string backing = m->drives->drive(0).config().backing_path;
    if (path == Path::passthrough && pass == nullptr) {
        auto p = std::make_unique<FusePassthrough>();
        if (p->start(m->root + "/mnt/passthrough", backing) != 0) {
            state.SkipWithError("the FUSE passthrough did not mount");
            return;
        }
        pass = std::move(p);
    }
    DriveLoad l;
    l.write = write;
    l.block_bytes = 4096;
    l.depth = depth;
    l.span_bytes = m->drives_config.drive_bytes;
    l.seconds = opt.seconds;
    std::atomic<int> block_errors{0};
    uint64_t errors = 0;
    Figure f;
    f.depth = depth;
    f.own_only = !on_vd;
    for (auto _ : state) {
        const double sim0 = sim_cpu(), drive0 = sim_drive_cpu().seconds();
        if (path == Path::raw_drive) {
            f.r = run_queued_load(*m, 1, l);
        } else if (path == Path::block_layer) {
            f.r = run_block_load(*m->block, qorin_vd_dev_id(0, 0), 1, l, block_errors);
        } else {
            const std::string file = path == Path::raw_file      ? backing
                                     : path == Path::passthrough ? pass->file()
                                                                 : m->block->fuse()->file_of(qorin_vd_dev_id(0, 0));
            const int flags = path == Path::raw_file ? 0 : O_DIRECT;
            f.r = run_load_threads(1, l, [&](int, std::atomic<bool>& stop) {
                return run_file_load(file, flags, l, 1, stop, &errors);
            });
        }
        f.sim = sim_cpu() - sim0;
        if (path == Path::raw_drive) f.own_sim = sim_drive_cpu().seconds() - drive0;
    }
    if (errors != 0 || block_errors.load() != 0 || f.r.commands == 0) {
        state.SkipWithError("requests failed");
        return;
    }
    figures[{path, write, depth}] = f;
    state.counters["IOPS"] = f.r.iops();
    state.counters["lat_us"] = f.lat_us();
    state.counters["cpu_s_GiB"] = f.cpu_per_gib();
    state.counters["sim_s_GiB"] = f.sim / f.gib();
    state.counters["rest_s_GiB"] = (f.r.cpu_seconds - f.sim) / f.gib();
    auto other = [&](Path p) {
        auto it = figures.find({p, write, depth});
        return it == figures.end() ? nullptr : &it->second;
    };
    const Figure* raw = other(Path::raw_file);
    const bool raw_path = path == Path::raw_file || path == Path::raw_drive;
    if (raw != nullptr && !raw_path) state.counters["cpu_ratio"] = f.cpu_per_gib() / raw->cpu_per_gib();
    if (const Figure* d = other(Path::raw_drive); d != nullptr && !raw_path)
        state.counters["drive_cpu_ratio"] = f.cpu_per_gib() / d->cpu_per_gib();
    if (path == Path::vd_file) {
        if (const Figure* p = other(Path::passthrough)) {
            state.counters["ratio"] = f.r.iops() / p->r.iops();
            state.counters["lat_ratio"] = f.lat_us() / p->lat_us();
        }
        if (const Figure* b = other(Path::block_layer)) {
            state.counters["block_ratio"] = f.r.iops() / b->r.iops();
            state.counters["export_us"] = f.lat_us() - b->lat_us();
        }
    } else if (raw != nullptr && !raw_path) {
        state.counters["ratio"] = f.r.iops() / raw->r.iops();
    }
}

void register_all() {
    for (Path path : {Path::raw_drive, Path::raw_file, Path::passthrough, Path::block_layer, Path::vd_file})
        for (bool write : {false, true})
            for (uint32_t qd : DEPTHS) {
                const std::string name = std::string(name_of(path)) + (write ? "/randwrite" : "/randread") + "/qd:" + std::to_string(qd);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { figure(s, path, write, qd); })
                    ->Iterations(1)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
}

// Takes this program's options out of argv; false (with a message) on a bad one.
bool parse_options(int& argc, char** argv) {
    return take_bench_options(argc, argv, "vd_file_bench", [](const std::string& name, const std::string& v) {
        if (name != "engine") return opt.take(name, v);
        test_engine = v == "test";
        return v == "test" || v == "gpu" ? 1 : -1;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (!std::filesystem::exists("/dev/fuse")) {
        std::fprintf(stderr, "vd_file_bench: no FUSE on this host (/dev/fuse)\n");
        return 2;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof(cpus), &cpus);
    benchmark::AddCustomContext("cores", std::to_string(CPU_COUNT(&cpus)));
    benchmark::AddCustomContext("drives", std::to_string(test_engine ? 1 : opt.drives) + " x " + std::to_string(opt.drive_mib) + " MiB, RAID 0");
    benchmark::AddCustomContext("engine", test_engine ? "test pass-through" : "GPU RAID engine (simulated GPU)");
    benchmark::AddCustomContext("sms", std::to_string(opt.sms));
    benchmark::AddCustomContext("group_queues", std::to_string(opt.queues));
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pass.reset();
    test_engine_.reset();
    machine.reset();
    return 0;
}
