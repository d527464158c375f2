// Host side of the kernel launch: the launch of the engine's kernels and the watch phase that
// follows them until they stop.
#include "core/gpu_launch.h"

#include "common/base/scope_cleaner.h"
#include "common/base/uptime.h"
#include "core/engine/engine_api.h"
#include "core/qorin_core.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <thread>

// Starts the engine's grids and stays with them until they stop. gpu_raid_nvme copies the queue
// pairs to the device, sizes the launch from the active drive groups, runs the init grids, starts
// the primary grid on stream 1 and the secondary on stream 2, and reports to the waiting caller.
// It then waits on the launcher's condition variable, polling stream 1, the heartbeats and the DMA
// error counters. Host and kernels meet in PrivateIPC; a stop request shows as ipc_version
// differing from the launched version. After a stop without errors the queue pairs are copied
// back.
LauncherTiming g_launcher_timing{qorinutils::get_uptime, std::chrono::milliseconds(500)};

namespace {

constexpr uint8_t PDS_ONLINE = 1;
constexpr uint8_t PDS_REBUILD = 5;
constexpr uint8_t DGM_RAID5 = 4;
constexpr uint8_t DGM_RAID6 = 5;
// Tested as a bit (value 4), so a state byte may carry other bits beside it.
constexpr uint8_t STATE_STOPPED = 1u << 2;
// The longest silence in seconds that is still accepted: 40 passes, 41 ends the launch as frozen.
constexpr uint32_t FREEZE_LAG = 40;
// How long a primary grid may take to leave after the secondary failed to start.
constexpr auto PRIMARY_STOP_BOUND = std::chrono::seconds(10);

// Acquire load that pairs with the release in ipc_store: whoever sees the new word also sees what
// was stored before it.
template <typename T>
T ipc_load(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T>
void ipc_store(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// A lag the launcher reports: 3 s, every 10 s up to a minute, every 10 min up to 50 min, hourly.
bool lag_reported(int32_t lag) {
    if (lag == 3) return true;
    if (lag >= 10 && lag <= 60 && lag % 10 == 0) return true;
    if (lag >= 600 && lag <= 3000 && lag % 600 == 0) return true;
    return lag > 0 && lag % 3600 == 0;
}

// Null without a resource table, so users test the pointer before they write to the page.
SharedIPC* shared_ipc_of(const GPUDevice& gdev) {
    return gdev.kern_res ? static_cast<SharedIPC*>(gdev.kern_res[0].host) : nullptr;
}

// True on a freeze (after marking the device).
bool heartbeat_check(GPUDevice& gdev, PrivateIPC& ipc, NoResponseLog& said) {
    const uint32_t now = g_launcher_timing.uptime();
    uint32_t worst = 0;
    auto check = [&](int kernel, unsigned b, unsigned w, uint32_t& word, const uint8_t& state) {
        const uint32_t value = ipc_load(word);
        // Zero means no beat yet. The count starts now, or the whole uptime would show as lag.
        if (value == 0) {
            ipc_store(word, now);
            return;
        }
        // A stopped warp beats no more, and counting its silence would turn a stop into a freeze.
        // The primary grid keeps this state per block, the secondary per warp.
        if (ipc_load(state) & STATE_STOPPED) return;
        // A beat ahead of this clock (a warp that rounded up its second) is no lag: unsigned, it
        // would read as years and end a running engine as frozen.
        const int32_t lag = static_cast<int32_t>(now - value);
        if (lag <= 0) return;
        worst = std::max(worst, static_cast<uint32_t>(lag));
        if (lag_reported(lag)) said.lagging(kernel, static_cast<int>(b), static_cast<int>(w), lag);
    };
    const int blocks = std::min(gdev.main_block_nr, QORIN_MAIN_GRID_MAX_BLOCKS);
    for (int b = 0; b < blocks; ++b)
        for (int w = 0; w < QORIN_MAIN_GRID_WARPS; ++w) check(1, b, w, ipc.main_heartbeat[b][w], ipc.block_state[b]);
    for (int b = 0; b < QORIN_K2_GRID_BLOCKS; ++b)
        for (int w = 0; w < QORIN_K2_GRID_WARPS; ++w) check(2, b, w, ipc.k2_heartbeat[b][w], ipc.warp_state[b][w]);
    // Comes before mark_freezed, which can wait long, so the summary of held-back lines is already
    // written.
    said.end_check();
    if (worst <= FREEZE_LAG) return false;
    spdlog::error("GPU Kernel Freeze");
    // Returns only once assert_done is set, with the error level at 1 or higher; that makes the
    // caller's finish() return at once.
    gdev.mark_freezed();
    return true;
}

// After the secondary grid failed to start: asks the running primary grid to leave and waits a
// bounded time, so the doorbell pages it uses are not released under it. The launched version
// follows, so the launcher does not take the raise for a new request. False when it did not leave.
bool stop_primary(PrivateIPC& ipc, cudaStream_t stream1) {
    ipc_store(ipc.ipc_version, next_ipc_version(ipc_load(ipc.ipc_version)));
    const auto deadline = std::chrono::steady_clock::now() + PRIMARY_STOP_BOUND;
    cudaError_t q;
    // The query stands first, so q holds a result even when the deadline ends the loop; it is then
    // still cudaErrorNotReady. A stream that reports another error counts as having left.
    while ((q = cudaStreamQuery(stream1)) == cudaErrorNotReady && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ipc_store(ipc.launched_ipc_version, ipc_load(ipc.ipc_version));
    return q != cudaErrorNotReady;
}

}  // namespace

void NoResponseLog::lagging(int kernel, int b, int w, int32_t lag) {
    const bool main = kernel == 1;
    if (b < 0 || w < 0 || b >= (main ? QORIN_MAIN_GRID_MAX_BLOCKS : QORIN_K2_GRID_BLOCKS) ||
        w >= (main ? QORIN_MAIN_GRID_WARPS : QORIN_K2_GRID_WARPS))
        return;
    int32_t& said = main ? said_main_[b][w] : said_k2_[b][w];
    if (said == lag) return;
    // Noted before the line budget is looked at, so a held-back warp is counted once per lag value
    // and not again at the next check.
    said = lag;
    // If 20 warps reach 10 s in one check, four get a line and 16 go into the summary of
    // end_check.
    if (lines_ < LINES_PER_CHECK) {
        ++lines_;
        spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, b, w, lag);
        return;
    }
    ++held_;
    held_worst_ = std::max(held_worst_, lag);
}

// Must close each check: it resets the line budget, without which later lags would only be
// counted.
void NoResponseLog::end_check() {
    if (held_ != 0)
        spdlog::error("GPU Kernel no response: {} more warps not logged, up to {} seconds", held_, held_worst_);
    lines_ = held_ = 0;
    held_worst_ = 0;
}

// 20 multiprocessors give 16 blocks, 22 or more give 18, and 3 give -1, as the result is not
// clamped at 0.
int gpu_main_block_nr(int sm_count) { return std::min(sm_count - 4, QORIN_MAIN_GRID_MAX_BLOCKS); }

// Counts how often the need must be halved to reach 128 or less. 8 members, strip shift 4 and 2
// parities need (8 << 5) + 64 = 320, then 160, then 80: shift 2. The largest accepted need, 4096,
// gives 5. Strip shifts above 4 count as 4.
int compute_bufsz_qd_shift(unsigned max_backend_nr, unsigned max_strip_shift, unsigned max_parity_nr) {
    if (max_parity_nr == 0) return 0;
    unsigned need = (max_backend_nr << (std::min(max_strip_shift, 4u) + 1)) + max_parity_nr * 32;
    if (need > QORIN_PARITY_NEED_MAX) return -1;
    int shift = 0;
    for (; need > 128; need /= 2) ++shift;
    return shift;
}

LaunchDGScan scan_active_dgs(const PrivateIPC& ipc) {
    LaunchDGScan scan;
    unsigned pos = 0;
    for (const DriveGroupMap& m : ipc.dg_maps) {
        if (m.backend_nr == 0) continue;
        scan.any_active = true;
        scan.max_backend_nr = std::max<uint16_t>(scan.max_backend_nr, m.backend_nr);
        // pos runs on across the groups, so pd_p2p is indexed by a member's place among the active
        // groups and not by instance_id: after a group of 4, a group of 3 fills entries 4 to 6.
        for (unsigned j = 0; j < m.backend_nr && j < 32; ++j, ++pos) {
            const DriveGroupMap::PDMap& pd = m.pds[j];
            if (pd.state == PDS_ONLINE || pd.state == PDS_REBUILD) scan.dma_instances.push_back(pd.instance_id);
            if (pos < QORIN_IPC_PD_INSTANCES) scan.pd_p2p[pos] = (pd.flags & PDMAP_CAN_P2P) ? 1 : 0;
        }
        // Other types add no parity. If no group has any, max_parity_nr stays 0 and
        // compute_bufsz_qd_shift returns 0.
        if (m.raid_type == DGM_RAID5 || m.raid_type == DGM_RAID6) {
            scan.max_parity_nr = std::max<uint16_t>(scan.max_parity_nr, m.raid_type == DGM_RAID6 ? 2 : 1);
            scan.max_strip_shift = std::max<uint16_t>(scan.max_strip_shift, m.strip_shift);
        }
    }
    return scan;
}

// Has to run before the two main grids are launched. It stops at the first failure and returns the
// CUDA code as an int, which the caller casts back to get its text.
int set_smem_size() {
    struct Grid {
        int which;
        int bytes;
        const char* fail;
        const char* attrs;
    };
    const Grid grids[] = {
        {1, static_cast<int>(ENGINE_MAIN_SMEM), "Set primary grid shared memory size:{} failed",
         "Set primary grid attributes ({}, {}, {})"},
        {2, static_cast<int>(ENGINE_K2_SMEM), "Set secondary grid shared memory size:{} failed",
         "Set secondary grid attributes ({}, {}, {})"},
    };
    for (const Grid& g : grids) {
        cudaError_t e = engine_set_max_dynamic_smem(g.which, g.bytes);
        if (e != cudaSuccess) {
            spdlog::error(fmt::runtime(g.fail), g.bytes);
            return e;
        }
        cudaFuncAttributes attr{};
        engine_get_attributes(g.which, &attr);
        spdlog::debug(fmt::runtime(g.attrs), attr.preferredShmemCarveout, attr.sharedSizeBytes,
                      attr.maxDynamicSharedSizeBytes);
    }
    return 0;
}

// The caller must hold `lock`, because cv_launcher waits on it; it is given up only during those
// waits. The call lasts as long as the watch phase, not just until the grids are started.
void gpu_raid_nvme(std::shared_ptr<GPUDevice> gdev, NVMeQP* qps, std::unique_lock<std::mutex>& lock,
                   QorinCore::KernLauncher& l, uint64_t adgq_nr, uint64_t pd_queue_nr) {
    PrivateIPC& ipc = *gdev->priv_ipc;
    SharedIPC* shared = shared_ipc_of(*gdev);
    const int ctlr = gdev->ctlr_id;
    // Every early return releases the resume call with the reason it failed for.
    bool launched = false;
    std::string failure;
    // Declared after launched and failure, so it is destroyed before them and its callback still
    // finds both. As it runs at scope exit, a failed secondary launch is reported only after
    // stop_primary has returned.
    ScopeCleaner notify;
    notify.add([&] {
        if (launched) return;
        l.launch_error = failure;
        l.report(true);
    });
    auto fail = [&](std::string msg) {
        spdlog::error("{}", msg);
        failure = std::move(msg);
    };

    if (adgq_nr > NVMeMaxDGQNR) return fail(fmt::format("launcher: adgq_nr({}) > NVMeMaxDGQNR({})", adgq_nr, NVMeMaxDGQNR));
    // The symbol's size sets the byte count in both directions, so qps must cover at least that
    // many bytes.
    EngineSymbol qp_sym = engine_symbol(EV_NVME_QPS);
    if (cudaMemcpyToSymbol(qp_sym.symbol, qps, qp_sym.size, 0, cudaMemcpyHostToDevice) != cudaSuccess ||
        cudaDeviceSynchronize() != cudaSuccess)
        return fail("Unable to copy nvme_qps from host to device memory");
    cudaDeviceSynchronize();
    if (gdev->update_legacy_offset() != 0) {
        failure = "Failed to update legacy offsets";
        return;
    }

    // The counters and their reported copy both start at 0, so the watch phase logs only errors of
    // this launch.
    for (uint32_t& e : ipc.pd_dma_errors) ipc_store(e, 0u);
    uint32_t reported_dma[QORIN_IPC_PD_INSTANCES] = {};
    const LaunchDGScan scan = scan_active_dgs(ipc);
    // Not treated as an error: failure stays empty, so launch_error is empty when the caller is
    // released.
    if (!scan.any_active) {
        spdlog::info("launcher: No active DGs");
        return;
    }
    const int shift = compute_bufsz_qd_shift(scan.max_backend_nr, scan.max_strip_shift, scan.max_parity_nr);
    if (shift < 0) return fail("Error calculating required parity buffer space");
    ipc.max_backend_nr = scan.max_backend_nr;
    ipc.max_strip_shift = scan.max_strip_shift;
    ipc.max_parity_nr = scan.max_parity_nr;
    std::copy(std::begin(scan.pd_p2p), std::end(scan.pd_p2p), std::begin(ipc.pd_p2p));
    ipc.bufsz_qd_shift = static_cast<uint16_t>(shift);
    spdlog::debug("max_backend_nr={}, max_strip_shift={}, max_parity_nr={}, bufsz_qd_shift={}", scan.max_backend_nr,
                  scan.max_strip_shift, scan.max_parity_nr, shift);

    // Beats start at the present time, so lag counts from this launch. States are cleared because
    // a stopped bit left from an earlier launch would exempt its warps from the heartbeat check.
    const uint32_t now = g_launcher_timing.uptime();
    const int blocks = gpu_main_block_nr(GPUSMCnt);
    for (int b = 0; b < blocks; ++b) {
        for (uint32_t& hb : ipc.main_heartbeat[b]) ipc_store(hb, now);
        ipc_store(ipc.block_state[b], uint8_t{0});
    }
    for (int b = 0; b < QORIN_K2_GRID_BLOCKS; ++b)
        for (int w = 0; w < QORIN_K2_GRID_WARPS; ++w) {
            ipc_store(ipc.k2_heartbeat[b][w], now);
            ipc_store(ipc.warp_state[b][w], uint8_t{0});
        }
    gdev->main_block_nr = std::max(blocks, 0);

    cudaStream_t s1 = gdev->get_stream_1();
    cudaStream_t s2 = gdev->get_stream_2();
    auto* shared_dev = gdev->kern_res ? reinterpret_cast<SharedIPC*>(gdev->kern_res[0].dev) : nullptr;
    engine_launch_f78(shared_dev, s1);
    engine_launch_f79(static_cast<int>(pd_queue_nr), blocks, s1);
    engine_launch_f80(s1);
    // The init grids must be finished before the main grids start; cudaGetLastError then picks up
    // what their launches left.
    cudaStreamSynchronize(s1);
    if (cudaError_t e = cudaGetLastError(); e != cudaSuccess)
        return fail(fmt::format("launcher: Launch init grid Error, {}", cudaGetErrorString(e)));
    if (shared) ipc_store(shared->gpu_clock_mhz[ctlr], static_cast<int32_t>(gdev->get_clock_mhz()));
    if (int e = set_smem_size(); e != 0)
        return fail(fmt::format("gpu thread {}: Set grid attribute Error: {}", ctlr,
                                cudaGetErrorString(static_cast<cudaError_t>(e))));
    cudaError_t e = engine_launch_gpu_nvme_main(static_cast<unsigned>(std::max(blocks, 0)),
                                                static_cast<int>(pd_queue_nr), s1);
    if (e != cudaSuccess) return fail(fmt::format("launcher: Launch primary grid Error: {}", cudaGetErrorString(e)));
    // The primary grid is already running here, so a failure has to stop it before returning.
    e = engine_launch_gpu_k2(static_cast<int>(adgq_nr), s2);
    if (e != cudaSuccess) {
        fail(fmt::format("launcher: Launch secondary grid Error: {}", cudaGetErrorString(e)));
        if (!stop_primary(ipc, s1)) {
            spdlog::error("launcher: primary grid did not stop; its doorbell pages stay mapped");
            gdev->gpu_error_level = 1;
        }
        return;
    }
    // Set before the report, so that the scope cleaner does not report a second time.
    launched = true;
    spdlog::debug("launcher: Notify host thread");
    l.launch_error.clear();
    l.report(true);

    // Watch phase.
    const uint32_t v = ipc_load(ipc.launched_ipc_version);
    if (gdev->gpu_error_level != 0) return;
    bool stopping = false;
    NoResponseLog said;
    auto period = g_launcher_timing.period;
    auto deadline = std::chrono::steady_clock::now() + period;
    // With an error level set it returns before any wait, since synchronising with a hung grid
    // might never end. Otherwise both streams must drain before the queue pairs are read, or the
    // grids could still be changing them.
    auto finish = [&] {
        if (gdev->gpu_error_level != 0) return;
        for (cudaStream_t s : {s1, s2})
            if (gdev->check_kernel_error(cudaStreamSynchronize(s))) return;
        if (gdev->check_kernel_error(cudaDeviceSynchronize())) return;
        if (ipc_load(ipc.assert_flag) != 0 || ipc_load(ipc.assert_done) != 0) return;
        if (cudaMemcpyFromSymbol(qps, qp_sym.symbol, qp_sym.size, 0, cudaMemcpyDeviceToHost) != cudaSuccess)
            spdlog::error("Unable to copy nvme_qps from device to host memory");
        cudaDeviceSynchronize();
    };
    for (;;) {
        // The clock is tested too, so a notification that arrives at the deadline does not put off
        // the periodic checks.
        const bool timed_out = l.cv_launcher.wait_until(lock, deadline) == std::cv_status::timeout ||
                               std::chrono::steady_clock::now() >= deadline;
        if (timed_out) deadline = std::chrono::steady_clock::now() + period;
        const bool moved = ipc_load(ipc.ipc_version) != v;
        if (stopping) {
            if (moved) return finish();
        } else if (cudaError_t q = cudaStreamQuery(s1); q == cudaErrorNotReady) {
            if (timed_out) {
                if (int rc = gdev->poll_gpu_update(); rc != 0) {
                    gdev->check_kernel_error(static_cast<unsigned>(rc));
                    return finish();
                }
                if (ipc_load(ipc.assert_flag) == 0 && ipc_load(ipc.assert_done) == 0 && heartbeat_check(*gdev, ipc, said))
                    return finish();
                if (shared) ipc_store(shared->gpu_clock_mhz[ctlr], static_cast<int32_t>(gdev->get_clock_mhz()));
                for (int inst : scan.dma_instances) {
                    const uint32_t n = ipc_load(ipc.pd_dma_errors[inst]);
                    if (n == reported_dma[inst]) continue;
                    spdlog::error("launcher: PDInst[{}] have {} DMA errors", inst, n);
                    reported_dma[inst] = n;
                }
            } else if (moved) {
                // A stop was requested before the period was up, so polling goes to 1 ms steps to
                // notice the exit soon.
                period = std::chrono::milliseconds(1);
                deadline = std::min(deadline, std::chrono::steady_clock::now() + period);
            }
        } else if (q == cudaSuccess) {
            spdlog::info("GPU Kernel Exited");
            period = std::chrono::milliseconds(1);
            deadline = std::chrono::steady_clock::now() + period;
            // The grid left without a request. From here the loop only waits for the version to
            // move, and the queue pairs are read back after that.
            if (!moved) {
                stopping = true;
            } else {
                return finish();
            }
        } else {
            gdev->check_kernel_error(q);
            return finish();
        }
        // A level raised elsewhere during the wait ends the watch without a copy back.
        if (gdev->gpu_error_level != 0) return;
    }
}
