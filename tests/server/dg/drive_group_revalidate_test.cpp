// The commit-time revalidation of a drive group with the checks that open it, and the operator
// actions that bring a group back.
#include "tests/server/dg/dg_fixture.h"

#include "server/config/event_types.h"

#include <gtest/gtest.h>

namespace dg_test {
namespace {

// Plays the commit by hand to check how a drive group decides its state. A test builds a group,
// pauses its controller, alters members, flags or marks, then runs a revalidation or calls one of
// its checks directly. Results are read from the group in memory, its stored record, the transient
// marks and the log. The fixture's group and drives follow the latest build, so a test that builds
// twice goes on with the second group. The last tests cover the operator actions, which need no
// pause.
constexpr uint32_t RESET_MARKS = qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;

class RevalidateTest : public DGTest {
protected:
    // A group whose controller is paused, as at a commit.
    QorinDriveGroup& paused_group(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t flags = 0) {
        // The pause comes after the build because the controller is reached through the new group.
        // Without it revalidate_state() would leave the state at DGS_UNKNOWN and ask to be called
        // again.
        auto& dg = build(mode, list, flags);
        dg.ctlr->paused = true;
        return dg;
    }
    // One revalidation with the end of its commit.
    bool revalidate() {
        // True means the revalidation must be tried again. The commit ends straight after, so
        // marks a test reads later are those that outlive this commit.
        const bool again = group->revalidate_state({{0, group->ctlr}});
        end_commit();
        return again;
    }
};

TEST_F(RevalidateTest, WaitsForThePauseAndSkipsWhenNothingChanged) {
    auto& dg = build(qrapi::DGM_RAID1, {ON, ON});
    EXPECT_TRUE(revalidate());
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_EQ(dg.state, qrapi::DGS_UNKNOWN);

    dg.ctlr->paused = true;
    EXPECT_FALSE(revalidate());
    EXPECT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    settle();
    // Nothing requested a revalidation since the last pass, so this one stops early with the log
    // line below.
    EXPECT_FALSE(revalidate());
    EXPECT_TRUE(log.contains("DG0: no need to revalidate state"));
    EXPECT_EQ(dg_announcements(), 0);
}

TEST_F(RevalidateTest, FirstActivationResetsTheMembersOnceAndAnnouncesTheGroup) {
    auto& dg = paused_group(qrapi::DGM_RAID5, {ON, ON, MS});
    EXPECT_FALSE(revalidate());
    EXPECT_EQ(dg.state, qrapi::DGS_DEGRADED);
    EXPECT_EQ(count_lines("DG0 go active"), 1u);
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_QP_RESET);
    // Comparing with the whole mask demands both bits; a plain truth test would pass with one. The
    // absent member is marked too.
    for (const auto& pd : drives) EXPECT_EQ(pd->transient_flags & RESET_MARKS, RESET_MARKS);
    EXPECT_TRUE(drives[0]->state_dirty && drives[1]->state_dirty);
    // The absent member misses writes from now on.
    EXPECT_TRUE(drives[2]->flags & qrapi::PDF_DEGRADED);
    EXPECT_FALSE(drives[0]->flags & qrapi::PDF_DEGRADED);
    EXPECT_EQ(dg_announcements(), 1);
    EXPECT_TRUE(log.contains("[ResourceChange] push resource changes: DG. reason: dg state reval"));

    settle();
    // Without this request the pass would be skipped, and the missing activation line would prove
    // nothing.
    dg.request_revalidate();
    EXPECT_FALSE(revalidate());
    EXPECT_EQ(count_lines("DG0 go active"), 0u);
    EXPECT_EQ(dg_announcements(), 1);
}

TEST_F(RevalidateTest, DeactivationHandsTheJournalOver) {
    auto& dg = paused_group(qrapi::DGM_RAID5, {ON, ON, ON});
    EXPECT_FALSE(revalidate());
    ASSERT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    settle();
    // The GPU lost two members while writes were journalled on the others.
    drives[1]->state = qrapi::PDS_MISSING;
    drives[2]->state = qrapi::PDS_MISSING;
    dg.transient_flags |= qrapi::DGTF_REALTIME_STATE_CHANGE;
    dg.flags |= qrapi::DGF_DIRTY;
    dg.active_journal_pdmask = 0x7;
    dg.request_revalidate();
    EXPECT_FALSE(revalidate());
    // One member of three is left, and RAID5 can lose only one, so the group goes offline instead
    // of degraded.
    EXPECT_EQ(dg.state, qrapi::DGS_OFFLINE);
    EXPECT_EQ(count_lines("DG0 go inactive"), 1u);
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_GONE_OFFLINE);
    EXPECT_FALSE(dg.transient_flags & qrapi::DGTF_REALTIME_STATE_CHANGE);  // consumed by the commit
    // Bits 0 to 2 stand for the three members. The mask is handed over whole, with the bits of the
    // two missing members still set.
    EXPECT_EQ(dg.saved_journal_pdmask, 0x7u);
    EXPECT_EQ(dg_announcements(), 0);
    // Without a journal, a dirty group is resynchronised from the start.
    auto& raid6 = paused_group(qrapi::DGM_RAID6, {ON, ON, ON, ON});
    revalidate();
    // Any position other than 0 would do; it makes the restart from 0 visible.
    raid6.sync_pos = 99;
    raid6.flags |= qrapi::DGF_DIRTY;
    raid6.go_inactive();
    EXPECT_EQ(raid6.sync_pos, 0u);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_RESYNC);
}

TEST_F(RevalidateTest, InconsistentOrUnreplayedGroupsStayInactive) {
    // Both members are online, so only the inconsistent flag can make this group fail.
    auto& failed = paused_group(qrapi::DGM_RAID1, {ON, ON}, qrapi::DGF_INCONSISTENT);
    EXPECT_FALSE(revalidate());
    EXPECT_EQ(failed.state, qrapi::DGS_FAILED);
    EXPECT_EQ(dg_announcements(), 0);

    // In rescue mode the inconsistent group serves.
    auto& rescue = paused_group(qrapi::DGM_RAID1, {ON, ON}, qrapi::DGF_INCONSISTENT | qrapi::DGF_RESCUE);
    EXPECT_FALSE(revalidate());
    EXPECT_EQ(rescue.state, qrapi::DGS_RESCUE);

    // A journal left by an unclean stop keeps the group offline while a journalled member is absent.
    qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID5);
    // 0x3 names members 0 and 1, and member 1 is missing. Two of three online would otherwise give
    // a degraded RAID5, as in the first activation test.
    cfg.set_active_journal_pdmask(0x3);
    auto& journalled = build_from(cfg, make_members({ON, MS, ON}));
    journalled.ctlr->paused = true;
    EXPECT_FALSE(revalidate());
    EXPECT_EQ(journalled.state, qrapi::DGS_OFFLINE);
}

TEST_F(RevalidateTest, MemberChangesMarkTheMembersAndTheGroup) {
    auto& dg = build(qrapi::DGM_RAID5, {ON, ON, MS});
    dg.change_state(qrapi::DGS_RESYNC);
    dg.alloc_meta_loaded = true;
    // A new group already asks for revalidation; clearing the request shows that check_pds()
    // raises it again.
    dg.need_revalidate = false;
    dg.sync_pos = 1234;
    drives[0]->transient_flags |= qrapi::PDTF_ACTIVE_CHANGE;
    drives[2]->transient_flags |= qrapi::PDTF_ACTIVE_CHANGE;
    dg.check_pds();
    const uint32_t returning = RESET_MARKS | qrapi::PDTF_REWRITE_ALLOC_INFO;
    EXPECT_EQ(drives[0]->transient_flags & returning, returning);
    EXPECT_TRUE(drives[0]->state_dirty);
    // The mark is not dropped at once but entered in the clear mask.
    EXPECT_TRUE(drives[0]->transient_clear_mask & qrapi::PDTF_ACTIVE_CHANGE);
    EXPECT_EQ(drives[1]->transient_flags, 0u);
    // Member 2 carries the same change mark but is missing, so it gets none of the three marks of
    // a returning member.
    EXPECT_EQ(drives[2]->transient_flags & returning, 0u);
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_REALTIME_STATE_CHANGE);
    EXPECT_TRUE(dg.alloc_meta_need_rewrite);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_TRUE(dg.ctlr->update_pending);
    // The member change sends the running resync back from 1234 to the start.
    EXPECT_EQ(dg.sync_pos, 0u);
    EXPECT_TRUE(log.contains("DG0: PD" + drives[0]->pdid_str + ": found pd state change"));
}

TEST_F(RevalidateTest, ControllerMarksAreConsumed) {
    auto& dg = build(qrapi::DGM_RAID5, {ON, ON, ON}, qrapi::DGF_DIRTY);
    dg.need_revalidate = false;
    dg.active_journal_pdmask = 0x5;
    dg.ctlr->raise_transient(qrapi::CTTF_STATE_CHANGE | qrapi::CTTF_OUT);
    dg.check_ctlr();
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_EQ(dg.ctlr->transient_clear_mask & (qrapi::CTTF_STATE_CHANGE | qrapi::CTTF_OUT),
              uint32_t{qrapi::CTTF_STATE_CHANGE | qrapi::CTTF_OUT});
    // 0x5, members 0 and 2, is saved by check_ctlr() because the controller went out.
    EXPECT_EQ(dg.saved_journal_pdmask, 0x5u);
    // A kicked-out core may have left writes in flight: the dirty flag stays.
    dg.unset_dirty();
    EXPECT_TRUE(dg.flags & qrapi::DGF_DIRTY);
    dg.ctlr->transient_flags = 0;
    // The journal covered the writes: only the mask clears, the flag goes at the next pass.
    dg.unset_dirty();
    EXPECT_TRUE(dg.flags & qrapi::DGF_DIRTY);
    EXPECT_EQ(dg.active_journal_pdmask, 0u);
    // The record must lose the mask too: a leftover one would count as a journal from an unclean
    // stop at the next load.
    EXPECT_EQ(stored().active_journal_pdmask(), 0u);
    // With no controller mark and an empty mask, nothing holds the dirty flag any more.
    dg.unset_dirty();
    EXPECT_EQ(stored().flags() & qrapi::DGF_DIRTY, 0u);
    dg.set_dirty();
    EXPECT_TRUE(stored().flags() & qrapi::DGF_DIRTY);
}

// A dirty group without a journal that went out owes a resync: the flag stays while it is out, so
// that coming back without a member it records the write hole it cannot close; back, it goes.
TEST_F(RevalidateTest, AnOfflineGroupOwingAResyncKeepsItsDirtyFlagUntilItIsBack) {
    // Two of five members are online; RAID6 can lose two, and here three are missing.
    auto& dg = build(qrapi::DGM_RAID6, {ON, ON, MS, MS, MS}, qrapi::DGF_DIRTY | qrapi::DGF_RESYNC);
    dg.state = qrapi::DGS_OFFLINE;
    dg.unset_dirty();
    EXPECT_TRUE(dg.flags & qrapi::DGF_DIRTY);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_DIRTY);
    // With members 2 and 3 back, four of five are online: enough to resync, but still one short,
    // hence the write hole events.
    drives[2]->state = qrapi::PDS_ONLINE;
    drives[3]->state = qrapi::PDS_ONLINE;
    settle();
    EXPECT_FALSE(dg.determine_dg_state());
    EXPECT_EQ(dg.state, qrapi::DGS_RESYNC);
    // The comparison also fixes the order: the state change first, then the ignored write hole and
    // the unsafe action.
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_DG_STATE_RESYNC, TQ_RAID_DG_IGNORE_WRITE_HOLE,
                                                    TQ_RAID_DG_UNSAFE_ACTION}));
    dg.unset_dirty();
    EXPECT_FALSE(dg.flags & qrapi::DGF_DIRTY);
}

TEST_F(DGTest, ForcedOnlineOnlyActsOnAnInconsistentGroup) {
    auto& clean = build(qrapi::DGM_RAID1, {ON, ON});
    clean.need_revalidate = false;
    clean.set_forced_online();
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(clean.need_revalidate);

    auto& dg = build(qrapi::DGM_RAID1, {ON, ON}, qrapi::DGF_INCONSISTENT);
    dg.need_revalidate = false;
    EXPECT_TRUE(dg.can_force_online());
    dg.set_forced_online();
    // Comparing the whole word shows that the inconsistent flag is gone and only the trace of the
    // unsafe action remains.
    EXPECT_EQ(dg.flags, uint32_t{qrapi::DGF_UNSAFE_ACTION_TAKEN});
    EXPECT_EQ(stored().flags(), uint32_t{qrapi::DGF_UNSAFE_ACTION_TAKEN});
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_EQ(events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_UNSAFE_ACTION, {{"dg_id", "0"}, {"action", "forced online"}}},
                            {TQ_RAID_DG_FORCED_ONLINE, {{"dg_id", "0"}}}}));
    EXPECT_FALSE(build(qrapi::DGM_RAID1, {MS, FL}).can_force_online());
}

TEST_F(DGTest, ManualOnlineDropsTheAbsentJournalledMembers) {
    const uint32_t journal = qrapi::DGF_HAS_JOURNAL_SPACE;
    // Each row breaks one condition of the accepted case further down. With a single RAID5 member
    // online the code is -19 (ENODEV); the others give -22 (EINVAL).
    const struct {
        const char* name;
        uint32_t flags;
        uint64_t saved, saved_rebuild;
        std::vector<Member> members;
        qrapi::DriveGroupState state;
        int rc;
    } refusals[] = {
        {"no journal space", 0, 0x7, 0, {ON, ON, MS}, qrapi::DGS_OFFLINE, -22},
        {"nothing saved", journal, 0, 0, {ON, ON, MS}, qrapi::DGS_OFFLINE, -22},
        {"not offline", journal, 0x7, 0, {ON, ON, MS}, qrapi::DGS_DEGRADED, -22},
        {"too few online", journal, 0x3, 0x4, {ON, MS, MS}, qrapi::DGS_OFFLINE, -19},
    };
    for (const auto& c : refusals) {
        auto& dg = build(qrapi::DGM_RAID5, c.members, c.flags, true);
        dg.state = c.state;
        dg.saved_journal_pdmask = c.saved;
        dg.saved_rebuild_journal_pdmask = c.saved_rebuild;
        dg.need_revalidate = false;
        EXPECT_EQ(dg.set_manual_online(), c.rc) << c.name;
        EXPECT_FALSE(dg.can_manual_online()) << c.name;
        // A refusal must leave the saved mask and the revalidation request as they were.
        EXPECT_EQ(dg.saved_journal_pdmask, c.saved) << c.name;
        EXPECT_FALSE(dg.need_revalidate) << c.name;
    }
    // The transform journal flag alone is enough here, while the refusals use the other journal
    // flag.
    auto& dg = build(qrapi::DGM_RAID5, {ON, ON, MS}, qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE);
    dg.state = qrapi::DGS_OFFLINE;
    dg.saved_journal_pdmask = 0x3;
    // 0x4 is bit 2, the missing member, so this mask drops to 0. The 0x3 above names the two
    // online members and stays.
    dg.saved_rebuild_journal_pdmask = 0x4;
    dg.need_revalidate = false;
    EXPECT_TRUE(dg.can_manual_online());
    EXPECT_EQ(dg.set_manual_online(), 0);
    EXPECT_EQ(dg.saved_journal_pdmask, 0x3u);
    EXPECT_EQ(dg.saved_rebuild_journal_pdmask, 0u);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_TRUE(log.contains("DG0: PD" + drives[2]->pdid_str + " un-journalized."));
    EXPECT_EQ(count_lines("un-journalized."), 1u);
}

}  // namespace
}  // namespace dg_test
