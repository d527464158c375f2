// The drive-group module end to end on the simulated machine: emulated drives behind the kernel-
// module stand-in, a drive group brought up there as the management daemon does it, the pass-
// through engine serving the group's queues, the daemon's side of the SPDK page doing the kernel
// half of each queue change, and the stand-in application on four reactor cores serving JSON-RPC on
// its socket. The verify workload checks every block it wrote.
#include "tests/spdk/bdev_qorin/bdev_qorin_workload_fixture.h"
#include "tests/support/passthrough_engine.h"

namespace {

constexpr uint64_t VD_BLOCKS = 4096;  // 16 MiB per VD, up to three VDs on the one member
constexpr uint16_t QUEUES = 2;        // fewer than the cores: queues are shared
constexpr int SOCKET = 1;             // the controller's CQ row

class MachineIoTest : public WorkloadTestOn<SimMachine> {
protected:
    void SetUp() override { boot_machine(0); }

    void boot_machine(uint16_t flags)
    {
        machine.drives_config.drives = 1;
        machine.config.gpu_pgnr = 64;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_EQ(boot(SimSpdkMode::reactors, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}, nullptr, true), 0);
        ASSERT_EQ(machine.hand_over(0, 0), 0);
        ASSERT_EQ(machine.bring_up_dg(0, 0, 3 * VD_BLOCKS, 0, SOCKET), 0);
        PassthroughEngineConfig ec;
        ec.socket = SOCKET;
        ec.queues = QUEUES;
        ec.pd_doorbells = machine.bar0_doorbells(0);
        ec.vd_base = {{1, 0}, {2, VD_BLOCKS}, {3, 2 * VD_BLOCKS}};
        engine = std::make_unique<PassthroughEngine>(machine.arena(), ec);
        engine->start();
        this->flags = flags;
        describe();
        ASSERT_EQ(client.connect(app_socket), 0);
    }

    void TearDown() override
    {
        WorkloadTestOn::TearDown();
        engine.reset();
    }

    void describe() override
    {
        spdk_dg_info& info = describe_dg(0, QUEUES, flags, {VD_BLOCKS, VD_BLOCKS});
        info.ctlr_socket_idx = SOCKET;
    }

    // A queue change of the daemon's commit on a group the module serves: the controller's engine
    // pauses, the group pauses and its commands are taken back, the kernel resets the group's
    // queues, the module resets its own, the member is reset before the engine resumes, and the
    // group resumes.
    void queue_change()
    {
        engine->pause();
        EXPECT_EQ(op([&] { return daemon->pause(0); }), 0);
        EXPECT_EQ(op([&] { return daemon->requeue(0); }), 0);
        EXPECT_EQ(machine.reset_dg(0, 0, SOCKET), 0);
        EXPECT_EQ(op([&] { return daemon->reset(0); }), 0);
        restart_engine();
        EXPECT_EQ(op([&] { return daemon->resume(0, 1); }), 0);
    }

    // The member reset and the engine's queue descriptors afresh, before the engine resumes.
    void restart_engine()
    {
        EXPECT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0);
        engine->reset_queues();
        engine->resume();
    }

    // What the daemon does around a hand-over, before the group is taken over again: the new owner
    // starts its queues at entry 0, so the kernel and the engine start there too.
    void reset_after_handover() override
    {
        engine->pause();
        EXPECT_EQ(machine.reset_dg(0, 0, SOCKET), 0);
        restart_engine();
    }

    std::unique_ptr<PassthroughEngine> engine;
    uint16_t flags = 0;
};

// Direct data path and bounce pages (the parity flag) alike.
class MachineIoFlagsTest : public MachineIoTest, public testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override { boot_machine(GetParam()); }
};

TEST_P(MachineIoFlagsTest, TakeoverByJsonRpcThenVerifiedIoOnTwoVds)
{
    EXPECT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    EXPECT_TRUE(daemon->took_over(0));
    nlohmann::json bdevs = call("bdev_get_bdevs", "")["result"];
    std::vector<std::string> names;
    for (const auto& b : bdevs)
        names.push_back(b["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"qdg0n1", "qdg0n2"}));

    const uint64_t before = engine->served();
    SimWorkloadResult r;
    ASSERT_EQ(sim_workload_run(verify({"qdg0n1", "qdg0n2"}, 8000), &r), 0);
    expect_clean(r, 8000);
    EXPECT_EQ(r.jobs.size(), 4u);
    // Every I/O went through the engine to the drive; none was served twice.
    EXPECT_EQ(engine->served() - before, r.ios + r.final_ios);
}

INSTANTIATE_TEST_SUITE_P(Paths, MachineIoFlagsTest, testing::Values(uint16_t{0}, uint16_t{SPDK_DG_FLAG_PARITY}),
                         [](const testing::TestParamInfo<uint16_t>& p) { return p.param ? "Bounce" : "Direct"; });

// Reads of 1 MiB at depth 16: each takes 8 of the engine's PRP-list pages, 128 in all, more than its
// pool of 56 holds: the engine leaves commands in the queue until pages come back, and all end well.
TEST_F(MachineIoTest, LargeReadsBeyondTheEnginesListPagesWaitForThem)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    SimWorkloadOptions o;
    o.kind = SimWorkloadKind::randread;
    o.bdevs = {"qdg0n1"};
    o.queue_depth = 4;  // per job, on four cores
    o.io_size = 1u << 20;
    o.ios = 256;
    SimWorkloadResult r;
    ASSERT_EQ(sim_workload_run(o, &r), 0);
    EXPECT_TRUE(r.passed());
    EXPECT_EQ(r.ios, 256u);
}

TEST_F(MachineIoTest, QueueChangesUnderLoadLoseNoIo)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    int changes = 0;
    SimWorkloadResult r = run_with(
        verify({"qdg0n1", "qdg0n2"}, 6000),
        [&] {
            // Each change lands on a workload that made progress since the last one.
            const uint64_t served = engine->served();
            wait_until([&] { return engine->served() >= served + 1500 || done_.load(); });
            queue_change();
            ++changes;
        },
        true);
    expect_clean(r, 6000);
    EXPECT_GE(changes, 2);
    EXPECT_EQ(machine.block->group_resets(0), changes + 1);
}

TEST_F(MachineIoTest, VdAndGroupChangesUnderLoad)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    vd_and_group_changes(VD_BLOCKS, 8000, 2000);
}

// A restarted management daemon: the takeover the module waits for is answered -107 and later
// ones are refused; the application keeps serving JSON-RPC and stops cleanly.
TEST_F(MachineIoTest, RestartedDaemonFailsThePendingTakeover)
{
    daemon->set_answer(0, {0, 0, true});
    EXPECT_EQ(client.send("bdev_qorin_register_dg", R"({"dgid": 0})", ++rpc_id), 0);
    ASSERT_TRUE(wait_until([&] {
        daemon->poll();
        return !daemon->requests().empty();
    }));
    daemon->set_pid(SERVER_PID + 1);
    std::string response;
    ASSERT_TRUE(wait_until([&] { return client.receive(&response, 0) == 0; }));
    EXPECT_EQ(nlohmann::json::parse(response)["error"]["code"], -107);
    EXPECT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["error"]["code"], -107);
    EXPECT_EQ(call("rpc_get_methods", "")["result"].is_array(), true);
    EXPECT_EQ(sim_spdk_counts().bdevs, 0);
}

// A restarted management daemon under load: what the module has out ends ABORTED, new I/O fails,
// and nothing is miscompared.
TEST_F(MachineIoTest, RestartedDaemonAbortsOutstandingIo)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    engine->pause();  // what is submitted stays out
    restart_daemon_under_load();
    engine->resume();
}

}  // namespace
