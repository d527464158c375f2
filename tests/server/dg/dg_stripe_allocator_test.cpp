#include "server/dg/dg_stripe_allocator.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t GRAIN = 256;
using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;  // (start, length)

interval_set<unsigned long> set_of(const Ranges& ranges) {
    interval_set<unsigned long> set;
    for (auto [start, len] : ranges) EXPECT_EQ(set.insert(start, len), 0);
    return set;
}

Ranges ranges_of(const interval_set<unsigned long>& set) { return Ranges(set.begin(), set.end()); }

VDRange vd(const Ranges& ranges, bool need_transform = false) { return VDRange{set_of(ranges), need_transform}; }

Ranges vd_ranges_of(const DGStripeAllocator& alloc, int32_t vd_id) {
    VDRange out;
    EXPECT_EQ(alloc.get_vd_ranges(vd_id, out), 0) << "VD" << vd_id;
    return ranges_of(out.ranges);
}

// Everything an operation may change, to show that a refusal changed nothing.
struct Snapshot {
    bool initialized;
    interval_set<unsigned long> free_ranges;
    VDRangeMap all;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const DGStripeAllocator& alloc) {
    return {alloc.is_initialized(), alloc.get_free_ranges(), alloc.get_all_ranges()};
}

// An initialised allocator of `total` stripes with the given entries.
std::unique_ptr<DGStripeAllocator> make(uint64_t total, VDRangeMap entries = {}) {
    auto alloc = std::make_unique<DGStripeAllocator>(total, GRAIN);
    EXPECT_EQ(alloc->initialize(std::move(entries)), 0);
    return alloc;
}

TEST(DGStripeAllocator, AllocationTakesASpanWithRoomToSpareElseTheLowestGroups) {
    // A fresh 1000-stripe group.
    auto fresh = make(1000);
    EXPECT_EQ(fresh->alloc_vd_ranges(0, 256), 0);
    EXPECT_EQ(vd_ranges_of(*fresh, 0), (Ranges{{0, 256}}));
    EXPECT_EQ(ranges_of(fresh->get_free_ranges()), (Ranges{{256, 744}}));
    EXPECT_EQ(fresh->get_used_size(), 256u);
    EXPECT_TRUE(fresh->verify());

    struct Case {
        const char* name;
        uint64_t total;
        Ranges owned;  // by VD 1; the rest is free
        uint64_t size;
        int rc;
        Ranges pieces;
    };
    const Case cases[] = {
        // Free [0, 256) and [512, 1024): an exact fit is skipped in the first pass.
        {"exact fit skipped", 1024, {{256, 256}}, 256, 0, {{512, 256}}},
        {"no span larger: lowest groups", 1024, {{256, 256}}, 512, 0, {{0, 256}, {512, 256}}},
        {"whole group exactly", 256, {}, 256, 0, {{0, 256}}},
        // Free [100, 600) and [700, 1024): one whole group in each, from its boundary.
        {"unaligned spans", 1024, {{0, 100}, {600, 100}}, 512, 0, {{256, 256}, {768, 256}}},
        {"free but not in whole groups", 1024, {{0, 100}, {600, 100}}, 768, -ENOSPC, {}},
        {"more than free", 1000, {}, 1024, -ENOSPC, {}},
        {"not a multiple of the grain", 1000, {}, 300, -EINVAL, {}},
        {"zero", 1000, {}, 0, -EINVAL, {}},
        {"nothing free", 512, {{0, 512}}, 256, -ENOSPC, {}},
    };
    for (const auto& c : cases) {
        VDRangeMap entries;
        if (!c.owned.empty()) entries[1] = vd(c.owned);
        auto alloc = make(c.total, std::move(entries));
        const Snapshot before = snapshot(*alloc);
        ASSERT_EQ(alloc->alloc_vd_ranges(2, c.size), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(vd_ranges_of(*alloc, 2), c.pieces) << c.name;
            EXPECT_TRUE(alloc->verify()) << c.name;
        } else {
            EXPECT_EQ(snapshot(*alloc), before) << c.name;
        }
    }

    // A second allocation for the same VD, and any before initialisation.
    const Snapshot before = snapshot(*fresh);
    EXPECT_EQ(fresh->alloc_vd_ranges(0, 256), -EEXIST);
    EXPECT_EQ(snapshot(*fresh), before);
    DGStripeAllocator uninitialised(1000, GRAIN);
    EXPECT_EQ(uninitialised.alloc_vd_ranges(0, 256), -ENODATA);
}

TEST(DGStripeAllocator, AlignedStartAndLengthOfAFreeSpan) {
    struct Case {
        unsigned long start;
        unsigned long len;
        uint64_t aligned_start;  // unused when aligned_len is 0
        uint64_t aligned_len;
    };
    const Case cases[] = {
        {100, 600, 256, 256}, {100, 200, 0, 0}, {0, 1000, 0, 768}, {256, 256, 256, 256},
        {255, 257, 256, 256}, {255, 256, 0, 0}, {1, 767, 256, 512}, {0, 255, 0, 0},
    };
    for (const auto& c : cases) {
        // The span [start, start + len) is the one free span: VD 1 owns what lies before it.
        VDRangeMap entries;
        if (c.start != 0) entries[1] = vd({{0, c.start}});
        auto alloc = make(c.start + c.len, std::move(entries));
        const auto free = alloc->get_free_ranges();
        ASSERT_EQ(free.size(), 1u);
        EXPECT_EQ(alloc->_aligned_len(free.first()), c.aligned_len) << c.start << "+" << c.len;
        if (c.aligned_len != 0) {
            EXPECT_EQ(alloc->_aligned_start(free.first()), c.aligned_start) << c.start << "+" << c.len;
        }
        EXPECT_EQ(alloc->get_allocatable_size(), c.aligned_len) << c.start << "+" << c.len;
        EXPECT_EQ(alloc->get_free_size(), c.len);
    }

}

// A span that ends before its first group boundary has no boundary to hand out.
TEST(DGStripeAllocatorDeathTest, AlignedStartPastTheSpanEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto alloc = make(200, {{1, vd({{0, 100}})}});
    const auto free = alloc->get_free_ranges();
    auto in_child = [&] {
        // The child logs to stderr, where the test reads it.
        spdlog::set_default_logger(spdlog::stderr_logger_st("bugcheck_child"));
        alloc->_aligned_start(free.first());
    };
    EXPECT_EXIT(in_child(), testing::ExitedWithCode(999 & 0xff), "BUGCHECK FAILED: _aligned_start");
}

TEST(DGStripeAllocator, InitializeRefusesInconsistentRecordsAndStaysUninitialised) {
    struct Case {
        const char* name;
        VDRangeMap entries;
        std::string line;
    };
    const unsigned long top = ~0ul;
    const Case cases[] = {
        {"overlap between VDs", {{1, vd({{0, 256}})}, {2, vd({{100, 256}})}}, "Range overlap"},
        {"empty entry", {{1, vd({{0, 256}})}, {2, VDRange{}}}, "Range empty"},
        {"beyond the end", {{1, vd({{0, 256}})}, {2, vd({{744, 257}})}}, "Range overflow (range_end=1001, total_stripes=1000)"},
        // The largest range an interval set can hold: its end is reported as it is, not wrapped.
        {"at the top of 64 bits", {{1, vd({{top - 10, 10}})}}, "Range overflow (range_end=18446744073709551615, total_stripes=1000)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        DGStripeAllocator alloc(1000, GRAIN);
        VDRangeMap entries = c.entries;
        EXPECT_EQ(alloc.initialize(std::move(entries)), -EINVAL) << c.name;
        EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{{spdlog::level::err, c.line}})) << c.name;
        EXPECT_EQ(entries, c.entries) << c.name << ": the caller's map is untouched";
        EXPECT_FALSE(alloc.is_initialized()) << c.name;
        EXPECT_EQ(ranges_of(alloc.get_free_ranges()), (Ranges{{0, 1000}})) << c.name;
        EXPECT_TRUE(alloc.get_all_ranges().empty()) << c.name;
        EXPECT_EQ(alloc.free_vd_ranges(1), -ENODATA) << c.name;
        // Nothing was half applied: a consistent record still loads.
        EXPECT_EQ(alloc.initialize({{1, vd({{0, 256}})}}), 0) << c.name;
        EXPECT_TRUE(alloc.verify()) << c.name;
    }

    // A good record: moved in, the rest free.
    const VDRangeMap good = {{0, vd({{0, 100}}, true)}, {3, vd({{300, 50}, {360, 140}})}, {DG_FIRST_GROUP_VD_ID, vd({{900, 50}})}};
    VDRangeMap entries = good;
    DGStripeAllocator alloc(1000, GRAIN);
    EXPECT_EQ(alloc.initialize(std::move(entries)), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(alloc.get_all_ranges(), good);
    EXPECT_EQ(ranges_of(alloc.get_free_ranges()), (Ranges{{100, 200}, {350, 10}, {500, 400}, {950, 50}}));
    EXPECT_TRUE(alloc.verify());
    EXPECT_EQ(alloc.initialize({}), -EALREADY);
    EXPECT_EQ(alloc.get_all_ranges(), good);

    // An empty record: initialised, all free.
    DGStripeAllocator empty(1000, GRAIN);
    EXPECT_EQ(empty.initialize({}), 0);
    EXPECT_TRUE(empty.is_initialized());
    EXPECT_EQ(empty.get_free_size(), 1000u);
}

TEST(DGStripeAllocator, EntriesReservationAndRelease) {
    // Before initialisation.
    DGStripeAllocator uninitialised(1000, GRAIN);
    VDRange out;
    EXPECT_TRUE(uninitialised.has_vd_ranges(5)) << "no id may be reused before the record is loaded";
    EXPECT_FALSE(uninitialised.try_reserve_first_group(DG_FIRST_GROUP_VD_ID));
    EXPECT_EQ(uninitialised.get_vd_ranges(5, out), -ENODATA);
    EXPECT_EQ(uninitialised.clear_transform(5), -ENODATA);
    EXPECT_EQ(uninitialised.add_vd_ranges(5, vd({{0, 256}})), -ENODATA);
    EXPECT_TRUE(uninitialised.verify()) << "the whole group is free";

    // First group: once on a fresh group, never when stripe 0 is owned or the span at 0 is short.
    auto fresh = make(1000);
    EXPECT_TRUE(fresh->try_reserve_first_group(DG_FIRST_GROUP_VD_ID));
    EXPECT_EQ(vd_ranges_of(*fresh, DG_FIRST_GROUP_VD_ID), (Ranges{{0, 256}}));
    EXPECT_FALSE(fresh->try_reserve_first_group(DG_FIRST_GROUP_VD_ID));
    EXPECT_FALSE(fresh->try_reserve_first_group(7));
    EXPECT_TRUE(fresh->verify());
    EXPECT_FALSE(make(1000, {{0, vd({{0, 256}})}})->try_reserve_first_group(DG_FIRST_GROUP_VD_ID));
    EXPECT_FALSE(make(1000, {{0, vd({{100, 256}})}})->try_reserve_first_group(DG_FIRST_GROUP_VD_ID));
    EXPECT_FALSE(make(200)->try_reserve_first_group(DG_FIRST_GROUP_VD_ID));
    auto taken = make(1000, {{DG_FIRST_GROUP_VD_ID, vd({{512, 256}})}});
    EXPECT_FALSE(taken->try_reserve_first_group(DG_FIRST_GROUP_VD_ID)) << "the key has an entry";

    // Adoption keeps need_transform; clear_transform clears it; release merges the free spans.
    auto alloc = make(1024);
    EXPECT_FALSE(alloc->has_vd_ranges(4));
    EXPECT_EQ(alloc->add_vd_ranges(4, vd({{10, 20}, {600, 100}}, true)), 0);
    EXPECT_TRUE(alloc->has_vd_ranges(4));
    ASSERT_EQ(alloc->get_vd_ranges(4, out), 0);
    EXPECT_EQ(out, vd({{10, 20}, {600, 100}}, true));
    EXPECT_EQ(alloc->clear_transform(4), 0);
    ASSERT_EQ(alloc->get_vd_ranges(4, out), 0);
    EXPECT_FALSE(out.need_transform);
    EXPECT_EQ(alloc->add_vd_ranges(4, vd({{100, 1}})), -EEXIST);
    EXPECT_EQ(alloc->get_used_size(), 120u);
    EXPECT_EQ(alloc->get_allocatable_size(), 256u * 2) << "[256, 512) and [768, 1024)";
    // An entry without stripes is recorded as it is.
    EXPECT_EQ(alloc->add_vd_ranges(5, VDRange{{}, true}), 0);
    ASSERT_EQ(alloc->get_vd_ranges(5, out), 0);
    EXPECT_EQ(out, (VDRange{{}, true}));
    EXPECT_TRUE(alloc->verify());

    const Snapshot before = snapshot(*alloc);
    EXPECT_EQ(alloc->free_vd_ranges(9), -ENOENT);
    EXPECT_EQ(alloc->get_vd_ranges(9, out), -ENOENT);
    EXPECT_EQ(alloc->clear_transform(9), -ENOENT);
    EXPECT_EQ(snapshot(*alloc), before);
    EXPECT_EQ(alloc->free_vd_ranges(4), 0);
    EXPECT_EQ(alloc->free_vd_ranges(5), 0);
    EXPECT_FALSE(alloc->has_vd_ranges(4));
    EXPECT_EQ(ranges_of(alloc->get_free_ranges()), (Ranges{{0, 1024}}));
    EXPECT_TRUE(alloc->verify());
}

// The allocator against a model that owns each stripe by number (-1 free), driven by random
// sequences of every changing operation.
class Model {
public:
    static constexpr int32_t FREE = -1;

    explicit Model(uint64_t total) : owner_(total, FREE) {}

    uint64_t total() const { return owner_.size(); }
    bool free(uint64_t stripe) const { return owner_[stripe] == FREE; }
    bool all_free(const Ranges& ranges) const {
        for (auto [start, len] : ranges)
            for (uint64_t s = start; s < start + len; ++s)
                if (s >= total() || !free(s)) return false;
        return true;
    }
    void give(const Ranges& ranges, int32_t vd_id) {
        for (auto [start, len] : ranges)
            for (uint64_t s = start; s < start + len; ++s) owner_[s] = vd_id;
    }
    void take_back(int32_t vd_id) {
        for (auto& o : owner_)
            if (o == vd_id) o = FREE;
    }
    // The stripes of every owner (FREE too) as ascending runs.
    std::map<int32_t, Ranges> runs() const {
        std::map<int32_t, Ranges> runs;
        for (uint64_t s = 0; s < total();) {
            uint64_t end = s + 1;
            while (end < total() && owner_[end] == owner_[s]) ++end;
            runs[owner_[s]].emplace_back(s, end - s);
            s = end;
        }
        return runs;
    }
    Ranges free_runs() const { return runs()[FREE]; }

    // What an allocation of `size` must give: a single piece from the first run of whole free groups
    // that is longer than the request, else the lowest whole free groups; empty when they do not do.
    Ranges expected_allocation(uint64_t size) const {
        Ranges group_runs;  // in stripes, on group boundaries
        for (uint64_t g = 0; (g + 1) * GRAIN <= total(); ++g) {
            bool whole = true;
            for (uint64_t s = g * GRAIN; s < (g + 1) * GRAIN && whole; ++s) whole = free(s);
            if (!whole) continue;
            if (!group_runs.empty() && group_runs.back().first + group_runs.back().second == g * GRAIN)
                group_runs.back().second += GRAIN;
            else group_runs.emplace_back(g * GRAIN, GRAIN);
        }
        for (auto [start, len] : group_runs)
            if (len > size) return {{start, size}};
        Ranges pieces;
        uint64_t remaining = size;
        for (auto [start, len] : group_runs) {
            if (remaining == 0) break;
            pieces.emplace_back(start, std::min(len, remaining));
            remaining -= pieces.back().second;
        }
        return remaining == 0 ? pieces : Ranges{};
    }

private:
    std::vector<int32_t> owner_;
};

class Random {
public:
    explicit Random(unsigned seed) : rng_(seed) {}
    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Ranges for an adoption: pieces of free runs (so valid), sometimes stretched past a run's end
    // or onto used stripes (so maybe not). `share` is the percentage of each chosen run taken.
    Ranges adoption(const Model& model, unsigned runs_percent, unsigned share) {
        Ranges ranges;
        for (auto [start, len] : model.free_runs()) {
            if (!chance(runs_percent)) continue;
            uint64_t take = std::max<uint64_t>(1, len * share / 100);
            uint64_t off = below(len - take + 1);
            ranges.emplace_back(start + off, take);
        }
        if (ranges.empty()) ranges.emplace_back(below(model.total()), 1 + below(8));
        if (chance(30)) {
            auto& r = ranges[below(ranges.size())];
            r.second += 1 + below(4);  // may run into a used stripe or past the end
        }
        if (chance(10)) ranges.emplace_back(model.total() - 1, 3);
        interval_set<unsigned long> set;  // disjoint and ascending, as an entry holds them
        for (auto r : ranges) set.union_insert(r.first, r.second);
        return Ranges(set.begin(), set.end());
    }

private:
    std::mt19937_64 rng_;
};

void expect_matches(const DGStripeAllocator& alloc, const Model& model, int step) {
    ASSERT_TRUE(alloc.verify()) << "step " << step;
    std::map<int32_t, Ranges> held;
    held[Model::FREE] = ranges_of(alloc.get_free_ranges());
    if (held[Model::FREE].empty()) held.erase(Model::FREE);
    for (const auto& [id, entry] : alloc.get_all_ranges()) held[id] = ranges_of(entry.ranges);
    ASSERT_EQ(held, model.runs()) << "step " << step;
}

TEST(DGStripeAllocator, RandomSequencesAgreeWithAStripeModel) {
    // Not a whole number of groups, so the last span is never whole.
    const uint64_t total = 48 * GRAIN + 77;

    Random rnd(0x5eed);
    Model model(total);
    std::set<int32_t> entries;
    DGStripeAllocator alloc(total, GRAIN);
    ASSERT_EQ(alloc.initialize({}), 0);
    int pass2 = 0;
    int adopted_by_search = 0;
    int adopted_by_walk = 0;
    int refused = 0;

    for (int step = 0; step < 3000; ++step) {
        const Snapshot before = snapshot(alloc);
        int32_t id = static_cast<int32_t>(rnd.below(24));
        bool exists = entries.contains(id);
        int rc = 0;
        switch (rnd.below(10)) {
        case 0:
        case 1:
        case 2: {  // allocate
            uint64_t size = rnd.chance(90) ? GRAIN * (1 + rnd.below(10)) : rnd.below(3 * GRAIN);
            rc = alloc.alloc_vd_ranges(id, size);
            Ranges want = model.expected_allocation(size);
            int want_rc = exists                          ? -EEXIST
                          : size == 0 || size % GRAIN != 0 ? -EINVAL
                          : want.empty()                   ? -ENOSPC
                                                           : 0;
            ASSERT_EQ(rc, want_rc) << "step " << step << " alloc " << size;
            if (rc == 0) {
                ASSERT_EQ(vd_ranges_of(alloc, id), want) << "step " << step;
                for (auto [s, l] : want) ASSERT_TRUE(s % GRAIN == 0 && l % GRAIN == 0);
                pass2 += want.size() > 1;
                model.give(want, id);
                entries.insert(id);
            }
            break;
        }
        case 3:
        case 4:
        case 5: {  // adopt
            bool small = rnd.chance(50);
            Ranges ranges = small ? rnd.adoption(model, 10, 5) : rnd.adoption(model, 70, 90);
            VDRange entry{set_of(ranges), rnd.chance(50)};
            uint64_t free_total = alloc.get_free_size();
            rc = alloc.add_vd_ranges(id, entry);
            int want_rc = exists ? -EEXIST : model.all_free(ranges) ? 0 : -EINVAL;
            ASSERT_EQ(rc, want_rc) << "step " << step << " adopt";
            if (!exists && entry.ranges.total() <= free_total) {
                (free_total / entry.ranges.total() > 9 ? adopted_by_search : adopted_by_walk)++;
            }
            if (rc == 0) {
                VDRange out;
                ASSERT_EQ(alloc.get_vd_ranges(id, out), 0);
                ASSERT_EQ(out, entry);
                model.give(ranges, id);
                entries.insert(id);
            }
            break;
        }
        case 6:
        case 7:
        case 8: {  // release
            rc = alloc.free_vd_ranges(id);
            ASSERT_EQ(rc, exists ? 0 : -ENOENT) << "step " << step;
            if (rc == 0) {
                model.take_back(id);
                entries.erase(id);
            }
            break;
        }
        default: {  // reserve the first group
            int32_t key = rnd.chance(70) ? DG_FIRST_GROUP_VD_ID : id;
            bool want = !entries.contains(key) && model.all_free({{0, GRAIN}});
            bool got = alloc.try_reserve_first_group(key);
            ASSERT_EQ(got, want) << "step " << step;
            rc = got ? 0 : -1;
            if (got) model.give({{0, GRAIN}}, key);
            if (got && key != DG_FIRST_GROUP_VD_ID) entries.insert(key);
            if (got && key == DG_FIRST_GROUP_VD_ID) {
                // Hand it back soon, so the reservation keeps being tried.
                ASSERT_EQ(alloc.free_vd_ranges(key), 0);
                model.take_back(key);
            }
            break;
        }
        }
        if (rc != 0) {
            ++refused;
            ASSERT_EQ(snapshot(alloc), before) << "step " << step << ": a refusal changed the allocator";
        }
        expect_matches(alloc, model, step);
    }
    // The sequence reached every road.
    EXPECT_GT(pass2, 10);
    EXPECT_GT(adopted_by_search, 50);
    EXPECT_GT(adopted_by_walk, 50);
    EXPECT_GT(refused, 300);
}

TEST(DGStripeAllocator, AdoptionAnswersAlikeBySearchAndByWalk) {
    // Two groups with the same layout; the second has a large free tail above every adopted range
    // (behind a used fence), which leaves each answer alone but makes every check go by search.
    const uint64_t total = 32 * GRAIN;
    Random rnd(77);
    int walked = 0;
    int accepted = 0;
    for (int round = 0; round < 40; ++round) {
        Model model(total);
        VDRangeMap layout;
        for (int32_t id = 0; id < 12; ++id) {
            uint64_t start = rnd.below(total);
            Ranges r{{start, 1 + rnd.below(std::min<uint64_t>(400, total - start))}};
            if (!model.all_free(r)) continue;
            layout[id] = vd(r);
            model.give(r, id);
        }
        auto plain = make(total, layout);
        layout[99] = vd({{total, 8}});
        auto with_tail = make(total * 20, layout);
        for (int i = 0; i < 25; ++i) {
            Ranges ranges = rnd.chance(50) ? rnd.adoption(model, 60, 80) : rnd.adoption(model, 20, 10);
            VDRange entry{set_of(ranges), false};
            int want = model.all_free(ranges) ? 0 : -EINVAL;
            walked += plain->get_free_size() / entry.ranges.total() <= 9;
            accepted += want == 0;
            ASSERT_EQ(plain->add_vd_ranges(100, entry), want) << "round " << round;
            ASSERT_EQ(with_tail->add_vd_ranges(100, entry), want) << "round " << round;
            if (want == 0) {
                ASSERT_EQ(plain->free_vd_ranges(100), 0);
                ASSERT_EQ(with_tail->free_vd_ranges(100), 0);
            }
        }
    }
    EXPECT_GT(walked, 200);
    EXPECT_GT(accepted, 200);
    EXPECT_LT(accepted, 950);
}

}  // namespace
