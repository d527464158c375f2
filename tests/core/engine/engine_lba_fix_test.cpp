// LBA-alert fixes: member blocks of one PD instance rewritten from the group's redundancy, the
// stage moving 1 -> 2 -> 0 (fixed) or 4 (failed), and a fix left unfinished restarted at launch.
#include "core/engine/raid_layout.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;

class EngineLbaFixTest : public SimEngineTest {
protected:
    void bring_up(qrapi::DriveGroupMode mode, int n, unsigned strip_shift = 0) {
        ASSERT_TRUE(machine.start_engine(n));
        SimGroupLayout g;
        g.mode = mode;
        for (int i = 0; i < n; ++i) g.drives.push_back(static_cast<size_t>(i));
        g.stripes = 256;
        g.strip_shift = strip_shift;
        ASSERT_EQ(machine.bring_up(g), 0);
        data.resize(64 * BLOCK);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / BLOCK);
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, data.size(), data.data()), 0);
        // Everything the members hold now, block by block.
        for (int m = 0; m < n; ++m) good.push_back(blocks(static_cast<size_t>(m), 0, 512));
    }
    std::vector<uint8_t> blocks(size_t m, uint64_t first, uint64_t n) { return machine.drive_blocks_now(m, first, n); }
    void rot(size_t m, uint64_t first, uint64_t n) { ASSERT_TRUE(machine.rot_drive_blocks(m, first, n)); }
    bool healed(size_t m, uint64_t first, uint64_t n) {
        return std::memcmp(blocks(m, first, n).data(), &good[m][first * BLOCK], n * BLOCK) == 0;
    }
    uint32_t stage() { return std::atomic_ref<uint32_t>(machine.priv_ipc().lba_alert_stage).load(); }
    // The management daemon's request: nlb is a zero-based count; the core stores the values and
    // sets the stage to 1 last. A fix the engine found in progress at its stop is set up the same
    // way, then moved to stage 2 as the stopped engine left it.
    void alert(size_t m, uint64_t first, uint64_t n, uint32_t stage = 1) {
        qrcore::GdevLBAAlertSetReq2 req;
        req.set_pd_qp_id(static_cast<uint32_t>(machine.instance(m)));
        req.set_slba(first);
        req.set_nlb(static_cast<uint32_t>(n - 1));
        qrcore::CoreVoid none;
        ASSERT_TRUE(machine.core->GdevLBAAlertSet(nullptr, &req, &none).ok());
        if (stage != 1) std::atomic_ref<uint32_t>(machine.priv_ipc().lba_alert_stage).store(stage);
    }
    // The host ends a fix only on 0 or 4.
    uint32_t settled() {
        uint32_t s = 1;
        EXPECT_TRUE(wait_until([&] {
            s = stage();
            return s == 0 || s == 4;
        }));
        return s;
    }

    std::vector<uint8_t> data;
    std::vector<std::vector<uint8_t>> good;
};

TEST_F(EngineLbaFixTest, Raid5DataAndParityBlocksAreRewritten) {
    bring_up(qrapi::DGM_RAID5, 3);
    // Member 1 holds data in some of blocks 4..9 and parity in others.
    rot(1, 4, 6);
    alert(1, 4, 6);
    EXPECT_EQ(settled(), 0u);
    EXPECT_TRUE(healed(1, 4, 6));
}

TEST_F(EngineLbaFixTest, Raid6RebuildsPastAnotherUnreadableMember) {
    bring_up(qrapi::DGM_RAID6, 5);
    rot(2, 10, 20);  // more than one round
    machine.drives->drive(4).storage().mark(12 * (1u << (12 - machine.drives->drive(4).storage().lba_shift())),
                                            1u << (12 - machine.drives->drive(4).storage().lba_shift()));
    alert(2, 10, 20);
    EXPECT_EQ(settled(), 0u);
    EXPECT_TRUE(healed(2, 10, 20));
}

TEST_F(EngineLbaFixTest, MirrorsCopyFromTheOtherSide) {
    bring_up(qrapi::DGM_RAID10, 4);
    // Member 0's upper half holds member 3's copy.
    const uint64_t upper = 256;
    rot(0, upper + 2, 3);
    rot(0, 7, 1);
    alert(0, upper + 2, 3);
    EXPECT_EQ(settled(), 0u);
    alert(0, 7, 1);
    EXPECT_EQ(settled(), 0u);
    EXPECT_TRUE(healed(0, upper + 2, 3));
    EXPECT_TRUE(healed(0, 7, 1));
}

TEST_F(EngineLbaFixTest, WhatCannotBeFixedFails) {
    bring_up(qrapi::DGM_RAID0, 2);
    alert(0, 0, 1);
    EXPECT_EQ(settled(), 4u) << "no redundancy";
}

TEST_F(EngineLbaFixTest, UnfinishedFixRestartsAtLaunch) {
    bring_up(qrapi::DGM_RAID5, 3);
    ASSERT_EQ(machine.pause_group(0), 0);
    rot(0, 20, 2);
    alert(0, 20, 2, 2);  // in progress when the engine stopped
    ASSERT_EQ(machine.resume_group(0), 0);
    EXPECT_EQ(settled(), 0u);
    EXPECT_TRUE(healed(0, 20, 2));

    // A member that is no longer in an active group fails the fix instead.
    ASSERT_EQ(machine.pause_group(0), 0);
    alert(0, 30, 1, 2);
    machine.groups.at(0).pd_state = {{0, qrapi::PDS_OFFLINE}};
    ASSERT_EQ(machine.resume_group(0), 0);
    EXPECT_EQ(settled(), 4u);
}

}  // namespace
