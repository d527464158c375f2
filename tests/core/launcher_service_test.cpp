// The launcher end to end through the core service: a device created on the kernel-module and GPU
// stand-ins, the engine skeleton launched, paused, resumed and shut down, the device removed, and
// nothing left behind; a doorbell page that cannot be mapped; an engine assertion.
#include "common/base/uptime.h"
#include "tests/core/engine_device_vars.h"
#include "core/core_process.h"
#include "core/gpu_launch.h"
#include "core/qorin_core.h"
#include "sim/cuda/sim_cuda_control.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "gpu/nvml_api.h"
#include "tests/core/core_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

// The host clock of the watch phase: steady seconds, moved ahead by the tests at will.
std::atomic<uint32_t> s_skew{0};
uint32_t skewed_uptime() { return qorinutils::get_uptime() + s_skew.load(); }

// Polls a condition that other threads make true; false after about a minute.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 60000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

constexpr uint32_t DG = 2;
constexpr uint32_t STRIDE = 4;

qrcore::CorePDInfo* add_pd(qrcore::CoreDGInfo& dg, uint32_t instance, uint64_t dbl_phys) {
    qrcore::CorePDInfo* pd = dg.add_pds_info();
    pd->set_instance_id(instance);
    pd->set_state(qrapi::PhysicalDriveState(1));  // ONLINE
    pd->set_nr_io_queues(4);
    pd->set_qlen_shift(8);
    pd->set_dbl_stride(STRIDE);
    pd->set_fake_dbl(dbl_phys == 0);
    pd->set_dbl_phys_addr(dbl_phys);
    pd->set_qp_reset(true);
    return pd;
}

// A RAID 5 group of three ONLINE members; member j rings the doorbell page at `dbls[j]`, or a fake
// doorbell page where that is 0.
qrcore::CoreResumeInfo raid5_resume(std::array<uint64_t, 3> dbls) {
    qrcore::CoreResumeInfo info;
    qrcore::CoreDGInfo dg;
    dg.set_dg_id(DG);
    dg.set_raid_type(qrapi::DriveGroupMode(4));
    dg.set_backend_nr(3);
    dg.set_strip_shift(4);
    dg.set_copyback_src_dg_pdidx(DGMAP_NO_COPYBACK);
    dg.set_qp_reset(true);
    for (uint32_t j = 0; j < 3; ++j) add_pd(dg, j, dbls[j]);
    (*info.mutable_dg_active_map())[DG] = true;
    (*info.mutable_dg_update_map())[DG] = dg;
    return info;
}

// The same group active again, without a new description.
qrcore::CoreResumeInfo keep_active() {
    qrcore::CoreResumeInfo info;
    (*info.mutable_dg_active_map())[DG] = true;
    return info;
}

class LauncherServiceTest : public testing::Test {
protected:
    void SetUp() override {
        KmodSimConfig config;
        config.kern_pgnr = 16;
        config.gpu_pgnr = 8;
        config.bar1_pages = 4;
        ASSERT_TRUE(machine.start_sim(config));
        std::filesystem::create_directories(machine.root + "/var/log/qorin");
        ::unsetenv("CUDA_VISIBLE_DEVICES");
        qorin_sim_cuda_reset();
        while (nvmlShutdown() == NVML_SUCCESS) {
        }
        s_skew = 0;
        g_launcher_timing = {skewed_uptime, std::chrono::milliseconds(5)};
        std::memset(static_cast<void*>(host_nvme_qps), 0xFF, sizeof(host_nvme_qps));
        // The stand-in's drives have no register window in its arena: the first two pages of the
        // second controller's GPU pool, which nothing here maps, stand for a drive's register page
        // and the doorbell page after it.
        doorbell_page = machine.sim->arena().dma_pool().gpu_page_base[1] + 4096;
        ASSERT_NE(doorbell_page, 0u);

        threads = process_threads();
        arena_maps = arena_mappings();
        cuda = qorin_sim_cuda_holdings();
        qrcore::GdevCreateReq req = gdev_create_request(sim_gpu_default(0));
        qrcore::GdevCreateRes res;
        grpc::Status st = core.GdevCreate(nullptr, &req, &res);
        ASSERT_TRUE(st.ok()) << st.error_message();
        ASSERT_EQ(GPUSMCnt, 8) << "4 primary blocks";
        created_maps = arena_mappings();
    }

    void TearDown() override {
        qrcore::CoreVoid v;
        if (core.launcher) core.LauncherShutdown(nullptr, &v, &v);
        if (core.gdev) core.GdevRemove(nullptr, &v, &v);
        g_launcher_timing = {qorinutils::get_uptime, std::chrono::milliseconds(500)};
    }

    int launcher_state() {
        std::lock_guard<std::mutex> g(core.launcher->mutex);
        return core.launcher->state;
    }
    PrivateIPC& ipc() { return *core.priv_ipc; }
    // Every warp of both grids has `bit` set in its state byte; secondary warps beyond the active
    // queue count have only left (stopped).
    bool all_states(uint8_t bit) {
        for (int b = 0; b < core.gdev->main_block_nr; ++b)
            if (!(std::atomic_ref<uint8_t>(ipc().block_state[b]).load() & bit)) return false;
        for (int b = 0; b < QORIN_K2_GRID_BLOCKS; ++b)
            for (int w = 0; w < QORIN_K2_GRID_WARPS; ++w) {
                const uint8_t st = std::atomic_ref<uint8_t>(ipc().warp_state[b][w]).load();
                if (b * QORIN_K2_GRID_WARPS + w < static_cast<int>(core.adgq_nr) ? !(st & bit) : st != 4) return false;
            }
        return true;
    }
    // The largest heartbeat lag behind the host clock of any running warp of both grids.
    uint32_t worst_lag() {
        const uint32_t now = skewed_uptime();
        uint32_t worst = 0;
        for (int b = 0; b < core.gdev->main_block_nr; ++b)
            for (uint32_t& hb : ipc().main_heartbeat[b]) worst = std::max(worst, now - std::atomic_ref<uint32_t>(hb).load());
        for (int q = 0; q < static_cast<int>(core.adgq_nr); ++q) {  // the others left: the host skips them
            uint32_t& hb = ipc().k2_heartbeat[q / QORIN_K2_GRID_WARPS][q % QORIN_K2_GRID_WARPS];
            worst = std::max(worst, now - std::atomic_ref<uint32_t>(hb).load());
        }
        return worst;
    }
    // The register page and the doorbell page are mapped in one piece, from the register page.
    void* regs_page() const { return reinterpret_cast<void*>(doorbell_page - 4096); }
    bool doorbell_mapped() { return core.gdev->mapped_addrs.count(regs_page()) != 0; }
    // The doorbell words of queue 1 of PD instance `inst` lie in the page mapped now.
    void expect_doorbells_in_mapped_page(int inst = 1) {
        const auto& m = core.gdev->mapped_addrs.at(regs_page());
        EXPECT_EQ(m.len, 2 * 4096u);
        const NVMeQP& qp = host_nvme_qps[qorin_pd_qp_index(inst, 1)];
        EXPECT_EQ(qp.sq_db_h, reinterpret_cast<uint64_t>(m.host) + 4096 + 2 * STRIDE);
        EXPECT_EQ(qp.cq_db_d, m.dev + 4096 + 3 * STRIDE);
    }
    void expect_nothing_left() {
        EXPECT_FALSE(core.gdev);
        EXPECT_EQ(arena_mappings(), arena_maps);
        const SimCudaHoldings now = qorin_sim_cuda_holdings();
        EXPECT_EQ(now.host_registrations, cuda.host_registrations);
        EXPECT_EQ(now.device_allocations, cuda.device_allocations);
        EXPECT_EQ(now.streams, cuda.streams);
        EXPECT_EQ(now.primary_ctx_refs, cuda.primary_ctx_refs);
        // The runtime's own default-stream worker lives as long as the runtime (the daemon exits
        // after a removal); every other thread must go. The stand-in's thread serving a closed
        // connection ends on its own schedule, so the count is awaited.
        qorin_sim_cuda_reset();
        EXPECT_TRUE(wait_until([&] { return process_threads() == threads; })) << process_thread_names();
    }

    SimMachine machine;
    CpuAffinityGuard restore;
    QorinCore core{0};
    uint64_t doorbell_page = 0;
    int threads = 0;
    int arena_maps = 0;
    int created_maps = 0;
    SimCudaHoldings cuda{};
};

TEST_F(LauncherServiceTest, ResumePauseResumeShutdownRemoveLeaveNothingBehind) {
    qrcore::CoreVoid v;
    qrcore::CoreResumeInfo info = raid5_resume({0, doorbell_page, 0});
    grpc::Status st = core.LauncherResume(nullptr, &info, &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(launcher_state(), qrcore::KLS_RUN);
    ASSERT_TRUE(eventually([&] { return all_states(1); })) << "every serving warp of both grids runs";
    // A warp thread the host has not scheduled for a moment may be a second behind; fresh within
    // the second is what the freeze check (40 s) must see.
    EXPECT_TRUE(eventually([&] { return worst_lag() <= 1u; })) << "heartbeats fresh";
    ASSERT_TRUE(doorbell_mapped());
    EXPECT_EQ(arena_mappings(), created_maps + 1) << "the one real doorbell page; fake ones add nothing";
    expect_doorbells_in_mapped_page();

    // Pause returns once the kernels stopped, the descriptors came back and the page was released.
    const int qi = qorin_pd_qp_index(0, 2);
    host_nvme_qps[qi].sq_index[1] = 99;
    ASSERT_TRUE(core.LauncherPause(nullptr, &v, &v).ok());
    EXPECT_EQ(launcher_state(), qrcore::KLS_PAUSE);
    EXPECT_TRUE(all_states(4)) << "every warp stopped";
    EXPECT_EQ(host_nvme_qps[qi].sq_index[1], 0u) << "the device's table was copied back";
    EXPECT_FALSE(doorbell_mapped());
    EXPECT_EQ(arena_mappings(), created_maps);

    // Resume without an update: the page is mapped anew and the doorbell addresses follow it.
    qrcore::CoreResumeInfo again = keep_active();
    st = core.LauncherResume(nullptr, &again, &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(launcher_state(), qrcore::KLS_RUN);
    ASSERT_TRUE(eventually([&] { return all_states(1); }));
    ASSERT_TRUE(doorbell_mapped());
    expect_doorbells_in_mapped_page();
    EXPECT_EQ(host_nvme_qps[qi].qid, 2) << "queues kept, not re-initialised";

    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
    EXPECT_FALSE(core.launcher);
    EXPECT_EQ(core.LauncherShutdown(nullptr, &v, &v).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    st = core.GdevRemove(nullptr, &v, &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
    expect_nothing_left();
}

// The queue dump (SIGUSR2) reads doorbells only while their page is mapped: after a pause the real
// doorbell page is gone and the dump says so; once the device is removed every queue is "not ready".
TEST_F(LauncherServiceTest, QueueDumpReadsOnlyDoorbellsMappedNow) {
    struct DumpCore {
        explicit DumpCore(QorinCore* c) { s_core = c; }
        ~DumpCore() { s_core = nullptr; }
    } dump_core(&core);
    auto dump = [] {
        testing::internal::CaptureStdout();
        print_qps();
        return testing::internal::GetCapturedStdout();
    };
    // The SQ doorbell line of queue 1 of PD instance `inst` in a dump.
    auto sq_doorbell = [](const std::string& out, int inst) {
        const std::string head = "\tPD " + std::to_string(inst) + " Queue 1:\n";
        size_t at = out.find(head);
        if (at == std::string::npos) return std::string("(no such queue)");
        at += head.size();
        return out.substr(at, out.find('\n', at) - at);
    };
    qrcore::CoreVoid v;
    qrcore::CoreResumeInfo info = raid5_resume({0, doorbell_page, 0});
    ASSERT_TRUE(core.LauncherResume(nullptr, &info, &v).ok());
    ASSERT_TRUE(doorbell_mapped());
    std::string out = dump();
    EXPECT_EQ(sq_doorbell(out, 1).rfind("\t\tSQ Dbl: ", 0), 0u);
    EXPECT_EQ(sq_doorbell(out, 1).find("not mapped"), std::string::npos) << "read while mapped";

    ASSERT_TRUE(core.LauncherPause(nullptr, &v, &v).ok());
    ASSERT_FALSE(doorbell_mapped());
    out = dump();
    EXPECT_NE(out.find("\tPD 1 Queue 1:\n\t\tSQ Dbl: not mapped\n\t\tCQ Dbl: not mapped\n\tPD 1 Queue 2:"),
              std::string::npos);
    EXPECT_EQ(sq_doorbell(out, 0).find("not mapped"), std::string::npos) << "fake doorbells stay";
    EXPECT_EQ(host_nvme_qps[qorin_pd_qp_index(1, 1)].qid, 1) << "the queue itself is kept";

    // Resumed, the page is mapped anew and its doorbells are read again.
    qrcore::CoreResumeInfo again = keep_active();
    ASSERT_TRUE(core.LauncherResume(nullptr, &again, &v).ok());
    expect_doorbells_in_mapped_page();
    out = dump();
    EXPECT_EQ(sq_doorbell(out, 1).rfind("\t\tSQ Dbl: ", 0), 0u);
    EXPECT_EQ(sq_doorbell(out, 1).find("not mapped"), std::string::npos);

    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
    ASSERT_TRUE(core.GdevRemove(nullptr, &v, &v).ok());
    out = dump();
    EXPECT_NE(out.find("\tPD 1 Queue 1~64 not ready\n"), std::string::npos);
    EXPECT_NE(out.find("\tDG 2 Queue 1~128 not ready\n"), std::string::npos);
}

TEST_F(LauncherServiceTest, ADoorbellPageThatCannotBeMappedFailsThePreparationAndMarksThePdMissing) {
    qrcore::CoreVoid v;
    // Member 0's page maps; member 1's lies beyond the stand-in's memory, where the module maps nothing.
    const uint64_t beyond = (machine.sim->arena().size() + 0xFFFF) & ~uint64_t{0xFFF};
    qrcore::CoreResumeInfo info = raid5_resume({doorbell_page, beyond, 0});
    {
        LogCapture log;
        grpc::Status st = core.LauncherResume(nullptr, &info, &v);
        EXPECT_TRUE(st.ok()) << "the management daemon learns of it from the PD's state word: " << st.error_message();
        EXPECT_TRUE(log.contains("DG2 failed to start: PD inst 1 failed to map bar0"));
    }
    EXPECT_EQ(std::atomic_ref<int32_t>(core.shared_ipc->pd_state[1]).load(), 6) << "MISSING";
    EXPECT_EQ(std::atomic_ref<int32_t>(core.shared_ipc->pd_state[0]).load(), 0);
    ASSERT_TRUE(eventually([&] { return launcher_state() == qrcore::KLS_STANDBY; }));
    EXPECT_EQ(std::atomic_ref<uint8_t>(ipc().warp_state[0][0]).load(), 0) << "nothing launched";
    EXPECT_FALSE(doorbell_mapped()) << "the pages mapped before the failure are released";
    EXPECT_EQ(arena_mappings(), created_maps);

    // The management daemon takes the word and resumes with the PD MISSING: the group runs without it.
    std::atomic_ref<int32_t>(core.shared_ipc->pd_state[1]).store(0);
    info = raid5_resume({doorbell_page, beyond, 0});
    (*info.mutable_dg_update_map())[DG].mutable_pds_info(1)->set_state(qrapi::PhysicalDriveState(6));
    grpc::Status st = core.LauncherResume(nullptr, &info, &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(launcher_state(), qrcore::KLS_RUN);
    ASSERT_TRUE(eventually([&] { return all_states(1); }));
    EXPECT_EQ(std::atomic_ref<int32_t>(core.shared_ipc->pd_state[1]).load(), 0);
    ASSERT_TRUE(doorbell_mapped());
    expect_doorbells_in_mapped_page(0);
    EXPECT_EQ(host_nvme_qps[qorin_pd_qp_index(1, 1)].sq_db_h, ~uint64_t{0}) << "no queue work for a MISSING PD";
}

TEST_F(LauncherServiceTest, AnAssertionGetsItsReportNoFreezeCheckAndNoCopyBack) {
    qrcore::CoreVoid v;
    qrcore::CoreResumeInfo info = raid5_resume({0, 0, 0});
    ASSERT_TRUE(core.LauncherResume(nullptr, &info, &v).ok());
    ASSERT_TRUE(eventually([&] { return all_states(1); }));
    const int qi = qorin_pd_qp_index(0, 2);
    host_nvme_qps[qi].sq_index[1] = 99;

    LogCapture log;
    std::atomic_ref<uint32_t>(ipc().assert_flag).store(1);  // as the engine asserts
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<uint32_t>(ipc().assert_done).load() == 1; }));
    EXPECT_EQ(std::atomic_ref<uint32_t>(ipc().assert_flag).load(), 0u);
    EXPECT_TRUE(log.contains("Assertion occured"));
    EXPECT_FALSE(std::filesystem::is_empty(machine.root + "/var/log/qorin")) << "the diagnostic report";

    // Heartbeats a minute behind are no freeze while the report stands: two watch passes see them.
    s_skew += 60;
    std::atomic_ref<int32_t> clock(core.shared_ipc->gpu_clock_mhz[0]);
    for (int pass = 0; pass < 2; ++pass) {
        clock.store(0);
        ASSERT_TRUE(eventually([&] { return clock.load() != 0; }));
    }
    EXPECT_FALSE(core.gdev->freezed);
    EXPECT_FALSE(log.contains("GPU Kernel Freeze"));

    // The queues stay as the report saw them: nothing is copied back from the device.
    ASSERT_TRUE(core.LauncherPause(nullptr, &v, &v).ok());
    EXPECT_EQ(launcher_state(), qrcore::KLS_PAUSE);
    EXPECT_TRUE(all_states(4));
    EXPECT_EQ(host_nvme_qps[qi].sq_index[1], 99u);
}

}  // namespace
