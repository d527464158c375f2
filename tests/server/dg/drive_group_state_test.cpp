// The state decision of a drive group: the state its members alone give, the full decision with its
// flags and the state change with its events.
#include "tests/server/dg/dg_fixture.h"

#include "server/config/event_types.h"

#include "common/domain/enum_conversions.h"

#include <gtest/gtest.h>

#include <functional>

namespace dg_test {
namespace {

using S = qrapi::DriveGroupState;

// Each row builds a group, runs the decision on its members alone and compares the state and two
// flags. Loss beyond what the mode tolerates gives OFFLINE, and FAILED only if the marked members
// alone exceed that tolerance. RAID6 tolerates two: {ON, MS_D, FL_D, MS} has three out but two
// marked, so OFFLINE, while three marked members give FAILED. RAID1 {MS, MS_D} stays OFFLINE for
// the same reason.
TEST_F(DGTest, MemberStatesGiveTheStateAndTheRedundancyFlags) {
    const struct {
        const char* name;
        qrapi::DriveGroupMode mode;
        std::vector<Member> members;
        // A rescue row expects RESCUE as long as enough members are left and FAILED otherwise.
        // There one unmarked absent member is enough for RAID0 to fail, where the normal decision
        // says OFFLINE.
        bool rescue;
        S r;
        bool a, b;
    } cases[] = {
        {"raid0 optimal", qrapi::DGM_RAID0, {ON, ON}, false, qrapi::DGS_OPTIMAL, false, false},
        {"raid0 missing", qrapi::DGM_RAID0, {ON, MS}, false, qrapi::DGS_OFFLINE, false, false},
        {"raid0 missing marked", qrapi::DGM_RAID0, {MS, ON, MS_D}, false, qrapi::DGS_FAILED, false, false},
        {"raid1 3 one failed", qrapi::DGM_RAID1, {ON, ON, FL}, false, qrapi::DGS_PARTIALLY_DEGRADED, true, true},
        {"raid1 2 one failed", qrapi::DGM_RAID1, {ON, FL}, false, qrapi::DGS_DEGRADED, false, false},
        {"raid1 rebuilding", qrapi::DGM_RAID1, {ON, RB}, false, qrapi::DGS_RECOVERY, true, false},
        {"raid1 all absent marked", qrapi::DGM_RAID1, {MS_D, FL_D}, false, qrapi::DGS_FAILED, false, false},
        {"raid1 all absent", qrapi::DGM_RAID1, {MS, MS_D}, false, qrapi::DGS_OFFLINE, false, false},
        {"raid10 pair 0,3 lost", qrapi::DGM_RAID10, {MS, ON, ON, MS}, false, qrapi::DGS_OFFLINE, false, false},
        {"raid10 pair 0,3 lost marked", qrapi::DGM_RAID10, {MS_D, ON, ON, FL_D}, false, qrapi::DGS_FAILED, false,
         false},
        {"raid10 0 and 1 lost", qrapi::DGM_RAID10, {MS, MS, ON, ON}, false, qrapi::DGS_DEGRADED, false, false},
        {"raid10 0 lost", qrapi::DGM_RAID10, {MS, ON, ON, ON}, false, qrapi::DGS_PARTIALLY_DEGRADED, true, true},
        {"raid10 0 rebuilding", qrapi::DGM_RAID10, {RB, ON, ON, ON}, false, qrapi::DGS_RECOVERY, true, true},
        {"raid5 optimal", qrapi::DGM_RAID5, {ON, ON, ON}, false, qrapi::DGS_OPTIMAL, true, true},
        {"raid5 rebuilding", qrapi::DGM_RAID5, {ON, RB, ON}, false, qrapi::DGS_RECOVERY, false, false},
        {"raid5 one missing", qrapi::DGM_RAID5, {ON, MS, ON}, false, qrapi::DGS_DEGRADED, false, false},
        {"raid5 two missing", qrapi::DGM_RAID5, {ON, MS, MS}, false, qrapi::DGS_OFFLINE, false, false},
        {"raid5 two marked", qrapi::DGM_RAID5, {ON, MS_D, FL_D}, false, qrapi::DGS_FAILED, false, false},
        {"raid6 one missing", qrapi::DGM_RAID6, {ON, ON, ON, MS}, false, qrapi::DGS_PARTIALLY_DEGRADED, true, true},
        {"raid6 two missing", qrapi::DGM_RAID6, {ON, ON, MS, FL}, false, qrapi::DGS_DEGRADED, false, false},
        {"raid6 three out two marked", qrapi::DGM_RAID6, {ON, MS_D, FL_D, MS}, false, qrapi::DGS_OFFLINE, false,
         false},
        {"raid6 three marked", qrapi::DGM_RAID6, {MS_D, MS_D, FL_D, ON}, false, qrapi::DGS_FAILED, false, false},
        {"rescue raid0", qrapi::DGM_RAID0, {ON, RB}, true, qrapi::DGS_RESCUE, false, false},
        {"rescue raid0 one out", qrapi::DGM_RAID0, {ON, MS}, true, qrapi::DGS_FAILED, false, false},
        {"rescue raid1", qrapi::DGM_RAID1, {ON, MS}, true, qrapi::DGS_RESCUE, false, false},
        {"rescue raid1 all out", qrapi::DGM_RAID1, {FL, MS}, true, qrapi::DGS_FAILED, false, false},
        {"rescue raid10", qrapi::DGM_RAID10, {MS, MS, ON, ON}, true, qrapi::DGS_RESCUE, false, false},
        {"rescue raid10 pair out", qrapi::DGM_RAID10, {MS, ON, ON, FL}, true, qrapi::DGS_FAILED, false, false},
        {"rescue raid5", qrapi::DGM_RAID5, {ON, RB, RB}, true, qrapi::DGS_RESCUE, false, false},
        {"rescue raid5 two out", qrapi::DGM_RAID5, {ON, MS, FL}, true, qrapi::DGS_FAILED, false, false},
        {"rescue raid6", qrapi::DGM_RAID6, {ON, ON, MS, FL}, true, qrapi::DGS_RESCUE, false, false},
        {"no members", qrapi::DGM_RAID5, {}, false, qrapi::DGS_OPTIMAL, false, false},
        {"no members rescue", qrapi::DGM_RAID6, {}, true, qrapi::DGS_RESCUE, false, false},
    };
    for (const auto& c : cases) {
        auto& dg = build(c.mode, c.members, c.rescue ? qrapi::DGF_RESCUE : 0, true);
        // Both flags start as the opposite of what the row expects, so a call that leaves either
        // one unwritten fails the row.
        bool a = !c.a, b = !c.b;
        EXPECT_EQ(dg.determine_dg_state_by_pd(a, b), c.r) << c.name;
        EXPECT_EQ(a, c.a) << c.name;
        EXPECT_EQ(b, c.b) << c.name;
    }
}

// Every row starts from two ONLINE members under an online controller, which would otherwise
// serve, so the OFFLINE result has to come from the row's own setup.
TEST_F(DGTest, MarksAndAnAbsentControllerTakeTheGroupOffline) {
    const struct {
        const char* name;
        std::function<void(QorinDriveGroup&)> setup;
        // The line the decision must log. It is null for the plain go-offline request, for which
        // the loop checks no log text.
        const char* line;
    } cases[] = {
        {"go offline", [](QorinDriveGroup& g) { g.transient_flags |= qrapi::DGTF_GO_OFFLINE; }, nullptr},
        {"enabling spdk", [](QorinDriveGroup& g) { g.transient_flags |= qrapi::DGTF_ENABLING_SPDK_EXTERNAL; },
         "DG0: enabling SPDK external mode"},
        {"spdk not taken over", [](QorinDriveGroup& g) { g.flags |= qrapi::DGF_SPDK_INTERNAL; },
         "DG0: SPDK enabled, but not took over yet"},
        {"make foreign", [](QorinDriveGroup& g) { g.transient_flags |= qrapi::DGTF_MAKE_FOREIGN; },
         "DG0: make foreign"},
        {"controller offline",
         [](QorinDriveGroup& g) {
             g.ctlr->state = qrapi::CTS_OFFLINE;
             // The bit is planted in the flags and in the clear mask, so the checks after the
             // decision prove that going offline removes it from both. A bit left in either would
             // outlive the state it belongs to.
             g.transient_flags |= qrapi::DGTF_NS_TABLE_SET;
             g.transient_clear_mask |= qrapi::DGTF_NS_TABLE_SET;
         },
         "DG0: controller not online"},
    };
    for (const auto& c : cases) {
        auto& dg = build(qrapi::DGM_RAID1, {ON, ON});
        // Set before the row's setup runs, because the controller row overrides it. In the
        // opposite order that row would be decided with an online controller.
        dg.ctlr->state = qrapi::CTS_ONLINE;
        c.setup(dg);
        EXPECT_FALSE(dg.determine_dg_state()) << c.name;
        EXPECT_EQ(dg.state, qrapi::DGS_OFFLINE) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name;
        }
        EXPECT_EQ(dg.transient_flags & qrapi::DGTF_NS_TABLE_SET, 0u) << c.name;
        EXPECT_EQ(dg.transient_clear_mask & qrapi::DGTF_NS_TABLE_SET, 0u) << c.name;
    }
    // Consumed by the decision: marked for clearing at the end of the commit.
    EXPECT_TRUE(build(qrapi::DGM_RAID1, {ON, ON}).transient_clear_mask == 0);
    // The fixture's group pointer refers to the group built last, here the one from the line
    // above, whose clear mask was just seen to be empty.
    group->transient_flags |= qrapi::DGTF_GO_OFFLINE;
    group->determine_dg_state();
    EXPECT_TRUE(group->transient_clear_mask & qrapi::DGTF_GO_OFFLINE);
    // Taken over by an SPDK application, the group serves again.
    auto& taken = build(qrapi::DGM_RAID1, {ON, ON}, qrapi::DGF_SPDK_EXTERNAL);
    taken.ctlr->state = qrapi::CTS_ONLINE;
    // Without this the SPDK row above was held offline. With the external flag and the take-over
    // recorded, the decision falls through to the members, and two ONLINE ones give OPTIMAL.
    taken.spdk_took_over = true;
    taken.determine_dg_state();
    EXPECT_EQ(taken.state, qrapi::DGS_OPTIMAL);
}

// An unfinished initialisation meets four member layouts. What is left of the redundancy decides
// whether it goes on, becomes a resync or is dropped, and each change of flags must reach the
// stored record as well as the object.
TEST_F(DGTest, PendingInitialisationFollowsTheRedundancyLeft) {
    // Redundancy remains: initialisation turns into a resync from the start.
    auto& raid6 = build(qrapi::DGM_RAID6, {ON, ON, ON, MS}, qrapi::DGF_INIT);
    // A position left over from the initialisation must not carry over, or the resync would skip
    // the stripes before it. The 77 has to become 0 in memory and in the record.
    raid6.sync_pos = 77;
    EXPECT_FALSE(raid6.determine_dg_state());
    EXPECT_EQ(raid6.state, qrapi::DGS_RESYNC);
    // Masking both bits checks in one comparison that INIT went and RESYNC came. The braces make
    // the enum constant a uint32_t, so both sides are unsigned.
    EXPECT_EQ(raid6.flags & (qrapi::DGF_INIT | qrapi::DGF_RESYNC), uint32_t{qrapi::DGF_RESYNC});
    EXPECT_EQ(raid6.sync_pos, 0u);
    EXPECT_EQ(stored().flags() & (qrapi::DGF_INIT | qrapi::DGF_RESYNC), uint32_t{qrapi::DGF_RESYNC});
    EXPECT_EQ(stored().sync_pos(), 0u);

    // All members present: the initialisation goes on.
    EXPECT_FALSE(build(qrapi::DGM_RAID5, {ON, ON, ON}, qrapi::DGF_INIT).determine_dg_state());
    EXPECT_EQ(group->state, qrapi::DGS_INIT);

    // No redundancy left: nothing to initialise against.
    auto& raid5 = build(qrapi::DGM_RAID5, {ON, MS, ON}, qrapi::DGF_INIT);
    EXPECT_FALSE(raid5.determine_dg_state());
    EXPECT_EQ(raid5.state, qrapi::DGS_DEGRADED);
    // INIT is removed and no RESYNC takes its place: a RAID5 with one member absent has no spare
    // parity left to bring up to date.
    EXPECT_EQ(raid5.flags & (qrapi::DGF_INIT | qrapi::DGF_RESYNC), 0u);
    EXPECT_EQ(stored().flags() & (qrapi::DGF_INIT | qrapi::DGF_RESYNC), 0u);

    // Too many members absent: OFFLINE, flags kept for when they return.
    EXPECT_FALSE(build(qrapi::DGM_RAID5, {ON, MS, MS}, qrapi::DGF_RESYNC).determine_dg_state());
    EXPECT_EQ(group->state, qrapi::DGS_OFFLINE);
    EXPECT_TRUE(group->flags & qrapi::DGF_RESYNC);
}

// A RAID5 with a rebuilding member has no redundancy to resync, so the decision takes two passes.
// The first drops RESYNC, sends the rebuild back to its start and returns true without choosing a
// state; the second finds the flags settled and decides.
TEST_F(DGTest, ResyncWithoutRedundancyRestartsTheRebuildsBeforeDeciding) {
    auto& dg = build(qrapi::DGM_RAID5, {ON, RB, ON}, qrapi::DGF_RESYNC);
    drives[1]->rebuild_pos = 500;
    EXPECT_TRUE(dg.determine_dg_state());
    // Still the state the group was built with. A true return means that the decision has to be
    // run again, not that a state was set.
    EXPECT_EQ(dg.state, qrapi::DGS_UNKNOWN);
    // The 500 already rebuilt no longer count, since they were made while the parity was not yet
    // known to be in step.
    EXPECT_EQ(drives[1]->rebuild_pos, 0u);
    EXPECT_EQ(dg.flags & qrapi::DGF_RESYNC, 0u);
    EXPECT_FALSE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_RECOVERY);
}

TEST_F(DGTest, FailedMembersMarkTheGroupInconsistent) {
    auto& dg = build(qrapi::DGM_RAID5, {ON, MS_D, FL_D}, qrapi::DGF_ZERO_INIT);
    EXPECT_FALSE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_FAILED);
    // The whole word is compared, so this also proves that ZERO_INIT was dropped and that nothing
    // else was set along the way.
    EXPECT_EQ(dg.flags, uint32_t{qrapi::DGF_INCONSISTENT});
    EXPECT_EQ(stored().flags(), uint32_t{qrapi::DGF_INCONSISTENT});
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_DG_STATE_FAILED}));
}

// RAID6 with one member absent can still resync, but the group was dirty, so going on accepts a
// possible write hole. That choice has to leave a trace: two events after the state event, and a
// flag that is kept in the stored record.
TEST_F(DGTest, DirtyParityGroupThatIsNotOptimalRecordsTheIgnoredWriteHole) {
    auto& dg = build(qrapi::DGM_RAID6, {ON, ON, ON, MS}, qrapi::DGF_RESYNC | qrapi::DGF_DIRTY);
    EXPECT_FALSE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_RESYNC);
    // The order counts: the state event comes first, then the ignored write hole, then the general
    // unsafe-action event that names it.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].first, uint64_t{TQ_RAID_DG_STATE_RESYNC});
    EXPECT_EQ(ev[1], (std::pair<uint64_t, Keys>{TQ_RAID_DG_IGNORE_WRITE_HOLE, {{"dg_id", "0"}}}));
    EXPECT_EQ(ev[2], (std::pair<uint64_t, Keys>{TQ_RAID_DG_UNSAFE_ACTION, {{"dg_id", "0"}, {"action", "ignore write hole"}}}));
    EXPECT_TRUE(dg.flags & qrapi::DGF_UNSAFE_ACTION_TAKEN);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_UNSAFE_ACTION_TAKEN);
    // The pending mark is used up once the events are out, so a later state change does not log
    // them again.
    EXPECT_FALSE(dg.ignore_write_hole_pending);
}

TEST_F(DGTest, ARunningCopybackIsAbortedBeforeTheStateChanges) {
    auto& dg = build(qrapi::DGM_RAID1, {ON, ON});
    auto dst = make_memory_drive(*config, "nqn.test:dst", qrapi::PDS_REBUILD);
    // The copy runs from member 0 to a drive outside the group. Member 1, which goes missing
    // below, is neither end of it, so the abort follows from the group's loss and not from a
    // broken copy.
    dg.copyback = CopybackTask{true, drives[0], dst, false};
    // The destination still copies and the members are whole: the group serves on.
    EXPECT_FALSE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    EXPECT_TRUE(dg.copyback.running);

    drives[1]->state = qrapi::PDS_MISSING;
    // The first pass only ends the copyback and returns true with the old state kept. The loss of
    // member 1 shows up as DEGRADED in the pass after it.
    EXPECT_TRUE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    EXPECT_FALSE(dg.copyback.running);
    EXPECT_FALSE(stored().copyback_config().running());
    EXPECT_FALSE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_DEGRADED);
}

TEST_F(DGTest, StateChangesLogTheirEventWithTheOldState) {
    auto& dg = build(qrapi::DGM_RAID1, {ON, ON}, 0, true);
    const struct {
        S state;
        // The codes are written as numbers and not as the enum's names, so renumbering an event
        // makes this test fail.
        uint64_t code;
    } cases[] = {
        {qrapi::DGS_FAILED, 20000},   {qrapi::DGS_OFFLINE, 20001}, {qrapi::DGS_DEGRADED, 20002},
        {qrapi::DGS_RESCUE, 20003},   {qrapi::DGS_PARTIALLY_DEGRADED, 20004}, {qrapi::DGS_OPTIMAL, 20005},
        {qrapi::DGS_RECOVERY, 20006}, {qrapi::DGS_INIT, 20007},    {qrapi::DGS_RESYNC, 20008},
    };
    S old = dg.state;
    for (const auto& c : cases) {
        // Drops what the previous step logged, so the comparison below sees the one event of this
        // change.
        settle();
        dg.change_state(c.state);
        EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                                {c.code, {{"dg_id", "0"}, {"st_old", DGStateToString(old)}}}}));
        // The rows form a chain: the OFFLINE row expects FAILED as its old state because the row
        // before it left the group there. Reordering rows is fine, since the old state is tracked
        // and not listed.
        old = c.state;
    }
    // The same state again: nothing logged, and a pending ignore-write-hole action is dropped.
    settle();
    dg.ignore_write_hole_pending = true;
    dg.change_state(old);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(dg.ignore_write_hole_pending);
    // A real change after the dropped action logs the state event alone, which proves that the
    // action was discarded and not just delayed.
    dg.change_state(qrapi::DGS_OPTIMAL);
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_DG_STATE_OPTIMAL}));
}

}  // namespace
}  // namespace dg_test
