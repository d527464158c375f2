// Unrecoverable reads on RAID 5 members (blocks the emulated drive marks unreadable): the read is
// rebuilt from parity; with URE repair the rebuilt block goes back to the member (event 5), a
// write whose parity read failed on the medium reports the stripe repaired (event 7), and a block
// that cannot be rebuilt is marked uncorrectable (event 4) or zeroed (event 8).
#include "core/engine/raid_layout.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;

class UreMachineTest : public SimEngineTest {
protected:
    // A RAID 5 group of `n` members with strips of 2^k blocks, member `missing` (if any) gone.
    void bring_up(bool repair, unsigned n = 3, bool wu = false, unsigned k = 0, int missing = -1) {
        ASSERT_TRUE(machine.start_engine(static_cast<int>(n)));
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        for (unsigned i = 0; i < n; ++i) g.drives.push_back(i);
        g.stripes = 256;
        g.strip_shift = k;
        g.ure_repair = repair;
        g.pd_support_wu = wu;
        if (missing >= 0) g.pd_state[static_cast<size_t>(missing)] = qrapi::PDS_MISSING;
        ASSERT_EQ(machine.bring_up(g), 0);
        ASSERT_TRUE(raid_geom_make(DGM_RAID5, n, k, 256 * (n - 1), &geom));
        data.resize(32 * BLOCK);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / BLOCK);
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, data.size(), data.data()), 0);
    }
    DriveStorage& storage(unsigned member) { return machine.drives->drive(member).storage(); }
    unsigned per_block(unsigned member) { return 1u << (12 - storage(member).lba_shift()); }
    // Marks member block `blk` of `member` unreadable.
    void mark(unsigned member, uint64_t blk) { storage(member).mark(blk * per_block(member), per_block(member)); }
    bool marked(unsigned member, uint64_t blk) { return storage(member).marked(blk * per_block(member), per_block(member)); }
    std::vector<uint8_t> member_block(unsigned member, uint64_t blk) {
        std::vector<uint8_t> v(BLOCK);
        EXPECT_EQ(::pread(storage(member).fd(), v.data(), BLOCK, static_cast<off_t>(blk * BLOCK)),
                  static_cast<ssize_t>(BLOCK));
        return v;
    }
    // Drive-group events of `type` seen so far.
    std::vector<uint64_t> events(int type) {
        const qrcore::GdevFetchStatusRes st = machine.fetch_status();
        for (const auto& e : st.dg_events()) dg_events.push_back(e);
        std::vector<uint64_t> pos;
        for (const auto& e : dg_events)
            if (e.event_type() == type) pos.push_back(e.pos());
        return pos;
    }
    // The data member and member block of group block gb.
    std::pair<unsigned, uint64_t> where(uint64_t gb) {
        const BlockLoc l = raid_locate(geom, gb);
        return {raid_data_member(geom, raid_rotation(geom, l.r, nullptr, 0), l.j), l.s};
    }

    RaidGeom geom{};
    std::vector<uint8_t> data;
    std::vector<qrapi::GdevDGEvent> dg_events;
};

class EngineUreTest : public UreMachineTest, public testing::WithParamInterface<bool> {};

TEST_P(EngineUreTest, ReadsAreRebuiltAndRepairedWhenAsked) {
    const bool repair = GetParam();
    bring_up(repair);
    const uint64_t gb = 9;
    const auto [m, blk] = where(gb);
    mark(m, blk);
    std::vector<uint8_t> back(BLOCK);
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, gb * BLOCK, BLOCK, back.data()), 0);
    EXPECT_EQ(std::memcmp(back.data(), &data[gb * BLOCK], BLOCK), 0) << "rebuilt from parity";
    if (repair) {
        ASSERT_TRUE(wait_until([&] { return events(5) == std::vector<uint64_t>{gb}; }));
        EXPECT_FALSE(marked(m, blk)) << "written back";
        EXPECT_EQ(member_block(m, blk), std::vector<uint8_t>(&data[gb * BLOCK], &data[(gb + 1) * BLOCK]));
    } else {
        EXPECT_TRUE(marked(m, blk)) << "left as it was";
        EXPECT_TRUE(events(5).empty());
    }
    // A second read of a repaired block goes straight to the member.
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 0, data.size(), data.data()), 0);
}

TEST_P(EngineUreTest, AWriteOverAnUnreadableParityRepairsTheStripe) {
    const bool repair = GetParam();
    bring_up(repair, 5);  // four data members: one block is written by read-modify-write
    const uint64_t s = 3;  // stripe 3: group blocks 12..15
    const unsigned p = raid_p_member(geom, raid_rotation(geom, s, nullptr, 0));
    mark(p, s);
    std::vector<uint8_t> one(BLOCK, 0x3c);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 12 * BLOCK, BLOCK, one.data()), 0);
    EXPECT_FALSE(marked(p, s)) << "the new parity overwrote it";
    std::memcpy(&data[12 * BLOCK], one.data(), BLOCK);
    // Parity is right: another data block reads back through it.
    const auto [m13, b13] = where(13);
    mark(m13, b13);
    std::vector<uint8_t> back(BLOCK);
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 13 * BLOCK, BLOCK, back.data()), 0);
    EXPECT_EQ(std::memcmp(back.data(), &data[13 * BLOCK], BLOCK), 0);
    if (repair) {
        EXPECT_TRUE(wait_until([&] {
            const auto v = events(7);
            return v.size() == 1 && v[0] == s * geom.D;
        }));
    } else {
        EXPECT_TRUE(events(7).empty());
    }
}

// The parameter: every member takes Write Uncorrectable.
class EngineUreLostTest : public EngineUreTest {};

TEST_P(EngineUreLostTest, ALostBlockIsMarkedUncorrectableOrZeroed) {
    const bool wu = GetParam();
    bring_up(true, 3, wu);
    const uint64_t gb = 8;  // stripe 4: group blocks 8 and 9, both unreadable
    const auto [m8, b8] = where(8);
    const auto [m9, b9] = where(9);
    mark(m8, b8);
    mark(m9, b9);
    std::vector<uint8_t> back(BLOCK);
    EXPECT_NE(machine.io(0, 0, BlockOp::read, gb * BLOCK, BLOCK, back.data()), 0) << "the read fails";
    if (wu) {
        ASSERT_TRUE(wait_until([&] { return events(4) == std::vector<uint64_t>{gb}; }));
        EXPECT_TRUE(marked(m8, b8)) << "still unreadable, now on purpose";
    } else {
        ASSERT_TRUE(wait_until([&] { return events(8) == std::vector<uint64_t>{gb}; }));
        EXPECT_FALSE(marked(m8, b8));
        EXPECT_EQ(member_block(m8, b8), std::vector<uint8_t>(BLOCK, 0));
    }
    EXPECT_TRUE(events(5).empty()) << "nothing was rebuilt";
    EXPECT_TRUE(marked(m9, b9)) << "the other block was not read";
}

// What nothing can rebuild is reported with or without URE repair (always off with strips of more
// than one block), and marked on the member only with repair on. Stripe events (6) name the
// stripe's range only with strips of one block; otherwise each of its blocks has its own event.
struct LostCase {
    const char* name;
    unsigned k;
    bool repair;
    bool wu;
    bool parity;  // the parity of a degraded stripe is lost (a write to it), else two data blocks (a read)
    int type;
    std::vector<uint64_t> pos;
};

class EngineUreLostCaseTest : public UreMachineTest, public testing::WithParamInterface<LostCase> {};

TEST_P(EngineUreLostCaseTest, WhatCannotBeRebuiltIsReported) {
    const LostCase& c = GetParam();
    // RAID 5 of three; member 0 gone for the parity cases. Stripe 5: row 5 / 4-block row 1 at
    // offset 1, P on member 2 / 1.
    bring_up(c.repair, 3, c.wu, c.k, c.parity ? 0 : -1);
    const uint64_t s = 5;
    const unsigned p = raid_p_member(geom, raid_rotation(geom, s >> c.k, nullptr, 0));
    const uint64_t g0 = raid_group_block(geom, s, 0), g1 = raid_group_block(geom, s, 1);
    const uint64_t present = where(g0).first != 0 ? g0 : g1;
    std::vector<uint8_t> buf(BLOCK, 0x5a);
    if (c.parity) {
        machine.drives->drive(p).faults().fail_next(0x02, 1, 0x4281);  // its one read: unrecovered, DNR
        EXPECT_NE(machine.io(0, 0, BlockOp::write, present * BLOCK, BLOCK, buf.data()), 0) << "the write fails";
        EXPECT_EQ(marked(p, s), c.repair && c.wu) << "Write Uncorrectable only with repair";
    } else {
        for (uint64_t gb : {g0, g1}) mark(where(gb).first, where(gb).second);
        EXPECT_NE(machine.io(0, 0, BlockOp::read, g0 * BLOCK, BLOCK, buf.data()), 0) << "the read fails";
        EXPECT_TRUE(marked(where(g0).first, where(g0).second)) << "nothing written without repair";
    }
    ASSERT_TRUE(wait_until([&] { return events(c.type) == c.pos; })) << "events " << c.type;
    for (int t : {4, 5, 6, 7, 8}) {
        if (t != c.type) {
            EXPECT_TRUE(events(t).empty()) << "events " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineUreLostCaseTest,
                         testing::Values(LostCase{"data_strips_of_4", 2, false, false, false, 4, {9}},
                                         LostCase{"parity_write_uncorrectable", 0, true, true, true, 6, {10}},
                                         LostCase{"parity_without_repair", 0, false, false, true, 6, {10}},
                                         LostCase{"parity_strips_of_4", 2, false, true, true, 4, {9, 13}}),
                         [](const testing::TestParamInfo<LostCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Repair, EngineUreTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "on" : "off"; });
INSTANTIATE_TEST_SUITE_P(WriteUncorrectable, EngineUreLostTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "supported" : "not_supported"; });

}  // namespace
