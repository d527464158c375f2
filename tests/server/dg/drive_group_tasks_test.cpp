// Background tasks of a drive group: the core's task reports applied to the group and its members,
// arming a resync or a journal replay, and the copyback task.
#include "tests/server/dg/dg_fixture.h"

#include "server/controller/qorin_controller.h"

#include "server/config/event_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace dg_test {
namespace {

using PD = std::shared_ptr<MemoryDrive>;

constexpr uint64_t DONE = QorinDriveGroup::SYNC_DONE;

class DGTasksTest : public DGTest {
protected:
    // A group of `mode` whose members know they belong to it.
    QorinDriveGroup& build_joined(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t flags = 0,
                                  const qrapi::DriveGroupConfig* cfg = nullptr) {
        auto pds = make_members(list);
        for (const auto& pd : pds) pd->dg_id = 0;
        return build_from(cfg ? *cfg : record(mode), pds, flags);
    }
    PD spare() {
        auto pd = make_memory_drive(*config, "nqn.test:s" + std::to_string(next_drive++), qrapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_TRUE(pd);
        return pd;
    }
    // The core reports a task of `type` for group 0.
    void report(uint32_t type, uint64_t pos, uint64_t end, const std::vector<uint32_t>& idx = {}, uint32_t vd_id = 0) {
        qrcore::GdevRebuildStatus st;
        st.set_dg_id(0);
        st.set_rebuild_type(type);
        st.set_rebuild_pos(pos);
        st.set_end_pos(end);
        for (uint32_t i : idx) st.add_pd_idx_list(i);
        st.set_vd_id(vd_id);
        group->ctlr->core_status.update_rebuild_status(st);
    }
    // Whether the group asked for revalidation since the last call.
    bool revalidation_requested() {
        const bool asked = group->need_revalidate && group->ctlr->update_pending;
        group->need_revalidate = false;
        group->ctlr->update_pending = false;
        return asked;
    }
    // The group's events since the last settle; the drives' own state changes left out.
    std::vector<std::pair<uint64_t, Keys>> dg_events() {
        std::vector<std::pair<uint64_t, Keys>> out;
        for (auto& e : events())
            if (e.first / 10000 == 2) out.push_back(e);
        return out;
    }
    bool has_line(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
};

TEST_F(DGTasksTest, NoStatusOrAConsistencyCheckIsNotOurs) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, RB, ON});
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    report(qrapi::RBT_CC, 10, 10);
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    qrcore::GdevRebuildStatus left;
    EXPECT_EQ(dg.ctlr->core_status.pop_rebuild_status(0, qrapi::RBT_CC, left), 0);  // still there for its manager
    EXPECT_EQ(dg.rebuild_type, 0u);
}

TEST_F(DGTasksTest, ResyncMovesTheListedRebuildingMembersAndFinishesAtTheEnd) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, RB, RB}, qrapi::DGF_RESYNC | qrapi::DGF_ZERO_INIT);
    for (const auto& pd : dg.members) pd->rebuild_pos = 3;
    revalidation_requested();
    report(qrapi::RBT_RESYNC, 100, 1000, {1, 0});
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
    EXPECT_EQ(dg.flags & (qrapi::DGF_RESYNC | qrapi::DGF_ZERO_INIT), 0u);
    EXPECT_EQ(stored().flags() & qrapi::DGF_RESYNC, 0u);
    for (int i : {1, 2}) {  // every rebuilding member is done, listed or not
        EXPECT_EQ(dg.members[i]->rebuild_pos, DONE);
        EXPECT_EQ(dg.members[i]->flags & qrapi::PDF_DEGRADED, 0u);
    }
    EXPECT_TRUE(revalidation_requested());
}

TEST_F(DGTasksTest, RebuildProgressAndCompletionTouchOnlyListedMembers) {
    auto& dg = build_joined(qrapi::DGM_RAID6, {ON, RB, RB, FL});
    dg.members[1]->flags |= qrapi::PDF_DEGRADED;
    dg.members[3]->flags |= qrapi::PDF_DEGRADED;
    for (const auto& pd : dg.members) pd->rebuild_pos = 3;
    revalidation_requested();

    report(qrapi::RBT_REBUILD, 50, 500, {1, 3, 9});  // 3 is not rebuilding, 9 is no member
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.members[1]->rebuild_pos, 50u);
    EXPECT_EQ(dg.members[2]->rebuild_pos, 3u);
    EXPECT_EQ(dg.members[3]->rebuild_pos, 3u);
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
        dg.sync_pos = 77;
        dg.active_journal_pdmask = c.journal;
        dg.active_rebuild_journal_pdmask = c.rebuild_journal;
        if (c.trigger)
            dg.trigger_replay_or_resync();
        else
            dg.set_resync();
        EXPECT_EQ((dg.flags & qrapi::DGF_RESYNC) != 0, c.resync);
        EXPECT_EQ((stored().flags() & qrapi::DGF_RESYNC) != 0, c.resync);
        EXPECT_EQ(dg.saved_journal_pdmask, c.journal);
        EXPECT_EQ(dg.saved_rebuild_journal_pdmask, c.rebuild_journal);
        const bool zeroed = !c.trigger || (c.journal == 0 && (c.flags & D));
        EXPECT_EQ(dg.sync_pos, zeroed ? 0u : 77u);
    }
}

TEST_F(DGTasksTest, SetCopybackJoinsTheDestination) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD dst = spare();
    const PD outsider = spare();
    settle();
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
    EXPECT_EQ(dg.get_idx_of_copyback_src_pd(), 1u);
    EXPECT_TRUE(revalidation_requested());
    EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_COPYBACK_STARTED,
                             {{"dg_id", "0"}, {"src_pd", dg.members[1]->pdid_str}, {"dst_pd", dst->pdid_str}}}}));
    EXPECT_EQ(dg.set_copyback(spare(), dg.members[0], false), -EEXIST);

    EXPECT_TRUE(QorinDriveGroup::is_valid_state_for_copyback(qrapi::DGS_OPTIMAL, qrapi::PDS_REBUILD));
    EXPECT_FALSE(QorinDriveGroup::is_valid_state_for_copyback(qrapi::DGS_DEGRADED, qrapi::PDS_REBUILD));
    EXPECT_FALSE(QorinDriveGroup::is_valid_state_for_copyback(qrapi::DGS_OPTIMAL, qrapi::PDS_ONLINE));
}

TEST_F(DGTasksTest, CopybackReportsMoveTheDestinationAndCompleteIt) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD dst = spare();
    ASSERT_EQ(dg.set_copyback(dst, dg.members[2], false), 0);
    dst->state = qrapi::PDS_REBUILD;
    const PD src = std::static_pointer_cast<MemoryDrive>(dg.members[2]);
    settle();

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
    EXPECT_EQ(stored().physical_drives_map().at(2), dst->guid);
    EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                            {TQ_RAID_DG_COPYBACK_CMPLTED,
                             {{"dg_id", "0"}, {"src_pd", src->pdid_str}, {"dst_pd", dst->pdid_str}}}}));
}

TEST_F(DGTasksTest, CopybackStatusWithOtherIndexesIsIgnored) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD dst = spare();
    ASSERT_EQ(dg.set_copyback(dst, dg.members[0], false), 0);
    dst->state = qrapi::PDS_REBUILD;
    const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases = {
        {{3, 3}, "3,3"}, {{2}, "2"}, {{}, ""}};
    for (const auto& [idx, text] : cases) {
        SCOPED_TRACE(text);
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
        Member second;
        bool spare;
        uint64_t event;
    };
    const Case cases[] = {
        {"spare takes the missing member's place", MS, true, TQ_RAID_DG_COPYBACK_SPARED},
        {"no failed member", ON, true, TQ_RAID_DG_COPYBACK_ABORTED},
        {"failed member but no spare", MS, false, TQ_RAID_DG_COPYBACK_ABORTED},
    };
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
    EXPECT_EQ(group->finish_copyback(true), -ENODEV);
    EXPECT_TRUE(has_line(spdlog::level::info, "CopyPD: Abort but no task in copy-pd-map."));
}

TEST_F(DGTasksTest, TransformReportsEndTheVDsTransform) {
    qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID5);
    qrapi::VirtualDriveConfig vd;
    vd.set_vd_id(4);
    vd.set_block_num(2000);  // 1000 stripes over two data drives
    vd.set_flags(qrapi::VDF_NEED_TRANSFORM);
    (*cfg.mutable_virtual_drives_map())[4] = vd;
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON}, qrapi::DGF_NEED_TRANSFORM | qrapi::DGF_TRANSFORMING, &cfg);
    dg.transforming_vd_id = 4;
    dg.get_vd(4)->transforming = true;
    revalidation_requested();

    report(qrapi::RBT_TRANSFORM, 400 * 8, 0, {}, 4);
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.get_vd(4)->transformed_pos, 400u);
    EXPECT_EQ(stored().virtual_drives_map().at(4).transformed_pos(), 400u);
    report(qrapi::RBT_TRANSFORM, 1001 * 8, 0, {}, 4);  // past the VD: ignored
    EXPECT_EQ(dg.check_rebuild_status(), 0u);
    EXPECT_EQ(dg.get_vd(4)->transformed_pos, 400u);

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
