// Submission of the drive-group module: commands checked byte by byte as they stand in the SQ, the
// refusals of the common path, the largest commands, and the slots of a full or shared queue.
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"

#include <set>
#include <thread>

namespace {

using L = ModuleLogLine;

NvmeSqe sq_entry(const qorin_nvmeq& q, uint16_t index)
{
    NvmeSqe e;
    std::memcpy(e.b, static_cast<const uint8_t*>(q.sq) + size_t{index} * 64, 64);
    return e;
}

uint64_t phys(const void* p) { return spdk_vtophys(p, nullptr); }

// A logged line holding `part`, at any level.
bool has_line(const std::string& part)
{
    for (const auto& l : ModuleLog::get().lines())
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}

class SubmitTest : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        spdk_log_set_flag("bdev_qorin");
        // DG 0 without parity: a small VD and one beyond 16 TiB. DG 1 with parity, not optimal.
        describe_dg(0, 1, 0, {1024, (uint64_t{1} << 32) + 16});
        describe_dg(1, 1, SPDK_DG_FLAG_PARITY, {1024});
        ASSERT_EQ(take_over(0), 0);
        ASSERT_EQ(take_over(1), 0);
    }
    void TearDown() override
    {
        spdk_log_clear_flag("bdev_qorin");
        DataPathTest::TearDown();
    }
    qorin_nvmeq& q0 = g_dg_cfgs[0].nvmeqs[0];
    qorin_nvmeq& q1 = g_dg_cfgs[1].nvmeqs[0];
};

TEST_F(SubmitTest, CommandsByteByByte)
{
    DgTestEngine& engine = start_engine(0);
    VdUser& small = open("qdg0n1", init);
    VdUser& large = open("qdg0n2", init);
    uint8_t* buf = dma(4);
    uint8_t* in = dma(1);
    for (int k = 0; k < 4; ++k)
        std::memset(buf + k * 4096, 0x30 + k, 4096);

    IoResult* r[3] = {result(), result(), result()};
    ASSERT_EQ(read(small, in, 5, 1, r[0]), 0);
    // One tracker, no PRP list page, PRP entry 1 only, block count 0, namespace = VD id + 1.
    EXPECT_EQ(q0.tracker_pool->free, 511);
    EXPECT_EQ(std::memcmp(sq_entry(q0, 0).b, NvmeSqe::io(0x02, 0, 1, 5, 1, phys(in), 0).b, 64), 0);
    // Two pages: PRP entries 1 and 2, still no list page.
    ASSERT_EQ(write(small, buf + 4096, 6, 2, r[1]), 0);
    const NvmeSqe two = NvmeSqe::io(0x01, 1, 1, 6, 2, phys(buf + 4096), phys(buf + 8192));
    EXPECT_EQ(std::memcmp(sq_entry(q0, 1).b, two.b, 64), 0);
    EXPECT_TRUE(pools_full(1));
    EXPECT_EQ(g_dma_mempools[0][1]->free, static_cast<int32_t>(g_dma_mempools[0][1]->ent_nr));
    // The starting LBA takes all 64 bits.
    ASSERT_EQ(write(large, buf, uint64_t{1} << 32, 1, r[2]), 0);
    EXPECT_EQ(sq_entry(q0, 2).get<uint64_t>(40), uint64_t{1} << 32);
    EXPECT_EQ(std::memcmp(sq_entry(q0, 2).b, NvmeSqe::io(0x01, 2, 2, uint64_t{1} << 32, 1, phys(buf), 0).b, 64), 0);
    // A flush: opcode 0, no range, no PRPs.
    IoResult* flushed = result();
    on(init, [&] { ASSERT_EQ(spdk_bdev_flush_blocks(small.desc, small.ch, 0, 1, io_done, flushed), 0); });
    EXPECT_EQ(std::memcmp(sq_entry(q0, 3).b, NvmeSqe::io(0x00, 3, 1, 0, 1, 0, 0).b, 64), 0);

    settle();
    for (IoResult* x : {r[0], r[1], r[2], flushed}) {
        EXPECT_EQ(x->calls, 1);
        EXPECT_EQ(x->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    }
    EXPECT_EQ(engine.block(1, 7)[0], 0x32);
    EXPECT_EQ(engine.block(2, uint64_t{1} << 32)[0], 0x30);
    EXPECT_TRUE(pools_full(0));
}

TEST_F(SubmitTest, WriteToParityDgGoesThroughBouncePages)
{
    VdUser& u = open("qdg1n1", init);
    uint8_t* buf = dma(3);
    for (int k = 0; k < 3; ++k)
        std::memset(buf + k * 4096, 0x41 + k, 4096);
    IoResult* r = result();
    ASSERT_EQ(write(u, buf, 9, 3, r), 0);
    const qorin_tracker& t = q1.trackers[0];
    ASSERT_NE(t.dma_buffers, nullptr);
    ASSERT_NE(t.prp_list, nullptr);
    const NvmeSqe e = sq_entry(q1, 0);
    const auto* list = static_cast<const uint64_t*>(t.prp_list);
    for (int k = 0; k < 3; ++k) {
        const auto* page = reinterpret_cast<const uint8_t*>(t.dma_buffers[k]);
        EXPECT_EQ(page[0], 0x41 + k) << "the data is in the bounce page before posting";
        EXPECT_EQ(page[4095], 0x41 + k);
        const uint64_t p = qorin_dmapool_vtophys(t.node, page);
        EXPECT_EQ(*machine.arena().at(p, 1), 0x41 + k) << "the engine reaches the page";
        if (k == 0)
            EXPECT_EQ(e.get<uint64_t>(24), p);
        else
            EXPECT_EQ(list[k - 1], p);
    }
    EXPECT_EQ(list[2], 0u);
    EXPECT_EQ(std::memcmp(e.b, NvmeSqe::io(0x01, 0, 1, 9, 3, e.get<uint64_t>(24), t.prp_list_phys).b, 64), 0);

    // Read back through bounce pages as well (the DG is not optimal).
    DgTestEngine& engine = start_engine(1);
    settle();
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(engine.block(1, 11)[100], 0x43);
    std::memset(buf, 0, 3 * 4096);
    IoResult* back = result();
    ASSERT_EQ(read(u, buf, 9, 3, back), 0);
    int bounced = 0;
    for (const qorin_tracker& t : q1.trackers)
        bounced += t.io != nullptr && t.dma_buffers != nullptr;
    EXPECT_EQ(bounced, 1);
    settle();
    EXPECT_EQ(back->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(buf[k * 4096 + 17], 0x41 + k);
    EXPECT_TRUE(pools_full(1));
}

TEST_F(SubmitTest, LargestCommands)
{
    start_engine(0);
    start_engine(1);
    struct Case {
        const char* bdev;
        qorin_disk* vd;
        uint32_t dg;
    } paths[] = {{"direct", &g_dg_cfgs[0].vds[0], 0}, {"bounce", &g_dg_cfgs[1].vds[0], 1}};
    uint8_t* buf = dma(514);
    for (uint32_t k = 0; k < 514; ++k)
        buf[k * 4096] = static_cast<uint8_t>(k);
    for (const Case& c : paths) {
        SCOPED_TRACE(c.bdev);
        forward_bdev(c.bdev, c.vd);
        VdUser& u = open(c.bdev, init);
        qorin_nvmeq& q = g_dg_cfgs[c.dg].nvmeqs[0];
        // 513 pages: PRP entry 1 and a full list.
        IoResult* r = result();
        ASSERT_EQ(write(u, buf, 0, 513, r), 0);
        const NvmeSqe e = sq_entry(q, 0);
        const qorin_tracker& t = q.trackers[0];
        EXPECT_EQ(e.get<uint64_t>(32), t.prp_list_phys);
        EXPECT_EQ(e.get<uint16_t>(48), 512);
        EXPECT_NE(static_cast<const uint64_t*>(t.prp_list)[511], 0u);
        settle();
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
        EXPECT_EQ(engines[c.dg]->block(1, 512)[0], 0);
        EXPECT_EQ(engines[c.dg]->block(1, 511)[0], 255);

        // 514 pages do not fit a command.
        ModuleLog::get().clear();
        r = result();
        ASSERT_EQ(write(u, buf, 0, 514, r), 0);
        settle();
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_FAILED);
        const std::string out_of_entries = "[DG" + std::to_string(c.dg) + "/Q1] out of PRP entries\n";
        EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_ERROR, out_of_entries));
        EXPECT_TRUE(has_line("<write(0x0, 0x202)> append prp failed: -14\n"));
        EXPECT_TRUE(has_line("io failed: write(0x0,0x202), rc=-14\n"));
        EXPECT_TRUE(pools_full(c.dg));
    }
}

// SPDK splits the VD bdevs' I/O at 512 blocks, so no valid I/O exceeds what one command carries.
TEST_F(SubmitTest, LargeIoIsSplitAt512Blocks)
{
    DgTestEngine& engine = start_engine(0);
    VdUser& u = open("qdg0n1", init);
    uint8_t* buf = dma(600);
    buf[599 * 4096] = 0x77;
    IoResult* r = result();
    ASSERT_EQ(write(u, buf, 100, 600, r), 0);
    settle();
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    ASSERT_EQ(engine.taken().size(), 2u);
    EXPECT_EQ(engine.taken()[0].blocks(), 412u);
    EXPECT_EQ(engine.taken()[1].slba(), 512u);
    EXPECT_EQ(engine.taken()[1].blocks(), 188u);
    EXPECT_EQ(engine.block(1, 699)[0], 0x77);
}

TEST_F(SubmitTest, RefusedSubmissions)
{
    qorin_dg_cfg& dg = g_dg_cfgs[0];
    ForwardBdev& f = forward_bdev("shaped", &dg.vds[0]);
    VdUser& u = open("shaped", init);
    uint8_t* buf = dma(2);
    struct Case {
        const char* name;
        std::function<void(spdk_bdev_io*)> shape;
        std::function<void()> before, after;
        uint64_t blocks;
        std::vector<std::string> lines;
    } cases[] = {
        {"metadata", [&](spdk_bdev_io* io) { io->u.bdev.md_buf = buf; }, {}, {}, 1,
         {"[DG0/VD0] Qorin does not support metadata\n", "[DG0/Q1] [VD0] io failed: write(0x0,0x1) rc=-95 "}},
        {"zero blocks", {}, {}, {}, 0, {"[DG0/VD0] num_blocks is 0\n", "io failed: write(0x0,0x0) rc=-22 "}},
        {"half page", [&](spdk_bdev_io* io) { io->u.bdev.iovs[0].iov_len = 2048; }, {}, {}, 1,
         {"[DG0/Q1] iov_len 2048 not page aligned\n", "<write(0x0, 0x1)> append prp failed: -14\n",
          "io failed: write(0x0,0x1), rc=-14\n"}},
        {"unknown type", [&](spdk_bdev_io* io) { io->type = SPDK_BDEV_IO_TYPE_RESET; }, {}, {}, 1,
         {"[DG0/Q1] unknown io type: 5\n", "io failed: unknown(0x0,0x1) rc=-95 "}},
        {"flush with buffers",
         [&](spdk_bdev_io* io) { io->type = SPDK_BDEV_IO_TYPE_FLUSH; }, {}, {}, 1,
         {"[DG0/VD0] iovcnt=1 is not expeced for flush command\n", "io failed: flush(0x0,0x1) rc=-22 "}},
        {"server gone", {}, [] { g_qorinserver_pid = -1; }, [] { g_qorinserver_pid = SERVER_PID; }, 1,
         {"io failed: write(0x0,0x1) rc=-5 "}},
        {"DG failed", {}, [&] { dg.flags |= SPDK_DG_FLAG_FAILED; }, [&] { dg.flags = 0; }, 1,
         {"io failed: write(0x0,0x1) rc=-5 "}},
        {"VD in destruction", {}, [&] { dg.vds[0].registered = false; }, [&] { dg.vds[0].registered = true; }, 1,
         {"[DG0/VD0] VD is in destruction\n", "io failed: write(0x0,0x1) rc=-2 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleLog::get().clear();
        sim_spdk_clock_advance_us(1'000'000);  // a new second: no line of the case is held back
        f.shape = c.shape;
        if (c.before)
            c.before();
        IoResult* r = result();
        ASSERT_EQ(write(u, buf, 0, c.blocks, r), 0);
        settle();
        if (c.after)
            c.after();
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_FAILED);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has_line(line)) << line;
        EXPECT_TRUE(pools_full(0));
        EXPECT_TRUE(TAILQ_EMPTY(&dg_channel(0, init)->inflight_ios));
    }
    EXPECT_EQ(dg.nvmeqs[0].submit, 0u);
}

// Failures that repeat with every I/O: a burst of lines a second, and the count of the others once
// the second is over.
TEST_F(SubmitTest, RepeatedFailuresLogABurstASecondAndTheirCount)
{
    VdUser& u = open("qdg0n1", init);
    uint8_t* buf = dma(1);
    sim_spdk_clock_advance_us(1'000'000);
    ModuleLog::get().clear();
    g_dg_cfgs[0].flags |= SPDK_DG_FLAG_FAILED;
    constexpr int IOS = 50;
    for (int i = 0; i < IOS; ++i)
        ASSERT_EQ(write(u, buf, 0, 1, result()), 0);
    settle();
    g_dg_cfgs[0].flags = 0;
    auto failed_lines = [] {
        size_t n = 0;
        for (const auto& l : ModuleLog::get().lines(SPDK_LOG_ERROR))
            n += l.text.find("io failed: write(0x0,0x1) rc=-5 ") != std::string::npos;
        return n;
    };
    EXPECT_EQ(failed_lines(), size_t{QORIN_LOG_BURST});
    tick();
    EXPECT_FALSE(ModuleLog::get().contains(SPDK_LOG_ERROR, "messages not logged")) << "the second is not over";
    sim_spdk_clock_advance_us(1'000'000);
    tick();
    EXPECT_TRUE(ModuleLog::get().contains(
        SPDK_LOG_ERROR, std::to_string(IOS - QORIN_LOG_BURST) + " more \"io failed\" messages not logged\n"));
    tick();
    EXPECT_EQ(failed_lines(), size_t{QORIN_LOG_BURST});
}

TEST_F(SubmitTest, UnmapIsAnsweredAtOnce)
{
    VdUser& u = open("qdg0n1", init);
    IoResult* r = result();
    on(init, [&] { ASSERT_EQ(spdk_bdev_unmap_blocks(u.desc, u.ch, 8, 4, io_done, r), 0); });
    sim_spdk_poll_thread(init);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_EQ(q0.sq_state, 0u);
    EXPECT_TRUE(pools_full(0));
    EXPECT_TRUE(
        ModuleLog::get().contains(SPDK_LOG_DEBUG, "[DG0/Q1] [VD0] got SPDK_BDEV_IO_TYPE_UNMAP for IO (0x8,0x4)\n"));
}

TEST_F(SubmitTest, FullQueueRetriesAfter5000Microseconds)
{
    VdUser& u = open("qdg0n1", init);
    qorin_dg_channel* c = dg_channel(0, init);
    // 503 entries reserved and published since the engine's head 0: one more would leave 505.
    q0.sq_state = qorin_sq_state(503, 503, 0);
    q0.sq_tail_db = 503;
    uint8_t* buf = dma(1);
    IoResult* r = result();
    const uint64_t now = sim_spdk_clock_ticks();
    ASSERT_EQ(write(u, buf, 0, 1, r), 0);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_DEBUG,
                                          "[DG0/Q1/VD0] CID=0 <write(0x0, 0x1)> NVMe HW Queue too full: "
                                          "sq_head=0, next_sq_tail=504, pending_sqes=505\n"));
    ASSERT_FALSE(TAILQ_EMPTY(&c->pending_retry_ios));
    EXPECT_EQ(TAILQ_FIRST(&c->pending_retry_ios)->retry_at, now + 5000 * 1000);
    EXPECT_EQ(c->queued_ios, 1u);
    EXPECT_TRUE(pools_full(0));

    // With 502 reserved it passes (504 pending), once its retry is due.
    q0.sq_state = qorin_sq_state(502, 502, 0);
    q0.sq_tail_db = 502;
    sim_spdk_poll_thread(init);
    sim_spdk_poll_thread(init);
    EXPECT_EQ(qorin_sq_reserved_tail(q0.sq_state), 502);
    sim_spdk_clock_advance_us(5000);
    sim_spdk_poll_thread(init);  // the retry walk sends the re-submission
    sim_spdk_poll_thread(init);  // which posts
    EXPECT_EQ(q0.sq_state, qorin_sq_state(503, 503, 0));
    EXPECT_EQ(sq_entry(q0, 502).b[0], 0x01);
    EXPECT_EQ(c->queued_ios, 0u);
    EXPECT_FALSE(r->done());
    // No engine serves this queue: the I/O ends once the server is gone, as no core runs.
    qorin_note_server_gone();
    g_qorinserver_pid = -1;
    sim_spdk_poll_thread(init);
    g_qorinserver_pid = SERVER_PID;
    std::memset(g_gone_core_epochs, 0, sizeof(g_gone_core_epochs));
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_ABORTED);
    EXPECT_TRUE(pools_full(0));
}

// Slots of one queue reserved and released by two writers, step by step.
TEST(SqSlots, ReadyTailMovesOnlyWithTheLastWriter)
{
    for (bool first_releases_first : {true, false}) {
        SCOPED_TRACE(first_releases_first);
        uint64_t state = qorin_sq_state(510, 510, 0);
        uint16_t a, b, next;
        uint32_t pending;
        ASSERT_EQ(qorin_sq_reserve(&state, 200, 512, &a, &next, &pending), 0);
        ASSERT_EQ(qorin_sq_reserve(&state, 200, 512, &b, &next, &pending), 0);
        EXPECT_EQ(a, 510);
        EXPECT_EQ(b, 511);
        EXPECT_EQ(state, qorin_sq_state(0, 510, 2)) << "the reserved tail wraps";
        qorin_sq_release(&state);
        EXPECT_EQ(state, qorin_sq_state(0, 510, 1)) << "an entry may still be written";
        qorin_sq_release(&state);
        EXPECT_EQ(state, qorin_sq_state(0, 0, 0));
    }
    // Full: 503 between the head and the tail.
    uint16_t slot, next;
    uint32_t pending;
    uint64_t state = qorin_sq_state((100 + 503) % 512, (100 + 503) % 512, 0);
    EXPECT_EQ(qorin_sq_reserve(&state, 100, 512, &slot, &next, &pending), -11);
    EXPECT_EQ(pending, 505u);
    state = qorin_sq_state((100 + 502) % 512, 0, 0);
    EXPECT_EQ(qorin_sq_reserve(&state, 100, 512, &slot, &next, &pending), 0);
    EXPECT_EQ(pending, 504u);
}

class SharedQueueTest : public SubmitTest {
protected:
    void SetUp() override
    {
        DataPathTest::start(SimSpdkMode::reactors);
        describe_dg(0, 1, 0, {4096});
        ASSERT_EQ(take_over(0), 0);
    }
};

// Four reactor threads fill one queue at once; every command reaches the engine exactly once. Also
// worth running under ThreadSanitizer.
TEST_F(SharedQueueTest, EveryCommandReachesTheEngineOnce)
{
    constexpr int THREADS = 4, PER_THREAD = 100;
    DgTestEngine& engine = start_engine(0);
    std::vector<VdUser*> users;
    std::vector<uint8_t*> bufs;
    for (int i = 0; i < THREADS; ++i) {
        spdk_thread* t = i == 0 ? init : thread_on(static_cast<uint32_t>(i), "io" + std::to_string(i));
        users.push_back(&open("qdg0n1", t));
        bufs.push_back(dma(PER_THREAD));
    }
    std::vector<IoResult*> results;
    for (int i = 0; i < THREADS * PER_THREAD; ++i)
        results.push_back(result());
    std::vector<std::thread> submitters;
    for (int i = 0; i < THREADS; ++i) {
        submitters.emplace_back([&, i] {
            sim_spdk_run_on(users[i]->thread, [&, i] {
                for (int k = 0; k < PER_THREAD; ++k) {
                    const int n = i * PER_THREAD + k;
                    EXPECT_EQ(spdk_bdev_write_blocks(users[i]->desc, users[i]->ch, bufs[i] + k * 4096, n, 1, io_done,
                                                     results[n]),
                              0);
                }
            });
        });
    }
    for (auto& s : submitters)
        s.join();
    settle_until([&] {
        for (IoResult* r : results)
            if (!r->done())
                return false;
        return true;
    });
    std::set<uint64_t> lbas;
    for (const DgEngineCommand& c : engine.taken()) {
        EXPECT_EQ(c.opcode(), 0x01);
        EXPECT_TRUE(lbas.insert(c.slba()).second) << c.slba();
    }
    EXPECT_EQ(lbas.size(), size_t{THREADS * PER_THREAD});
    for (IoResult* r : results)
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_TRUE(pools_full(0));
}

// Groups 0 and 1 in SPDK mode: a takeover's pools are the parts of each node's DMA area that the
// daemon granted it.
class DmaShareTest : public DataPathTest {
protected:
    void SetUp() override
    {
        machine.config.kern_pgnr = 16384;  // the kernel module's default: 2,048 pages a part
        DataPathTest::SetUp();
        daemon->set_dma_reserved(0x03);
        describe_dg(0, 1, SPDK_DG_FLAG_PARITY, {8192});
        describe_dg(1, 1, SPDK_DG_FLAG_PARITY, {8192});
    }
    static uint32_t part() { return g_dma_pool.kern_pgnr / QORIN_SPDK_DMA_PARTS; }
    // The parts that the pages of DG d's pool on node n lie in (the pages taken out and given back).
    static std::set<uint32_t> parts_of(uint32_t d, int n, size_t* pages)
    {
        qbpool* pool = g_dma_mempools[n][d];
        std::vector<uint64_t> v(pool->ent_nr);
        EXPECT_EQ(qorin_dma_acquire_bulk(n, d, pool->ent_nr, v.data()), 0);
        qorin_dma_release_bulk(n, d, pool->ent_nr, v.data());
        *pages = std::set<uint64_t>(v.begin(), v.end()).size();
        std::set<uint32_t> parts;
        for (uint64_t p : v)
            parts.insert(static_cast<uint32_t>((p - reinterpret_cast<uint64_t>(g_dma_ptr[n].host)) / 4096 / part()));
        return parts;
    }
};

TEST_F(DmaShareTest, PoolsHoldTheGrantedPartsUntilTheHandOver)
{
    ASSERT_EQ(take_over(0), 0);
    ASSERT_EQ(take_over(1), 0);
    EXPECT_EQ(page()->dma_shares[0], 0xFD);
    EXPECT_EQ(page()->dma_shares[1], 0x02);
    for (int n = 0; n < 2; ++n) {
        size_t pages = 0;
        EXPECT_EQ(parts_of(0, n, &pages), (std::set<uint32_t>{0, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(pages, 7 * part());
        EXPECT_EQ(parts_of(1, n, &pages), (std::set<uint32_t>{1}));
        EXPECT_EQ(pages, part());
    }
    EXPECT_EQ(g_dg_cfgs[0].vds[0].bdev.optimal_io_boundary, 512u);
    ASSERT_EQ(hand_over(0), 0);
    EXPECT_EQ(page()->dma_shares[0], 0);
    size_t pages = 0;
    EXPECT_EQ(parts_of(0, 0, &pages), (std::set<uint32_t>{0})) << "the lent parts go back with the DG";
    // Group 1 holds its part: taken over again, group 0 gets the same.
    ASSERT_EQ(take_over(0), 0);
    EXPECT_EQ(parts_of(0, 1, &pages), (std::set<uint32_t>{0, 2, 3, 4, 5, 6, 7}));
}

// The one group in SPDK mode: 32 reads of 1 MiB through bounce pages take 32 x 257 pages at once,
// more than the group's own part holds, and none of them waits for pages.
TEST_F(DmaShareTest, OneGroupsLargeBounceReadsAtDepth32NeverWaitForPages)
{
    daemon->set_dma_reserved(0x01);
    ASSERT_EQ(take_over(0), 0);
    ASSERT_GT(32u * 257, part());
    start_engine(0);
    VdUser& u = open("qdg0n1", init);
    std::vector<IoResult*> reads;
    for (uint64_t i = 0; i < 32; ++i) {
        reads.push_back(result());
        ASSERT_EQ(read(u, dma(256), i * 256, 256, reads.back()), 0);
    }
    EXPECT_EQ(dg_channel(0, init)->queued_ios, 0u);
    EXPECT_EQ(g_dg_cfgs[0].nvmeqs[0].inflight, 32u);
    settle();
    for (IoResult* r : reads)
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    EXPECT_TRUE(pools_full(0));
}

// A write that finds its pool short of the five pages it takes waits until pages come back, not
// for the shortage retry's time: the clock stands still throughout.
TEST_F(DmaShareTest, ACommandShortOfPagesIsWokenByTheirReturn)
{
    ASSERT_EQ(take_over(0), 0);
    start_engine(0);
    VdUser& u = open("qdg0n1", init);
    qorin_dg_channel* c = dg_channel(0, init);
    const uint32_t n = g_dma_mempools[0][0]->ent_nr;
    std::vector<uint64_t> out(n - 4);
    ASSERT_EQ(qorin_dma_acquire_bulk(0, 0, n - 4, out.data()), 0);
    IoResult* r = result();
    ASSERT_EQ(write(u, dma(4), 0, 4, r), 0);
    EXPECT_EQ(c->queued_ios, 1u);
    settle();
    EXPECT_EQ(c->queued_ios, 1u) << "nothing came back";
    EXPECT_FALSE(r->done());
    qorin_dma_release_bulk(0, 0, 1, &out.back());
    out.pop_back();
    settle();
    EXPECT_EQ(c->queued_ios, 0u);
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    qorin_dma_release_bulk(0, 0, static_cast<uint32_t>(out.size()), out.data());
    EXPECT_TRUE(pools_full(0));
}

}  // namespace
