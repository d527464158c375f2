// The kernel module's SharedIPC page: one 4 KiB page that the module shares with both daemons and
// the GPU engines, the only area all of them see. Every word has one writer (see the names); the
// GPU code reads the same layout, so every offset below is part of the interface (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int QORIN_IPC_CTLRS = 2;
inline constexpr int QORIN_IPC_PD_INSTANCES = 32;

// 1024 signed words.
struct SharedIPC {
    int32_t core_pid[QORIN_IPC_CTLRS];         // management daemon
    int32_t kern_error[QORIN_IPC_CTLRS];       // core daemon c: 1 non-fatal, 2 fatal
    int32_t pd_state[QORIN_IPC_PD_INSTANCES];  // GPU engine (core: 6 when a doorbell cannot be mapped)
    int32_t gpu_clock_mhz[QORIN_IPC_CTLRS];    // core daemon c
    // Per instance, the number of the last failure reported in `pd_state` (the GPU engine, or the
    // core when it writes 6): raised before the report, never cleared, so that a confirmation names
    // the one failure it is about.
    int32_t pd_fail_seq[QORIN_IPC_PD_INSTANCES];
    // Per instance, the management daemon: the `pd_fail_seq` of the last failure it has made
    // durable (the drive failed or degraded in the configuration file and the drives' copies).
    // The engine acknowledges no write that left out a failed member before this matches.
    int32_t pd_fail_ack[QORIN_IPC_PD_INSTANCES];
    int32_t unused[1024 - 102];
};
static_assert(sizeof(SharedIPC) == 4096);
static_assert(offsetof(SharedIPC, kern_error) == 2 * 4);
static_assert(offsetof(SharedIPC, pd_state) == 4 * 4);
static_assert(offsetof(SharedIPC, gpu_clock_mhz) == 36 * 4);
static_assert(offsetof(SharedIPC, pd_fail_seq) == 38 * 4);
static_assert(offsetof(SharedIPC, pd_fail_ack) == 70 * 4);
static_assert(offsetof(SharedIPC, unused) == 102 * 4);

// The management daemon's mapping of the page, set at start-up; null while none is mapped.
extern SharedIPC* g_shared_ipc;

// The state the GPU engine reports for PD instance `instance` (a qrapi::PhysicalDriveState value,
// 0 when nothing is reported). 0 also when `page` is null or the instance lies outside the PD words:
// a word beyond them belongs to another writer.
int32_t qorin_ipc_pd_state(const SharedIPC* page, int instance);
// Zeroes that word once its report has been acted on; nothing outside the PD words.
void qorin_ipc_clear_pd_state(SharedIPC* page, int instance);
// A host-side report of `state` (3 or 6) for the instance: its failure number raised first.
void qorin_ipc_report_pd_state(SharedIPC* page, int instance, int32_t state);
// The number of the instance's last reported failure (0 when none, or outside the PD words).
int32_t qorin_ipc_pd_fail_seq(const SharedIPC* page, int instance);
// The daemon's confirmation that failure `seq` of the instance is durable.
void qorin_ipc_confirm_pd_failure(SharedIPC* page, int instance, int32_t seq);
// The last failure number confirmed for the instance.
int32_t qorin_ipc_pd_fail_ack(const SharedIPC* page, int instance);
