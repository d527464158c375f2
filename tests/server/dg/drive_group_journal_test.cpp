// The drive-group journal: its records against blocks written by hand from the format's table, the
// journal PD masks and the journal's range, and the replay on memory-backed members.
#include "server/dg/dg_journal_meta.h"

#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_shared_ipc.h"

#include "tests/server/dg/dg_fixture.h"
#include "tests/support/journal_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace dg_test {
namespace {

// A 4096-byte block with each (offset, bytes) run placed as listed.
std::string golden(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> runs) {
    std::string b(4096, '\0');
    for (const auto& [at, bytes] : runs)
        for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = static_cast<char>(bytes[i]);
    return b;
}

const std::vector<uint8_t> SIG = {'Q', 'o', 'r', 'i', 'n', ' ', 'J', 'o', 'u', 'r', 'n', 'a', 'l', 0};

// Version 2: failed 0x4, incomplete 0x8, slba 0x123456789, entries 3, 1, 0, 2 with member offsets
// 0..3 and counts 1..4, parity member 3 with check byte 0x5A, member 1 uncorrectable, VD base 0x10000.
const std::string GOLDEN_V2 = golden({
    {0, SIG},
    {16, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {24, {0x04, 0, 0, 0}},
    {28, {0x08, 0, 0, 0}},
    {48, {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}},
    {56, {0x00, 0x01, 0x02, 0x03}},
    {88, {0x01, 0x02, 0x03, 0x04}},
    {120, {0x03, 0x01, 0x00, 0x02}},
    {152, {0x04, 0, 0, 0}},
    {156, {0x08, 0, 0, 0}},
    {163, {0x5A}},
    {192, {0x01, 0xFF, 0xFF, 0x00}},
    {196, {0x02, 0, 0, 0}},
    {200, {0x00, 0x00, 0x01, 0, 0, 0, 0, 0}},
});

// The same command in version 1: every command field 16 bytes earlier.
const std::string GOLDEN_V1 = golden({
    {0, SIG},
    {16, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    {24, {0x04, 0, 0, 0}},
    {28, {0x08, 0, 0, 0}},
    {32, {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}},
    {40, {0x00, 0x01, 0x02, 0x03}},
    {72, {0x01, 0x02, 0x03, 0x04}},
    {104, {0x03, 0x01, 0x00, 0x02}},
    {136, {0x04, 0, 0, 0}},
    {140, {0x08, 0, 0, 0}},
    {147, {0x5A}},
    {176, {0x01, 0xFF, 0xFF, 0x00}},
    {180, {0x02, 0, 0, 0}},
    {184, {0x00, 0x00, 0x01, 0, 0, 0, 0, 0}},
});

// A deallocation (op 9) of 0x30 blocks on every member named, in version 2.
const std::string GOLDEN_LARGE_DSM = golden({
    {0, SIG},
    {16, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {48, {0x00, 0x10, 0, 0, 0, 0, 0, 0}},
    {88, {0x30, 0x00, 0x00, 0x00}},
    {120, {0x00, 0x01}},
    {152, {0x02, 0, 0, 0}},
    {192, {0x09, 0x02, 0x01, 0x01}},
});

// The transform block at position 700 (0x2BC).
const std::string GOLDEN_TRANSFORM = golden({
    {0, SIG},
    {16, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {32, {0xBC, 0x02, 0, 0, 0, 0, 0, 0}},
});

JournalCommand golden_command(uint64_t ver) {
    JournalCommand c;
    c.ver = ver;
    c.failed_pd_mask = 0x4;
    c.incomplete_pd_mask = 0x8;
    c.slba = 0x123456789;
    c.entry(3, 4, 3).entry(1, 2, 1).entry(0, 1, 0).entry(2, 3, 2);
    c.parity_msk = 0x8;
    c.pd_csum[3] = 0x5A;
    c.uncor_mask = 0x2;
    c.vd_base_lba = 0x10000;
    return c;
}

TEST(JournalFormat, BuilderWritesTheBlocksOfTheTable) {
    EXPECT_EQ(journal_meta_block(golden_command(2)), GOLDEN_V2);
    EXPECT_EQ(journal_meta_block(golden_command(1)), GOLDEN_V1);
    EXPECT_EQ(journal_transform_block(700), GOLDEN_TRANSFORM);
    JournalCommand dsm;
    dsm.slba = 0x1000;
    dsm.op = 9;
    dsm.s0_pidx = 2;
    dsm.sl_pidx = 1;
    dsm.large_dsm = 1;
    dsm.large_nlb = 0x30;
    dsm.entry(0, 0).entry(1, 0);
    EXPECT_EQ(journal_meta_block(dsm), GOLDEN_LARGE_DSM);
}

template <typename Meta>
void expect_golden_fields(const Meta& m) {
    EXPECT_TRUE(dgjournal::has_signature(&m));
    EXPECT_EQ(m.ver, Meta::VERSION);
    EXPECT_EQ(m.failed_pd_mask, 0x4u);
    EXPECT_EQ(m.incomplete_pd_mask, 0x8u);
    EXPECT_EQ(m.slba, 0x123456789u);
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.pd_lba_off[i], i);
        EXPECT_EQ(m.pd_nlb[i], i + 1);
    }
    EXPECT_EQ(m.pd_idx[0], 3);
    EXPECT_EQ(m.pd_idx[3], 2);
    EXPECT_EQ(m.pdnr, 4u);
    EXPECT_EQ(m.ParityMsk, 0x8u);
    EXPECT_EQ(m.pd_csum[3], 0x5A);
    EXPECT_EQ(m.op, 1);
    EXPECT_EQ(m.s0_pidx, 0xFF);
    EXPECT_EQ(m.sl_pidx, 0xFF);
    EXPECT_EQ(m.large_dsm, 0);
    EXPECT_EQ(m.uncor_mask, 0x2u);
    EXPECT_EQ(m.vd_base_lba, 0x10000u);
}

TEST(JournalFormat, RecordsReadTheHandWrittenBlocks) {
    JournalMeta v2;
    std::memcpy(&v2, GOLDEN_V2.data(), sizeof(v2));
    expect_golden_fields(v2);
    JournalMetaV1 v1;
    std::memcpy(&v1, GOLDEN_V1.data(), sizeof(v1));
    expect_golden_fields(v1);
    // The copy-set check compares bytes 48 to 207 of version 2 and 32 to 191 of version 1.
    EXPECT_EQ(dgjournal::command_fields(v2) - reinterpret_cast<const uint8_t*>(&v2), 48);
    EXPECT_EQ(dgjournal::command_fields(v1) - reinterpret_cast<const uint8_t*>(&v1), 32);
    EXPECT_EQ(std::memcmp(dgjournal::command_fields(v2), dgjournal::command_fields(v1), dgjournal::CMD_FIELDS_BYTES),
              0);

    JournalMeta dsm;
    std::memcpy(&dsm, GOLDEN_LARGE_DSM.data(), sizeof(dsm));
    EXPECT_EQ(dsm.op, dgjournal::OP_DSM);
    EXPECT_EQ(dsm.s0_pidx, 2);
    EXPECT_EQ(dsm.sl_pidx, 1);
    EXPECT_EQ(dsm.large_dsm, 1);
    EXPECT_EQ(dgjournal::large_dsm_nlb(dsm), 0x30u);

    JournalMeta tf;
    std::memcpy(&tf, GOLDEN_TRANSFORM.data(), sizeof(tf));
    EXPECT_TRUE(dgjournal::has_signature(&tf));
    EXPECT_EQ(tf.transform_pos, 700u);
}

TEST(JournalFormat, SignatureIsTheWholeString) {
    std::string b = GOLDEN_V2;
    b[13] = ' ';  // "Qorin Journal " continues past the text
    EXPECT_FALSE(dgjournal::has_signature(b.data()));
    b = GOLDEN_V2;
    b[0] = 'q';
    EXPECT_FALSE(dgjournal::has_signature(b.data()));
    EXPECT_FALSE(dgjournal::has_signature(std::string(4096, '\0').data()));
}

TEST(JournalFormat, Geometry) {
    using namespace dgjournal;
    EXPECT_EQ(meta_offset(0x40000000, 0x7000000, 0), 0x40000000u + 0x20400000u);
    EXPECT_EQ(meta_offset(0x40000000, 0x7000000, 4095), 0x40000000u + 0x20400000u + 4095u * 4096);
    EXPECT_EQ(meta_offset(0x40000000, 0x7000000, 4096), 0x7000000u + 0x400000u);
    EXPECT_EQ(meta_offset(0x40000000, 0x7000000, 4127), 0x7000000u + 0x400000u + 31u * 4096);
    EXPECT_EQ(data_offset(0x40000000, 0x7000000, 3), 0x40000000u + 3u * 0x20000);
    EXPECT_EQ(data_offset(0x40000000, 0x7000000, 4097), 0x7000000u + 0x20000u);
    EXPECT_EQ(TRANSFORM_BLOCK_OFFSET, 0x420000u);
    EXPECT_EQ(MAIN_AREA_BLOCKS, 136224u);
}

// ---- Masks, mode and range ----

class JournalMaskTest : public DGTest {};

TEST_F(JournalMaskTest, MainMaskFollowsModeAndMembers) {
    constexpr uint32_t SPACE = qrapi::DGF_HAS_JOURNAL_SPACE;
    struct Case {
        qrapi::DriveGroupJournalMode jmode;
        std::vector<Member> list;
        uint32_t flags;
        uint64_t mask;
    } cases[] = {
        {qrapi::DGJ_DEGRADE_ONLY, {ON, ON, ON, ON}, SPACE, 0},
        {qrapi::DGJ_DEGRADE_ONLY, {ON, RB, ON, ON}, SPACE, 0xF},
        {qrapi::DGJ_DEGRADE_ONLY, {ON, MS, ON, ON}, SPACE, 0xD},
        {qrapi::DGJ_DEGRADE_ONLY, {ON, ON, ON, ON}, SPACE | qrapi::DGF_INIT, 0xF},
        {qrapi::DGJ_ALWAYS_ON, {ON, ON, ON, ON}, SPACE, 0xF},
        {qrapi::DGJ_ALWAYS_OFF, {ON, RB, ON, ON}, SPACE, 0},
        {qrapi::DGJ_ALWAYS_ON, {ON, ON, ON, ON}, 0, 0},
        {qrapi::DGJ_ALWAYS_ON, {ON, ON, ON, ON}, SPACE | qrapi::DGF_ZERO_INIT, 0},
    };
    for (const Case& c : cases) {
        QorinDriveGroup& g = build(qrapi::DGM_RAID5, c.list, c.flags);
        g.journal_mode = c.jmode;
        EXPECT_EQ(g.update_journal_pdmask(), c.mask) << c.jmode << " flags " << c.flags;
        EXPECT_EQ(g.active_journal_pdmask, c.mask);
    }
}

TEST_F(JournalMaskTest, RebuildMaskWhileABackgroundTaskRuns) {
    constexpr uint32_t SPACE = qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;
    QorinDriveGroup& g = build(qrapi::DGM_RAID6, {ON, ON, MS, ON, RB, ON}, SPACE);
    g.state = qrapi::DGS_OPTIMAL;
    EXPECT_EQ(g.update_rebuild_journal_pdmask(), 0u);
    for (auto st : {qrapi::DGS_INIT, qrapi::DGS_RESYNC, qrapi::DGS_RECOVERY}) {
        g.state = st;
        EXPECT_EQ(g.update_rebuild_journal_pdmask(), 0x3Bu) << st;
    }
    g.state = qrapi::DGS_OPTIMAL;
    g.flags |= qrapi::DGF_TRANSFORMING;
    EXPECT_EQ(g.update_rebuild_journal_pdmask(), 0x3Bu);
    EXPECT_EQ(g.active_rebuild_journal_pdmask, 0x3Bu);
    g.flags |= qrapi::DGF_ZERO_INIT;
    EXPECT_EQ(g.update_rebuild_journal_pdmask(), 0u);
    g.flags &= ~(qrapi::DGF_ZERO_INIT | SPACE);
    EXPECT_EQ(g.update_rebuild_journal_pdmask(), 0u);
}

TEST_F(JournalMaskTest, WipeRequestsGoToActiveJournalledDrives) {
    QorinDriveGroup& g = build(qrapi::DGM_RAID5, {ON, ON, MS, ON});
    for (const auto& pd : drives) {
        pd->journal_offset = 0x40000000;
        pd->state_dirty = false;
    }
    g.active_journal_pdmask = 0x6;          // members 1 and 2 (2 is MISSING)
    g.active_rebuild_journal_pdmask = 0x1;  // member 0
    g.mark_need_wipe_journal();
    const uint32_t marks = qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;
    for (size_t i = 0; i < drives.size(); ++i) {
        const bool asked = i == 0 || i == 1;
        EXPECT_EQ((drives[i]->flags & qrapi::PDF_WIPE_JOURNAL) != 0, asked) << i;
        EXPECT_EQ((drives[i]->transient_flags & marks) == marks, asked) << i;
        EXPECT_EQ(drives[i]->state_dirty, asked) << i;
    }
}

TEST_F(JournalMaskTest, JournalQueries) {
    QorinDriveGroup& g = build(qrapi::DGM_RAID5, {ON, ON, MS, ON});
    g.saved_journal_pdmask = 0x3;
    g.saved_rebuild_journal_pdmask = 0x4;
    EXPECT_TRUE(g.is_journal_active_pd(drives[0]->pd_id));
    EXPECT_TRUE(g.is_journal_active_pd(drives[1]->pd_id));
    EXPECT_FALSE(g.is_journal_active_pd(drives[2]->pd_id));
    EXPECT_FALSE(g.is_journal_active_pd(12345));
    EXPECT_FALSE(g.is_inactive_journal_pd(1));  // journalled but ONLINE
    EXPECT_TRUE(g.is_inactive_journal_pd(2));   // in the rebuild mask and MISSING
    EXPECT_FALSE(g.is_inactive_journal_pd(3));
    EXPECT_FALSE(g.is_inactive_journal_pd(-1));
    EXPECT_FALSE(g.is_inactive_journal_pd(40));
}

TEST_F(JournalMaskTest, JournalModeNeedsJournalSpace) {
    QorinDriveGroup& g = build(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.need_revalidate = false;
    g.set_journal_mode(qrapi::DGJ_ALWAYS_ON);
    EXPECT_EQ(g.journal_mode, qrapi::DGJ_ALWAYS_OFF);
    EXPECT_FALSE(g.need_revalidate);

    g.flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
    g.set_journal_mode(qrapi::DGJ_ALWAYS_ON);
    EXPECT_EQ(g.journal_mode, qrapi::DGJ_ALWAYS_ON);
    EXPECT_TRUE(g.need_revalidate);
    EXPECT_TRUE(g.ctlr->update_pending);
    EXPECT_EQ(stored().journal_mode(), qrapi::DGJ_ALWAYS_ON);
}

TEST_F(JournalMaskTest, JournalRangeIsTheMainArea) {
    QorinDriveGroup& g = build(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.journal_offset = 0x100000000;
    auto [total, ranges] = g.get_journal_range();
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(ranges.empty());
    g.flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
    std::tie(total, ranges) = g.get_journal_range();
    EXPECT_EQ(total, 136224u);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.begin()->first, 0x100000u);
    EXPECT_EQ(ranges.begin()->second, 136224u);
}

// ---- Replay ----

constexpr uint64_t JOFF = 0x40000000;           // the main journal, right after 1 GiB of member data
constexpr uint64_t MEMBER_SECTS = 1ull << 23;   // 4 GiB members
constexpr uint64_t MEMBER_DATA_BLOCKS = 262144;  // 1 GiB
constexpr int64_t TJ_REL = 0x3BDF000;

class JournalReplayTest : public DGTest {
protected:
    // A group with journal space over members in these states, its main journal saved for every
    // member, and a builder writing into their images.
    QorinDriveGroup& journal_group(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t flags = 0) {
        std::vector<std::shared_ptr<MemoryDrive>> pds;
        for (const Member& m : list)
            pds.push_back(make_memory_drive(*config, "nqn.test:j" + std::to_string(next_drive++), m.state, 0,
                                            MEMBER_SECTS));
        const unsigned parity = mode == qrapi::DGM_RAID6 ? 2 : 1;
        qrapi::DriveGroupConfig cfg = record(mode, (list.size() - parity) * MEMBER_DATA_BLOCKS);
        cfg.set_journal_mode(qrapi::DGJ_ALWAYS_ON);
        cfg.set_journal_offset(JOFF);
        cfg.set_journal_size(0x21420000);
        cfg.set_transform_journal_offset(TJ_REL);
        cfg.set_transform_journal_size(0x421000);
        QorinDriveGroup& g = build_from(
            cfg, pds, flags | qrapi::DGF_HAS_JOURNAL_SPACE | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE);
        for (const auto& pd : pds) {
            pd->journal_offset = JOFF;
            pd->transform_journal_offset = TJ_REL + MEMBER_SECTS * 512;
            pd->calls = {};
        }
        g.saved_journal_pdmask = (1ull << list.size()) - 1;
        jb = std::make_unique<JournalBuilder>(pds, JOFF, parity);
        settle();
        return g;
    }
    // A write of `nlb` blocks at `slba` on each of `data_members` (data filled with 0xD0 + member),
    // with a parity entry on `parity_member` whose check byte is logged.
    JournalCommand write_cmd(uint64_t slba, std::vector<uint8_t> data_members, uint8_t parity_member, uint8_t nlb,
                             std::map<uint32_t, std::string>& data) {
        JournalCommand c;
        c.slba = slba;
        for (uint8_t m : data_members) {
            c.entry(m, nlb);
            data[m] = journal_data(nlb, static_cast<uint8_t>(0xD0 + m), 0x01020300u + m);
        }
        c.entry(parity_member, nlb);
        c.parity_msk = 1u << parity_member;
        data[parity_member] = journal_data(nlb, 0xEE, 0x11223344);
        return c;
    }
    std::string image(size_t member, uint64_t lba, uint64_t nlb) {
        return drives[member]->image_at(lba * 4096, nlb * 4096);
    }
    int writes() {
        int n = 0;
        for (const auto& pd : drives) n += pd->calls[MemoryDrive::OP_WRITE] + pd->calls[MemoryDrive::OP_WRITE_UNCOR];
        return n;
    }
    bool wipe_marked(size_t member) { return (drives[member]->flags & qrapi::PDF_WIPE_JOURNAL) != 0; }
    void expect_corrupted(QorinDriveGroup& g) {
        EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_DG_JR_STARTED, TQ_RAID_DG_JR_CORRUPTED}));
        EXPECT_TRUE(g.flags & qrapi::DGF_RESYNC);
        EXPECT_EQ(g.saved_journal_pdmask | g.saved_rebuild_journal_pdmask | g.active_journal_pdmask |
                      g.active_rebuild_journal_pdmask,
                  0u);
        EXPECT_TRUE(stored().flags() & qrapi::DGF_RESYNC);
        EXPECT_EQ(stored().active_journal_pdmask(), 0u);
        EXPECT_TRUE(count_lines("DG0: journal corrupted. Fallback as DIRTY DG."));
        EXPECT_TRUE(count_lines(
            "Journal Replay for Drive Group 0 has been aborted due to inconsistency detected on journal."));
    }

    std::unique_ptr<JournalBuilder> jb;
};

TEST_F(JournalReplayTest, NothingSavedIsAnEmptyJournal) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.saved_journal_pdmask = 0;
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_TRUE(count_lines("DG0: Journal is empty."));
    EXPECT_TRUE(event_codes().empty());
    EXPECT_EQ(drives[0]->calls[MemoryDrive::OP_READ], 0);
    EXPECT_FALSE(wipe_marked(0));
}

TEST_F(JournalReplayTest, ReplaysWritesAndUncorrectablesInSlotOrder) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.active_journal_pdmask = 0xF;
    std::map<uint32_t, std::string> d0;
    // Slot 0: members 0 and 1 at block 100 with parity on 2; copy set (1 + 100) mod 4 = 1: 1, 2.
    jb->command(0, write_cmd(100, {0, 1}, 2, 2, d0), d0);
    // Slot 1 rewrites member 0's second block at 101 and marks member 3 uncorrectable; slot order
    // leaves slot 1's data on top.
    std::map<uint32_t, std::string> d1{{0, journal_data(1, 0x77)}};
    JournalCommand c1;
    c1.slba = 100;
    c1.entry(0, 1, 1).entry(3, 4, 0);
    c1.uncor_mask = 1u << 3;
    jb->command(1, c1, d1);
    // Slot 40 (second batch) on member 3 alone at block 262143, the last of the data area.
    std::map<uint32_t, std::string> d40{{3, journal_data(1, 0x55)}};
    JournalCommand c40;
    c40.slba = MEMBER_DATA_BLOCKS - 1;
    c40.entry(3, 1);
    jb->command(40, c40, d40);

    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(image(0, 100, 1), d0[0].substr(0, 4096));
    EXPECT_EQ(image(0, 101, 1), d1[0]);
    EXPECT_EQ(image(1, 100, 2), d0[1]);
    EXPECT_EQ(image(2, 100, 2), d0[2]);
    EXPECT_EQ(image(3, MEMBER_DATA_BLOCKS - 1, 1), d40[3]);
    EXPECT_EQ(drives[3]->uncor_ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{100 * 4096, 4 * 4096}}));
    EXPECT_EQ(writes(), 6);
    EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_JR_STARTED, {{"dg_id", "0"}}},
                            {TQ_RAID_DG_JR_DONE, {{"dg_id", "0"}, {"replaynr", "3"}}}}));
    EXPECT_TRUE(count_lines("DG0: Journal Replay complete. Entry replayed 3, skipped 0."));
    EXPECT_TRUE(count_lines("Journal Replay for Drive Group 0 has started."));
    EXPECT_TRUE(count_lines("Journal Replay for Drive Group 0 has been completed. Entry replayed 3."));
    EXPECT_EQ(g.saved_journal_pdmask, 0u);
    EXPECT_EQ(g.active_journal_pdmask, 0u);
    EXPECT_EQ(stored().active_journal_pdmask(), 0u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(wipe_marked(i)) << i;
    EXPECT_FALSE(g.flags & qrapi::DGF_RESYNC);
}

TEST_F(JournalReplayTest, AnEmptyJournalIsReadTwiceOnEveryCall) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    EXPECT_EQ(g.replay_journal(), 0);
    for (const auto& pd : drives) EXPECT_EQ(pd->calls[MemoryDrive::OP_READ], 2 * 128);
    EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_JR_STARTED, {{"dg_id", "0"}}},
                            {TQ_RAID_DG_JR_DONE, {{"dg_id", "0"}, {"replaynr", "0"}}}}));
    EXPECT_EQ(g.saved_journal_pdmask, 0u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(wipe_marked(i)) << i;

    // A later call (the group's state decided) scans again: the failure records may name a member
    // that came back since.
    journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}).state = qrapi::DGS_OFFLINE;
    EXPECT_EQ(group->replay_journal(), 0);
    for (const auto& pd : drives) EXPECT_EQ(pd->calls[MemoryDrive::OP_READ], 2 * 128);
}

TEST_F(JournalReplayTest, Raid6CopySetStartsAfterTheParity) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, ON, ON});
    EXPECT_EQ(jb->copy_set(10, 5), (std::vector<uint32_t>{1, 2, 3}));
    std::map<uint32_t, std::string> d;
    jb->command(10, write_cmd(5, {4, 5}, 0, 1, d), d);
    // Slot 11: its block on members 1 and 3 only, member 2 of the copy set lacks it.
    std::map<uint32_t, std::string> d11;
    const std::string b11 = journal_meta_block(write_cmd(5, {4}, 0, 1, d11));
    jb->put_meta(1, 11, b11);
    jb->put_meta(3, 11, b11);
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(image(4, 5, 1), d[4]);
    EXPECT_EQ(image(5, 5, 1), d[5]);
    EXPECT_EQ(image(0, 5, 1), d[0]);
    EXPECT_TRUE(count_lines("DG0: Journal Replay complete. Entry replayed 1, skipped 1."));
    EXPECT_TRUE(count_lines("PD" + std::to_string(drives[2]->pd_id) + ": RCMD[11] meta incomplete."));
}

TEST_F(JournalReplayTest, CopySetComparesExactlyTheCommandFields) {
    struct Case {
        uint64_t ver;
        size_t byte;  // changed on one copy
        bool skipped;
    } cases[] = {
        {2, 48, true},    // first byte of `slba`
        {2, 207, true},   // last byte of `vd_base_lba`
        {2, 40, false},   // reserved, before the command fields
        {2, 208, false},  // reserved, after them
        {1, 32, true},
        {1, 191, true},
        {1, 192, false},
    };
    for (const Case& c : cases) {
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
        std::map<uint32_t, std::string> d;
        JournalCommand cmd = write_cmd(100, {0}, 3, 1, d);
        cmd.ver = c.ver;
        jb->command(0, cmd, d);  // copy set 1, 2
        std::string other = drives[1]->image_at(jb->meta_offset(1, 0), 4096);
        other[c.byte] ^= 0x40;
        jb->put_meta(2, 0, other);
        // Slot 1 is whole: the replay goes on after a skipped slot.
        std::map<uint32_t, std::string> d1;
        JournalCommand next = write_cmd(200, {1}, 3, 1, d1);
        next.ver = c.ver;
        jb->command(1, next, d1);
        ASSERT_EQ(g.replay_journal(), 0) << c.ver << "/" << c.byte;
        EXPECT_EQ(image(0, 100, 1) == d[0], !c.skipped) << c.ver << "/" << c.byte;
        EXPECT_EQ(image(1, 200, 1), d1[1]) << c.ver << "/" << c.byte;
        EXPECT_EQ(count_lines(std::string("Entry replayed ") + (c.skipped ? "1, skipped 1." : "2, skipped 0.")), 1u)
            << c.ver << "/" << c.byte;
    }
}

TEST_F(JournalReplayTest, VersionOneJournalIsReadInItsLayout) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(0x1234, {1, 2}, 0, 3, d);
    cmd.ver = 1;
    jb->command(7, cmd, d);
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_TRUE(count_lines("DG0 found journal version 1"));
    for (uint32_t m : {0u, 1u, 2u}) EXPECT_EQ(image(m, 0x1234, 3), d[m]) << m;
    EXPECT_EQ(g.journal_version, 0u);
}

TEST_F(JournalReplayTest, VersionFoundByTheFirstScanServesLaterCalls) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, MS});
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(64, {1}, 0, 1, d);
    cmd.ver = 1;
    jb->command(3, cmd, d);
    EXPECT_EQ(g.replay_journal(), -ENODEV);
    EXPECT_EQ(g.journal_version, 1u);
    g.state = qrapi::DGS_OFFLINE;
    drives[3]->state = qrapi::PDS_ONLINE;
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(image(1, 64, 1), d[1]);

    // A later call holds the layout an earlier one found: a block of another makes the journal
    // unusable.
    QorinDriveGroup& h = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    h.state = qrapi::DGS_OFFLINE;
    h.journal_version = 2;
    jb->command(3, cmd, d);
    EXPECT_EQ(h.replay_journal(), -ENODATA);
    EXPECT_EQ(writes(), 0);
}

TEST_F(JournalReplayTest, UnsupportedOrMixedVersionsCorruptTheJournal) {
    for (bool mixed : {false, true}) {
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
        std::map<uint32_t, std::string> d;
        JournalCommand cmd = write_cmd(8, {1}, 0, 1, d);
        cmd.ver = mixed ? 2 : 3;
        jb->command(0, cmd, d);
        cmd.ver = 1;
        if (mixed) jb->command(1, cmd, d);
        EXPECT_EQ(g.replay_journal(), -ENODATA);
        EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_DG_JR_CORRUPTED}));
        EXPECT_TRUE(count_lines(mixed ? "DG0: Mismatch journal versions" : "DG0: Found not support journal version 3"));
        EXPECT_TRUE(g.flags & qrapi::DGF_RESYNC);
        EXPECT_EQ(g.saved_journal_pdmask, 0u);
        EXPECT_TRUE(wipe_marked(0));
        EXPECT_EQ(writes(), 0);
    }
}

TEST_F(JournalReplayTest, ParityCheckByteMismatchCorruptsTheJournal) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(8, {1}, 0, 1, d);
    jb->command(0, cmd, d);
    d[0][2] ^= 1;  // the logged parity no longer matches its check byte
    jb->put_data(0, 0, d[0]);
    EXPECT_EQ(g.replay_journal(), -ENODATA);
    expect_corrupted(g);
    EXPECT_TRUE(count_lines("DG0/PD" + drives[0]->pdid_str + " journal data check sum failed."));
    EXPECT_EQ(writes(), 0);
}

TEST_F(JournalReplayTest, WaitsForJournalledMembersThatAreNotActive) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, MS, ON, MS, ON, ON});
    std::map<uint32_t, std::string> d;
    jb->command(0, write_cmd(8, {2}, 0, 1, d), d);
    EXPECT_EQ(g.replay_journal(), -ENODEV);
    const std::string ids = std::to_string(drives[1]->pd_id) + "," + std::to_string(drives[3]->pd_id);
    EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_JR_WAITED, {{"dg_id", "0"}, {"pd_ids", ids}}}}));
    EXPECT_EQ(g.saved_journal_pdmask, 0x3Fu);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(drives[2]->calls[MemoryDrive::OP_READ], 128);  // the scan only

    // One member back: the other alone is named.
    settle();
    g.state = qrapi::DGS_OFFLINE;
    drives[1]->state = qrapi::PDS_ONLINE;
    EXPECT_EQ(g.replay_journal(), -ENODEV);
    EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_JR_WAITED, {{"dg_id", "0"}, {"pd_ids", std::to_string(drives[3]->pd_id)}}}}));
}

TEST_F(JournalReplayTest, TooManyUnavailableMembersKeepTheMasks) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.saved_journal_pdmask = 0x3;
    EXPECT_EQ(g.replay_journal(), -EIO);
    EXPECT_TRUE(count_lines("DG0: Too much unavailable PD count = 2. Unable to do journal replay or startup RAID. "
                            "pdmaks=0x3"));
    EXPECT_TRUE(event_codes().empty());
    EXPECT_EQ(g.saved_journal_pdmask, 0x3u);
}

TEST_F(JournalReplayTest, ZeroInitialisedGroupDropsItsJournal) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON}, qrapi::DGF_ZERO_INIT);
    g.saved_rebuild_journal_pdmask = 0xF;
    std::map<uint32_t, std::string> d;
    jb->command(0, write_cmd(8, {1}, 0, 1, d), d);
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(g.saved_journal_pdmask | g.saved_rebuild_journal_pdmask, 0u);
    EXPECT_TRUE(event_codes().empty());
    EXPECT_EQ(writes(), 0);
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(wipe_marked(i));
}

TEST_F(JournalReplayTest, InitialisingGroupWithMembersOutsideTheJournal) {
    struct Case {
        uint64_t mask;
        const char* line;
        bool resync;
    } cases[] = {
        {0x3E, "DG0: INIT -> RESYNC.", true},
        {0x3C, "DG0: INIT -> Degrade.", false},
    };
    for (const Case& c : cases) {
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, ON, ON}, qrapi::DGF_INIT);
        g.saved_journal_pdmask = c.mask;
        EXPECT_EQ(g.replay_journal(), 0);
        EXPECT_FALSE(g.flags & qrapi::DGF_INIT);
        EXPECT_EQ((g.flags & qrapi::DGF_RESYNC) != 0, c.resync);
        EXPECT_FALSE(stored().flags() & qrapi::DGF_INIT);
        EXPECT_EQ((stored().flags() & qrapi::DGF_RESYNC) != 0, c.resync);
        EXPECT_TRUE(count_lines(c.line)) << c.line;
    }
}

TEST_F(JournalReplayTest, CopybackDestinationReceivesTheSourcesEntries) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    auto dst = make_memory_drive(*config, "nqn.test:dst", qrapi::PDS_REBUILD, 0, MEMBER_SECTS);
    g.copyback = CopybackTask{true, drives[1], dst, false};
    std::map<uint32_t, std::string> d;
    jb->command(0, write_cmd(300, {1, 2}, 0, 2, d), d);
    JournalCommand u;
    u.slba = 400;
    u.entry(1, 3);
    u.uncor_mask = 1u << 1;
    std::map<uint32_t, std::string> none;
    jb->command(1, u, none);
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(dst->image_at(300 * 4096, 2 * 4096), d[1]);
    EXPECT_EQ(image(1, 300, 2), d[1]);
    EXPECT_EQ(dst->uncor_ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{400 * 4096, 3 * 4096}}));
    EXPECT_EQ(dst->calls[MemoryDrive::OP_WRITE], 1);  // member 2's data stays off it
}

// Fields no engine writes, one per row: the journal is corrupted and nothing is written.
TEST_F(JournalReplayTest, UnusableBlocksCorruptTheJournal) {
    struct Case {
        const char* what;
        void (*spoil)(JournalCommand&);
    } cases[] = {
        {"33 entries", [](JournalCommand& c) { c.pdnr = 33; }},
        {"member index 4 of 4", [](JournalCommand& c) { c.entry(4, 1); }},
        {"member named twice", [](JournalCommand& c) { c.pd_idx[c.pdnr++] = c.pd_idx[0]; }},
        {"33 blocks of data", [](JournalCommand& c) { c.pd_nlb[c.pd_idx[0]] = 33; }},
        {"large count on a write", [](JournalCommand& c) { c.large_dsm = 1, c.large_nlb = 1; }},
        {"end past the data area", [](JournalCommand& c) { c.slba = MEMBER_DATA_BLOCKS - 1; }},
        {"offset past the data area", [](JournalCommand& c) { c.slba = MEMBER_DATA_BLOCKS - 2, c.pd_lba_off[1] = 1; }},
        {"start wrapping around", [](JournalCommand& c) { c.slba = ~0ull - 1, c.pd_lba_off[1] = 4; }},
        {"deallocation's first parity member", [](JournalCommand& c) { c.op = 9, c.s0_pidx = 4; }},
        {"deallocation's last parity member", [](JournalCommand& c) { c.op = 9, c.sl_pidx = 200; }},
    };
    for (const Case& c : cases) {
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
        std::map<uint32_t, std::string> d;
        JournalCommand cmd = write_cmd(100, {1}, 0, 2, d);
        cmd.parity_msk = 0;
        c.spoil(cmd);
        jb->command(0, cmd, d);
        EXPECT_EQ(g.replay_journal(), -ENODATA) << c.what;
        expect_corrupted(g);
        EXPECT_EQ(writes(), 0) << c.what;
        EXPECT_EQ(count_lines("unusable journal entry"), 1u) << c.what;
    }
}

// A member whose I/O fails without leaving service: the pass restarts 8 times, then the journal is
// given up rather than retried for ever under the state lock.
TEST_F(JournalReplayTest, FailuresThatKeepRepeatingEndInTheCorruptedPath) {
    for (auto op : {MemoryDrive::OP_READ, MemoryDrive::OP_WRITE}) {
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
        std::map<uint32_t, std::string> d;
        jb->command(0, write_cmd(8, {2}, 0, 1, d), d);
        drives[2]->fail_rc[op] = -EIO;
        EXPECT_EQ(g.replay_journal(), -ENODATA) << op;
        EXPECT_TRUE(count_lines("DG0: journal replay restarted too often")) << op;
        EXPECT_EQ(drives[2]->calls[op], 9) << op;
        EXPECT_TRUE(g.flags & qrapi::DGF_RESYNC) << op;
        EXPECT_EQ(event_codes().back(), TQ_RAID_DG_JR_CORRUPTED) << op;
    }
}

// A member that leaves service during the call has its later I/O skipped by the drive layer with
// success: the replay must not use the untouched buffer, and waits for the member instead.
TEST_F(JournalReplayTest, MemberLeavingServiceMidCallIsWaitedFor) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    std::map<uint32_t, std::string> d;
    jb->command(0, write_cmd(8, {2}, 0, 1, d), d);  // copy set 1, 2
    int reads = 0;
    MemoryDrive& gone = *drives[2];
    // The first read of the replay pass (after the 128 of the scan) finds the drive gone.
    gone.on_op = [&](MemoryDrive::Op op) {
        if (op == MemoryDrive::OP_READ && ++reads == 129) gone.state = qrapi::PDS_MISSING;
    };
    EXPECT_EQ(g.replay_journal(), -ENODEV);
    EXPECT_EQ(events().back(), (std::pair<uint64_t, Keys>{TQ_RAID_DG_JR_WAITED,
                                                          {{"dg_id", "0"}, {"pd_ids", std::to_string(gone.pd_id)}}}));
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(g.saved_journal_pdmask, 0xFu);
}

TEST_F(JournalReplayTest, RebuildJournalAloneIsReadFromTheTransformJournalArea) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.saved_journal_pdmask = 0;
    g.saved_rebuild_journal_pdmask = 0xF;
    // A main-journal slot is not looked at.
    std::map<uint32_t, std::string> dm;
    jb->command(0, write_cmd(8, {2}, 0, 1, dm), dm);
    // Slot 4097: copy set 0, 1; the check byte of parity member 3 is tested against the rebuild mask.
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(0x2000, {2}, 3, 4, d);
    cmd.op = 2;
    jb->command(4097, cmd, d);
    EXPECT_EQ(jb->copy_set(4097, 0x2000), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(jb->data_offset(2, 4097), drives[2]->transform_journal_offset + 0x20000);
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(image(2, 0x2000, 4), d[2]);
    EXPECT_EQ(image(3, 0x2000, 4), d[3]);
    EXPECT_TRUE(image(2, 8, 1).find_first_not_of('\0') == std::string::npos);
    EXPECT_TRUE(count_lines("Entry replayed 1, skipped 0."));
    EXPECT_EQ(g.saved_rebuild_journal_pdmask, 0u);

    // A wrong check byte of the parity member fails the journal here too.
    QorinDriveGroup& h = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    h.saved_journal_pdmask = 0;
    h.saved_rebuild_journal_pdmask = 0xF;
    jb->command(4097, cmd, d);
    d[3][0] ^= 1;
    jb->put_data(3, 4097, d[3]);
    EXPECT_EQ(h.replay_journal(), -ENODATA);
}

TEST_F(JournalReplayTest, MembersReportedFailedLeaveTheJournal) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, MS, ON});
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(8, {0}, 1, 1, d);
    cmd.failed_pd_mask = (1u << 3) | (1u << 4);
    cmd.incomplete_pd_mask = 1u << 5;
    jb->command(0, cmd, d);
    // Member 4 is MISSING: it leaves the mask without being failed, is not waited for, and is marked
    // to be rebuilt, as writes went on without it.
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_EQ(image(0, 8, 1), d[0]);
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_DG_JR_STARTED, TQ_RAID_DG_JR_DONE}));
    auto failed_calls = [&](size_t m) {
        const auto& recorded = static_cast<TestDrive&>(*drives[m]).calls;
        return std::count(recorded.begin(), recorded.end(), "hot_removed 2");
    };
    EXPECT_EQ(failed_calls(3), 1);
    EXPECT_EQ(failed_calls(4), 0);
    EXPECT_TRUE(drives[4]->flags & qrapi::PDF_DEGRADED);
    EXPECT_FALSE(drives[4]->flags & qrapi::PDF_ERROR);
    for (size_t m : {3, 4})
        EXPECT_TRUE(count_lines("DG0/PD" + drives[m]->pdid_str + "(Inst:" + std::to_string(drives[m]->instance) +
                                ") fail reported by Journal."));
    EXPECT_TRUE(count_lines("DG0/PD" + drives[5]->pdid_str + "(Inst:" + std::to_string(drives[5]->instance) +
                            ") incomplete reported by Journal."));
}

// The engine's record of a member failure the daemon had not confirmed (a retired slot signed with
// the failed members and no command) fails that member at the replay and replays nothing.
TEST_F(JournalReplayTest, AFailureRecordWithoutACommandFailsItsMember) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    JournalCommand record;
    record.slba = 8;
    record.op = 0;
    record.failed_pd_mask = 1u << 2;
    jb->command(5, record, {});
    const std::string before = image(0, 8, 1);
    EXPECT_EQ(g.replay_journal(), 0);
    const auto& recorded = static_cast<TestDrive&>(*drives[2]).calls;
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "hot_removed 2"), 1);
    EXPECT_TRUE(count_lines("DG0/PD" + drives[2]->pdid_str + "(Inst:" + std::to_string(drives[2]->instance) +
                            ") fail reported by Journal."));
    EXPECT_EQ(image(0, 8, 1), before);
}

// After the start (the group went out and came back), the failure records still count: a member the
// engine wrote without, marked good by the operator since and in service again, is rebuilt (not
// failed a second time) and leaves the journal, so the entries kept for this replay, which it never
// received, are replayed onto the others rather than passed by for its missing copy.
TEST_F(JournalReplayTest, ALaterReplayRebuildsAMemberTheRecordsNameAndReplaysWithoutIt) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID6, {ON, ON, ON, ON, RB});
    g.state = qrapi::DGS_OFFLINE;
    g.journal_version = 2;
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(3, {2}, 1, 1, d);  // copy set 0, 1, 2
    cmd.failed_pd_mask = 1u << 0;
    jb->command(0, cmd, d);
    ASSERT_EQ(jb->copy_set(0, 3), (std::vector<uint32_t>{0, 1, 2}));
    jb->put_meta(0, 0, std::string(4096, '\0'));  // member 0 was out when the entry was signed
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_TRUE(count_lines("Entry replayed 1, skipped 0."));
    EXPECT_EQ(image(1, 3, 1), d[1]);
    EXPECT_EQ(image(2, 3, 1), d[2]);
    const auto& recorded = static_cast<TestDrive&>(*drives[0]).calls;
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "hot_removed 2"), 0);
    EXPECT_TRUE(drives[0]->flags & qrapi::PDF_DEGRADED);
    EXPECT_FALSE(drives[0]->flags & qrapi::PDF_ERROR);
    EXPECT_TRUE(count_lines("DG0/PD" + drives[0]->pdid_str + "(Inst:" + std::to_string(drives[0]->instance) +
                            ") fail reported by Journal."));
}

// A member the scan fails leaves service at once, and both journals: the same call replays without
// it, from the other copies of each block.
TEST_F(JournalReplayTest, MemberFailedByTheScanTakesNoFurtherPart) {
    QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
    g.saved_rebuild_journal_pdmask = 0xF;
    drives[1]->real_removal = true;
    std::map<uint32_t, std::string> d;
    JournalCommand cmd = write_cmd(100, {0}, 3, 1, d);  // copy set 1, 2
    cmd.failed_pd_mask = 1u << 1;
    jb->command(0, cmd, d);
    EXPECT_EQ(g.replay_journal(), 0);
    EXPECT_TRUE(drives[1]->flags & qrapi::PDF_ERROR);
    EXPECT_FALSE(ActivePDState(drives[1]->state));
    EXPECT_EQ(image(0, 100, 1), d[0]);
    EXPECT_EQ(image(3, 100, 1), d[3]);
    EXPECT_TRUE(count_lines("Entry replayed 1, skipped 0."));
    EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_READ], 129);  // the scan's batches only
    EXPECT_EQ(g.saved_rebuild_journal_pdmask, 0u);
}

// Members known failed and marked to be rebuilt when the replay runs are rebuilt whatever their
// journal holds: the flags the last run stored, or the engine's word that the start took from the
// shared page (the last daemon died before it made the failure durable) and the group judged, drive
// there or gone since. They leave the journal without being waited for and the replay goes onto the
// others; so does a missing member marked to be rebuilt once a copy holds its loss (until then a
// start without the file would trust it, and the replay waits, saying so). Only a member that may
// come back is waited for: a missing one, or a failed one that kept its records (by the start's
// judgement, or as the last run stored it). More members out than the parity still stops the replay.
TEST_F(JournalReplayTest, FailedMembersAreLeftOutAndOnlyMissingOnesAreWaitedFor) {
    constexpr uint32_t FAILED = qrapi::PDF_USED | qrapi::PDF_ERROR | qrapi::PDF_DEGRADED;
    constexpr uint32_t FAILED_KEPT = qrapi::PDF_USED | qrapi::PDF_ERROR;
    enum How { LIVE, STORED_FAILED, STORED_KEPT, FAILED_AT_START, FAILED_AND_GONE, GONE, GONE_REBUILT,
               GONE_REBUILT_ON_NO_COPY };
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        std::vector<How> members;
        int rc;
        std::vector<size_t> waited;
    } cases[] = {
        {"stored and at the start", qrapi::DGM_RAID6, {LIVE, STORED_FAILED, LIVE, FAILED_AT_START, LIVE, LIVE}, 0, {}},
        {"failed and gone", qrapi::DGM_RAID5, {LIVE, LIVE, FAILED_AND_GONE, LIVE}, 0, {}},
        {"gone beside a failed one", qrapi::DGM_RAID6, {LIVE, GONE, LIVE, STORED_FAILED, LIVE, LIVE}, -ENODEV, {1}},
        {"more failed than the parity", qrapi::DGM_RAID5, {STORED_FAILED, LIVE, STORED_FAILED, LIVE}, -EIO, {}},
        {"failed at the start beyond the parity", qrapi::DGM_RAID5, {STORED_FAILED, LIVE, FAILED_AT_START, LIVE},
         -ENODEV, {2}},
        {"stored as kept", qrapi::DGM_RAID5, {LIVE, STORED_KEPT, LIVE, LIVE}, -ENODEV, {1}},
        {"gone to be rebuilt, its loss on a copy", qrapi::DGM_RAID6, {LIVE, GONE_REBUILT, LIVE, LIVE, LIVE, LIVE}, 0,
         {}},
        {"gone to be rebuilt, its loss on no copy", qrapi::DGM_RAID5, {LIVE, GONE_REBUILT_ON_NO_COPY, LIVE, LIVE},
         -ENODEV, {1}},
    };
    for (const Case& c : cases) {
        std::vector<Member> list;
        for (How h : c.members) list.push_back(h == LIVE || h == STORED_FAILED || h == STORED_KEPT || h == FAILED_AT_START ? ON : MS);
        QorinDriveGroup& g = journal_group(c.mode, list);
        // Slot 0 writes members 0 and 1 with parity on 2 (the copy set starts after the parity).
        std::map<uint32_t, std::string> d;
        jb->command(0, write_cmd(8, {0, 1}, 2, 1, d), d);
        for (size_t m = 0; m < c.members.size(); ++m) {
            MemoryDrive& pd = *drives[m];
            switch (c.members[m]) {
            case STORED_FAILED:
            case STORED_KEPT:
                pd.flags |= c.members[m] == STORED_FAILED ? FAILED : FAILED_KEPT;
                pd.state = qrapi::PDS_FAILED;
                break;
            case FAILED_AND_GONE:
                pd.flags |= FAILED;
                break;
            case GONE_REBUILT_ON_NO_COPY:
                g.losses_on_no_copy.insert(pd.guid);
                [[fallthrough]];
            case GONE_REBUILT:
                pd.flags |= qrapi::PDF_USED | qrapi::PDF_DEGRADED;
                break;
            case FAILED_AT_START:
                pd.flags |= qrapi::PDF_USED;
                pd.init_instance = static_cast<int>(m) + 1;
                qorin_ipc_report_pd_state(&page, pd.init_instance, qrapi::PDS_FAILED);
                pd.fake = true;  // brought up without reading its metadata
                pd.init_drive(QorinPhysicalDrive::PDCM_LOAD, true);
                pd.fake = false;
                EXPECT_EQ(pd.state, qrapi::PDS_FAILED) << c.name;
                break;
            default:
                continue;
            }
            pd.calls = {};
        }
        // As the start does once the group is made.
        g.judge_reported_losses();
        uint64_t left_out = 0;
        for (size_t m = 0; m < c.members.size(); ++m)
            if ((drives[m]->flags & FAILED) == FAILED || c.members[m] == GONE_REBUILT) left_out |= 1ull << m;
        settle();
        const uint64_t all = (1ull << c.members.size()) - 1;
        EXPECT_EQ(g.replay_journal(), c.rc) << c.name;
        const bool on_no_copy = std::count(c.members.begin(), c.members.end(), GONE_REBUILT_ON_NO_COPY) != 0;
        EXPECT_EQ(g.waits_for_loss_record != nullptr, on_no_copy) << c.name;
        for (size_t m = 0; m < c.members.size(); ++m) {
            if (!((left_out >> m) & 1)) continue;
            EXPECT_EQ(drives[m]->calls[MemoryDrive::OP_READ] + drives[m]->calls[MemoryDrive::OP_WRITE], 0)
                << c.name << " " << m;
            const char* why = c.members[m] == GONE_REBUILT ? " is to be rebuilt" : " has failed";
            EXPECT_EQ(count_lines("DG0: Journal participated PD" + drives[m]->pdid_str + why + ". Replaying without it."),
                      1u)
                << c.name << " " << m;
        }
        if (c.rc == 0) {
            EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                                    {TQ_RAID_DG_JR_STARTED, {{"dg_id", "0"}}},
                                    {TQ_RAID_DG_JR_DONE, {{"dg_id", "0"}, {"replaynr", "1"}}}}))
                << c.name;
            for (uint32_t m : {0u, 1u, 2u}) {
                if ((left_out >> m) & 1) continue;
                EXPECT_TRUE(image(m, 8, 1) == d[m]) << c.name << " " << m;
            }
            EXPECT_EQ(g.saved_journal_pdmask | g.saved_rebuild_journal_pdmask, 0u) << c.name;
            continue;
        }
        std::string ids;
        for (size_t m : c.waited) {
            if (!ids.empty()) ids += ',';
            ids += std::to_string(drives[m]->pd_id);
        }
        if (c.waited.empty()) {
            EXPECT_TRUE(event_codes().empty()) << c.name;
        } else {
            EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                                    {TQ_RAID_DG_JR_WAITED, {{"dg_id", "0"}, {"pd_ids", ids}}}}))
                << c.name;
        }
        EXPECT_EQ(g.saved_journal_pdmask, all & ~left_out) << c.name;
        EXPECT_EQ(writes(), 0) << c.name;
    }
}

// The replay as the commit runs it: before the group's state is decided; a corrupted journal lets
// the group start, with a resync.
TEST_F(JournalReplayTest, RevalidationReplaysBeforeTheGroupStarts) {
    for (bool spoil : {false, true}) {
        QorinDriveGroup& g = journal_group(qrapi::DGM_RAID5, {ON, ON, ON, ON});
        g.ctlr->paused = true;
        std::map<uint32_t, std::string> d;
        JournalCommand cmd = write_cmd(100, {0, 1}, 2, 1, d);
        if (spoil) cmd.pdnr = 40;
        jb->command(0, cmd, d);
        EXPECT_FALSE(g.revalidate_state({{0, g.ctlr}})) << spoil;
        end_commit();
        EXPECT_EQ(g.saved_journal_pdmask, 0u) << spoil;
        EXPECT_EQ(g.state, spoil ? qrapi::DGS_RESYNC : qrapi::DGS_OPTIMAL) << spoil;
        EXPECT_EQ(image(1, 100, 1) == d[1], !spoil) << spoil;
        for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(wipe_marked(i)) << spoil << i;
    }
}

}  // namespace
}  // namespace dg_test
