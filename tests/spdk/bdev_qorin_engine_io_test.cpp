// The drive-group module end to end on the GPU RAID engine (CPU backend) in this process: a RAID 5
// group over four emulated drives, brought up as the management daemon does it, taken over by
// JSON-RPC and driven by the verify workload from four reactor cores over two shared queues.
#include "sim/spdk/app/rpc_client.h"
#include "sim/spdk/app/workload.h"
#include "tests/spdk/bdev_qorin_io_fixture.h"
#include "tests/support/sim_engine_machine.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace {

constexpr uint16_t QUEUES = 2;  // fewer than the cores: queues are shared
constexpr size_t DRIVES = 4;

class EngineIoTest : public DataPathTestOn<SimEngineMachine>, public testing::WithParamInterface<uint16_t> {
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

    void TearDown() override
    {
        client.close();
        DataPathTestOn::TearDown();
    }

    // The core and its device, then the group with two VDs of half its stripes each; the VDs stay
    // out of the kernel's block layer, the module serves them.
    void bring_up()
    {
        ASSERT_TRUE(machine.start_core());
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        for (size_t i = 0; i < DRIVES; ++i)
            g.drives.push_back(i);
        const uint64_t half = machine.drive_blocks / 512 * 256;
        g.stripes = 2 * half;
        g.vds = {{0, {{0, half}}}, {1, {{half, half}}}};
        g.kernel_vds = false;
        ASSERT_EQ(machine.bring_up(g), 0);
        const uint64_t vd_blocks = half * (DRIVES - 1);
        spdk_dg_info& info = describe_dg(0, QUEUES, GetParam(), {vd_blocks, vd_blocks});
        info.raid_mode = qrapi::DGM_RAID5;
        info.ctlr_socket_idx = static_cast<uint16_t>(machine.core->gdev->socket_idx);
    }

    // One JSON-RPC call over the application's socket; the daemon's side polls while it waits.
    nlohmann::json call(const std::string& method, const std::string& params)
    {
        EXPECT_EQ(client.send(method, params, ++rpc_id), 0);
        std::string response;
        EXPECT_TRUE(wait_until([&] {
            daemon->poll();
            return client.receive(&response, 0) == 0;
        }));
        return response.empty() ? nlohmann::json() : nlohmann::json::parse(response);
    }

    // Posts one daemon operation and waits for the module's acknowledgement; its status.
    int32_t op(const std::function<bool()>& post)
    {
        EXPECT_TRUE(wait_until(post));
        EXPECT_TRUE(wait_until([&] { return daemon->answered(0); }));
        return daemon->answer_status(0);
    }

    // The daemon's queue change on a group the module serves: the engine pauses, the module pauses
    // and takes its commands back, the kernel resets the group's queues, the module resets its own,
    // the members are reset and the engine resumes with fresh queues, and the group resumes.
    void queue_change()
    {
        EXPECT_TRUE(machine.launcher_pause().ok());
        EXPECT_EQ(op([&] { return daemon->pause(0); }), 0);
        EXPECT_EQ(op([&] { return daemon->requeue(0); }), 0);
        EXPECT_EQ(machine.reset_dg(0, 0, machine.core->gdev->socket_idx), 0);
        EXPECT_EQ(op([&] { return daemon->reset(0); }), 0);
        for (size_t i = 0; i < DRIVES; ++i)
            EXPECT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, machine.instance(i)), 0);
        EXPECT_TRUE(machine.launcher_resume(machine.resume_info({0}, true)).ok());
        EXPECT_EQ(op([&] { return daemon->resume(0, 1); }), 0);
    }

    static SimWorkloadOptions verify(uint64_t ios)
    {
        SimWorkloadOptions o;
        o.kind = SimWorkloadKind::verify;
        o.bdevs = {"qdg0n1", "qdg0n2"};
        o.queue_depth = 8;
        o.ios = ios;
        return o;
    }

    static void expect_clean(const SimWorkloadResult& r, uint64_t ios)
    {
        EXPECT_GE(r.ios, ios);
        EXPECT_EQ(r.error_count(), 0u);
        EXPECT_EQ(r.miscompares, 0u);
        EXPECT_GT(r.final_ios, 0u);
        EXPECT_EQ(r.jobs.size(), 4u);
    }

    SimSpdkRpcClient client;
    int64_t rpc_id = 0;
};

// A RAID 5 group carries the parity flag: writes go through bounce pages, as the engine computes
// parity only on pages it reaches; reads too unless the group is optimal, then they go straight to
// the application's buffers. Taken over, it runs verified I/O, and under that load repeated queue
// changes: every I/O ends once and reads back what was written.
TEST_P(EngineIoTest, TakeoverByJsonRpcThenVerifiedIoAndQueueChanges)
{
    ASSERT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})")["result"], true);
    ASSERT_TRUE(daemon->took_over(0));

    SimWorkloadResult r;
    ASSERT_EQ(sim_workload_run(verify(4000), &r), 0);
    expect_clean(r, 4000);

    // The main phase runs until three queue changes have landed, each with I/O outstanding.
    std::atomic<bool> stop{false};
    SimWorkloadOptions o = verify(~uint64_t{0});
    o.stop = &stop;
    int rc = -1;
    std::thread t([&] { rc = sim_workload_run(o, &r); });
    auto outstanding = [] {
        return __atomic_load_n(&g_dg_cfgs[0].nvmeqs[0].inflight, __ATOMIC_ACQUIRE) +
               __atomic_load_n(&g_dg_cfgs[0].nvmeqs[1].inflight, __ATOMIC_ACQUIRE);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait_until([&] { return outstanding() > 0; }));
        queue_change();
    }
    stop = true;
    t.join();
    ASSERT_EQ(rc, 0);
    expect_clean(r, 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, EngineIoTest,
                         testing::Values(uint16_t{SPDK_DG_FLAG_PARITY}, uint16_t{SPDK_DG_FLAG_PARITY | SPDK_DG_FLAG_OPTIMAL}),
                         [](const testing::TestParamInfo<uint16_t>& p) {
                             return p.param & SPDK_DG_FLAG_OPTIMAL ? "DirectReads" : "Bounce";
                         });

}  // namespace
