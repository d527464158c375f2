// The commit-time queue control of a drive group and the jobs on its VDs, against the kernel-module
// stand-in (drive-group requests recorded, VDs started on the recording block layer) and a fake core.
#include "tests/server/dg/dg_fixture.h"

#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_ioctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace dg_test;
using Ops = std::vector<std::string>;

class DGQueues : public DGKmodTest {
protected:
    // An OPTIMAL RAID1 group on the ONLINE controller with VDs 0 .. vd_count - 1, each given one
    // stripe group; nothing recorded yet.
    QorinDriveGroup& active(int vd_count, uint32_t flags = qrapi::DGF_ALLOC_TABLE) {
        auto cfg = record_over(qrapi::DGM_RAID1, make_members({ON, ON}), flags);
        add_vds(cfg, vd_count);
        EXPECT_EQ(create(cfg, true), 0);
        group->state = qrapi::DGS_OPTIMAL;
        take_record_as_loaded();
        for (int i = 0; i < vd_count; ++i) EXPECT_EQ(group->allocator->alloc_vd_ranges(i, 256), 0);
        group->pd_state_optimal = true;
        group->need_revalidate = false;
        recorder.clear();
        settle();
        return *group;
    }
    bool started(int vd) { return vd_layer->vd(GPUNVMeDev::make_dev_id(0, vd)).has_value(); }
    std::vector<qorin_stripecache_ioctl> group_cache_requests() {
        std::vector<qorin_stripecache_ioctl> out;
        for (const auto& r : kmod().stripecache_requests())
            if (r.backend_vd_id == -1) out.push_back(r);
        return out;
    }
    static constexpr uint32_t GO_OFFLINE = qrapi::DGTF_GO_OFFLINE;
};

TEST_F(DGQueues, PauseAndResumeSendOneRequestEach) {
    auto& dg = active(2, qrapi::DGF_ALLOC_TABLE | qrapi::DGF_READONLY);
    dg.dsm_max_nlb = 8;
    EXPECT_EQ(dg.resume(), 0);
    EXPECT_EQ(dg.offline(), 0);
    EXPECT_TRUE(recorder.ops(0).empty());  // not paused: nothing to resume or take offline

    EXPECT_EQ(dg.pause(), 0);
    EXPECT_EQ(dg.pause(), 0);
    EXPECT_TRUE(dg.paused);
    EXPECT_EQ(recorder.ops(0), Ops{"pause"});

    EXPECT_EQ(dg.resume(), 0);
    EXPECT_FALSE(dg.paused);
    ASSERT_EQ(recorder.ops(0), (Ops{"pause", "resume"}));
    const auto resumed = recorder.requests().back();
    EXPECT_EQ(resumed.state, 1);
    EXPECT_EQ(resumed.flags, QORIN_DG_FLAG_READONLY | QORIN_DG_FLAG_DEALLOC);
    EXPECT_EQ(resumed.members[0], 0xFFFF0000u | qrapi::PDS_ONLINE);
    EXPECT_EQ(resumed.members[1], 0xFFFF0000u | qrapi::PDS_ONLINE);
    EXPECT_EQ(resumed.members[2], 0u);
    EXPECT_TRUE(started(0) && started(1));
    EXPECT_TRUE(dg.vds.at(0).started && dg.vds.at(1).started);
    const auto caches = group_cache_requests();
    ASSERT_EQ(caches.size(), 1u);
    EXPECT_EQ(caches[0].op, QORIN_SC_START);
    EXPECT_EQ(caches[0].backend_dg_id, 0);
    EXPECT_EQ(caches[0].zero_40, 0);
    EXPECT_FALSE(log.contains("Failed to start stripe cache"));

    EXPECT_EQ(dg.resume(), 0);
    EXPECT_EQ(recorder.ops(0).size(), 2u);
}

// A running copyback's destination receives every write of its source: its entry follows the last
// member's in the kernel records, and it is among the drives a core's commands may reach.
TEST_F(DGQueues, ACopybackDestinationFollowsTheMembersWhereverCommandsMayReach) {
    auto& dg = active(1);
    dg.members[0]->instance = 3;
    dg.members[1]->instance = 4;
    EXPECT_EQ(dg.member_insts(), 1u << 3 | 1u << 4);
    auto dst = make_members({RB}).front();
    dst->instance = 9;
    dg.copyback.running = true;
    dg.copyback.src = dg.members[1];
    dg.copyback.dst = dst;
    EXPECT_EQ(dg.member_insts(), 1u << 3 | 1u << 4 | 1u << 9);
    ASSERT_EQ(dg.pause(), 0);
    ASSERT_EQ(dg.resume(), 0);
    const auto resumed = recorder.requests().back();
    ASSERT_EQ(resumed.op, "resume");
    EXPECT_EQ(resumed.members[2], qorin_dg_member_entry(9, qrapi::PDS_REBUILD));
    EXPECT_EQ(qorin_dg_member_insts(resumed.members.data(), qorin_dg_reach_entries(2)), dg.member_insts())
        << "the block layer waits for the same drives";
    dg.copyback.running = false;
    EXPECT_EQ(dg.member_insts(), 1u << 3 | 1u << 4);
}

TEST_F(DGQueues, FailedPause) {
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "group already went inactive" : "active group");
        auto& dg = active(0);
        if (gone) dg.transient_flags |= qrapi::DGTF_GONE_OFFLINE;
        kmod().fail_next(QORIN_IOC_PAUSE_DG, -EIO);
        EXPECT_EQ(dg.pause(), gone ? 0 : -EIO);
        EXPECT_EQ(dg.paused, gone);
        EXPECT_TRUE(dg.transient_flags & GO_OFFLINE);
        EXPECT_TRUE(dg.need_revalidate);
        EXPECT_TRUE(log.contains("DG0: Failed to pause: -5"));
        EXPECT_EQ((dg.transient_clear_mask & qrapi::DGTF_GONE_OFFLINE) != 0, gone);
    }
}

TEST_F(DGQueues, QueueResetAfterGoingActive) {
    struct Case {
        uint32_t failing;  // request that fails, 0 for none
        Ops ops;
    };
    const Case cases[] = {
        {0, {"pause", "requeue", "reset"}},
        {QORIN_IOC_REQUEUE_DG, {"pause"}},
        {QORIN_IOC_RESET_DG, {"pause", "requeue"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        auto& dg = active(0);
        dg.transient_flags |= qrapi::DGTF_QP_RESET;
        if (c.failing) kmod().fail_next(c.failing, -EIO);
        EXPECT_EQ(dg.pause(), c.failing ? -EAGAIN : 0);
        EXPECT_EQ(dg.paused, c.failing == 0);
        EXPECT_EQ((dg.transient_flags & GO_OFFLINE) != 0, c.failing != 0);
        EXPECT_EQ(recorder.ops(0), c.ops);
        if (c.failing == 0) {
            const auto reset = recorder.requests().back();
            EXPECT_EQ(reset.ctlr, 0);
            EXPECT_EQ(reset.socket, 0);  // no NUMA node: the module takes socket 0
        }
    }
}

// Every pair of transitions that can meet within one commit (its controller paused throughout)
// ends as the commit's end finds the group: serving, its queues requeued and reset for the engine's
// new start after their last pause and its VD started, or offline with its VD stopped. A pause asked
// again sends no second pause request but does what the second asks for; a group back in the commit
// that took it out is first taken offline, as that commit's end would have.
TEST_F(DGQueues, TransitionsWithinOneCommitEndServingOrOffline) {
    // What one pass of the commit does to the group after its revalidation: it went out of service
    // (OUT), came back (BACK), asked its controller for an update (PAUSE), or moved to another core
    // (MOVE); each is followed by the pause the commit asks for.
    enum Step { OUT, BACK, PAUSE, MOVE };
    const struct Case {
        const char* name;
        bool serving;  // before the commit
        std::vector<Step> steps;
        Ops ops;
    } cases[] = {
        {"out and back", true, {OUT, BACK}, {"pause", "offline", "pause", "requeue", "reset", "resume"}},
        {"out and back, then a pass that changes nothing",
         true,
         {OUT, BACK, PAUSE},
         {"pause", "offline", "pause", "requeue", "reset", "resume"}},
        {"back and out", false, {BACK, OUT}, {"pause", "requeue", "reset", "offline"}},
        {"out, back and out", true, {OUT, BACK, OUT}, {"pause", "offline", "pause", "requeue", "reset", "offline"}},
        {"back, out and back",
         false,
         {BACK, OUT, BACK},
         {"pause", "requeue", "reset", "offline", "pause", "requeue", "reset", "resume"}},
        {"out twice", true, {OUT, OUT}, {"pause", "offline"}},
        {"a pause asked twice", true, {PAUSE, PAUSE}, {"pause", "resume"}},
        {"a pause asked twice, a move between", true, {PAUSE, MOVE}, {"pause", "requeue", "reset", "resume"}},
        {"a move, then a pause asked again", true, {MOVE, PAUSE}, {"pause", "requeue", "reset", "resume"}},
        {"moved twice", true, {MOVE, MOVE}, {"pause", "requeue", "reset", "requeue", "reset", "resume"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = active(1);
        if (c.serving) {
            ASSERT_EQ(dg.pause(), 0);
            ASSERT_EQ(dg.resume(), 0);
        } else {
            dg.state = qrapi::DGS_OFFLINE;
        }
        ASSERT_EQ(started(0), c.serving);
        recorder.clear();
        for (Step step : c.steps) {
            switch (step) {
            case OUT:
                dg.state = qrapi::DGS_OFFLINE;
                dg.go_inactive();
                break;
            case BACK:
                dg.state = qrapi::DGS_DEGRADED;
                dg.go_active();
                break;
            case MOVE: dg.ask_queue_reset(); break;
            case PAUSE: break;
            }
            if (dg.transient_flags & qrapi::DGTF_GONE_OFFLINE) dg.transient_clear_mask |= qrapi::DGTF_GONE_OFFLINE;
            ASSERT_EQ(dg.pause(), 0);
            ASSERT_TRUE(dg.paused);
        }
        // The commit's end: an active group's update record takes the reset along, then every group
        // is resumed or taken offline.
        const bool serving = ActiveDGState(dg.state);
        if (serving && (dg.transient_flags & qrapi::DGTF_QP_RESET)) dg.transient_clear_mask |= qrapi::DGTF_QP_RESET;
        end_commit();
        ASSERT_EQ(serving ? dg.resume() : dg.offline(), 0);
        EXPECT_EQ(recorder.ops(0), c.ops);
        EXPECT_FALSE(dg.paused);
        EXPECT_FALSE(dg.queues_reset);
        EXPECT_EQ(started(0), serving);
        EXPECT_EQ(dg.vds.at(0).started, serving);
        EXPECT_FALSE(dg.transient_flags & GO_OFFLINE);
    }
}

// A VD held open when its group comes back within the commit that took it out keeps its device and
// serves on with the group: nothing is left to stop, and no line says it goes.
TEST_F(DGQueues, AVDHeldOpenServesOnWhenItsGroupIsBackWithinTheCommit) {
    auto& dg = active(1);
    ASSERT_EQ(dg.pause(), 0);
    ASSERT_EQ(dg.resume(), 0);
    const uint32_t held = GPUNVMeDev::make_dev_id(0, 0);
    vd_layer->set_busy(held, true);
    vd_layer->fail_stop(held, -EBUSY, 100);
    dg.state = qrapi::DGS_OFFLINE;
    dg.go_inactive();
    ASSERT_EQ(dg.pause(), 0);
    dg.state = qrapi::DGS_DEGRADED;
    dg.go_active();
    ASSERT_EQ(dg.pause(), 0);
    ASSERT_EQ(dg.resume(), 0);
    EXPECT_TRUE(started(0));
    EXPECT_TRUE(dg.vds.at(0).started);
    EXPECT_TRUE(dg.held_vds.empty());
    EXPECT_EQ(count_lines("its device goes once it is closed"), 0u);
    vd_layer->set_busy(held, false);
    vd_layer->fail_stop(held, 0, 0);
}

TEST_F(DGQueues, FailedResumeStaysPausedForTheNextCommit) {
    auto& dg = active(1);
    ASSERT_EQ(dg.pause(), 0);
    kmod().fail_next(QORIN_IOC_RESUME_DG, -EIO);
    EXPECT_EQ(dg.resume(), -EIO);
    EXPECT_TRUE(dg.paused);
    EXPECT_TRUE(dg.transient_flags & GO_OFFLINE);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_TRUE(log.contains("DG0: Failed to resume queues: -5"));
    EXPECT_TRUE(log.contains("DG0: Failed to resume: -5"));
    EXPECT_FALSE(started(0));

    EXPECT_EQ(dg.pause(), 0);  // the next commit: already paused
    EXPECT_EQ(dg.resume(), 0);
    EXPECT_FALSE(dg.paused);
    EXPECT_TRUE(started(0));
    EXPECT_EQ(recorder.ops(0), (Ops{"pause", "resume"}));
}

TEST_F(DGQueues, OfflineStopsVDsAndClearsTheCoreTablesOnce) {
    auto& dg = active(2);
    ASSERT_EQ(dg.pause(), 0);
    ASSERT_EQ(dg.resume(), 0);
    ASSERT_TRUE(started(0) && started(1));
    ASSERT_EQ(dg.pause(), 0);
    dg.legacy_offsets_sent = true;
    dg.changed_vds[1] = true;
    dg.transient_flags |= qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_HAS_VD_CHANGE;
    online->fake.clear_calls();

    EXPECT_EQ(dg.offline(), 0);
    EXPECT_FALSE(dg.paused);
    EXPECT_EQ(recorder.ops(0), (Ops{"pause", "resume", "pause", "offline"}));
    EXPECT_FALSE(started(0) || started(1));
    EXPECT_FALSE(dg.vds.at(0).started || dg.vds.at(1).started);
    std::vector<int> ns_ids;
    for (const auto& call : online->fake.calls("GdevNsTblClear")) {
        const auto req = call.as<qrcore::GdevNsTblClearReq>();
        EXPECT_EQ(req.dg_id(), 0);
        ns_ids.push_back(req.ns_id());
    }
    EXPECT_EQ(ns_ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(online->fake.calls("GdevLegacyOffClear").size(), 1u);
    EXPECT_FALSE(dg.legacy_offsets_sent);
    EXPECT_TRUE(dg.changed_vds.empty());
    EXPECT_FALSE(dg.transient_flags & (qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_HAS_VD_CHANGE));

    ASSERT_EQ(dg.pause(), 0);
    EXPECT_EQ(dg.offline(), 0);
    EXPECT_EQ(online->fake.calls("GdevLegacyOffClear").size(), 1u);  // the mark went with the first
}

TEST_F(DGQueues, OfflineCarriesOutSpdkHandOverOrForeignMark) {
    for (uint32_t mark : {uint32_t{qrapi::DGTF_ENABLING_SPDK_EXTERNAL}, uint32_t{qrapi::DGTF_MAKE_FOREIGN}}) {
        SCOPED_TRACE(mark);
        auto& dg = active(0);
        ASSERT_EQ(dg.pause(), 0);
        dg.transient_flags |= mark;
        dg.transient_clear_mask |= mark;
        EXPECT_EQ(dg.offline(), 0);
        EXPECT_FALSE(dg.transient_flags & mark);
        EXPECT_FALSE(dg.transient_clear_mask & mark);
        const bool spdk = mark == qrapi::DGTF_ENABLING_SPDK_EXTERNAL;
        EXPECT_EQ((dg.flags & qrapi::DGF_SPDK_EXTERNAL) != 0, spdk);
        EXPECT_EQ((stored().flags() & qrapi::DGF_SPDK_EXTERNAL) != 0, spdk);
        for (const auto& pd : dg.members) EXPECT_EQ((pd->flags & qrapi::PDF_FOREIGN) != 0, !spdk);
    }
}

TEST_F(DGQueues, SpdkModeSendsNothingToTheKernel) {
    auto& dg = active(1, qrapi::DGF_ALLOC_TABLE | qrapi::DGF_SPDK_EXTERNAL);
    EXPECT_EQ(dg.pause(), 0);
    EXPECT_TRUE(dg.paused);
    EXPECT_EQ(dg.resume(), 0);
    EXPECT_FALSE(dg.paused);
    EXPECT_FALSE(started(0));  // the SPDK application serves the VDs
    ASSERT_EQ(dg.pause(), 0);
    EXPECT_EQ(dg.offline(), 0);
    EXPECT_TRUE(recorder.ops(0).empty());
}

TEST_F(DGQueues, PostPauseLeavesThePreviousCoreAndMarksTheTransformingVD) {
    auto& dg = active(2, qrapi::DGF_ALLOC_TABLE | qrapi::DGF_TRANSFORMING);
    dg.prev_ctlr = dg.ctlr;  // the core the group ran on before, still online
    dg.transforming_vd_id = 1;
    dg.transient_flags |= qrapi::DGTF_NS_TABLE_SET;
    online->fake.clear_calls();
    ASSERT_EQ(dg.pause(), 0);
    EXPECT_EQ(online->fake.calls("GdevNsTblClear").size(), 2u);
    EXPECT_EQ(dg.prev_ctlr, nullptr);
    EXPECT_EQ(dg.changed_vds, (std::map<int32_t, bool>{{1, true}}));
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_HAS_VD_CHANGE);

    dg.changed_vds[1] = false;  // an entry already there is kept
    dg.paused = false;
    ASSERT_EQ(dg.pause(), 0);
    EXPECT_EQ(dg.changed_vds.at(1), false);
}

// ---- VD jobs ----

TEST_F(DGQueues, StartThatTheKernelStillHoldsIsRetried) {
    auto& dg = active(1);
    GPUNVMeDev& vd = dg.vds.at(0);
    kmod().fail_next(QORIN_IOC_CREATE_VD, -EEXIST);
    EXPECT_EQ(dg.start_vd(vd), -EEXIST);
    EXPECT_EQ(dg.failed_start_vds, std::set<GPUNVMeDev*>{&vd});
    EXPECT_EQ(dg.stop_vd(vd), 0);
    EXPECT_TRUE(dg.failed_start_vds.empty());

    kmod().fail_next(QORIN_IOC_CREATE_VD, -EEXIST);
    dg.start_all_vds();
    EXPECT_EQ(dg.failed_start_vds, std::set<GPUNVMeDev*>{&vd});
    dg.retry_start_vds();
    EXPECT_TRUE(dg.failed_start_vds.empty());
    EXPECT_TRUE(vd.started);
    EXPECT_EQ(dg.start_vd(vd), 0);  // already started
}

TEST_F(DGQueues, RetryPassEndsAtTheFirstOtherFailure) {
    auto& dg = active(3);
    for (auto& [id, vd] : dg.vds) dg.failed_start_vds.insert(&vd);
    GPUNVMeDev* first = *dg.failed_start_vds.begin();
    GPUNVMeDev* second = *std::next(dg.failed_start_vds.begin());

    kmod().fail_next(QORIN_IOC_CREATE_VD, -EIO);
    dg.retry_start_vds();
    EXPECT_TRUE(log.contains("DG0/VD" + std::to_string(first->vd_id) + ": Retrying starting failed: -5"));
    EXPECT_EQ(dg.failed_start_vds.size(), 2u);
    EXPECT_FALSE(dg.failed_start_vds.count(first));
    EXPECT_EQ(vd_layer->started_count(), 0u);

    kmod().fail_next(QORIN_IOC_CREATE_VD, -EEXIST);  // the kernel still holds the next one
    dg.retry_start_vds();
    EXPECT_EQ(dg.failed_start_vds, std::set<GPUNVMeDev*>{second});
    EXPECT_EQ(vd_layer->started_count(), 1u);

    dg.retry_start_vds();
    EXPECT_TRUE(dg.failed_start_vds.empty());
    EXPECT_EQ(vd_layer->started_count(), 2u);
}

// A VD held open when its group goes out of service keeps its device (the kernel refuses the stop):
// the worker's retry asks quietly while it is held and stops it once it is let go, but never takes
// away the device of a group that serves again through the kernel. A stop that then fails for
// another reason is tried again at each retry, its error logged once; a group switched to an SPDK
// application's service keeps the note, and the device still goes once let go.
TEST_F(DGQueues, AHeldVDGoesOnceLetGoUnlessItsGroupServesAgain) {
    enum class Then { STAYS_OFFLINE, SERVES_AGAIN, STOP_FAILS, SPDK_EXTERNAL };
    const struct Case {
        const char* name;
        Then then;
    } cases[] = {
        {"the group stays offline", Then::STAYS_OFFLINE},
        {"the group serves again first", Then::SERVES_AGAIN},
        {"the stop fails for another reason", Then::STOP_FAILS},
        {"the group goes to an SPDK application", Then::SPDK_EXTERNAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto& dg = active(2);
        ASSERT_EQ(dg.pause(), 0);
        ASSERT_EQ(dg.resume(), 0);
        const uint32_t held = GPUNVMeDev::make_dev_id(0, 0);
        vd_layer->set_busy(held, true);
        vd_layer->fail_stop(held, -EBUSY, 100);  // open: the module refuses every stop
        if (c.then == Then::SPDK_EXTERNAL) dg.transient_flags |= qrapi::DGTF_ENABLING_SPDK_EXTERNAL;
        dg.state = qrapi::DGS_OFFLINE;
        ASSERT_EQ(dg.pause(), 0);
        EXPECT_EQ(dg.offline(), 0);
        EXPECT_TRUE(started(0));
        EXPECT_FALSE(started(1));
        EXPECT_EQ(dg.held_vds, (std::map<int32_t, int>{{0, 0}}));
        EXPECT_TRUE(has_line(spdlog::level::warn, "DG0: VD0 is held open; its device goes once it is closed"));

        EXPECT_FALSE(dg.retry_stop_vds());
        EXPECT_FALSE(dg.retry_stop_vds());
        EXPECT_TRUE(started(0));
        EXPECT_EQ(count_lines("Can not stop VD0"), 1u) << "a held device is asked again without a line";

        const bool serves_again = c.then == Then::SERVES_AGAIN;
        if (serves_again) {
            dg.state = qrapi::DGS_OPTIMAL;
            ASSERT_EQ(dg.pause(), 0);
            ASSERT_EQ(dg.resume(), 0);
        }
        if (c.then == Then::SPDK_EXTERNAL) {
            ASSERT_TRUE(dg.spdk_mode());
            dg.state = qrapi::DGS_OPTIMAL;  // the application serves it
            EXPECT_FALSE(dg.retry_stop_vds());
            EXPECT_EQ(dg.held_vds.size(), 1u) << "the note stays while the device is held";
        }
        vd_layer->set_busy(held, false);
        if (c.then == Then::STOP_FAILS) {
            vd_layer->fail_stop(held, -EIO, 2);
            EXPECT_FALSE(dg.retry_stop_vds());
            EXPECT_FALSE(dg.retry_stop_vds());
            EXPECT_TRUE(started(0));
            EXPECT_EQ(dg.held_vds, (std::map<int32_t, int>{{0, -EIO}})) << "kept, to be tried again";
            EXPECT_EQ(count_lines("DG0: Can not stop VD0: -5; tried again"), 1u) << "logged once";
        } else {
            vd_layer->fail_stop(held, 0, 0);
        }
        EXPECT_EQ(dg.retry_stop_vds(), !serves_again);
        EXPECT_EQ(started(0), serves_again);
        EXPECT_EQ(dg.vds.at(0).started, serves_again);
        EXPECT_TRUE(dg.held_vds.empty());
        EXPECT_EQ(started(1), serves_again) << "the other VD comes back with its group";
    }
}

TEST_F(DGQueues, UpdateReachesStartedVDsThatAskForIt) {
    auto& dg = active(2);
    ASSERT_EQ(dg.start_vd(dg.vds.at(0)), 0);
    for (auto& [id, vd] : dg.vds) vd.transient_flags |= qrapi::VDTF_NEED_UPDATE;
    dg.update_vd();
    EXPECT_EQ(vd_layer->vd(GPUNVMeDev::make_dev_id(0, 0))->updates, 1);
    EXPECT_FALSE(dg.vds.at(0).transient_flags & qrapi::VDTF_NEED_UPDATE);
    EXPECT_TRUE(dg.vds.at(1).transient_flags & qrapi::VDTF_NEED_UPDATE);  // not started: kept
}

TEST_F(DGQueues, InitVdRefusesATakenId) {
    auto& dg = active(1);
    qrapi::VirtualDriveConfig cfg;
    cfg.set_vd_id(0);
    EXPECT_EQ(dg.init_vd(cfg), nullptr);
    cfg.set_vd_id(5);
    GPUNVMeDev* vd = dg.init_vd(cfg);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd, dg.get_vd(5));
    EXPECT_EQ(vd->dg_id, 0);
}

// A normal stop of a group that still has a kernel device is the module's to refuse: the error is
// returned and nothing changes; a forced stop takes the devices with it.
TEST_F(DGQueues, ModuleRefusesToStopAGroupWithDevices) {
    auto& dg = active(1);
    ASSERT_EQ(dg.start_vd(dg.vds.at(0)), 0);
    EXPECT_EQ(dg.destroy_module_instance(false), -EBUSY);
    EXPECT_TRUE(log.contains("DG0: Failed to Stop DG: -16"));
    EXPECT_FALSE(log.contains("DG0: Stop DG end"));
    EXPECT_TRUE(recorder.ops(0).empty());
    EXPECT_TRUE(started(0));

    EXPECT_EQ(dg.destroy_module_instance(true), 0);
    EXPECT_TRUE(log.contains("DG0: Force stop DG end"));
    EXPECT_EQ(recorder.ops(0), Ops{"destroy"});
    EXPECT_FALSE(started(0));
}

// ---- Stripe caches ----

TEST_F(DGQueues, RescueReachesEveryCacheOfAnInconsistentGroup) {
    auto& dg = active(0);
    dg.set_rescue();
    EXPECT_FALSE(dg.flags & qrapi::DGF_RESCUE);
    EXPECT_TRUE(group_cache_requests().empty());

    dg.flags |= qrapi::DGF_INCONSISTENT;
    dg.set_rescue();
    EXPECT_TRUE(dg.flags & qrapi::DGF_RESCUE);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_RESCUE);
    EXPECT_TRUE(dg.need_revalidate);
    auto caches = group_cache_requests();
    ASSERT_EQ(caches.size(), 1u);
    EXPECT_EQ(caches[0].op, QORIN_SC_SET_RESCUE);

    dg.state = qrapi::DGS_RESCUE;
    dg.start_all_stripecache();
    caches = group_cache_requests();
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_EQ(caches[1].op, QORIN_SC_START);
    EXPECT_EQ(caches[1].zero_40, 1);
    EXPECT_FALSE(log.contains("Failed to"));
}

TEST_F(DGQueues, RemovingCachesOfVDs) {
    auto& dg = active(3);
    for (auto& [id, vd] : dg.vds) ASSERT_EQ(dg.start_vd(vd), 0);
    // VD 1 caches VD 0; VD 2 has no cache.
    qorin_stripecache_ioctl create{};
    create.op = QORIN_SC_CREATE;
    create.backend_dg_id = 0;
    create.backend_vd_id = 0;
    create.cache_dg_id = 0;
    create.cache_vd_id = 1;
    auto pair = [&] {
        ASSERT_EQ(qorin_os_ctrl_stripecache(machine.server, &create), 0);
        dg.vds.at(0).cache_vd = &dg.vds.at(1);
        dg.vds.at(1).set_backend_vd(&dg.vds.at(0));
    };
    auto removals = [&] {
        size_t n = 0;
        for (const auto& r : kmod().stripecache_requests()) n += r.op == QORIN_SC_REMOVE;
        return n;
    };
    for (std::vector<int32_t> ids : {std::vector<int32_t>{0}, std::vector<int32_t>{1}}) {
        SCOPED_TRACE(ids[0]);
        pair();
        const size_t before = removals();
        EXPECT_EQ(dg.stripecache_remove_vds({2, ids[0], 9}), 0);
        EXPECT_EQ(removals(), before + 1);
        EXPECT_EQ(dg.vds.at(0).cache_vd, nullptr);
        EXPECT_EQ(dg.vds.at(1).backend_vd, nullptr);
        EXPECT_TRUE(log.contains("DG0: Can not remove stripecache with inexistent VD9"));
    }
    // A removal the module refuses is the result, and the pair stays.
    pair();
    kmod().fail_next(QORIN_IOC_CTRL_STRIPECACHE, -EBUSY);
    EXPECT_EQ(dg.stripecache_remove_vds({0, 2}), -EBUSY);
    EXPECT_EQ(dg.vds.at(0).cache_vd, &dg.vds.at(1));
}

}  // namespace
