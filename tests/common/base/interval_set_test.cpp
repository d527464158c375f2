/*
 * Checks interval_set, a set of half-open ranges stored as start and length, in two ways. Fixed
 * cases pin exact results, refusals and the claim callback; a randomized test then applies each
 * operation to a copy of a random set and compares it with the same operation on a 256-bit model.
 * The model knows only which units are covered, so stored cut points, order and the running total
 * are checked separately. Sets are built with union_insert, which accepts overlaps, while insert
 * refuses them.
 */
#include "common/base/interval_set.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <utility>
#include <vector>

namespace {

using IntervalSet = interval_set<unsigned long, std::map>;
using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;  // (start, length)

// Ranges may come in any order and may overlap or touch, as union_insert merges them: {0, 10} and
// {5, 10} become {0, 15}.
IntervalSet make(const Ranges& ranges) {
    IntervalSet set;
    for (auto [start, len] : ranges) EXPECT_EQ(set.union_insert(start, len), 0);
    return set;
}

// Gives the ranges as stored, so {0, 5}, {5, 5} would differ from {0, 10} although both cover the
// same units.
Ranges ranges_of(const IntervalSet& set) { return Ranges(set.begin(), set.end()); }

TEST(IntervalSet, EdgeCases) {
    struct Case {
        const char* name;
        Ranges initial;
        unsigned long start;
        unsigned long len;
        Ranges expected;
        // The range that holds the new piece after merging, not the piece itself: inserting 10 to
        // 15 behind {0, 10} reports start 0 and length 15.
        unsigned long out_start;
        unsigned long out_len;
    };
    const Case inserts[] = {
        {"joins the range before", {{0, 10}}, 10, 5, {{0, 15}}, 0, 15},
        {"joins both neighbours", {{0, 10}, {15, 5}}, 10, 5, {{0, 20}}, 0, 20},
        {"joins the range after", {{10, 10}}, 5, 5, {{5, 15}}, 5, 15},
        {"stands alone", {{0, 10}}, 30, 5, {{0, 10}, {30, 5}}, 30, 5},
        {"into an empty set", {}, 7, 1, {{7, 1}}, 7, 1},
    };
    for (const auto& c : inserts) {
        IntervalSet set = make(c.initial);
        // No case expects 99, so an output that insert leaves unwritten is noticed.
        unsigned long out_start = 99;
        unsigned long out_len = 99;
        EXPECT_EQ(set.insert(c.start, c.len, &out_start, &out_len), 0) << c.name;
        EXPECT_EQ(ranges_of(set), c.expected) << c.name;
        EXPECT_EQ(std::make_pair(out_start, out_len), std::make_pair(c.out_start, c.out_len)) << c.name;
        unsigned long sum = 0;
        for (auto [s, l] : c.expected) sum += l;
        EXPECT_EQ(set.total(), sum) << c.name;
    }

    // Broken preconditions are refused and change nothing.
    IntervalSet set = make({{0, 10}, {20, 10}});
    const IntervalSet before = set;
    // insert takes only free space: 5 to 7 lies inside the first range, 8 to 12 runs over its end,
    // and 15 to 21 reaches one unit into the range that starts at 20.
    EXPECT_EQ(set.insert(5, 2), -EINVAL);
    EXPECT_EQ(set.insert(8, 4), -EINVAL);
    EXPECT_EQ(set.insert(15, 6), -EINVAL);
    // The end would wrap around: the largest value less 1, plus 5, comes out as 3.
    EXPECT_EQ(set.insert(~0ul - 1, 5), -EINVAL);
    // erase needs its span wholly inside one stored range: 8 to 12 passes the end at 10, and 10 to
    // 12 starts in the gap, since ends are exclusive.
    EXPECT_EQ(set.erase(8, 4), -EINVAL);
    EXPECT_EQ(set.erase(10, 2), -EINVAL);
    // The piece {2, 2} alone would fit, but {9, 2} ends at 11, past the range. The whole call must
    // be refused with the first piece still in place, which the comparison below confirms.
    EXPECT_EQ(set.subtract(make({{2, 2}, {9, 2}})), -EINVAL);
    EXPECT_EQ(set, before);

    // erase and claim
    set = make({{0, 10}});
    EXPECT_EQ(set.erase(2, 3), 0);
    EXPECT_EQ(ranges_of(set), (Ranges{{0, 2}, {5, 5}}));
    EXPECT_EQ(set.total(), 7u);
    set = make({{0, 10}});
    std::vector<std::pair<unsigned long, unsigned long>> offered;
    // erase offers each piece left of the cut range to this callback, and true takes that piece
    // out of the set as well. This one claims only a piece that starts at 0.
    auto claim_left = [&](unsigned long s, unsigned long l) {
        offered.emplace_back(s, l);
        return s == 0;
    };
    EXPECT_EQ(set.erase(2, 3, claim_left), 0);
    // Cutting 2 to 5 out of 0 to 10 leaves {0, 2} and {5, 5}; the first is claimed and gone, so 5
    // units remain.
    EXPECT_EQ(ranges_of(set), (Ranges{{5, 5}}));
    EXPECT_EQ(set.total(), 5u);
    // Both pieces are offered, the left one first, whether or not they are claimed.
    EXPECT_EQ(offered, (Ranges{{0, 2}, {5, 5}}));
    offered.clear();
    set = make({{0, 10}});
    EXPECT_EQ(set.erase(0, 10, claim_left), 0);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.total(), 0u);
    EXPECT_TRUE(offered.empty()) << "no piece remains, nothing to claim";

    // unions and intersections
    IntervalSet u;
    u.union_of(make({{0, 10}}), make({{5, 10}}));
    EXPECT_EQ(ranges_of(u), (Ranges{{0, 15}}));
    EXPECT_EQ(u.total(), 15u);
    u = make({{0, 10}});
    u.union_insert(5, 10);
    EXPECT_EQ(ranges_of(u), (Ranges{{0, 15}}));
    EXPECT_EQ(u.total(), 15u);

    IntervalSet x;
    x.intersection_of(make({{0, 10}}), make({{20, 10}}));
    EXPECT_TRUE(x.empty());
    x.intersection_of(make({{0, 10}}), IntervalSet());
    EXPECT_TRUE(x.empty());
    EXPECT_EQ(x.total(), 0u);

    // first and last range
    EXPECT_EQ(x.first(), x.end());
    // On an empty set both calls return end(), so a caller has to compare before dereferencing.
    EXPECT_EQ(x.last(), x.end());
    // Inserted out of order on purpose: first and last go by position, not by insertion.
    IntervalSet fl = make({{20, 5}, {0, 10}, {40, 2}});
    EXPECT_EQ(fl.first()->first, 0u);
    EXPECT_EQ(fl.last()->first, 40u);
    EXPECT_EQ(fl.last()->second, 2u);
}

// A model of the set as bits, for the randomized comparison.
constexpr unsigned long UNIVERSE = 256;
using Bits = std::bitset<UNIVERSE>;

// Keeps coverage only; where one range stops and a touching one starts is lost. A range that ran
// past the universe would make bits.set throw.
Bits bits_of(const IntervalSet& set) {
    Bits bits;
    for (auto [s, l] : set)
        for (unsigned long i = s; i < s + l; ++i) bits.set(i);
    return bits;
}

// Ranges positive, ascending, disjoint, inside the universe; total exact. With `merged`, no two touch.
void check_invariants(const IntervalSet& set, bool merged, const char* what) {
    unsigned long sum = 0;
    unsigned long prev_end = 0;
    bool first = true;
    for (auto [s, l] : set) {
        EXPECT_GT(l, 0u) << what;
        EXPECT_LE(s + l, UNIVERSE) << what;
        // The first range has no predecessor, and a legal start of 0 would fail the strict
        // comparison with the initial prev_end of 0.
        if (!first) {
            EXPECT_GE(s, prev_end) << what;
            // Without the flag touching ranges pass, but overlapping or misordered ones still
            // fail.
            if (merged) {
                EXPECT_GT(s, prev_end) << what << ": touching ranges after inserts";
            }
        }
        first = false;
        prev_end = s + l;
        sum += l;
    }
    EXPECT_EQ(set.total(), sum) << what;
    EXPECT_EQ(set.size(), std::distance(set.begin(), set.end())) << what;
}

// Draws all random input from one generator, so a fixed seed repeats the whole run; adding,
// removing or moving a draw changes every case after it.
class RandomSets {
public:
    explicit RandomSets(unsigned seed) : rng_(seed) {}
    // Returns 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest value.
    unsigned long below(unsigned long n) { return std::uniform_int_distribution<unsigned long>(0, n - 1)(rng_); }
    IntervalSet set(unsigned max_ranges) {
        IntervalSet s;
        unsigned n = static_cast<unsigned>(below(max_ranges + 1));
        for (unsigned i = 0; i < n; ++i) {
            unsigned long start = below(UNIVERSE);
            // Lengths are 1 to 24, capped at the end of the universe: a start of 250 leaves 6, so
            // the range ends at 256 at most.
            s.union_insert(start, 1 + below(std::min<unsigned long>(24, UNIVERSE - start)));
        }
        return s;
    }
    // A range inside one range of `s`, or (0, 0) when `s` is empty.
    std::pair<unsigned long, unsigned long> inner(const IntervalSet& s) {
        if (s.empty()) return {0, 0};
        auto it = std::next(s.begin(), static_cast<long>(below(s.size())));
        unsigned long off = below(it->second);
        // The length is limited to what is left after the offset: in {10, 5} with offset 3 the
        // result starts at 13 and is 1 or 2 long.
        return {it->first + off, 1 + below(it->second - off)};
    }

private:
    std::mt19937 rng_;
};

TEST(IntervalSet, RandomizedAgainstABitModel) {
    RandomSets rnd(20240531);
    for (int round = 0; round < 600; ++round) {
        // Sizes vary so that both intersection strategies (lookup and side-by-side walk) are used.
        IntervalSet a = rnd.set(round % 3 == 0 ? 2 : 12);
        IntervalSet b = rnd.set(round % 5 == 0 ? 1 : 12);
        const Bits ma = bits_of(a);
        const Bits mb = bits_of(b);
        check_invariants(a, true, "union_insert");

        // insert into a gap
        {
            IntervalSet s = a;
            unsigned long start = rnd.below(UNIVERSE);
            if (!ma.test(start)) {
                // Grows over free units only and stops with a chance of one in four at each step,
                // so some inserts stay short of the next range and others fill the gap and must
                // merge.
                unsigned long len = 1;
                while (start + len < UNIVERSE && !ma.test(start + len) && rnd.below(4) != 0) ++len;
                unsigned long os = 0;
                unsigned long ol = 0;
                ASSERT_EQ(s.insert(start, len, &os, &ol), 0);
                Bits expect = ma;
                for (unsigned long i = start; i < start + len; ++i) expect.set(i);
                EXPECT_EQ(bits_of(s), expect);
                check_invariants(s, true, "insert");
                EXPECT_TRUE(s.ranges().count(os) && s.ranges().at(os) == ol) << "out names a range of the set";
                EXPECT_TRUE(os <= start && start + len <= os + ol);
            } else {
                // The unit is already covered, so even a length of 1 must be refused and leave the
                // set equal to its source.
                EXPECT_EQ(s.insert(start, 1), -EINVAL);
                EXPECT_EQ(s, a);
            }
        }
        // erase with a random claim
        {
            IntervalSet s = a;
            // For an empty set this is (0, 0), so the test also requires that erasing nothing
            // succeeds and changes nothing.
            auto [start, len] = rnd.inner(a);
            Bits expect = ma;
            for (unsigned long i = start; i < start + len; ++i) expect.reset(i);
            bool claim_all = rnd.below(2) == 0;
            // Updates the model while erase runs: a claimed piece is cleared from the expected
            // bits too. The comparison is therefore valid only after the erase.
            auto claim = [&](unsigned long cs, unsigned long cl) {
                if (claim_all)
                    for (unsigned long i = cs; i < cs + cl; ++i) expect.reset(i);
                return claim_all;
            };
            ASSERT_EQ(s.erase(start, len, claim), 0);
            EXPECT_EQ(bits_of(s), expect);
            check_invariants(s, false, "erase");
        }
        // subtract pieces that each lie inside one range
        {
            IntervalSet pieces;
            for (int i = 0; i < 4; ++i) {
                auto [start, len] = rnd.inner(a);
                // Merging pieces here cannot break the precondition of subtract: the ranges of a
                // never touch, so pieces from two of them stay apart, and pieces from the same one
                // stay inside it.
                if (len != 0) pieces.union_insert(start, len);
            }
            IntervalSet s = a;
            ASSERT_EQ(s.subtract(pieces), 0);
            EXPECT_EQ(bits_of(s), ma & ~bits_of(pieces));
            check_invariants(s, false, "subtract");
        }
        // intersection: coverage and exact cut points (every overlapping pair, in order)
        {
            IntervalSet x;
            x.intersection_of(a, b);
            EXPECT_EQ(bits_of(x), ma & mb);
            check_invariants(x, false, "intersection_of");
            Ranges expect;
            for (auto [as, al] : a)
                for (auto [bs, bl] : b) {
                    // The overlap runs from the later start to the earlier end: {0, 10} and {5,
                    // 10} give 5 to 10, stored as {5, 5}. Ranges that only touch give s equal to e
                    // and are left out.
                    unsigned long s = std::max(as, bs);
                    unsigned long e = std::min(as + al, bs + bl);
                    if (s < e) expect.emplace_back(s, e - s);
                }
            std::sort(expect.begin(), expect.end());
            EXPECT_EQ(ranges_of(x), expect);
            IntervalSet y;
            y.intersection_of(b, a);
            EXPECT_EQ(y, x) << "symmetric";
        }
        // unions: coverage; the in-place and the copying forms agree exactly
        {
            IntervalSet u;
            u.union_of(a, b);
            EXPECT_EQ(bits_of(u), ma | mb);
            check_invariants(u, true, "union_of");
            IntervalSet v = a;
            v.union_of(b);
            EXPECT_EQ(v, u);

            // The start is at most 254, so the bound passed to below on the next line is at least
            // 1. At 254 the length stays 1, and no range drawn here ends beyond 255.
            auto [start, len] = std::make_pair(rnd.below(UNIVERSE - 1), 1ul);
            len += rnd.below(std::min<unsigned long>(40, UNIVERSE - start - 1));
            IntervalSet one;
            one.insert(start, len);
            IntervalSet by_union;
            by_union.union_of(a, one);
            IntervalSet in_place = a;
            ASSERT_EQ(in_place.union_insert(start, len), 0);
            EXPECT_EQ(in_place, by_union) << "union_insert(" << start << ", " << len << ")";
            check_invariants(in_place, true, "union_insert");
        }
    }
}

}  // namespace
