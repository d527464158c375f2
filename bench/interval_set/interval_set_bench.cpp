// Interval-set costs on a large set (the free-stripe and LBA-alert shapes): adding one range in
// place against the copying union it is equal to, and an intersection of a short list with a long
// one (lookup) against one of two long lists (side-by-side walk).
#include "common/base/interval_set.h"

#include <benchmark/benchmark.h>

namespace {

using IntervalSet = interval_set<unsigned long, std::map>;

// n ranges of 8 with gaps of 8.
IntervalSet comb(unsigned long n, unsigned long offset = 0) {
    IntervalSet s;
    for (unsigned long i = 0; i < n; ++i) s.insert(offset + i * 16, 8);
    return s;
}

// Adds ranges that bridge two neighbours, restoring the set every 64 additions.
template <typename Add>
void union_inserts(benchmark::State& state, Add add) {
    const IntervalSet base = comb(static_cast<unsigned long>(state.range(0)));
    IntervalSet s = base;
    unsigned long i = 0;
    for (auto _ : state) {
        add(s, (i * 7919 % base.size()) * 16 + 4, 20ul);
        if (++i % 64 == 0) {
            state.PauseTiming();
            s = base;
            state.ResumeTiming();
        }
    }
}

void BM_UnionInsertInPlace(benchmark::State& state) {
    union_inserts(state, [](IntervalSet& s, unsigned long start, unsigned long len) { s.union_insert(start, len); });
}

void BM_UnionInsertByCopyingUnion(benchmark::State& state) {
    union_inserts(state, [](IntervalSet& s, unsigned long start, unsigned long len) {
        IntervalSet one;
        one.insert(start, len);
        s.union_of(one);
    });
}

void BM_IntersectShortWithLong(benchmark::State& state) {
    const IntervalSet large = comb(static_cast<unsigned long>(state.range(0)));
    IntervalSet small;
    for (unsigned long i = 0; i < 16; ++i) small.insert(i * large.size(), 12);
    IntervalSet out;
    for (auto _ : state) {
        out.intersection_of(small, large);
        benchmark::DoNotOptimize(out.total());
    }
}

void BM_IntersectLongWithLong(benchmark::State& state) {
    const IntervalSet a = comb(static_cast<unsigned long>(state.range(0)));
    const IntervalSet b = comb(static_cast<unsigned long>(state.range(0)), 4);
    IntervalSet out;
    for (auto _ : state) {
        out.intersection_of(a, b);
        benchmark::DoNotOptimize(out.total());
    }
}

BENCHMARK(BM_UnionInsertInPlace)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_UnionInsertByCopyingUnion)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_IntersectShortWithLong)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_IntersectLongWithLong)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
