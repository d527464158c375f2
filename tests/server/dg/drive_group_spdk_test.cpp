// A drive group served by an SPDK application: enabling, take-over and hand-over, the group's
// record in the SPDK page, and the operations posted to the application, against the
// kernel-module stand-in's page and an application played by a forked child.
#include "tests/server/dg/dg_fixture.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_spdk_page.h"

#include "tests/support/spdk_page_daemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace dg_test;

class DGSpdk : public DGKmodTest {
protected:
    void SetUp() override {
        DGKmodTest::SetUp();
        g_spdk_ipc = qorin_spdk_map_page(machine.server);
        ASSERT_NE(g_spdk_ipc, nullptr);
        qorin_spdk_page_reset(g_spdk_ipc, ::getpid());
        uint32_t nps = 0;
        ASSERT_EQ(qorin_os_get_adgq_nr(machine.server, &g_adgq_nr, &nps), 0);
    }
    void TearDown() override {
        clock.reset();
        app.reset();
        qorin_spdk_unmap_page(machine.server, g_spdk_ipc);
        g_spdk_ipc = nullptr;
        g_adgq_nr = 0;
        DGKmodTest::TearDown();
    }

    // An OPTIMAL RAID1 group with VDs 0 .. vd_count - 1 (256 blocks each, serial "5E<id>"), with
    // `flags` (SPDK external by default), paused as by a commit; nothing recorded yet.
    QorinDriveGroup& group_with(int vd_count, uint32_t flags = qrapi::DGF_ALLOC_TABLE | qrapi::DGF_SPDK_EXTERNAL) {
        auto cfg = record_over(qrapi::DGM_RAID1, make_members({ON, ON}), flags);
        add_vds(cfg, vd_count);
        EXPECT_EQ(create(cfg, true), 0);
        qorin_spdk_page_reset(g_spdk_ipc, ::getpid());  // each group meets a fresh page
        recorder.clear();
        group->state = qrapi::DGS_OPTIMAL;
        group->need_revalidate = false;
        settle();
        return *group;
    }
    // The application, started and holding the SPDK device (so word 1 names it).
    SpdkPageApp& start_app(SpdkPageApp::Answer answer = {}, bool traced = false) {
        clock.reset();
        app = std::make_unique<SpdkPageApp>(g_spdk_ipc, machine.root + "/dev/qorin_spdk", answer, traced);
        clock = std::make_unique<SpdkPacedClock>(*app, std::chrono::milliseconds(100));
        EXPECT_TRUE(app->started());
        EXPECT_EQ(qorin_spdk_app_pid(g_spdk_ipc), app->pid);
        return *app;
    }
    // A group taken over by a started application.
    QorinDriveGroup& taken_over(SpdkPageApp::Answer answer = {}, bool traced = false) {
        auto& dg = group_with(1);
        start_app(answer, traced);
        EXPECT_EQ(dg.spdk_takeover(), 0);
        settle();
        return dg;
    }
    spdk_dg_info& rec() { return g_spdk_ipc->dg_info[0]; }
    uint32_t op_ver() { return qorin_spdk_op(g_spdk_ipc, 0).ver; }

    std::unique_ptr<SpdkPageApp> app;
    std::unique_ptr<SpdkPacedClock> clock;
};

TEST_F(DGSpdk, WithoutPageOrTakeOverNothingIsPosted) {
    auto& dg = group_with(1);
    EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
    EXPECT_EQ(op_ver(), 0u);
    EXPECT_EQ(count_lines("not tookover, skip notifying SPDK"), 1u);

    spdk_ipc_page* page = std::exchange(g_spdk_ipc, nullptr);
    dg.flags &= ~static_cast<uint32_t>(qrapi::DGF_SPDK_EXTERNAL);
    EXPECT_EQ(dg.enable_spdk_bdev(), -EINVAL);
    dg.flags |= qrapi::DGF_SPDK_EXTERNAL;
    EXPECT_EQ(dg.spdk_takeover(), 0);
    EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
    EXPECT_EQ(dg.spdk_wait_for_ack(SPDK_DG_OP_PAUSE), 0);
    EXPECT_EQ(dg.spdk_handover(), 0);
    EXPECT_EQ(dg.disable_spdk_bdev(), 0);
    g_spdk_ipc = page;
    EXPECT_EQ(rec().dg_id, 0u);
    EXPECT_EQ(op_ver(), 0u);
}

TEST_F(DGSpdk, TakeOverFillsTheRecordAndHandOverInvalidatesIt) {
    auto& dg = group_with(2);
    rec().vd_size[5] = 77;  // left from an earlier group: sizes are cleared, serials are not
    rec().vd_serial[5] = 99;
    start_app();
    ASSERT_EQ(dg.spdk_takeover(), 0);
    EXPECT_TRUE(dg.spdk_took_over);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_EQ(rec().dg_id, 0u);
    EXPECT_EQ(rec().vdnr, 2u);
    EXPECT_EQ(rec().max_qid, g_adgq_nr);
    EXPECT_GT(rec().max_qid, 0u);
    EXPECT_EQ(rec().db_stride, 1u);
    EXPECT_EQ(rec().block_num, dg.block_num);
    EXPECT_EQ(rec().ctlr_id, 0);
    EXPECT_EQ(rec().ctlr_socket_idx, 0);  // the controller has NUMA node -1
    EXPECT_EQ(rec().raid_mode, qrapi::DGM_RAID1);
    EXPECT_EQ(rec().flags, SPDK_DG_FLAG_GPU_DATA | SPDK_DG_FLAG_OPTIMAL);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(rec().vd_size[v], dg.vds.at(v).block_num);
        EXPECT_EQ(rec().vd_serial[v], dg.vds.at(v).get_serial_int());
        EXPECT_NE(rec().vd_serial[v], 0u);
    }
    EXPECT_EQ(rec().vd_size[5], 0u);
    EXPECT_EQ(rec().vd_serial[5], 99u);

    dg.need_revalidate = false;
    ASSERT_EQ(dg.spdk_handover(), 0);
    EXPECT_FALSE(dg.spdk_took_over);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_EQ(rec().dg_id, 0xFFFFu);
}

TEST_F(DGSpdk, FlagsWordFollowsModeStateAndMembers) {
    struct Case {
        qrapi::DriveGroupMode mode;
        qrapi::DriveGroupState state;
        bool all_pcie;
        uint16_t flags;
    };
    const Case cases[] = {
        {qrapi::DGM_RAID6, qrapi::DGS_RESYNC, true, 0xF},
        {qrapi::DGM_RAID5, qrapi::DGS_DEGRADED, true, 0x9},
        {qrapi::DGM_RAID1, qrapi::DGS_OFFLINE, true, 0x18},
        {qrapi::DGM_RAID1, qrapi::DGS_FAILED, true, 0x18},
        {qrapi::DGM_RAID1, qrapi::DGS_OPTIMAL, false, 0x2},  // a mirror off PCIe skips the GPU
        {qrapi::DGM_RAID6, qrapi::DGS_OPTIMAL, false, 0xB},
        {qrapi::DGM_RAID1, qrapi::DGS_RECOVERY, true, 0x8},
    };
    auto& dg = taken_over();
    for (const Case& c : cases) {
        dg.mode = c.mode;
        dg.state = c.state;
        dg.pd_all_pcie = c.all_pcie;
        dg.spdk_update_dg_flags();
        EXPECT_EQ(rec().flags, c.flags) << c.mode << " " << c.state;
    }
    // The application maps the page writable: a record it rewrote is logged, not fatal.
    rec().dg_id = 3;
    rec().flags = 0;
    dg.spdk_update_dg_flags();
    EXPECT_EQ(rec().flags, 0u);
    EXPECT_EQ(count_lines("DG0: SPDK record names DG3"), 1u);
    EXPECT_EQ(dg.spdk_handover(), 0);
    EXPECT_EQ(rec().dg_id, 0xFFFFu);
    rec().dg_id = 0;
    dg.spdk_update_dg_flags();  // not taken over: untouched
    EXPECT_EQ(rec().flags, 0u);
}

TEST_F(DGSpdk, RefusalsOfEnableDisableTakeOverAndHandOver) {
    auto& dg = group_with(1, qrapi::DGF_ALLOC_TABLE);
    EXPECT_EQ(dg.spdk_takeover(), -1);
    EXPECT_EQ(count_lines("SPDK app tried to take over the spdk_bdev-disabled DG."), 1u);
    EXPECT_EQ(dg.spdk_handover(), -EINVAL);
    EXPECT_EQ(dg.disable_spdk_bdev(), -EALREADY);

    dg.flags |= qrapi::DGF_ZERO_INIT;
    EXPECT_EQ(dg.enable_spdk_bdev(), -EBUSY);
    dg.flags &= ~static_cast<uint32_t>(qrapi::DGF_ZERO_INIT);
    dg.dg_id = 8;
    EXPECT_EQ(dg.enable_spdk_bdev(), -EINVAL);
    EXPECT_EQ(count_lines("DG8: SPDK serves drive groups 0 to 7 only"), 1u);
    dg.dg_id = 0;
    EXPECT_FALSE(dg.transient_flags & qrapi::DGTF_ENABLING_SPDK_EXTERNAL);

    ASSERT_EQ(dg.enable_spdk_bdev(), 0);
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_ENABLING_SPDK_EXTERNAL);
    EXPECT_EQ(count_lines("DG0: enabled spdk_bdev"), 1u);
    // The commit takes the group offline, which turns the mark into the persisted mode.
    dg.paused = true;
    EXPECT_EQ(dg.offline(), 0);
    EXPECT_TRUE(dg.flags & qrapi::DGF_SPDK_EXTERNAL);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_SPDK_EXTERNAL);
    EXPECT_EQ(dg.enable_spdk_bdev(), -EALREADY);

    start_app();
    ASSERT_EQ(dg.spdk_takeover(), 0);
    EXPECT_EQ(dg.spdk_takeover(), -EALREADY);
    EXPECT_EQ(count_lines("SPDK app already took over the DG."), 1u);
    EXPECT_EQ(dg.disable_spdk_bdev(), -EBUSY);
    ASSERT_EQ(dg.spdk_handover(), 0);
    ASSERT_EQ(dg.disable_spdk_bdev(), 0);
    EXPECT_FALSE(dg.flags & (qrapi::DGF_SPDK_EXTERNAL | qrapi::DGF_SPDK_INTERNAL));
    EXPECT_FALSE(stored().flags() & qrapi::DGF_SPDK_EXTERNAL);
    EXPECT_EQ(count_lines("DG0: disabled spdk_bdev"), 1u);
}

TEST_F(DGSpdk, CommitOperationsReachTheApplicationInOrder) {
    auto& dg = taken_over();
    dg.transient_flags |= qrapi::DGTF_QP_RESET;
    ASSERT_EQ(dg.pause(), 0);
    dg.transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_QP_RESET);  // consumed by that commit
    dg.state = qrapi::DGS_DEGRADED;
    ASSERT_EQ(dg.resume(), 0);
    ASSERT_EQ(dg.pause(), 0);
    dg.state = qrapi::DGS_OFFLINE;
    ASSERT_EQ(dg.offline(), 0);
    dg.spdk_init_vd_info(3, 512, 0x1234);
    EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_CREATE_VD, 3), 0);
    dg.spdk_invalidate_vd_info(3);
    EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_DELETE_VD, 3), 0);

    struct Expect {
        uint32_t code, data;
        uint16_t flags;
        uint64_t vd_size;
    };
    const Expect expected[] = {
        {SPDK_DG_OP_PAUSE, 0, 0xA, 0},
        {SPDK_DG_OP_REQUEUE, 0, 0xA, 0},
        {SPDK_DG_OP_RESET, 0, 0xA, 0},
        {SPDK_DG_OP_RESUME, 1, 0x8, 0},  // the flags word refreshed before RESUME
        {SPDK_DG_OP_PAUSE, 0, 0x8, 0},
        {SPDK_DG_OP_RESUME, 0, 0x18, 0},
        {SPDK_DG_OP_CREATE_VD, 3, 0x18, 512},
        {SPDK_DG_OP_DELETE_VD, 3, 0x18, 0},
    };
    const auto& seen = app->seen();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].code, expected[i].code) << i;
        EXPECT_EQ(seen[i].data, expected[i].data) << i;
        EXPECT_EQ(seen[i].ver, i + 1) << i;
        EXPECT_EQ(seen[i].flags, expected[i].flags) << i;
        if (seen[i].code >= SPDK_DG_OP_CREATE_VD) {
            EXPECT_EQ(seen[i].vd_size, expected[i].vd_size) << i;
        }
    }
    EXPECT_EQ(seen[6].vd_serial, 0x1234u);
    EXPECT_EQ(seen[7].vd_serial, 0u);
    EXPECT_EQ(recorder.ops(0), std::vector<std::string>{"reset"});  // the rest went to the application
    EXPECT_TRUE(app->running());
    EXPECT_EQ(count_lines("Force kill"), 0u);
}

TEST_F(DGSpdk, UnansweredOrFailedOperationKillsTheApplication) {
    struct Case {
        const char* name;
        SpdkPageApp::Answer answer;
        const char* error;
        size_t sleeps;  // 0: whether the answer came before the first look is up to the child
    };
    const Case cases[] = {
        {"never", {0, std::chrono::milliseconds(0), true}, "DG0: waiting for op<1> ack timedout, ver=1", 100},
        {"failed", {-5, std::chrono::milliseconds(0), false}, "DG0: SPDK ACKed op1, ver=1, status=-5", 0},
        {"late failure", {-5, std::chrono::milliseconds(30), false}, "DG0: SPDK ACKed op1, ver=1, status=-5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = taken_over(c.answer);
        const size_t before = clock->sleeps();
        EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
        EXPECT_GE(count_lines(c.error), 1u);
        if (c.sleeps != 0) {
            EXPECT_EQ(clock->sleeps() - before, c.sleeps);
        }
        EXPECT_EQ(count_lines("spdk_notify_sync failed. Force kill SPDK app pid: " + std::to_string(app->pid)), 1u);
        EXPECT_TRUE(app->killed_by_sigkill());
    }
}

TEST_F(DGSpdk, UnacknowledgedPreviousOperationKillsWithoutPosting) {
    auto& dg = taken_over({0, std::chrono::milliseconds(0), true});
    // A post of an earlier daemon left unanswered.
    qorin_spdk_post_op(g_spdk_ipc, 0, SPDK_DG_OP_PAUSE, 0);
    ASSERT_TRUE(app->catch_up());
    EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_RESUME, 1), 0);
    EXPECT_EQ(count_lines("DG0: previous DG op not acked (1 != 0)"), 1u);
    EXPECT_EQ(op_ver(), 1u);
    EXPECT_EQ(clock->sleeps(), 0u);
    EXPECT_TRUE(app->killed_by_sigkill());
}

TEST_F(DGSpdk, KillSparesTracedGoneAndMisnamedProcesses) {
    const SpdkPageApp::Answer never{0, std::chrono::milliseconds(0), true};
    {
        SCOPED_TRACE("traced");
        auto& dg = taken_over(never, true);
        EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
        EXPECT_TRUE(app->running());
        EXPECT_EQ(count_lines("Force kill"), 0u);
    }
    for (int32_t word : {1, static_cast<int32_t>(::getpid())}) {
        SCOPED_TRACE(word);
        auto& dg = group_with(1);
        start_app(never);
        qorin_spdk_set_app_pid(g_spdk_ipc, word);  // what the page says at take-over
        ASSERT_EQ(dg.spdk_takeover(), 0);
        EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
        EXPECT_TRUE(app->running());
        EXPECT_EQ(count_lines("Force kill"), 0u);
    }
    {
        // Word 1 names the latest opener (a standby attached after the holder): the holder pinned at
        // take-over is the one killed, never the pid the word names.
        SCOPED_TRACE("word 1 names another application");
        auto& dg = taken_over(never);
        // A standby's module leaves a group that another application holds to that one.
        SpdkPageApp standby(g_spdk_ipc, machine.root + "/dev/qorin_spdk", never);
        ASSERT_TRUE(standby.started());
        ASSERT_EQ(qorin_spdk_app_pid(g_spdk_ipc), standby.pid);
        EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
        EXPECT_EQ(count_lines("spdk_notify_sync failed. Force kill SPDK app pid: " + std::to_string(app->pid)), 1u);
        EXPECT_TRUE(app->killed_by_sigkill());
        EXPECT_TRUE(standby.running());
        EXPECT_FALSE(dg.spdk_holder_silent);
    }
    {
        SCOPED_TRACE("already gone");
        auto& dg = taken_over(never);
        const int32_t pid = app->pid;
        app->exit_now();
        qorin_spdk_set_app_pid(g_spdk_ipc, pid);  // the page still names it
        EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
        EXPECT_EQ(count_lines("Force kill"), 0u);
    }
}

// A traced holder that leaves the pause unanswered is not killed, and the queues it may still
// submit on are neither requeued nor reset until it answers or ends.
TEST_F(DGSpdk, SilentTracedHolderBlocksRequeueAndReset) {
    auto& dg = taken_over({0, std::chrono::milliseconds(0), true}, true);
    EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(dg.spdk_holder_silent);
    recorder.clear();
    EXPECT_EQ(dg.do_requeue(), -EBUSY);
    EXPECT_EQ(dg.do_reset(), -EBUSY);
    EXPECT_TRUE(recorder.ops(0).empty()) << "the kernel reset the holder's queues";
    EXPECT_EQ(count_lines("left an operation unanswered and still runs: queues not requeued"), 1u);
    EXPECT_EQ(count_lines("left an operation unanswered and still runs: queues not reset"), 1u);
}

// Takeover requests name the asker by its pid in its own PID namespace; the daemon pins the opener
// of the SPDK device that it names, writes it into the group's holder record, and answers a gone,
// ended-but-unreaped or non-opener asker -3. The openers list and word 1 are every application's to
// write: a process listed there that holds no SPDK device is never pinned, so never killed.
TEST_F(DGSpdk, TakeoverPinsOnlyAnOpenerThatStillRuns) {
    {
        SCOPED_TRACE("the asker, with a standby attached after it");
        auto& dg = group_with(1);
        start_app();
        SpdkPageApp standby(g_spdk_ipc, machine.root + "/dev/qorin_spdk", {});
        ASSERT_TRUE(standby.started());
        ASSERT_EQ(dg.spdk_takeover(app->pid, qorin_spdk_pidns_of(app->pid)), 0);
        EXPECT_EQ(dg.spdk_app.pid(), app->pid);
        const spdk_dg_holder holder = qorin_spdk_holder(g_spdk_ipc, 0);
        EXPECT_EQ(holder.pid, static_cast<uint32_t>(app->pid));
        EXPECT_EQ(holder.pidns, qorin_spdk_pidns_of(0));
        dg.spdk_handover();
        EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, 0u);
    }
    {
        SCOPED_TRACE("not an opener");
        auto& dg = group_with(1);
        start_app();
        const pid_t other = ::fork();
        if (other == 0) {
            for (;;) ::pause();
        }
        EXPECT_EQ(dg.spdk_takeover(other), -ESRCH);
        EXPECT_FALSE(dg.spdk_took_over);
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
    {
        SCOPED_TRACE("listed as an opener and named by word 1, holding no SPDK device");
        auto& dg = group_with(1);
        start_app({0, std::chrono::milliseconds(0), true});
        const pid_t stray = ::fork();
        if (stray == 0) {
            for (;;) ::pause();
        }
        ASSERT_TRUE(qorin_spdk_add_opener(g_spdk_ipc, stray));
        qorin_spdk_set_app_pid(g_spdk_ipc, stray);
        EXPECT_EQ(dg.spdk_takeover(stray), -ESRCH);
        EXPECT_FALSE(dg.spdk_took_over);
        EXPECT_EQ(count_lines("that requested takeover is gone or does not hold the SPDK device"), 1u);
        // A request that names no asker takes word 1's: not pinned, and its silence kills nobody.
        ASSERT_EQ(dg.spdk_takeover(), 0);
        EXPECT_EQ(dg.spdk_app.pid(), 0);
        EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, 0u);
        EXPECT_EQ(dg.spdk_notify_sync(SPDK_DG_OP_PAUSE, 0), 0);
        EXPECT_EQ(count_lines("Force kill"), 0u);
        EXPECT_EQ(::waitpid(stray, nullptr, WNOHANG), 0) << "the stray process was killed";
        ::kill(stray, SIGKILL);
        ::waitpid(stray, nullptr, 0);
        qorin_spdk_remove_opener(g_spdk_ipc, stray);
    }
    {
        SCOPED_TRACE("pid 1 of a PID namespace not ours, which is not this machine's pid 1");
        auto& dg = group_with(1);
        start_app();
        EXPECT_EQ(dg.spdk_takeover(1, qorin_spdk_pidns_of(0) + 1), -ESRCH);
        EXPECT_FALSE(dg.spdk_took_over);
        EXPECT_EQ(count_lines("namespace of pid 1:"), 0u) << "this machine's pid 1 was looked at";
    }
    {
        SCOPED_TRACE("zombie");
        auto& dg = group_with(1);
        start_app();
        ::kill(app->pid, SIGKILL);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(app->pid), &info, WEXITED | WNOWAIT), 0);
        EXPECT_EQ(dg.spdk_takeover(app->pid), -ESRCH);
        EXPECT_FALSE(dg.spdk_took_over);
        EXPECT_GE(count_lines("that requested takeover is gone"), 1u);
    }
}

// The holder record of a holder seen gone never reads empty: a reader (the stand-in looks at it to
// know whether a dead peer's memory may go to a newcomer) could look at it after any write.
TEST_F(DGSpdk, TheGoneHoldersRecordNeverReadsEmptyWhileItsWaitBegins) {
    auto& dg = taken_over();
    const spdk_dg_holder holder = qorin_spdk_holder(g_spdk_ipc, 0);
    ASSERT_NE(holder.pid, 0u);
    static std::vector<spdk_dg_holder> s_written;
    s_written.clear();
    g_spdk_holder_written = [](uint32_t d, spdk_dg_holder h) {
        if (d == 0) s_written.push_back(h);
    };
    SpdkGoneHolder gone;
    dg.spdk_holder_gone(gone);
    g_spdk_holder_written = nullptr;
    EXPECT_TRUE(gone.waiting());
    EXPECT_FALSE(dg.spdk_took_over);
    for (const spdk_dg_holder& h : s_written) EXPECT_EQ(h.pid, holder.pid) << "a reader could have seen it so";
    EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, holder.pid);
    EXPECT_EQ(rec().dg_id, SPDK_DG_INFO_NO_DG);
}

TEST_F(DGSpdk, VdEntriesOnlyForIdsInTheRecord) {
    auto& dg = taken_over();
    dg.spdk_init_vd_info(1022, 5, 6);
    EXPECT_EQ(rec().vd_size[1022], 5u);
    dg.spdk_init_vd_info(1023, 7, 8);
    dg.spdk_init_vd_info(-1, 7, 8);
    EXPECT_EQ(count_lines("has no entry in the SPDK record"), 2u);
    EXPECT_EQ(g_spdk_ipc->dg_info[1].dg_id, 0u);  // the next record untouched
    EXPECT_EQ(g_spdk_ipc->dg_info[1].vdnr, 0u);
}

TEST_F(DGSpdk, VdCreationAndRemovalAreAnnouncedAfterTheRecord) {
    auto& dg = group_with(0);
    ASSERT_EQ(dg.reload_meta_alloc(), 0);
    start_app();
    ASSERT_EQ(dg.spdk_takeover(), 0);
    qrapi::VirtualDriveConfig cfg;
    cfg.set_vd_id(1);
    cfg.set_block_num(256);
    cfg.set_serial("5E1");
    ASSERT_EQ(dg.create_vd(cfg, {}, false), 0);
    ASSERT_EQ(dg.remove_vd(1), 0);
    const auto& seen = app->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, static_cast<uint32_t>(SPDK_DG_OP_CREATE_VD));
    EXPECT_EQ(seen[0].data, 1u);
    EXPECT_EQ(seen[0].vd_size, 256u);
    EXPECT_NE(seen[0].vd_serial, 0u);
    EXPECT_EQ(seen[1].code, static_cast<uint32_t>(SPDK_DG_OP_DELETE_VD));
    EXPECT_EQ(seen[1].data, 1u);
    EXPECT_EQ(seen[1].vd_size, 0u);
    EXPECT_EQ(seen[1].vd_serial, 0u);
    EXPECT_FALSE(vd_layer->vd(GPUNVMeDev::make_dev_id(0, 1)).has_value());  // no kernel device
}

}  // namespace
