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

class EngineUreTest : public SimEngineTest, public testing::WithParamInterface<bool> {
protected:
    void bring_up(bool repair, unsigned n = 3, bool wu = false) {
        ASSERT_TRUE(machine.start_engine(static_cast<int>(n)));
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        for (unsigned i = 0; i < n; ++i) g.drives.push_back(i);
        g.stripes = 256;
        g.ure_repair = repair;
        g.pd_support_wu = wu;
        ASSERT_EQ(machine.bring_up(g), 0);
        ASSERT_TRUE(raid_geom_make(DGM_RAID5, n, 0, 256 * (n - 1), &geom));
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

INSTANTIATE_TEST_SUITE_P(Repair, EngineUreTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "on" : "off"; });
INSTANTIATE_TEST_SUITE_P(WriteUncorrectable, EngineUreLostTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "supported" : "not_supported"; });

}  // namespace
