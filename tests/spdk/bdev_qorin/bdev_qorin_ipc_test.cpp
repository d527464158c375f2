// The drive-group module's mailbox poller: the management daemon's operations on a taken-over DG
// (pause, reset, requeue, resume, create and delete VD) as the daemon's side posts them, what each
// does to the DG's channels and I/O, and the answers the daemon reads back.
#include "tests/spdk/bdev_qorin/bdev_qorin_control_fixture.h"

namespace {

class ServerOpTest : public ControlTest {
protected:
    void SetUp() override
    {
        ControlTest::SetUp();
        describe_dg(0, 2, 0, {1024, 1024});
        ASSERT_EQ(take_over(0), 0);
        engine = &start_engine(0);
        io1 = thread_on(1, "io1");
        io2 = thread_on(2, "io2");
    }

    // The daemon's operation on DG 0 was answered with `status`.
    void expect_answer(int32_t status, uint32_t d = 0)
    {
        EXPECT_TRUE(daemon->answered(d));
        EXPECT_EQ(daemon->answer_status(d), status);
    }

    // What the daemon's kernel reset does before it posts RESET: the engine restarts its queues and
    // every doorbell of the DG reads 0 again.
    void kernel_reset(uint32_t d)
    {
        engine->reset();
        // Queue ids count from 1 while nvmeqs counts from 0, so qid 1 is nvmeqs[0].
        for (uint32_t qid = 1; qid <= g_dg_cfgs[d].max_qid; ++qid) {
            volatile uint32_t* sq_db = g_dg_cfgs[d].nvmeqs[qid - 1].sq_db;
            sq_db[0] = 0;
            // The stride counts 32-bit words from the SQ doorbell to its CQ doorbell; with the
            // stride of 1 used here it is the next word.
            sq_db[g_dg_cfgs[d].db_stride] = 0;
        }
    }

    DgTestEngine* engine = nullptr;
    spdk_thread* io1 = nullptr;
    spdk_thread* io2 = nullptr;
};

// Operations answered at the first tick after they were posted.
TEST_F(ServerOpTest, OperationsAnsweredAtOnce)
{
    spdk_ipc_page* p = daemon->page();
    // The rows run in order on the same DG, so each starts from what the earlier ones left. A row
    // that spoils the daemon's record in `post` restores it in `check`; otherwise the following
    // rows would be refused for the wrong reason.
    struct Case {
        const char* name;
        std::function<void()> post;
        int32_t status;
        std::function<void()> check;
    } cases[] = {
        {"an operation on a free slot", [&] { daemon->pause(4); }, 0,
         [&] {
             // DG 4 was never taken over: the pause is answered 0, yet neither the poller's
             // version for the slot nor the DG's state changes.
             EXPECT_EQ(g_ipc_poller_ctx[4], 0u);
             EXPECT_FALSE(g_dg_cfgs[4].paused);
         }},
        {"create VD", [&] { daemon->create_vd(0, 2, 512, 0x77); }, 0,
         [&] {
             ASSERT_TRUE(g_dg_cfgs[0].vds[2].registered);
             // Bdev names count VDs from 1, so index 2 becomes n3.
             EXPECT_STREQ(g_dg_cfgs[0].vds[2].bdev.name, "qdg0n3");
             EXPECT_EQ(g_dg_cfgs[0].vds[2].bdev.blockcnt, 512u);
         }},
        {"create a registered VD", [&] { daemon->create_vd(0, 0, 4096, 0x99); }, 0,
         [&] {
             // The posted size of 4096 blocks is not applied: a VD that is already registered
             // keeps its 1024, and the answer is still 0.
             EXPECT_EQ(g_dg_cfgs[0].vds[0].bdev.blockcnt, 1024u);
             EXPECT_EQ(g_dg_cfgs[0].vds[0].size, 1024u);
         }},
        {"create VD 1023", [&] { daemon->create_vd(0, 1023, 1, 1); }, -22, nullptr},
        {"delete VD", [&] { daemon->delete_vd(0, 1); }, 0,
         [&] { EXPECT_FALSE(g_dg_cfgs[0].vds[1].registered); }},
        {"delete an unregistered VD", [&] { daemon->delete_vd(0, 7); }, 0, nullptr},
        {"delete VD 4096", [&] { daemon->delete_vd(0, 4096); }, -22, nullptr},
        {"unknown operation", [&] { daemon->post(0, 9, 0); }, -22, nullptr},
        {"reset", [&] { daemon->reset(0); }, 0,
         [&] {
             for (int q = 0; q < 2; ++q) {
                 const qorin_nvmeq& nq = g_dg_cfgs[0].nvmeqs[q];
                 EXPECT_EQ(nq.sq_tail_db, 0);
                 EXPECT_EQ(nq.cq_head, 0);
                 EXPECT_EQ(nq.phase, QORIN_PHASE_TAG);
             }
         }},
        {"reset on controller 3",
         [&] {
             p->dg_info[0].ctlr_id = 3;
             daemon->reset(0);
         },
         -22, [&] { p->dg_info[0].ctlr_id = 0; }},
        {"reset with 200 queues",
         [&] {
             p->dg_info[0].max_qid = 200;
             daemon->reset(0);
         },
         -22, [&] { p->dg_info[0].max_qid = 2; }},
        // A served DG keeps its queues: a record with another count is refused whole.
        {"reset with 3 queues",
         [&] {
             // Two fields change together, so the loop's check that ctlr_id is still 0 shows that
             // the refusal copied neither of them.
             p->dg_info[0].max_qid = 3;
             p->dg_info[0].ctlr_id = 1;
             daemon->reset(0);
         },
         -22,
         [&] {
             p->dg_info[0].max_qid = 2;
             p->dg_info[0].ctlr_id = 0;
         }},
        {"reset with a doorbell stride beyond the page",
         [&] {
             p->dg_info[0].db_stride = 64;
             daemon->reset(0);
         },
         -22, [&] { p->dg_info[0].db_stride = 1; }},
        {"resume with the record handed back",
         [&] {
             // The record no longer names the DG, so the size in slot 5 must be neither registered
             // nor copied into the served configuration.
             p->dg_info[0].dg_id = SPDK_DG_INFO_NO_DG;
             p->dg_info[0].vd_size[5] = 256;
             daemon->resume(0, 1);
         },
         -22,
         [&] {
             EXPECT_FALSE(g_dg_cfgs[0].vds[5].registered);
             EXPECT_EQ(g_dg_cfgs[0].vds[5].size, 0u);
             p->dg_info[0].dg_id = 0;
             p->dg_info[0].vd_size[5] = 0;
         }},
        {"create VD on another controller",
         [&] {
             p->dg_info[0].ctlr_id = 1;
             daemon->create_vd(0, 3, 64, 0x55);
         },
         -22,
         [&] {
             EXPECT_FALSE(g_dg_cfgs[0].vds[3].registered);
             p->dg_info[0].ctlr_id = 0;
             p->dg_info[0].vd_size[3] = 0;
         }},
        {"a version two ahead",
         [&] {
             // Written by hand because the daemon's own posts advance the version by one. The
             // operation goes in before the release store of the version, so a poller that
             // acquires the new version also sees the operation.
             p->to_spdk[0].op = SPDK_DG_OP_PAUSE;
             __atomic_store_n(&p->to_spdk[0].ver, p->to_spdk[0].ver + 2, __ATOMIC_RELEASE);
         },
         -22, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.post();
        tick();
        // Compares pointers, not text: `c` refers to the row itself, so the first row alone
        // matches and is looked up on DG 4, the others on DG 0.
        expect_answer(c.status, c.name == cases[0].name ? 4 : 0);
        if (c.check)
            c.check();
        // Nothing of a refused record reaches the served DG.
        EXPECT_EQ(g_dg_cfgs[0].max_qid, 2u);
        EXPECT_EQ(g_dg_cfgs[0].ctlr_id, 0);
        EXPECT_EQ(g_dg_cfgs[0].db_stride, 1u);
    }
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "[IPC][DG0] unknown op 9 (data 0)\n"));
}

// A DG whose record names it as taken over while this module asked nothing of it is another
// application's (this one a standby): the daemon's operation is left to that one, and answered here
// only once this module takes the DG over.
TEST_F(ServerOpTest, AnOperationOnADgAnotherApplicationHoldsIsLeftToIt)
{
    describe_dg(1, 1, 0, {256});
    // As the daemon's record reads while the other application holds the DG.
    spdk_dg_info& held = daemon->page()->dg_info[1];
    held.dg_id = 1;
    held.max_qid = 1;
    daemon->pause(1);
    // One tick is enough for an operation this module answers itself, so three without an answer
    // show that it is being left alone and is not merely late.
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_FALSE(daemon->answered(1));
    ASSERT_EQ(take_over(1), 0);
    tick();
    expect_answer(0, 1);
}

// The answer needs work on every channel's thread, so this test runs the threads singly instead of
// using tick().
TEST_F(ServerOpTest, PauseIsAnsweredOnceEveryChannelIsPaused)
{
    open("qdg0n1", io1);
    open("qdg0n2", io2);
    settle();
    qorin_dg_channel* c1 = dg_channel(0, io1);
    qorin_dg_channel* c2 = dg_channel(0, io2);
    ASSERT_TRUE(c1 != nullptr && c2 != nullptr);
    ASSERT_TRUE(daemon->pause(0));
    // Runs the poller's thread alone: the DG is already marked paused, but the io threads have not
    // paused their channels, so no answer may appear yet.
    sim_spdk_clock_advance_us(QORIN_IPC_POLL_PERIOD_US);
    sim_spdk_poll_thread(init);
    EXPECT_FALSE(daemon->answered(0));
    EXPECT_TRUE(g_dg_cfgs[0].paused);
    // Checking after each single thread catches an answer that comes before the last channel has
    // paused. The limit of ten rounds turns a missing answer into a failure instead of a hang.
    for (int round = 0; round < 10 && !daemon->answered(0); ++round)
        for (spdk_thread* t : {io2, init, io1}) {
            sim_spdk_poll_thread(t);
            if (daemon->answered(0)) {
                EXPECT_TRUE(c1->paused && c2->paused);
            }
        }
    expect_answer(0);
    EXPECT_TRUE(c1->paused && c2->paused);
}

// The daemon rebuilds the queues: the commands in flight come back, wait while the DG is paused,
// and go out again into the reset queues once it resumes.
TEST_F(ServerOpTest, RequeueResetAndResumeResubmitEveryIo)
{
    VdUser& u1 = open("qdg0n1", io1);
    VdUser& u2 = open("qdg0n2", io2);
    engine->hold(true);
    std::vector<IoResult*> results;
    for (uint64_t lba = 0; lba < 2; ++lba) {
        for (VdUser* u : {&u1, &u2}) {
            uint8_t* buf = dma(1);
            // Each block is filled with 0x40 plus its LBA, so LBA 1 must read back as 0x41 at the
            // end.
            std::memset(buf, static_cast<int>(0x40 + lba), 4096);
            results.push_back(result());
            ASSERT_EQ(write(*u, buf, lba, 1, results.back()), 0);
        }
    }
    settle();
    qorin_dg_channel* c1 = dg_channel(0, io1);
    qorin_dg_channel* c2 = dg_channel(0, io2);
    ASSERT_FALSE(TAILQ_EMPTY(&c1->inflight_ios));
    ASSERT_FALSE(TAILQ_EMPTY(&c2->inflight_ios));

    ASSERT_TRUE(daemon->pause(0));
    tick();
    expect_answer(0);
    ASSERT_TRUE(daemon->requeue(0));
    tick();
    expect_answer(0);
    EXPECT_TRUE(TAILQ_EMPTY(&c1->inflight_ios));
    EXPECT_TRUE(TAILQ_EMPTY(&c2->inflight_ios));
    // I/O waiting for the resume holds nothing from the DMA pools, although none of it has
    // completed.
    EXPECT_TRUE(pools_full(0));
    size_t taken = engine->taken().size();
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(engine->taken().size(), taken);
    for (IoResult* r : results)
        EXPECT_FALSE(r->done());

    // The engine and the doorbells return to 0 before the module resets its own tail, head and
    // phase. Both sides must stand at entry 0 before the resume puts commands into the queues
    // again.
    kernel_reset(0);
    ASSERT_TRUE(daemon->reset(0));
    engine->hold(false);
    tick();
    expect_answer(0);
    ASSERT_TRUE(daemon->resume(0, 1));
    tick_until([&] { return std::all_of(results.begin(), results.end(), [](IoResult* r) { return r->done(); }); });
    for (IoResult* r : results)
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    // Two LBAs on two VDs make four writes, and the engine takes exactly four more commands: none
    // is lost and none is sent twice.
    EXPECT_EQ(engine->taken().size(), taken + results.size());
    EXPECT_EQ(engine->block(1, 1)[0], 0x41);
    EXPECT_TRUE(pools_full(0));
}

TEST_F(ServerOpTest, ResumeRegistersNewVdsAndOfflineUnregistersThemAll)
{
    open("qdg0n1", io1);
    settle();
    qorin_dg_channel* c1 = dg_channel(0, io1);
    // The size is placed in the daemon's record alone; the resume has to find it there and
    // register the VD.
    daemon->page()->dg_info[0].vd_size[2] = 256;
    ASSERT_TRUE(daemon->pause(0));
    tick();
    ASSERT_TRUE(daemon->resume(0, 1));
    tick();
    expect_answer(0);
    EXPECT_TRUE(g_dg_cfgs[0].vds[2].registered);
    EXPECT_STREQ(g_dg_cfgs[0].vds[2].bdev.name, "qdg0n3");
    EXPECT_FALSE(c1->paused);

    ASSERT_TRUE(daemon->pause(0));
    tick();
    EXPECT_TRUE(c1->paused);
    // A second argument of 0 resumes the DG offline: the VDs go, but the pause is still lifted
    // from the DG and its channel.
    ASSERT_TRUE(daemon->resume(0, 0));
    tick();
    expect_answer(0);
    for (const qorin_disk& vd : g_dg_cfgs[0].vds)
        EXPECT_FALSE(vd.registered);
    EXPECT_FALSE(c1->paused);
    EXPECT_FALSE(g_dg_cfgs[0].paused);
}

TEST_F(ServerOpTest, ResumeOfAFailedDgAbortsEveryIoAndRegistersNothing)
{
    VdUser& u = open("qdg0n1", io1);
    engine->hold(true);
    IoResult* in_flight = result();
    ASSERT_EQ(write(u, dma(1), 0, 1, in_flight), 0);
    settle();
    ASSERT_TRUE(daemon->pause(0));
    tick();
    // Submitted during the pause, so it waits in the module, while the first write is already with
    // the engine. No requeue is posted, so the resume itself has to end both.
    IoResult* retrying = result();
    ASSERT_EQ(write(u, dma(1), 1, 1, retrying), 0);
    settle();
    EXPECT_FALSE(in_flight->done() || retrying->done());

    daemon->page()->dg_info[0].vd_size[2] = 256;
    ASSERT_TRUE(daemon->resume(0, 1, SPDK_DG_FLAG_FAILED));
    tick();
    expect_answer(0);
    ASSERT_TRUE(in_flight->done() && retrying->done());
    EXPECT_EQ(in_flight->status, SPDK_BDEV_IO_STATUS_ABORTED);
    EXPECT_EQ(retrying->status, SPDK_BDEV_IO_STATUS_ABORTED);
    EXPECT_FALSE(g_dg_cfgs[0].vds[2].registered);
    EXPECT_TRUE(pools_full(0));
}

TEST_F(ServerOpTest, ChannelCreatedDuringAPauseSubmitsNothingUntilResume)
{
    ASSERT_TRUE(daemon->pause(0));
    tick();
    // This channel did not exist when the pause went round the channels, so it must take its
    // paused state from the DG when it is created.
    VdUser& u = open("qdg0n1", io2);
    ASSERT_TRUE(dg_channel(0, io2)->paused);
    size_t taken = engine->taken().size();
    IoResult* r = result();
    // The write is accepted with 0 and kept waiting; a pause does not show up as a submit error.
    ASSERT_EQ(write(u, dma(1), 0, 1, r), 0);
    tick();
    tick();
    EXPECT_EQ(engine->taken().size(), taken);
    EXPECT_FALSE(r->done());
    ASSERT_TRUE(daemon->resume(0, 1));
    tick_until([&] { return r->done(); });
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
}

TEST_F(ServerOpTest, RestartedDaemonGetsMinus5ThenNothing)
{
    open("qdg0n1", io1);
    settle();
    ASSERT_TRUE(daemon->pause(0));
    daemon->set_pid(SERVER_PID + 1);
    // One poll of the poller's thread is enough here, unlike for an ordinary pause: with the
    // daemon's pid changed, the answer is -5 without waiting for the channels.
    sim_spdk_clock_advance_us(QORIN_IPC_POLL_PERIOD_US);
    sim_spdk_poll_thread(init);
    expect_answer(-5);
    EXPECT_EQ(g_qorinserver_pid, -1);
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_WARN, "[IPC][DG0] ACK op SPDK_DG_OP_PAUSE unconditionally since qorinserver is down\n"));
    settle();
    // Slot 4 is free and would normally be answered at the first tick; after the restart was
    // noticed, nothing is answered any more.
    ASSERT_TRUE(daemon->reset(4));
    tick();
    tick();
    EXPECT_FALSE(daemon->answered(4));
}

TEST_F(ServerOpTest, OwnerChannelHandsItsQueueToTheOldestRemainingChannel)
{
    describe_dg(1, 1, 0, {64});
    ASSERT_EQ(take_over(1), 0);
    // A third channel is needed to tell the oldest remaining one from the newest: after io1
    // closes, the single queue must go to io2, not io3.
    spdk_thread* io3 = thread_on(3, "io3");
    VdUser& u1 = open("qdg1n1", io1);
    open("qdg1n1", io2);
    open("qdg1n1", io3);
    settle();
    qorin_nvmeq& q = g_dg_cfgs[1].nvmeqs[0];
    EXPECT_EQ(q.poller_ch, dg_channel(1, io1));
    close(u1);
    settle();
    EXPECT_EQ(q.poller_ch, dg_channel(1, io2));
}

class VersionWrapTest : public ControlTest {
protected:
    // The version reaches 0xffffffff at operation 35000 and wraps to 0 at operation 35001, about
    // halfway through the run.
    static constexpr uint32_t FIRST = 0xffffffffu - 35000;
    void SetUp() override
    {
        ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}}, [&] { daemon->start_versions_at(FIRST); }), 0);
    }
};

TEST_F(VersionWrapTest, SeventyThousandOperationsStayInStep)
{
    describe_dg(0, 1, 0, {64});
    ASSERT_EQ(take_over(0), 0);
    for (uint32_t i = 1; i <= 70000; ++i) {
        ASSERT_TRUE(daemon->reset(0)) << i;
        // A reset needs no work from other threads, so polling `init` alone gets each answer.
        sim_spdk_clock_advance_us(QORIN_IPC_POLL_PERIOD_US);
        sim_spdk_poll_thread(init);
        if (!daemon->answered(0) || daemon->answer_status(0) != 0)
            FAIL() << "operation " << i << " not answered 0";
    }
    // Unsigned arithmetic wraps: 4294932295 + 70000 - 4294967296 = 34999. The acknowledgement and
    // the poller's own version must both end there.
    const uint32_t last = FIRST + 70000;  // wrapped
    EXPECT_EQ(daemon->page()->spdk_ack[0].acked_ver, last);
    EXPECT_EQ(g_ipc_poller_ctx[0], last);
}

}  // namespace
