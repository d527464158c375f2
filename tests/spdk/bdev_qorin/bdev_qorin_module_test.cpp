// The drive-group module's frame: takeover and hand-over requests by JSON-RPC against the
// management daemon's side of the SPDK page, start-up, the saved configuration and shut-down.
#include "common/kmod/qorin_spdk_page.h"
#include "sim/spdk/app/rpc_client.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_control_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Requests = std::vector<std::pair<uint32_t, uint32_t>>;

class ModuleTest : public ControlTest {};

TEST_F(ModuleTest, TakeoverAnswersTrueOnlyOnceTheBdevsExist)
{
    describe_dg(3, 2, 0, {64, 128});
    daemon->set_answer(3, {0, 2});
    bool bdevs_at_answer = false;
    auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 3})",
                 [&] { bdevs_at_answer = g_dg_cfgs[3].vds[0].registered && g_dg_cfgs[3].vds[1].registered; });
    tick();
    tick();
    EXPECT_FALSE(a->done.load());
    EXPECT_TRUE(g_dg_cfgs[3].op_pending);
    // The takeover names this application, by its pid and its PID namespace: the page's pid word may
    // name a standby started later, and two containers' applications may share a pid.
    EXPECT_EQ(SPDK_DG_OP_DATA(daemon->page()->to_server[3].op), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(daemon->page()->askers[3].ver, daemon->page()->to_server[3].ver);
    EXPECT_EQ(daemon->page()->askers[3].pidns, qorin_spdk_pidns_of(0));
    tick_until([&] { return a->done.load(); });
    ASSERT_TRUE(a->done.load());
    EXPECT_EQ(a->response["result"], true);
    EXPECT_TRUE(bdevs_at_answer);
    EXPECT_STREQ(g_dg_cfgs[3].vds[1].bdev.name, "qdg3n2");
    EXPECT_TRUE(g_dg_cfgs[3].active);
    EXPECT_FALSE(g_dg_cfgs[3].op_pending);
    EXPECT_EQ(daemon->requests(), (Requests{{3, SPDK_DG_OP_TAKEOVER}}));
    EXPECT_EQ(daemon->protocol_errors(), 0);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG3: takeover done (status: 0)\n"));

    auto b = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
    EXPECT_FALSE(g_dg_cfgs[3].active);  // taken down before the daemon is told
    tick_until([&] { return b->done.load(); });
    EXPECT_EQ(b->response["result"], true);
    EXPECT_EQ(daemon->requests().back(), (std::pair<uint32_t, uint32_t>{3, SPDK_DG_OP_HANDOVER}));
    EXPECT_EQ(SPDK_DG_OP_DATA(daemon->page()->to_server[3].op), 0u);
    EXPECT_EQ(daemon->page()->dg_info[3].dg_id, SPDK_DG_INFO_NO_DG);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG3: handover done (status: 0)\n"));
}

TEST_F(ModuleTest, RefusedOrFailedTakeoversAnswerTheErrorAndFreeTheSlot)
{
    struct Case {
        const char* name;
        int32_t answer;
        std::function<void(spdk_dg_info&)> record;
        int error;
        bool handed_back;  // the module posts the hand-over itself
    } cases[] = {
        {"refused: already taken over", -114, nullptr, -114, false},
        {"refused: no such DG", -2, nullptr, -2, false},
        {"refused: SPDK mode off", -1, nullptr, -1, false},
        {"failed DG", 0, [](spdk_dg_info& r) { r.flags |= SPDK_DG_FLAG_FAILED; }, -1, true},
        {"no queue", 0, [](spdk_dg_info& r) { r.max_qid = 0; }, -22, true},
        {"129 queues", 0, [](spdk_dg_info& r) { r.max_qid = 129; }, -22, true},
        {"controller 2", 0, [](spdk_dg_info& r) { r.ctlr_id = 2; }, -22, true},
        {"controller -1", 0, [](spdk_dg_info& r) { r.ctlr_id = -1; }, -22, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spdk_dg_info& record = describe_dg(3, 1, 0, {64});
        if (c.record)
            c.record(record);
        daemon->set_answer(3, {c.answer});
        size_t before = daemon->requests().size();
        auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
        tick_until([&] { return a->done.load(); });
        ASSERT_TRUE(a->done.load());
        EXPECT_EQ(a->error_code(), c.error);
        EXPECT_EQ(a->error_message(), text_of(-c.error));
        EXPECT_FALSE(g_dg_cfgs[3].active);
        EXPECT_EQ(g_dg_cfgs[3].op_pending, c.handed_back) << "the module's own hand-over waits for its answer";
        EXPECT_EQ(sim_spdk_counts().bdevs, 0);
        Requests expected{{3, SPDK_DG_OP_TAKEOVER}};
        if (c.handed_back)
            expected.emplace_back(3, SPDK_DG_OP_HANDOVER);
        tick();  // the daemon takes the hand-over up
        EXPECT_FALSE(g_dg_cfgs[3].op_pending);
        EXPECT_EQ(Requests(daemon->requests().begin() + static_cast<long>(before), daemon->requests().end()), expected);

        // The slot is free again.
        describe_dg(3, 1, 0, {64});
        daemon->set_answer(3, {0});
        ASSERT_EQ(take_over(3), 0);
        ASSERT_EQ(hand_over(3), 0);
    }
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG3: takeover done (status: -114)\n"));
    EXPECT_EQ(daemon->protocol_errors(), 0);
}

TEST_F(ModuleTest, RequestsRefusedBeforeAnythingChanges)
{
    const char* reg_decode = "spdk_json_decode_object (rpc_qorin_register_dg) failed";
    const char* unreg_decode = "spdk_json_decode_object (rpc_qorin_unregister_dg) failed";
    struct Case {
        const char* method;
        const char* params;
        int code;
        std::string message;
    } cases[] = {
        {"bdev_qorin_register_dg", R"({"dgid": 8})", -22, text_of(22)},
        {"bdev_qorin_register_dg", R"({"dgid": 4294967295})", -22, text_of(22)},
        {"bdev_qorin_register_dg", R"({"dgid": -1})", -32603, reg_decode},
        {"bdev_qorin_register_dg", R"({"dgid": "3"})", -32603, reg_decode},
        {"bdev_qorin_register_dg", "", -32603, reg_decode},
        {"bdev_qorin_register_dg", R"({"dgid": 3, "force": true})", -32603, reg_decode},
        {"bdev_qorin_unregister_dg", R"({"dgid": 3})", -2, text_of(2)},
        {"bdev_qorin_unregister_dg", R"({"dgid": 8})", -22, text_of(22)},
        {"bdev_qorin_unregister_dg", R"({})", -32603, unreg_decode},
    };
    std::vector<uint8_t> before = mailboxes();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.params);
        auto a = rpc(c.method, c.params);
        settle();
        ASSERT_TRUE(a->done.load());
        EXPECT_EQ(a->error_code(), c.code);
        EXPECT_EQ(a->error_message(), c.message);
    }
    EXPECT_EQ(mailboxes(), before);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "dg_id 8 is invalid\n"));
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "dg_id -1 is invalid\n"));
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "Cannot unregister inactive DG: DG3\n"));
}

TEST_F(ModuleTest, TakeoverOfAnActiveSlotLeavesItAlone)
{
    describe_dg(3, 1, 0, {64});
    ASSERT_EQ(take_over(3), 0);
    std::vector<uint8_t> before = mailboxes();
    auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    settle();
    EXPECT_EQ(a->error_code(), -17);
    EXPECT_EQ(a->error_message(), text_of(17));
    EXPECT_EQ(mailboxes(), before);
    EXPECT_TRUE(g_dg_cfgs[3].active);
    EXPECT_TRUE(g_dg_cfgs[3].vds[0].registered);
    EXPECT_EQ(g_dg_cfgs[3].op_cb, nullptr);
    VdUser& u = open("qdg3n1", init);
    EXPECT_NE(u.ch, nullptr);
}

// Two quick requests for one DG: the second is refused without touching the first, which still
// completes; so is a takeover while the DG's hand-over waits for the daemon.
TEST_F(ModuleTest, TakeoverWhileTheDgsLastOperationIsUnansweredIsBusy)
{
    describe_dg(3, 1, 0, {64});
    daemon->set_answer(3, {0, 2});
    auto first = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    tick();
    auto second = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    settle();
    EXPECT_EQ(second->error_code(), -16);
    EXPECT_EQ(second->error_message(), text_of(16));
    tick_until([&] { return first->done.load(); });
    EXPECT_EQ(first->response["result"], true);

    daemon->set_answer(3, {0, 0, true});
    auto handover = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
    tick();
    auto third = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    settle();
    EXPECT_EQ(third->error_code(), -16);
    EXPECT_FALSE(handover->done.load());
    EXPECT_EQ(daemon->requests(),
              (Requests{{3, SPDK_DG_OP_TAKEOVER}, {3, SPDK_DG_OP_HANDOVER}}));
}

// Two applications share a DG's request slot (a holder handing over, a standby retrying its
// takeover): of two posters exactly one gets the slot, the other's post waits and goes in as soon as
// the slot is free, never dropped, and each takes only its own answer. The hand-over is read by the module's
// own record of what it posted, whatever word the page holds when the answer comes.
TEST_F(ModuleTest, TwoPostersShareTheSlotAndEachGetsItsOwnAnswer)
{
    describe_dg(3, 1, 0, {64});
    ASSERT_EQ(take_over(3), 0);
    spdk_ipc_page* page = daemon->page();
    const uint32_t standby_pid = 4242;

    // The standby got the slot first: the holder's hand-over waits for it.
    daemon->set_answer(3, {-114, 1});
    ASSERT_EQ(qorin_spdk_post_request(page, 3, SPDK_DG_OP_TAKEOVER, standby_pid), 0);
    const uint32_t standby_ver = page->to_server[3].ver;
    EXPECT_EQ(qorin_spdk_post_request(page, 3, SPDK_DG_OP_TAKEOVER, standby_pid), -EINVAL) << "second claim";
    ModuleLog::get().clear();
    const long pollers = sim_spdk_counts().pollers;
    auto handover = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
    settle();
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_NOTICE, "DG3: request slot busy with another application's request, posted at a later poll\n"));
    EXPECT_EQ(page->to_server[3].op, SPDK_DG_OP_TAKEOVER | standby_pid << 8) << "the standby's request overwritten";
    EXPECT_EQ(page->to_server[3].ver, standby_ver);
    daemon->poll();
    settle();
    EXPECT_EQ(page->to_server[3].ver, standby_ver);
    daemon->poll();
    ASSERT_EQ(page->server_ack[3].acked_ver, standby_ver);
    ASSERT_EQ(page->server_ack[3].status, -114);

    // The hand-over takes the freed slot at the thread's next iteration, no time passing: a standby
    // that asks again right after each of its answers never gets in first, pass after pass.
    ASSERT_GE(sim_spdk_poll_thread(init), 1);
    ASSERT_EQ(page->to_server[3].ver, standby_ver + 1);
    EXPECT_EQ(SPDK_DG_OP_CODE(page->to_server[3].op), uint32_t{SPDK_DG_OP_HANDOVER});
    EXPECT_EQ(qorin_spdk_post_request(page, 3, SPDK_DG_OP_TAKEOVER, standby_pid), -EINVAL);
    EXPECT_FALSE(handover->done.load()) << "the standby's answer taken for the hand-over's";
    settle();
    EXPECT_EQ(sim_spdk_counts().pollers, pollers) << "the posting's poller left behind";
    daemon->set_answer(3, {0, 1});
    daemon->poll();
    // An older poster that writes the word without a claim: the answer is still the hand-over's.
    __atomic_store_n(&page->to_server[3].op, SPDK_DG_OP_TAKEOVER | standby_pid << 8, __ATOMIC_RELEASE);
    tick_until([&] { return handover->done.load(); });
    ASSERT_TRUE(handover->done.load());
    EXPECT_EQ(handover->response["result"], true);
    EXPECT_FALSE(g_dg_cfgs[3].active);
    EXPECT_FALSE(g_dg_cfgs[3].op_pending);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG3: handover done (status: 0)\n"));
    EXPECT_FALSE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG3: takeover done (status: 0)\n"));
    EXPECT_EQ(daemon->requests(), (Requests{{3, SPDK_DG_OP_TAKEOVER}, {3, SPDK_DG_OP_TAKEOVER}, {3, SPDK_DG_OP_HANDOVER}}));
    EXPECT_EQ(daemon->protocol_errors(), 0);
}

// A pid that no process has any more: a child that has ended and been reaped.
int32_t ended_pid()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<int32_t>(child);
}

// Another application of this PID namespace as the daemon's record names it: running until end(),
// then ended but not reaped (a zombie) until the object goes.
struct OtherApp {
    OtherApp()
    {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(p[1]);
            char c;
            while (::read(p[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(p[0]);
        keep = p[1];
    }
    ~OtherApp()
    {
        end();
        ::waitpid(pid, nullptr, 0);
    }
    void end()
    {
        if (keep < 0)
            return;
        ::close(keep);
        keep = -1;
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    pid_t pid = -1;
    int keep = -1;
};

// A takeover of a DG that another running application of this PID namespace holds, as the daemon's
// record says, is refused at once with the daemon's own answer and leaves the slot untouched, also
// one that waited for the slot and finds the DG held once it is free: a standby that keeps asking
// never stands between the holder and its hand-over. Where the module cannot tell that the holder
// runs, the daemon answers.
TEST_F(ModuleTest, ATakeoverOfADgThatAnotherRunningApplicationHoldsIsRefusedWithoutTheSlot)
{
    spdk_ipc_page* page = daemon->page();
    const uint32_t ns = qorin_spdk_pidns_of(0);
    OtherApp holder;
    describe_dg(3, 1, 0, {64});
    qorin_spdk_set_holder(page, 3, {static_cast<uint32_t>(holder.pid), ns});
    std::vector<uint8_t> before = mailboxes();
    auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    settle();
    ASSERT_TRUE(a->done.load());
    EXPECT_EQ(a->error_code(), -114);
    EXPECT_EQ(a->error_message(), text_of(114));
    EXPECT_EQ(mailboxes(), before);
    EXPECT_FALSE(g_dg_cfgs[3].op_pending);
    EXPECT_EQ(g_dg_cfgs[3].op_cb, nullptr);

    {
        SCOPED_TRACE("waiting for the slot");
        qorin_spdk_set_holder(page, 3, {});
        ASSERT_EQ(qorin_spdk_post_request(page, 3, SPDK_DG_OP_TAKEOVER, 4242, ns + 1), 0);
        const uint32_t other_ver = page->to_server[3].ver;
        auto b = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
        settle();
        ASSERT_FALSE(b->done.load());
        // The daemon answers the other request; by then the holder has the DG.
        daemon->set_answer(3, {-114, 0});
        daemon->poll();
        qorin_spdk_set_holder(page, 3, {static_cast<uint32_t>(holder.pid), ns});
        settle();
        ASSERT_TRUE(b->done.load());
        EXPECT_EQ(b->error_code(), -114);
        EXPECT_EQ(page->to_server[3].ver, other_ver);
        EXPECT_EQ(page->server_ack[3].acked_ver, other_ver);
        EXPECT_FALSE(g_dg_cfgs[3].op_pending);
    }

    OtherApp zombie;
    zombie.end();
    struct Case {
        const char* name;
        spdk_dg_holder record;
    } cases[] = {
        {"the holder ended and was reaped", {static_cast<uint32_t>(ended_pid()), ns}},
        {"the holder ended, not reaped yet", {static_cast<uint32_t>(zombie.pid), ns}},
        {"a holder of another PID namespace", {static_cast<uint32_t>(holder.pid), ns + 1}},
        {"a holder of an unnamed PID namespace", {static_cast<uint32_t>(holder.pid), 0}},
        {"this application", {static_cast<uint32_t>(::getpid()), ns}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qorin_spdk_set_holder(page, 3, c.record);
        const size_t asked = daemon->requests().size();
        auto r = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
        tick_until([&] { return r->done.load(); });
        ASSERT_TRUE(r->done.load());
        EXPECT_EQ(r->error_code(), -114);
        EXPECT_EQ(daemon->requests().size(), asked + 1) << "the daemon not asked";
    }
    EXPECT_EQ(daemon->protocol_errors(), 0);
}

// An unregister asked again while the DG's hand-over is under way (draining, waiting for the slot,
// waiting for the daemon's answer) is told that it is in progress; the first one is answered.
TEST_F(ModuleTest, AnUnregisterAskedAgainWhileTheHandOverIsUnderWayIsInProgress)
{
    spdk_ipc_page* page = daemon->page();
    describe_dg(3, 1, 0, {64});
    ASSERT_EQ(take_over(3), 0);
    DgTestEngine& engine = start_engine(3);
    engine.hold(true);
    VdUser& u = open("qdg3n1", init);
    IoResult* w = result();
    ASSERT_EQ(write(u, dma(1), 0, 1, w), 0);
    settle();
    ASSERT_FALSE(w->done());
    ASSERT_EQ(qorin_spdk_post_request(page, 3, SPDK_DG_OP_TAKEOVER, 4242, qorin_spdk_pidns_of(0) + 1), 0);
    auto first = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
    auto again = [&](const char* phase) {
        SCOPED_TRACE(phase);
        auto a = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
        settle();
        ASSERT_TRUE(a->done.load());
        EXPECT_EQ(a->error_code(), -115);
        EXPECT_EQ(a->error_message(), text_of(115));
        EXPECT_FALSE(first->done.load());
    };
    again("draining");
    engine.hold(false);
    engine.step();
    settle();
    ASSERT_TRUE(w->done());
    close(u);
    // The mailbox poller's next tick sees the DG drained; the daemon has not read the slot yet.
    sim_spdk_clock_advance_us(QORIN_IPC_POLL_PERIOD_US);
    settle();
    ASSERT_TRUE(g_dg_cfgs[3].op_pending && !g_dg_cfgs[3].op_posted);
    again("waiting for the slot");
    daemon->set_answer(3, {-114, 0});
    daemon->poll();
    settle();
    ASSERT_TRUE(g_dg_cfgs[3].op_posted);
    daemon->set_answer(3, {0, 1});
    daemon->poll();
    again("waiting for the daemon's answer");
    tick_until([&] { return first->done.load(); });
    ASSERT_TRUE(first->done.load());
    EXPECT_EQ(first->response["result"], true);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG3: its hand-over is still under way\n"));

    auto after = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
    settle();
    EXPECT_EQ(after->error_code(), -2);
}

// A standby's takeover posted while another application holds the DG: the daemon's operations on the
// DG are the holder's to answer (an answer from the standby would let the daemon requeue and reset
// queues the holder still submits on). Once the standby has seen the DG free, the operations of its
// own takeover's commit are its to answer.
TEST_F(ModuleTest, ATakeoverBehindAnotherHolderLeavesThatHoldersOperationsAlone)
{
    spdk_ipc_page* page = daemon->page();
    std::memcpy(&page->dg_info[3], &describe_dg(3, 1, 0, {64}), sizeof(spdk_dg_info));  // the holder's
    daemon->set_answer(3, {0, 0, true});
    auto standby = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    tick();
    ASSERT_TRUE(g_dg_cfgs[3].op_posted);
    ASSERT_TRUE(daemon->pause(3));
    tick();
    tick();
    EXPECT_FALSE(daemon->answered(3)) << "the holder's pause answered by the standby";

    // The holder is gone: the daemon invalidates the record and lets its pause go unanswered.
    __atomic_store_n(&page->dg_info[3].dg_id, uint16_t{SPDK_DG_INFO_NO_DG}, __ATOMIC_RELEASE);
    qorin_spdk_ack_op(page, 3, 0, page->to_spdk[3].ver);
    tick();
    // It reads the standby's takeover: the record, the commit's operations, then the answer.
    std::memcpy(&page->dg_info[3], &daemon->record(3), sizeof(spdk_dg_info));
    ASSERT_TRUE(daemon->reset(3));
    tick();
    EXPECT_TRUE(daemon->answered(3)) << "the standby's own takeover's operation left unanswered";
    EXPECT_FALSE(standby->done.load());
}

// The order in which an own request's answer is lost: the daemon answers it at the end of one pass,
// a standby claims the freed slot and the daemon's next pass answers the standby, all before this
// application's poller ran (its reactor busy for a second). The page's answer is the standby's now;
// the daemon's holder record, written before its answer, tells this application what was decided.
TEST_F(ModuleTest, AnOwnAnswerOverwrittenBeforeItWasReadIsToldByTheHolderRecord)
{
    spdk_ipc_page* page = daemon->page();
    const uint32_t standby = 4242;
    const uint32_t standby_ns = qorin_spdk_pidns_of(0) + 1;
    // Another application's request on DG d, answered `status` at once.
    auto other = [&](uint32_t d, uint32_t code, int32_t status) {
        daemon->set_answer(d, {status, 0});
        ASSERT_EQ(qorin_spdk_post_request(page, d, code, code == SPDK_DG_OP_TAKEOVER ? standby : 0, standby_ns), 0);
        daemon->poll();
        ASSERT_EQ(page->server_ack[d].status, status);
    };
    auto overwritten = [&](uint32_t d, uint32_t ver, bool held) {
        return ModuleLog::get().contains(SPDK_LOG_NOTICE, "DG" + std::to_string(d) + ": the answer to own op ver " +
                                                              std::to_string(ver) + " was overwritten (acked " +
                                                              std::to_string(ver + 1) + "); the daemon holds the DG " +
                                                              (held ? "as" : "not as") + " this application's\n");
    };
    {
        SCOPED_TRACE("a takeover granted, then a standby's refused: served");
        describe_dg(3, 1, 0, {64});
        auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
        daemon->poll();
        ASSERT_TRUE(daemon->took_over(3));
        other(3, SPDK_DG_OP_TAKEOVER, -114);
        tick_until([&] { return a->done.load(); });
        EXPECT_TRUE(overwritten(3, 1, true));
        EXPECT_EQ(a->response["result"], true);
        EXPECT_TRUE(g_dg_cfgs[3].active);
        EXPECT_TRUE(g_dg_cfgs[3].vds[0].registered);
        EXPECT_EQ(daemon->requests(), (Requests{{3, SPDK_DG_OP_TAKEOVER}, {3, SPDK_DG_OP_TAKEOVER}}))
            << "asked again or handed back";
    }
    {
        SCOPED_TRACE("a takeover refused while a standby holds the DG, then the standby's hand-over: asked again");
        describe_dg(4, 1, 0, {64});
        qorin_spdk_set_holder(page, 4, {standby, standby_ns});
        daemon->set_answer(4, {-114, 0});
        auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 4})");
        daemon->poll();
        other(4, SPDK_DG_OP_HANDOVER, 0);
        daemon->set_answer(4, {0, 0});
        tick_until([&] { return a->done.load(); });
        EXPECT_TRUE(overwritten(4, 1, false));
        EXPECT_EQ(a->response["result"], true);
        EXPECT_TRUE(g_dg_cfgs[4].active);
        EXPECT_EQ(daemon->requests().size(), 5u);
        EXPECT_EQ(daemon->requests().back(), (std::pair<uint32_t, uint32_t>{4, SPDK_DG_OP_TAKEOVER}));
    }
    {
        SCOPED_TRACE("a hand-over, then a standby's takeover granted: done");
        auto b = rpc("bdev_qorin_unregister_dg", R"({"dgid": 3})");
        settle();
        ASSERT_TRUE(g_dg_cfgs[3].op_posted);
        daemon->set_answer(3, {0, 0});
        daemon->poll();
        EXPECT_FALSE(daemon->took_over(3));
        other(3, SPDK_DG_OP_TAKEOVER, 0);
        tick_until([&] { return b->done.load(); });
        EXPECT_TRUE(overwritten(3, 3, false));
        EXPECT_EQ(b->response["result"], true);
        EXPECT_EQ(daemon->requests().back(), (std::pair<uint32_t, uint32_t>{3, SPDK_DG_OP_TAKEOVER}));
        EXPECT_EQ(qorin_spdk_holder(page, 3).pid, standby);
    }
    EXPECT_EQ(daemon->protocol_errors(), 0);
}

// How the daemon went: restarted (a new pid), stopped in order (the word cleared) or killed (its
// pid left behind).
enum class Gone { restarted, stopped, killed };

class DaemonGoneTest : public ControlTest, public testing::WithParamInterface<Gone> {};

// A daemon that goes away never answers: the pending request is answered -107 and no new takeover
// is posted.
TEST_P(DaemonGoneTest, PendingTakeoverIsAnsweredWhenTheDaemonGoes)
{
    describe_dg(3, 1, 0, {64});
    daemon->set_answer(3, {0, 0, true});
    auto a = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    tick();
    EXPECT_FALSE(a->done.load());
    const std::string was = std::to_string(SERVER_PID);
    std::string log;
    switch (GetParam()) {
    case Gone::restarted:
        daemon->set_pid(SERVER_PID + 1);
        log = "[IPC] qorin server is down: pid changes from " + was + " to " + std::to_string(SERVER_PID + 1) + "\n";
        break;
    case Gone::stopped:
        daemon->set_pid(0);
        log = "[IPC] qorin server is down: pid changes from " + was + " to 0\n";
        break;
    case Gone::killed: {
        // As if the module had started under a daemon that has been killed since.
        const int32_t killed = ended_pid();
        daemon->set_pid(killed);
        g_qorinserver_pid = killed;
        log = "[IPC] qorin server is down: pid " + std::to_string(killed) + " no longer exists\n";
        break;
    }
    }
    tick();
    ASSERT_TRUE(a->done.load());
    EXPECT_EQ(a->error_code(), -107);
    EXPECT_EQ(a->error_message(), text_of(107));
    EXPECT_FALSE(g_dg_cfgs[3].op_pending);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, log));

    std::vector<uint8_t> before = mailboxes();
    auto b = rpc("bdev_qorin_register_dg", R"({"dgid": 4})");
    settle();
    EXPECT_EQ(b->error_code(), -107);
    EXPECT_EQ(mailboxes(), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, DaemonGoneTest, testing::Values(Gone::restarted, Gone::stopped, Gone::killed));

TEST_F(ModuleTest, SavedConfigurationTakesTheSameDgsOverInIdOrder)
{
    describe_dg(5, 1, 0, {64});
    describe_dg(2, 1, 0, {64});
    ASSERT_EQ(take_over(5), 0);
    ASSERT_EQ(take_over(2), 0);
    std::string out;
    auto write = [](void* ctx, const void* data, size_t size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
        return 0;
    };
    on(init, [&] {
        spdk_json_write_ctx* w = spdk_json_write_begin(write, &out, 0);
        spdk_json_write_array_begin(w);
        EXPECT_EQ(qorin_config_json(w), 0);
        spdk_json_write_array_end(w);
        EXPECT_EQ(spdk_json_write_end(w), 0);
    });
    EXPECT_EQ(out, R"([{"method":"bdev_qorin_register_dg","params":{"dgid":2}},)"
                   R"({"method":"bdev_qorin_register_dg","params":{"dgid":5}}])");
}

TEST_F(ModuleTest, ShutdownTakesDgsDownWithoutTellingTheDaemon)
{
    describe_dg(1, 2, 0, {64, 64});
    ASSERT_EQ(take_over(1), 0);
    std::vector<uint8_t> before = mailboxes();
    size_t requests = daemon->requests().size();
    stop_subsystem();
    EXPECT_FALSE(g_dg_cfgs[1].active);
    EXPECT_EQ(g_dg_cfgs[1].nvmeqs[0].tracker_pool, nullptr);
    EXPECT_EQ(g_dg_cfgs[1].nvmeqs[1].tracker_pool, nullptr);
    SimSpdkCounts counts = sim_spdk_counts();
    EXPECT_EQ(counts.bdevs, 0);
    EXPECT_EQ(counts.io_devices, 0);
    EXPECT_EQ(g_init_thread, nullptr);
    EXPECT_EQ(qorin_vaddrs.spdk_ipc, nullptr);
    EXPECT_EQ(mailboxes(), before);
    daemon->poll();
    EXPECT_EQ(daemon->requests().size(), requests);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "Qorin BDEV module shutdown\n"));
}

// A takeover and a hand-over that the daemon has not answered when the module ends: each request
// is answered, not left open.
TEST_F(ModuleTest, ShutdownAnswersTheRequestsStillWaitingForTheDaemon)
{
    describe_dg(1, 1, 0, {64});
    ASSERT_EQ(take_over(1), 0);
    describe_dg(3, 1, 0, {64});
    daemon->set_answer(1, {0, 0, true});
    daemon->set_answer(3, {0, 0, true});
    auto handover = rpc("bdev_qorin_unregister_dg", R"({"dgid": 1})");
    auto takeover = rpc("bdev_qorin_register_dg", R"({"dgid": 3})");
    tick();
    EXPECT_FALSE(handover->done.load() || takeover->done.load());
    stop_subsystem();
    ASSERT_TRUE(handover->done.load() && takeover->done.load());
    EXPECT_EQ(handover->error_code(), -125);
    EXPECT_EQ(takeover->error_code(), -125);
    EXPECT_FALSE(g_dg_cfgs[1].op_pending || g_dg_cfgs[3].op_pending);
}

class StartupTest : public ControlTest {
protected:
    void SetUp() override {}
};

TEST_F(StartupTest, NoDaemonFailsTheStart)
{
    EXPECT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}}, [&] { daemon->set_pid(0); }), -22);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "qorin server is not running\n"));
    EXPECT_EQ(g_ipc_poller, nullptr);
}

// A takeover left unanswered by another application (an earlier run, or one running beside this
// one), and one of the daemon's operations, with versions just below the wrap: the start writes
// none of the daemon's words, so the other's request is not answered from here; this application's
// own takeover waits for the slot (nothing written over the other's request) and is posted once the
// daemon has answered the other.
TEST_F(StartupTest, RequestsOfAnotherApplicationStayTheDaemonsToAnswer)
{
    const uint32_t ver = 0xfffffffeu;
    ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}, {1, 0}, {2, 1}, {3, 1}},
                   [&] {
                       daemon->start_versions_at(ver);
                       spdk_ipc_page* p = daemon->page();
                       p->to_server[2].op = SPDK_DG_OP_TAKEOVER;
                       p->to_server[2].ver = ver + 1;
                       p->to_spdk[1].op = SPDK_DG_OP_PAUSE;
                       p->to_spdk[1].ver = ver + 1;
                   }),
              0);
    EXPECT_EQ(daemon->page()->server_ack[2].acked_ver, ver) << "the other's takeover told done";
    describe_dg(2, 1, 0, {64});
    auto own = rpc("bdev_qorin_register_dg", R"({"dgid": 2})");
    settle();
    EXPECT_FALSE(own->done.load()) << "refused instead of waiting for the slot";
    EXPECT_EQ(daemon->page()->to_server[2].ver, ver + 1);
    EXPECT_EQ(daemon->page()->to_server[2].op, uint32_t{SPDK_DG_OP_TAKEOVER}) << "the other's request overwritten";
    tick();
    EXPECT_TRUE(daemon->answered(1));
    EXPECT_EQ(daemon->answer_status(1), 0);
    EXPECT_EQ(daemon->page()->server_ack[2].acked_ver, ver + 1);
    EXPECT_FALSE(own->done.load()) << "the other's answer taken for this application's";

    tick_until([&] { return own->done.load(); });
    EXPECT_EQ(own->response["result"], true);
    EXPECT_EQ(daemon->page()->to_server[2].ver, 0u);  // ver + 2, wrapped
    EXPECT_TRUE(g_dg_cfgs[2].vds[0].registered);
    EXPECT_EQ(daemon->protocol_errors(), 0);
}

// An application in a PID namespace of its own: the page's pid names no process there (here: a pid
// that has ended), yet the daemon runs while it holds its liveness lock, and is gone once the lock
// is free.
TEST_F(StartupTest, DaemonJudgedByItsLockWhereItsPidMeansNothing)
{
    const std::string lock_path = machine.root + QORIN_SERVER_LOCK_PATH;
    ASSERT_EQ(::system(("mkdir -p " + machine.root + "/run/qorin").c_str()), 0);
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    // Taken by another open file description than the module's, as by the daemon's process.
    ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &l), 0);
    const int32_t elsewhere = ended_pid();
    ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}}, [&] { daemon->set_pid(elsewhere); }), 0);
    describe_dg(3, 1, 0, {64});
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(g_qorinserver_pid, elsewhere) << "taken for gone while its lock is held";
    ASSERT_EQ(take_over(3), 0);

    ::close(lock);
    tick();
    EXPECT_EQ(g_qorinserver_pid, -1);
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_ERROR, "[IPC] qorin server is down: pid " + std::to_string(elsewhere) + " no longer exists\n"));
}

// An application with its own /run (the daemon's lock is not seen) in a PID namespace that is not
// the daemon's (the page's pid names no process here): it says once that it cannot watch the
// daemon's end, serves on, and takes the daemon for gone only once its pid word is cleared.
TEST_F(StartupTest, ADaemonWhoseEndCannotBeWatchedIsGoneOnlyByItsPidWord)
{
    const int32_t elsewhere = ended_pid();
    ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}},
                   [&] {
                       daemon->set_pid(elsewhere);
                       daemon->page()->server_pidns = qorin_spdk_pidns_of(0) + 1;
                   }),
              0);
    // The start's lines are gone with the start: its watch once more.
    on(init, [&] { qorin_server_watch(elsewhere); });
    // The lock's path as the application looks for it, under the machine's root, and what to do.
    const std::string unwatched = "cannot watch qorinserver's end: its lock " + machine.root +
                                  "/run/qorin/qorin_server.lock is not seen here and its pid " +
                                  std::to_string(elsewhere) +
                                  " is of another PID namespace; it is taken for gone once its pid word is cleared or "
                                  "changed (share the host's run/qorin, the lock's directory, with this container)\n";
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_WARN, unwatched));
    describe_dg(3, 1, 0, {64});
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(g_qorinserver_pid, elsewhere) << "taken for gone by a pid of another namespace";
    ASSERT_EQ(take_over(3), 0);
    EXPECT_EQ(ModuleLog::get().lines(SPDK_LOG_WARN).size(), 1u);

    daemon->set_pid(0);
    tick();
    EXPECT_EQ(g_qorinserver_pid, -1);
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_ERROR, "[IPC] qorin server is down: pid changes from " + std::to_string(elsewhere) + " to 0\n"));
}

// The stand-in's application, its JSON-RPC server on a socket: a DG taken over, seen, saved and
// handed back as an operator does it.
TEST_F(StartupTest, AnApplicationServesADgByJsonRpc)
{
    ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}, {1, 0}}, nullptr, true), 0);
    describe_dg(2, 1, 0, {64});
    daemon->set_answer(2, {0, 1});
    SimSpdkRpcClient client;
    ASSERT_EQ(client.connect(app_socket), 0);
    auto call = [&](const std::string& method, const std::string& params, int id) {
        EXPECT_EQ(client.send(method, params, id), 0);
        std::string response;
        tick_until([&] { return client.receive(&response, 0) == 0; });
        return response.empty() ? nlohmann::json() : nlohmann::json::parse(response);
    };
    EXPECT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 2})", 1)["result"], true);
    nlohmann::json bdevs = call("bdev_get_bdevs", R"({"name": "qdg2n1"})", 2)["result"];
    ASSERT_EQ(bdevs.size(), 1u);
    EXPECT_EQ(bdevs[0]["num_blocks"], 64);
    EXPECT_EQ(bdevs[0]["driver_specific"]["qorin_vd"]["qorin_dg"]["dgid"], 2);

    nlohmann::json saved = call("save_config", "", 3)["result"];
    nlohmann::json calls;
    for (const auto& subsystem : saved["subsystems"])
        if (subsystem["subsystem"] == "bdev")
            for (const auto& c : subsystem["config"])
                if (c["method"] == "bdev_qorin_register_dg")
                    calls.push_back(c["params"]);
    EXPECT_EQ(calls, nlohmann::json::parse(R"([{"dgid": 2}])"));

    EXPECT_EQ(call("bdev_qorin_unregister_dg", R"({"dgid": 2})", 4)["result"], true);
    EXPECT_FALSE(daemon->took_over(2));
}

using ModuleDeathTest = BdevQorinTest;

TEST_F(ModuleDeathTest, PollerAndFiniRunOnlyOnTheInitialisingThread)
{
    g_init_thread = sim_spdk_thread_create("init", 0);
    spdk_thread* other = sim_spdk_thread_create("other", 1);
    threads = {g_init_thread, other};
    sim_spdk_set_thread(other);
    EXPECT_DEATH(
        {
            spdk_log_close();
            qorin_poll_ipc(nullptr);
        },
        "BUGCHECK FAILED: qorin_poll_ipc");
    EXPECT_DEATH(
        {
            spdk_log_close();
            qorin_library_fini();
        },
        "BUGCHECK FAILED: qorin_library_fini");
}

}  // namespace
