// The SPDK application's take-over and hand-over requests on the service fixture: the page mapped
// from the kernel-module stand-in, requests written into it as the SPDK module writes them, and an
// application played by a forked child that answers the operations the commits post to it.
#include "tests/support/service_fixture.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "common/kmod/qorin_spdk_page.h"

#include "tests/support/spdk_page_daemon.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

namespace {

class SpdkStatusTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        g_spdk_ipc = qorin_spdk_map_page(machine.server);
        ASSERT_NE(g_spdk_ipc, nullptr);
        qorin_spdk_page_reset(g_spdk_ipc, ::getpid());
        uint32_t nps = 0;
        ASSERT_EQ(qorin_os_get_adgq_nr(machine.server, &g_adgq_nr, &nps), 0);
        service->spdk_acked_versions.fill(0);
        load_controllers();
        commit();
        // Groups 0 and 1 may be served by SPDK, group 2 may not.
        for (uint32_t flags : {uint32_t{qrapi::DGF_SPDK_EXTERNAL}, uint32_t{qrapi::DGF_SPDK_EXTERNAL}, 0u}) {
            auto dg = create_group(qrapi::DGM_RAID1, add_drives(2), 0);
            ASSERT_TRUE(dg);
            dg->flags |= flags;
        }
        commit();
    }
    void TearDown() override {
        clock.reset();
        app.reset();
        ServiceTest::TearDown();
        qorin_spdk_unmap_page(machine.server, g_spdk_ipc);
        g_spdk_ipc = nullptr;
        g_adgq_nr = 0;
    }

    // The application, holding the SPDK device (so word 1 names it) and answering every operation.
    void start_app() {
        app = std::make_unique<SpdkPageApp>(g_spdk_ipc, machine.root + "/dev/qorin_spdk", SpdkPageApp::Answer{});
        clock = std::make_unique<SpdkPacedClock>(*app, std::chrono::milliseconds(100), true);
        ASSERT_TRUE(app->started());
        EXPECT_EQ(qorin_spdk_app_pid(g_spdk_ipc), app->pid);
    }
    // One worker pass's step, under the service mutex; the manual commits it made.
    size_t pass() {
        const size_t before = commits();
        {
            std::lock_guard<std::mutex> hold(service->state_lock.plain());
            service->handle_spdk_status();
        }
        return commits() - before;
    }
    size_t commits() { return count_lines("Commit flow start (Manually)"); }
    QorinSpdkAck ack(uint32_t d) { return qorin_spdk_request_ack(g_spdk_ipc, d); }
    // The module's request word and version, written as a faulty or older module might; with
    // `pidns`, the asker record that names the poster's namespace, as this module writes it.
    void raw_request(uint32_t d, uint32_t code, uint32_t ver, uint32_t pidns = 0) {
        std::atomic_ref<uint32_t>(g_spdk_ipc->to_server[d].op).store(code);
        std::atomic_ref<uint32_t>(g_spdk_ipc->to_server[d].ver).store(ver);
        if (pidns != 0) g_spdk_ipc->askers[d] = {ver, pidns};
    }
    QorinDriveGroup& dg(int id) { return *service->dgs.at(id); }
    // A started application that has taken group 0 over; its holder record.
    spdk_dg_holder held_by_new_app() {
        start_app();
        EXPECT_EQ(app->post_takeover(0), 0);
        EXPECT_EQ(pass(), 1u);
        const spdk_dg_holder holder = qorin_spdk_holder(g_spdk_ipc, 0);
        EXPECT_NE(holder.pid, 0u);
        return holder;
    }
    // Member 1 of group 0 with a PD instance (the fixture's drives have none: one the engine would
    // use) whose queues are live, as while it holds commands; the queues' epoch.
    std::atomic_ref<uint32_t> live_member() {
        QorinPhysicalDrive& member = *dg(0).members.at(1);
        if (member.instance < 0) member.instance = 20;
        std::atomic_ref<uint32_t> epoch(g_spdk_ipc->pd_queue_epoch[member.instance]);
        epoch.store(epoch.load() | 1);
        return epoch;
    }
    // Places the line with `first` before the one with `second` in the log.
    bool logged_before(const std::string& first, const std::string& second) {
        const auto lines = log.texts();
        size_t a = lines.size(), b = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (a == lines.size() && lines[i].find(first) != std::string::npos) a = i;
            if (b == lines.size() && lines[i].find(second) != std::string::npos) b = i;
        }
        return a < b && b < lines.size();
    }

    std::unique_ptr<SpdkPageApp> app;
    std::unique_ptr<SpdkPacedClock> clock;
};

TEST_F(SpdkStatusTest, TakeOverAndHandOverInOnePassShareOneCommit) {
    start_app();
    ASSERT_EQ(app->post_takeover(1), 0);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(ack(1).status, 0);
    EXPECT_EQ(ack(1).acked_ver, 1u);
    ASSERT_TRUE(dg(1).spdk_took_over);

    ASSERT_EQ(app->post_takeover(0), 0);
    ASSERT_EQ(app->post_handover(1), 0);
    EXPECT_EQ(pass(), 1u);
    EXPECT_TRUE(dg(0).spdk_took_over);
    EXPECT_FALSE(dg(1).spdk_took_over);
    EXPECT_EQ(ack(0).status, 0);
    EXPECT_EQ(ack(0).acked_ver, 1u);
    EXPECT_EQ(ack(1).status, 0);
    EXPECT_EQ(ack(1).acked_ver, 2u);
    EXPECT_EQ(g_spdk_ipc->dg_info[0].dg_id, 0u);
    EXPECT_EQ(g_spdk_ipc->dg_info[1].dg_id, SPDK_DG_INFO_NO_DG);
    EXPECT_TRUE(logged_before("DG0: Initialized for SPDK app", "DG1: Released by SPDK app"));
    EXPECT_TRUE(logged_before("Commit flow start (Manually)", "DG0: Initialized for SPDK app"));
    EXPECT_TRUE(app->running());  // it answered every operation the commits posted
}

// Nothing new is never answered; a held group whose application has gone is taken back unasked.
TEST_F(SpdkStatusTest, NoRequestNoAnswerAndAGoneApplicationsGroupIsTakenBack) {
    start_app();
    ASSERT_EQ(app->post_takeover(0), 0);
    ASSERT_EQ(pass(), 1u);
    EXPECT_EQ(qorin_spdk_app_pid(g_spdk_ipc), app->pid);
    qorin_spdk_answer_request(g_spdk_ipc, 0, 77, 1);  // a mark that any new answer would overwrite
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(ack(0).status, 77);

    qorin_spdk_set_app_pid(g_spdk_ipc, -1);
    EXPECT_EQ(pass(), 1u);
    EXPECT_FALSE(dg(0).spdk_took_over);
    EXPECT_EQ(count_lines("DG0: SPDK app gone. "), 1u);
    EXPECT_EQ(ack(0).acked_ver, 1u);
    EXPECT_EQ(pass(), 0u);
}

// An application killed while it holds a group, and the next one's pid in the page before the
// daemon looked: the group is taken back from the killed one by its pinned identity and taken out
// of service by that pass's commit; the next one's takeover waits for the next pass, whose commit
// brings the group back with its queues reset.
TEST_F(SpdkStatusTest, AKilledApplicationsGroupGoesToTheNextWhateverPidItWrote) {
    start_app();
    ASSERT_EQ(app->post_takeover(0), 0);
    ASSERT_EQ(pass(), 1u);
    ASSERT_TRUE(dg(0).spdk_took_over);
    clock.reset();
    app.reset();  // SIGKILL, reaped
    start_app();
    qorin_spdk_set_app_pid(g_spdk_ipc, app->pid);  // whatever the killed one's end left there
    ASSERT_EQ(app->post_takeover(0), 0);
    const size_t resets = count_lines("DG0: Reset DG0 start");
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(count_lines("DG0: SPDK app gone. "), 1u);
    EXPECT_FALSE(dg(0).spdk_took_over);
    EXPECT_EQ(dg(0).state, qrapi::DGS_OFFLINE);
    EXPECT_EQ(ack(0).acked_ver, 1u) << "the takeover is not answered in the pass that took the group back";
    EXPECT_EQ(pass(), 1u);
    EXPECT_GT(count_lines("DG0: Reset DG0 start"), resets) << "the new one's queues start afresh";
    EXPECT_TRUE(dg(0).spdk_took_over);
    EXPECT_EQ(dg(0).spdk_app.pid(), app->pid);
    EXPECT_EQ(ack(0).status, 0);
    EXPECT_EQ(ack(0).acked_ver, 2u);
    // The new one holds it: nothing more is taken back.
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(dg(0).spdk_took_over);
}

// A holder killed while a member its commands may have reached has not stopped yet: the engine
// gave up on it, or the core ended before the holder was seen gone (so it answered nothing). The
// group's record of the holder stays and a takeover is refused (-114, to be asked again) until
// that member's queues stop; a member the drained engine of a running core answered in full is not
// waited for.
TEST_F(SpdkStatusTest, AKilledHoldersGroupGoesToNoOneUntilTheMembersItsCommandsMayReachHaveStopped) {
    struct Case {
        const char* what;
        bool given_up;
        bool core_ended;
    } cases[] = {
        {"answered by the drained engine", false, false},
        {"the core ended before the holder was seen gone", false, true},
        {"given up by the engine", true, false},  // last: the member is failed then
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int ctlr = static_cast<int>(dg(0).ctlr->id);
        auto core = std::atomic_ref<uint32_t>(g_spdk_ipc->core_epoch[ctlr]);
        core.store(core.load() | 1);  // runs
        const spdk_dg_holder holder = held_by_new_app();
        ASSERT_NE(holder.pid, 0u);
        auto epoch = live_member();
        // Given up, the engine reported it.
        if (c.given_up) dg(0).members.at(1)->flags |= qrapi::PDF_ERROR;
        if (c.core_ended) core.store(core.load() + 1);
        clock.reset();
        app.reset();  // SIGKILL, reaped
        start_app();
        ASSERT_EQ(app->post_takeover(0), 0);
        EXPECT_EQ(pass(), 1u);
        EXPECT_FALSE(dg(0).spdk_took_over);
        if (c.given_up || c.core_ended) {
            EXPECT_EQ(pass(), 0u);
            EXPECT_EQ(ack(0).status, -EALREADY);
            EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, holder.pid) << "the gone holder's memory stays its own";
            EXPECT_EQ(pass(), 0u);
            EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, holder.pid);
            epoch.store(epoch.load() + 1);  // stopped
            EXPECT_EQ(pass(), 0u);
            EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, 0u);
            ASSERT_EQ(app->post_takeover(0), 0);
        }
        EXPECT_EQ(pass(), 1u);
        EXPECT_TRUE(dg(0).spdk_took_over);
        EXPECT_EQ(ack(0).status, 0);
        EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, qorin_spdk_holder_of(app->pid).pid);
        app->post_handover(0);
        EXPECT_EQ(pass(), 1u);
        ASSERT_FALSE(dg(0).spdk_took_over);
        clock.reset();
        app.reset();
    }
}

// The wait is the slot's: a group deleted while a member its gone holder's commands may reach still
// runs lets the holder's record go once that member stops; one made again under the same id is
// given to no application until then, and the record stays the gone holder's meanwhile.
TEST_F(SpdkStatusTest, AGroupDeletedDuringTheWaitLeavesTheWaitToItsSlot) {
    service->initialized = true;
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again);
        const spdk_dg_holder holder = held_by_new_app();
        ASSERT_NE(holder.pid, 0u);
        auto epoch = live_member();
        dg(0).members.at(1)->flags |= qrapi::PDF_ERROR;
        clock.reset();
        app.reset();  // SIGKILL, reaped
        EXPECT_EQ(pass(), 1u);
        ASSERT_TRUE(service->spdk_gone[0].waiting());

        qrapi::DriveGroupDeleteRequest req;
        req.add_dg_ids(0);
        qrapi::DriveGroupDeleteReply reply;
        ASSERT_TRUE(service->DriveGroupDelete(nullptr, &req, &reply).ok());
        ASSERT_EQ(reply.failed_dgs_size(), 0) << reply.failed_dgs(0).error_message();
        ASSERT_EQ(service->dgs.count(0), 0u);
        EXPECT_EQ(count_lines("no SPDK app gets DG0 until they stopped"), again ? 2u : 1u);
        EXPECT_EQ(pass(), 0u);
        EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, holder.pid);
        if (again) {
            auto made = create_group(qrapi::DGM_RAID1, add_drives(2), 0);
            ASSERT_TRUE(made);
            ASSERT_EQ(made->dg_id, 0);
            made->flags |= qrapi::DGF_SPDK_EXTERNAL;
            commit();
            start_app();
            ASSERT_EQ(app->post_takeover(0), 0);
            EXPECT_EQ(pass(), 0u);
            EXPECT_EQ(ack(0).status, -EALREADY);
            EXPECT_FALSE(dg(0).spdk_took_over);
            EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, holder.pid);
        }
        epoch.store(epoch.load() + 1);  // stopped
        EXPECT_EQ(pass(), 0u);
        EXPECT_FALSE(service->spdk_gone[0].waiting());
        EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, 0u) << "the dead holder's memory is free again";
        if (again) {
            ASSERT_EQ(app->post_takeover(0), 0);
            EXPECT_EQ(pass(), 1u);
            EXPECT_EQ(ack(0).status, 0);
            EXPECT_TRUE(dg(0).spdk_took_over);
            EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, qorin_spdk_holder_of(app->pid).pid);
            clock.reset();
            app.reset();
        } else {
            auto made = create_group(qrapi::DGM_RAID1, add_drives(2), 0);
            ASSERT_TRUE(made);
            ASSERT_EQ(made->dg_id, 0);
            made->flags |= qrapi::DGF_SPDK_EXTERNAL;
            commit();
        }
    }
    service->initialized = false;
}

// A standby attached after the holder had asked, so that the page's word 1 names the standby when
// the holder's takeover is read: the group is the holder's, by the pid its request names. The
// holder's end gives the group back, and the standby's takeover then gets it.
TEST_F(SpdkStatusTest, TheApplicationThatAskedHoldsTheGroupNotTheLatestAttached) {
    start_app();
    ASSERT_EQ(app->post_takeover(0), 0);
    auto standby = std::make_unique<SpdkPageApp>(g_spdk_ipc, machine.root + "/dev/qorin_spdk", SpdkPageApp::Answer{});
    ASSERT_TRUE(standby->started());
    ASSERT_EQ(qorin_spdk_app_pid(g_spdk_ipc), standby->pid);
    ASSERT_EQ(pass(), 1u);
    ASSERT_TRUE(dg(0).spdk_took_over);
    EXPECT_EQ(dg(0).spdk_app.pid(), app->pid);

    clock.reset();
    app.reset();  // SIGKILL, reaped; word 1 still names the standby
    EXPECT_EQ(qorin_spdk_app_pid(g_spdk_ipc), standby->pid);
    clock = std::make_unique<SpdkPacedClock>(*standby, std::chrono::milliseconds(100), true);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(count_lines("DG0: SPDK app gone. "), 1u);
    EXPECT_FALSE(dg(0).spdk_took_over);
    ASSERT_EQ(standby->post_takeover(0), 0);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(ack(0).status, 0);
    EXPECT_EQ(ack(0).acked_ver, 2u);
    EXPECT_EQ(dg(0).spdk_app.pid(), standby->pid);
    clock.reset();
}

// Requests answered in the pass that reads them, with no commit: a missing group (-2), a group
// not in SPDK mode (-1, left as it was), a version that skipped one (-22), a takeover whose asker
// has ended (-3, left free: no one is there to serve it), and a request of a code the daemon does
// not serve (-22), which leaves the slot free for the next takeover.
TEST_F(SpdkStatusTest, RefusedAndUnknownRequestsAreAnsweredWithoutACommit) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const uint32_t ours = qorin_spdk_pidns_of(0);
    struct Case {
        uint32_t d;
        uint32_t code;
        uint32_t ver;
        int32_t status;
    } cases[] = {
        {5, SPDK_DG_OP_TAKEOVER, 1, -ENOENT},
        {2, SPDK_DG_OP_TAKEOVER, 1, -1},
        {0, SPDK_DG_OP_TAKEOVER, 2, -EINVAL},
        {1, SPDK_DG_OP_TAKEOVER | static_cast<uint32_t>(ended) << 8, 1, -ESRCH},
        {1, 7, 2, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        raw_request(c.d, c.code, c.ver, ours);
        EXPECT_EQ(pass(), 0u);
        EXPECT_EQ(static_cast<uint32_t>(service->spdk_acked_versions[c.d]), c.ver);
        EXPECT_EQ(ack(c.d).status, c.status);
        EXPECT_EQ(ack(c.d).acked_ver, c.ver);
        if (c.d < 3) {
            EXPECT_FALSE(dg(static_cast<int>(c.d)).spdk_took_over);
        }
    }
    EXPECT_EQ(count_lines("DG5 does not exist, ignore unexpected SPDK op: 128 (ver 1)"), 1u);
    EXPECT_EQ(count_lines("SPDK app tried to take over the spdk_bdev-disabled DG."), 1u);
    EXPECT_EQ(count_lines("DG0: SPDK request version 2 does not follow the handled version 0"), 1u);
    EXPECT_EQ(count_lines("DG1: SPDK app " + std::to_string(ended) + " that requested takeover is gone"), 1u);
    EXPECT_EQ(count_lines("DG1: unknown SPDK request 7 (ver 2), answered -22"), 1u);
    // Taken in: a second pass answers none of them again.
    qorin_spdk_answer_request(g_spdk_ipc, 5, 77, 1);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(ack(5).status, 77);
    // The group whose slot held the unknown request is taken over at once.
    start_app();
    ASSERT_EQ(app->post_takeover(1), 0);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(ack(1).status, 0);
    EXPECT_EQ(ack(1).acked_ver, 3u);
    EXPECT_TRUE(dg(1).spdk_took_over);
}

// Each takeover is granted its group's part of the SPDK DMA area and the parts of the groups that no
// application may take over, never a part another group holds: the first of groups 0 and 1 gets
// all but group 1's part, the second its own. A group put in SPDK mode while another holds its part
// is refused (-16) until that holder hands back. A gone holder's parts stay its own until the
// members its commands may reach have stopped.
TEST_F(SpdkStatusTest, TakeoversShareTheDmaAreaByTheGroupsInSpdkMode) {
    start_app();
    // A request answered by a pass with a commit; the group's share then.
    auto granted = [&](uint32_t d) {
        EXPECT_EQ(app->post_takeover(d), 0);
        EXPECT_EQ(pass(), 1u);
        return qorin_spdk_dma_share(g_spdk_ipc, d);
    };
    auto handed_back = [&](uint32_t d) {
        EXPECT_EQ(app->post_handover(d), 0);
        EXPECT_EQ(pass(), 1u);
        return qorin_spdk_dma_share(g_spdk_ipc, d);
    };
    EXPECT_EQ(granted(0), 0xFD);
    EXPECT_EQ(granted(1), 0x02);

    dg(2).flags |= qrapi::DGF_SPDK_EXTERNAL;
    ASSERT_EQ(app->post_takeover(2), 0);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(ack(2).status, -EBUSY);
    EXPECT_FALSE(dg(2).spdk_took_over);
    EXPECT_EQ(qorin_spdk_dma_share(g_spdk_ipc, 2), 0);
    EXPECT_EQ(count_lines("DG2: SPDK app takeover refused while another DG's SPDK app holds this DG's part"), 1u);
    EXPECT_EQ(handed_back(0), 0);
    EXPECT_EQ(granted(2), 0xFC);

    // Group 2's holder ends while the engine has given up on a member that has not stopped.
    QorinPhysicalDrive& member = *dg(2).members.at(1);
    const int inst = member.instance >= 0 ? member.instance : 21;
    member.instance = inst;
    auto epoch = std::atomic_ref<uint32_t>(g_spdk_ipc->pd_queue_epoch[inst]);
    epoch.store(epoch.load() | 1);
    member.flags |= qrapi::PDF_ERROR;
    clock.reset();
    app.reset();  // SIGKILL, reaped
    start_app();
    EXPECT_EQ(pass(), 1u);
    EXPECT_FALSE(dg(2).spdk_took_over);
    EXPECT_EQ(qorin_spdk_dma_share(g_spdk_ipc, 1), 0) << "group 1's engine answered everything";
    EXPECT_EQ(qorin_spdk_dma_share(g_spdk_ipc, 2), 0xFC) << "a member may still write group 2's pages";
    EXPECT_EQ(granted(0), 0x01);
    EXPECT_EQ(handed_back(0), 0);
    epoch.store(epoch.load() + 1);  // stopped
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(qorin_spdk_dma_share(g_spdk_ipc, 2), 0);
    EXPECT_EQ(granted(0), 0xF9);
}

// A takeover whose poster has not named its PID namespace yet (it names it right after its post; a
// module of an older version never does) is read at the next pass, then taken by the pid alone.
TEST_F(SpdkStatusTest, ATakeoverWithoutItsNamespaceIsReadAtTheNextPass) {
    start_app();
    raw_request(0, SPDK_DG_OP_TAKEOVER | static_cast<uint32_t>(app->pid) << 8, 1);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(service->spdk_acked_versions[0], 0);
    EXPECT_NE(ack(0).acked_ver, 1u);
    EXPECT_EQ(pass(), 1u);
    EXPECT_TRUE(dg(0).spdk_took_over);
    EXPECT_EQ(dg(0).spdk_app.pid(), app->pid);
    EXPECT_EQ(ack(0).status, 0);
    EXPECT_EQ(ack(0).acked_ver, 1u);
}

// The order in which an application's answer is lost: its takeover granted at the end of one pass,
// a standby's takeover refused at the next, which overwrites the answer before the first reads it.
// The holder record, written before the first answer, still names the first application by its pid
// and namespace, until its hand-over; the standby's takeover then names the standby.
TEST_F(SpdkStatusTest, TheHolderRecordNamesWhoseTakeoverWasGrantedAfterItsAnswerIsOverwritten) {
    start_app();
    SpdkPageApp standby(g_spdk_ipc, machine.root + "/dev/qorin_spdk", SpdkPageApp::Answer{});
    ASSERT_TRUE(standby.started());
    ASSERT_EQ(app->post_takeover(0), 0);
    ASSERT_EQ(pass(), 1u);
    ASSERT_EQ(ack(0).status, 0);
    ASSERT_EQ(standby.post_takeover(0), 0);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(ack(0).status, -EALREADY);
    EXPECT_EQ(ack(0).acked_ver, 2u);
    const spdk_dg_holder holder = qorin_spdk_holder(g_spdk_ipc, 0);
    EXPECT_EQ(holder.pid, static_cast<uint32_t>(app->pid));
    EXPECT_EQ(holder.pidns, qorin_spdk_pidns_of(app->pid));

    ASSERT_EQ(app->post_handover(0), 0);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, 0u);
    clock.reset();
    clock = std::make_unique<SpdkPacedClock>(standby, std::chrono::milliseconds(100), true);
    ASSERT_EQ(standby.post_takeover(0), 0);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(ack(0).status, 0);
    EXPECT_EQ(qorin_spdk_holder(g_spdk_ipc, 0).pid, static_cast<uint32_t>(standby.pid));
    clock.reset();
}

// The version after 0xFFFFFFFF is 0: an ordinary next request.
TEST_F(SpdkStatusTest, AVersionWrapIsOneRequest) {
    start_app();
    service->spdk_acked_versions[0] = -1;
    raw_request(0, SPDK_DG_OP_TAKEOVER, 0xFFFFFFFFu);
    qorin_spdk_answer_request(g_spdk_ipc, 0, 0, 0xFFFFFFFFu);
    ASSERT_EQ(app->post_takeover(0), 0);
    EXPECT_EQ(qorin_spdk_request(g_spdk_ipc, 0).ver, 0u);
    EXPECT_EQ(pass(), 1u);
    EXPECT_TRUE(dg(0).spdk_took_over);
    EXPECT_EQ(ack(0).status, 0);
    EXPECT_EQ(ack(0).acked_ver, 0u);
    EXPECT_EQ(service->spdk_acked_versions[0], 0);
}

TEST_F(SpdkStatusTest, WithoutThePageNothingHappens) {
    raw_request(0, SPDK_DG_OP_TAKEOVER, 1);
    spdk_ipc_page* mapped = std::exchange(g_spdk_ipc, nullptr);
    EXPECT_EQ(pass(), 0u);
    g_spdk_ipc = mapped;
    EXPECT_EQ(service->spdk_acked_versions[0], 0);
    EXPECT_EQ(ack(0).acked_ver, 0u);
}

// The worker's pass runs the step: a take-over posted before it is answered by it.
TEST_F(SpdkStatusTest, TheWorkerPassAnswersARequest) {
    start_app();
    ASSERT_EQ(app->post_takeover(1), 0);
    service->pass_count = 1;
    EXPECT_EQ(service->worker_pass(), QorinService::WorkerPassEnd::DONE);
    EXPECT_TRUE(dg(1).spdk_took_over);
    EXPECT_EQ(ack(1).status, 0);
    EXPECT_EQ(ack(1).acked_ver, 1u);
}

}  // namespace
