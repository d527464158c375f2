// The drive-group module end to end on the GPU RAID engine (CPU backend) in this process: a RAID 5
// group over four emulated drives, brought up as the management daemon does it, taken over by
// JSON-RPC and driven by the verify workload from four reactor cores over two shared queues; VD
// and group changes and a restarted daemon under that load.
#include "tests/spdk/bdev_qorin/bdev_qorin_workload_fixture.h"
#include "tests/support/sim_engine_machine.h"

#include <atomic>
#include <thread>

namespace {

constexpr uint16_t QUEUES = 2;  // fewer than the cores: queues are shared
constexpr size_t DRIVES = 4;

class EngineIoTest : public WorkloadTestOn<SimEngineMachine> {
protected:
    void SetUp() override
    {
        machine.drives_config.drives = DRIVES;
        machine.config.dg_queues = QUEUES;
        // The kernel's block layer resets the group's queues for the module; it serves no VD here.
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_EQ(boot(SimSpdkMode::reactors, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}, [&] { bring_up(); }, true), 0);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(client.connect(app_socket), 0);
    }

    // The core and its device, then the group with three VDs of a third of its stripes each; the
    // VDs stay out of the kernel's block layer, the module serves them. The engine knows all three
    // from the start; the record handed to the module names the first two, the third is created
    // later as the daemon's VD creation does it.
    void bring_up()
    {
        ASSERT_TRUE(machine.start_core());
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        for (size_t i = 0; i < DRIVES; ++i)
            g.drives.push_back(i);
        const uint64_t third = machine.drive_blocks / 768 * 256;
        g.stripes = 3 * third;
        g.vds = {{0, {{0, third}}}, {1, {{third, third}}}, {2, {{2 * third, third}}}};
        g.kernel_vds = false;
        ASSERT_EQ(machine.bring_up(g), 0);
        vd_blocks = third * (DRIVES - 1);
        describe();
    }

    // The record the daemon hands over with an accepted takeover of DG 0: two VDs.
    void describe() override
    {
        spdk_dg_info& info = describe_dg(0, QUEUES, flags, {vd_blocks, vd_blocks});
        info.raid_mode = qrapi::DGM_RAID5;
        info.ctlr_socket_idx = static_cast<uint16_t>(machine.core->gdev->socket_idx);
    }

    // The daemon's queue change on a group the module serves: the engine pauses, the module pauses
    // and takes its commands back, the kernel resets the group's queues, the module resets its own,
    // the members are reset and the engine resumes with fresh queues, and the group resumes.
    void queue_change()
    {
        EXPECT_TRUE(machine.launcher_pause().ok());
        EXPECT_EQ(op([&] { return daemon->pause(0); }), 0);
        EXPECT_EQ(op([&] { return daemon->requeue(0); }), 0);
        reset_queues();
        EXPECT_EQ(op([&] { return daemon->reset(0); }), 0);
        resume_engine();
        EXPECT_EQ(op([&] { return daemon->resume(0, 1); }), 0);
    }

    // The kernel's reset of the group's queues, with the engine paused.
    void reset_queues() { EXPECT_EQ(machine.reset_dg(0, 0, machine.core->gdev->socket_idx), 0); }

    // The members reset and the engine resumed on fresh queues.
    void resume_engine()
    {
        for (size_t i = 0; i < DRIVES; ++i)
            EXPECT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, machine.instance(i)), 0);
        EXPECT_TRUE(machine.launcher_resume(machine.resume_info({0}, true)).ok());
    }

    void reset_after_handover() override
    {
        EXPECT_TRUE(machine.launcher_pause().ok());
        reset_queues();
        resume_engine();
    }

    uint16_t flags = SPDK_DG_FLAG_PARITY;
    uint64_t vd_blocks = 0;
};

class EngineIoPathTest : public EngineIoTest, public testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override
    {
        flags = GetParam();
        EngineIoTest::SetUp();
    }
};

// A RAID 5 group carries the parity flag: writes go through bounce pages, as the engine computes
// parity only on pages it reaches; reads too unless the group is optimal, then they go straight to
// the application's buffers. Taken over, it runs verified I/O, and under that load repeated queue
// changes: every I/O ends once and reads back what was written.
TEST_P(EngineIoPathTest, TakeoverByJsonRpcThenVerifiedIoAndQueueChanges)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    ASSERT_TRUE(daemon->took_over(0));

    SimWorkloadResult r;
    ASSERT_EQ(sim_workload_run(verify({"qdg0n1", "qdg0n2"}, 4000), &r), 0);
    expect_clean(r, 4000);
    EXPECT_EQ(r.jobs.size(), 4u);

    // The main phase runs until three queue changes have landed, each with I/O outstanding.
    std::atomic<bool> stop{false};
    SimWorkloadOptions o = verify({"qdg0n1", "qdg0n2"}, ~uint64_t{0});
    o.stop = &stop;
    int rc = -1;
    std::thread t([&] { rc = sim_workload_run(o, &r); });
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait_until([&] { return outstanding() > 0; }));
        queue_change();
    }
    stop = true;
    t.join();
    ASSERT_EQ(rc, 0);
    expect_clean(r, 1);
    EXPECT_EQ(r.jobs.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Paths, EngineIoPathTest,
                         testing::Values(uint16_t{SPDK_DG_FLAG_PARITY}, uint16_t{SPDK_DG_FLAG_PARITY | SPDK_DG_FLAG_OPTIMAL}),
                         [](const testing::TestParamInfo<uint16_t>& p) {
                             return p.param & SPDK_DG_FLAG_OPTIMAL ? "DirectReads" : "Bounce";
                         });

// VD and group changes on a RAID 5 group under verified load.
TEST_F(EngineIoTest, VdAndGroupChangesUnderLoad)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    vd_and_group_changes(vd_blocks, 3000, 1000);
}

// A restarted management daemon with the engine paused under load: what the module has out ends
// ABORTED once the old daemon's core has ended, new I/O fails, nothing is miscompared; a takeover
// waiting for the new daemon is answered -107 and the application keeps serving JSON-RPC.
TEST_F(EngineIoTest, RestartedDaemonAbortsOutstandingIoAndFailsTheTakeover)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    EXPECT_TRUE(machine.launcher_pause().ok());  // what is submitted stays out
    restart_daemon_under_load([&] { machine.end_core(); });
    EXPECT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 1})")["error"]["code"], -107);
    EXPECT_EQ(call("rpc_get_methods", "")["result"].is_array(), true);
}

}  // namespace
