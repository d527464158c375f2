// Background tasks of a drive group: the core's task reports applied to the group and its members,
// arming a resync or a journal replay, and the copyback task.
#include "tests/server/dg/dg_fixture.h"

#include "tests/support/commit_driver.h"

#include "server/controller/qorin_controller.h"

#include "server/config/event_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace dg_test {
namespace {

using PD = std::shared_ptr<MemoryDrive>;

// A finished task stores this mark in place of the position it reached: a resync reported at 1000
// of 1000 leaves DONE in sync_pos, not 1000.
constexpr uint64_t DONE = QorinDriveGroup::SYNC_DONE;

// Tests here play the core by hand. report() puts a status into the controller's core_status,
// check_rebuild_status() takes it out and applies it to the group, and revalidation_requested()
// tells whether that made the group ask for a new decision.
class DGTasksTest : public DGTest {
protected:
    // A group of `mode` whose members know they belong to it.
    QorinDriveGroup& build_joined(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t flags = 0,
                                  const qrapi::DriveGroupConfig* cfg = nullptr) {
        auto pds = make_members(list);
        // Has to happen before the group is built over them. Copyback tests rely on it, as they
        // tell joined drives from free ones by dg_id, where -1 means no group.
        for (const auto& pd : pds) pd->dg_id = 0;
        // When a record is passed in, mode is not used at all; the record's own mode counts, so
        // callers have to keep the two in step.
        return build_from(cfg ? *cfg : record(mode), pds, flags);
    }
    PD spare() {
        // The counter gives every spare a name of its own, so one test can hold several of them.
        auto pd = make_memory_drive(*config, "nqn.test:s" + std::to_string(next_drive++), qrapi::PDS_UNCONFIGURED_GOOD);
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and so
        // work only in functions returning void.
        EXPECT_TRUE(pd);
        return pd;
    }
    // The core reports a task of `type` for group 0.
    void report(uint32_t type, uint64_t pos, uint64_t end, const std::vector<uint32_t>& idx = {}, uint32_t vd_id = 0) {
        // The index list counts members by their place in the group. While a copyback runs, its
        // destination takes the index after the last member, which is 3 in a group of three.
        qrcore::GdevRebuildStatus st;
        st.set_dg_id(0);
        st.set_rebuild_type(type);
        st.set_rebuild_pos(pos);
        st.set_end_pos(end);
        for (uint32_t i : idx) st.add_pd_idx_list(i);
        st.set_vd_id(vd_id);
        // This only leaves the status with the controller. Nothing in the group moves until
        // check_rebuild_status() is called.
        group->ctlr->core_status.update_rebuild_status(st);
    }
    // Whether the group asked for revalidation since the last call.
    bool revalidation_requested() {
        // Both marks must be set, the group's and the controller's. Reading them also clears them,
        // so tests call this once with the result unused to drop requests left over from the
        // setup.
        const bool asked = group->need_revalidate && group->ctlr->update_pending;
        group->need_revalidate = false;
        group->ctlr->update_pending = false;
        return asked;
    }
};

TEST_F(DGTasksTest, NoStatusOrAConsistencyCheckIsNotOurs) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, RB, ON});
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    // Position and end are equal, so this would count as a finished task if the group took
    // consistency checks for its own.
    report(qrapi::RBT_CC, 10, 10);
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    qrcore::GdevRebuildStatus left;
    EXPECT_EQ(dg.ctlr->core_status.pop_rebuild_status(0, qrapi::RBT_CC, left), 0);  // still there for its manager
    EXPECT_EQ(dg.rebuild_type, 0u);
}

TEST_F(DGTasksTest, ResyncMovesTheListedRebuildingMembersAndFinishesAtTheEnd) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, RB, RB}, qrapi::DGF_RESYNC | qrapi::DGF_ZERO_INIT);
    // An arbitrary start value that differs from every reported position, so an untouched member
    // can be told from a moved one.
    for (const auto& pd : dg.members) pd->rebuild_pos = 3;
    revalidation_requested();
    // The list names a rebuilding member and an ONLINE one and leaves out a second rebuilding one,
    // so one report covers all three cases.
    report(qrapi::RBT_RESYNC, 100, 1000, {1, 0});
    // Zero means that nothing ended. The type of the task comes back only with the report that
    // completes it, and the request for revalidation goes with it.
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.sync_pos, 100u);
    EXPECT_EQ(stored().sync_pos(), 100u);
    EXPECT_EQ(dg.members[1]->rebuild_pos, 100u);
    EXPECT_EQ(dg.members[0]->rebuild_pos, 3u);  // listed but ONLINE
    EXPECT_EQ(dg.members[2]->rebuild_pos, 3u);  // not listed
    EXPECT_NE(dg.flags & qrapi::DGF_RESYNC, 0u);
    EXPECT_FALSE(revalidation_requested());

    report(qrapi::RBT_RESYNC, 1000, 1000, {1});
    EXPECT_EQ(dg.check_rebuild_status(), static_cast<uint32_t>(qrapi::RBT_RESYNC));
    EXPECT_EQ(dg.sync_pos, DONE);
    // A complete resync also settles the zero initialisation, so both flags go together.
    EXPECT_EQ(dg.flags & (qrapi::DGF_RESYNC | qrapi::DGF_ZERO_INIT), 0u);
    EXPECT_EQ(stored().flags() & qrapi::DGF_RESYNC, 0u);
    for (int i : {1, 2}) {  // every rebuilding member is done, listed or not
        EXPECT_EQ(dg.members[i]->rebuild_pos, DONE);
        EXPECT_EQ(dg.members[i]->flags & qrapi::PDF_DEGRADED, 0u);
    }
    EXPECT_TRUE(revalidation_requested());
}

// Unlike a resync, which finishes every rebuilding member, a rebuild finishes just the listed ones
// that are in the rebuild state. Member 2 is rebuilding but not listed, and keeps its position
// even when the task ends.
TEST_F(DGTasksTest, RebuildProgressAndCompletionTouchOnlyListedMembers) {
    auto& dg = build_joined(qrapi::DGM_RAID6, {ON, RB, RB, FL});
    dg.members[1]->flags |= qrapi::PDF_DEGRADED;
    // The failed member carries the mark too, and it is also in the list. If completion went by
    // the list alone, it would lose the mark and pass for rebuilt.
    dg.members[3]->flags |= qrapi::PDF_DEGRADED;
    for (const auto& pd : dg.members) pd->rebuild_pos = 3;
    revalidation_requested();

    report(qrapi::RBT_REBUILD, 50, 500, {1, 3, 9});  // 3 is not rebuilding, 9 is no member
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.members[1]->rebuild_pos, 50u);
    EXPECT_EQ(dg.members[2]->rebuild_pos, 3u);
    EXPECT_EQ(dg.members[3]->rebuild_pos, 3u);
    // The first accepted report also records which task is running, without a separate call to
    // set_rebuild_type().
    EXPECT_EQ(dg.rebuild_type, static_cast<uint32_t>(qrapi::RBT_REBUILD));

    report(qrapi::RBT_REBUILD, 500, 500, {1, 3, 9});
    EXPECT_EQ(dg.check_rebuild_status(), static_cast<uint32_t>(qrapi::RBT_REBUILD));
    EXPECT_EQ(dg.members[1]->rebuild_pos, DONE);
    EXPECT_EQ(dg.members[1]->flags & qrapi::PDF_DEGRADED, 0u);
    EXPECT_EQ(dg.members[2]->rebuild_pos, 3u);
    EXPECT_NE(dg.members[3]->flags & qrapi::PDF_DEGRADED, 0u);  // a failed member stays degraded
    EXPECT_TRUE(revalidation_requested());

    // An empty list only tests for completion; a lone zeroing likewise.
    for (uint32_t type : {static_cast<uint32_t>(qrapi::RBT_REBUILD), static_cast<uint32_t>(qrapi::RBT_ZERO)}) {
        SCOPED_TRACE(type);
        // Clears the recorded type, so the zeroing pass does not look like a rebuild that changed
        // its type halfway.
        dg.reset_rebuild();
        report(type, 7, 8);
        EXPECT_EQ(dg.check_rebuild_status(), 0u);
        EXPECT_FALSE(revalidation_requested());
        report(type, 8, 8);
        EXPECT_EQ(dg.check_rebuild_status(), type);
        EXPECT_TRUE(revalidation_requested());
    }
}

TEST_F(DGTasksTest, AChangedTypeIsLoggedAndTaken) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, RB, ON});
    // Stands for a rebuild already under way, with some progress fed into its rate, before the
    // core reports a resync.
    dg.rebuild_type = qrapi::RBT_REBUILD;
    dg.rebuild_rate.update_progress(10, 100, 1000);
    report(qrapi::RBT_RESYNC, 50, 100);
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_TRUE(has_line(spdlog::level::err, "DG0: Rebuild type changed unexpectedly 1=>2"));
    EXPECT_EQ(dg.rebuild_type, static_cast<uint32_t>(qrapi::RBT_RESYNC));
    // The rate restarted with this report instead of averaging it with the old task's.
    EXPECT_EQ(dg.rebuild_rate.samples, 0);
    EXPECT_EQ(dg.rebuild_rate.last_pos, 50u);
}

TEST_F(DGTasksTest, PositionsBeyondTheEndAreIgnored) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, RB, ON});
    dg.members[1]->rebuild_pos = 40;
    // Just one past the end. It must not be taken as completion, which would mark the member as
    // done. The report is dropped before the type is recorded, so rebuild_type stays 0.
    report(qrapi::RBT_REBUILD, 501, 500, {1});
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.members[1]->rebuild_pos, 40u);
    EXPECT_EQ(dg.rebuild_type, 0u);
    EXPECT_EQ(count_lines("beyond its end"), 1u);
}

TEST_F(DGTasksTest, SetRebuildTypeKeepsTheRecordedOne) {
    auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
    EXPECT_EQ(dg.set_rebuild_type(qrapi::RBT_CC), 0);
    EXPECT_EQ(dg.set_rebuild_type(qrapi::RBT_CC), 0);
    // Asking for the same type twice is fine, but a different one is refused until
    // reset_rebuild(). This is stricter than a report from the core, whose changed type is logged
    // and then taken.
    EXPECT_EQ(dg.set_rebuild_type(qrapi::RBT_REBUILD), -EINVAL);
    EXPECT_EQ(dg.rebuild_type, static_cast<uint32_t>(qrapi::RBT_CC));
    dg.reset_rebuild();
    EXPECT_EQ(dg.rebuild_type, 0u);
}

TEST_F(DGTasksTest, ResyncFlagRules) {
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        uint32_t flags;
        // Masks of members with an active journal. An ordinary journal is replayed in place of a
        // resync, while a rebuild journal alone does not spare a dirty group the resync.
        uint64_t journal, rebuild_journal;
        bool resync;  // DGF_RESYNC afterwards
        bool trigger;  // trigger_replay_or_resync instead of set_resync
    };
    const uint32_t D = qrapi::DGF_DIRTY;
    const Case cases[] = {
        {"resync armed", qrapi::DGM_RAID5, 0, 0, 0, true, false},
        {"RAID0 has no redundancy", qrapi::DGM_RAID0, 0, 0, 0, false, false},
        {"initialization covers it", qrapi::DGM_RAID5, qrapi::DGF_INIT, 0, 0, false, false},
        {"already armed", qrapi::DGM_RAID5, qrapi::DGF_RESYNC, 0, 0, true, false},
        {"dirty group resyncs", qrapi::DGM_RAID5, D, 0, 0, true, true},
        {"clean group stays", qrapi::DGM_RAID5, 0, 0, 0, false, true},
        {"dirty RAID0 stays", qrapi::DGM_RAID0, D, 0, 0, false, true},
        {"journal replayed instead", qrapi::DGM_RAID5, D, 0x5, 0x2, false, true},
        {"rebuild journal saved, resync armed", qrapi::DGM_RAID5, D, 0, 0x2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = build_joined(c.mode, {ON, ON, ON}, c.flags);
        // Neither the start position nor the done mark, so the check at the end of the loop can
        // tell a reset position from one left alone.
        dg.sync_pos = 77;
        dg.active_journal_pdmask = c.journal;
        dg.active_rebuild_journal_pdmask = c.rebuild_journal;
        if (c.trigger)
            dg.trigger_replay_or_resync();
        else
            dg.set_resync();
        EXPECT_EQ((dg.flags & qrapi::DGF_RESYNC) != 0, c.resync);
        EXPECT_EQ((stored().flags() & qrapi::DGF_RESYNC) != 0, c.resync);
        // The active masks are copied whatever is decided about the resync. In the rows that call
        // set_resync() both are zero, so there the saved ones stay zero too.
        EXPECT_EQ(dg.saved_journal_pdmask, c.journal);
        EXPECT_EQ(dg.saved_rebuild_journal_pdmask, c.rebuild_journal);
        // The position can be reset even where the flag is not set. set_resync() zeroes it also
        // for RAID0 and during initialization, and the trigger zeroes it for a dirty RAID0. With
        // journal 0x5 or a clean group it stays 77.
        const bool zeroed = !c.trigger || (c.journal == 0 && (c.flags & D));
        EXPECT_EQ(dg.sync_pos, zeroed ? 0u : 77u);
    }
}

TEST_F(DGTasksTest, SetCopybackJoinsTheDestination) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD dst = spare();
    const PD outsider = spare();
    settle();
    // A source that is not a member is refused before anything is changed: the destination stays
    // without a group and no event is logged.
    EXPECT_EQ(dg.set_copyback(dst, outsider, false), -ENODEV);
    EXPECT_FALSE(dg.copyback.running);
    EXPECT_EQ(dst->dg_id, -1);
    EXPECT_TRUE(dg_events().empty());

    ASSERT_EQ(dg.set_copyback(dst, dg.members[1], true), 0);
    EXPECT_EQ(dst->dg_id, 0);
    EXPECT_NE(dst->flags & qrapi::PDF_COPY_DST, 0u);
    EXPECT_TRUE(stored().copyback_config().running());
    EXPECT_EQ(stored().copyback_config().src_pd_guid(), dg.members[1]->guid);
    EXPECT_EQ(stored().copyback_config().dst_pd_guid(), dst->guid);
    EXPECT_TRUE(stored().copyback_config().spare());
    // The index is looked up from the source drive. The core needs it, as its record names the
    // source by place and not by guid.
    EXPECT_EQ(dg.get_idx_of_copyback_src_pd(), 1u);
    EXPECT_TRUE(revalidation_requested());
    EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_COPYBACK_STARTED,
                             {{"dg_id", "0"}, {"src_pd", dg.members[1]->pdid_str}, {"dst_pd", dst->pdid_str}}}}));
    // A group runs one copyback at a time, so a second one is refused even with another source and
    // a fresh destination.
    EXPECT_EQ(dg.set_copyback(spare(), dg.members[0], false), -EEXIST);

    // Both halves have to hold: an OPTIMAL group and a destination still in the rebuild state.
    // Each of the two refusals breaks one half.
    EXPECT_TRUE(QorinDriveGroup::is_valid_state_for_copyback(qrapi::DGS_OPTIMAL, qrapi::PDS_REBUILD));
    EXPECT_FALSE(QorinDriveGroup::is_valid_state_for_copyback(qrapi::DGS_DEGRADED, qrapi::PDS_REBUILD));
    EXPECT_FALSE(QorinDriveGroup::is_valid_state_for_copyback(qrapi::DGS_OPTIMAL, qrapi::PDS_ONLINE));
}

TEST_F(DGTasksTest, CopybackReportsMoveTheDestinationAndCompleteIt) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD dst = spare();
    ASSERT_EQ(dg.set_copyback(dst, dg.members[2], false), 0);
    // Set by hand, since no state decision runs here that would move the fresh spare on to
    // rebuilding.
    dst->state = qrapi::PDS_REBUILD;
    // Held from before the completion, because members[2] is the destination afterwards and the
    // source could not be reached through the group any more.
    const PD src = std::static_pointer_cast<MemoryDrive>(dg.members[2]);
    settle();

    // Index 3 is the destination, which follows members 0 to 2. The source's own index, 2, would
    // be refused.
    report(qrapi::RBT_COPYBACK, 30, 90, {3});
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dst->rebuild_pos, 30u);

    report(qrapi::RBT_COPYBACK, 90, 90, {3});
    EXPECT_EQ(dg.check_rebuild_status(), static_cast<uint32_t>(qrapi::RBT_COPYBACK));
    EXPECT_FALSE(dg.copyback.running);
    EXPECT_EQ(dg.members[2], dst);  // took the source's place, no rebuild
    EXPECT_EQ(dst->flags & (qrapi::PDF_COPY_DST | qrapi::PDF_DEGRADED), 0u);
    EXPECT_EQ(src->dg_id, -1);
    EXPECT_FALSE(stored().copyback_config().running());
    // The swap has to reach the stored map under the same key. Otherwise a reload would bring back
    // the old source, which no longer belongs to the group.
    EXPECT_EQ(stored().physical_drives_map().at(2), dst->guid);
    EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_COPYBACK_CMPLTED,
                             {{"dg_id", "0"}, {"src_pd", src->pdid_str}, {"dst_pd", dst->pdid_str}}}}));
}

// The record the core gets while a copyback runs: the destination after the members, the
// source's index, and peer-to-peer for the destination's RAID10 pair only when it is capable.
TEST_F(DGTasksTest, UpdateRecordDuringACopyback) {
    for (bool dst_capable : {true, false}) {
        SCOPED_TRACE(dst_capable ? "capable destination" : "destination through kernel memory");
        auto& dg = build_joined(qrapi::DGM_RAID10, {ON, ON, ON, ON});
        dg.state = qrapi::DGS_OPTIMAL;
        // The two speeds differ on purpose. The record has one speed field, and the HIGH expected
        // below shows that the copyback's speed fills it while a copyback runs.
        dg.rebuild_speed = qrapi::RBS_LOW;
        dg.copyback_speed = qrapi::RBS_HIGH;
        const PD dst = spare();
        // Has to be set before the record is built, because can_p2p is worked out at that point.
        if (!dst_capable) dst->transient_flags |= qrapi::PDTF_USE_KMEM;
        ASSERT_EQ(dg.set_copyback(dst, dg.members[1], false), 0);
        dg.build_update_info();
        const qrcore::CoreDGInfo& rec = *dg.update_info;
        ASSERT_EQ(rec.pds_info_size(), 5);
        EXPECT_EQ(rec.pds_info(4).pd_id(), static_cast<uint32_t>(dst->pd_id));
        EXPECT_EQ(rec.copyback_src_dg_pdidx(), 1u);
        EXPECT_EQ(rec.rebuild_speed(), qrapi::RBS_HIGH);
        EXPECT_TRUE(rec.pds_info(0).can_p2p());
        EXPECT_TRUE(rec.pds_info(3).can_p2p());
        // With four members the mirror pairs are 0 with 3 and 1 with 2. The destination, index 4,
        // stands in for source 1, so it shares its capability with 1 and 2. The pair 0 and 3 is
        // not involved and stays capable either way.
        for (int i : {1, 2, 4}) EXPECT_EQ(rec.pds_info(i).can_p2p(), dst_capable) << "index " << i;
    }
}

TEST_F(DGTasksTest, CopybackStatusWithOtherIndexesIsIgnored) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD dst = spare();
    ASSERT_EQ(dg.set_copyback(dst, dg.members[0], false), 0);
    dst->state = qrapi::PDS_REBUILD;
    // The one valid list is {3}. These name the destination twice, name a member, or are empty. An
    // empty list is accepted for a rebuild, but not here.
    const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases = {
        {{3, 3}, "3,3"}, {{2}, "2"}, {{}, ""}};
    for (const auto& [idx, text] : cases) {
        SCOPED_TRACE(text);
        // Sent as 90 of 90, so if the list were accepted the copyback would complete and the
        // destination would move into the group.
        report(qrapi::RBT_COPYBACK, 90, 90, idx);
        EXPECT_EQ(dg.check_rebuild_status(), 0u);
        EXPECT_TRUE(has_line(spdlog::level::err, "DG0: unexpected copyback status indexes " + text));
        EXPECT_TRUE(dg.copyback.running);
        EXPECT_EQ(dst->rebuild_pos, 0u);
    }
}

TEST_F(DGTasksTest, AbortingACopyback) {
    struct Case {
        const char* name;
        // The state of member 1. The copyback's source is member 0 throughout, so the lost member
        // is never the one being copied.
        Member second;
        bool spare;
        uint64_t event;
    };
    const Case cases[] = {
        {"spare takes the missing member's place", MS, true, TQ_RAID_DG_COPYBACK_SPARED},
        {"no failed member", ON, true, TQ_RAID_DG_COPYBACK_ABORTED},
        {"failed member but no spare", MS, false, TQ_RAID_DG_COPYBACK_ABORTED},
    };
    // An abort hands the destination over to the group only if a member is missing and the
    // copyback was started with the spare flag. In the two other cases the members stay as they
    // were and the destination is released.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = build_joined(qrapi::DGM_RAID5, {ON, c.second, ON});
        const PD dst = spare();
        const auto src = dg.members[0];
        const auto second = dg.members[1];
        ASSERT_EQ(dg.set_copyback(dst, src, c.spare), 0);
        settle();
        revalidation_requested();
        EXPECT_EQ(dg.finish_copyback(true), 0);
        EXPECT_FALSE(dg.copyback.running);
        EXPECT_FALSE(stored().copyback_config().running());
        EXPECT_TRUE(revalidation_requested());
        EXPECT_EQ(dg.members[0], src);
        // Everything that differs between the outcomes follows from this one value: who holds slot
        // 1, whether the destination keeps its group, and which drive the event names as source.
        // When spared, that is the replaced member and not the drive that was being copied.
        const bool spared = c.event == TQ_RAID_DG_COPYBACK_SPARED;
        EXPECT_EQ(dg.members[1], spared ? dst : second);
        EXPECT_EQ(dst->dg_id, spared ? 0 : -1);
        EXPECT_EQ(dst->flags & qrapi::PDF_COPY_DST, 0u);
        EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                                {c.event,
                                 {{"dg_id", "0"},
                                  {"src_pd", spared ? second->pdid_str : src->pdid_str},
                                  {"dst_pd", dst->pdid_str}}}}));
    }
    // The last row has already ended its copyback, so this abort finds none. It reports -ENODEV
    // and logs at info level, as there is nothing to undo.
    EXPECT_EQ(group->finish_copyback(true), -ENODEV);
    EXPECT_TRUE(has_line(spdlog::level::info, "CopyPD: Abort but no task in copy-pd-map."));
}

// The state decision ends a copyback whose group lost a member: with the spare flag its destination
// takes that member's place, but only once a copy holds the loss. Until then the copyback stays, the
// member is marked to be rebuilt (so that the file can hold its loss) and the group says why it waits.
TEST_F(DGTasksTest, ACopybacksSpareWaitsForTheLossOfTheMemberItReplacesToBeRecorded) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, MS, ON});
    const PD dst = spare();
    const auto lost = dg.members[1];
    ASSERT_EQ(dg.set_copyback(dst, dg.members[0], true), 0);
    settle();
    // Lists the missing member's guid as a loss that no copy holds yet. Handing over its slot now
    // would drop the member with its loss nowhere on record.
    dg.losses_on_no_copy = {lost->guid};
    // Returns true although the copyback goes on, so the return value alone does not tell that it
    // ended. copyback.running and waits_for_loss_record do.
    EXPECT_TRUE(dg.end_copyback_by_state());
    EXPECT_TRUE(dg.copyback.running);
    EXPECT_EQ(dg.members[1], lost);
    EXPECT_TRUE(lost->flags & qrapi::PDF_DEGRADED);
    ASSERT_NE(dg.waits_for_loss_record, nullptr);
    EXPECT_STREQ(dg.waits_for_loss_record, "its copyback's destination waits to take its place");
    EXPECT_TRUE(dg_events().empty());

    // Emptying the list stands for the loss having been recorded. The reason is cleared by hand as
    // well, so its being null at the end shows that the second call did not set it again.
    dg.losses_on_no_copy.clear();
    dg.waits_for_loss_record = nullptr;
    EXPECT_TRUE(dg.end_copyback_by_state());
    EXPECT_FALSE(dg.copyback.running);
    EXPECT_EQ(dg.members[1], dst);
    EXPECT_EQ(dg.waits_for_loss_record, nullptr);
    ASSERT_EQ(dg_events().size(), 1u);
}

TEST_F(DGTasksTest, TransformReportsEndTheVDsTransform) {
    qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID5);
    qrapi::VirtualDriveConfig vd;
    vd.set_vd_id(4);
    vd.set_block_num(2000);  // 1000 stripes over two data drives
    vd.set_flags(qrapi::VDF_NEED_TRANSFORM);
    (*cfg.mutable_virtual_drives_map())[4] = vd;
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON}, qrapi::DGF_NEED_TRANSFORM | qrapi::DGF_TRANSFORMING, &cfg);
    // The group and the VD both note the running transform. They are set by hand here in place of
    // pick_transform_vd(), and the completion has to undo both.
    dg.transforming_vd_id = 4;
    dg.get_vd(4)->transforming = true;
    revalidation_requested();

    // The core counts eight units to a stripe, so 3200 is stored as stripe 400. The end is sent as
    // 0 because the VD's own size sets the limit; judged by the reported end, every position here
    // would be past it.
    report(qrapi::RBT_TRANSFORM, 400 * 8, 0, {}, 4);
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.get_vd(4)->transformed_pos, 400u);
    EXPECT_EQ(stored().virtual_drives_map().at(4).transformed_pos(), 400u);
    report(qrapi::RBT_TRANSFORM, 1001 * 8, 0, {}, 4);  // past the VD: ignored
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.get_vd(4)->transformed_pos, 400u);

    // Stripe 1000 of 1000 ends the transform. The VD loses its mark and is flagged for an update,
    // and since it was the only one that needed the work, the group's own flags go too.
    report(qrapi::RBT_TRANSFORM, 1000 * 8, 0, {}, 4);
    EXPECT_EQ(dg.check_rebuild_status(), static_cast<uint32_t>(qrapi::RBT_TRANSFORM));
    const GPUNVMeDev& done = *dg.get_vd(4);
    EXPECT_EQ(done.flags & qrapi::VDF_NEED_TRANSFORM, 0u);
    EXPECT_FALSE(done.transforming);
    EXPECT_NE(done.transient_flags & qrapi::VDTF_NEED_UPDATE, 0u);
    EXPECT_EQ(dg.transforming_vd_id, -1);
    EXPECT_EQ(dg.flags & (qrapi::DGF_TRANSFORMING | qrapi::DGF_NEED_TRANSFORM), 0u);
    EXPECT_EQ(stored().flags() & qrapi::DGF_NEED_TRANSFORM, 0u);
    EXPECT_TRUE(revalidation_requested());
}

}  // namespace
}  // namespace dg_test

namespace dg_test {
namespace {

// Adds what the transform tests share: a RAID5 group with chosen VDs, allocator records built from
// plain ranges, and the list of VDs that a record marks. With three members there are two data
// drives, so each 2000-block VD is 1000 stripes long.
class DGTransformTest : public DGTasksTest {
protected:
    // A RAID5 group of three over these VDs (id, VDF_NEED_TRANSFORM), each 2000 blocks.
    QorinDriveGroup& with_vds(const std::vector<std::pair<int32_t, bool>>& list, uint32_t flags) {
        qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID5);
        for (const auto& [id, need] : list) {
            qrapi::VirtualDriveConfig vd;
            vd.set_vd_id(id);
            vd.set_block_num(2000);
            vd.set_flags(need ? qrapi::VDF_NEED_TRANSFORM : 0);
            (*cfg.mutable_virtual_drives_map())[id] = vd;
        }
        auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON}, flags, &cfg);
        // Set directly because picking a VD needs an OPTIMAL group, and no state decision runs in
        // these tests.
        dg.state = qrapi::DGS_OPTIMAL;
        return dg;
    }
    // Maps a VD id to its (offset, length) ranges in the order they are used. The order matters,
    // because the layout check follows the VD's stripes from one range to the next.
    static qrapi::DGAllocInfo legacy_info(const std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>& vds,
                                          uint32_t version = 0) {
        qrapi::DGAllocInfo info;
        info.set_version(version);
        for (const auto& [id, ranges] : vds)
            for (const auto& [off, len] : ranges) {
                auto* r = (*info.mutable_vd_ranges())[id].add_ranges();
                r->set_offset(off);
                r->set_len(len);
            }
        return info;
    }
    static std::vector<uint64_t> marked(const qrapi::DGAllocInfo& info) {
        std::vector<uint64_t> out;
        for (const auto& [id, entry] : info.vd_ranges())
            if (entry.need_transform()) out.push_back(id);
        // Protobuf maps have no fixed iteration order, so the ids are sorted to make them
        // comparable with a plain list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DGTransformTest, OldLayoutsNeedATransformWhereTheRotationBreaks) {
    // Three members: a VD's n-th stripe must sit where (offset x 256) mod 3 continues its count.
    const auto info = legacy_info({{1, {{0, 1}, {1, 1}}}, {2, {{1, 1}}}, {3, {{0, 1}, {2, 1}}}});
    struct Case {
        qrapi::DriveGroupMode mode;
        uint32_t version;
        std::vector<uint64_t> want;
    };
    // As 256 mod 3 is 1, a range at offset n starts at rotation n mod 3. VD1 has offsets 0 and 1,
    // in step with its count. VD2 starts at 1 where 0 is due. VD3 starts right, but its second
    // range sits at 2 where 1 is due. Mirrored modes have no parity rotation, so nothing is marked
    // there.
    const Case cases[] = {
        {qrapi::DGM_RAID5, 0, {2, 3}},
        {qrapi::DGM_RAID6, 0, {2, 3}},
        {qrapi::DGM_RAID5, 1, {}},  // a current record is never rechecked
        {qrapi::DGM_RAID1, 0, {}},
        {qrapi::DGM_RAID10, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qrapi::DriveGroupMode_Name(c.mode) + " v" + std::to_string(c.version));
        auto& dg = build_joined(c.mode, {ON, ON, ON});
        // The check writes its marks into the record it is given, so each row works on a copy and
        // the shared one stays unmarked.
        qrapi::DGAllocInfo copy = info;
        copy.set_version(c.version);
        dg.check_vd_need_transform(copy);
        EXPECT_EQ(marked(copy), c.want);
        EXPECT_EQ(has_line(spdlog::level::warn, "DG0: VD2 requires transformation"), !c.want.empty());
    }
}

TEST_F(DGTransformTest, FullyTransformedEntriesAreUnmarked) {
    auto& dg = with_vds({{1, false}, {2, true}}, 0);
    dg.get_vd(1)->transformed_pos = 1000;  // 2000 blocks over two data drives
    dg.get_vd(2)->transformed_pos = 999;
    auto info = legacy_info({{1, {{0, 1}}}, {2, {{1, 1}}}, {9, {{2, 1}}}}, 1);
    // All three start out marked, so whatever is missing from the result was unmarked by the
    // update.
    for (auto& [id, entry] : *info.mutable_vd_ranges()) entry.set_need_transform(true);
    // VD 1 is at stripe 1000 of 1000 and loses its mark. VD 2 is one stripe short at 999 and keeps
    // it, and so does an id that the group does not know.
    dg.update_vd_need_transform(info);
    EXPECT_EQ(marked(info), (std::vector<uint64_t>{2, 9}));  // 9 is no VD of the group
    // An entry changed, so the record on the members is now out of step and has to be written
    // again.
    EXPECT_TRUE(dg.alloc_meta_need_rewrite);
}

TEST_F(DGTransformTest, PickNeedsBothFlagsAndOptimalAndKeepsTheStoredVD) {
    const uint32_t both = qrapi::DGF_NEED_TRANSFORM | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;
    struct Case {
        const char* name;
        uint32_t flags;
        qrapi::DriveGroupState state;
        // The VD id the group holds before the pick, with -1 for none. It lets a transform go on
        // with the same VD after a break.
        int32_t stored;
        int32_t want;
    };
    const Case cases[] = {
        {"first needing VD", both, qrapi::DGS_OPTIMAL, -1, 3},
        {"stored VD kept", both, qrapi::DGS_OPTIMAL, 5, 5},
        {"stored VD done: first needing", both, qrapi::DGS_OPTIMAL, 1, 3},
        {"no journal space", qrapi::DGF_NEED_TRANSFORM, qrapi::DGS_OPTIMAL, -1, -1},
        {"no need", qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE, qrapi::DGS_OPTIMAL, -1, -1},
        {"degraded", both, qrapi::DGS_DEGRADED, -1, -1},
    };
    // The stored VD 5 is kept although 3 comes first, so a transform already begun is not left
    // half done for another. A stored VD that needs nothing, such as 1, gives way to the first
    // that does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = with_vds({{1, false}, {3, true}, {5, true}}, c.flags);
        dg.state = c.state;
        dg.transforming_vd_id = c.stored;
        revalidation_requested();
        EXPECT_EQ(dg.pick_transform_vd(), c.want);
        // Rows that pick nothing stop here, as the checks below look up the VD by the wanted id
        // and -1 has none.
        if (c.want < 0) {
            EXPECT_EQ(dg.flags & qrapi::DGF_TRANSFORMING, 0u);
            continue;
        }
        EXPECT_TRUE(dg.get_vd(c.want)->transforming);
        EXPECT_NE(dg.flags & qrapi::DGF_TRANSFORMING, 0u);
        EXPECT_EQ(stored().transforming_vd_id(), c.want);
        EXPECT_EQ(dg.get_transforming_vd_id(), c.want);
        EXPECT_TRUE(revalidation_requested());
    }
}

// Suspending clears the running marks but not the group's choice of VD. When the group is OPTIMAL
// again, the pick returns to VD 3 and does not start over with a new choice.
TEST_F(DGTransformTest, LeavingOptimalSuspendsWithTheVDKept) {
    auto& dg = with_vds({{3, true}, {5, true}},
                        qrapi::DGF_NEED_TRANSFORM | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE);
    ASSERT_EQ(dg.pick_transform_vd(), 3);
    // The group counts as one whose namespace table was already sent, which is the case in which
    // the suspended VD has to be listed as changed.
    dg.transient_flags |= qrapi::DGTF_NS_TABLE_SET;
    dg.state = qrapi::DGS_DEGRADED;
    dg.check_transforming_state_changed();
    EXPECT_EQ(dg.flags & qrapi::DGF_TRANSFORMING, 0u);
    EXPECT_FALSE(dg.get_vd(3)->transforming);
    EXPECT_EQ(dg.transforming_vd_id, 3);
    EXPECT_EQ(dg.changed_vds.count(3), 1u);  // its namespace table is sent again
    EXPECT_NE(dg.transient_flags & qrapi::DGTF_HAS_VD_CHANGE, 0u);
    dg.state = qrapi::DGS_OPTIMAL;
    EXPECT_EQ(dg.pick_transform_vd(), 3);
}

TEST_F(DGTransformTest, CompletionClearsTheAllocatorMarkAndRewritesTheRecord) {
    auto& dg = with_vds({{4, true}}, qrapi::DGF_NEED_TRANSFORM | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE |
                                         qrapi::DGF_ALLOC_TABLE);
    VDRangeMap ranges;
    ranges[4].ranges.insert(256, 1024);
    ranges[4].need_transform = true;
    ASSERT_EQ(dg.allocator->initialize(std::move(ranges)), 0);
    dg.alloc_meta_loaded = true;
    // Taken before the transform so that the check below can show a step of exactly one, meaning
    // one new version of the record.
    const int64_t epoch = dg.alloc_epoch;
    ASSERT_EQ(dg.pick_transform_vd(), 4);
    // Here the position is in stripes, not in the core's units, so 1000 is the VD's full length.
    // The 1 says that the transform is complete.
    EXPECT_EQ(dg.update_transform_status(4, 1000), 1);
    EXPECT_FALSE(dg.get_vd_ranges(4).need_transform());
    EXPECT_EQ(dg.alloc_epoch, epoch + 1);
    // Every member must carry the new epoch. One left behind would count as outdated and still
    // hold the mark that was just cleared.
    for (const auto& pd : dg.members) EXPECT_FALSE(dg.is_alloc_meta_outdated(pd)) << pd->pdid_str;
    // The group's flag is cleared in a step of its own. It returns 1 when it removed the flag and
    // 0 when there was nothing left to remove, as the second call shows.
    EXPECT_EQ(dg.clear_need_transform(), 1);
    EXPECT_EQ(dg.flags & qrapi::DGF_NEED_TRANSFORM, 0u);
    EXPECT_EQ(dg.clear_need_transform(), 0);
}

TEST_F(DGTransformTest, LegacyGroupsStealTheJournalSpaceWhenTheRecordFits) {
    auto& dg = with_vds({}, 0);
    // The two copies of the table lie back to back: 0x202000 + 0x1EFF000 = 0x2101000, and the
    // second ends at 0x4000000. The journal space has to come out of this area.
    dg.alloc_tbl_off[0] = 0x202000;
    dg.alloc_tbl_off[1] = 0x2101000;
    dg.alloc_tbl_aval[0] = dg.alloc_tbl_aval[1] = 0x1EFF000;
    ASSERT_EQ(dg.allocator->initialize({}), 0);
    settle();
    EXPECT_EQ(dg.try_reserve_transform_journal(), 1);
    // Each copy shrinks to 0xD6F000 and the second moves up to 0xF71000, right behind the first,
    // so both now end at 0x1CE0000. The journal starts at 0x3BDF000, well clear of them.
    EXPECT_EQ(stored().alloc_tbl_aval1(), 0xD6F000u);
    EXPECT_EQ(stored().alloc_tbl_aval2(), 0xD6F000u);
    EXPECT_EQ(stored().alloc_tbl_off2(), 0x202000 + 0xD6F000);
    EXPECT_EQ(stored().transform_journal_offset(), 0x3BDF000);
    EXPECT_NE(stored().flags() & qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE, 0u);
    for (const auto& pd : dg.members) {
        // The group's offset counts from the end of the drive's nr_sects sectors of 512 bytes, so
        // each member's absolute offset depends on its own size.
        EXPECT_EQ(config->stored().pd_map_v3().at(pd->pd_id).transform_journal_offset(), pd->nr_sects * 512 + 0x3BDF000);
        const auto range = dg.get_transform_journal_range(pd);
        ASSERT_EQ(range.size(), 1u);
        EXPECT_EQ(range.begin()->first, (pd->nr_sects * 512 + 0x3BDF000) / 4096);
        // The range is in 4096-byte blocks: 0x4000000 - 0x3BDF000 = 0x421000 bytes, which is 1057
        // blocks. The journal thus ends where the second table copy used to end.
        EXPECT_EQ(range.total(), 1057u);
    }
    EXPECT_EQ(dg.try_reserve_transform_journal(), 0);  // already reserved
    EXPECT_TRUE(dg_events().empty());
}

TEST_F(DGTransformTest, LegacyGroupsWithALargeRecordCannotReserve) {
    auto& dg = with_vds({}, 0);
    dg.alloc_tbl_off[0] = 0x202000;
    // Far-apart ranges of one VD, about 18 bytes each once serialized: a record beyond 0xD6F000
    // bytes from few ranges.
    dg.allocator = std::make_unique<DGStripeAllocator>(1ul << 62, 256);
    VDRangeMap ranges;
    // 800000 ranges of about 18 bytes make some 14.4 million bytes, over the 14086144 of 0xD6F000.
    // Each range fills half of its 1 << 40 step, so neighbours never touch and cannot merge into
    // fewer. The last one stays below the allocator's 1 << 62.
    for (unsigned long i = 0; i < 800000; ++i) ranges[1].ranges.insert(i << 40, 1ul << 39);
    ASSERT_EQ(dg.allocator->initialize(std::move(ranges)), 0);
    settle();
    // An existing reservation also returns 0, so the return value does not tell the two apart. The
    // missing flag and the event below do.
    EXPECT_EQ(dg.try_reserve_transform_journal(), 0);
    EXPECT_EQ(dg.flags & qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE, 0u);
    // A refusal must leave the layout as it was. Moving the tables and then failing would lose
    // track of the record in use.
    EXPECT_EQ(dg.alloc_tbl_off[0], 0x202000);
    EXPECT_TRUE(dg.get_transform_journal_range(dg.members[0]).empty());
    EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                               {TQ_RAID_DG_HAS_NO_TRANSFORM_JOURNAL_SPACE, {{"dg_id", "0"}}}}));
}

}  // namespace
}  // namespace dg_test

namespace dg_test {
namespace {

// These tests go through create(), a commit and the fake core behind it, and so use DGKmodTest and
// not the hand-built groups of DGTasksTest.
class DGTasksCommitTest : public DGKmodTest {};

// The service's worker: an ended resync reported by the core is applied and committed, and the
// resumed core starts from a fresh task type.
TEST_F(DGTasksCommitTest, AnEndedResyncIsCommittedByTheWorker) {
    auto cfg = record_over(qrapi::DGM_RAID5, make_members({ON, ON, ON}), qrapi::DGF_ALLOC_TABLE | qrapi::DGF_RESYNC);
    ASSERT_EQ(create(cfg, true), 0);
    mark_members_used();
    CommitDriver driver;
    driver.ctlrs = {{0u, controller()}};
    // The group moves from the fixture to the driver, so the fixture's pointer is empty from here
    // on and the test goes through dg.
    driver.dgs = {{0, std::shared_ptr<QorinDriveGroup>(std::move(group))}};
    QorinDriveGroup& dg = *driver.dgs.at(0);
    driver.commit();
    ASSERT_EQ(dg.state, qrapi::DGS_RESYNC);

    qrcore::GdevRebuildStatus st;
    st.set_dg_id(0);
    st.set_rebuild_type(qrapi::RBT_RESYNC);
    st.set_rebuild_pos(10);
    st.set_end_pos(100);
    controller()->core_status.update_rebuild_status(st);
    // The first commit made calls of its own. Clearing them lets the counts below cover the
    // worker's passes alone.
    online->fake.clear_calls();
    driver.worker_pass();
    EXPECT_EQ(dg.sync_pos, 10u);
    EXPECT_EQ(dg.rebuild_type, static_cast<uint32_t>(qrapi::RBT_RESYNC));
    EXPECT_TRUE(online->fake.calls("LauncherResume").empty());  // progress alone commits nothing

    // The same status is sent again with its position at the end, so the only difference from the
    // pass before is that the resync is complete.
    st.set_rebuild_pos(100);
    controller()->core_status.update_rebuild_status(st);
    driver.worker_pass();
    EXPECT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    EXPECT_EQ(dg.flags & qrapi::DGF_RESYNC, 0u);
    // One resume means one commit. The finished resync asked for revalidation, and the same pass
    // decided OPTIMAL and sent it to the core.
    EXPECT_EQ(online->fake.calls("LauncherResume").size(), 1u);
    EXPECT_EQ(dg.rebuild_type, 0u);
    // Comes last because dg refers to the group held in this map and must not be used once the map
    // is emptied.
    driver.dgs.clear();
}

}  // namespace
}  // namespace dg_test
