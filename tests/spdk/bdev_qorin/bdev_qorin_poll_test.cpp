// Completion polling of the drive-group module, with the test engine's completions stepped by hand:
// the status table, CQ walks and doorbells, retry times, a paused owner, a gone server, and the
// owner's completions of another thread's I/Os raced against that thread's abort and against
// failed message sends.
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"

namespace {

using L = ModuleLogLine;

class CompletionTest : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        spdk_log_set_flag("bdev_qorin");
        describe_dg(0, 1, 0, {1024});
        ASSERT_EQ(take_over(0), 0);
        engine = &start_engine(0);
        owner = &open("qdg0n1", init);
        buf = dma(4);
    }
    void TearDown() override
    {
        spdk_log_clear_flag("bdev_qorin");
        DataPathTest::TearDown();
    }

    // Doorbells of queue 1 (stride 1).
    uint32_t sq_tail_doorbell() { return doorbells()[2]; }
    uint32_t cq_head_doorbell() { return doorbells()[3]; }
    uint32_t* doorbells()
    {
        return reinterpret_cast<uint32_t*>(machine.arena().at(machine.arena().mem_addrs().dg_dbs[0], 4096));
    }
    // As the mailbox poller does when it sees the daemon gone.
    static void server_gone()
    {
        qorin_note_server_gone();
        g_qorinserver_pid = -1;
    }
    int poll(qorin_dg_channel* c)
    {
        int rc = 0;
        on(c->thread, [&] { rc = qorin_poll(c); });
        return rc;
    }
    // The first `fails` attempts of each command at `lba` end with `status`.
    void fail_first(uint64_t lba, int fails, DgEngineStatus status)
    {
        attempts_[lba] = 0;
        engine->set_status([this, lba, fails, status](const DgEngineCommand& c) {
            if (c.slba() != lba)
                return DgEngineStatus{};
            return attempts_[lba]++ < fails ? status : DgEngineStatus{};
        });
    }

    qorin_nvmeq& q = g_dg_cfgs[0].nvmeqs[0];
    DgTestEngine* engine = nullptr;
    VdUser* owner = nullptr;
    uint8_t* buf = nullptr;

private:
    std::map<uint64_t, int> attempts_;
};

TEST_F(CompletionTest, StatusTable)
{
    struct Case {
        const char* name;
        DgEngineStatus status;
        int fails;
        int io_status;
        size_t commands;
        uint8_t sct, sc;
        const char* line;
    } cases[] = {
        {"success with dword 0", {0, 0, 0, false, false, 0xabcd}, 1, SPDK_BDEV_IO_STATUS_SUCCESS, 1, 0, 0,
         "<write(0x1, 0x1)> io success\n"},
        {"aborted", {7, 0, 0, false, false, 0}, 1, SPDK_BDEV_IO_STATUS_ABORTED, 1, 0, 7,
         "<write(0x2, 0x1)> abort IO\n"},
        {"do not retry", {4, 0, 0, false, true, 0}, 1, SPDK_BDEV_IO_STATUS_NVME_ERROR, 1, 0, 4,
         "<write(0x3, 0x1)> io no more retry, status=0x8009\n"},
        {"five retries", {4, 0, 0, false, false, 0}, 6, SPDK_BDEV_IO_STATUS_NVME_ERROR, 6, 0, 4,
         "<write(0x4, 0x1), retry=5> io no more retry, status=0x9\n"},
        {"recovered", {0x80, 0, 0, false, false, 0}, 2, SPDK_BDEV_IO_STATUS_SUCCESS, 3, 0, 0,
         "<write(0x5, 0x1), retry=2> io success\n"},
        {"command specific", {0x82, 1, 0, false, true, 0}, 1, SPDK_BDEV_IO_STATUS_NVME_ERROR, 1, 1, 0x82,
         "<write(0x6, 0x1)> io no more retry, status=0x8305\n"},
    };
    uint64_t lba = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleLog::get().clear();
        fail_first(++lba, c.fails, c.status);
        const size_t before = engine->taken().size();
        IoResult* r = result();
        ASSERT_EQ(write(*owner, buf, lba, 1, r), 0);
        settle();
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->status, c.io_status);
        EXPECT_EQ(r->cdw0, c.status.dw0);
        EXPECT_EQ(r->sct, c.sct);
        EXPECT_EQ(r->sc, c.sc);
        EXPECT_EQ(engine->taken().size() - before, c.commands);
        bool logged = false;
        for (const auto& l : ModuleLog::get().lines())
            logged |= l.text.find(c.line) != std::string::npos;
        EXPECT_TRUE(logged) << c.line;
        EXPECT_TRUE(pools_full(0));
    }
}

TEST_F(CompletionTest, RetriedFiveTimesThenFinal)
{
    fail_first(3, 6, {4, 0, 0, false, false, 0});
    IoResult* r = result();
    ASSERT_EQ(write(*owner, buf, 3, 1, r), 0);
    settle();
    std::vector<std::string> retries;
    for (const auto& l : errors())
        if (l.text.find("io error (will retry)") != std::string::npos)
            retries.push_back(l.text);
    ASSERT_EQ(retries.size(), 5u);
    EXPECT_NE(retries[0].find("[DG0/Q1] [VD0] io error (will retry) : write(0x3,0x1) CID="), std::string::npos);
    EXPECT_NE(retries[0].find("(p 1 sc 4 sct 0 crd 0 m 0 dnr 0) retried=0 delay=0\n"), std::string::npos);
    EXPECT_NE(retries[4].find("retried=4 delay=0\n"), std::string::npos);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_NVME_ERROR);
}

// The delay of a retry: the DG's CRDT where set, the module's delay of n x 100 ms where not, none
// for CRD 0.
TEST(RetryDelayTest, CrdtWhereSetElseTheModulesDelay)
{
    const uint16_t none[3] = {0, 0, 0};
    const uint16_t set[3] = {3, 0, 7};
    EXPECT_EQ(qorin_retry_delay_us(none, 0), 0u);
    EXPECT_EQ(qorin_retry_delay_us(set, 0), 0u);
    EXPECT_EQ(qorin_retry_delay_us(none, 1), 100000u);
    EXPECT_EQ(qorin_retry_delay_us(none, 3), 300000u);
    EXPECT_EQ(qorin_retry_delay_us(set, 1), 300000u);
    EXPECT_EQ(qorin_retry_delay_us(set, 2), 200000u) << "CRDT 2 not set";
    EXPECT_EQ(qorin_retry_delay_us(set, 3), 700000u);
}

// A read that the engine answers "retry with pool pages" while the DG's flags still say optimal
// (no bounce pages for reads) comes back after the CRD delay through pool pages; the switch is not
// one of its five error retries, so five later errors still leave it its data.
TEST_F(CompletionTest, ARetryWithPoolPagesReadsThroughPoolPagesAfterTheCrdDelay)
{
    std::memset(buf, 0x5a, 4096);
    IoResult* w = result();
    ASSERT_EQ(write(*owner, buf, 5, 1, w), 0);
    settle();
    ASSERT_EQ(w->status, SPDK_BDEV_IO_STATUS_SUCCESS);

    std::vector<uint64_t> prps;
    engine->set_status([&](const DgEngineCommand& c) {
        if (c.opcode() != QORIN_NVME_OPC_READ)
            return DgEngineStatus{};
        prps.push_back(c.sqe.cmd().prp1);
        if (prps.size() == 1)
            return DgEngineStatus{0x82, 0, 1, false, false, 0};
        return prps.size() <= 6 ? DgEngineStatus{4, 0, 0, false, false, 0} : DgEngineStatus{};
    });
    uint8_t* rbuf = dma(1);
    std::memset(rbuf, 0, 4096);
    const uint64_t start = sim_spdk_clock_ticks();
    IoResult* r = result();
    ASSERT_EQ(read(*owner, rbuf, 5, 1, r), 0);
    settle();
    EXPECT_FALSE(r->done());
    qorin_dg_channel* c = dg_channel(0, init);
    ASSERT_FALSE(TAILQ_EMPTY(&c->retry_ios));
    EXPECT_EQ(TAILQ_FIRST(&c->retry_ios)->retry_at, start + 100'000'000u) << "CRD 1, no CRDT: 100 ms";
    bool logged = false;
    for (const auto& l : errors())
        logged |= l.text.find("[DG0/Q1] [VD0] io error (will retry) : read(0x5,0x1) CID=") == 0 &&
                  l.text.find(" status=0x1105(p 1 sc 82 sct 0 crd 1 m 0 dnr 0) retried=0 delay=100000\n") !=
                      std::string::npos;
    EXPECT_TRUE(logged);
    sim_spdk_clock_advance_us(100'000);
    settle();
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    ASSERT_EQ(prps.size(), 7u);
    const uint64_t first_pool = prps[1];
    bool in_pool = false;
    for (const qorin_dma_ptr& area : g_dma_ptr)
        in_pool |= area.host != nullptr && first_pool >= area.phy &&
                   first_pool < area.phy + uint64_t{g_dma_pool.kern_pgnr} * 4096;
    EXPECT_TRUE(in_pool) << "the retry reads into a pool page";
    EXPECT_EQ(std::memcmp(rbuf, buf, 4096), 0);
    EXPECT_TRUE(pools_full(0));
}

TEST_F(CompletionTest, ErrorOfAVdBeingUnregisteredAbortsTheIo)
{
    fail_first(2, 1, {4, 0, 0, false, false, 0});
    IoResult* r = result();
    ASSERT_EQ(write(*owner, buf, 2, 1, r), 0);
    sim_spdk_poll_thread(init);
    engine->step();
    int rc = -1;
    on(init, [&] { rc = unregister_vd(&g_dg_cfgs[0].vds[0]); });
    ASSERT_EQ(rc, 0);
    sim_spdk_poll_thread(init);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_NVME_ERROR);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "[DG0/Q1/VD0] CID=0 <write(0x2, 0x1)> abort IO\n"));
    EXPECT_EQ(engine->taken().size(), 1u);
}

TEST_F(CompletionTest, WalkAcrossTheEndRingsTheCqHeadOnce)
{
    for (int n = 0; n < 511; ++n) {
        IoResult* r = result();
        ASSERT_EQ(write(*owner, buf, 0, 1, r), 0);
        settle();
        ASSERT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS) << n;
    }
    EXPECT_EQ(cq_head_doorbell(), 511u);
    IoResult* a = result();
    IoResult* b = result();
    ASSERT_EQ(write(*owner, buf, 1, 1, a), 0);
    ASSERT_EQ(write(*owner, buf, 2, 1, b), 0);
    qorin_dg_channel* c = dg_channel(0, init);
    EXPECT_EQ(poll(c), SPDK_POLLER_IDLE) << "only the doorbell moved";
    EXPECT_EQ(sq_tail_doorbell(), 1u) << "both commands in one write";
    EXPECT_EQ(engine->step(), 2);
    EXPECT_EQ(engine->cq_tail(1), 1);
    EXPECT_EQ(poll(c), SPDK_POLLER_BUSY);
    EXPECT_EQ(cq_head_doorbell(), 1u);
    EXPECT_EQ(q.cq_head, 1);
    EXPECT_EQ(q.phase, 0) << "the second pass carries phase 0; the walk mark is cleared";
    EXPECT_EQ(q.sq_head, 1) << "as the last entry reported";
    EXPECT_EQ(a->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(b->status, SPDK_BDEV_IO_STATUS_SUCCESS);

    // Nothing new: no doorbell, idle.
    doorbells()[2] = doorbells()[3] = 0xdead;
    EXPECT_EQ(poll(c), SPDK_POLLER_IDLE);
    EXPECT_EQ(sq_tail_doorbell(), 0xdeadu);
    EXPECT_EQ(cq_head_doorbell(), 0xdeadu);
    doorbells()[2] = 1;
    doorbells()[3] = 1;
}

// Retries due at 100 ms and at 50 ms, queued in that order by two polls: the walk stops at the
// first that is not due.
TEST_F(CompletionTest, RetryWalkStopsAtTheFirstIoNotDue)
{
    g_dg_cfgs[0].crdt[0] = 1;  // CRD 1: 100 ms
    std::map<uint64_t, int> attempts;
    engine->set_status([&](const DgEngineCommand& c) {
        DgEngineStatus s;
        if (attempts[c.slba()]++ == 0)
            s = DgEngineStatus{4, 0, static_cast<uint8_t>(c.slba() == 1 ? 1 : 0), false, false, 0};
        return s;
    });
    const uint64_t start = sim_spdk_clock_ticks();
    IoResult* late = result();
    ASSERT_EQ(write(*owner, buf, 1, 1, late), 0);
    settle();
    qorin_dg_channel* c = dg_channel(0, init);
    ASSERT_FALSE(TAILQ_EMPTY(&c->retry_ios));
    EXPECT_EQ(TAILQ_FIRST(&c->retry_ios)->retry_at, start + 100'000'000u);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR,
                                          "[DG0/Q1] [VD0] io error (will retry) : write(0x1,0x1) CID=0 "
                                          "status=0x1009(p 1 sc 4 sct 0 crd 1 m 0 dnr 0) retried=0 delay=100000\n"));

    sim_spdk_clock_advance_us(50'000);
    IoResult* early = result();
    ASSERT_EQ(write(*owner, buf, 2, 1, early), 0);
    settle();
    EXPECT_EQ(engine->taken().size(), 2u);
    EXPECT_EQ(c->queued_ios, 2u);
    sim_spdk_clock_advance_us(10'000);
    settle();
    EXPECT_EQ(engine->taken().size(), 2u) << "at 60 ms nothing is re-submitted";
    sim_spdk_clock_advance_us(40'000);
    settle();
    EXPECT_EQ(engine->taken().size(), 4u);
    EXPECT_EQ(late->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(early->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(c->queued_ios, 0u);
}

TEST_F(CompletionTest, PausedOwnerStillResubmitsDueRetries)
{
    qorin_dg_channel* c = dg_channel(0, init);
    IoResult* reaped = result();
    ASSERT_EQ(write(*owner, buf, 1, 1, reaped), 0);
    poll(c);
    engine->step();  // its completion waits in the CQ
    IoResult* written = result();
    ASSERT_EQ(write(*owner, buf, 2, 1, written), 0);  // ready, not announced yet
    c->paused = true;
    EXPECT_EQ(poll(c), SPDK_POLLER_IDLE);
    EXPECT_EQ(sq_tail_doorbell(), 1u);
    EXPECT_FALSE(reaped->done());

    IoResult* waiting = result();
    ModuleLog::get().clear();
    ASSERT_EQ(write(*owner, buf, 3, 1, waiting), 0);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_DEBUG, "[DG0/Q1] DG is paused\n"));
    EXPECT_EQ(c->queued_ios, 1u);
    sim_spdk_clock_advance_us(5000);
    EXPECT_EQ(poll(c), SPDK_POLLER_BUSY) << "the due retry is sent";
    ModuleLog::get().clear();
    sim_spdk_poll_thread(init);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_DEBUG, "[DG0/Q1] DG is paused\n")) << "and queued again";
    EXPECT_EQ(c->queued_ios, 1u);
    EXPECT_EQ(sq_tail_doorbell(), 1u);

    c->paused = false;
    sim_spdk_clock_advance_us(5000);
    settle();
    for (IoResult* r : {reaped, written, waiting})
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_TRUE(pools_full(0));
}

// With the daemon gone nothing is sent any more: I/Os waiting for a retry end at once, while those in
// flight end with the engine's answer, since the engine may still write their buffers.
TEST_F(CompletionTest, ServerGoneEndsRetriesAtOnceAndInFlightIosWithTheEnginesAnswer)
{
    qorin_dg_channel* c = dg_channel(0, init);
    machine.arena().core_device_opened(0);
    IoResult* inflight = result();
    ASSERT_EQ(write(*owner, buf, 1, 1, inflight), 0);
    poll(c);
    c->paused = true;
    IoResult* retrying = result();
    ASSERT_EQ(write(*owner, buf, 2, 1, retrying), 0);
    server_gone();
    poll(c);
    EXPECT_EQ(retrying->status, SPDK_BDEV_IO_STATUS_ABORTED);
    EXPECT_FALSE(inflight->done()) << "the engine has not answered";
    engine->step();
    poll(c);
    EXPECT_EQ(inflight->calls, 1);
    EXPECT_EQ(inflight->status, SPDK_BDEV_IO_STATUS_SUCCESS) << "answered, though the channel is paused";
    EXPECT_EQ(cq_head_doorbell(), 1u);
    EXPECT_TRUE(pools_full(0));
    IoResult* late = result();
    ASSERT_EQ(write(*owner, buf, 3, 1, late), 0);
    sim_spdk_poll_thread(init);
    EXPECT_EQ(late->status, SPDK_BDEV_IO_STATUS_FAILED);
    machine.arena().core_device_closed(0);
}

// With the daemon gone, a command the engine has not answered stays with it, however long its drain
// takes, until the kernel side tells that the DG's core has ended: then nothing of the engine writes
// its buffer any more, and it is aborted at once. A core that a later daemon started counts for
// nothing. The engine's answer, if it still comes, names no command in flight.
TEST_F(CompletionTest, ServerGoneAbortsInFlightIosOnceTheCoreHasEnded)
{
    struct Case {
        const char* name;
        bool core_at_gone;   // the core's device open when the daemon is seen gone
        int closes, opens;   // then: its device closed and opened again
        bool aborted;
    } cases[] = {
        {"the core drains on", true, 0, 0, false},
        {"the core ended", true, 1, 0, true},
        {"a later daemon's core", true, 1, 1, true},
        {"no core", false, 0, 0, true},
    };
    qorin_dg_channel* c = dg_channel(0, init);
    uint64_t lba = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.core_at_gone)
            machine.arena().core_device_opened(0);
        IoResult* silent = result();
        ASSERT_EQ(write(*owner, buf, ++lba, 1, silent), 0);
        poll(c);
        engine->hold(true);
        engine->step();
        server_gone();
        for (int i = 0; i < k.closes; ++i)
            machine.arena().core_device_closed(0);
        for (int i = 0; i < k.opens; ++i)
            machine.arena().core_device_opened(0);
        sim_spdk_clock_advance_us(200'000'000);
        ModuleLog::get().clear();
        poll(c);
        EXPECT_EQ(silent->done(), k.aborted);
        if (k.aborted) {
            EXPECT_EQ(silent->status, SPDK_BDEV_IO_STATUS_ABORTED);
            EXPECT_TRUE(ModuleLog::get().contains(
                SPDK_LOG_WARN, "[DG0/Q1] qorinserver is down and its core has ended: 1 IOs aborted\n"));
            EXPECT_TRUE(pools_full(0));
        }
        // Every case ends with the core's device closed.
        const int open = (k.core_at_gone ? 1 : 0) - k.closes + k.opens;
        for (int i = 0; i < open; ++i)
            machine.arena().core_device_closed(0);
        poll(c);
        EXPECT_EQ(silent->status, SPDK_BDEV_IO_STATUS_ABORTED);
        const size_t errors_before = errors().size();
        engine->hold(false);
        engine->step();
        poll(c);
        EXPECT_EQ(silent->calls, 1);
        EXPECT_EQ(errors().size(), errors_before + 1) << "the late answer is dropped";
        EXPECT_TRUE(pools_full(0));
        g_qorinserver_pid = SERVER_PID;
        std::memset(g_gone_core_epochs, 0, sizeof(g_gone_core_epochs));
    }
}

// A read through pool pages whose completion names PD instances in dword 1 gets its data at once,
// but its pages (bounce pages and PRP list) stay out of the pool until each named instance has
// stopped: its queues deleted, or created again.
TEST_F(CompletionTest, PoolPagesNamedInDwordOneReturnOnceTheNamedInstancesStopped)
{
    g_dg_cfgs[0].flags = SPDK_DG_FLAG_PARITY;  // reads through bounce pages
    machine.arena().pd_queues_up(2);
    machine.arena().pd_queues_up(5);
    uint8_t* data = dma(4);
    for (size_t i = 0; i < 4 * 4096; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    IoResult* w = result();
    ASSERT_EQ(write(*owner, data, 8, 4, w), 0);
    settle();
    ASSERT_EQ(w->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    engine->set_status([](const DgEngineCommand& c) {
        DgEngineStatus s;
        if (c.opcode() == QORIN_NVME_OPC_READ)
            s.dw1 = 1u << 2 | 1u << 5;
        return s;
    });
    const int32_t free_pages = g_dma_mempools[q.node][q.dg->dg_id]->free;
    uint8_t* back = dma(4);
    IoResult* r = result();
    ASSERT_EQ(read(*owner, back, 8, 4, r), 0);
    settle();
    ASSERT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, data, 4 * 4096), 0);
    EXPECT_EQ(g_dma_mempools[q.node][q.dg->dg_id]->free, free_pages - 5) << "four bounce pages and the PRP list kept";
    EXPECT_EQ(q.tracker_pool->free, 511);
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_WARN, "[DG0/Q1] commands kept back while PD instances 0x24 may still write into their pages\n"));

    machine.arena().pd_queues_down(2);
    settle();
    EXPECT_EQ(g_dma_mempools[q.node][q.dg->dg_id]->free, free_pages - 5) << "instance 5 still runs its queues";
    machine.arena().pd_queues_up(5);  // created again: what the old queues held moves no data
    settle();
    EXPECT_TRUE(pools_full(0));
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_NOTICE, "[DG0/Q1] 1 commands kept back for stopped PD instances given back\n"));
}

// A zero-copy read whose completion names PD instances in dword 1 reads into the application's own
// buffer: it completes, with its data, only once each named instance has stopped. A completion that
// names only stopped instances, or none, holds nothing.
TEST_F(CompletionTest, AZeroCopyReadNamedInDwordOneCompletesOnceTheNamedInstancesStopped)
{
    machine.arena().pd_queues_up(3);
    std::memset(buf, 0x3c, 4096);
    IoResult* w = result();
    ASSERT_EQ(write(*owner, buf, 6, 1, w), 0);
    settle();
    ASSERT_EQ(w->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    uint32_t dw1 = 1u << 3;
    engine->set_status([&](const DgEngineCommand& c) {
        DgEngineStatus s;
        if (c.opcode() == QORIN_NVME_OPC_READ)
            s.dw1 = dw1;
        return s;
    });
    uint8_t* back = dma(1);
    IoResult* r = result();
    ASSERT_EQ(read(*owner, back, 6, 1, r), 0);
    sim_spdk_clock_advance_us(60'000'000);
    settle();
    EXPECT_FALSE(r->done()) << "instance 3 may still write into the buffer";
    EXPECT_EQ(q.tracker_pool->free, 511);
    EXPECT_EQ(q.inflight, 0u) << "answered by the engine";

    dw1 = 1u << 9;  // an instance without queues
    uint8_t* other = dma(1);
    IoResult* r2 = result();
    ASSERT_EQ(read(*owner, other, 6, 1, r2), 0);
    settle();
    EXPECT_EQ(r2->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(other, buf, 4096), 0);

    machine.arena().pd_queues_down(3);
    settle();
    ASSERT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, buf, 4096), 0);
    EXPECT_TRUE(pools_full(0));
}

// A hand-over waits for the commands kept back for a PD instance: it is told to the daemon, and the
// queues released, once the instance has stopped, though no channel is left to poll the queue.
TEST_F(CompletionTest, AHandOverWaitsForTheCommandsKeptForAnInstance)
{
    g_dg_cfgs[0].flags = SPDK_DG_FLAG_PARITY;
    machine.arena().pd_queues_up(4);
    engine->set_status([](const DgEngineCommand& c) {
        DgEngineStatus s;
        if (c.opcode() == QORIN_NVME_OPC_READ)
            s.dw1 = 1u << 4;
        return s;
    });
    IoResult* r = result();
    ASSERT_EQ(read(*owner, buf, 1, 1, r), 0);
    settle();
    ASSERT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    close(*owner);
    settle();
    bool called = false;
    int rc = -1;
    on(init, [&] {
        rc = qorin_unregister_dg(0, [](void* arg, int32_t) { *static_cast<bool*>(arg) = true; }, &called);
    });
    ASSERT_EQ(rc, 0);
    const uint32_t posted = page()->to_server[0].ver;
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_TRUE(g_dg_cfgs[0].draining);
    EXPECT_EQ(page()->to_server[0].ver, posted);
    machine.arena().pd_queues_down(4);
    tick_until([&] { return called; });
    EXPECT_TRUE(called);
    EXPECT_EQ(page()->to_server[0].ver, posted + 1);
    EXPECT_FALSE(g_dg_cfgs[0].draining);
}

// A hand-over stops new I/O at once but tells the daemon only once the engine has answered every
// command in flight, which completes with its answer.
TEST_F(CompletionTest, AHandOverWaitsForTheEnginesAnswerOfEveryCommandInFlight)
{
    qorin_dg_channel* c = dg_channel(0, init);
    IoResult* r = result();
    ASSERT_EQ(write(*owner, buf, 1, 1, r), 0);
    poll(c);
    engine->hold(true);
    engine->step();
    struct Done {
        bool called = false;
        int32_t status = 1;
    } done;
    int rc = -1;
    on(init, [&] {
        rc = qorin_unregister_dg(
            0,
            [](void* arg, int32_t status) {
                static_cast<Done*>(arg)->called = true;
                static_cast<Done*>(arg)->status = status;
            },
            &done);
    });
    ASSERT_EQ(rc, 0);
    const uint32_t posted = page()->to_server[0].ver;
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_FALSE(r->done());
    EXPECT_FALSE(done.called);
    EXPECT_EQ(page()->to_server[0].ver, posted) << "nothing is posted while a command is in the engine";
    EXPECT_TRUE(g_dg_cfgs[0].draining);
    IoResult* refused = result();
    if (write(*owner, buf, 2, 1, refused) == 0) {
        settle();
        EXPECT_EQ(refused->status, SPDK_BDEV_IO_STATUS_FAILED);
    }
    EXPECT_EQ(engine->taken().size(), 1u);
    engine->hold(false);
    engine->step();
    settle();
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    tick_until([&] { return done.called; });
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(page()->to_server[0].ver, posted + 1);
    EXPECT_FALSE(g_dg_cfgs[0].draining);
}

// Entries for commands the queue does not have in flight (free trackers, an id beyond the trackers)
// arrive ahead of the answer of a command that is: they are dropped, with at most a burst of lines
// a second, and the command's own answer still completes it.
TEST_F(CompletionTest, ACompletionNamingNoCommandInFlightIsDroppedWithALimitedLine)
{
    IoResult* r = result();
    ASSERT_EQ(write(*owner, buf, 1, 1, r), 0);
    qorin_dg_channel* c = dg_channel(0, init);
    poll(c);
    const uint16_t in_flight = 0;  // the first tracker of a fresh queue
    ASSERT_NE(q.trackers[in_flight].io, nullptr);
    for (uint16_t cid = 1; cid <= QORIN_LOG_BURST + 3; ++cid)
        engine->inject(1, cid == 1 ? 600 : cid);
    ModuleLog::get().clear();
    engine->step();
    EXPECT_EQ(poll(c), SPDK_POLLER_BUSY);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    const auto lines = errors();
    ASSERT_EQ(lines.size(), static_cast<size_t>(QORIN_LOG_BURST));
    EXPECT_EQ(lines[0].text, "[DG0/Q1] CID=600 status=0x1 sqhd=0: no command in flight, completion dropped\n");
    EXPECT_EQ(lines[1].text, "[DG0/Q1] CID=2 status=0x1 sqhd=0: no command in flight, completion dropped\n");
    EXPECT_EQ(q.inflight, 0u) << "dropped entries are no commands";
    EXPECT_EQ(cq_head_doorbell(), QORIN_LOG_BURST + 4u);
    EXPECT_TRUE(pools_full(0));
    sim_spdk_clock_advance_us(1000000);
    ModuleLog::get().clear();
    on(init, [] { qorin_log_limits_report(); });
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, "3 more \"stale completion\" messages not logged\n"));
}

// Thread B's I/O on the queue that thread A owns.
class SharedOwnerTest : public CompletionTest {
protected:
    void SetUp() override
    {
        CompletionTest::SetUp();
        b = thread_on(1, "b");
        user_b = &open("qdg0n1", b);
        ch_a = dg_channel(0, init);
        ch_b = dg_channel(0, b);
        ASSERT_EQ(ch_a->nvmeq, ch_b->nvmeq);
        ASSERT_EQ(q.poller_ch, ch_a);
    }
    spdk_thread* b = nullptr;
    VdUser* user_b = nullptr;
    qorin_dg_channel* ch_a = nullptr;
    qorin_dg_channel* ch_b = nullptr;
};

TEST_F(SharedOwnerTest, ReapedIoCompletesOnceWhenItsThreadAbortsMeanwhile)
{
    IoResult* r = result();
    ASSERT_EQ(write(*user_b, buf, 1, 1, r), 0);
    EXPECT_EQ(poll(ch_b), SPDK_POLLER_IDLE) << "only the owner rings";
    EXPECT_EQ(sq_tail_doorbell(), 0u);
    poll(ch_a);
    engine->step();
    EXPECT_EQ(poll(ch_a), SPDK_POLLER_BUSY);  // reaped; the completion is on its way to B
    EXPECT_EQ(q.tracker_pool->free, 512);
    EXPECT_FALSE(r->done());
    on(b, [&] { abort_ios(ch_b); });
    EXPECT_FALSE(r->done()) << "left to the owner's message";
    EXPECT_FALSE(TAILQ_EMPTY(&ch_b->inflight_ios));
    sim_spdk_poll_thread(b);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_TRUE(TAILQ_EMPTY(&ch_b->inflight_ios));
    EXPECT_EQ(q.tracker_pool->free, 512);
    settle();
    EXPECT_EQ(r->calls, 1);
    EXPECT_TRUE(pools_full(0));
}

TEST_F(SharedOwnerTest, RetryOfAnotherThreadsIoIsQueuedOnItsThread)
{
    fail_first(1, 1, {4, 0, 0, false, false, 0});
    IoResult* r = result();
    ASSERT_EQ(write(*user_b, buf, 1, 1, r), 0);
    poll(ch_a);
    engine->step();
    poll(ch_a);
    EXPECT_EQ(ch_b->queued_ios, 0u);
    sim_spdk_poll_thread(b);
    EXPECT_EQ(ch_b->queued_ios, 0u) << "queued, then sent by B's own retry walk";
    EXPECT_TRUE(TAILQ_EMPTY(&ch_b->inflight_ios) || !TAILQ_FIRST(&ch_b->inflight_ios)->claim);
    settle();
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(engine->taken().size(), 2u);
    EXPECT_TRUE(pools_full(0));
}

// Failed sends park the completion on the queue; the owner's poller never sleeps.
TEST_F(SharedOwnerTest, UndeliveredCompletionWaitsForTheNextPoll)
{
    IoResult* r = result();
    ASSERT_EQ(write(*user_b, buf, 1, 1, r), 0);
    poll(ch_a);
    engine->step();
    const uint64_t clock = sim_spdk_clock_ticks();
    sim_spdk_fail_sends(3);
    for (int n = 1; n <= 3; ++n) {
        poll(ch_a);
        sim_spdk_poll_thread(b);
        EXPECT_FALSE(r->done()) << n;
    }
    std::vector<L> warnings = ModuleLog::get().lines(SPDK_LOG_WARN);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].text, "[DG0/Q1] [VD0] failed to send io-complete for write(0x1,0x1,retry=0)\n");
    EXPECT_EQ(poll(ch_a), SPDK_POLLER_BUSY);
    sim_spdk_poll_thread(b);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(sim_spdk_clock_ticks(), clock);
    EXPECT_EQ(q.parked, 0u);
    EXPECT_TRUE(pools_full(0));
}

}  // namespace
