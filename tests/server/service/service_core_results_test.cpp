// What the core daemons report, as the service applies it, and the operator's restart of a
// controller's GPU device.
#include "tests/support/service_fixture.h"

#include "common/kmod/qorin_spdk_page.h"
#include "server/config/event_types.h"

#include "tests/support/logged_events.h"

namespace {

class CoreResultsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        load_controllers();
        commit();
        drives = add_drives(4);
        dg0 = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
        dg1 = create_group(qrapi::DGM_RAID1, {drives[2], drives[3]}, 1);
        ASSERT_TRUE(dg0 && dg1);
        commit();
        ASSERT_TRUE(dg0->active_on_ctlr(0));
        ASSERT_TRUE(dg1->active_on_ctlr(1));
        new_event_codes();
    }
    static qrapi::GdevDGEvent dg_event(uint32_t dg_id) {
        qrapi::GdevDGEvent e;
        e.set_event_type(qrapi::GEVT_URE_FAIL);
        e.set_dg_id(dg_id);
        e.set_pos(0);
        return e;
    }

    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::shared_ptr<QorinDriveGroup> dg0, dg1;
};

// Dropped counts: one 40015 per controller whose counts add up to more than 0; a controller that is
// not ONLINE keeps its queue and its counts for later.
TEST_F(CoreResultsTest, DroppedCountsAndQueuedEvents) {
    auto& s0 = service->ctlrs.at(0)->core_status;
    auto& s1 = service->ctlrs.at(1)->core_status;
    s0.inc_dropped_event(qrapi::GEVT_URE_FAIL, 3);
    s0.inc_dropped_event(qrapi::GEVT_URE_REPAIRED, 2);
    s1.inc_dropped_event(qrapi::GEVT_URE_FAIL, 0);
    service->check_core_events();
    const auto logged = logged_events(events_from);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, static_cast<uint64_t>(TQ_RAID_CTLR_LBA_EVENT_DROPPED));
    EXPECT_EQ(logged[0].second, (std::map<std::string, std::string>{{"ctlr_id", "0"}, {"nr_events", "5"}}));
    new_event_codes();

    service->ctlrs.at(1)->state = qrapi::CTS_MISSING;
    s1.append_dg_event(dg_event(1));
    s1.inc_dropped_event(qrapi::GEVT_URE_FAIL, 4);
    service->check_core_events();
    EXPECT_EQ(new_event_codes(), std::vector<uint64_t>{});
    EXPECT_EQ(s1.pop_dg_events(1).size(), 1u);
    EXPECT_EQ(s1.pop_dropped_events().at(qrapi::GEVT_URE_FAIL), 4u);
    service->ctlrs.at(1)->state = qrapi::CTS_ONLINE;
}

// Events of an active group reach it; what no active group took is dropped with the rest of the
// controller's queue.
TEST_F(CoreResultsTest, QueuedEventsGoToTheActiveGroupsOrAreDropped) {
    auto& s0 = service->ctlrs.at(0)->core_status;
    s0.append_dg_event(dg_event(0));
    s0.append_dg_event(dg_event(1));  // group 1 does not run on controller 0
    service->check_core_events();
    EXPECT_EQ(new_event_codes(), std::vector<uint64_t>{TQ_RAID_DG_URE_FAILED});
    EXPECT_TRUE(s0.pop_dg_events(1).empty());
}

// Rebuild results: a group running a task takes its status and an ended task asks for another
// pass; a status that no such group took is dropped.
TEST_F(CoreResultsTest, RebuildResultsOfQualifyingGroupsOnly) {
    qrcore::GdevRebuildStatus st;
    st.set_dg_id(0);
    st.set_rebuild_type(qrapi::RBT_RESYNC);
    st.set_rebuild_pos(10);
    st.set_end_pos(100);
    service->ctlrs.at(0)->core_status.update_rebuild_status(st);
    EXPECT_FALSE(service->check_controller_events());  // group 0 runs no task: not taken, dropped
    qrcore::GdevRebuildStatus out;
    EXPECT_NE(service->ctlrs.at(0)->core_status.pop_rebuild_status(0, ~0u, out), 0);

    dg0->state = qrapi::DGS_RESYNC;
    dg0->flags |= qrapi::DGF_RESYNC;
    service->transform_dg_id = 1;
    service->ctlrs.at(0)->core_status.update_rebuild_status(st);
    EXPECT_FALSE(service->check_controller_events());  // progress only
    EXPECT_EQ(dg0->sync_pos, 10u);
    st.set_rebuild_pos(100);
    service->ctlrs.at(0)->core_status.update_rebuild_status(st);
    EXPECT_TRUE(service->check_controller_events());
    EXPECT_EQ(service->transform_dg_id, 1);  // only an ended transform frees the pick
}

// A restart marks the controller and its active groups; the next commit pauses the core and its
// groups and resumes it with fresh resume information. An id without a controller changes nothing.
TEST_F(CoreResultsTest, RestartController) {
    clear_calls();
    EXPECT_EQ(service->restart_controller(0), 0);
    EXPECT_EQ(rpcs(0), (std::vector<std::string>{"LauncherPause", "LauncherResume"}));
    EXPECT_EQ(rpcs(1), std::vector<std::string>{});
    const auto info = core(0).calls("LauncherResume")[0].as<qrcore::CoreResumeInfo>();
    EXPECT_TRUE(info.dg_active_map().at(0));
    EXPECT_FALSE(info.dg_active_map().at(1));
    EXPECT_EQ(info.dg_update_map().count(0), 1u);
    EXPECT_FALSE(dg0->paused);

    clear_calls();
    log.clear();
    for (int id : {7, -1}) {
        EXPECT_EQ(service->restart_controller(id), 0);
        service->break_gdev(id);
    }
    EXPECT_EQ(count_lines("not found, cannot restart its GPU device"), 2u);
    EXPECT_EQ(count_lines("not found, cannot break its GPU device"), 2u);
    EXPECT_EQ(rpcs(0), std::vector<std::string>{});
    EXPECT_EQ(rpcs(1), std::vector<std::string>{});

    service->break_gdev(1);
    EXPECT_EQ(rpcs(1), std::vector<std::string>{"GdevBreak"});
}

// With no group on it, a controller's resume lists every group as inactive and carries no record.
TEST_F(CoreResultsTest, ResumeInformationOfAControllerWithoutGroups) {
    dg1->ctlr = service->ctlrs.at(0);
    auto info = service->build_core_resume_info(service->ctlrs.at(1));
    EXPECT_EQ(info->dg_active_map().size(), 2u);
    EXPECT_FALSE(info->dg_active_map().at(0));
    EXPECT_FALSE(info->dg_active_map().at(1));
    EXPECT_TRUE(info->dg_update_map().empty());
    // Active groups without a record are listed but carry none.
    info = service->build_core_resume_info(service->ctlrs.at(0));
    EXPECT_TRUE(info->dg_active_map().at(0));
    EXPECT_TRUE(info->dg_active_map().at(1));
    EXPECT_TRUE(info->dg_update_map().empty());
    dg1->ctlr = service->ctlrs.at(1);
}

// Before a core is told which groups to serve, the SPDK page names each group's member drives it
// may send commands to: a module whose core ends without answering waits for those.
TEST_F(CoreResultsTest, ResumeInformationPublishesTheGroupsMemberInstances) {
    auto mem = std::make_unique<uint8_t[]>(QORIN_SPDK_IPC_LEN);
    std::memset(mem.get(), 0, QORIN_SPDK_IPC_LEN);
    spdk_ipc_page* saved = g_spdk_ipc;
    g_spdk_ipc = reinterpret_cast<spdk_ipc_page*>(mem.get());
    drives[0]->instance = 4;
    drives[1]->instance = 9;
    service->build_core_resume_info(service->ctlrs.at(0));
    EXPECT_EQ(qorin_spdk_dg_member_insts(g_spdk_ipc, 0), (1u << 4) | (1u << 9));
    EXPECT_EQ(qorin_spdk_dg_member_insts(g_spdk_ipc, 1), 0u) << "not on this controller";
    g_spdk_ipc = saved;
}

}  // namespace
