// The transform of a VD left in the legacy parity rotation, on the CPU backend. The test plays
// the management daemon: it marks the VD, sends its namespace table and the legacy offsets with the
// transformed position it learnt, relaunches, and after a power cut replays the rebuild journal and
// the transform block the way the daemon's replay reads them.
#include "core/engine/gf_parity.h"
#include "core/engine/journal_meta.h"
#include "core/engine/raid_layout.h"
#include "core/engine/task_select.h"
#include "tests/core/engine_status_vars.h"
#include "tests/support/sim_engine_machine.h"
#include "tests/support/test_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;
constexpr uint64_t STRIPES = 1024;

// Member m's transform-journal area: each its own.
uint64_t tj_area(unsigned m) { return 4096 + 2048 * m; }

unsigned data_members(qrapi::DriveGroupMode mode, unsigned n) {
    return mode == qrapi::DGM_RAID6 ? n - 2 : n - 1;
}

// VD 0 in the legacy rotation: its first range needs no move (offset and VD-relative start agree
// modulo the member count for 3 and 5 members), its second does. VD 1 lies in the current rotation.
// With `low`, VD 0's second range lies lower in the group (from stripe 0) than in the VD (from
// stripe 256), so its journal base wraps below zero, and its first range sits at the group's end
// (for 3 members only).
SimGroupLayout legacy_group(qrapi::DriveGroupMode mode, unsigned n, unsigned strip_shift, bool low = false) {
    SimGroupLayout g;
    g.mode = mode;
    for (unsigned m = 0; m < n; ++m) {
        g.drives.push_back(m);
        g.tj_lba_off[m] = tj_area(m);
    }
    g.stripes = STRIPES;
    g.strip_shift = strip_shift;
    g.rebuild_journal = true;
    SimVdSpec legacy{0, {{0, 256}, {512, 256}}};
    SimVdSpec current{1, {{256, 256}, {768, 256}}};
    if (low) {
        legacy.ranges = {{768, 256}, {0, 256}};
        current.ranges = {{256, 256}, {512, 256}};
    }
    legacy.need_transform = true;
    g.vds = {legacy, current};
    return g;
}

RaidGeom geom_of(const SimGroupLayout& g) {
    const unsigned n = static_cast<unsigned>(g.drives.size());
    RaidGeom rg;
    raid_geom_make(static_cast<uint8_t>(g.mode), n, g.strip_shift, g.stripes * data_members(g.mode, n), &rg);
    return rg;
}

// The engine's view of the legacy table the daemon sends for `g`.
std::vector<LegacyOffsetEntry> legacy_entries(const SimGroupLayout& g) {
    std::vector<LegacyOffsetEntry> lo;
    const qrapi::DGLegacyOffsetList list = sim_legacy_offsets(g);
    for (const auto& e : list.offsets())
        lo.push_back(LegacyOffsetEntry{e.sg_idx(), e.sg_idx() + e.sg_len(), e.pq_off(), 0, e.tf_off()});
    return lo;
}

// The members' blocks as `n` images of the first `blocks` member blocks.
using Images = std::vector<std::vector<uint8_t>>;

// Every block of VD `vd` (VD-relative data `want`) sits where the layout with legacy table `lo`
// puts it, and every stripe of the group is consistent in that layout.
void expect_layout(const SimGroupLayout& g, const Images& img, int vd, const std::vector<uint8_t>& want,
                   const std::vector<LegacyOffsetEntry>& lo) {
    const RaidGeom rg = geom_of(g);
    auto blk = [&](unsigned m, uint64_t b) { return &img[m][b * BLOCK]; };
    uint64_t vb = 0;
    for (const auto& [off, len] : g.vds[static_cast<size_t>(vd)].ranges)
        for (uint64_t gb = off * rg.D; gb < (off + len) * rg.D; ++gb, ++vb) {
            const BlockLoc l = raid_locate(rg, gb);
            const unsigned m = raid_data_member(rg, raid_rotation(rg, l.r, lo.data(), static_cast<uint32_t>(lo.size())), l.j);
            ASSERT_EQ(std::memcmp(blk(m, l.s), &want[vb * BLOCK], BLOCK), 0) << "VD block " << vb;
        }
    for (uint64_t s = 0; s < rg.stripes; ++s) {
        const unsigned x = raid_rotation(rg, s >> rg.k, lo.data(), static_cast<uint32_t>(lo.size()));
        const uint64_t* d[RAID_MAX_MEMBERS] = {};
        for (unsigned j = 0; j < rg.D; ++j) d[j] = reinterpret_cast<const uint64_t*>(blk(raid_data_member(rg, x, j), s));
        std::vector<uint64_t> P(GF_PAGE_WORDS), Q(GF_PAGE_WORDS);
        gf_pq(P.data(), Q.data(), d, rg.D);
        ASSERT_EQ(std::memcmp(P.data(), blk(raid_p_member(rg, x), s), BLOCK), 0) << "P of stripe " << s;
        if (rg.npar == 2) {
            ASSERT_EQ(std::memcmp(Q.data(), blk(raid_q_member(rg, x), s), BLOCK), 0) << "Q of stripe " << s;
        }
    }
}

// ---- selection (pure) ----

TEST(TransformSelectTest, RunsBetweenCopybackAndCheckFromTheTablesPosition) {
    uint64_t pos[QORIN_IPC_PD_INSTANCES];
    for (uint64_t& p : pos) p = ~uint64_t{0};
    NSRangeList ns{};
    ns.range_nr = 2;
    ns.block_num = 3 * 512;      // 512 stripes of 3 data members
    ns.transformed_pos = 3 * 40;  // 40 stripes done
    auto map = [](uint8_t raid, uint8_t state) {
        DriveGroupMap m{};
        m.raid_type = raid;
        m.backend_nr = raid == DGM_RAID1 ? 2 : 4;
        m.state = state;
        m.nr_blks = 3 * 1024;
        m.copyback_src_dg_pdidx = DGMAP_NO_COPYBACK;
        m.transform_type = TT_LEGACY_VD_MAP;
        m.transforming_vd_id = 6;
        for (unsigned p = 0; p < 32; ++p) m.pds[p].instance_id = static_cast<uint8_t>(p);
        return m;
    };
    DriveGroupMap maps[QORIN_IPC_DGS] = {};
    const NSRangeList* tf[QORIN_IPC_DGS] = {};
    maps[2] = map(DGM_RAID5, DGS_OPTIMAL);
    maps[2].cc_type = 1;
    maps[1] = map(DGM_RAID6, DGS_OPTIMAL);
    maps[1].cc_type = 1;
    maps[1].transform_type = 0;
    tf[2] = &ns;
    TaskPlan t = task_select(maps, QORIN_IPC_DGS, pos, tf);
    EXPECT_EQ(t.kind, TK_TRANSFORM) << "before another group's check";
    EXPECT_EQ(t.dg, 2);
    EXPECT_EQ(t.start, 40u * 8);
    EXPECT_EQ(t.end, 512u * 8);
    const RebuildInfo ri = task_rebuild_info(t);
    EXPECT_EQ(ri.rebuild_type, RBT_TRANSFORM);
    EXPECT_EQ(ri.vd_id, 6);
    EXPECT_EQ(ri.pd_nr, 0);

    maps[3] = map(DGM_RAID5, DGS_OPTIMAL);
    maps[3].transform_type = 0;
    maps[3].copyback_src_dg_pdidx = 0;
    EXPECT_EQ(task_select(maps, QORIN_IPC_DGS, pos, tf).kind, TK_COPYBACK) << "a copyback goes first";
    maps[3] = DriveGroupMap{};

    struct Row {
        const char* what;
        DriveGroupMap m;
        bool table;
    };
    const Row refused[] = {
        {"no usable table (flat form, no rebuild journal)", map(DGM_RAID5, DGS_OPTIMAL), false},
        {"outside OPTIMAL", map(DGM_RAID5, DGS_PARTIALLY_DEGRADED), true},
        {"no rotation to change", map(DGM_RAID1, DGS_OPTIMAL), true},
    };
    for (const Row& r : refused) {
        maps[2] = r.m;
        tf[2] = r.table ? &ns : nullptr;
        t = task_select(maps, QORIN_IPC_DGS, pos, tf);
        EXPECT_EQ(t.kind, TK_CC) << r.what << ": the other group's check runs";
        EXPECT_EQ(t.dg, 1) << r.what;
    }
}

// ---- the transform end to end ----

class TransformTest : public SimEngineTest {
protected:
    void start(SimGroupLayout g, qrapi::RebuildSpeed speed, bool vwc = false) {
        machine.drives_config.drive_bytes = 1ull << 30;  // room for the transform journal
        ASSERT_TRUE(machine.start_engine(static_cast<int>(g.drives.size()), 5, 3, vwc ? 1 : 30));
        g.rebuild_speed = speed;
        for (size_t m = 0; m < g.drives.size() && vwc; ++m) g.vwc_on[m] = true;
        ASSERT_EQ(machine.bring_up(g), 0);
        for (int vd = 0; vd < 2; ++vd) {
            data[vd] = random_pattern(machine.vd_bytes(0, vd), 10 + static_cast<uint64_t>(vd));
            for (uint64_t off = 0; off < data[vd].size(); off += 256 * BLOCK)
                ASSERT_EQ(machine.io(0, vd, BlockOp::write, off, 256 * BLOCK, &data[vd][off]), 0);
        }
        ASSERT_EQ(machine.pause_group(0), 0);
    }
    SimGroupLayout& layout() { return machine.groups.at(0); }
    Images images() {
        Images img;
        const RaidGeom rg = geom_of(layout());
        for (size_t m = 0; m < layout().drives.size(); ++m) {
            DriveStorage& st = machine.drives->drive(layout().drives[m]).storage();
            std::vector<uint8_t> v(rg.B * BLOCK);
            iovec iov{v.data(), v.size()};
            EXPECT_EQ(st.read(0, rg.B << (12 - st.lba_shift()), &iov, 1), 0);
            img.push_back(std::move(v));
        }
        return img;
    }
    void expect_vd(int vd) {
        std::vector<uint8_t> back(data[vd].size());
        ASSERT_EQ(machine.io(0, vd, BlockOp::read, 0, back.size(), back.data()), 0);
        EXPECT_TRUE(back == data[vd]) << "VD " << vd << " reads what was written";
    }
    // Positions until the end; with `pause` the group is paused right after its launch and resumed
    // from what the daemon learnt.
    qrcore::GdevRebuildStatus run_to_end(bool pause, std::vector<uint64_t>* seen) {
        qrcore::GdevRebuildStatus last;
        auto take = [&](const qrcore::GdevFetchStatusRes& res) {
            if (!SimEngineMachine::rebuild_status_of(res, 0, &last)) return false;
            seen->push_back(last.rebuild_pos());
            return true;
        };
        if (pause) {
            // The read of the unit holding VD stripe 384 (group stripe 640) is held on member 0: the
            // position stops at that unit's start. The group is paused; once the engine saw the stop
            // the read goes on, the unit finishes and no other starts.
            DriveFaults& f = machine.drives->drive(layout().drives[0]).faults();
            machine.fetch_until([&](const auto& res) { return take(res) && last.rebuild_pos() >= 382 * 8; });
            EXPECT_EQ(last.rebuild_pos(), 382u * 8) << "held at the unit whose read waits";
            std::thread pauser([&] { EXPECT_EQ(machine.pause_group(0), 0); });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until &&
                   !(std::atomic_ref<uint8_t>(machine.priv_ipc().block_state[0]).load() & 2u))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f.resume_io();
            pauser.join();
            if (take(machine.fetch_status())) layout().vds[0].transformed_pos = last.rebuild_pos() / 8;
            EXPECT_EQ(machine.resume_group(0), 0);
        }
        if (!machine.fetch_until([&](const auto& res) { return take(res) && last.rebuild_pos() == last.end_pos(); }))
            ADD_FAILURE() << "no end position";
        return last;
    }

    std::vector<uint8_t> data[2];
};
QORIN_TEST_DISK("TransformTest.*", 5 * (1ull << 30));

struct TransformCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    unsigned members;
    unsigned strip_shift;
    bool pause_midway;
    bool foreground;
};

class TransformRunTest : public TransformTest, public testing::WithParamInterface<TransformCase> {};
QORIN_TEST_DISK("*/TransformRunTest.*", 5 * (1ull << 30));

TEST_P(TransformRunTest, MovesEveryLegacyStripeToTheCurrentRotation) {
    const TransformCase& c = GetParam();
    // Foreground rows run a longer task; a restarted one has one unit in flight.
    ASSERT_NO_FATAL_FAILURE(start(legacy_group(c.mode, c.members, c.strip_shift),
                                  c.foreground || c.pause_midway ? qrapi::RBS_LOW : qrapi::RBS_HIGH));
    const RaidGeom rg = geom_of(layout());
    ASSERT_FALSE(legacy_entries(layout()).empty());
    {
        SCOPED_TRACE("before: the legacy layout");
        const Images img = images();
        ASSERT_NO_FATAL_FAILURE(expect_layout(layout(), img, 0, data[0], legacy_entries(layout())));
    }
    layout().transforming_vd = 0;
    if (c.pause_midway) machine.drives->drive(layout().drives[0]).faults().pause_io(IoPause{0x02, 640 * BLOCK, BLOCK});
    ASSERT_EQ(machine.resume_group(0), 0);

    // Foreground I/O on the VD being moved: every read matches what was written.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, ios{0};
    std::thread fg;
    if (c.foreground)
        fg = std::thread([&] {
            std::mt19937_64 rng(7);
            const uint64_t blocks = data[0].size() / BLOCK;
            std::vector<uint8_t> back(48 * BLOCK);
            while (!stop.load()) {
                const uint64_t len = 1 + rng() % 40, off = rng() % (blocks - len);
                auto d = random_pattern(len * BLOCK, rng());
                if (machine.io(0, 0, BlockOp::write, off * BLOCK, d.size(), d.data()) != 0) ++bad;
                std::memcpy(&data[0][off * BLOCK], d.data(), d.size());
                const uint64_t roff = rng() % (blocks - 48);
                if (machine.io(0, 0, BlockOp::read, roff * BLOCK, back.size(), back.data()) != 0 ||
                    std::memcmp(back.data(), &data[0][roff * BLOCK], back.size()) != 0)
                    ++bad;
                ++ios;
            }
        });
    std::vector<uint64_t> seen;
    const uint64_t from = layout().vds[0].transformed_pos;
    const qrcore::GdevRebuildStatus st = run_to_end(c.pause_midway, &seen);
    if (fg.joinable()) {
        stop = true;
        fg.join();
        EXPECT_EQ(bad.load(), 0) << "foreground I/O failed or read stale data";
        EXPECT_GT(ios.load(), 0);
    }
    const uint64_t vd_stripes = data[0].size() / BLOCK / rg.D;
    ASSERT_EQ(st.rebuild_pos(), st.end_pos());
    EXPECT_EQ(st.end_pos(), vd_stripes * 8);
    EXPECT_EQ(st.rebuild_type(), RBT_TRANSFORM);
    EXPECT_EQ(st.vd_id(), 0u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "positions only move forward";
    for (uint64_t p : seen) EXPECT_GE(p, from * 8);
    if (c.pause_midway) {
        const uint64_t stored = layout().vds[0].transformed_pos;
        EXPECT_EQ(stored, 388u) << "the relaunch started from the end of the unit that was held";
    }

    // The daemon finishes the VD: no legacy entry is left; the transform block holds the end.
    ASSERT_EQ(machine.pause_group(0), 0);
    layout().vds[0].need_transform = false;
    layout().vds[0].transformed_pos = vd_stripes;
    const Images img = images();
    {
        SCOPED_TRACE("after: the current layout");
        ASSERT_NO_FATAL_FAILURE(expect_layout(layout(), img, 0, data[0], {}));
        ASSERT_NO_FATAL_FAILURE(expect_layout(layout(), img, 1, data[1], {}));
    }
    for (unsigned m = 0; m < rg.n; ++m) {
        const int fd = machine.drives->drive(layout().drives[m]).storage().fd();
        std::vector<uint8_t> meta((JRNL_REBUILD_SLOTS + 1) * BLOCK);
        ASSERT_EQ(::pread(fd, meta.data(), meta.size(),
                          static_cast<off_t>(jrnl_meta_block(tj_area(m), JRNL_REBUILD_FIRST) * BLOCK)),
                  static_cast<ssize_t>(meta.size()));
        for (uint32_t i = 0; i < JRNL_REBUILD_SLOTS; ++i)
            EXPECT_FALSE(jrnl_signed(&meta[i * BLOCK])) << "member " << m << " slot " << JRNL_REBUILD_FIRST + i;
        const uint8_t* tb = &meta[JRNL_REBUILD_SLOTS * BLOCK];  // slot 4128 follows the rebuild slots
        EXPECT_EQ(jrnl_signed(tb), m <= rg.npar) << "transform block on members 0..P, member " << m;
        if (m <= rg.npar) {
            EXPECT_EQ(le_get<uint64_t>(tb + JM_TRANSFORM_POS), vd_stripes) << "member " << m;
        }
    }
    layout().transforming_vd = -1;
    ASSERT_EQ(machine.send_vd_tables(0, 0), 0);
    ASSERT_EQ(machine.resume_group(0), 0);
    expect_vd(0);
    expect_vd(1);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TransformRunTest,
    testing::Values(TransformCase{"raid5", qrapi::DGM_RAID5, 5, 0, false, false},
                    TransformCase{"raid6_strips_restarted", qrapi::DGM_RAID6, 5, 1, true, false},
                    TransformCase{"raid5_foreground", qrapi::DGM_RAID5, 5, 0, false, true}),
    [](const testing::TestParamInfo<TransformCase>& i) { return std::string(i.param.name); });

// A read of a row being moved waits for the move: member 0's in-place write of the unit holding VD
// stripe 384 (group stripe 640) is held while the other members already carry the new layout; the
// read the engine takes meanwhile returns the VD's data once the write goes on.
TEST_F(TransformTest, AReadWaitsForTheRowsBeingMoved) {
    const SimGroupLayout g = legacy_group(qrapi::DGM_RAID5, 5, 0);
    ASSERT_NO_FATAL_FAILURE(start(g, qrapi::RBS_LOW));
    const RaidGeom rg = geom_of(layout());
    const std::vector<LegacyOffsetEntry> lo = legacy_entries(layout());
    const Images old = images();
    const uint64_t s = 640;
    const int a = raid_legacy_entry(rg, s, lo.data(), static_cast<uint32_t>(lo.size()));
    ASSERT_GE(a, 0);
    const unsigned src = (1 + lo[static_cast<size_t>(a)].pq_off) % rg.n;  // what member 1 receives
    DriveFaults& f = machine.drives->drive(layout().drives[0]).faults();
    f.pause_io(IoPause{0x01, s * BLOCK, BLOCK});
    layout().transforming_vd = 0;
    ASSERT_EQ(machine.resume_group(0), 0);
    DriveStorage& m1 = machine.drives->drive(layout().drives[1]).storage();
    std::vector<uint8_t> now(BLOCK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        ASSERT_EQ(::pread(m1.fd(), now.data(), BLOCK, static_cast<off_t>(s * BLOCK)), static_cast<ssize_t>(BLOCK));
    } while (std::memcmp(now.data(), &old[src][s * BLOCK], BLOCK) != 0 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(std::memcmp(now.data(), &old[src][s * BLOCK], BLOCK), 0) << "member 1 moved";

    std::vector<uint8_t> back(rg.D * BLOCK);
    int rc = -1;
    std::thread reader([&] { rc = machine.io(0, 0, BlockOp::read, 384 * rg.D * BLOCK, back.size(), back.data()); });
    while (std::atomic_ref<uint32_t>(rcmd_pool_used).load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.resume_io();
    reader.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::memcmp(back.data(), &data[0][384 * rg.D * BLOCK], back.size()), 0) << "the VD's data, not a half-moved row";
    std::vector<uint64_t> seen;
    const auto end = run_to_end(false, &seen);
    EXPECT_EQ(end.rebuild_pos(), end.end_pos());
}

// ---- a power cut in the middle of a relocation ----

// The durable members as files, kept open past the machine's end.
struct Durable {
    std::vector<int> fds;
    ~Durable() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<uint8_t> read(unsigned m, uint64_t blk, uint64_t n) const {
        std::vector<uint8_t> v(n * BLOCK);
        EXPECT_EQ(::pread(fds[m], v.data(), v.size(), static_cast<off_t>(blk * BLOCK)), static_cast<ssize_t>(v.size()));
        return v;
    }
    void write(unsigned m, uint64_t blk, const uint8_t* d, uint64_t n) const {
        EXPECT_EQ(::pwrite(fds[m], d, n * BLOCK, static_cast<off_t>(blk * BLOCK)), static_cast<ssize_t>(n * BLOCK));
    }
};

// The daemon's replay of a transforming group's rebuild journal: the smallest signed transform
// position of members 0..P moves the VD's position `*vd_pos` forward; then each rebuild slot's
// first signed block, when its copy set agrees, its parity check bytes hold and (unless exempt)
// its VD stripe lies below the VD's position, has its logged data written back. Slots replayed.
int replay_transform(const Durable& mem, unsigned n, unsigned npar, uint64_t* vd_pos) {
    uint64_t pos = 0;
    for (unsigned m = 0; m <= npar; ++m) {
        const auto b = mem.read(m, jrnl_meta_block(tj_area(m), JRNL_TRANSFORM_SLOT), 1);
        if (!jrnl_signed(b.data())) continue;
        const uint64_t p = le_get<uint64_t>(&b[JM_TRANSFORM_POS]);
        if (pos == 0 || p < pos) pos = p;
    }
    if (pos > *vd_pos) *vd_pos = pos;
    int replayed = 0;
    for (uint32_t slot = JRNL_REBUILD_FIRST; slot < JRNL_REBUILD_FIRST + JRNL_REBUILD_SLOTS; ++slot) {
        std::vector<std::vector<uint8_t>> meta(n);
        unsigned chosen = n;
        for (unsigned m = 0; m < n; ++m) {
            meta[m] = mem.read(m, jrnl_meta_block(tj_area(m), slot), 1);
            if (chosen == n && jrnl_signed(meta[m].data())) chosen = m;
        }
        if (chosen == n) continue;
        const uint8_t* blk = meta[chosen].data();
        bool whole = true;
        for (unsigned m = 0; m <= npar; ++m)
            whole = whole && jrnl_signed(meta[m].data()) &&
                    std::memcmp(meta[m].data() + JM_SLBA, blk + JM_SLBA, JM_CMD_END - JM_SLBA) == 0;
        const uint64_t slba = le_get<uint64_t>(blk + JM_SLBA), base = le_get<uint64_t>(blk + JM_VD_BASE_LBA);
        // The base is the range's delta, below zero for a range lower in the group than in the VD:
        // the VD stripe is the difference modulo 2^64.
        if (!whole || (blk[JM_OP] != JRNL_OP_EXEMPT && slba - base >= *vd_pos)) continue;
        const uint32_t pdnr = le_get<uint32_t>(blk + JM_PDNR), pmask = le_get<uint32_t>(blk + JM_PARITY_MSK);
        for (uint32_t j = 0; j < pdnr; ++j) {
            const unsigned m = blk[JM_PD_IDX + j];
            const auto d = mem.read(m, jrnl_data_block(tj_area(m), slot), blk[JM_PD_NLB + m]);
            if (pmask & (1u << m)) {
                EXPECT_EQ(jrnl_csum(d.data()), blk[JM_PD_CSUM + m]) << "check byte of member " << m;
            }
            mem.write(m, slba + blk[JM_PD_LBA_OFF + m], d.data(), blk[JM_PD_NLB + m]);
        }
        ++replayed;
    }
    return replayed;
}

struct TransformCutCase {
    const char* name;
    int64_t writes;      // the power goes after this many member writes
    uint64_t vd_pos;     // the VD's position after the replay
    int replayed;        // slots the replay applies
    bool low = false;    // the moving range lies lower in the group than in the VD
};

// RAID 5 of three members, one unit of ten VD stripes in flight (the first range's units move
// nothing): per unit its logged data (writes 1-3), metadata on every member (4-6), the transform
// block on members 0 and 1 (7, 8), the in-place writes (9-11) and the retire (12-14). Whatever the
// cut, the replay leaves the VD readable through the position it ends with.
class TransformCutTest : public TransformTest, public testing::WithParamInterface<TransformCutCase> {};
QORIN_TEST_DISK("*/TransformCutTest.*", 3 * (1ull << 30));

TEST_P(TransformCutTest, ReplayLeavesTheVdWholeInEitherLayout) {
    const TransformCutCase& c = GetParam();
    Durable mem;
    SimGroupLayout final_layout;
    {
        ASSERT_NO_FATAL_FAILURE(start(legacy_group(qrapi::DGM_RAID5, 3, 0, c.low), qrapi::RBS_LOW, true));
        for (size_t m = 0; m < layout().drives.size(); ++m) {
            mem.fds.push_back(::open(machine.drives->drive(layout().drives[m]).storage().path().c_str(), O_RDWR));
            ASSERT_GE(mem.fds.back(), 0);
        }
        layout().transforming_vd = 0;
        machine.drives->power_cut(layout().drives, c.writes);
        ASSERT_EQ(machine.resume_group(0), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!machine.drives->drive(0).faults().snapshot().power->cut.load() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        final_layout = layout();
    }  // the durable state is read once the drives and the engine are gone
    const RaidGeom rg = geom_of(final_layout);
    uint64_t vd_pos = final_layout.vds[0].transformed_pos;  // the daemon had learnt nothing yet
    EXPECT_EQ(replay_transform(mem, rg.n, rg.npar, &vd_pos), c.replayed);
    EXPECT_EQ(vd_pos, c.vd_pos);
    final_layout.vds[0].transformed_pos = vd_pos;
    Images img;
    for (unsigned m = 0; m < rg.n; ++m) img.push_back(mem.read(m, 0, rg.B));
    expect_layout(final_layout, img, 0, data[0], legacy_entries(final_layout));
    expect_layout(final_layout, img, 1, data[1], legacy_entries(final_layout));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TransformCutTest,
    testing::Values(TransformCutCase{"logged_not_signed", 4, 0, 0},
                    TransformCutCase{"signed_no_transform_block", 6, 0, 0},
                    TransformCutCase{"transform_block_on_one_member", 7, 266, 1},
                    TransformCutCase{"part_of_the_in_place_writes", 10, 266, 1},
                    TransformCutCase{"part_of_the_retire", 13, 266, 0},
                    TransformCutCase{"second_unit_signed", 20, 266, 0},
                    TransformCutCase{"low_range_transform_block_on_one_member", 7, 266, 1, true},
                    TransformCutCase{"low_range_part_of_the_in_place_writes", 10, 266, 1, true},
                    TransformCutCase{"low_range_part_of_the_retire", 13, 266, 0, true}),
    [](const testing::TestParamInfo<TransformCutCase>& i) { return std::string(i.param.name); });

}  // namespace
