// The launcher with the engine skeleton on the CPU backend's GPU.
#include "common/base/uptime.h"
#include "tests/core/engine_device_vars.h"
#include "core/gpu_launch.h"
#include "core/qorin_core.h"
#include "tests/core/sim_gpu_device.h"
#include "tests/support/log_capture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::atomic<uint32_t> s_uptime{1000};
uint32_t fake_uptime() { return s_uptime.load(); }

// Polls a condition that real engine threads make true; false after 20 s.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 20000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

qrcore::CoreResumeInfo one_raid5_group() {
    qrcore::CoreResumeInfo info;
    qrcore::CoreDGInfo dg;
    dg.set_dg_id(2);
    dg.set_raid_type(qrapi::DriveGroupMode(4));
    dg.set_backend_nr(3);
    dg.set_strip_shift(4);
    dg.set_copyback_src_dg_pdidx(DGMAP_NO_COPYBACK);
    dg.set_qp_reset(true);
    for (uint32_t i = 0; i < 3; ++i) {
        qrcore::CorePDInfo* pd = dg.add_pds_info();
        pd->set_instance_id(i);
        pd->set_state(qrapi::PhysicalDriveState(1));
        pd->set_nr_io_queues(4);
        pd->set_qlen_shift(8);
        pd->set_dbl_stride(4);
        pd->set_fake_dbl(true);
        pd->set_qp_reset(true);
    }
    (*info.mutable_dg_active_map())[2] = true;
    (*info.mutable_dg_update_map())[2] = dg;
    return info;
}

class LauncherEngineTest : public SimGpuDeviceTest {
protected:
    void SetUp() override {
        SimGpuDeviceTest::SetUp();
        GPUSMCnt = 8;
        s_uptime = 1000;
        g_launcher_timing = {fake_uptime, std::chrono::milliseconds(5)};
        ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&s3, cudaStreamNonBlocking), cudaSuccess);
        gpu_streams[0] = {s1, s2, s3};
        dev->kern_res = new Ptr[QORIN_KERN_RES_NR]();  // queue areas and doorbells: none here
        // The engine finds PrivateIPC at the start of the controller's GPU pool.
        QORIN_DMA_Pool pool{};
        pool.gpu_page_base[0] = 0x10000;
        QORIN_Addr_Offsets offs{};
        offs.gpu_dev = static_cast<int64_t>(reinterpret_cast<uintptr_t>(ipc.get())) - 0x10000;
        ASSERT_EQ(cudaMemcpyToSymbol(dma_pool, &pool, sizeof(pool)), cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbol(addr_offs, &offs, sizeof(offs)), cudaSuccess);
        std::memset(host_nvme_qps, 0xFF, sizeof(host_nvme_qps));
        core.gdev = dev;
        core.priv_ipc = ipc.get();
        core.adgq_nr = 4;
        core.launcher = std::make_unique<QorinCore::KernLauncher>(&core);
    }
    void TearDown() override {
        qrcore::CoreVoid v;
        if (core.launcher && dev->gpu_error_level == 0) {
            EXPECT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
        }
        if (core.launcher) {  // after a kernel error the thread has ended by itself
            core.launcher->thread.join();
            core.launcher.reset();
        }
        // Kernels a freeze left running leave at a version raise.
        std::atomic_ref<uint32_t>(ipc->ipc_version).store(next_ipc_version(ipc->ipc_version));
        cudaDeviceSynchronize();
        cudaStreamDestroy(s1);
        cudaStreamDestroy(s2);
        cudaStreamDestroy(s3);
        if (dev) {
            delete[] dev->kern_res;
            dev->kern_res = nullptr;
        }
        gpu_streams.erase(0);
        g_launcher_timing = {qorinutils::get_uptime, std::chrono::milliseconds(500)};
        core.gdev.reset();
        SimGpuDeviceTest::TearDown();
    }
    // Every warp of both grids has `bit` set in its state byte; secondary warps beyond the active
    // queue count have only left (stopped).
    bool all_states(uint8_t bit) const {
        for (int b = 0; b < 4; ++b)
            if (!(std::atomic_ref<uint8_t>(ipc->block_state[b]).load() & bit)) return false;
        for (int b = 0; b < QORIN_K2_GRID_BLOCKS; ++b)
            for (int w = 0; w < QORIN_K2_GRID_WARPS; ++w) {
                const uint8_t st = std::atomic_ref<uint8_t>(ipc->warp_state[b][w]).load();
                if (b * QORIN_K2_GRID_WARPS + w < static_cast<int>(core.adgq_nr) ? !(st & bit) : st != 4) return false;
            }
        return true;
    }

    cudaStream_t s1 = nullptr;
    cudaStream_t s2 = nullptr;
    cudaStream_t s3 = nullptr;
    QorinCore core{0};
};

TEST_F(LauncherEngineTest, ResumePauseResumeAndAFreeze) {
    qrcore::CoreVoid v;
    qrcore::CoreResumeInfo info = one_raid5_group();
    ASSERT_TRUE(core.LauncherResume(nullptr, &info, &v).ok());
    EXPECT_EQ(core.launcher->state, qrcore::KLS_RUN);
    EXPECT_EQ(dev->main_block_nr, 4) << "8 SMs";
    EXPECT_EQ(ipc->bufsz_qd_shift, 0);
    EXPECT_EQ(ipc->max_parity_nr, 1);
    ASSERT_TRUE(eventually([&] { return all_states(1); })) << "every serving warp of both grids runs";
    EXPECT_GE(std::atomic_ref<uint32_t>(ipc->k2_heartbeat[3][31]).load(), 1000u);

    // Pause returns once the kernels stopped and the descriptors came back from the device.
    const int qi = qorin_pd_qp_index(1, 2);
    host_nvme_qps[qi].sq_index[1] = 99;
    ASSERT_TRUE(core.LauncherPause(nullptr, &v, &v).ok());
    EXPECT_EQ(core.launcher->state, qrcore::KLS_PAUSE);
    EXPECT_TRUE(all_states(4));
    EXPECT_EQ(host_nvme_qps[qi].sq_index[1], 0u);
    EXPECT_EQ(host_nvme_qps[qi].qid, 2);

    // Resume without an update: the group keeps its queues; heartbeats 40 s behind are no freeze.
    host_nvme_qps[qi].sq_index[1] = 5;
    qrcore::CoreResumeInfo again;
    (*again.mutable_dg_active_map())[2] = true;
    ASSERT_TRUE(core.LauncherResume(nullptr, &again, &v).ok());
    EXPECT_EQ(core.launcher->state, qrcore::KLS_RUN);
    ASSERT_TRUE(eventually([&] { return all_states(1); }));
    // Beats ahead of the host clock (a warp that rounded its second up) are no lag either.
    s_uptime -= 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(dev->freezed);
    s_uptime += 10;
    s_uptime += 40;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(dev->freezed);

    LogCapture log;
    s_uptime += 20;
    ASSERT_TRUE(eventually([&] { return dev->freezed.load(); }));
    // What the assert checker does once its report is written.
    std::atomic_ref<uint32_t>(ipc->assert_done).store(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(core.launcher->mutex);
        return core.launcher->exited;
    }));
    EXPECT_EQ(core.launcher->state, qrcore::KLS_KERN_ERROR);
    EXPECT_TRUE(core.dying);
    EXPECT_TRUE(log.contains("GPU Kernel Freeze"));
    EXPECT_TRUE(log.contains("launcher: Kernel error occurred"));

    // The grids the freeze left running: removing the device must not wait for them (on a GPU
    // that wait never ends). Nothing here stops them before the removal has returned.
    EXPECT_TRUE(dev->grids_running());
    core.launcher->thread.join();
    core.launcher.reset();
    Ptr* kern_res = std::exchange(dev->kern_res, nullptr);
    auto removed = std::async(std::launch::async, [this] {
        core.gdev.reset();
        dev.reset();
    });
    if (removed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the device removal waits for the running grids\n");
        std::_Exit(1);
    }
    EXPECT_TRUE(log.contains("Controller0: GPU kernels still running, device resources are left to the process exit"));
    delete[] kern_res;
}

TEST_F(LauncherEngineTest, BreakEndsTheKernelsWithAFatalError) {
    qrcore::CoreVoid v;
    qrcore::CoreResumeInfo info = one_raid5_group();
    core.adgq_nr = 129;
    grpc::Status st = core.LauncherResume(nullptr, &info, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "launcher: adgq_nr(129) > NVMeMaxDGQNR(128)");
    core.adgq_nr = 128;
    ASSERT_TRUE(core.LauncherResume(nullptr, &info, &v).ok());
    ASSERT_TRUE(eventually([&] { return all_states(1); }));
    ASSERT_TRUE(core.GdevBreak(nullptr, &v, &v).ok());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(core.launcher->mutex);
        return core.launcher->exited;
    }));
    EXPECT_EQ(dev->gpu_error_level, 2);
    EXPECT_EQ(core.launcher->state, qrcore::KLS_KERN_ERROR);
}

// Every warp of the secondary grid lagging at once, checked again and again while a stop is waited
// for: each warp's lag is said once, a few lines a check and the rest counted.
TEST(NoResponseLogTest, EachWarpsLagOnceAndAFewLinesACheck) {
    LogCapture log;
    NoResponseLog said;
    auto check = [&](int32_t lag) {
        for (int b = 0; b < QORIN_K2_GRID_BLOCKS; ++b)
            for (int w = 0; w < QORIN_K2_GRID_WARPS; ++w) said.lagging(2, b, w, lag);
        said.end_check();
    };
    check(3);
    check(3);
    const std::vector<std::string> expected{
        "GPU Kernel 2 Block 0 Warp 0 no response over 3 seconds", "GPU Kernel 2 Block 0 Warp 1 no response over 3 seconds",
        "GPU Kernel 2 Block 0 Warp 2 no response over 3 seconds", "GPU Kernel 2 Block 0 Warp 3 no response over 3 seconds",
        "GPU Kernel no response: 124 more warps not logged, up to 3 seconds"};
    EXPECT_EQ(log.texts(), expected);
    log.clear();
    said.lagging(1, 17, 5, 10);
    said.lagging(1, 17, 5, 10);
    said.end_check();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"GPU Kernel 1 Block 17 Warp 5 no response over 10 seconds"});
}

}  // namespace
