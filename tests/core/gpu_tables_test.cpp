// Namespace tables and legacy offsets on the simulated GPU: the entries and device arrays as the
// GPU engine reads them.
#include "tests/core/sim_gpu_device.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// Builds a range list from {offset, length} pairs. Both are in stripes, not blocks: {10, 4} at
// stripe width 16 covers 64 blocks.
qrapi::AllocRanges ranges_of(std::initializer_list<std::pair<uint64_t, uint64_t>> list) {
    qrapi::AllocRanges r;
    for (auto [offset, len] : list) {
        auto* a = r.add_ranges();
        a->set_offset(offset);
        a->set_len(len);
    }
    return r;
}

// Reads the namespace tables straight from device memory, so the tests see the entries in the
// layout the engine uses and not through a host copy.
class NsTableTest : public SimGpuDeviceTest {
protected:
    // Namespace IDs start at 1, hence the - 1: namespace 1 of group 0 is entry 0. The flat-table
    // slots below use the same index.
    uint64_t entry_addr(uint32_t dg, uint32_t ns) const {
        return dev->l2p_table + (uint64_t{dg} * QORIN_NS_PER_DG + ns - 1) * sizeof(NSRangeList);
    }
    // The slot holds the device address of the namespace's flat table, or 0 when it has none.
    uint64_t flat_slot(uint32_t dg, uint32_t ns) const {
        return at<uint64_t>(dev->l2p_flat + (uint64_t{dg} * QORIN_NS_PER_DG + ns - 1) * 8);
    }
    // Compared before and after an operation to show that a table was allocated, or that nothing
    // was left behind.
    unsigned long long allocated() const { return qorin_sim_cuda_bytes_allocated(dev->gpu_uuid.c_str()); }
};

TEST_F(NsTableTest, RefusesRequestsOutsideTheTablesOrUnaligned) {
    struct Case {
        uint32_t dg, ns, stripe_width;
        uint64_t block_num;
        qrapi::AllocRanges ranges;
        const char* log;
    };
    // The rows each break one rule and keep the rest valid, so the logged line tells which check
    // refused. 64 blocks at width 16 are the 4 stripes of {0, 4}, while 1000 is no multiple of 64.
    const std::vector<Case> cases = {
        {0, 0, 16, 64, ranges_of({{0, 4}}), "Controller0: Invalid namespace ID: 0"},
        {0, 1024, 16, 64, ranges_of({{0, 4}}), "Controller0: Invalid namespace ID: 1024"},
        {8, 1, 16, 64, ranges_of({{0, 4}}), "Controller0: Invalid drive group ID: 8"},
        {0, 1, 16, 64, qrapi::AllocRanges{}, "Controller0: Invalid alloc range number: 0"},
        {0, 1, 64, 1000, ranges_of({{0, 4}}), "Controller0: Namespace 1 size is not stripe aligned"},
        {0, 1, 0, 64, ranges_of({{0, 4}}), "Controller0: Namespace 1 invalid stripe width: 0"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(dev->setup_ns_table(c.dg, c.ns, c.stripe_width, 0, c.block_num, c.ranges, 0), -22) << c.log;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    EXPECT_EQ(dev->clear_ns_table(9, 1), -22);
    EXPECT_EQ(dev->clear_ns_table(0, 1024), -22);
}

// Six stripes of 16 blocks make the 96 blocks. Start and end are in blocks of the namespace, delta
// in stripes: block 64 is stripe 4, and 4 + 96 = 100, the second range's offset. That the second
// delta equals the block count is chance. The last argument, 3, comes back as 3 * 16 = 48 in
// transformed_pos.
TEST_F(NsTableTest, DirectFormListsTheRangesAndIsFilledOnlyOnceUntilCleared) {
    ASSERT_EQ(dev->setup_ns_table(1, 5, 16, 0x5, 96, ranges_of({{10, 4}, {100, 2}}), 3), 0);
    NSRangeList e = at<NSRangeList>(entry_addr(1, 5));
    EXPECT_EQ(e.range_nr, 2u);
    EXPECT_EQ(e.flags, 5u);
    EXPECT_EQ(e.block_num, 96u);
    EXPECT_EQ(e.transformed_pos, 48u);
    EXPECT_EQ(e.start[0], 0u);
    EXPECT_EQ(e.start[1], 64u);
    EXPECT_EQ(e.end[0], 64u);
    EXPECT_EQ(e.end[1], 96u);
    EXPECT_EQ(e.delta[0], 10u);
    EXPECT_EQ(e.delta[1], 96u);
    EXPECT_EQ(e.start[2], 0u);

    // A filled entry is refused with -17, unlike the -22 for bad arguments, even when the ranges
    // are the same; changing a namespace takes a clear first.
    EXPECT_EQ(dev->setup_ns_table(1, 5, 16, 0, 96, ranges_of({{10, 4}, {100, 2}}), 0), -17);
    {
        LogCapture log;
        // 112 blocks are 7 whole stripes, so the alignment check passes and the mismatch with the
        // ranges' 6 stripes is what fails. Namespace 6 is still unused, which rules out -17.
        EXPECT_EQ(dev->setup_ns_table(1, 6, 16, 0, 112, ranges_of({{10, 4}, {100, 2}}), 0), -22);
        EXPECT_TRUE(log.contains("Controller0: setup_namespace_table: Namespace size mismatch"));
        EXPECT_EQ(at<NSRangeList>(entry_addr(1, 6)).range_nr, 0u) << "nothing written";
    }
    ASSERT_EQ(dev->clear_ns_table(1, 5), 0);
    const NSRangeList zero{};
    e = at<NSRangeList>(entry_addr(1, 5));
    // Compares the whole entry, so values left in range slots beyond the first two would fail as
    // well.
    EXPECT_EQ(std::memcmp(&e, &zero, sizeof(e)), 0);
    EXPECT_EQ(dev->setup_ns_table(1, 5, 16, 0, 96, ranges_of({{10, 4}, {100, 2}}), 0), 0);
}

TEST_F(NsTableTest, NineRangesUseAFlatTableThatClearFrees) {
    // Nine ranges of 256 stripes (one group each), placed every other group from group 4 on.
    qrapi::AllocRanges r;
    for (int i = 0; i < 9; ++i) {
        auto* a = r.add_ranges();
        a->set_offset((4 + 2 * i) * 256ull);
        // The last range is two groups long, which gives 8 + 2 = 10 groups from nine ranges and
        // tests a range that spans more than one table element.
        a->set_len(i == 8 ? 512 : 256);
    }
    const unsigned long long before = allocated();
    const uint64_t block_num = 10 * 256 * 8;  // stripe width 8: ten groups
    ASSERT_EQ(dev->setup_ns_table(2, 7, 8, 0x9, block_num, r, 0), 0);
    const uint64_t table = flat_slot(2, 7);
    ASSERT_NE(table, 0u);
    EXPECT_GT(allocated(), before);
    const NSRangeList e = at<NSRangeList>(entry_addr(2, 7));
    // A flat entry has range_nr 0 like an unused one; the slot in l2p_flat tells them apart. The
    // second setup below must still be refused with -17.
    EXPECT_EQ(e.range_nr, 0u);
    EXPECT_EQ(e.flags, 9u);
    EXPECT_EQ(e.block_num, block_num);
    // Group g of the virtual drive maps to drive-group stripe group g + element.
    for (uint32_t g = 0; g < 10; ++g) {
        const uint32_t range = std::min(g, 8u);
        // Group 3 lies in range 3 and maps to 4 + 6 = 10, so its element is 7. Group 9 is the
        // second group of range 8 and maps to 4 + 16 + 1 = 21, element 12.
        const uint32_t expected_group = 4 + 2 * range + (g - range);
        EXPECT_EQ(g + at<uint32_t>(table + g * 4), expected_group) << g;
    }
    EXPECT_EQ(dev->setup_ns_table(2, 7, 8, 0, block_num, r, 0), -17);

    ASSERT_EQ(dev->clear_ns_table(2, 7), 0);
    EXPECT_EQ(flat_slot(2, 7), 0u);
    EXPECT_EQ(allocated(), before);
}

TEST_F(NsTableTest, FlatRangesThatDoNotFitLeaveNothingAllocated) {
    const unsigned long long before = allocated();
    struct Case {
        uint64_t last_len;
        uint64_t groups;
        const char* log;
    };
    // An unaligned range; ranges longer than the drive (they would run past the table's end).
    for (const Case& c : {Case{100, 9, "Controller0: Namespace 3 alloc range not aligned"},
                          Case{256 * 4, 9, "Controller0: Namespace 3 size mismatch"}}) {
        qrapi::AllocRanges r;
        for (int i = 0; i < 9; ++i) {
            auto* a = r.add_ranges();
            // Spaced 1024 stripes apart, so even the 1024-stripe last range overlaps none of the
            // others. In that case the ranges add up to 12 groups against the drive's 9.
            a->set_offset(i * 1024ull);
            a->set_len(i == 8 ? c.last_len : 256);
        }
        LogCapture log;
        EXPECT_EQ(dev->setup_ns_table(0, 3, 1, 0, c.groups * 256, r, 0), -22);
        EXPECT_TRUE(log.contains(c.log)) << c.log;
        EXPECT_EQ(flat_slot(0, 3), 0u);
        EXPECT_EQ(allocated(), before);
    }
}

// Setup calls change the host's lists, and update_legacy_offset uploads them as one array per
// group plus a record holding its address and count. The tests read those records back from the
// device.
class LegacyOffsetTest : public SimGpuDeviceTest {
protected:
    // Entry i starts at first_sg + 10 * i and is 5 long, so entries do not touch, and tf_off
    // differs per entry to show a mixed-up order.
    static qrapi::DGLegacyOffsetList list_of(uint32_t n, uint32_t first_sg) {
        qrapi::DGLegacyOffsetList l;
        for (uint32_t i = 0; i < n; ++i) {
            auto* o = l.add_offsets();
            o->set_sg_idx(first_sg + 10 * i);
            o->set_sg_len(5);
            o->set_pq_off(3);
            o->set_tf_off(4096 + i);
        }
        return l;
    }
    LegacyOffset record(int dg) const { return at<LegacyOffset>(dev->lo_table + dg * sizeof(LegacyOffset)); }
};

TEST_F(LegacyOffsetTest, UpdateUploadsTheListedGroupsOnlyAndRebuildsTheTableEachTime) {
    const unsigned long long before = qorin_sim_cuda_bytes_allocated(dev->gpu_uuid.c_str());
    dev->setup_legacy_offset(0, list_of(1, 100));
    dev->setup_legacy_offset(3, list_of(2, 10));
    dev->setup_legacy_offset(3, list_of(3, 10));  // replaces the first list
    ASSERT_EQ(dev->update_legacy_offset(), 0);
    for (int dg = 0; dg < QORIN_IPC_DGS; ++dg) {
        const LegacyOffset r = record(dg);
        if (dg != 0 && dg != 3) {
            EXPECT_EQ(r.count, 0u) << dg;
            EXPECT_EQ(r.entries, 0u) << dg;
        }
    }
    ASSERT_EQ(record(3).count, 3u);
    // The third entry: 10 + 10 * 2 = 30, and the device form stores the end, 30 + 5 = 35, in place
    // of the length.
    const LegacyOffsetEntry e = at<LegacyOffsetEntry>(record(3).entries + 2 * sizeof(LegacyOffsetEntry));
    EXPECT_EQ(e.sg_idx, 30u);
    EXPECT_EQ(e.sg_end, 35u);
    EXPECT_EQ(e.pq_off, 3u);
    EXPECT_EQ(e.tf_off, 4098u);
    EXPECT_EQ(record(0).count, 1u);
    EXPECT_EQ(at<LegacyOffsetEntry>(record(0).entries).sg_idx, 100u);

    // Two ways to drop a list, an empty one and a clear. The device arrays are checked after the
    // next update, when the records are 0 and the memory is back at its starting level.
    dev->setup_legacy_offset(3, qrapi::DGLegacyOffsetList{});
    dev->clear_legacy_offset(0);
    EXPECT_EQ(dev->legacy_offsets[3].count, 0u);
    ASSERT_EQ(dev->update_legacy_offset(), 0);
    EXPECT_EQ(record(0).entries, 0u);
    EXPECT_EQ(record(3).entries, 0u);
    EXPECT_EQ(qorin_sim_cuda_bytes_allocated(dev->gpu_uuid.c_str()), before) << "old arrays freed";
    EXPECT_EQ(dev->gpu_error_level, 0);

    LogCapture log;
    dev->setup_legacy_offset(8, list_of(1, 0));
    EXPECT_TRUE(log.contains("Controller0: setup_legacy_offset: invalid drive group DG8"));
}

TEST_F(LegacyOffsetTest, FailedAllocationFreesThisUpdatesArraysAndRaisesTheErrorLevel) {
    SimGpu small = sim_gpu_default(0);
    small.memory_bytes = 4ull << 20;  // the tables take about 2.4 MiB of it
    make_device(small);
    const unsigned long long before = qorin_sim_cuda_bytes_allocated(dev->gpu_uuid.c_str());
    dev->setup_legacy_offset(0, list_of(1, 0));
    // Group 0's single entry fits but 100000 entries do not, so the update fails as a whole: no
    // array may stay allocated and group 0's record must not point to one.
    dev->setup_legacy_offset(3, list_of(100000, 0));
    LogCapture log;
    EXPECT_EQ(dev->update_legacy_offset(), -12);
    EXPECT_TRUE(log.contains("Controller0: DG3 Failed to allocate legacy offset table"));
    EXPECT_EQ(dev->gpu_error_level, 1);
    EXPECT_EQ(record(0).entries, 0u) << "the table keeps its previous contents";
    EXPECT_EQ(qorin_sim_cuda_bytes_allocated(dev->gpu_uuid.c_str()), before);
    // With the error level raised, cleanup still reports success and empties the host's lists.
    EXPECT_EQ(dev->cleanup_legacy_offset(), 0) << "a failed GPU is not touched again";
    EXPECT_EQ(dev->legacy_offsets[3].count, 0u);
}

}  // namespace
