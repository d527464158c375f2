// The drive-group module with the management daemon gone while the GPU RAID engine (CPU backend, in
// this process) drains a RAID 5 group of three drives, on one clock moved a second at a time with
// the engine's timer: the core stops as it does when its daemon is gone, and its engine waits for
// slow members up to its member time-out and its judgement of a lost path. Every read the engine
// answers meanwhile ends with its data: the module aborts nothing while the core runs. A read the
// engine gives up on a hung member waits until that member has stopped.
#include "sim/cuda/sim_cuda_control.h"
#include "tests/core/engine_status_vars.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"
#include "tests/support/sim_engine_machine.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr uint64_t READS = 12;  // rows 0-5: each member holds four of these blocks

struct DrainCase {
    const char* name;
    uint64_t pd_timeout_sec;
    int hung;          // a member that fetches and runs nothing (-1: none)
    int slow;          // a member whose answers come late
    uint32_t slow_ms;
};

class EngineDrainTest : public DataPathTestOn<SimEngineMachine>, public testing::WithParamInterface<DrainCase> {
protected:
    void SetUp() override
    {
        machine.drives_config.drives = 3;
        machine.config.dg_queues = 1;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_EQ(boot(SimSpdkMode::deterministic, {{0, 0}}, [&] { bring_up(); }), 0);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(take_over(0), 0);
        user = &open("qdg0n1", init);
    }

    void bring_up()
    {
        ASSERT_TRUE(machine.start_core(5, GetParam().pd_timeout_sec));
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        g.drives = {0, 1, 2};
        g.stripes = 256;
        g.kernel_vds = false;
        ASSERT_EQ(machine.bring_up(g), 0);
        spdk_dg_info& info = describe_dg(0, 1, SPDK_DG_FLAG_PARITY | SPDK_DG_FLAG_OPTIMAL, {g.stripes * 2});
        info.raid_mode = qrapi::DGM_RAID5;
        info.ctlr_socket_idx = static_cast<uint16_t>(machine.core->gdev->socket_idx);
    }

    // Polls the module until `done` holds (the engine answers from its own threads).
    bool poll_until(const std::function<bool()>& done)
    {
        return wait_until([&] {
            settle();
            return done();
        });
    }

    VdUser* user = nullptr;
};

TEST_P(EngineDrainTest, EveryReadTheEngineAnswersWhileItsCoreStopsEndsWithItsData)
{
    const DrainCase& k = GetParam();
    uint8_t* data = dma(READS);
    const std::vector<uint8_t> pattern = random_pattern(READS * 4096, 40);
    std::memcpy(data, pattern.data(), pattern.size());
    IoResult* w = result();
    ASSERT_EQ(write(*user, data, 0, READS, w), 0);
    ASSERT_TRUE(poll_until([&] { return w->done(); }));
    ASSERT_EQ(w->status, SPDK_BDEV_IO_STATUS_SUCCESS);

    for (size_t d = 0; d < 3; ++d)
        machine.drives->drive(d).faults().set_clock(SimEngineMachine::shared_clock_now);
    if (k.hung >= 0)
        machine.drives->drive(static_cast<size_t>(k.hung)).faults().stall(true);
    machine.drives->drive(static_cast<size_t>(k.slow)).faults().delay_completions(k.slow_ms);
    std::vector<uint8_t*> back;
    std::vector<IoResult*> reads;
    for (uint64_t b = 0; b < READS; ++b) {
        back.push_back(dma(1));
        reads.push_back(result());
        ASSERT_EQ(read(*user, back.back(), b, 1, reads.back()), 0);
    }
    // The engine has every read: answered, or holding its command.
    ASSERT_TRUE(poll_until([&] {
        uint64_t taken = std::atomic_ref<uint32_t>(rcmd_pool_used).load();
        for (IoResult* r : reads)
            taken += r->done();
        return taken == READS;
    }));

    // The daemon is gone; its core stops within a second, draining first.
    qorin_note_server_gone();
    g_qorinserver_pid = -1;
    std::atomic<bool> ended{false};
    std::thread stop([&] {
        machine.end_core();
        ended = true;
    });
    int seconds = 0, last = 0;
    size_t done = 0;
    for (; !ended.load() && seconds < 150; ++seconds) {
        EXPECT_TRUE(machine.tick_second([&] { return ended.load(); })) << "second " << seconds;
        settle();
        size_t now_done = 0;
        for (IoResult* r : reads)
            now_done += r->done();
        if (now_done > done)
            last = seconds + 1;
        done = now_done;
    }
    stop.join();
    settle();
    // Every read ended by then got its data.
    std::vector<bool> ended_early(READS);
    size_t held = 0;
    for (uint64_t b = 0; b < READS; ++b) {
        SCOPED_TRACE(b);
        ended_early[b] = reads[b]->done();
        held += !ended_early[b];
        if (!ended_early[b])
            continue;
        EXPECT_EQ(reads[b]->status, SPDK_BDEV_IO_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(back[b], pattern.data() + b * 4096, 4096), 0);
    }
    std::printf("[ MEASURE  ] the last read ended %d s after the daemon's end; the core ended after %d s; %zu "
                "reads wait for the hung member's stop\n",
                last, seconds, held);
    if (k.hung < 0) {
        EXPECT_EQ(held, 0u);
    } else {
        // The engine answered the hung member's reads "retry with pool pages", naming the member
        // in dword 1: they wait, since it may still write into the application's buffers, until a
        // restarted daemon resets it. Then they end ABORTED, as nothing sends a retry any more.
        EXPECT_EQ(held, READS / 3);
        ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, machine.instance(static_cast<size_t>(k.hung))), 0);
        EXPECT_TRUE(poll_until([&] {
            for (IoResult* r : reads)
                if (!r->done())
                    return false;
            return true;
        }));
        for (uint64_t b = 0; b < READS; ++b) {
            SCOPED_TRACE(b);
            EXPECT_EQ(reads[b]->calls, 1);
            if (!ended_early[b]) {
                EXPECT_EQ(reads[b]->status, SPDK_BDEV_IO_STATUS_ABORTED);
            }
        }
    }
    machine.drives->drive(static_cast<size_t>(k.slow)).faults().delay_completions(0);
    if (k.hung >= 0)
        machine.drives->drive(static_cast<size_t>(k.hung)).faults().stall(false);
}

INSTANTIATE_TEST_SUITE_P(
    Drains, EngineDrainTest,
    testing::Values(DrainCase{"SixtySecondTimeOutWithASlowMember", 60, -1, 1, 40000},
                    DrainCase{"ThirtySecondTimeOutWithAHungAndATwentySecondMember", 30, 0, 1, 20000}),
    [](const testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

}  // namespace
