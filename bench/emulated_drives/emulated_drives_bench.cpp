// The emulated drives' queued I/O beside the same pattern on their backing files, in one run:
// 4-KiB random reads and writes at queue depth 1, 32 and 128, 128-KiB sequential reads and writes,
// one drive and four. "ratio" is queued over direct (IOPS, or bandwidth), the bound measured just
// before; "cpu_s_per_GiB" counts the whole process (the stand-in's pollers included). The idle
// benchmark gives the stand-in's CPU share with live queues and nothing asked.
// Goals: 4-KiB random reads at depth 32 at least 0.5 of direct; 128-KiB sequential at least 0.7;
// idle below 0.02 of one core.
#include "bench/emulated_drives/drive_load.h"
#include "common/kmod/qorin_kmod_requests.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace {

constexpr int DRIVES = 4;
constexpr uint64_t SPAN = 256u << 20;

SimMachine& machine() {
    static std::unique_ptr<SimMachine> m = [] {
        auto x = std::make_unique<SimMachine>();
        x->config.gpu_pgnr = 32768;
        x->drives_config.drive_bytes = 512u << 20;
        x->drives_config.lba_shift = 12;
        if (!x->start(DRIVES)) std::abort();
        for (int d = 0; d < DRIVES; ++d) {
            if (x->hand_over(static_cast<size_t>(d), d) != d) std::abort();
            // Real data in the span, so neither side reads holes.
            int fd = ::open(x->drives->drive(static_cast<size_t>(d)).config().backing_path.c_str(), O_WRONLY);
            std::vector<uint8_t> chunk(1 << 20, static_cast<uint8_t>(0x5a + d));
            for (uint64_t off = 0; off < SPAN; off += chunk.size())
                if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) < 0) std::abort();
            ::close(fd);
        }
        return x;
    }();
    return *m;
}

using Key = std::tuple<int, bool, bool, uint32_t, uint32_t>;
std::map<Key, LoadResult>& direct_results() {
    static std::map<Key, LoadResult> r;
    return r;
}

void report(benchmark::State& state, const LoadResult& r, const LoadResult* bound) {
    state.counters["IOPS"] = r.iops();
    state.counters["MiB_s"] = r.mib_per_s();
    state.counters["cpu_s_per_GiB"] = r.cpu_s_per_gib();
    if (bound != nullptr && bound->commands > 0) state.counters["ratio"] = r.iops() / bound->iops();
}

void BM_Direct(benchmark::State& state) {
    const int drives = static_cast<int>(state.range(0));
    const DriveLoad l = drive_load_of(state, 1, SPAN);
    LoadResult r;
    for (auto _ : state) r = run_direct_load(machine(), drives, l);
    direct_results()[{drives, l.write, l.sequential, l.block_bytes, l.depth}] = r;
    report(state, r, nullptr);
}

void BM_Queued(benchmark::State& state) {
    const int drives = static_cast<int>(state.range(0));
    const DriveLoad l = drive_load_of(state, 1, SPAN);
    LoadResult r;
    for (auto _ : state) r = run_queued_load(machine(), drives, l);
    auto it = direct_results().find({drives, l.write, l.sequential, l.block_bytes, l.depth});
    report(state, r, it == direct_results().end() ? nullptr : &it->second);
}


// Direct and queued alternate, so each queued run has its bound from just before.
void register_all() {
    for (int drives : {1, DRIVES})
        for (int write : {0, 1}) {
            auto add = [&](int seq, int bytes, int depth) {
                using Fn = void (*)(benchmark::State&);
                for (auto [name, fn] : {std::pair<const char*, Fn>{"Direct", BM_Direct},
                                        std::pair<const char*, Fn>{"Queued", BM_Queued}})
                    benchmark::RegisterBenchmark(name, fn)
                        ->ArgNames({"drives", "write", "seq", "bytes", "depth"})
                        ->Args({drives, write, seq, bytes, depth})
                        ->Iterations(1)
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
            };
            for (int depth : {1, 32, 128}) add(0, 4096, depth);
            add(1, 131072, 8);
        }
}

void BM_IdleStandIn(benchmark::State& state) {
    SimMachine& m = machine();
    for (int d = 0; d < DRIVES; ++d) qorin_os_reset_pci_nvme(m.server, 0, d);  // live queues, nothing asked
    double share = 0;
    for (auto _ : state) share = idle_cpu_share(2.0);
    state.counters["core_share"] = share;
}
BENCHMARK(BM_IdleStandIn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

const int registered = (register_all(), 0);

}  // namespace
