// The table, status, clock, alert and assertion calls end to end: a device created through the core
// RPC service on the kernel-module and GPU stand-ins.
#include "common/base/scope_cleaner.h"
#include "tests/core/engine_device_vars.h"
#include "tests/core/engine_status_vars.h"
#include "core/qorin_core.h"
#include "sim/cuda/sim_cuda_control.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "gpu/nvml_api.h"
#include "tests/core/core_test_support.h"
#include "tests/support/log_capture.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// One device serves all the steps in order, and later steps build on earlier ones: the refused
// table requests need the cleared row, and the final status expects the alert armed before it.
TEST(GpuStatusService, CallsReachTheDeviceCreatedByTheService) {
    // Declared before the core so that it is destroyed after it; the device must not outlive the
    // machine it runs on.
    SimMachine machine;
    KmodSimConfig config;
    config.kern_pgnr = 16;
    config.gpu_pgnr = 8;
    config.bar1_pages = 4;
    ASSERT_TRUE(machine.start_sim(config));
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    qorin_sim_cuda_reset();
    while (nvmlShutdown() == NVML_SUCCESS) {
    }
    // The assertion report is written below this directory. It also has to exist for the
    // is_empty() check near the end, which throws on a missing path.
    std::filesystem::create_directories(machine.root + "/var/log/qorin");
    const SimGpu gpu = sim_gpu_default(0);

    CpuAffinityGuard restore;
    ASSERT_TRUE(restore.ok);

    QorinCore core(0);
    qrcore::GdevCreateReq req = gdev_create_request(gpu);
    qrcore::GdevCreateRes created;
    grpc::Status st = core.GdevCreate(nullptr, &req, &created);
    ASSERT_TRUE(st.ok()) << st.error_message();
    qrcore::CoreVoid v;

    qrcore::GdevNsTblSetupReq ns;
    ns.set_dg_id(1);
    ns.set_ns_id(5);
    ns.set_stripe_width(16);
    // Must equal the ranges' stripes times the width: (4 + 2) * 16 = 96.
    ns.set_block_num(96);
    for (auto [offset, len] : {std::pair{10, 4}, {100, 2}}) {
        auto* r = ns.mutable_alloc_ranges()->add_ranges();
        r->set_offset(offset);
        r->set_len(len);
    }
    ASSERT_TRUE(core.GdevNsTblSetup(nullptr, &ns, &v).ok());
    // Namespace ids count from 1 and table rows from 0, so id 5 is row 4. The drive-group id is
    // used as it is.
    EXPECT_EQ(L2PTable[1][4].range_nr, 2u);
    EXPECT_EQ(L2PTable[1][4].delta[1], 96u);
    // The same request again returns -17 because the row is in use. A namespace has to be cleared
    // before it can be set up anew.
    st = core.GdevNsTblSetup(nullptr, &ns, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Failed to setup NS table of DG1: -17");
    qrcore::GdevNsTblClearReq clear;
    clear.set_dg_id(1);
    clear.set_ns_id(5);
    ASSERT_TRUE(core.GdevNsTblClear(nullptr, &clear, &v).ok());
    EXPECT_EQ(L2PTable[1][4].range_nr, 0u);

    // Widths and lengths whose block numbers cannot be held are refused before the table is touched.
    {
        struct Case {
            const char* what;
            int32_t width;
            uint64_t len, block_num, transformed;
            std::string message;
        };
        const Case cases[] = {
            // Read as 4,294,967,295 blocks per stripe, 6 stripes add up to this block count.
            {"negative width", -1, 2, 6 * 4294967295ull, 0, "Invalid stripe width: -1"},
            {"zero width", 0, 4, 96, 0, "Invalid stripe width: 0"},
            // 2^60 stripes of 16 blocks wrap to 0 blocks: with the 64 blocks of the first range the
            // block count would add up.
            {"wrapping length", 16, 1ull << 60, 64, 0, "NS5 alloc ranges exceed 64-bit block numbers"},
            {"wrapping transformed position", 16, 2, 96, 1ull << 60,
             "NS5 transformed position exceeds 64-bit block numbers"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Each case starts from the valid request and replaces the width, the block count, the
            // transformed position and the second range's length. The first range keeps its 4
            // stripes.
            qrcore::GdevNsTblSetupReq bad = ns;
            bad.set_stripe_width(c.width);
            bad.set_block_num(c.block_num);
            bad.set_transformed_pos(c.transformed);
            bad.mutable_alloc_ranges()->mutable_ranges(1)->set_len(c.len);
            LogCapture log;
            st = core.GdevNsTblSetup(nullptr, &bad, &v);
            // Bad input is answered with INVALID_ARGUMENT, unlike the INTERNAL answer above for a
            // request that is well formed but collides with an existing row.
            EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(st.error_message(), c.message);
            EXPECT_TRUE(log.contains("GdevNsTblSetup: " + c.message));
            EXPECT_EQ(L2PTable[1][4].range_nr, 0u) << "nothing written";
            EXPECT_EQ(L2PTable[1][4].block_num, 0u);
        }
    }

    qrcore::GdevLegacyOffSetupReq lo;
    lo.set_dg_id(3);
    lo.mutable_dg_legacy_ol()->add_offsets()->set_sg_len(5);
    ASSERT_TRUE(core.GdevLegacyOffSetup(nullptr, &lo, &v).ok());
    // The test runs this update by hand before it looks at LOTable, so the entry count is read
    // after the offsets have been applied.
    ASSERT_EQ(core.gdev->update_legacy_offset(), 0);
    EXPECT_EQ(LOTable[3].count, 1u);

    qrcore::GdevStatusFetchRes status;
    ASSERT_TRUE(core.GdevStatusFetch(nullptr, &v, &status).ok());
    EXPECT_EQ(status.gdev_status().temperature(), gpu.temperature_c);
    EXPECT_EQ(status.gdev_status().gpu_clock_mhz(), 2100u) << "locked at the target by the set-up";

    qrcore::GdevClockAdjustRes clock;
    ASSERT_TRUE(core.GdevClockAdjust(nullptr, &v, &clock).ok());
    // The adjustment must go below the 2100 locked at set-up, and the clock read back from the
    // device must equal the one reported in the reply.
    EXPECT_LT(clock.locked_clock(), 2100u);
    EXPECT_EQ(core.gdev->get_clock_mhz(), clock.locked_clock());

    qrcore::GdevLBAAlertSetReq2 alert;
    alert.set_pd_qp_id(32);
    st = core.GdevLBAAlertSet(nullptr, &alert, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "Invalid PD queue-pair id: 32");
    // The refusal must come before the stage changes, otherwise the valid request below would be
    // turned away as still in progress.
    EXPECT_EQ(core.priv_ipc->lba_alert_stage, 0u) << "nothing armed";
    alert.set_pd_qp_id(9);
    alert.set_slba(4096);
    alert.set_nlb(8);
    ASSERT_TRUE(core.GdevLBAAlertSet(nullptr, &alert, &v).ok());
    EXPECT_EQ(lba_alert_pd_qp_id, 9u);
    // An armed alert blocks a second one until it has been dealt with, even when the request is
    // identical. Nothing here resets it, so the last status still shows the start stage.
    EXPECT_EQ(core.GdevLBAAlertSet(nullptr, &alert, &v).error_message(), "Still fixing LBA alert, stage = 1");

    // The device's own assert checker answers an engine assertion with a report.
    std::atomic_ref<uint32_t>(core.priv_ipc->assert_flag).store(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the checker's answer in steps of 20 ms for at most 60 seconds. A timeout ends the
    // loop without an error of its own and is left to the checks that follow.
    while (std::atomic_ref<uint32_t>(core.priv_ipc->assert_done).load() == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qrcore::GdevFetchStatusRes fetched;
    ASSERT_TRUE(core.GdevFetchStatus(nullptr, &v, &fetched).ok());
    EXPECT_TRUE(fetched.asserted());
    EXPECT_EQ(fetched.lba_alert_stage(), qrapi::LBA_ALERT_START);
    EXPECT_FALSE(std::filesystem::is_empty(machine.root + "/var/log/qorin"));

    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
    st = core.GdevRemove(nullptr, &v, &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
