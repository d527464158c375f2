// DG queues, trackers and core tables of the drive-group module, over a kernel device of the test's
// own with two NUMA nodes.
#include "tests/spdk/bdev_qorin/bdev_qorin_fixture.h"

#include <algorithm>
#include <memory>
#include <set>

namespace {

using L = ModuleLogLine;

class NvmeqTest : public BdevQorinTest {
protected:
    // The kernel resources mapped, the core tables built and DG 0 set up as a takeover leaves it:
    // controller `ctlr`, CQs of node slot 1, `queues` queues initialised.
    void take_over(uint32_t queues, int32_t ctlr = 0, uint32_t db_stride = 1)
    {
        ASSERT_EQ(setup_kern_res(), 0);
        ASSERT_EQ(setup_cores_info(), 0);
        dg.dg_id = 0;
        dg.max_qid = queues;
        dg.ctlr_id = ctlr;
        dg.ctlr_socket_idx = 1;
        dg.db_stride = db_stride;
        dg.dbs = qorin_vir_get_dbs_vaddr(static_cast<uint32_t>(ctlr), 0);
        for (uint32_t qid = 1; qid <= queues; ++qid) {
            dg.nvmeqs[qid - 1].dg = &dg;
            dg.nvmeqs[qid - 1].qid = static_cast<uint16_t>(qid);
            ASSERT_EQ(qorin_dg_init_queue(&dg.nvmeqs[qid - 1]), 0);
        }
    }
    void TearDown() override
    {
        for (auto& q : dg.nvmeqs)
            if (q.tracker_pool != nullptr)
                qorin_dg_cleanup_queue(&q);
        BdevQorinTest::TearDown();
    }
    // Gives a taken tracker what a command in flight holds: a PRP list page and one bounce page per
    // block of `io`, from the tracker's node, as the submission takes them.
    static void load_command(qorin_tracker* t, qorin_io* io)
    {
        uint64_t prp;
        ASSERT_EQ(qorin_dma_acquire_bulk(t->node, t->nvmeq->dg->dg_id, 1, &prp), 0);
        t->prp_list = reinterpret_cast<void*>(prp);
        t->prp_list_phys = qorin_dmapool_vtophys(t->node, t->prp_list);
        t->dma_buffers = static_cast<uint64_t*>(std::malloc(io->num_blocks * sizeof(uint64_t)));
        ASSERT_EQ(qorin_dma_acquire_bulk(t->node, t->nvmeq->dg->dg_id, io->num_blocks, t->dma_buffers), 0);
        t->dma_count = io->num_blocks;
        t->io = io;
    }
    bool dma_pools_full()
    {
        for (int n = 0; n < 2; ++n)
            for (qbpool* pool : g_dma_mempools[n])
                if (pool->free != static_cast<int32_t>(pool->ent_nr))
                    return false;
        return true;
    }

    qorin_dg_cfg& dg = g_dg_cfgs[0];
};

TEST_F(NvmeqTest, CoreTables)
{
    g_dma_pool.numa_nr = 2;
    ASSERT_EQ(setup_cores_info(), 0);
    EXPECT_EQ(g_num_lcores, 4u);
    EXPECT_EQ(g_max_node, 1);
    EXPECT_TRUE(g_use_reactors);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(g_lcore_to_idx[c], c);
        EXPECT_EQ(g_cpu_to_node[c], c / 2);
    }
    EXPECT_EQ(g_lcore_to_idx[4], -1);
    EXPECT_EQ(g_cpu_to_node[127], -1);

    // The cores' nodes must have DMA pools: a node not below numa_nr is refused.
    g_dma_pool.numa_nr = 1;
    ModuleLog::get().clear();
    EXPECT_EQ(setup_cores_info(), -22);
    EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, "Invalid g_max_node: 1 (numa_nr=1)\n"}}));
}

TEST(NvmeqCores, RefusedCoreTables)
{
    struct Case {
        std::vector<SimSpdkCore> cores;
        uint32_t numa_nr;
        std::string message;
    } cases[] = {
        {{{0, 2}}, 2, "Invalid g_max_node: 2 (numa_nr=2)\n"},
        // The core tables have 128 entries.
        {{{0, 0}, {128, 0}}, 1, "Invalid SPDK core 128: core ids must be below 128\n"},
    };
    for (const auto& c : cases) {
        ModuleLog::get().open();
        ASSERT_EQ(sim_spdk_init(SimSpdkOptions{SimSpdkMode::deterministic, c.cores}), 0);
        g_dma_pool.numa_nr = c.numa_nr;
        EXPECT_EQ(setup_cores_info(), -22);
        EXPECT_EQ(ModuleLog::get().lines(SPDK_LOG_ERROR), (std::vector<L>{{SPDK_LOG_ERROR, c.message}}));
        g_dma_pool.numa_nr = 0;
        EXPECT_EQ(sim_spdk_fini(), 0);
        ModuleLog::get().close();
    }
}

TEST_F(NvmeqTest, EachReactorCoreKeepsOneQueue)
{
    take_over(2);
    // Positions 0 and 2 share queue 1, 1 and 3 queue 2; the first core to choose owns the queue.
    const uint32_t order[] = {2, 1, 0, 3};
    const uint32_t expected_queue[] = {0, 1, 0, 1};
    for (uint32_t core : order) {
        run_on_core(core);
        qorin_nvmeq* q = get_nvmeq(&dg);
        EXPECT_EQ(q, &dg.nvmeqs[expected_queue[core]]) << core;
        EXPECT_EQ(q->node, static_cast<int32_t>(core / 2)) << core;
    }
    EXPECT_EQ(dg.nvmeqs[0].owner_lcore, 2);
    EXPECT_EQ(dg.nvmeqs[1].owner_lcore, 1);
    EXPECT_EQ(dg.q_count, 0u);
}

TEST_F(NvmeqTest, WithoutReactorsChannelsTakeQueuesInTurn)
{
    TearDown();
    options.has_reactors = false;
    SetUp();
    take_over(3);
    EXPECT_FALSE(g_use_reactors);
    EXPECT_TRUE(ModuleLog::get().contains(SPDK_LOG_NOTICE, "No reactors are used\n"));
    for (uint32_t expected : {0u, 1u, 2u, 0u, 1u}) {
        qorin_nvmeq* q = get_nvmeq(&dg);
        EXPECT_EQ(q, &dg.nvmeqs[expected]);
        EXPECT_EQ(q->node, 0);
        EXPECT_EQ(q->owner_lcore, -1);
    }
}

TEST_F(NvmeqTest, NoQueueToChoose)
{
    take_over(1);
    run_on_core(0);
    for (uint32_t max_qid : {0u, 129u}) {
        dg.max_qid = max_qid;
        ModuleLog::get().clear();
        EXPECT_EQ(get_nvmeq(&dg), nullptr);
        EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, "[DG0] Invalid max_qid: " + std::to_string(max_qid) + "\n"}}));
    }
}

TEST_F(NvmeqTest, InitialisationAndReset)
{
    take_over(3, 1, 2);
    qorin_nvmeq& q = dg.nvmeqs[2];
    EXPECT_EQ(q.depth, 512);
    EXPECT_EQ(q.sqes, 6);
    EXPECT_EQ(q.owner_lcore, -1);
    EXPECT_EQ(q.node, -1);
    EXPECT_EQ(q.sq, qorin_vaddrs.dg_sqs[2]);
    EXPECT_EQ(q.cq, qorin_vaddrs.dg_cqs[1][2]);  // the CQ set of the controller's socket
    // SQ tail doorbell of qid 3 at 3 x stride x 8 bytes; the CQ head doorbell stride x 4 after it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q.sq_db), reinterpret_cast<uintptr_t>(dg.dbs) + 3 * 2 * 8);
    EXPECT_EQ(q.trackers[511].command_id, 511);

    q.sq_head = 7;
    q.sq_tail_db = 9;
    q.cq_head = 300;
    q.phase = 0x80;
    q.sq_state = 0x0005000500000001ull;
    q.inflight = 4;
    ASSERT_EQ(qorin_dg_reset_queue(&q), 0);
    EXPECT_EQ(q.sq_head, 0);
    EXPECT_EQ(q.sq_tail_db, 0);
    EXPECT_EQ(q.cq_head, 0);
    EXPECT_EQ(q.phase, 1);
    EXPECT_EQ(q.sq_state, 0u);
    EXPECT_EQ(q.inflight, 4u);  // counters stay: the server resets only drained queues
    uint16_t first, last;
    EXPECT_EQ(qorin_process_cq(&q, &first, &last, -1), 0);  // a fresh CQ holds nothing new
}

TEST_F(NvmeqTest, RefusedQueues)
{
    take_over(1);
    struct Case {
        const char* name;
        int32_t ctlr;
        uint16_t qid;
        int fail_allocs_after;
        std::string message;
    } cases[] = {
        {"controller 2", 2, 1, -1, "[DG0/Q1] Invalid ctlr_id: 2\n"},
        {"controller -1", -1, 1, -1, "[DG0/Q1] Invalid ctlr_id: -1\n"},
        {"queue id 0", 0, 0, -1, "[DG0/Q0] Invalid qid: 0\n"},
        {"no tracker pool", 0, 2, 0, "[DG0/Q2] failed to create tracker pool for nvmeq\n"},
        {"queue id beyond the tables", 0, 129, -1, "[DG0] Invalid queue Q129\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dg.ctlr_id = c.ctlr;
        qorin_nvmeq& q = dg.nvmeqs[1];
        q.dg = &dg;
        q.qid = c.qid;
        ModuleLog::get().clear();
        sim_spdk_fail_allocs_after(c.fail_allocs_after);
        EXPECT_EQ(qorin_dg_init_queue(&q), -1);
        sim_spdk_fail_allocs_after(-1);
        EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, c.message}}));
        if (c.fail_allocs_after >= 0) {
            EXPECT_EQ(acquire_tracker(&q), nullptr);
        }
        if (q.tracker_pool != nullptr)
            qorin_dg_cleanup_queue(&q);
        if (c.ctlr != 0 || c.qid == 0) {
            ModuleLog::get().clear();
            EXPECT_EQ(qorin_dg_reset_queue(&q), -1);
            EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, c.message}}));
        }
    }
}

// A CQ of 512 entries in plain memory.
struct CqFixture {
    CqFixture()
    {
        q = std::make_unique<qorin_nvmeq>();
        q->cq = entries;
        q->depth = 512;
        q->phase = 1;
    }
    // Posts the entry at `index` with the given phase tag and command id.
    void post(uint16_t index, uint16_t tag, uint16_t cid)
    {
        entries[index].cid = cid;
        entries[index].status = static_cast<uint16_t>(0x4000 | tag);
    }
    qorin_nvme_cpl entries[512] = {};
    std::unique_ptr<qorin_nvmeq> q;
};

TEST(NvmeqCq, StaleTagLeavesEverything)
{
    CqFixture f;
    f.q->cq_head = 5;
    f.post(5, 0, 1);  // last pass's entry
    uint16_t first = 99, last = 99;
    EXPECT_EQ(qorin_process_cq(f.q.get(), &first, &last, -1), 0);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 5);
    EXPECT_EQ(f.q->cq_head, 5);
    EXPECT_EQ(f.q->phase, 1);
}

TEST(NvmeqCq, WalkAcrossTheEnd)
{
    CqFixture f;
    for (uint16_t i = 0; i < 512; ++i)
        f.post(i, 1, 0);  // every entry written in the first pass
    f.q->cq_head = 510;
    f.post(510, 1, 10);
    f.post(511, 1, 11);
    f.post(0, 0, 12);  // the next pass carries tag 0
    f.post(1, 0, 13);
    f.post(2, 1, 14);  // still the previous pass's
    uint16_t first, last;
    EXPECT_EQ(qorin_process_cq(f.q.get(), &first, &last, -1), 4);
    EXPECT_EQ(first, 510);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(f.q->cq_head, 2);
    EXPECT_EQ(f.q->phase, 0x80);  // expected tag 0, walk under way

    // The next walk expects tag 0 from entry 2 on.
    f.post(2, 0, 15);
    EXPECT_EQ(qorin_process_cq(f.q.get(), &first, &last, 15), 1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 3);
}

TEST(NvmeqCq, CountByCommandId)
{
    const uint16_t cids[] = {7, 9, 7, 300};
    for (int id : {7, 9, 300, 8, -1}) {
        CqFixture f;
        for (uint16_t i = 0; i < 4; ++i)
            f.post(i, 1, cids[i]);
        uint16_t first, last;
        int expected = id == -1 ? 4 : static_cast<int>(std::count(std::begin(cids), std::end(cids), id));
        EXPECT_EQ(qorin_process_cq(f.q.get(), &first, &last, id), expected) << id;
        EXPECT_EQ(last, 4);
        EXPECT_EQ(f.q->phase, 0x81);
    }
}

TEST_F(NvmeqTest, Trackers)
{
    take_over(1);
    run_on_core(0);
    qorin_nvmeq* q = get_nvmeq(&dg);
    std::vector<qorin_tracker*> taken;
    std::set<uint16_t> ids;
    for (int k = 0; k < 512; ++k) {
        qorin_tracker* t = acquire_tracker(q);
        ASSERT_NE(t, nullptr) << k;
        EXPECT_EQ(t, &q->trackers[t->command_id]);
        EXPECT_EQ(t->nvmeq, q);
        ids.insert(t->command_id);
        taken.push_back(t);
    }
    EXPECT_EQ(ids.size(), 512u);
    EXPECT_EQ(acquire_tracker(q), nullptr);

    // A released tracker comes back zeroed, with its buffers in the node's pool.
    qorin_tracker* t = &q->trackers[100];
    qorin_io io{};
    io.num_blocks = 2;
    load_command(t, &io);
    EXPECT_NE(t->prp_list_phys, 0u);
    t->cmd.opc = 0x02;
    t->cmd.prp1 = 0x1234;
    release_tracker(t);
    EXPECT_EQ(t->nvmeq, nullptr);
    EXPECT_EQ(t->prp_list, nullptr);
    EXPECT_EQ(t->prp_list_phys, 0u);
    EXPECT_EQ(t->dma_buffers, nullptr);
    EXPECT_EQ(t->io, nullptr);
    EXPECT_EQ(t->command_id, 100);
    const qorin_nvme_cmd zero{};
    EXPECT_EQ(std::memcmp(&t->cmd, &zero, sizeof(zero)), 0);
    EXPECT_TRUE(dma_pools_full());

    qorin_tracker* again = acquire_tracker(q);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->command_id, 100);
    for (qorin_tracker* each : taken)
        release_tracker(each);
}

// At hand-over, commands still in flight give their DMA buffers back, and the trackers' pool goes.
TEST_F(NvmeqTest, CleanUpReturnsEveryDmaPage)
{
    take_over(2);
    const long allocations = sim_spdk_counts().dma_allocations;
    qorin_io io{};
    io.num_blocks = 3;
    for (int qi = 0; qi < 2; ++qi) {
        run_on_core(qi == 0 ? 0 : 3);
        qorin_nvmeq* q = get_nvmeq(&dg);
        ASSERT_EQ(q, &dg.nvmeqs[qi]);
        load_command(acquire_tracker(q), &io);
        acquire_tracker(q);  // a tracker without buffers
    }
    EXPECT_FALSE(dma_pools_full());
    ModuleLog::get().clear();
    for (int qi = 0; qi < 2; ++qi) {
        qorin_dg_cleanup_queue(&dg.nvmeqs[qi]);
        EXPECT_EQ(dg.nvmeqs[qi].tracker_pool, nullptr);
    }
    EXPECT_TRUE(dma_pools_full());
    EXPECT_TRUE(errors().empty());  // every tracker pool was whole again and freed
    EXPECT_EQ(sim_spdk_counts().dma_allocations, allocations - 2 * 2);
}

// Cores of two nodes share one queue: each command's pages go back to the pool they came from,
// whichever core chose the queue last.
TEST_F(NvmeqTest, PagesReturnToTheirNode)
{
    take_over(1);
    qorin_io io{};
    io.num_blocks = 2;
    qorin_tracker* trackers[2];
    for (int i = 0; i < 2; ++i) {
        run_on_core(i == 0 ? 0 : 2);  // node 0, then node 1
        qorin_nvmeq* q = get_nvmeq(&dg);
        ASSERT_EQ(q, &dg.nvmeqs[0]);
        qorin_tracker* t = acquire_tracker(q);
        EXPECT_EQ(t->node, i);
        load_command(t, &io);
        trackers[i] = t;
    }
    EXPECT_EQ(dg.nvmeqs[0].node, 1);
    for (qorin_tracker* t : trackers)
        release_tracker(t);
    EXPECT_TRUE(dma_pools_full());
    // Every page is back in its own node's pool, where it translates.
    for (int node = 0; node < 2; ++node) {
        uint64_t pages[8];
        ASSERT_EQ(qorin_dma_acquire_bulk(node, 0, 8, pages), 0);
        for (uint64_t p : pages)
            EXPECT_NE(qorin_dmapool_vtophys(node, reinterpret_cast<void*>(p)), 0u);
        qorin_dma_release_bulk(node, 0, 8, pages);
    }
    EXPECT_TRUE(errors().empty());
}

TEST(NvmeqNodes, CoreWithoutNodeUsesTheFirstNumaEntry)
{
    g_dma_pool.node_ids[0] = 3;
    EXPECT_EQ(qorin_dma_node_of(-1), 3);
    EXPECT_EQ(qorin_dma_node_of(1), 1);
    g_dma_pool.node_ids[0] = 0;
    EXPECT_EQ(qorin_queue_choice(5, 2), 1u);
    EXPECT_EQ(qorin_queue_choice(7, 128), 7u);
}

}  // namespace
