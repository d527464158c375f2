// Throughput of the parity routines in GB/s of source data, for 2 to 30 source pages, beside
// memcpy of the same source bytes measured in the same run as the memory-bandwidth bound.
// Stripes rotate through a buffer far larger than the caches, so data comes from memory.
#include "kernel/raid_parity.h"
#include "kernel/raid_parity_routines.h"
#include "sim/kernel/kernel_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Times each parity routine, and a plain copy, over the same rotating stripes of source pages. The
// shared buffers are built on first use; run_stripes then feeds one operation and turns the
// stripes done into GB/s. Afterwards report sets that rate beside a memcpy bound that is measured
// once per source count and kept for the rest of the process.
constexpr size_t PAGE = QORIN_PARITY_PAGE_SIZE;
constexpr size_t SOURCE_BYTES = 1024u << 20;  // beyond a 300 MiB L3
constexpr size_t SOURCE_PAGES = SOURCE_BYTES / PAGE;
constexpr size_t DEST_PAGES = 4096;

struct Buffers {
    uint8_t* sources;
    uint8_t* dest;
    Buffers()
    {
        sources = static_cast<uint8_t*>(std::aligned_alloc(PAGE, SOURCE_BYTES));
        dest = static_cast<uint8_t*>(std::aligned_alloc(PAGE, DEST_PAGES * PAGE));
        // Writing each byte gives the pages real memory before any timing. 131 * 4096 is a
        // multiple of 256, so without the i >> 12 term all 4 KiB blocks would hold the same bytes.
        for (size_t i = 0; i < SOURCE_BYTES; i++)
            sources[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        std::memset(dest, 0, DEST_PAGES * PAGE);
    }
};

Buffers& buffers()
{
    static Buffers b;
    return b;
}

// Runs op(stripe sources, dest pages) over rotating stripes; returns GB/s of source data.
template <typename Op>
double run_stripes(benchmark::State* state, int count, Op op, double seconds_if_no_state = 0.2)
{
    // Fetched before the clock starts, since the first call fills a gigabyte.
    Buffers& b = buffers();
    // Rounded down: pages left over after the last whole stripe are not read.
    const size_t stripes = SOURCE_PAGES / count;
    std::vector<void*> srcs(count);
    size_t stripe = 0;
    uint64_t done = 0;
    auto step = [&] {
        uint8_t* base = b.sources + (stripe * count) * PAGE;
        for (int i = 0; i < count; i++)
            srcs[i] = base + i * PAGE;
        // The start stays low enough for count destination pages, which memcpy_stripe writes. With
        // count 30 the modulus is 4036, so the last start is 4035 and the copy ends at page 4064
        // of 4096.
        uint8_t* dest = b.dest + ((stripe * count) % (DEST_PAGES - 2 * count)) * PAGE;
        op(srcs.data(), dest);
        stripe = (stripe + 1) % stripes;
        done++;
    };
    auto start = std::chrono::steady_clock::now();
    if (state) {
        for (auto _ : *state)
            step();
    } else {
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds_if_no_state)
            step();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only source bytes count, whatever the operation writes. With 4096-byte pages, 1,000,000
    // stripes of 8 in 2 s give 16.4 GB/s.
    return static_cast<double>(done) * count * PAGE / secs / 1e9;
}

void memcpy_stripe(int count, void** srcs, uint8_t* dest)
{
    for (int i = 0; i < count; i++)
        std::memcpy(dest + i * PAGE, srcs[i], PAGE);
}

// memcpy of the same bytes, measured once per source count in this process.
double memcpy_bound(int count)
{
    static std::map<int, double> bound;
    auto it = bound.find(count);
    // Passing no state makes run_stripes time itself for 0.2 s, outside the benchmark's own loop.
    // The library may call a benchmark several times while it settles on an iteration count; the
    // map spares repeating the measurement.
    if (it == bound.end())
        it = bound.emplace(count, run_stripes(nullptr, count, [count](void** s, uint8_t* d) {
                                  memcpy_stripe(count, s, d);
                              })).first;
    return it->second;
}

void report(benchmark::State& state, int count, double gbps)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * PAGE);
    state.counters["GB/s"] = gbps;
    state.counters["memcpy_GB/s"] = memcpy_bound(count);
    state.counters["vs_memcpy"] = gbps / memcpy_bound(count);
}

void bm_memcpy(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    report(state, count, run_stripes(&state, count, [count](void** s, uint8_t* d) { memcpy_stripe(count, s, d); }));
}

void bm_xor(benchmark::State& state, qorin_xor_fn* fn, bool avx2)
{
    // Must come before the routine runs: AVX2 instructions fault on a processor lacking them.
    if (avx2 && !kernel_sim_machine_has_avx2()) {
        state.SkipWithError("this machine has no AVX2");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    report(state, count, run_stripes(&state, count, [fn, count](void** s, uint8_t* d) { fn(s, d, count); }));
}

void bm_pq(benchmark::State& state, qorin_pq_fn* fn, bool avx2)
{
    if (avx2 && !kernel_sim_machine_has_avx2()) {
        state.SkipWithError("this machine has no AVX2");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    // The second destination page directly follows the first. Two pages fit wherever a stripe's
    // copy would, as counts start at 2.
    report(state, count,
           run_stripes(&state, count, [fn, count](void** s, uint8_t* d) { fn(s, d, d + PAGE, count, 0); }));
}

void page_counts(benchmark::internal::Benchmark* b)
{
    // A larger count must keep 2 * count below DEST_PAGES, or the modulus in run_stripes breaks
    // down.
    for (int count : {2, 4, 8, 16, 30})
        b->Arg(count);
}

BENCHMARK(bm_memcpy)->Apply(page_counts);
BENCHMARK_CAPTURE(bm_xor, portable, qorin_xor_simple_compat, false)->Apply(page_counts);
BENCHMARK_CAPTURE(bm_xor, sse2, qorin_xor_simple_sse, false)->Apply(page_counts);
BENCHMARK_CAPTURE(bm_xor, avx2, qorin_xor_blocks_avx, true)->Apply(page_counts);
BENCHMARK_CAPTURE(bm_pq, portable, qorin_xor_syndrome_compat, false)->Apply(page_counts);
BENCHMARK_CAPTURE(bm_pq, sse2, qorin_xor_syndrome_sse, false)->Apply(page_counts);
BENCHMARK_CAPTURE(bm_pq, avx2, qorin_r6_blocks_avx, true)->Apply(page_counts);

}  // namespace
