// Journal replay of deallocation entries, of the rebuild journal's slots against a running transform,
// and of the transform block, on memory-backed members laid out as the engine leaves them.
#include "server/dg/dg_journal_meta.h"

#include "server/config/event_types.h"
#include "server/config/metadata_layout.h"

#include "tests/server/dg/dg_fixture.h"
#include "tests/support/journal_builder.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dg_test {
namespace {

using PD = std::shared_ptr<MemoryDrive>;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t BLOCK = 4096;
constexpr uint64_t MEMBER_BYTES = 0x240000000;  // 9 GiB before each member's metadata
constexpr uint64_t JOFF = 0x200000000;          // the main journal, right after 8 GiB of data
constexpr uint64_t DATA_BLOCKS = JOFF / BLOCK;  // each member's data area
constexpr uint64_t BEYOND_4G = 0x180000;        // member block at 6 GiB

// Equal byte strings; else where they first differ (images are too long to print).
testing::AssertionResult same(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "sizes " << got.size() << "/" << want.size() << ", first difference at byte "
                                       << i;
}

// Logged data: one 4 KiB block per fill byte.
std::string blocks_of(std::initializer_list<uint8_t> fills) {
    std::string out;
    for (uint8_t f : fills) out += journal_data(1, f);
    return out;
}

class JournalTransformTest : public DGTest {
protected:
    // A group of `mode` over members in these states whose journals lie where a new group puts
    // them, with 8 GiB of data per member, `shift` as strip shift, both journal spaces and every
    // member in the saved main mask. `cfg` may bring VDs.
    QorinDriveGroup& journal_group(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t shift,
                                   uint32_t flags = 0, qrapi::DriveGroupConfig cfg = {}) {
        auto pds = make_members(list);
        for (const auto& pd : pds) {
            pd->nr_sects = MEMBER_BYTES / 512;
            pd->dg_id = 0;
            pd->journal_offset = JOFF;
            pd->transform_journal_offset = MEMBER_BYTES + QORIN_META_TRANSFORM_JOURNAL_OFFSET;
        }
        qrapi::DriveGroupConfig rec = record(mode);
        rec.MergeFrom(cfg);
        rec.set_block_num(DATA_BLOCKS * QorinDriveGroup::get_data_pd_num(mode, static_cast<uint32_t>(list.size())));
        rec.set_strip_shift(shift);
        rec.set_journal_mode(qrapi::DGJ_DEGRADE_ONLY);
        rec.set_journal_offset(JOFF);
        rec.set_journal_size(dgjournal::MAIN_AREA_BYTES);
        rec.set_transform_journal_offset(static_cast<int64_t>(QORIN_META_TRANSFORM_JOURNAL_OFFSET));
        rec.set_transform_journal_size(QORIN_META_TRANSFORM_JOURNAL_SIZE);
        rec.set_transforming_vd_id(-1);
        QorinDriveGroup& g = build_from(
            rec, pds, qrapi::DGF_HAS_JOURNAL_SPACE | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE | flags);
        g.saved_journal_pdmask = (1ull << list.size()) - 1;
        g.saved_rebuild_journal_pdmask = 0;
        journal = std::make_unique<JournalBuilder>(drives, JOFF, static_cast<unsigned>(g.parity_count));
        settle();
        return g;
    }
    // A VD of `stripes` stripes (at `data` data members) that needs a transform.
    static qrapi::DriveGroupConfig with_vd(int32_t vd_id, uint64_t stripes, uint32_t data) {
        qrapi::DriveGroupConfig cfg;
        qrapi::VirtualDriveConfig vd;
        vd.set_vd_id(vd_id);
        vd.set_block_num(stripes * data);
        vd.set_flags(qrapi::VDF_NEED_TRANSFORM);
        (*cfg.mutable_virtual_drives_map())[vd_id] = vd;
        return cfg;
    }
    void transforming(int32_t vd_id, uint64_t pos) {
        group->transforming_vd_id = vd_id;
        group->flags |= qrapi::DGF_TRANSFORMING | qrapi::DGF_NEED_TRANSFORM;
        group->get_vd(vd_id)->transforming = true;
        group->get_vd(vd_id)->transformed_pos = pos;
        group->get_vd(vd_id)->persist();
    }

    static std::string image(const PD& pd, uint64_t lba, uint64_t nlb) {
        return pd->image_at(lba * BLOCK, nlb * BLOCK);
    }
    // Old user data the replay must either leave or replace.
    static void old_data(const PD& pd, uint64_t lba, uint64_t nlb) {
        pd->write_image(lba * BLOCK, std::string(nlb * BLOCK, '\xEE'));
    }
    // The replay went through and applied `replayed` slots.
    void expect_replayed(int32_t replayed) {
        EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                                   {TQ_RAID_DG_JR_STARTED, {{"dg_id", "0"}}},
                                   {TQ_RAID_DG_JR_DONE, {{"dg_id", "0"}, {"replaynr", std::to_string(replayed)}}}}));
        EXPECT_EQ(group->saved_journal_pdmask, 0u);
        EXPECT_EQ(group->saved_rebuild_journal_pdmask, 0u);
    }
    // The replay found the journal unusable: the group falls back to a resync.
    void expect_corrupted() {
        const auto ev = dg_events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), (std::pair<uint64_t, Keys>{TQ_RAID_DG_JR_CORRUPTED, {{"dg_id", "0"}}}));
        EXPECT_NE(group->flags & qrapi::DGF_RESYNC, 0u);
        EXPECT_EQ(group->saved_journal_pdmask | group->saved_rebuild_journal_pdmask, 0u);
    }

    std::unique_ptr<JournalBuilder> journal;
};

// ---- Deallocation entries ----

// A deallocation entry of strip rows: the members of `s0_pidx` (and Q after it) write the run's first
// strip from the logged data, those of `sl_pidx` its last strip, and the rest is deallocated.
TEST_F(JournalTransformTest, DeallocationWritesParityStripsAndDeallocatesTheRest) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 1);  // strips of 2 blocks
    for (const PD& pd : drives) old_data(pd, 0x100, 16);
    old_data(drives[0], BEYOND_4G, 0x204);

    // Slot 0: two rows; member 0 holds the parity of both, member 1 is deallocated whole.
    JournalCommand both;
    both.op = dgjournal::OP_DSM;
    both.slba = 0x100;
    both.s0_pidx = 0;
    both.sl_pidx = 0;
    both.parity_msk = 0x1;
    both.entry(0, 4).entry(1, 4);
    journal->command(0, both, {{0, blocks_of({0xA1, 0xA2, 0xB1, 0xB2})}});
    // Slot 1: three rows; member 2 holds the first row's parity only.
    JournalCommand first;
    first.op = dgjournal::OP_DSM;
    first.slba = 0x108;
    first.s0_pidx = 2;
    first.parity_msk = 0x4;
    first.entry(2, 6);
    journal->command(1, first, {{2, blocks_of({0xC1, 0xC2, 0, 0, 0, 0})}});
    // Slot 2: whole rows on every member beyond 4 GiB, member 3 two blocks further.
    JournalCommand large;
    large.op = dgjournal::OP_DSM;
    large.slba = BEYOND_4G;
    large.large_dsm = 1;
    large.large_nlb = 0x200;
    large.entry(0, 0).entry(1, 0).entry(2, 0).entry(3, 0, 2);
    journal->command(2, large, {});

    EXPECT_EQ(g.replay_journal(), 0);
    expect_replayed(3);
    EXPECT_TRUE(same(image(drives[0], 0x100, 4), blocks_of({0xA1, 0xA2, 0xB1, 0xB2})));
    EXPECT_TRUE(same(image(drives[1], 0x100, 4), std::string(4 * BLOCK, '\0')));
    EXPECT_TRUE(same(image(drives[2], 0x108, 6), blocks_of({0xC1, 0xC2, 0, 0, 0, 0})));
    EXPECT_EQ(drives[0]->dealloc_ranges, (Ranges{{BEYOND_4G * BLOCK, 0x200 * BLOCK}}));
    EXPECT_EQ(drives[1]->dealloc_ranges, (Ranges{{0x100 * BLOCK, 4 * BLOCK}, {BEYOND_4G * BLOCK, 0x200 * BLOCK}}));
    EXPECT_EQ(drives[2]->dealloc_ranges, (Ranges{{0x10A * BLOCK, 4 * BLOCK}, {BEYOND_4G * BLOCK, 0x200 * BLOCK}}));
    EXPECT_EQ(drives[3]->dealloc_ranges, (Ranges{{(BEYOND_4G + 2) * BLOCK, 0x200 * BLOCK}}));
    // Nothing around the ranges moved.
    EXPECT_TRUE(same(image(drives[2], 0x10E, 2), std::string(2 * BLOCK, '\xEE')));
    EXPECT_TRUE(same(image(drives[0], BEYOND_4G + 0x200, 4), std::string(4 * BLOCK, '\xEE')));
}

// RAID 6: Q is the member after P, wrapping to member 0; a member holding only the last row's
// parity deallocates from the start of its run.
TEST_F(JournalTransformTest, DeallocationOfRaid6MarksQAfterP) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, ON, ON}, 1);
    JournalCommand cmd;
    cmd.op = dgjournal::OP_DSM;
    cmd.slba = 0x200;
    cmd.s0_pidx = 5;  // P 5, Q 0
    cmd.sl_pidx = 2;  // P 2, Q 3
    cmd.parity_msk = 0x21;
    for (uint8_t m = 0; m < 6; ++m) cmd.entry(m, 4);
    std::map<uint32_t, std::string> data;
    for (uint32_t m : {5u, 0u, 2u, 3u})
        data[m] = blocks_of({static_cast<uint8_t>(0x10 + m), 0x11, static_cast<uint8_t>(0x20 + m), 0x21});
    journal->command(7, cmd, data);
    std::vector<int> writes;
    for (const PD& pd : drives) writes.push_back(pd->calls[MemoryDrive::OP_WRITE]);

    EXPECT_EQ(g.replay_journal(), 0);
    expect_replayed(1);
    const std::string zeros(2 * BLOCK, '\0');
    EXPECT_TRUE(same(image(drives[5], 0x200, 2), blocks_of({0x15, 0x11})));
    EXPECT_TRUE(same(image(drives[0], 0x200, 2), blocks_of({0x10, 0x11})));
    EXPECT_EQ(drives[5]->dealloc_ranges, (Ranges{{0x202 * BLOCK, 2 * BLOCK}}));
    EXPECT_EQ(drives[0]->dealloc_ranges, (Ranges{{0x202 * BLOCK, 2 * BLOCK}}));
    EXPECT_TRUE(same(image(drives[2], 0x202, 2), blocks_of({0x22, 0x21})));
    EXPECT_TRUE(same(image(drives[3], 0x202, 2), blocks_of({0x23, 0x21})));
    EXPECT_EQ(drives[2]->dealloc_ranges, (Ranges{{0x200 * BLOCK, 2 * BLOCK}}));
    EXPECT_EQ(drives[3]->dealloc_ranges, (Ranges{{0x200 * BLOCK, 2 * BLOCK}}));
    for (uint32_t m : {1u, 4u}) {
        EXPECT_EQ(drives[m]->dealloc_ranges, (Ranges{{0x200 * BLOCK, 4 * BLOCK}})) << m;
        EXPECT_EQ(drives[m]->calls[MemoryDrive::OP_WRITE], writes[m]) << m;
    }
}

// Entries the replay cannot apply as logged: the journal is corrupted and nothing is deallocated.
TEST_F(JournalTransformTest, DeallocationThatCannotBeAppliedCorruptsTheJournal) {
    struct Case {
        const char* what;
        uint8_t nlb;
        uint8_t s0_pidx;
        uint8_t sl_pidx;
        uint8_t large_dsm;
        uint64_t slba;
        int strip_writes;  // on member 1 before the entry fails
        uint32_t shift = 1;
    } cases[] = {
        // One strip marked first and last: both strips are written over each other, then the
        // count of what is left is found invalid.
        {"one strip first and last", 2, 1, 1, 0, 0x300, 2},
        {"not whole strips", 3, 0xFF, 0xFF, 0, 0x300, 0},
        {"less than a strip", 1, 0xFF, 0xFF, 0, 0x300, 0},
        {"large with a parity strip", 4, 1, 0xFF, 1, 0x300, 0},
        {"large past the data area", 4, 0xFF, 0xFF, 1, DATA_BLOCKS - 2, 0},
        {"a strip wider than the engine serves", 2, 0xFF, 0xFF, 0, 0x300, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, c.shift);
        JournalCommand cmd;
        cmd.op = dgjournal::OP_DSM;
        cmd.slba = c.slba;
        cmd.s0_pidx = c.s0_pidx;
        cmd.sl_pidx = c.sl_pidx;
        cmd.large_dsm = c.large_dsm;
        cmd.large_nlb = c.nlb;
        cmd.parity_msk = c.large_dsm ? 0 : 0x2;  // a large entry has no logged data to check
        cmd.entry(1, c.large_dsm ? 0 : c.nlb);
        journal->command(0, cmd, {{1, blocks_of({0x31, 0x32, 0x33, 0x34})}});
        const int writes = drives[1]->calls[MemoryDrive::OP_WRITE];

        EXPECT_EQ(g.replay_journal(), -61);
        expect_corrupted();
        EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_WRITE] - writes, c.strip_writes);
        EXPECT_TRUE(drives[1]->dealloc_ranges.empty());
        if (c.strip_writes) {
            EXPECT_TRUE(same(image(drives[1], 0x300, 2), blocks_of({0x31, 0x32})));
        }
    }
}

// A running copyback gets its source's deallocation entries too, from the same logged data.
TEST_F(JournalTransformTest, CopybackDestinationMirrorsTheSourcesDeallocation) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 1);
    PD dst = make_memory_drive(*config, "nqn.test:dst", qrapi::PDS_REBUILD);
    ASSERT_TRUE(dst);
    dst->nr_sects = MEMBER_BYTES / 512;
    g.copyback = CopybackTask{true, drives[2], dst, false};
    JournalCommand cmd;
    cmd.op = dgjournal::OP_DSM;
    cmd.slba = 0x400;
    cmd.s0_pidx = 2;
    cmd.parity_msk = 0x4;
    cmd.entry(1, 4).entry(2, 4);
    journal->command(3, cmd, {{2, blocks_of({0x41, 0x42, 0, 0})}});

    EXPECT_EQ(g.replay_journal(), 0);
    expect_replayed(1);
    for (const PD& pd : {drives[2], dst}) {
        EXPECT_TRUE(same(image(pd, 0x400, 2), blocks_of({0x41, 0x42}))) << pd->pdid_str;
        EXPECT_EQ(pd->dealloc_ranges, (Ranges{{0x402 * BLOCK, 2 * BLOCK}})) << pd->pdid_str;
    }
    EXPECT_EQ(drives[1]->dealloc_ranges, (Ranges{{0x400 * BLOCK, 4 * BLOCK}}));
}

// A deallocation the drive refuses corrupts the journal at once; a strip write that fails restarts
// the pass (here a failure that leaves the drive in service, until the restarts run out); a strip
// write after which the drive is out of service did not happen, and the replay waits for the drive.
TEST_F(JournalTransformTest, FailedDeallocationOrStripWrite) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 0);
    JournalCommand cmd;
    cmd.op = dgjournal::OP_DSM;
    cmd.slba = 0x500;
    cmd.entry(3, 4);
    journal->command(0, cmd, {});
    drives[3]->fail_rc[MemoryDrive::OP_DEALLOC] = -5;

    EXPECT_EQ(g.replay_journal(), -61);
    expect_corrupted();
    EXPECT_EQ(drives[3]->calls[MemoryDrive::OP_DEALLOC], 1);
    EXPECT_TRUE(has_line(spdlog::level::err, "RP: PD" + drives[3]->pdid_str + " Failed to deallocate DATA"));

    QorinDriveGroup& h = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 0);
    cmd.s0_pidx = 3;
    cmd.parity_msk = 0x8;
    journal->command(0, cmd, {{3, blocks_of({0x51, 0, 0, 0})}});
    drives[3]->fail_rc[MemoryDrive::OP_WRITE] = -5;
    const int writes = drives[3]->calls[MemoryDrive::OP_WRITE];

    EXPECT_EQ(h.replay_journal(), -61);
    EXPECT_TRUE(has_line(spdlog::level::err, "RP: PD" + drives[3]->pdid_str + " Failed to replay s0 user data"));
    EXPECT_TRUE(has_line(spdlog::level::err, "DG0: journal replay restarted too often"));
    EXPECT_EQ(drives[3]->calls[MemoryDrive::OP_WRITE] - writes, 9);
    EXPECT_TRUE(drives[3]->dealloc_ranges.empty());

    QorinDriveGroup& k = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 0);
    journal->command(0, cmd, {{3, blocks_of({0x51, 0, 0, 0})}});
    MemoryDrive& gone = *drives[3];
    gone.on_op = [&](MemoryDrive::Op op) {
        if (op == MemoryDrive::OP_WRITE) gone.state = qrapi::PDS_MISSING;
    };
    EXPECT_EQ(k.replay_journal(), -19);
    EXPECT_TRUE(gone.dealloc_ranges.empty());
    EXPECT_EQ(dg_events().back(), (std::pair<uint64_t, Keys>{TQ_RAID_DG_JR_WAITED,
                                                             {{"dg_id", "0"}, {"pd_ids", std::to_string(gone.pd_id)}}}));
    EXPECT_EQ(k.saved_journal_pdmask, 0xFu);
}

// ---- Rebuild journal and the transform block ----

// Only the rebuild mask: its slots come from each member's transform-journal area and are checked
// against the transforming VD's done range; the transform block moves the VD's position.
TEST_F(JournalTransformTest, RebuildSlotsReplayOnlyWhatTheTransformPassed) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 0, 0, with_vd(0, 1000, 3));
    transforming(0, 500);
    g.saved_journal_pdmask = 0;
    g.saved_rebuild_journal_pdmask = 0xF;
    constexpr uint64_t BASE = 0x1000;
    // A range that lies 256 stripes lower in the group than in the VD: its base wraps below zero.
    constexpr uint64_t LOW_BASE = ~uint64_t{255};
    struct Slot {
        uint32_t slot;
        uint8_t op;
        uint64_t slba;
        bool replayed;
        uint64_t base = BASE;
    } slots[] = {
        {4096, 1, BASE + 400, true},         // below the position: in the new layout
        {4097, 1, BASE + 550, false},        // not relocated yet
        {4098, 1, BASE - 1, false},          // below the VD's base
        {4099, 2, BASE + 900, true},         // exempt from the check
        {4100, 1, 44, true, LOW_BASE},       // VD stripe 300, in a range below its VD start
        {4101, 1, 400, false, LOW_BASE},     // VD stripe 656, not relocated yet
        {4102, 1, BASE + 1000, false},       // past the VD's end
    };
    for (const Slot& s : slots) {
        JournalCommand cmd;
        cmd.op = s.op;
        cmd.slba = s.slba;
        cmd.vd_base_lba = s.base;
        cmd.entry(3, 1);
        journal->command(s.slot, cmd, {{3, journal_data(1, static_cast<uint8_t>(s.slot))}});
    }
    // The transform block is applied first: the range check sees the VD at 550.
    for (uint32_t m = 0; m < 2; ++m) journal->put_transform(m, 550);

    EXPECT_EQ(g.replay_journal(), 0);
    expect_replayed(3);
    // The rebuild batch twice (scan, replay) and the transform block, all from the transform-journal area.
    EXPECT_EQ(drives[0]->calls[MemoryDrive::OP_READ], 3);
    for (const Slot& s : slots)
        EXPECT_TRUE(same(image(drives[3], s.slba, 1), s.replayed ? journal_data(1, static_cast<uint8_t>(s.slot))
                                                          : std::string(BLOCK, '\0')))
            << s.slot;
    EXPECT_TRUE(has_line(spdlog::level::info, "DG0: Journal Replay complete. Entry replayed 3, skipped 4."));
    for (uint32_t slot : {4097, 4101})
        EXPECT_TRUE(has_line(spdlog::level::debug, "DG0/VD0: RCMD[" + std::to_string(slot) + "] transform meta incomplete"));
    for (uint32_t slot : {4098, 4102})
        EXPECT_TRUE(has_line(spdlog::level::err, "DG0/VD0: RCMD[" + std::to_string(slot) + "] out of range journal entry"));
    EXPECT_TRUE(has_line(spdlog::level::info, "DG0/VD0 Replay transforming position to 550"));
    EXPECT_EQ(g.get_vd(0)->transformed_pos, 550u);
}

// A rebuild slot of a background task other than a transform, while no VD transforms.
TEST_F(JournalTransformTest, RebuildSlotWithoutTransformIsReplayed) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 0);
    g.saved_journal_pdmask = 0;
    g.saved_rebuild_journal_pdmask = 0xF;
    JournalCommand cmd;
    cmd.slba = 0x600;
    cmd.entry(1, 2);
    journal->command(4127, cmd, {{1, blocks_of({0x61, 0x62})}});

    EXPECT_EQ(g.replay_journal(), 0);
    expect_replayed(1);
    EXPECT_TRUE(same(image(drives[1], 0x600, 2), blocks_of({0x61, 0x62})));
    EXPECT_TRUE(has_line(spdlog::level::err, "DG0 found journal for VD-1 which not exists"));
}

// The transform block on members 0 .. P: the lowest position found (0 counting as none), applied only
// when it moves the VD forward and lies within it.
TEST_F(JournalTransformTest, TransformBlockMovesTheTransformingVD) {
    struct Case {
        const char* what;
        std::vector<int64_t> blocks;  // per member 0 .. 2: the position, or -1 for no block
        uint64_t vd_pos;
        int32_t vd_id;  // the transforming VD's id (7 exists)
        uint64_t expect_pos;
    } cases[] = {
        {"lowest of 0, 900 and 700", {0, 900, 700}, 500, 7, 700},
        {"behind the VD", {0, 900, 700}, 800, 7, 800},
        {"one member without a block", {-1, 900, 650}, 500, 7, 650},
        {"past the VD", {1200, 1200, 1200}, 500, 7, 500},
        {"no block anywhere", {-1, -1, -1}, 500, 7, 500},
        {"VD gone", {0, 900, 700}, 500, 8, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, ON, ON}, 0, 0, with_vd(7, 1000, 4));
        transforming(7, c.vd_pos);
        g.transforming_vd_id = c.vd_id;
        g.saved_journal_pdmask = 0;
        g.saved_rebuild_journal_pdmask = 0x3F;
        for (uint32_t m = 0; m < c.blocks.size(); ++m)
            if (c.blocks[m] >= 0) journal->put_transform(m, static_cast<uint64_t>(c.blocks[m]));
        journal->put_transform(3, 100);  // members past P hold no transform block the replay reads

        EXPECT_EQ(g.replay_journal(), 0);
        EXPECT_EQ(g.get_vd(7)->transformed_pos, c.expect_pos);
        EXPECT_EQ(stored().virtual_drives_map().at(7).transformed_pos(), c.expect_pos);
    }
    EXPECT_TRUE(has_line(spdlog::level::err, "DG0 found journal for VD8 which not exists"));
}

// A transform block at the VD's end finishes the transform.
TEST_F(JournalTransformTest, TransformBlockAtTheEndFinishesTheTransform) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, ON, ON}, 0, 0, with_vd(2, 1000, 4));
    transforming(2, 500);
    g.saved_journal_pdmask = 0;
    g.saved_rebuild_journal_pdmask = 0x3F;
    for (uint32_t m = 0; m < 3; ++m) journal->put_transform(m, 1000);

    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(g.get_vd(2)->transformed_pos, 1000u);
    EXPECT_EQ(g.get_vd(2)->flags & qrapi::VDF_NEED_TRANSFORM, 0u);
    EXPECT_EQ(g.transforming_vd_id, -1);
    EXPECT_EQ(g.flags & (qrapi::DGF_TRANSFORMING | qrapi::DGF_NEED_TRANSFORM), 0u);
}

}  // namespace
}  // namespace dg_test
