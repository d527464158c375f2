// The drive-group module when the core daemon ends without answering (killed) while the member
// drive holds a read it fetched (a stall): the pass-through engine on the simulated machine's one
// drive, the kernel side's epochs in the SPDK page. Nothing the application or the DMA pool gets
// back may change when the member's late read runs; what the engine never took ends at once.
#include "common/kmod/qorin_spdk_page.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"
#include "tests/support/passthrough_engine.h"

#include <vector>

namespace {

constexpr uint64_t VD_BLOCKS = 256;
constexpr int SOCKET = 1;
constexpr uint8_t WRITTEN = 0x5a;  // the block's data on the drive
constexpr uint8_t REUSED = 0x11;   // what the application or the pool's next user puts in its memory

class CoreEndTest : public DataPathTest {
protected:
    void SetUp() override {}

    void bring_up(uint16_t flags)
    {
        machine.drives_config.drives = 1;
        machine.config.gpu_pgnr = 64;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}}), 0);
        ASSERT_EQ(machine.hand_over(0, 0), 0);
        ASSERT_EQ(machine.bring_up_dg(0, 0, VD_BLOCKS, 0, SOCKET), 0);
        PassthroughEngineConfig ec;
        ec.socket = SOCKET;
        ec.queues = 1;
        ec.pd_doorbells = machine.bar0_doorbells(0);
        engine = std::make_unique<PassthroughEngine>(machine.arena(), ec);
        engine->start();
        describe_dg(0, 1, flags, {VD_BLOCKS}).ctlr_socket_idx = SOCKET;
        // The core runs, told to use the member (PD instance 0), as the daemon publishes it.
        machine.arena().core_device_opened(0);
        qorin_spdk_set_dg_member_insts(page(), 0, 1u << 0);
        ASSERT_EQ(take_over(0), 0);
        user = &open("qdg0n1", init);

        uint8_t* data = dma(1);
        std::memset(data, WRITTEN, 4096);
        IoResult* w = result();
        ASSERT_EQ(write(*user, data, 0, 1, w), 0);
        ASSERT_TRUE(poll_until([&] { return w->done(); }));
        ASSERT_EQ(w->status, SPDK_BDEV_IO_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        machine.drives->drive(0).faults().stall(false);
        DataPathTest::TearDown();
        engine.reset();
    }

    bool poll_until(const std::function<bool()>& done)
    {
        return wait_until([&] {
            settle();
            return done();
        });
    }

    // A read of block 0 that the member holds, stalled.
    IoResult* read_held_by_member(uint8_t* buf)
    {
        NvmeQueueController& mq = *machine.drives->queues(0);
        machine.drives->drive(0).faults().stall(true);
        const uint64_t held = mq.paused();
        IoResult* r = result();
        EXPECT_EQ(read(*user, buf, 0, 1, r), 0);
        EXPECT_TRUE(poll_until([&] { return mq.paused() > held; })) << "the read is held in the member";
        return r;
    }

    // The core ends as a killed one does: its engine stops where it is, its control device closes.
    void kill_core()
    {
        engine->kill();
        machine.arena().core_device_closed(0);
    }

    void daemon_gone()
    {
        qorin_note_server_gone();
        g_qorinserver_pid = -1;
    }

    // Every page free in the DMA pools now, taken and filled as their next user would.
    struct Taken {
        int node;
        uint32_t dg;
        std::vector<uint64_t> pages;
    };
    std::vector<Taken> take_free_pages()
    {
        std::vector<Taken> out;
        for (int n = 0; n < 2; ++n)
            for (uint32_t dg = 0; dg < QORIN_DMA_POOL_DGS; ++dg) {
                Taken t{n, dg,
                        std::vector<uint64_t>(static_cast<size_t>(
                            __atomic_load_n(&g_dma_mempools[n][dg]->free, __ATOMIC_ACQUIRE)))};
                if (t.pages.empty())
                    continue;
                EXPECT_EQ(qorin_dma_acquire_bulk(n, dg, static_cast<uint32_t>(t.pages.size()), t.pages.data()), 0);
                for (uint64_t p : t.pages)
                    std::memset(reinterpret_cast<void*>(p), REUSED, 4096);
                out.push_back(std::move(t));
            }
        return out;
    }
    static size_t changed(const std::vector<Taken>& taken)
    {
        size_t n = 0;
        for (const Taken& t : taken)
            for (uint64_t p : t.pages)
                n += std::memcmp(reinterpret_cast<void*>(p), std::vector<uint8_t>(4096, REUSED).data(), 4096) != 0;
        return n;
    }
    static void give_back(const std::vector<Taken>& taken)
    {
        for (const Taken& t : taken)
            qorin_dma_release_bulk(t.node, t.dg, static_cast<uint32_t>(t.pages.size()), t.pages.data());
    }

    // The stall ends and the member runs the read the dead engine left in it.
    void release_stall()
    {
        NvmeQueueController& mq = *machine.drives->queues(0);
        const uint64_t ran = mq.executed();
        machine.drives->drive(0).faults().stall(false);
        EXPECT_TRUE(poll_until([&] { return mq.executed() > ran; })) << "the late read ran";
        settle();
    }

    // The member stops (the next daemon's start hands it back, or a reset): what waited for it ends.
    void stop_member() { ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0); }

    std::unique_ptr<PassthroughEngine> engine;
    VdUser* user = nullptr;
};

struct HeldCase {
    const char* name;
    uint16_t flags;  // the parity flag: reads go through pool pages
};

class CoreEndHeldReadTest : public CoreEndTest, public testing::WithParamInterface<HeldCase> {};

// The daemon gone, the core killed: a zero-copy read stays the module's until the member stopped,
// so the application never reuses a buffer the member writes into; a read through pool pages ends
// ABORTED at once (its data would have been copied out) but its pages stay out of the pool.
TEST_P(CoreEndHeldReadTest, NothingGivenBackChangesWhenTheMembersLateReadRuns)
{
    const bool zero_copy = GetParam().flags == 0;
    bring_up(GetParam().flags);
    uint8_t* buf = dma(1);
    std::memset(buf, 0, 4096);
    IoResult* r = read_held_by_member(buf);
    daemon_gone();
    kill_core();
    settle();
    if (zero_copy) {
        EXPECT_FALSE(r->done()) << "the member may still write into the application's buffer";
    } else {
        ASSERT_TRUE(poll_until([&] { return r->done(); }));
        EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_ABORTED);
    }
    if (r->done())
        std::memset(buf, REUSED, 4096);
    std::vector<Taken> taken = take_free_pages();
    release_stall();
    EXPECT_EQ(changed(taken), 0u) << "the late read landed in a page the pool gave out";
    if (r->done()) {
        EXPECT_EQ(buf[0], REUSED) << "the late read landed in the application's buffer";
    }
    give_back(taken);

    stop_member();
    EXPECT_TRUE(poll_until([&] { return r->done() && pools_full(0); }));
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_ABORTED);
}

INSTANTIATE_TEST_SUITE_P(Reads, CoreEndHeldReadTest,
                         testing::Values(HeldCase{"ZeroCopy", 0}, HeldCase{"PoolPages", SPDK_DG_FLAG_PARITY}),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The engine stops fetching when it stops: a read it never took reached no member and ends at once,
// with its tracker, though the member runs on and nothing stops it while the daemon is gone.
TEST_F(CoreEndTest, AReadTheEngineNeverTookEndsAtOnce)
{
    bring_up(0);
    engine->pause();
    uint8_t* buf = dma(1);
    IoResult* r = result();
    ASSERT_EQ(read(*user, buf, 0, 1, r), 0);
    settle();
    daemon_gone();
    kill_core();
    EXPECT_TRUE(poll_until([&] { return r->done(); }));
    EXPECT_EQ(r->status, SPDK_BDEV_IO_STATUS_ABORTED);
    EXPECT_TRUE(pools_full(0));
    EXPECT_EQ(machine.arena().pd_queue_epoch(0) & 1, 1u) << "the member still runs";
}

// The daemon runs and takes the group's commands back from its killed core (REQUEUE): the read's
// pool pages stay out of the pool until the member stopped; the read goes out again after that.
TEST_F(CoreEndTest, ARequeueFromAKilledCoreKeepsPoolPagesUntilTheMemberStopped)
{
    bring_up(SPDK_DG_FLAG_PARITY);
    uint8_t* buf = dma(1);
    std::memset(buf, 0, 4096);
    IoResult* r = read_held_by_member(buf);
    kill_core();
    ASSERT_TRUE(daemon->pause(0));
    tick_until([&] { return daemon->answered(0); });
    ASSERT_TRUE(daemon->requeue(0));
    tick_until([&] { return daemon->answered(0); });
    EXPECT_EQ(daemon->answer_status(0), 0);
    std::vector<Taken> taken = take_free_pages();
    release_stall();
    EXPECT_EQ(changed(taken), 0u) << "the late read landed in a page the pool gave out";
    give_back(taken);
    EXPECT_FALSE(pools_full(0)) << "the read's page waits for the member";
    stop_member();
    settle();
    EXPECT_TRUE(pools_full(0));
    EXPECT_FALSE(r->done()) << "the read waits for its retry, after the group's resume";
    daemon_gone();
    EXPECT_TRUE(poll_until([&] { return r->done(); }));
}

}  // namespace
