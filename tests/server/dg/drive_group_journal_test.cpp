// The drive-group journal: its records against blocks written by hand from the format's table, the
// journal PD masks and the journal's range, and the replay on memory-backed members.
#include "server/dg/dg_journal_meta.h"

#include "tests/server/dg/dg_fixture.h"
#include "tests/support/journal_builder.h"

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
}  // namespace dg_test
