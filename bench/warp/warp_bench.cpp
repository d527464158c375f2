// The CPU cost of warp-wide operations on the CUDA stand-in, against the same lane work done as
// plain function calls in the same run.
#include "common/base/thread_cpu_tally.h"
#include "gpu/gpu_compat.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <map>
#include <vector>

namespace {

constexpr unsigned FULL_WARP = 0xffffffffu;
constexpr unsigned CMD_EXIT = 0, CMD_WORK = 1;
constexpr unsigned ROUNDS = 20000;

// One lane's share of a round: its slice of a page XORed into the destination.
__device__ __attribute__((noinline)) void lane_xor(const uint64_t* src, uint64_t* dst, unsigned words,
                                                   unsigned lane) {
    for (unsigned i = lane * words; i < (lane + 1) * words; ++i) dst[i] ^= src[i];
}

// The engine's hand-off: lane 0 hands work to the others through a shuffle, all lanes do their
// share, the warp meets again in __syncwarp.
__global__ void shfl_rounds(const uint64_t* src, uint64_t* dst, unsigned words, unsigned rounds) {
    const unsigned lane = gpu_lane_id();
    if (lane != 0) {
        while (__shfl_sync(FULL_WARP, 0u, 0) == CMD_WORK) {
            lane_xor(src, dst, words, lane);
            __syncwarp();
        }
        return;
    }
    for (unsigned r = 0; r < rounds; ++r) {
        __shfl_sync(FULL_WARP, CMD_WORK, 0);
        lane_xor(src, dst, words, 0);
        __syncwarp();
    }
    __shfl_sync(FULL_WARP, CMD_EXIT, 0);
}

// Lanes 0 and 1 meet while the other 30 wait in a shuffle that only ends the kernel.
__global__ void pair_rounds(unsigned rounds) {
    const unsigned lane = gpu_lane_id();
    if (lane < 2) {
        for (unsigned r = 0; r < rounds; ++r) __syncwarp(0x3u);
    }
    __shfl_sync(FULL_WARP, 0u, 0);
}

struct Pages {
    uint64_t* src = nullptr;
    uint64_t* dst = nullptr;
    explicit Pages(size_t words) {
        cudaMalloc(&src, words * sizeof(uint64_t));
        cudaMalloc(&dst, words * sizeof(uint64_t));
        cudaMemset(src, 0x5a, words * sizeof(uint64_t));
        cudaMemset(dst, 0, words * sizeof(uint64_t));
    }
    ~Pages() {
        cudaFree(src);
        cudaFree(dst);
    }
};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The same rounds' lane work as plain calls on one thread: CPU ns per round, once per size.
double plain_call_bound(unsigned words) {
    static std::map<unsigned, double> cache;
    if (auto it = cache.find(words); it != cache.end()) return it->second;
    std::vector<uint64_t> src(size_t{32} * words + 1, 0x5a5a5a5a5a5a5a5aull), dst(src.size(), 0);
    void (*volatile work)(const uint64_t*, uint64_t*, unsigned, unsigned) = lane_xor;
    double best = 1e300;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double start = thread_cpu_seconds();
        for (unsigned r = 0; r < ROUNDS; ++r)
            for (unsigned lane = 0; lane < 32; ++lane) work(src.data(), dst.data(), words, lane);
        benchmark::DoNotOptimize(dst.data());
        best = std::min(best, (thread_cpu_seconds() - start) * 1e9 / ROUNDS);
    }
    return cache[words] = best;
}

// One launch of ROUNDS rounds per iteration; reports the time of a round and the warp thread's
// CPU time for it (steadier than the time on a shared machine).
template <typename Launch>
bool time_rounds(benchmark::State& state, Launch launch) {
    double seconds = 0;
    const double cpu_start = sim_gpu_warp_cpu().seconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (launch() != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) {
            state.SkipWithError("launch failed");
            return false;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    const double rounds = double(state.iterations()) * ROUNDS;
    state.counters["ns_per_round"] = seconds * 1e9 / rounds;
    state.counters["cpu_ns_per_round"] = (sim_gpu_warp_cpu().seconds() - cpu_start) * 1e9 / rounds;
    state.SetItemsProcessed(static_cast<int64_t>(rounds));
    return true;
}

void shfl_round(benchmark::State& state) {
    const unsigned words = static_cast<unsigned>(state.range(0)) / 8;
    Pages pages(size_t{32} * words + 1);
    if (!time_rounds(state, [&] {
            return gpu_launch(shfl_rounds, dim3(1), dim3(32), 0, nullptr, pages.src, pages.dst, words, ROUNDS);
        }))
        return;
    const double bound = plain_call_bound(words);
    state.counters["bound_ns"] = bound;
    state.counters["ratio"] = bound / state.counters["cpu_ns_per_round"];
}

void pair_round(benchmark::State& state) {
    time_rounds(state, [] { return gpu_launch(pair_rounds, dim3(1), dim3(32), 0, nullptr, ROUNDS); });
}

BENCHMARK(shfl_round)->Name("warp/shfl_round")->ArgName("lane_bytes")->Arg(8)->Arg(128)->Arg(512)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(pair_round)->Name("warp/pair_round")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
