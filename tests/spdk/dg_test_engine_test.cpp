// The test engine that plays the GPU engine on drive-group queues, driven by a host queue of the
// test's own: data through PRP entries and lists, completions with phase tags and exact SQ heads,
// a full CQ, held completions, chosen statuses and the restart of a reset.
#include "tests/support/dg_test_engine.h"
#include "tests/support/sim_machine.h"

#include <set>

namespace {

// The tests play both ends of one NVMe queue pair in shared arena memory: the host queue submits,
// step() lets the engine take commands and post completions, and reap() collects them. The engine
// moves when step() is called, so the order of these calls decides what each check sees. Group and
// CQ row must be the same for the host queue and the engine, or the two would look at different
// memory.
constexpr int DG = 2;
constexpr int ROW = 1;

class DgTestEngineTest : public SimMachineTest {
protected:
    // The simulation has to start first, because the queue addresses and the page pool come from
    // its arena.
    void SetUp() override
    {
        KmodSimConfig config = machine.config;
        config.numa_nodes = 2;
        ASSERT_TRUE(machine.start_sim(config));
        KmodArena& a = machine.arena();
        // One index selects both the SQ and the CQ of queue 1, the number the completions carry as
        // their sqid.
        const int i = qorin_dg_queue_index(DG, 1);
        host =
            NvmeHostQueue(a.at(a.mem_addrs().dg_sqs[i], QORIN_SQ_LEN), a.at(a.mem_addrs().dg_cqs[ROW][i], QORIN_CQ_LEN),
                          reinterpret_cast<uint32_t*>(a.at(a.mem_addrs().dg_dbs[DG], 4096)), 1);
        // Namespaces 1 and 3 have 64 blocks each; leaving out 2 gives the tests an unknown
        // namespace between two valid ones.
        engine = std::make_unique<DgTestEngine>(a, DgTestEngineConfig{DG, ROW, 1, 1, {{1, 64}, {3, 64}}});
        pages = std::make_unique<ArenaPages>(a, a.dma_pool().kern_page_base[0], a.dma_pool().kern_pgnr);
    }

    // Takes every new completion.
    std::vector<NvmeCqe> reap(bool ack = true)
    {
        std::vector<NvmeCqe> out;
        // The limit is far above the queue's 512 entries, so one call drains it. With ack false
        // the engine is not told of the new head and still counts the entries as occupied.
        host.reap([&](const NvmeCqe& c) { out.push_back(c); }, 1 << 30, ack);
        return out;
    }

    NvmeHostQueue host;
    std::unique_ptr<DgTestEngine> engine;
    std::unique_ptr<ArenaPages> pages;
};

// Page k of a command: PRP entry 1, entry 2, or entry k - 1 of a list.
TEST_F(DgTestEngineTest, DataThroughPrpEntriesAndLists)
{
    struct Case {
        // One and two blocks fit in the two PRP entries of the command; three and nine need a
        // list.
        uint32_t blocks;
        bool list;
    } cases[] = {{1, false}, {2, false}, {3, true}, {9, true}};
    uint16_t cid = 0;
    for (const Case& c : cases) {
        std::vector<qorin_addr_t> data;
        for (uint32_t k = 0; k < c.blocks; ++k) {
            data.push_back(pages->take());
            // The fill byte differs for each page and each case: three blocks give 0x30, 0x31 and
            // 0x32. A swapped page or data left from an earlier case at the same LBA therefore
            // shows.
            std::memset(pages->host(data.back()), static_cast<int>(0x10 * c.blocks + k), 4096);
        }
        qorin_addr_t list = 0;
        // PRP entry 2 is unused for one block, the second page for two, and the address of the
        // list beyond that.
        uint64_t prp2 = c.blocks == 2 ? data[1] : 0;
        if (c.list) {
            list = pages->take();
            auto* entries = reinterpret_cast<uint64_t*>(pages->host(list));
            for (uint32_t k = 1; k < c.blocks; ++k)
                entries[k - 1] = data[k];
            prp2 = list;
        }
        const uint64_t lba = 10;
        ASSERT_TRUE(host.submit(NvmeSqe::io(0x01, cid, 3, lba, c.blocks, data[0], prp2)));
        EXPECT_EQ(engine->step(), 1);
        auto done = reap();
        ASSERT_EQ(done.size(), 1u);
        // Bit 0 of the status word is the phase tag, so the shift leaves only the status itself,
        // zero for success.
        EXPECT_EQ(done[0].status >> 1, 0) << c.blocks;
        // The id advances here and again at the read, so the first case uses 0 and 1, the second 2
        // and 3.
        EXPECT_EQ(done[0].cid, cid++);
        // The last byte of each block shows that the whole page was transferred, not just its
        // start.
        for (uint32_t k = 0; k < c.blocks; ++k)
            EXPECT_EQ(engine->block(3, lba + k)[4095], static_cast<uint8_t>(0x10 * c.blocks + k))
                << c.blocks << " " << k;
        EXPECT_EQ(engine->block(1, lba)[0], 0) << "namespaces are apart";
        // Read back into cleared pages.
        for (qorin_addr_t p : data)
            std::memset(pages->host(p), 0, 4096);
        ASSERT_TRUE(host.submit(NvmeSqe::io(0x02, cid++, 3, lba, c.blocks, data[0], prp2)));
        engine->step();
        ASSERT_EQ(reap().size(), 1u);
        for (uint32_t k = 0; k < c.blocks; ++k)
            EXPECT_EQ(pages->host(data[k])[7], static_cast<uint8_t>(0x10 * c.blocks + k)) << c.blocks << " " << k;
        for (qorin_addr_t p : data)
            pages->give(p);
        if (list != 0)
            pages->give(list);
    }
    // Outside the namespace, an unknown namespace, an unknown opcode.
    const qorin_addr_t p = pages->take();
    // Valid blocks are 0 to 63, so LBA 64 is the first one outside. Each of the three commands
    // breaks one rule only, which ties each status code to its cause: LBA out of range, invalid
    // namespace, invalid opcode.
    host.submit(NvmeSqe::io(0x02, 100, 3, 64, 1, p, 0));
    host.submit(NvmeSqe::io(0x02, 101, 2, 0, 1, p, 0));
    host.submit(NvmeSqe::io(0x7f, 102, 3, 0, 1, p, 0));
    engine->step();
    auto done = reap();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].code(), 0x80);
    EXPECT_EQ(done[1].code(), 0x0b);
    EXPECT_EQ(done[2].code(), 0x01);
}

// With 512 entries, 514 commands go once round the queue and two entries into the second pass,
// where the inverted phase tells new entries from old ones.
TEST_F(DgTestEngineTest, PhaseTagWrapsWithExactSqHeads)
{
    // Flushes one at a time: every entry of the first pass carries phase 1, the next pass phase 0.
    for (uint32_t n = 0; n < 514; ++n) {
        ASSERT_TRUE(host.submit(NvmeSqe::io(0x00, static_cast<uint16_t>(n), 1, 0, 1, 0, 0)));
        ASSERT_EQ(engine->step(), 1);
        const uint32_t index = n % 512;
        // Peeking reads the raw entry before reap() consumes it.
        const NvmeCqe c = host.peek(index);
        EXPECT_EQ(c.status & 1, n < 512 ? 1 : 0) << n;
        EXPECT_EQ(c.cid, n);
        EXPECT_EQ(c.sqid, 1);
        // The head names the next entry to take, so command 511 reports 0.
        EXPECT_EQ(c.sqhd, (n + 1) % 512) << n;
        // Reaping each time moves the CQ head along, so the queue cannot fill during the test.
        ASSERT_EQ(reap().size(), 1u) << n;
    }
    // 514 completions leave the tail at 514 - 512 = 2, in the pass that writes phase 0.
    EXPECT_EQ(engine->phase(1), 0);
    EXPECT_EQ(engine->cq_tail(1), 2);
}

TEST_F(DgTestEngineTest, FullCqHoldsCompletionsUntilTheHeadMoves)
{
    // Submitting without ringing lets one doorbell write hand over the whole batch. At most 300
    // commands are outstanding, which fits the 512-entry SQ.
    for (uint16_t n = 0; n < 300; ++n)
        host.submit(NvmeSqe::io(0x00, n, 1, 0, 1, 0, 0), false);
    host.ring();
    engine->step();
    // Taken without telling the engine: its CQ fills up behind the old head.
    ASSERT_EQ(reap(false).size(), 300u);
    for (uint16_t n = 300; n < 600; ++n)
        host.submit(NvmeSqe::io(0x00, n, 1, 0, 1, 0, 0), false);
    host.ring();
    // The return value counts commands taken, not completions posted. All 300 are taken, but from
    // tail 300 only entries 300 to 510 can be written, 211 in all, which leaves 89 waiting. Entry
    // 511 stays free because a tail that caught up with the head at 0 would look like an empty
    // queue.
    EXPECT_EQ(engine->step(), 300);
    EXPECT_EQ(engine->cq_tail(1), 511);
    EXPECT_EQ(engine->waiting(1), 89u);
    EXPECT_EQ(host.peek(511).status & 1, 0) << "entry 511 stays unwritten";
    EXPECT_EQ(engine->step(), 0);
    EXPECT_EQ(engine->waiting(1), 89u);
    // The head moves to 300, so the next step can post the 89 into entry 511 and then 0 to 87,
    // across the wrap.
    host.ack_head();
    engine->step();
    EXPECT_EQ(engine->waiting(1), 0u);
    std::set<uint16_t> cids;
    for (const NvmeCqe& c : reap())
        cids.insert(c.cid);
    // 300 distinct ids between 300 and 599 mean that no completion was lost while waiting.
    EXPECT_EQ(cids.size(), 300u);
    EXPECT_EQ(*cids.begin(), 300);
    EXPECT_EQ(*cids.rbegin(), 599);
}

TEST_F(DgTestEngineTest, HeldCompletionsChosenStatusesAndReset)
{
    engine->hold(true);
    // The callback picks the status for each command: id 2 gets status code 4 with retry delay 1
    // and do-not-retry, others keep the default success. dw0 is set afterwards for both, so it
    // also identifies the command.
    engine->set_status([](const DgEngineCommand& c) {
        DgEngineStatus s;
        if (c.sqe.cid() == 2)
            s = DgEngineStatus{4, 0, 1, false, true, 0};
        s.dw0 = 0x1000u + c.sqe.cid();
        return s;
    });
    const qorin_addr_t p = pages->take();
    std::memset(pages->host(p), 0x5a, 4096);
    // Both writes use the same page, so block 6 would hold 0x5a too if the failing command had
    // been executed.
    host.submit(NvmeSqe::io(0x01, 1, 1, 5, 1, p, 0));
    host.submit(NvmeSqe::io(0x01, 2, 1, 6, 1, p, 0));
    EXPECT_EQ(engine->step(), 2);
    EXPECT_EQ(engine->waiting(1), 2u);
    EXPECT_TRUE(reap().empty());
    engine->hold(false);
    // No new command is taken, yet this step posts the two held completions.
    EXPECT_EQ(engine->step(), 0);
    auto done = reap();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, 0x0001);
    EXPECT_EQ(done[0].cdw0, 0x1001u);
    // Both commands were taken before either completion was posted, yet the first reports head 1,
    // not 2: the head belongs to the command, not to the moment of posting.
    EXPECT_EQ(done[0].sqhd, 1);
    EXPECT_EQ(done[1].sc(), 4);
    EXPECT_EQ(done[1].crd(), 1u);
    EXPECT_TRUE(done[1].dnr());
    EXPECT_EQ(done[1].cdw0, 0x1002u);
    EXPECT_EQ(done[1].sqhd, 2);
    EXPECT_EQ(engine->block(1, 5)[0], 0x5a);
    EXPECT_EQ(engine->block(1, 6)[0], 0) << "a failed command is not executed";
    ASSERT_EQ(engine->taken().size(), 2u);
    EXPECT_EQ(engine->taken()[1].index, 1);

    // SQ head and CQ tail go from 2 back to 0, and the phase is 1 as for a first pass. The host
    // queue is not reset here and keeps its old positions.
    engine->reset();
    EXPECT_EQ(engine->sq_head(1), 0);
    EXPECT_EQ(engine->cq_tail(1), 0);
    EXPECT_EQ(engine->phase(1), 1);
}

}  // namespace
