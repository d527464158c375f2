// Raw load on emulated drives, the baseline of every benchmark above them: host threads drive the
// drives' PD queues directly (reset through the control device, PRPs in GPU-pool pages, doorbells,
// completion reaping), or the same pattern runs on the backing files with io_uring. One thread
// per drive; each keeps `depth` commands in flight.
#pragma once

#include "tests/support/sim_machine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct DriveLoad {
    bool write = false;
    bool sequential = false;
    uint32_t block_bytes = 4096;   // bytes per command
    uint32_t depth = 1;            // commands in flight per drive
    uint64_t span_bytes = 256u << 20;  // the region of each drive the commands fall in
    double seconds = 1.0;
};

// The load a benchmark's arguments {write, sequential, bytes per command, depth} name, starting at
// argument `first`, over `span_bytes` of each drive.
inline DriveLoad drive_load_of(const benchmark::State& s, int first, uint64_t span_bytes) {
    DriveLoad l;
    l.write = s.range(first) != 0;
    l.sequential = s.range(first + 1) != 0;
    l.block_bytes = static_cast<uint32_t>(s.range(first + 2));
    l.depth = static_cast<uint32_t>(s.range(first + 3));
    l.span_bytes = span_bytes;
    return l;
}

struct LoadResult {
    uint64_t commands = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu_seconds = 0;  // of this whole process (stand-in included)
    double load_cpu_seconds = 0;  // of the load's own threads
    double iops() const { return static_cast<double>(commands) / seconds; }
    double mib_per_s() const { return static_cast<double>(bytes) / seconds / (1 << 20); }
    double cpu_s_per_gib() const { return cpu_seconds / (static_cast<double>(bytes) / (1u << 30)); }
};

// Queued: drives [0, drives) of a started machine whose drives are handed over as PD i.
LoadResult run_queued_load(SimMachine& machine, int drives, const DriveLoad& load);
// Direct: the same pattern on the backing files of those drives (io_uring).
LoadResult run_direct_load(SimMachine& machine, int drives, const DriveLoad& load);
// Writes `bytes` of real data (0x5a) over the file at `path`, so no load reads holes; false when it
// could not.
bool fill_with_data(const std::string& path, uint64_t bytes);
// The pattern on the file at `path` (opened read-write with `flags` added, e.g. O_DIRECT) from the
// calling thread with io_uring until `stop`, offsets seeded with `seed`; the commands that moved
// their whole block. Failed ones (and a file that does not open) add to *errors when given.
uint64_t run_file_load(const std::string& path, int flags, const DriveLoad& load, unsigned seed,
                       const std::atomic<bool>& stop, uint64_t* errors);
// The pattern through the block layer's submission interface on virtual drive `vd_dev_id`: `threads`
// submitters, each keeping the load's depth in flight, the first at the span's start and the others
// spread over it; failed requests add to `errors`.
LoadResult run_block_load(KmodQueueBlockLayer& block, uint32_t vd_dev_id, int threads, const DriveLoad& load,
                          std::atomic<int>& errors);
// Takes this program's "--name[=value]" options out of argv, the rest staying for Google Benchmark:
// take(name, value) returns 1 when it took the option, 0 when the name is not its own, -1 for a bad
// value. False (with a message naming `program`) on a bad option.
bool take_bench_options(int& argc, char** argv, const char* program,
                        const std::function<int(const std::string& name, const std::string& value)>& take);
// `v` as a whole number in [lo, hi], or as a number above 0; false when it is not one.
bool bench_number(const std::string& v, long long lo, long long hi, long long* out);
bool bench_number(const std::string& v, double* out);
// The options of a benchmark on the simulated machine: --drives=N --drive-mib=M --sms=S --queues=Q
// --seconds=T (drives of M MiB, a GPU of S SMs, Q queues per group, T seconds per figure).
struct MachineBenchOptions {
    int drives = 4;
    int min_drives = 4;
    uint64_t drive_mib = 256;
    int sms = 5;
    uint32_t queues = 4;
    double seconds = 1.0;
    // take_bench_options' `take` for these.
    int take(const std::string& name, const std::string& value);
};
// CPU seconds this process has spent so far (all its threads).
double process_cpu_seconds();
// CPU seconds the calling thread has spent so far.
double thread_cpu_seconds();
// CPU seconds this process spends per wall second while nothing is asked, over `seconds`.
double idle_cpu_share(double seconds);

// Offsets of successive commands in the span: random or sequential, aligned to the block.
struct LoadOffsets {
    LoadOffsets(const DriveLoad& l, unsigned seed) : load(l), rng(seed), slots(l.span_bytes / l.block_bytes) {}
    uint64_t next() {
        const uint64_t slot = load.sequential ? pos++ % slots : rng() % slots;
        return slot * load.block_bytes;
    }
    const DriveLoad& load;
    std::mt19937_64 rng;
    uint64_t slots;
    uint64_t pos = 0;
};

// Runs per_drive(d, stop) on one thread per drive for the load's time; each returns the commands it
// completed.
template <typename PerDrive>
LoadResult run_load_threads(int drives, const DriveLoad& load, PerDrive per_drive) {
    std::vector<uint64_t> done(static_cast<size_t>(drives), 0);
    std::vector<double> cpu(static_cast<size_t>(drives), 0);
    std::atomic<bool> stop{false};
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int d = 0; d < drives; ++d)
        threads.emplace_back([&, d] {
            done[d] = per_drive(d, stop);
            cpu[d] = thread_cpu_seconds();
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(load.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    LoadResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_seconds = process_cpu_seconds() - cpu0;
    for (uint64_t n : done) r.commands += n;
    for (double c : cpu) r.load_cpu_seconds += c;
    r.bytes = r.commands * load.block_bytes;
    return r;
}
