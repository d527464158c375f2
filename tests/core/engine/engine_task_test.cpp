// The engine's background tasks on the CPU backend. The test plays the management daemon: it sets
// group maps and positions, reads the core's status for positions and events, and relaunches.
#include "tests/core/engine/engine_task_fixture.h"
#include "tests/support/test_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace engine_task;

// ---- selection (pure) ----

DriveGroupMap group_map(uint8_t raid, uint8_t n, uint8_t state, uint64_t nr_blks) {
    DriveGroupMap m{};
    m.raid_type = raid;
    m.backend_nr = n;
    m.state = state;
    m.nr_blks = nr_blks;
    m.copyback_src_dg_pdidx = DGMAP_NO_COPYBACK;
    for (unsigned p = 0; p < 32; ++p) {
        m.pds[p].instance_id = static_cast<uint8_t>(p);
        m.pds[p].state = PDS_MEMBER_REBUILD - 4;  // ONLINE
    }
    return m;
}

TEST(TaskSelectTest, PriorityTypesAndRanges) {
    uint64_t pos[QORIN_IPC_PD_INSTANCES];
    for (uint64_t& p : pos) p = ~uint64_t{0};
    DriveGroupMap maps[QORIN_IPC_DGS] = {};

    // CC on group 0, a RAID 6 resync with a rebuilding member on group 2, a rebuild on group 3.
    maps[0] = group_map(DGM_RAID5, 4, DGS_OPTIMAL, 300);
    maps[0].cc_type = 1;
    maps[0].sync_pos = 80;
    maps[2] = group_map(DGM_RAID6, 5, DGS_RESYNC, 300);
    maps[2].pds[3].state = PDS_MEMBER_REBUILD;
    maps[2].sync_pos = 160;
    pos[3] = 64;
    TaskPlan t = task_select(maps, QORIN_IPC_DGS, pos);
    EXPECT_EQ(t.kind, TK_SYNC);
    EXPECT_EQ(t.dg, 2);
    EXPECT_EQ(t.rbt, RBT_RESYNC | RBT_REBUILD);
    EXPECT_EQ(t.start, 64u) << "the lower of the sync and the member's position";
    EXPECT_EQ(t.end, 100u * 8);
    RebuildInfo ri = task_rebuild_info(t);
    EXPECT_EQ(ri.pd_nr, 1);
    EXPECT_EQ(ri.pd_idx[0], 3);
    EXPECT_EQ(ri.end_pos, 800u);

    maps[3] = group_map(DGM_RAID10, 4, DGS_RECOVERY, 300);
    maps[3].pds[1].state = PDS_MEMBER_REBUILD;
    pos[1] = 40;
    t = task_select(maps, QORIN_IPC_DGS, pos);
    EXPECT_EQ(t.kind, TK_REBUILD);
    EXPECT_EQ(t.dg, 3);
    EXPECT_EQ(t.start, 40u);
    EXPECT_EQ(t.end, 150u * 8) << "a rebuild covers the whole member";

    maps[2] = maps[3] = DriveGroupMap{};
    t = task_select(maps, QORIN_IPC_DGS, pos);
    EXPECT_EQ(t.kind, TK_CC);
    EXPECT_EQ(t.start, 80u);
    EXPECT_EQ(t.end, 100u * 8);
}

TEST(TaskSelectTest, ReportTypesEndsAndRefusedChecks) {
    uint64_t pos[QORIN_IPC_PD_INSTANCES];
    for (uint64_t& p : pos) p = ~uint64_t{0};
    struct Row {
        const char* what;
        DriveGroupMap m;
        uint8_t kind;
        uint16_t rbt;
        uint64_t end;
    };
    auto with = [](DriveGroupMap m, auto f) {
        f(m);
        return m;
    };
    const Row rows[] = {
        {"zero-init reports INIT | ZERO over the whole RAID 10 member",
         with(group_map(DGM_RAID10, 4, DGS_INIT, 400), [](auto& m) { m.flags = DGMAP_ZERO_INIT; }), TK_ZERO,
         RBT_INIT | RBT_ZERO, 200 * 8},
        {"init of RAID 10 is halved", group_map(DGM_RAID10, 4, DGS_INIT, 400), TK_SYNC, RBT_INIT, 100 * 8},
        {"RAID 1 sync end", group_map(DGM_RAID1, 2, DGS_RESYNC, 400), TK_SYNC, RBT_RESYNC, 400 * 8},
        {"copyback lists the destination",
         with(group_map(DGM_RAID5, 3, DGS_OPTIMAL, 400), [](auto& m) { m.copyback_src_dg_pdidx = 1; }), TK_COPYBACK,
         RBT_COPYBACK, 200 * 8},
        {"no check on RAID 0",
         with(group_map(DGM_RAID0, 2, DGS_OPTIMAL, 400), [](auto& m) { m.cc_type = 2; }), TK_NONE, 0, 0},
        {"no check on a degraded group",
         with(group_map(DGM_RAID5, 3, 3, 400), [](auto& m) { m.cc_type = 2; }), TK_NONE, 0, 0},
        {"no check during a copyback (the copyback runs)",
         with(group_map(DGM_RAID5, 3, DGS_OPTIMAL, 400), [](auto& m) {
             m.cc_type = 2;
             m.copyback_src_dg_pdidx = 0;
         }),
         TK_COPYBACK, RBT_COPYBACK, 200 * 8},
        {"no check on a transforming group",
         with(group_map(DGM_RAID6, 4, DGS_PARTIALLY_DEGRADED, 400), [](auto& m) {
             m.cc_type = 1;
             m.transform_type = 1;
         }),
         TK_NONE, 0, 0},
    };
    for (const Row& r : rows) {
        DriveGroupMap maps[QORIN_IPC_DGS] = {};
        maps[1] = r.m;
        const TaskPlan t = task_select(maps, QORIN_IPC_DGS, pos);
        EXPECT_EQ(t.kind, r.kind) << r.what;
        if (t.kind == TK_NONE) continue;
        EXPECT_EQ(t.rbt, r.rbt) << r.what;
        EXPECT_EQ(t.end, r.end) << r.what;
        const RebuildInfo ri = task_rebuild_info(t);
        if (t.kind == TK_COPYBACK) {
            ASSERT_EQ(ri.pd_nr, 1) << r.what;
            EXPECT_EQ(ri.pd_idx[0], 3) << r.what;
        }
    }
}

// ---- tasks end to end ----

enum class Task { rebuild, zero, init, resync, cc_report, cc_fix, copyback };

struct TaskCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    unsigned strip_shift;
    Task task;
    std::vector<size_t> targets;  // rebuilt members; copyback: the source
    bool pause_midway;
    bool foreground = false;      // the VD is written and read while the task runs
    bool damage_data = false;     // a check meets a bad data block instead of bad parity
    bool journaled = false;       // with the rebuild journal
    // The pause comes only once the core has learnt the task's end, before the daemon fetched it.
    bool pause_after_end = false;
    // A GPU pool large enough for units of 32 blocks per member (a whole journal slot).
    bool big_pool = false;
};

class EngineTaskTest : public TaskFixture, public testing::WithParamInterface<TaskCase> {
protected:
    // Whether the core's host side has learnt that the task reached `end`: the position it keeps
    // for a relaunch (the group's sync position, a rebuild's first listed member's; a copyback's
    // destination has none).
    bool core_learnt_end(const TaskCase& c, uint64_t end) {
        const SimGroupLayout& g = machine.groups.at(0);
        uint64_t* word = &machine.priv_ipc().dg_maps[0].sync_pos;
        if (c.task == Task::rebuild) word = &machine.priv_ipc().pd_rebuild_pos[machine.instance(g.drives[c.targets.at(0)])];
        return std::atomic_ref<uint64_t>(*word).load() == end;
    }
};
QORIN_TEST_DISK("*/EngineTaskTest.*journaled*", 6 * (1ull << 30));

TEST_P(EngineTaskTest, RunsToItsEndAndLeavesTheRightData) {
    const TaskCase& c = GetParam();
    // Foreground rows run a longer task.
    ASSERT_NO_FATAL_FAILURE(
        start(c.mode, c.members, c.strip_shift, c.foreground ? qrapi::RBS_LOW : qrapi::RBS_HIGH, c.journaled, c.big_pool));
    const RaidGeom rg = geom();
    SimGroupLayout& layout = machine.groups.at(0);
    // A restarted task begins where an earlier launch reported `from` (blocks): below it the work is
    // done, above it not.
    const uint64_t from = c.pause_midway ? 128 : 0;
    std::vector<std::vector<uint8_t>> before;
    auto replace = [&](size_t pos, uint64_t seed) {  // a fresh drive holds anything
        auto fresh = pattern(rg.B * BLOCK, seed);
        auto done = member_blocks(c.task == Task::copyback ? c.targets[0] : pos, 0, from);
        if (!done.empty()) std::memcpy(fresh.data(), done.data(), done.size());
        put_member_blocks(pos, 0, fresh);
        layout.pd_state[pos] = qrapi::PDS_REBUILD;
        layout.rebuild_pos[pos] = from * 8;
    };
    if (c.task != Task::copyback)
        for (size_t t : c.targets) {
            before.push_back(member_blocks(t, 0, rg.B));
            replace(t, 50 + t);
        }
    std::vector<uint64_t> damaged;
    layout.sync_pos = from * 8;
    switch (c.task) {
    case Task::rebuild: layout.state = qrapi::DGS_RECOVERY; break;
    case Task::zero:
        for (size_t p = 0; p < layout.drives.size(); ++p) put_member_blocks(p, 0, std::vector<uint8_t>(from * BLOCK));
        layout.state = qrapi::DGS_INIT;
        layout.zero_init = true;
        break;
    case Task::init:
        damaged = damage_redundancy(7, from);
        layout.state = qrapi::DGS_INIT;
        break;
    case Task::resync:
        // With a member rebuilt in the same pass its blocks come from the parity: keep it sound.
        if (c.targets.empty()) damaged = damage_redundancy(8, from);
        layout.state = qrapi::DGS_RESYNC;
        break;
    case Task::copyback: {
        // The destination joins after the members.
        const size_t dest = static_cast<size_t>(c.members);
        layout.drives.push_back(dest);
        layout.copyback_src = static_cast<int>(c.targets[0]);
        replace(dest, 60);
        layout.state = qrapi::DGS_OPTIMAL;
        break;
    }
    case Task::cc_report:
    case Task::cc_fix:
        damaged = damage_redundancy(9, from, c.damage_data);
        layout.state = qrapi::DGS_OPTIMAL;
        layout.cc_type = c.task == Task::cc_fix ? qrapi::CCP_AUTO_FIX : qrapi::CCP_STOP_ON_ERROR;
        break;
    }
    ASSERT_EQ(machine.resume_group(0), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, ios{0};
    std::thread fg;
    if (c.foreground) fg = std::thread([&] { foreground(&stop, &bad, &ios); });
    std::vector<uint64_t> seen;
    const uint64_t task_end = c.task == Task::init || c.task == Task::resync || c.task == Task::cc_report ||
                                      c.task == Task::cc_fix
                                  ? rg.stripes * 8
                                  : rg.B * 8;
    std::function<bool()> ended;
    if (c.pause_after_end) ended = [&] { return core_learnt_end(c, task_end); };
    const qrcore::GdevRebuildStatus st = run_to_end(c.pause_midway, &seen, ended);
    if (fg.joinable()) {
        stop = true;
        fg.join();
        EXPECT_EQ(bad.load(), 0) << "foreground I/O failed or read stale data";
        EXPECT_GT(ios.load(), 0);
    }
    ASSERT_EQ(st.rebuild_pos(), st.end_pos());
    for (uint64_t p : seen) EXPECT_GE(p, from * 8) << "starts where it was told";
    if (c.task != Task::copyback) {
        const std::vector<uint32_t> listed(st.pd_idx_list().begin(), st.pd_idx_list().end());
        EXPECT_EQ(listed, std::vector<uint32_t>(c.targets.begin(), c.targets.end())) << "the members rebuilt";
    }
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "positions only move forward";

    switch (c.task) {
    case Task::rebuild:
        EXPECT_EQ(st.rebuild_type(), RBT_REBUILD);
        EXPECT_EQ(st.end_pos(), rg.B * 8);
        break;
    case Task::zero:
        EXPECT_EQ(st.rebuild_type(), RBT_INIT | RBT_ZERO);
        EXPECT_EQ(st.end_pos(), rg.B * 8);
        break;
    case Task::init:
    case Task::resync:
        EXPECT_EQ(st.rebuild_type(), (c.task == Task::init ? RBT_INIT : RBT_RESYNC) | (c.targets.empty() ? 0 : RBT_REBUILD));
        EXPECT_EQ(st.end_pos(), rg.stripes * 8);
        break;
    case Task::copyback:
        EXPECT_EQ(st.rebuild_type(), RBT_COPYBACK);
        EXPECT_EQ(st.end_pos(), rg.B * 8);
        ASSERT_EQ(st.pd_idx_list_size(), 1);
        EXPECT_EQ(st.pd_idx_list(0), static_cast<uint32_t>(c.members)) << "the destination's index";
        break;
    default:
        EXPECT_EQ(st.rebuild_type(), RBT_CC);
        EXPECT_EQ(st.end_pos(), rg.stripes * 8);
        break;
    }

    // The daemon revalidates: the group runs OPTIMAL again.
    ASSERT_EQ(machine.pause_group(0), 0);
    if (c.journaled) expect_journal_retired();
    for (size_t i = 0; i < before.size() && !c.foreground; ++i)
        EXPECT_TRUE(member_blocks(c.targets[i], 0, rg.B) == before[i]) << "rebuilt member " << c.targets[i];
    if (c.task == Task::zero) {
        for (size_t p = 0; p < layout.drives.size(); ++p)
            EXPECT_TRUE(member_blocks(p, 0, rg.B) == std::vector<uint8_t>(rg.B * BLOCK)) << "member " << p;
    }
    if (c.task == Task::copyback) {
        EXPECT_TRUE(member_blocks(static_cast<size_t>(c.members), 0, rg.B) == member_blocks(c.targets[0], 0, rg.B))
            << "the destination holds the source";
    }
    if (c.task != Task::zero && c.task != Task::cc_report) expect_consistent();
    if (c.task == Task::cc_report || c.task == Task::cc_fix) {
        std::vector<uint64_t> found, fixed;
        for (const auto& ev : events) {
            if (ev.event_type() == qrapi::GEVT_CC_FOUND_INCONSISTENT) found.push_back(ev.pos());
            else fixed.push_back(ev.pos());
            if (ev.event_type() != qrapi::GEVT_CC_FOUND_INCONSISTENT) {
                EXPECT_EQ(ev.event_type(), rg.npar == 2 ? qrapi::GEVT_CC_REPAIRED : qrapi::GEVT_CC_FORCE_RESYNCED)
                    << "RAID 6 locates the bad block";
            }
        }
        std::vector<uint64_t> want;
        for (uint64_t s : damaged) {
            if (rg.raid == DGM_RAID10) want.push_back(raid_group_block(rg, s, raid10_partner(rg, 0)));
            else want.push_back((s >> rg.k) << rg.k);
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        EXPECT_EQ(found, want) << "one inconsistency event per damaged stripe";
        if (c.task == Task::cc_fix) {
            std::sort(fixed.begin(), fixed.end());
            EXPECT_EQ(fixed, want) << "a repair event per inconsistency";
        } else {
            EXPECT_TRUE(fixed.empty());
        }
    }
    if (c.task == Task::copyback) {
        layout.drives.pop_back();
        layout.copyback_src = -1;
    }
    layout.pd_state.clear();
    layout.rebuild_pos.clear();
    layout.state = qrapi::DGS_UNKNOWN;
    layout.zero_init = false;
    layout.cc_type = qrapi::CCP_NONE;
    ASSERT_EQ(machine.resume_group(0), 0);
    expect_vd(c.task == Task::zero ? std::vector<uint8_t>(data.size()) : data);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, EngineTaskTest,
    testing::Values(TaskCase{"rebuild_raid1", qrapi::DGM_RAID1, 2, 0, Task::rebuild, {1}, true},
                    TaskCase{"rebuild_raid10", qrapi::DGM_RAID10, 4, 1, Task::rebuild, {2}, false},
                    TaskCase{"rebuild_raid5", qrapi::DGM_RAID5, 4, 0, Task::rebuild, {1}, true},
                    TaskCase{"rebuild_raid6_one", qrapi::DGM_RAID6, 5, 1, Task::rebuild, {3}, false},
                    TaskCase{"rebuild_raid6_two", qrapi::DGM_RAID6, 5, 0, Task::rebuild, {0, 2}, true},
                    TaskCase{"zero_init_raid10", qrapi::DGM_RAID10, 4, 0, Task::zero, {}, true},
                    TaskCase{"init_raid5", qrapi::DGM_RAID5, 3, 2, Task::init, {}, true},
                    TaskCase{"init_raid10", qrapi::DGM_RAID10, 4, 0, Task::init, {}, false},
                    TaskCase{"resync_raid1", qrapi::DGM_RAID1, 3, 0, Task::resync, {}, false},
                    TaskCase{"resync_raid6", qrapi::DGM_RAID6, 5, 0, Task::resync, {}, true},
                    TaskCase{"resync_raid6_rebuilding", qrapi::DGM_RAID6, 5, 0, Task::resync, {2}, false},
                    TaskCase{"rebuild_raid5_foreground", qrapi::DGM_RAID5, 4, 1, Task::rebuild, {2}, false, true},
                    TaskCase{"rebuild_raid1_foreground", qrapi::DGM_RAID1, 2, 0, Task::rebuild, {0}, false, true},
                    TaskCase{"init_raid6_foreground", qrapi::DGM_RAID6, 5, 0, Task::init, {}, false, true},
                    TaskCase{"copyback_raid5", qrapi::DGM_RAID5, 3, 0, Task::copyback, {1}, true},
                    TaskCase{"copyback_raid10_foreground", qrapi::DGM_RAID10, 4, 0, Task::copyback, {2}, false, true},
                    // 73 inconsistent stripes: events keep flowing past 64.
                    TaskCase{"cc_raid5", qrapi::DGM_RAID5, 4, 0, Task::cc_report, {}, false},
                    TaskCase{"cc_fix_raid6_data", qrapi::DGM_RAID6, 4, 0, Task::cc_fix, {}, false, false, true},
                    TaskCase{"cc_fix_raid6", qrapi::DGM_RAID6, 5, 1, Task::cc_fix, {}, true},
                    TaskCase{"cc_fix_raid10", qrapi::DGM_RAID10, 4, 0, Task::cc_fix, {}, false},
                    // The rebuild journal: parity rotating over a unit cuts it into sections;
                    // foreground writes wait for each unit's retire; a copyback logs for its source.
                    TaskCase{"resync_raid5_journaled", qrapi::DGM_RAID5, 4, 0, Task::resync, {}, true, false, false, true},
                    TaskCase{"rebuild_raid6_journaled_foreground", qrapi::DGM_RAID6, 5, 1, Task::rebuild, {3}, false,
                             true, false, true},
                    TaskCase{"copyback_raid6_journaled", qrapi::DGM_RAID6, 4, 0, Task::copyback, {1}, false, false,
                             false, true},
                    TaskCase{"cc_fix_raid6_data_journaled", qrapi::DGM_RAID6, 4, 0, Task::cc_fix, {}, false, false,
                             true, true},
                    // Done before the pause: the relaunch starts from the end it reported, for the
                    // group's sync position and for the members' rebuild positions.
                    TaskCase{"init_raid5_ended_before_pause", qrapi::DGM_RAID5, 3, 2, Task::init, {}, true, false,
                             false, false, true},
                    TaskCase{"rebuild_raid6_two_ended_before_pause", qrapi::DGM_RAID6, 5, 0, Task::rebuild, {0, 2},
                             true, false, false, false, true},
                    // Units of a whole journal slot per member: every section's run fills a slot,
                    // parity rotating each block cuts them; restarted midway, with writes beside.
                    TaskCase{"rebuild_raid6_two_journaled_big_units", qrapi::DGM_RAID6, 5, 0, Task::rebuild, {0, 2},
                             true, false, false, true, false, true},
                    TaskCase{"resync_raid5_big_units_foreground", qrapi::DGM_RAID5, 4, 2, Task::resync, {}, false, true,
                             false, false, false, true},
                    TaskCase{"rebuild_raid5_journaled_big_units", qrapi::DGM_RAID5, 3, 4, Task::rebuild, {1}, false,
                             false, false, true, false, true}),
    [](const testing::TestParamInfo<TaskCase>& i) { return std::string(i.param.name); });

// A rebuild whose target stops taking writes never reports its end: the member fails and the
// position stays below the unit that could not be written.
TEST_F(EngineTaskTest, FailedTargetStopsTheRebuildShort) {
    ASSERT_NO_FATAL_FAILURE(start(qrapi::DGM_RAID5, 4, 0, qrapi::RBS_HIGH));
    SimGroupLayout& layout = machine.groups.at(0);
    layout.state = qrapi::DGS_RECOVERY;
    layout.pd_state[1] = qrapi::PDS_REBUILD;
    layout.rebuild_pos[1] = 0;
    machine.drives->drive(1).faults().fail_always(0x01, 0x280);  // write fault
    ASSERT_EQ(machine.resume_group(0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (machine.pd_state(1) != 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(machine.pd_state(1), 3) << "the member failed";
    ASSERT_EQ(machine.pause_group(0), 0);  // the task's last position reaches the host
    const auto res = machine.fetch_status();
    auto it = res.rebuild_status().find(0);
    ASSERT_NE(it, res.rebuild_status().end()) << "the position where it stopped";
    EXPECT_LT(it->second.rebuild_pos(), it->second.end_pos());
    machine.drives->drive(1).faults().fail_always(0x01, 0);
}

// ---- a listed member gone ----

struct GoneCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    Task task;                     // rebuild, resync with the members rebuilt in the pass, or copyback
    std::vector<size_t> targets;   // listed members; copyback: the source
    std::vector<uint64_t> from;    // per target its rebuild position, blocks (copyback: the destination's)
    size_t gone;                   // the listed member gone (copyback: the destination, member `members`)
    uint64_t stop;                 // the furthest the position may go, blocks
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneTargetTest : public TaskFixture, public testing::WithParamInterface<GoneCase> {};

// A listed member whose failure the host has not taken yet (its state word says FAILED) starts the
// launch failed. No unit over blocks it has not got yet is done without it: the position, which
// the host stores as the listed members' rebuild position (and finishes their rebuild by at the
// end), stays where the task starts, never past the gone member's own position when that lies
// ahead (the host lowers it to the task's as the task reports), and never reaches the end with
// blocks not written to it. A present member listed beside it is rebuilt up to there.
TEST_P(GoneTargetTest, AGoneTargetStopsTheRebuildAtItsStart) {
    const GoneCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.mode, c.members, 0, qrapi::RBS_HIGH));
    const RaidGeom rg = geom();
    SimGroupLayout& layout = machine.groups.at(0);
    std::vector<std::vector<uint8_t>> before(c.targets.size());
    size_t gone_drive = 0;
    if (c.task == Task::copyback) {
        const size_t dest = static_cast<size_t>(c.members);
        layout.drives.push_back(dest);
        layout.copyback_src = static_cast<int>(c.targets[0]);
        layout.pd_state[dest] = qrapi::PDS_REBUILD;
        layout.rebuild_pos[dest] = c.from[0] * 8;
        layout.state = qrapi::DGS_OPTIMAL;
        gone_drive = dest;
    } else {
        uint64_t low = ~uint64_t{0};
        for (size_t i = 0; i < c.targets.size(); ++i) {
            const size_t t = c.targets[i];
            before[i] = member_blocks(t, 0, rg.B);
            auto fresh = pattern(rg.B * BLOCK, 50 + t);  // a fresh drive, done below its position
            std::memcpy(fresh.data(), before[i].data(), c.from[i] * BLOCK);
            put_member_blocks(t, 0, fresh);
            layout.pd_state[t] = qrapi::PDS_REBUILD;
            layout.rebuild_pos[t] = c.from[i] * 8;
            low = std::min(low, c.from[i]);
        }
        layout.state = c.task == Task::rebuild ? qrapi::DGS_RECOVERY : qrapi::DGS_RESYNC;
        layout.sync_pos = low * 8;
        gone_drive = layout.drives[c.gone];
    }
    const int inst = machine.adopt(gone_drive);
    ASSERT_GE(inst, 0);
    std::atomic_ref<int32_t>(machine.shared_ipc().pd_state[inst]).store(qrapi::PDS_FAILED);
    ASSERT_EQ(machine.resume_group(0), 0);

    qrcore::GdevRebuildStatus last;
    bool seen = false;
    auto ended = [&](const qrcore::GdevFetchStatusRes& res) {
        if (SimEngineMachine::rebuild_status_of(res, 0, &last)) seen = true;
        return seen && last.rebuild_pos() == last.end_pos();
    };
    EXPECT_FALSE(machine.fetch_until(ended, 1)) << "the task reached its end without the gone member";
    ASSERT_EQ(machine.pause_group(0), 0);  // the last position reaches the host
    ended(machine.fetch_status());
    ASSERT_TRUE(seen) << "a position";
    const uint64_t begin = *std::min_element(c.from.begin(), c.from.end()), stop = last.rebuild_pos() / 8;
    EXPECT_GE(stop, begin) << "a position below where the task starts";
    EXPECT_LE(stop, c.stop) << "past blocks never written to the gone member";
    EXPECT_LT(last.rebuild_pos(), last.end_pos());
    for (size_t i = 0; i < c.targets.size() && c.task != Task::copyback; ++i) {
        if (c.targets[i] == c.gone || c.from[i] >= stop) continue;
        const auto now = member_blocks(c.targets[i], c.from[i], stop - c.from[i]);
        EXPECT_EQ(std::memcmp(now.data(), &before[i][c.from[i] * BLOCK], now.size()), 0)
            << "member " << c.targets[i] << " rebuilt up to the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Members, GoneTargetTest,
    testing::Values(GoneCase{"raid5_rebuild", qrapi::DGM_RAID5, 4, Task::rebuild, {1}, {128}, 1, 128},
                    GoneCase{"raid6_rebuild_two_one_gone", qrapi::DGM_RAID6, 5, Task::rebuild, {0, 2}, {128, 128}, 2, 128},
                    // Member 0 already holds blocks below 256: the rebuild of member 2 may run up to there.
                    GoneCase{"raid6_rebuild_gone_one_ahead", qrapi::DGM_RAID6, 5, Task::rebuild, {0, 2}, {256, 128}, 0,
                             256},
                    GoneCase{"raid1_rebuild", qrapi::DGM_RAID1, 2, Task::rebuild, {1}, {128}, 1, 128},
                    GoneCase{"raid10_rebuild", qrapi::DGM_RAID10, 4, Task::rebuild, {2}, {128}, 2, 128},
                    GoneCase{"raid6_resync_rebuilding", qrapi::DGM_RAID6, 5, Task::resync, {2}, {128}, 2, 128},
                    GoneCase{"raid1_resync_rebuilding", qrapi::DGM_RAID1, 3, Task::resync, {2}, {128}, 2, 128},
                    GoneCase{"copyback_raid5_destination", qrapi::DGM_RAID5, 3, Task::copyback, {1}, {128}, 3, 128}),
    [](const testing::TestParamInfo<GoneCase>& i) { return std::string(i.param.name); });

// Blocks a source member cannot read are planned again without it: RAID 6 rebuilds one member
// from the other parity.
TEST_F(EngineTaskTest, UnreadableSourceBlocksComeFromTheOtherParity) {
    ASSERT_NO_FATAL_FAILURE(start(qrapi::DGM_RAID6, 5, 0, qrapi::RBS_HIGH));
    const RaidGeom rg = geom();
    SimGroupLayout& layout = machine.groups.at(0);
    const auto before = member_blocks(3, 0, rg.B);
    put_member_blocks(3, 0, pattern(rg.B * BLOCK, 5));
    DriveStorage& st = machine.drives->drive(0).storage();
    st.mark(uint64_t{20} << (12 - st.lba_shift()), uint64_t{40} << (12 - st.lba_shift()));
    layout.state = qrapi::DGS_RECOVERY;
    layout.pd_state[3] = qrapi::PDS_REBUILD;
    layout.rebuild_pos[3] = 0;
    ASSERT_EQ(machine.resume_group(0), 0);
    std::vector<uint64_t> seen;
    const auto end = run_to_end(false, &seen);
    ASSERT_EQ(end.rebuild_pos(), end.end_pos());
    ASSERT_EQ(machine.pause_group(0), 0);
    EXPECT_TRUE(member_blocks(3, 0, rg.B) == before);
}

// A group in INIT whose pass has not reached a stripe yet (another group's task runs first): a
// small write there computes parity from the data, so the stripe is consistent at once.
TEST_F(SimEngineTest, UnsyncedParityIsNeverUpdatedFromItself) {
    ASSERT_TRUE(machine.start_engine(7));
    SimGroupLayout first;
    first.mode = qrapi::DGM_RAID1;
    first.drives = {0, 1};
    first.stripes = 256;
    first.state = qrapi::DGS_INIT;
    ASSERT_EQ(machine.bring_up(first), 0);
    SimGroupLayout g;
    g.dg = 1;
    g.mode = qrapi::DGM_RAID5;
    g.drives = {2, 3, 4, 5, 6};  // four data members: one block alone would be read-modify-written
    g.stripes = 256;
    g.state = qrapi::DGS_INIT;
    ASSERT_EQ(machine.bring_up(g), 0);
    RaidGeom rg;
    raid_geom_make(DGM_RAID5, 5, 0, 1024, &rg);
    // Every stripe's parity is garbage; then one data block of each of the first 32 stripes is written.
    for (size_t p = 0; p < 5; ++p) {
        for (uint64_t s = 0; s < 32; ++s)
            if (raid_p_member(rg, raid_rotation(rg, s, nullptr, 0)) == p) put_drive_blocks(machine, 2 + p, s, pattern(BLOCK, s));
    }
    for (uint64_t s = 0; s < 32; ++s) {
        auto d = pattern(BLOCK, 100 + s);
        ASSERT_EQ(machine.io(1, 0, BlockOp::write, s * rg.D * BLOCK, BLOCK, d.data()), 0);
    }
    ASSERT_EQ(machine.pause_group(1), 0);
    std::vector<std::vector<uint8_t>> m;
    for (size_t p = 0; p < 5; ++p) m.push_back(drive_blocks(machine, 2 + p, 0, 32));
    for (uint64_t s = 0; s < 32; ++s) {
        std::vector<uint8_t> x(BLOCK);
        for (size_t p = 0; p < 5; ++p)
            for (uint64_t b = 0; b < BLOCK; ++b) x[b] ^= m[p][s * BLOCK + b];
        EXPECT_TRUE(x == std::vector<uint8_t>(BLOCK)) << "parity of stripe " << s;
    }
}

}  // namespace
