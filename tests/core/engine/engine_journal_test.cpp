// The write-hole journal: its on-disk format byte for byte, and the engine's RAID 5/6 writes with
// the journal on, cut by a power loss after every member write (volatile caches on). The members'
// durable contents are then handed to the management daemon's drive group, whose journal replay
// runs over them, and every stripe must be consistent, every block old or new, and an acknowledged
// write wholly there. The background tasks' cuts go the same way through the rebuild journal.
#include "core/engine/gf_parity.h"
#include "core/engine/journal_meta.h"
#include "core/engine/raid_layout.h"
#include "server/config/event_types.h"
#include "tests/server/dg/dg_fixture.h"
#include "tests/support/sim_engine_machine.h"
#include "tests/support/test_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;

TEST(JournalFormat, SlotGeometry) {
    struct Case {
        uint64_t area;
        uint32_t slot;
        uint64_t data, meta;
    } cases[] = {
        {1000, 0, 1000, 1000 + 0x20400},
        {1000, 4095, 1000 + 4095 * 32, 1000 + 0x20400 + 4095},
        {50, 4096, 50, 50 + 0x400},                // rebuild journal: its own area per member
        {50, 4127, 50 + 31 * 32, 50 + 0x400 + 31},
        {50, 4128, 50 + 32 * 32, 50 + 0x420},      // the transform block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        if (c.slot != JRNL_TRANSFORM_SLOT) {
            EXPECT_EQ(jrnl_data_block(c.area, c.slot), c.data);
        }
        EXPECT_EQ(jrnl_meta_block(c.area, c.slot), c.meta);
    }
    // The main area holds 4128 metadata blocks after 4128 data slots.
    EXPECT_EQ(JRNL_MAIN_META + 4128, JRNL_MAIN_AREA_BLOCKS);
    EXPECT_EQ(JRNL_MAIN_META, 4128u * 32);
}

TEST(JournalFormat, CopySets) {
    struct Case {
        uint32_t slot;
        uint64_t slba;
        unsigned n, npar;
        uint32_t members;
    } cases[] = {
        {7, 5, 6, 2, 0b1110},     // RAID 6: members 1, 2, 3
        {7, 0, 4, 1, 0b0110},     // RAID 5: members 1, 2
        {7, 3, 4, 1, 0b0011},     // wraps round: members 0, 1
        {4100, 9, 6, 2, 0b0111},  // rebuild slots: members 0..P
    };
    for (const Case& c : cases) EXPECT_EQ(jrnl_copy_set(c.slot, c.slba, c.n, c.npar), c.members) << c.slba;
}

TEST(JournalFormat, MetadataBlockByteForByte) {
    JournalEntry e;
    e.slba = 0x0102030405060708ull;
    for (unsigned m = 0; m < 32; ++m) {
        e.pd_lba_off[m] = static_cast<uint8_t>(m);
        e.pd_nlb[m] = static_cast<uint8_t>(32 - m);
        e.pd_idx[m] = static_cast<uint8_t>(31 - m);
        e.pd_csum[m] = static_cast<uint8_t>(0x80 | m);
    }
    e.pdnr = 32;
    e.parity_msk = 0x00000006;
    e.op = JRNL_OP_DSM;
    e.s0_pidx = 2;
    e.sl_pidx = 4;
    e.uncor_mask = 0x10;
    e.vd_base_lba = 0x1122334455667788ull;
    std::vector<uint8_t> b(BLOCK, 0xee);
    jrnl_meta_fill(b.data(), e, 0xa5a5a5a5u, 0x5a5a5a5au);

    EXPECT_EQ(std::memcmp(b.data(), "Qorin Journal\0\0\0", 16), 0);
    EXPECT_EQ(le_get<uint64_t>(&b[16]), 2u);
    EXPECT_EQ(le_get<uint32_t>(&b[24]), 0xa5a5a5a5u);
    EXPECT_EQ(le_get<uint32_t>(&b[28]), 0x5a5a5a5au);
    EXPECT_EQ(le_get<uint64_t>(&b[32]), 0u);  // transform position: only in the transform block
    EXPECT_EQ(le_get<uint64_t>(&b[40]), 0u);
    EXPECT_EQ(le_get<uint64_t>(&b[48]), e.slba);
    for (unsigned m = 0; m < 32; ++m) {
        EXPECT_EQ(b[56 + m], m);
        EXPECT_EQ(b[88 + m], 32 - m);
        EXPECT_EQ(b[120 + m], 31 - m);
        EXPECT_EQ(b[160 + m], 0x80 | m);
    }
    EXPECT_EQ(le_get<uint32_t>(&b[152]), 32u);
    EXPECT_EQ(le_get<uint32_t>(&b[156]), 6u);
    EXPECT_EQ(b[192], 9);
    EXPECT_EQ(b[193], 2);
    EXPECT_EQ(b[194], 4);
    EXPECT_EQ(b[195], 0);
    EXPECT_EQ(le_get<uint32_t>(&b[196]), 0x10u);
    EXPECT_EQ(le_get<uint64_t>(&b[200]), e.vd_base_lba);
    for (size_t i = 208; i < BLOCK; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_TRUE(jrnl_signed(b.data()));

    // A large deallocation: one u32 count in the first bytes of pd_nlb, no data.
    e.large_dsm = 1;
    e.large_nlb = 0x00012345;
    jrnl_meta_fill(b.data(), e, 0, 0);
    EXPECT_EQ(le_get<uint32_t>(&b[88]), 0x00012345u);
    EXPECT_EQ(b[92], 32 - 4);
    EXPECT_EQ(b[195], 1);

    // The replay reads the signature as a NUL-terminated string.
    b[13] = 'X';
    EXPECT_FALSE(jrnl_signed(b.data()));
    b[13] = 0;
    b[12] = 0;
    EXPECT_FALSE(jrnl_signed(b.data()));

    jrnl_transform_fill(b.data(), 0x4242);
    EXPECT_TRUE(jrnl_signed(b.data()));
    EXPECT_EQ(le_get<uint64_t>(&b[32]), 0x4242u);
}

// Deallocation entries: per member one run of whole strips; the parity of the first row (and of
// the last, for two rows or more) is written from the logged data, the rest deallocated.
TEST(JournalFormat, DeallocationEntries) {
    constexpr uint32_t M0 = 1, M1 = 2, M2 = 4, M3 = 8, M4 = 16, M5 = 32;
    struct Case {
        const char* name;
        unsigned n, npar, S;
        std::vector<JrnlDsmRow> rows;
        bool fits;
        uint64_t slba;
        uint8_t s0, sl;
        std::vector<std::pair<unsigned, std::pair<uint8_t, uint8_t>>> runs;  // member: offset, blocks
    };
    const Case cases[] = {
        // RAID 5 of four, row 7 (P on 3): data members 0 and 1 deallocated, member 2 keeps its data.
        {"one_partial_row", 4, 1, 1, {{7, 3, M3, M0 | M1}}, true, 7, 3, 0xff, {{0, {0, 1}}, {1, {0, 1}}, {3, {0, 1}}}},
        // RAID 6 of six, strips of 4: the end of row 5 (P 5, Q 0) and the start of row 6 (P 0,
        // Q 1). Member 0 is Q of the first row and P of the last (both strips logged), member 1
        // only in the last row, member 4 only in the first.
        {"two_partial_rows_raid6", 6, 2, 4,
         {{5, 5, M5 | M0, M2 | M3 | M4}, {6, 0, M0 | M1, M2 | M3}}, true, 20, 5, 0,
         {{0, {0, 8}}, {1, {4, 4}}, {2, {0, 8}}, {3, {0, 8}}, {4, {0, 4}}, {5, {0, 4}}}},
        // A whole row between the ends deallocates every member.
        {"whole_row_between", 4, 1, 1,
         {{0, 0, M0, M2 | M3}, {1, 1, 0, M0 | M1 | M2 | M3}, {2, 2, M2, M3}}, true, 0, 0, 2,
         {{0, {0, 2}}, {1, {1, 1}}, {2, {0, 3}}, {3, {0, 3}}}},
        // The first row written nowhere (its parity member is gone): nothing logged for it.
        {"first_row_without_parity", 3, 1, 1, {{4, 1, 0, M0 | M2}, {5, 2, M2, M0}}, true, 4, 0xff, 2,
         {{0, {0, 2}}, {2, {0, 2}}}},
        // Parity rewritten in an inner row, or a member left out of one: no entry holds that.
        {"parity_inside", 3, 1, 1, {{0, 0, M0, M1}, {1, 1, M1, M0}, {2, 2, M2, M0}}, false, 0, 0, 0, {}},
        {"gap_in_a_run", 4, 1, 1, {{0, 0, M0, M1}, {1, 1, 0, M0 | M2 | M3}, {2, 2, M2, M1}}, false, 0, 0, 0, {}},
        // Longer than a slot: 3 rows of 16-block strips.
        {"beyond_a_slot", 3, 1, 16, {{0, 0, M0, M1}, {1, 1, 0, M0 | M1 | M2}, {2, 2, M2, M0}}, false, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalEntry e;
        ASSERT_EQ(jrnl_dsm_entry(c.rows.data(), static_cast<unsigned>(c.rows.size()), c.n, c.npar, c.S, &e), c.fits);
        if (!c.fits) continue;
        EXPECT_EQ(e.op, JRNL_OP_DSM);
        EXPECT_EQ(e.slba, c.slba);
        EXPECT_EQ(e.s0_pidx, c.s0);
        EXPECT_EQ(e.sl_pidx, c.sl);
        ASSERT_EQ(e.pdnr, c.runs.size());
        for (size_t j = 0; j < c.runs.size(); ++j) {
            const unsigned m = c.runs[j].first;
            EXPECT_EQ(e.pd_idx[j], m);
            EXPECT_EQ(e.pd_lba_off[m], c.runs[j].second.first) << "member " << m;
            EXPECT_EQ(e.pd_nlb[m], c.runs[j].second.second) << "member " << m;
        }
    }
    // Whole rows on every member: one count, no data, no partial stripe.
    JournalEntry e;
    jrnl_large_dsm_entry(96, 0x12340, M0 | M1 | M3, &e);
    std::vector<uint8_t> b(BLOCK);
    jrnl_meta_fill(b.data(), e, 0, 0);
    EXPECT_EQ(b[JM_OP], JRNL_OP_DSM);
    EXPECT_EQ(b[JM_LARGE_DSM], 1);
    EXPECT_EQ(le_get<uint32_t>(&b[JM_PD_NLB]), 0x12340u);
    EXPECT_EQ(le_get<uint64_t>(&b[JM_SLBA]), 96u);
    EXPECT_EQ(le_get<uint32_t>(&b[JM_PDNR]), 3u);
    EXPECT_EQ(b[JM_PD_IDX + 2], 3);
    EXPECT_EQ(b[JM_S0_PIDX], 0xff);
    EXPECT_EQ(b[JM_SL_PIDX], 0xff);
}

// ---- the engine's writes under power cuts ----

constexpr uint64_t STRIPES = 256;
constexpr uint64_t JOURNAL = 1024;  // member block of the main journal

// The members' durable contents as files, kept open past the machine's end.
struct Members {
    std::vector<int> fds;
    ~Members() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<uint8_t> read(size_t m, uint64_t blk, uint64_t n) const {
        std::vector<uint8_t> v(n * BLOCK);
        EXPECT_EQ(::pread(fds[m], v.data(), v.size(), static_cast<off_t>(blk * BLOCK)), static_cast<ssize_t>(v.size()));
        return v;
    }
    void write(size_t m, uint64_t blk, const uint8_t* d, uint64_t n) const {
        EXPECT_EQ(::pwrite(fds[m], d, n * BLOCK, static_cast<off_t>(blk * BLOCK)), static_cast<ssize_t>(n * BLOCK));
    }
    // Keeps drive i's backing file open past the machine's end: its durable contents.
    void keep(SimEngineMachine& machine, size_t i) {
        const int fd = ::open(machine.drives->drive(i).storage().path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
};

// The management daemon after the restart: a drive group whose members are memory drives holding
// the cut members' durable contents, and its journal replay over them.
class ManagementReplay : public dg_test::DGTest {
public:
    ManagementReplay() { SetUp(); }
    ~ManagementReplay() override { TearDown(); }
    void TestBody() override {}

    // Copies every written block of `mem`'s members into the drives of a `mode` group of `stripes`
    // stripes whose whole journal is saved, and replays it. The replay's result; *replayed: the
    // entries it reports replayed.
    // With `tj_area` (member m's transform-journal area, in blocks) only the rebuild journal is saved.
    int replay(const Members& mem, qrapi::DriveGroupMode mode, uint64_t stripes, int* replayed,
               uint64_t (*tj_area)(unsigned) = nullptr) {
        const auto pds = make_members(std::vector<dg_test::Member>(mem.fds.size(), dg_test::ON));
        for (size_t m = 0; m < pds.size(); ++m) copy_written(mem.fds[m], *pds[m]);
        const uint64_t data = mem.fds.size() - (mode == qrapi::DGM_RAID6 ? 2 : 1);
        qrapi::DriveGroupConfig cfg = record(mode, stripes * data);
        cfg.set_journal_mode(qrapi::DGJ_ALWAYS_ON);
        cfg.set_journal_offset(JOURNAL * BLOCK);
        cfg.set_journal_size(JRNL_MAIN_AREA_BLOCKS * BLOCK);
        QorinDriveGroup& g = build_from(
            cfg, pds, qrapi::DGF_HAS_JOURNAL_SPACE | (tj_area ? uint32_t{qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE} : 0u), true);
        for (unsigned m = 0; m < pds.size(); ++m) {
            pds[m]->journal_offset = JOURNAL * BLOCK;
            if (tj_area) pds[m]->transform_journal_offset = tj_area(m) * BLOCK;
        }
        (tj_area ? g.saved_rebuild_journal_pdmask : g.saved_journal_pdmask) = (1ull << pds.size()) - 1;
        settle();
        const int rc = g.replay_journal();
        *replayed = -1;
        for (const auto& [code, keys] : events())
            if (code == TQ_RAID_DG_JR_DONE) *replayed = std::stoi(keys.at("replaynr"));
        EXPECT_FALSE(g.flags & qrapi::DGF_RESYNC) << "the replay found the journal corrupted";
        return rc;
    }
    std::vector<uint8_t> read(size_t m, uint64_t blk, uint64_t n) const {
        const std::string s = drives[m]->image_at(blk * BLOCK, n * BLOCK);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

private:
    // The file's non-zero blocks into the drive's image (the rest reads as zeros there too).
    static void copy_written(int fd, MemoryDrive& pd) {
        std::vector<char> buf(256 * BLOCK);
        for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0; at = ::lseek(fd, at, SEEK_DATA)) {
            const off_t end = ::lseek(fd, at, SEEK_HOLE);
            ASSERT_GT(end, at);
            for (; at < end;) {
                const ssize_t got = ::pread(fd, buf.data(), std::min<off_t>(end - at, static_cast<off_t>(buf.size())), at);
                ASSERT_GT(got, 0);
                for (ssize_t b = 0; b < got; b += static_cast<ssize_t>(BLOCK)) {
                    const char* p = &buf[static_cast<size_t>(b)];
                    const size_t len = std::min<size_t>(BLOCK, static_cast<size_t>(got - b));
                    if (std::any_of(p, p + len, [](char c) { return c != 0; }))
                        pd.write_image(static_cast<uint64_t>(at + b), std::string(p, len));
                }
                at += got;
            }
        }
    }
};

// Stripe `s` as the replayed drives hold it, a block per member, its parity checked.
std::vector<std::vector<uint8_t>> replayed_stripe(const ManagementReplay& daemon, const RaidGeom& g, uint64_t s) {
    const unsigned x = raid_rotation(g, s, nullptr, 0);
    std::vector<std::vector<uint8_t>> blk(g.n);
    for (unsigned m = 0; m < g.n; ++m) blk[m] = daemon.read(m, s, 1);
    std::vector<const uint64_t*> data(g.D);
    for (unsigned j = 0; j < g.D; ++j)
        data[j] = reinterpret_cast<const uint64_t*>(blk[raid_data_member(g, x, j)].data());
    std::vector<uint64_t> p(GF_PAGE_WORDS), q(GF_PAGE_WORDS);
    gf_pq(p.data(), g.npar == 2 ? q.data() : nullptr, data.data(), g.D);
    EXPECT_EQ(std::memcmp(p.data(), blk[raid_p_member(g, x)].data(), BLOCK), 0) << "P of stripe " << s;
    if (g.npar == 2) {
        EXPECT_EQ(std::memcmp(q.data(), blk[raid_q_member(g, x)].data(), BLOCK), 0) << "Q of stripe " << s;
    }
    return blk;
}

// A RAID 5 group of four with the main journal, on the machine's first four drives.
void bring_up_journaled_raid5(SimEngineMachine& machine, uint64_t pd_timeout_sec = 1) {
    machine.drives_config.drive_bytes = 1ull << 30;
    ASSERT_TRUE(machine.start_engine(4, 5, 3, pd_timeout_sec));
    SimGroupLayout layout;
    layout.mode = qrapi::DGM_RAID5;
    layout.drives = {0, 1, 2, 3};
    layout.stripes = STRIPES;
    layout.journal_lba_off = JOURNAL;
    ASSERT_EQ(machine.bring_up(layout), 0);
}

struct CutCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    uint64_t first, blocks;  // the VD write (or deallocation) that the power cut interrupts
    bool dealloc = false;
    std::vector<int64_t> cuts = {};  // the power cuts to try; empty: after every write until one completes
};

using JournalCutTest = testing::TestWithParam<CutCase>;
// Journaled groups on 1-GiB drives, their space reserved in full: up to five drives a test.
QORIN_TEST_DISK("*/JournalCutTest.*", 5 * (1ull << 30));
QORIN_TEST_DISK("JournalEngineTest.*", 5 * (1ull << 30));

TEST_P(JournalCutTest, EveryCutReplaysToConsistentStripes) {
    const CutCase& c = GetParam();
    const uint64_t vd_first = c.first, vd_blocks = c.blocks;
    std::mt19937_64 rng(87);
    std::vector<uint8_t> before(64 * BLOCK), after(vd_blocks * BLOCK);
    for (auto& b : before) b = static_cast<uint8_t>(rng());
    if (!c.dealloc)
        for (auto& b : after) b = static_cast<uint8_t>(rng());
    bool completed = false, acked = false, any_replayed = false;
    std::vector<int64_t> cuts = c.cuts;
    if (cuts.empty())
        for (int64_t i = 1; i <= 40; ++i) cuts.push_back(i);
    for (size_t at = 0; at < cuts.size() && !completed; ++at) {
        const int64_t cut = cuts[at];
        SCOPED_TRACE("power cut at write " + std::to_string(cut));
        std::vector<size_t> set;
        Members mem;
        RaidGeom g{};
        {
            SimEngineMachine machine;
            machine.drives_config.drive_bytes = 1ull << 30;  // room for the journal
            ASSERT_TRUE(machine.start_engine(c.members, 5, 3, 1));
            SimGroupLayout layout;
            layout.mode = c.mode;
            for (int i = 0; i < c.members; ++i) {
                layout.drives.push_back(static_cast<size_t>(i));
                layout.vwc_on[static_cast<size_t>(i)] = true;
            }
            layout.stripes = STRIPES;
            layout.journal_lba_off = JOURNAL;
            layout.dsm_max_nlb = 64;
            ASSERT_EQ(machine.bring_up(layout), 0);
            ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, before.size(), before.data()), 0);
            set = layout.drives;
            machine.drives->power_cut(set, cut);
            acked = machine.io(0, 0, c.dealloc ? BlockOp::discard : BlockOp::write, vd_first * BLOCK, after.size(),
                               c.dealloc ? nullptr : after.data()) == 0;
            // The cut drives stop answering: their commands time out and the engine fails them.
            bool cut_off = false;
            for (size_t i : set) cut_off = cut_off || machine.pd_state(i) != 0;
            completed = acked && !cut_off;
            for (size_t i : set) ASSERT_NO_FATAL_FAILURE(mem.keep(machine, i));
            ASSERT_TRUE(raid_geom_make(static_cast<uint8_t>(c.mode), static_cast<unsigned>(c.members), 0,
                                       STRIPES * (c.members - (c.mode == qrapi::DGM_RAID6 ? 2 : 1)), &g));
        }  // the durable state is read once the drives and the engine are gone
        ManagementReplay daemon;
        int replayed = -1;
        ASSERT_EQ(daemon.replay(mem, c.mode, STRIPES, &replayed), 0);
        ASSERT_GE(replayed, 0);
        any_replayed = any_replayed || replayed > 0;
        if (completed) {
            EXPECT_EQ(replayed, 0) << "a completed write leaves no signed slot";
        }

        // Every block of the first rows old or new; with a replayed slot all new; stripes consistent.
        const uint64_t rows = 64 / g.D;
        bool all_new = true, all_old = true;
        for (uint64_t s = 0; s < rows; ++s) {
            const unsigned x = raid_rotation(g, s, nullptr, 0);
            const std::vector<std::vector<uint8_t>> blk = replayed_stripe(daemon, g, s);
            for (unsigned j = 0; j < g.D; ++j) {
                const uint64_t gb = raid_group_block(g, s, j);
                const uint8_t* got = blk[raid_data_member(g, x, j)].data();
                const bool was = std::memcmp(got, &before[gb * BLOCK], BLOCK) == 0;
                const bool in = gb >= vd_first && gb < vd_first + vd_blocks;
                const bool now = in && std::memcmp(got, &after[(gb - vd_first) * BLOCK], BLOCK) == 0;
                ASSERT_TRUE(was || now) << "group block " << gb;
                if (in) {
                    all_new = all_new && now;
                    all_old = all_old && was;
                }
            }
        }
        // An acknowledged write is there whole; otherwise the stripes hold the old data or the new
        // (a deallocation of several entries may stop between two of them).
        EXPECT_TRUE(all_new || (!acked && (all_old || c.dealloc)));
    }
    EXPECT_TRUE(completed) << "the write never ran to its end";
    EXPECT_TRUE(any_replayed) << "no cut left a signed entry to replay";
}

// Journaled writes of every size over strips of four blocks read back, and leave every slot retired.
TEST(JournalEngineTest, WritesWithStripsReadBackAndRetireEverySlot) {
    SimEngineMachine machine;
    machine.drives_config.drive_bytes = 1ull << 30;
    ASSERT_TRUE(machine.start_engine(5));
    SimGroupLayout layout;
    layout.mode = qrapi::DGM_RAID6;
    layout.drives = {0, 1, 2, 3, 4};
    layout.strip_shift = 2;
    layout.stripes = STRIPES;
    layout.journal_lba_off = JOURNAL;
    layout.vwc_on = {{0, true}, {2, true}};
    ASSERT_EQ(machine.bring_up(layout), 0);
    std::vector<uint8_t> model(machine.vd_bytes(0, 0), 0);
    const uint64_t blocks = model.size() / BLOCK;
    std::mt19937_64 rng(5);
    for (uint64_t len : {1, 2, 5, 12, 13, 40, 100, 300}) {
        const uint64_t off = rng() % (blocks - len + 1);
        std::vector<uint8_t> d(len * BLOCK);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, off * BLOCK, d.size(), d.data()), 0) << off << "+" << len;
        std::memcpy(&model[off * BLOCK], d.data(), d.size());
    }
    std::vector<uint8_t> back(model.size());
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 0, back.size(), back.data()), 0);
    EXPECT_EQ(back, model);
    for (size_t m = 0; m < layout.drives.size(); ++m) {
        std::vector<uint8_t> meta(JRNL_MAIN_SLOTS * BLOCK);
        const int fd = machine.drives->drive(m).storage().fd();
        ASSERT_EQ(::pread(fd, meta.data(), meta.size(), static_cast<off_t>((JOURNAL + JRNL_MAIN_META) * BLOCK)),
                  static_cast<ssize_t>(meta.size()));
        for (uint32_t slot = 0; slot < JRNL_MAIN_SLOTS; ++slot)
            ASSERT_FALSE(jrnl_signed(&meta[slot * BLOCK])) << "member " << m << " slot " << slot;
    }
    // The writes went through the journal: the first block of some slot holds logged data.
    bool logged = false;
    std::vector<uint8_t> first(BLOCK);
    const int fd = machine.drives->drive(0).storage().fd();
    for (uint32_t slot = 0; slot < JRNL_MAIN_SLOTS && !logged; ++slot) {
        ASSERT_EQ(::pread(fd, first.data(), BLOCK, static_cast<off_t>(jrnl_data_block(JOURNAL, slot) * BLOCK)),
                  static_cast<ssize_t>(BLOCK));
        logged = first != std::vector<uint8_t>(BLOCK, 0);
    }
    EXPECT_TRUE(logged);
}

// A signed metadata block on a member: where it lies, the failed members it records and the number
// of members its command writes.
struct SignedBlock {
    size_t member;
    uint32_t slot;
    uint32_t failed, pdnr;
    bool operator==(const SignedBlock&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SignedBlock& b) {
    return os << "{member " << b.member << " slot " << b.slot << " failed " << b.failed << " pdnr " << b.pdnr << "}";
}

// The signed blocks of the main journal on members 0 .. n-1.
std::vector<SignedBlock> signed_blocks(SimEngineMachine& machine, size_t n) {
    std::vector<SignedBlock> found;
    std::vector<uint8_t> meta(JRNL_MAIN_SLOTS * BLOCK);
    for (size_t m = 0; m < n; ++m) {
        const int fd = machine.drives->drive(m).storage().fd();
        EXPECT_EQ(::pread(fd, meta.data(), meta.size(), static_cast<off_t>((JOURNAL + JRNL_MAIN_META) * BLOCK)),
                  static_cast<ssize_t>(meta.size()));
        for (uint32_t slot = 0; slot < JRNL_MAIN_SLOTS; ++slot) {
            const uint8_t* blk = &meta[slot * BLOCK];
            if (jrnl_signed(blk))
                found.push_back({m, slot, le_get<uint32_t>(blk + JM_FAILED), le_get<uint32_t>(blk + JM_PDNR)});
        }
    }
    return found;
}

// While a member's failure is not confirmed durable, every signed journal block records it, so a
// crash before the host made it durable still fails the member at the replay: a journaled write's
// own entry while it writes in place, then the record its slot retires into (signed, the failed
// member's bit, no command). The write itself waits for the confirmation.
TEST(JournalEngineTest, AnUnconfirmedFailureLeavesItsRecordInTheRetiredSlot) {
    using namespace std::chrono_literals;
    SimEngineMachine machine;
    // The in-place write held below must not time its member out.
    ASSERT_NO_FATAL_FAILURE(bring_up_journaled_raid5(machine, 30));
    machine.confirm_failures = false;
    machine.drives->remove_drive(3);
    for (int i = 0; i < 3000 && machine.pd_state(3) != qrapi::PDS_MISSING; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(machine.pd_state(3), qrapi::PDS_MISSING);
    // Group blocks 7..9 lie on member 0 at member blocks 2 and 3: that in-place write waits, so the
    // entry, signed on every member before it, stays put while it is read.
    NvmeQueueController& q0 = *machine.drives->queues(0);
    const uint64_t paused = q0.paused();
    machine.drives->drive(0).faults().pause_io(IoPause{0x01, 0, JOURNAL * BLOCK});
    std::vector<uint8_t> d(3 * BLOCK, 0x5c);
    auto held = std::async(std::launch::async, [&] { return machine.io(0, 0, BlockOp::write, 7 * BLOCK, d.size(), d.data()); });
    for (int i = 0; i < 30000 && q0.paused() == paused; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(q0.paused(), paused) << "the write never reached its in-place round";
    const std::vector<SignedBlock> entry = signed_blocks(machine, 3);
    EXPECT_EQ(entry.size(), 3u) << "every member the write reaches holds its entry";
    for (const SignedBlock& b : entry) {
        EXPECT_EQ(b.failed, 1u << 3) << "member " << b.member << " slot " << b.slot;
        EXPECT_EQ(b.pdnr, 3u) << "member " << b.member << " slot " << b.slot << ": the write's entry, members 0..2";
    }
    machine.drives->drive(0).faults().resume_io();

    // The retire round writes the record member after member: the slot is judged once no member
    // holds the entry any more.
    auto retired = [&](const std::vector<SignedBlock>& now) {
        return now.size() == entry.size() &&
               std::all_of(now.begin(), now.end(), [](const SignedBlock& b) { return b.pdnr == 0; });
    };
    std::vector<SignedBlock> record;
    const auto until = std::chrono::steady_clock::now() + 10s;  // hang guard, well within the write's hold
    while (!retired(record = signed_blocks(machine, 3)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    std::vector<SignedBlock> expected = entry;
    for (SignedBlock& b : expected) b.pdnr = 0;
    EXPECT_EQ(record, expected) << "the record, on every member that held the entry";
    EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout) << "acknowledged before the failure was durable";
    machine.confirm_failure(3);
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(held.get(), 0);
    std::vector<uint8_t> back(d.size());
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 7 * BLOCK, back.size(), back.data()), 0);
    EXPECT_EQ(back, d);
}

// Beside a rebuilding member, a write fault on the member a journaled write logs its new blocks to
// loses the group's last in-sync copy: the write cannot stand, so nothing of it goes in place and
// no entry is left signed. Once the member is back, the replay finds nothing to write and every
// stripe holds its old contents, whole, whether the lost member was in the entry's copy set (a
// replay would pass a copy it lacks by, its stripe torn) or not (a replay would write its stale
// logged data).
TEST(JournalEngineTest, AWriteCutShortByTheLastInSyncCopysLossLeavesItsStripesWhole) {
    using namespace std::chrono_literals;
    Members mem;
    RaidGeom g{};
    std::vector<uint8_t> before(64 * BLOCK);
    std::mt19937_64 rng(11);
    for (auto& b : before) b = static_cast<uint8_t>(rng());
    {
        SimEngineMachine machine;
        ASSERT_NO_FATAL_FAILURE(bring_up_journaled_raid5(machine));
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, before.size(), before.data()), 0);
        // Member 3 rebuilds (its blocks hold the data all the same, so every stripe checks).
        ASSERT_EQ(machine.pause_group(0), 0);
        machine.groups.at(0).pd_state = {{3, qrapi::PDS_REBUILD}};
        machine.groups.at(0).rebuild_pos = {{3, 0}};
        ASSERT_EQ(machine.resume_group(0), 0);
        machine.drives->drive(0).faults().fail_always(0x01, 0x4280);  // write fault, DNR
        // Group block 5 lies on member 0 in stripe 1 (copy set 2, 3), block 7 in stripe 2 (copy set
        // 3, 0).
        for (const uint64_t gb : {5, 7}) {
            std::vector<uint8_t> d(BLOCK, static_cast<uint8_t>(gb));
            EXPECT_NE(machine.io(0, 0, BlockOp::write, gb * BLOCK, BLOCK, d.data()), 0) << "group block " << gb;
        }
        machine.drives->drive(0).faults().fail_always(0x01, 0);
        for (size_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(mem.keep(machine, i));
        ASSERT_TRUE(raid_geom_make(static_cast<uint8_t>(qrapi::DGM_RAID5), 4, 0, STRIPES * 3, &g));
    }
    ManagementReplay daemon;
    int replayed = -1;
    ASSERT_EQ(daemon.replay(mem, qrapi::DGM_RAID5, STRIPES, &replayed), 0);
    EXPECT_EQ(replayed, 0);
    for (uint64_t s = 0; s < 64 / g.D; ++s) {
        const unsigned x = raid_rotation(g, s, nullptr, 0);
        const std::vector<std::vector<uint8_t>> blk = replayed_stripe(daemon, g, s);
        for (unsigned j = 0; j < g.D; ++j) {
            const uint64_t gb = raid_group_block(g, s, j);
            EXPECT_EQ(std::memcmp(blk[raid_data_member(g, x, j)].data(), &before[gb * BLOCK], BLOCK), 0)
                << "group block " << gb;
        }
    }
}

// ---- the rebuild journal ----

// Member m's transform-journal area: each member its own, so an entry read from the wrong area
// shows.
uint64_t tj_area(unsigned m) { return 2048 + 1536 * m; }

struct TaskCutCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    unsigned members;
    int target;          // the member rebuilt; -1: a resync rewrites every stripe's parity
    int64_t writes;      // the power goes after this many member writes
    int replayed;        // slots the replay applies
    uint64_t rebuilt;    // leading stripes that hold the task's result after the replay
};

// A background task with the rebuild journal on, one unit in flight, volatile caches on every
// member, cut by a power loss after a given member write. The replay of the durable contents
// leaves every stripe wholly as the task found it or wholly as the task leaves it, exactly the
// leading `rebuilt` stripes done, and no slot replayed that the engine had begun to retire.
using TaskCutTest = testing::TestWithParam<TaskCutCase>;
QORIN_TEST_DISK("*/TaskCutTest.*", 5 * (1ull << 30));

TEST_P(TaskCutTest, ReplayLeavesEveryStripeOldOrDone) {
    const TaskCutCase& c = GetParam();
    constexpr uint64_t B = 12;
    const unsigned n = c.members;
    Members mem;
    std::vector<std::vector<uint8_t>> done(n), found(n);  // what the task leaves, and finds
    RaidGeom g{};
    ASSERT_TRUE(raid_geom_make(static_cast<uint8_t>(c.mode), n, 0, B * (n - (c.mode == qrapi::DGM_RAID6 ? 2 : 1)), &g));
    {
        SimEngineMachine machine;
        machine.drives_config.drive_bytes = 1ull << 30;  // room for the areas
        ASSERT_TRUE(machine.start_engine(static_cast<int>(n), 5, 3, 1));
        SimGroupLayout layout;
        layout.mode = c.mode;
        for (unsigned m = 0; m < n; ++m) {
            layout.drives.push_back(m);
            layout.vwc_on[m] = true;
            layout.tj_lba_off[m] = tj_area(m);
        }
        layout.stripes = B;
        layout.rebuild_journal = true;
        layout.rebuild_speed = qrapi::RBS_LOW;
        ASSERT_EQ(machine.bring_up(layout), 0);
        auto data = random_pattern(machine.vd_bytes(0, 0), 87);
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, data.size(), data.data()), 0);
        ASSERT_EQ(machine.pause_group(0), 0);
        const auto junk = random_pattern(B * BLOCK, 5);
        for (unsigned m = 0; m < n; ++m) {
            ASSERT_NO_FATAL_FAILURE(mem.keep(machine, m));
            done[m] = found[m] = mem.read(m, 0, B);
        }
        SimGroupLayout& gs = machine.groups.at(0);
        if (c.target >= 0) {  // a fresh drive
            found[static_cast<size_t>(c.target)] = junk;
            gs.state = qrapi::DGS_RECOVERY;
            gs.pd_state[static_cast<size_t>(c.target)] = qrapi::PDS_REBUILD;
            gs.rebuild_pos[static_cast<size_t>(c.target)] = 0;
        } else {  // parity never written
            for (uint64_t s = 0; s < B; ++s) {
                const unsigned x = raid_rotation(g, s, nullptr, 0);
                for (unsigned q = 0; q < g.npar; ++q) {
                    const unsigned m = q == 0 ? raid_p_member(g, x) : raid_q_member(g, x);
                    std::memcpy(&found[m][s * BLOCK], &junk[(s * 2 + q) % B * BLOCK], BLOCK);
                }
            }
            gs.state = qrapi::DGS_RESYNC;
            gs.sync_pos = 0;
        }
        for (unsigned m = 0; m < n; ++m) mem.write(m, 0, found[m].data(), B);
        machine.drives->power_cut(gs.drives, c.writes);
        ASSERT_EQ(machine.resume_group(0), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!machine.drives->drive(0).faults().snapshot().power->cut.load() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }  // the durable state is read once the drives and the engine are gone
    ManagementReplay daemon;
    int replayed = -1;
    ASSERT_EQ(daemon.replay(mem, c.mode, B, &replayed, tj_area), 0);
    EXPECT_EQ(replayed, c.replayed);
    std::vector<std::vector<uint8_t>> now(n);
    for (unsigned m = 0; m < n; ++m) now[m] = daemon.read(m, 0, B);
    uint64_t rebuilt = 0;
    bool prefix = true;
    for (uint64_t s = 0; s < B; ++s) {
        bool is_done = true, is_found = true;
        for (unsigned m = 0; m < n; ++m) {
            is_done = is_done && std::memcmp(&now[m][s * BLOCK], &done[m][s * BLOCK], BLOCK) == 0;
            is_found = is_found && std::memcmp(&now[m][s * BLOCK], &found[m][s * BLOCK], BLOCK) == 0;
        }
        EXPECT_TRUE(is_done || is_found) << "stripe " << s << " torn";
        prefix = prefix && is_done;
        if (prefix) ++rebuilt;
        if (!prefix) {
            EXPECT_TRUE(is_found) << "stripe " << s << " done past the first stripe not done";
        }
    }
    EXPECT_EQ(rebuilt, c.rebuilt) << "stripes done";
}

// RAID 5 rebuild of member 2, a unit of six stripes: logged data on 2 (write 1), metadata on 0, 1
// (the copy set) and 2 (2-4), the rebuilt blocks (5), the retire on 0, 1 and 2 (6-8); with part
// of the retire on the medium no copy set is whole, so only durable in-place writes leave the
// unit done. RAID 5 resync of four members, units of five stripes whose parity rotates: a section
// of stripes 0-3 (logged data, metadata, parity, retire on every member: writes 1-16), then
// stripe 4 (member 0, with metadata on 0 and 1: 17-19). RAID 6 resync of five members: stripes
// 0-3 in one section (logged data 1-5, metadata 6-10).
INSTANTIATE_TEST_SUITE_P(
    Tasks, TaskCutTest,
    testing::Values(TaskCutCase{"rebuild_signed_not_in_place", qrapi::DGM_RAID5, 3, 2, 4, 1, 6},
                    TaskCutCase{"rebuild_part_of_the_retire", qrapi::DGM_RAID5, 3, 2, 7, 0, 6},
                    TaskCutCase{"resync_second_section_signed", qrapi::DGM_RAID5, 4, -1, 19, 1, 5},
                    TaskCutCase{"resync_raid6_signed", qrapi::DGM_RAID6, 5, -1, 10, 1, 4}),
    [](const testing::TestParamInfo<TaskCutCase>& i) { return std::string(i.param.name); });

// Deallocations (deallocated blocks read as zeros), cut at chosen writes (each cut costs a PD
// time-out): RAID 6 of five, the ends of rows 1 and 2 in one entry: logged parity of members 1, 2
// (two strips) and 3 (writes 1-4), metadata on every member (5-9), parity in place (10-12), retire
// (13-17). RAID 5 of four, a partial first row (writes 1-10), whole rows 2-6 in one entry without
// data (metadata 11-14, deallocation, retire 15-18), a partial last row (19-26).
INSTANTIATE_TEST_SUITE_P(Writes, JournalCutTest,
                         testing::Values(CutCase{"raid5_read_modify_write", qrapi::DGM_RAID5, 4, 4, 1},
                                         CutCase{"raid6_full_stripe", qrapi::DGM_RAID6, 5, 6, 3},
                                         CutCase{"raid6_dealloc_two_partial_rows", qrapi::DGM_RAID6, 5, 4, 4, true,
                                                 {2, 7, 9, 11, 15, 1000}},
                                         CutCase{"raid5_dealloc_partial_ends", qrapi::DGM_RAID5, 4, 4, 19, true,
                                                 {14, 17, 1000}}),
                         [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

}  // namespace
