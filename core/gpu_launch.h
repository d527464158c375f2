// Host side of the GPU kernel launch: the sizing rules of a launch and the launcher's clock.
#pragma once

#include "core/wire/qorin_ipc.h"

#include <chrono>
#include <cstdint>
#include <vector>

inline constexpr unsigned NVMeMaxDGQNR = 128;
inline constexpr unsigned QORIN_PARITY_NEED_MAX = 4096;

// Blocks of the primary grid for a GPU with `sm_count` multiprocessors: min(SMs - 4, 18); 0 or less
// means the GPU cannot hold both grids.
int gpu_main_block_nr(int sm_count);

// The parity-buffer sizing shift; -1 when the need exceeds what the parity job pool holds.
int compute_bufsz_qd_shift(unsigned max_backend_nr, unsigned max_strip_shift, unsigned max_parity_nr);

// What the active groups of PrivateIPC ask of a launch.
struct LaunchDGScan {
    bool any_active = false;
    uint16_t max_backend_nr = 0;
    uint16_t max_strip_shift = 0;
    uint16_t max_parity_nr = 0;
    uint8_t pd_p2p[QORIN_IPC_PD_INSTANCES] = {};
    std::vector<int> dma_instances;  // ONLINE and REBUILD members, for the DMA error reports
};
LaunchDGScan scan_active_dgs(const PrivateIPC& ipc);

// The watch phase's "no response" lines of one launch. Each warp's line comes once per lag value it
// reaches (the phase checks every millisecond while it waits for a stop, and a warp's lag stays at
// a value for a second), and at most LINES_PER_CHECK lines a check: with the kernel side gone
// every warp lags at once. What is held back is counted in one line at the end of the check.
class NoResponseLog {
public:
    static constexpr int LINES_PER_CHECK = 4;
    // Warp w of block b of grid `kernel` (1 primary, 2 secondary) lags `lag` seconds, a value worth
    // a line.
    void lagging(int kernel, int b, int w, int32_t lag);
    void end_check();

private:
    // The last lag logged or counted, per warp.
    int32_t said_main_[QORIN_MAIN_GRID_MAX_BLOCKS][QORIN_MAIN_GRID_WARPS] = {};
    int32_t said_k2_[QORIN_K2_GRID_BLOCKS][QORIN_K2_GRID_WARPS] = {};
    int lines_ = 0;
    int held_ = 0;
    int32_t held_worst_ = 0;
};

// The launcher's clock: heartbeats compare against `uptime`; the watch phase wakes every
// `period`. Tests replace both.
struct LauncherTiming {
    uint32_t (*uptime)();
    std::chrono::milliseconds period;
};
extern LauncherTiming g_launcher_timing;
