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

// The launcher's clock: heartbeats compare against `uptime`; the watch phase wakes every
// `period`. Tests replace both.
struct LauncherTiming {
    uint32_t (*uptime)();
    std::chrono::milliseconds period;
};
extern LauncherTiming g_launcher_timing;
