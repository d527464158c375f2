// GPU events and LBA alerts of a drive group: the core's findings as event-log entries over the
// group's and its VDs' blocks, the split of a member's alert range, and the alerts in the metadata
// area.
#include "tests/server/dg/dg_fixture.h"

#include "server/dg/dg_block_ranges.h"

#include "server/config/event_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace dg_test {
namespace {

using Ranges = interval_set<unsigned long>;
using Entry = std::pair<uint64_t, Keys>;

// Each pair is a start and a length, not a start and an end: {96, 4} covers 96 to 99. Expected
// sets go through the same union_insert as an interval_set built elsewhere, so they compare by
// content whatever order the pairs are listed in.
Ranges ranges(std::initializer_list<std::pair<unsigned long, unsigned long>> list) {
    Ranges out;
    for (const auto& [start, len] : list) out.union_insert(start, len);
    return out;
}

// The group id defaults to 0, the id the fixture's group has in every expected entry. Passing
// another id gives an event the group must refuse, as the death test does. The unit of `pos`
// depends on the event type and the RAID mode.
qrapi::GdevDGEvent event(qrapi::GdevEventType type, uint64_t pos, uint32_t dg = 0) {
    qrapi::GdevDGEvent e;
    e.set_event_type(type);
    e.set_dg_id(dg);
    e.set_pos(pos);
    return e;
}

class DGEventsTest : public DGTest {
protected:
    // A group of `mode` over `n` members with VDs 0 .. vd_count - 1 whose stripes the allocator
    // holds as `layout` gives them (DG_FIRST_GROUP_VD_ID for the reserved first group).
    QorinDriveGroup& build_laid_out(qrapi::DriveGroupMode mode, size_t n, const VDRangeMap& layout,
                                    uint64_t block_num = 1 << 20, uint32_t flags = 0) {
        // The same `block_num` later sizes the allocator, so the record and the allocator describe
        // one group.
        qrapi::DriveGroupConfig cfg = record(mode, block_num);
        for (const auto& [id, range] : layout) {
            // The reserved first group is held only by the allocator. It gets no virtual drive
            // record, and so the group must not report hits on it as hits on a VD.
            if (id == DG_FIRST_GROUP_VD_ID) continue;
            auto& vd = (*cfg.mutable_virtual_drives_map())[id];
            vd.set_vd_id(id);
            vd.set_block_num(range.ranges.total());
            vd.set_serial("5E" + std::to_string(id));
        }
        QorinDriveGroup& dg = build_from(cfg, make_members(std::vector<Member>(n, ON)), flags);
        // The allocator counts stripes, so the group's blocks are divided by its data members.
        // With the default 1048576 blocks, a RAID 5 of four has 3 data members and 349525 stripes,
        // which cover blocks 0 to 1048574; the one block left over belongs to no stripe.
        const uint32_t d = QorinDriveGroup::get_data_pd_num(mode, static_cast<uint32_t>(n));
        dg.allocator = std::make_unique<DGStripeAllocator>(block_num / d, QorinDriveGroup::STRIPES_PER_GROUP);
        // initialize() takes its map by move while the layout belongs to a const case table, so a
        // copy is handed over.
        VDRangeMap copy = layout;
        EXPECT_EQ(dg.allocator->initialize(std::move(copy)), 0);
        // No commit runs in these tests, so the state is set by hand. It has to be an active one:
        // an offline group returns nothing from split_lba_alert_range().
        dg.state = qrapi::DGS_OPTIMAL;
        settle();
        return dg;
    }
};

TEST(DGBlockRanges, StripesToBlocksAndBlocksToVDOffsets) {
    // A VD on stripes [0, 10) and [20, 30) of a group with two data members.
    const Ranges vd = to_block_ranges(ranges({{0, 10}, {20, 10}}), 2);
    // Start and length are both multiplied by the two data members: stripes {20, 10} become blocks
    // {40, 20}.
    EXPECT_EQ(vd, ranges({{0, 20}, {40, 20}}));
    // A VD offset counts only the VD's own blocks. Block 44 lies 4 into the second range, which
    // follows the 20 blocks of the first, giving 20 + 4 = 24. In the same way block 59 gives 20 +
    // 19 = 39.
    EXPECT_EQ(convert_to_vd_offsets(ranges({{44, 2}}), vd), ranges({{24, 2}}));
    EXPECT_EQ(convert_to_vd_offsets(ranges({{3, 2}, {59, 1}}), vd), ranges({{3, 2}, {39, 1}}));
    // A range in no range of the VD ends the walk: nothing after it is converted either.
    EXPECT_EQ(convert_to_vd_offsets(ranges({{25, 1}, {44, 2}}), vd), Ranges{});
    // The text form is start~end(length) with the end exclusive, which the expected strings of all
    // event tests below rely on.
    EXPECT_EQ(QorinPhysicalDrive::lba_ranges_text(ranges({{96, 4}, {200, 1}})), "[96~100(4),200~201(1)]");
}

// One row builds a new group, hands it `events` in a single call and expects exactly `want`, in
// logging order. `layout` is in stripes, while the texts in `want` are in blocks.
struct EventCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
    VDRangeMap layout;
    std::vector<qrapi::GdevDGEvent> events;
    std::vector<Entry> want;
};

// Keys of an entry for blocks that lie in no VD, including those of the reserved first group.
Keys dg_keys(const std::string& inters) { return {{"dg_id", "0"}, {"dg_inters", inters}}; }
// A VD's entry gives the same blocks twice, first as offsets within the VD and then as positions
// in the group. The two differ as soon as the VD does not start at stripe 0 or has a gap.
Keys vd_keys(int vd, const std::string& vd_offsets, const std::string& dg_offsets) {
    return {{"dg_id", "0"}, {"vd_id", std::to_string(vd)}, {"vd_offsets", vd_offsets}, {"dg_offsets", dg_offsets}};
}
VDRange stripes(std::initializer_list<std::pair<unsigned long, unsigned long>> list) { return VDRange{ranges(list)}; }

// Positions are turned into block ranges, merged by kind and cut at VD borders. A
// consistency-check position counts stripes on RAID 5, so 10 becomes 10 * 3 = 30 with 3 blocks,
// but blocks on RAID 10, where 10 stays one block. A stripe event has a block position and covers
// one block per data member; a URE event covers one block.
TEST_F(DGEventsTest, EventsBecomeEntriesOverFreeSpaceAndVDs) {
    using namespace qrapi;
    // In the row cut between a VD and free space, VD 3 owns blocks 256 to 511. Blocks 255 and 512
    // therefore share the group's entry, which comes first, and 256 and 511 become VD offsets 0
    // and 255. In the row with positions outside the group, a three-block stripe starting at 2^64
    // - 2 would have an end that wraps round to 1, so it must not pass as a range at the group's
    // start; 1048574 is the last block the stripes cover and is kept.
    const std::vector<EventCase> cases = {
        {"cc position counts stripes on raid5", DGM_RAID5, 4, {}, {event(GEVT_CC_FOUND_INCONSISTENT, 10)},
         {{TQ_RAID_DG_CC_INCONSIST_FOUND, dg_keys("[30~33(3)]")}}},
        {"cc position counts blocks on raid10", DGM_RAID10, 4, {}, {event(GEVT_CC_FOUND_INCONSISTENT, 10)},
         {{TQ_RAID_DG_CC_INCONSIST_FOUND, dg_keys("[10~11(1)]")}}},
        {"stripe fail is a URE over a stripe", DGM_RAID5, 4, {}, {event(GEVT_STRIPE_FAIL, 30)},
         {{TQ_RAID_DG_URE_FAILED, dg_keys("[30~33(3)]")}}},
        {"stripe fail inside a VD", DGM_RAID5, 4, {{0, stripes({{0, 256}})}}, {event(GEVT_STRIPE_FAIL, 30)},
         {{TQ_RAID_VD_URE_FAILED, vd_keys(0, "[30~33(3)]", "[30~33(3)]")}}},
        {"force-resynced and repaired merge into one entry", DGM_RAID1, 2, {},
         {event(GEVT_CC_FORCE_RESYNCED, 5), event(GEVT_CC_REPAIRED, 6)},
         {{TQ_RAID_DG_CC_INCONSIST_FIXED, dg_keys("[5~7(2)]")}}},
        {"reserved first group counts as the group's", DGM_RAID1, 2, {{DG_FIRST_GROUP_VD_ID, stripes({{0, 256}})}},
         {event(GEVT_URE_ZEROED, 7)}, {{TQ_RAID_DG_URE_ZEROED, dg_keys("[7~8(1)]")}}},
        {"a range over a VD and free space is cut between them", DGM_RAID1, 2,
         {{DG_FIRST_GROUP_VD_ID, stripes({{0, 256}})}, {3, stripes({{256, 256}})}},
         {event(GEVT_URE_REPAIRED, 512), event(GEVT_URE_REPAIRED, 511), event(GEVT_URE_REPAIRED, 255),
          event(GEVT_URE_REPAIRED, 256)},
         {{TQ_RAID_DG_URE_REPAIRED, dg_keys("[255~256(1),512~513(1)]")},
          {TQ_RAID_VD_URE_REPAIRED, vd_keys(3, "[0~1(1),255~256(1)]", "[256~257(1),511~512(1)]")}}},
        {"VD offsets over two stripe ranges", DGM_RAID0, 2, {{0, stripes({{0, 10}, {20, 10}})}},
         {event(GEVT_STRIPE_REPAIRED, 44)}, {{TQ_RAID_VD_URE_REPAIRED, vd_keys(0, "[24~26(2)]", "[44~46(2)]")}}},
        {"kinds are logged in ascending order, each once", DGM_RAID1, 2, {},
         {event(GEVT_URE_FAIL, 9), event(GEVT_CC_FOUND_INCONSISTENT, 3), event(GEVT_STRIPE_FAIL, 8)},
         {{TQ_RAID_DG_CC_INCONSIST_FOUND, dg_keys("[3~4(1)]")}, {TQ_RAID_DG_URE_FAILED, dg_keys("[8~10(2)]")}}},
        {"kinds without a code are ignored", DGM_RAID1, 2, {},
         {event(GEVT_NONE, 1), event(GEVT_PD_CMD_ERROR, 2), event(GEVT_PD_CMD_UNEXPECTED, 3)}, {}},
        {"positions outside the group are dropped", DGM_RAID5, 4, {},
         {event(GEVT_CC_REPAIRED, 1ull << 63), event(GEVT_URE_FAIL, 1 << 20), event(GEVT_STRIPE_FAIL, ~0ull - 1),
          event(GEVT_URE_FAIL, (1 << 20) - 2)},
         {{TQ_RAID_DG_URE_FAILED, dg_keys("[1048574~1048575(1)]")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QorinDriveGroup& dg = build_laid_out(c.mode, c.members, c.layout);
        dg.handle_events(std::list<qrapi::GdevDGEvent>(c.events.begin(), c.events.end()), {});
        // The whole list is compared, so a surplus entry or a changed order fails the row as well
        // as a missing entry.
        EXPECT_EQ(events(), c.want);
    }
}

// The two reasons are logged at different levels: debug for a kind without a code, warn for a
// position outside the group. The message shows the position as reported, here 2^62, not the block
// number after multiplying by the three data members.
TEST_F(DGEventsTest, IgnoredAndDroppedEventsSayWhy) {
    build_laid_out(qrapi::DGM_RAID5, 4, {});
    group->handle_events({event(qrapi::GEVT_PD_CMD_ERROR, 4), event(qrapi::GEVT_CC_FOUND_INCONSISTENT, 1ull << 62)},
                         {});
    EXPECT_TRUE(has_line(spdlog::level::debug, "DG0: GPU event 9 at 4 has no event code, ignored"));
    EXPECT_TRUE(has_line(spdlog::level::warn, "DG0: GPU event 1 at 4611686018427387904 outside the group, dropped"));
    // The bounds check comes before the report of a consistency-check position, so a dropped event
    // leaves no such line.
    EXPECT_FALSE(log.contains("GPU reports CC pos"));
    EXPECT_TRUE(events().empty());
}

// The drive event is the second argument of handle_events() but is logged first. It names its
// member by index in the group, and the entry carries the drive's own id, so index 1 must lead to
// drives[1].
TEST_F(DGEventsTest, DriveEventsGoToTheirMemberFirst) {
    build_laid_out(qrapi::DGM_RAID1, 2, {});
    qrapi::GdevPDEvent pd_event;
    pd_event.set_event_type(qrapi::GEVT_PD_CMD_ERROR);
    pd_event.set_dg_id(0);
    pd_event.set_pd_idx(1);
    group->handle_events({event(qrapi::GEVT_URE_FAIL, 2)}, {pd_event});
    const auto logged = events();
    // This stops the test on a wrong count, as the lines below index into the list.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].first, TQ_RAID_PD_CMD_ERROR);
    EXPECT_EQ(logged[0].second.at("pd_id"), drives[1]->pdid_str);
    EXPECT_EQ(logged[1], (Entry{TQ_RAID_DG_URE_FAILED, dg_keys("[2~3(1)]")}));
}

using DGEventsDeathTest = DGEventsTest;

// The event carries group id 1 and the group is 0. Such an event ends the process instead of being
// dropped like a bad position, so the caller has to sort events by group beforehand.
TEST_F(DGEventsDeathTest, AnEventOfAnotherGroupEndsTheProcess) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build_laid_out(qrapi::DGM_RAID1, 2, {});
    // An exit status keeps only the low 8 bits, so 999 arrives as 999 - 3 * 256 = 231. The comma
    // expression makes end_children_at_exit() run in the dying child, before the call that ends
    // it.
    EXPECT_EXIT((end_children_at_exit(), group->handle_events({event(qrapi::GEVT_URE_FAIL, 2, 1)}, {})), testing::ExitedWithCode(999 & 0xff), "BUGCHECK FAILED");
}

// `last` is the distance from the first block to the last one, so the length is last + 1: start 10
// with last 5 covers the 6 blocks 10 to 15.
struct SplitCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
    uint64_t block_num;
    uint32_t flags;
    bool transforming_vd;  // VD 0 on stripes [0, 256), transformed up to stripe 100
    uint64_t start, last;
    // `in` is the leading part to handle now, cut at the first border met, and `beyond` is the
    // part past the member's data. Blocks behind an inner border appear in neither.
    Ranges in, beyond;
    const char* line;  // a debug line the split logs, or null
};

// Starting at 990 with last 19, the 20 blocks split at 1000 into 10 and 10. Near the top of the
// numbers, 10 blocks from 2^64 - 5 are cut to 4, so that the exclusive end is still representable.
// On RAID 10, 495 to 504 stops at the half, 500, and leaves 5 blocks. With a transform needed, 250
// to 259 stops at 256 and leaves 6.
TEST_F(DGEventsTest, SplitOfAnAlertRange) {
    using namespace qrapi;
    // NT means a transform is needed but not running, TF that it is running. Both cut a range that
    // crosses the transformed position, but only TF holds back a range lying wholly behind it:
    // block 120 is returned under NT and left out of both sets under TF.
    constexpr uint32_t NT = DGF_NEED_TRANSFORM, TF = DGF_NEED_TRANSFORM | DGF_TRANSFORMING;
    // RAID 1 of 1000 blocks: M = 1000. RAID 10 of four members and 2000 blocks: M = 1000, H = 500.
    const std::vector<SplitCase> cases = {
        {"in data", DGM_RAID1, 2, 1000, 0, false, 10, 5, ranges({{10, 6}}), {}, nullptr},
        {"across the data end", DGM_RAID1, 2, 1000, 0, false, 990, 19, ranges({{990, 10}}), ranges({{1000, 10}}),
         nullptr},
        {"at the data end", DGM_RAID1, 2, 1000, 0, false, 1000, 0, {}, ranges({{1000, 1}}), nullptr},
        {"up to the top of the numbers", DGM_RAID1, 2, 1000, 0, false, ~0ull - 4, 9, {}, ranges({{~0ull - 4, 4}}),
         nullptr},
        {"raid10 half", DGM_RAID10, 4, 2000, 0, false, 495, 9, ranges({{495, 5}}), {}, nullptr},
        {"raid10 upper half", DGM_RAID10, 4, 2000, 0, false, 600, 9, ranges({{600, 10}}), {}, nullptr},
        {"stripe-group split", DGM_RAID1, 2, 1000, NT, false, 250, 9, ranges({{250, 6}}), {},
         "DG0: Split lba alert on stripe group pos 256"},
        {"pending behind the transform", DGM_RAID1, 2, 1000, TF, true, 120, 0, {}, {},
         "DG0: Pending lba alert on transforming range after transformed DG pos 100"},
        {"split at the transformed position", DGM_RAID1, 2, 1000, TF, true, 90, 20, ranges({{90, 10}}), {},
         "DG0: Split lba alert on transformed DG pos 100"},
        {"whole without a running transform", DGM_RAID1, 2, 1000, NT, true, 120, 0, ranges({{120, 1}}), {}, nullptr},
        {"split without a running transform", DGM_RAID1, 2, 1000, NT, true, 90, 20, ranges({{90, 10}}), {},
         "DG0: Split lba alert on transformed DG pos 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VDRangeMap layout;
        if (c.transforming_vd) layout[0] = stripes({{0, 256}});
        QorinDriveGroup& dg = build_laid_out(c.mode, c.members, layout, c.block_num, c.flags);
        // The layout carries no transform progress, so it is set on the built VD. The VD starts at
        // stripe 0 of a RAID 1, so its position 100 is also position 100 of the group and of the
        // member.
        if (c.transforming_vd) {
            dg.vds.at(0).flags |= VDF_NEED_TRANSFORM;
            dg.vds.at(0).transformed_pos = 100;
        }
        Ranges in = ranges({{1, 1}}), beyond = ranges({{2, 1}});  // cleared first
        dg.split_lba_alert_range(c.start, c.last, in, beyond);
        EXPECT_EQ(in, c.in);
        EXPECT_EQ(beyond, c.beyond);
        // Rows with a null line only check the sets; they do not assert that nothing was logged.
        if (c.line) {
            EXPECT_TRUE(has_line(spdlog::level::debug, c.line));
        }
    }
}

// This is the range that crosses the data end in the table above. With the group offline even the
// part past the data is not returned.
TEST_F(DGEventsTest, AnInactiveGroupSplitsNothing) {
    QorinDriveGroup& dg = build_laid_out(qrapi::DGM_RAID1, 2, {}, 1000);
    dg.state = qrapi::DGS_OFFLINE;
    Ranges in, beyond;
    dg.split_lba_alert_range(990, 19, in, beyond);
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE(beyond.empty());
}

// A RAID 5 group of three 1 GiB members whose journal lies at 16 MiB of every member and whose
// transform journal lies in the metadata area.
class DGMetaAlertTest : public DGEventsTest {
protected:
    static constexpr uint64_t JOURNAL_OFFSET = 16 << 20;
    // 16 MiB / 4096 = 4096, so the journal covers blocks 4096 to 140319 of a member.
    static constexpr uint64_t J = JOURNAL_OFFSET / 4096;  // the journal's first block
    // The length is written out as a number, so a change of the journal's size in the server makes
    // these tests fail instead of moving along with it.
    static constexpr uint64_t J_BLOCKS = 136224;

    void SetUp() override {
        DGEventsTest::SetUp();
        qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID5);
        cfg.set_journal_offset(JOURNAL_OFFSET);
        cfg.set_transform_journal_offset(0x400000);
        cfg.set_transform_journal_size(0x421000);
        build_from(cfg, make_members({ON, ON, ON}),
                   qrapi::DGF_HAS_JOURNAL_SPACE | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE);
        group->state = qrapi::DGS_OPTIMAL;
        // Each drive has its own journal offset beside the group's, and the two have to agree for
        // a hit to be matched to the journal.
        for (const auto& pd : drives) pd->journal_offset = JOURNAL_OFFSET;
        pd = drives[1];
        // Cleared after the build, so that a true value seen later comes from the alert under
        // test.
        config->meta_rewrite_needed = false;
        settle();
    }
    uint64_t config_block() const { return pd->get_meta_config_range().begin()->first; }
    // The group works out this range for each member, so the block is valid for `pd` only.
    uint64_t tf_block() { return group->get_transform_journal_range(pd).begin()->first; }
    // Block `b` of the drive holds what mark() wrote there.
    bool marked(uint64_t b) const { return pd->image_at(b * 4096, 1) == "x"; }
    // A failed ASSERT here returns from mark() only; the calling test goes on with the failure
    // recorded.
    void mark(uint64_t b) { ASSERT_EQ(pd->internal_write(std::string(4096, 'x').data(), b * 4096, 4096), 0); }

    std::shared_ptr<MemoryDrive> pd;
};

TEST_F(DGMetaAlertTest, JournalHitsLeaveTheSetUnwiped) {
    for (uint64_t b : {J + J_BLOCKS - 2, J + J_BLOCKS - 1, J + J_BLOCKS, J + J_BLOCKS + 1}) mark(b);
    // The drive's own set holds more than each call reports, which shows that a call removes just
    // the blocks it was given. Block 7 is in neither report and must survive both.
    pd->lba_alert_ranges = ranges({{J, 4}, {J + J_BLOCKS - 2, 4}, {7, 1}});

    Ranges only_journal = ranges({{J, 4}});
    // Journal blocks are taken out of the drive's set but not deallocated, since that would
    // destroy entries a replay may need.
    EXPECT_EQ(group->handle_meta_range_lba_alert(only_journal, pd->pd_id), 0);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 0);
    EXPECT_EQ(pd->lba_alert_ranges, ranges({{J + J_BLOCKS - 2, 4}, {7, 1}}));

    // Over the journal's end: only the part past it is wiped.
    Ranges across = ranges({{J + J_BLOCKS - 2, 4}});
    EXPECT_EQ(group->handle_meta_range_lba_alert(across, pd->pd_id), 0);
    // The set passed in is also an output: it is trimmed to the blocks that were wiped. The
    // drive's set still loses all four blocks, the two journal ones included.
    EXPECT_EQ(across, ranges({{J + J_BLOCKS, 2}}));
    EXPECT_TRUE(marked(J + J_BLOCKS - 2) && marked(J + J_BLOCKS - 1));
    EXPECT_FALSE(marked(J + J_BLOCKS) || marked(J + J_BLOCKS + 1));
    EXPECT_EQ(pd->lba_alert_ranges, ranges({{7, 1}}));
    // The two wiped blocks hold neither configuration nor allocation data, so no rewrite is
    // requested.
    EXPECT_EQ(pd->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);
    EXPECT_FALSE(config->meta_rewrite_needed);
    EXPECT_FALSE(group->alloc_meta_need_rewrite);

    Ranges transform_journal = ranges({{tf_block() + 3, 1}});
    EXPECT_EQ(group->handle_meta_range_lba_alert(transform_journal, pd->pd_id), 0);
    // The count is still 1 from the call before, so the hit on the transform journal was not
    // wiped.
    EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 1);
}

TEST_F(DGMetaAlertTest, ConfigurationAndAllocationHitsAreMarkedForRewriteAndWiped) {
    Ranges conf = ranges({{config_block() + 10, 2}});
    pd->lba_alert_ranges = conf;
    EXPECT_EQ(group->handle_meta_range_lba_alert(conf, pd->pd_id), 0);
    // Wiping loses the configuration stored there, so it has to be written again: the drive is
    // marked for its header, and the configuration as a whole is marked so that the rewrite takes
    // place.
    EXPECT_NE(pd->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);
    EXPECT_TRUE(pd->state_dirty);
    EXPECT_TRUE(config->meta_rewrite_needed);
    EXPECT_FALSE(group->alloc_meta_need_rewrite);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 1);
    EXPECT_TRUE(pd->lba_alert_ranges.empty());

    const uint64_t table = group->get_alloc_tbl_ranges(pd).begin()->first;
    Ranges alloc = ranges({{table + 1, 1}});
    EXPECT_EQ(group->handle_meta_range_lba_alert(alloc, pd->pd_id), 0);
    // An allocation table hit sets a flag on the group and one on the hit drive. The other
    // members' tables are intact, so drives[0] stays unmarked.
    EXPECT_TRUE(group->alloc_meta_need_rewrite);
    EXPECT_NE(pd->transient_flags & qrapi::PDTF_REWRITE_ALLOC_INFO, 0u);
    EXPECT_EQ(drives[0]->transient_flags & qrapi::PDTF_REWRITE_ALLOC_INFO, 0u);
    // The count runs on from the configuration hit, so this is one wipe for each call.
    EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 2);
}

TEST_F(DGMetaAlertTest, AnUnknownDriveChangesNothing) {
    pd->lba_alert_ranges = ranges({{config_block(), 1}});
    Ranges alert = pd->lba_alert_ranges;
    // No member has id 77. The lookup fails before anything is touched, so the drive's set, its
    // flags and the caller's set all stay as they were.
    EXPECT_EQ(group->handle_meta_range_lba_alert(alert, 77), -ENODEV);
    EXPECT_TRUE(has_line(spdlog::level::err, "DG0: Invalid PD id 77"));
    EXPECT_EQ(pd->lba_alert_ranges, alert);
    EXPECT_EQ(pd->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 0);
}

TEST_F(DGMetaAlertTest, AFailedWipeEmptiesTheDrivesSet) {
    pd->fail_rc[MemoryDrive::OP_DEALLOC] = -EIO;
    // Blocks 40 and 41 are not part of the alert, yet they go too: after a failed wipe the whole
    // set is emptied, not only the reported range.
    pd->lba_alert_ranges = ranges({{config_block() + 600, 1}, {40, 2}});
    Ranges alert = ranges({{config_block() + 600, 1}});
    EXPECT_EQ(group->handle_meta_range_lba_alert(alert, pd->pd_id), -EIO);
    EXPECT_TRUE(has_line(spdlog::level::err,
                         "PD" + pd->pdid_str + ": Failed to wipe lba alert ranges, Input/output error, rc=-5"));
    EXPECT_TRUE(pd->lba_alert_ranges.empty());
}

TEST_F(DGMetaAlertTest, StartUpJournalCheckCoversBothJournalsOfEveryMember) {
    // Block 5 lies outside both journals and stays on every drive. J + 3 is in the main journal,
    // and `pd` also gets a hit in its transform journal.
    for (const auto& d : drives) d->lba_alert_ranges = ranges({{5, 1}, {J + 3, 1}});
    pd->lba_alert_ranges.union_insert(tf_block(), 1);
    // This drive has no journal hit left, so it must keep its set and not be asked for a journal
    // wipe.
    drives[2]->lba_alert_ranges = ranges({{5, 1}});
    group->check_journal_lba_alert();
    for (const auto& d : drives) EXPECT_EQ(d->lba_alert_ranges, ranges({{5, 1}}));
    EXPECT_NE(drives[0]->flags & qrapi::PDF_WIPE_JOURNAL, 0u);
    EXPECT_NE(pd->flags & qrapi::PDF_WIPE_JOURNAL, 0u);
    EXPECT_EQ(drives[2]->flags & qrapi::PDF_WIPE_JOURNAL, 0u);
}

class DGEventsCommitTest : public DGKmodTest {};

// The service's worker: what the core reported reaches the group and the event log once, and what
// no group took does not stay for the next pass.
TEST_F(DGEventsCommitTest, TheControllerEventCheckHandsTheCoresEventsToTheGroups) {
    ASSERT_EQ(create(record_over(qrapi::DGM_RAID1, make_members({ON, ON})), true), 0);
    mark_members_used();
    CommitDriver driver;
    driver.ctlrs = {{0u, controller()}};
    // The group moves into the driver's map, so the fixture's `group` must not be used from here
    // on.
    driver.dgs = {{0, std::shared_ptr<QorinDriveGroup>(std::move(group))}};
    driver.commit();
    // The commit has to bring the group up first; without a running group the fetched events would
    // have no receiver.
    ASSERT_EQ(driver.dgs.at(0)->state, qrapi::DGS_OPTIMAL);
    settle();

    qrcore::GdevFetchStatusRes res;
    *res.add_dg_events() = event(qrapi::GEVT_URE_FAIL, 300);
    *res.add_dg_events() = event(qrapi::GEVT_URE_FAIL, 301, 5);  // a group this daemon does not run
    // The drive event names its group and member index, which is how it gets from the controller's
    // reply to drives[1].
    auto* pd_event = res.add_pd_events();
    pd_event->set_event_type(qrapi::GEVT_PD_CMD_ERROR);
    pd_event->set_dg_id(0);
    pd_event->set_pd_idx(1);
    (*res.mutable_dropped_events())[qrapi::GEVT_URE_FAIL] = 3;
    (*res.mutable_dropped_events())[qrapi::GEVT_CC_REPAIRED] = 2;
    // The reply is served for one fetch only. The second pass therefore shows that events already
    // handed over are not logged again.
    online->fake.reply_once("GdevFetchStatus", res);
    driver.worker_pass();
    driver.worker_pass();

    // The order is fixed: the controller's notice of dropped events, then drive events, then group
    // events.
    EXPECT_EQ(event_codes(),
              (std::vector<uint64_t>{TQ_RAID_CTLR_LBA_EVENT_DROPPED, TQ_RAID_PD_CMD_ERROR, TQ_RAID_DG_URE_FAILED}));
    const auto logged = events();
    ASSERT_EQ(logged.size(), 3u);
    // The dropped counts of all kinds are added up into one entry: 3 + 2 = 5.
    EXPECT_EQ(logged[0].second, (Keys{{"ctlr_id", "0"}, {"nr_events", "5"}}));
    EXPECT_EQ(logged[1].second.at("pd_id"), drives[1]->pdid_str);
    EXPECT_EQ(logged[2].second, dg_keys("[300~301(1)]"));
    // The event for group 5 had no receiver and must be gone after the passes; kept, such events
    // would pile up and reach a group created later under that id.
    EXPECT_TRUE(controller()->core_status.pop_dg_events(5).empty());
    driver.dgs.clear();
}

}  // namespace
}  // namespace dg_test
