// The SMART worker of a drive kind that reads the NVMe health log (PCIe NVMe, MD-backed NVMe): a
// thread that fetches the page every 32 ticks of one second, keeps its own snapshot and announces
// a changed page; and the part of check_smart_status both kinds share (the hung-fetch removal and
// the copy into the drive's snapshot).
//
// Its tick and its uptime come from the clock seam (common/base/qorin_clock.h), so tests step them.
#pragma once

#include "server/pd/pd_smart_info.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class QorinPhysicalDrive;

class PDSmartWorker {
public:
    // Fetches are never in progress for longer than this without the drive being removed.
    static constexpr uint32_t FETCH_TIMEOUT_S = 60;
    static constexpr uint32_t FETCH_EVERY_TICKS = 32;

    // `drive` outlives the worker; its pd_id, pdid_str and notifier are read from the thread.
    explicit PDSmartWorker(QorinPhysicalDrive& drive);
    ~PDSmartWorker();
    PDSmartWorker(const PDSmartWorker&) = delete;
    PDSmartWorker& operator=(const PDSmartWorker&) = delete;

    // Starts the thread, paused. A second start while it runs is a program error.
    void create();
    // No fetches until resumed; a fetch in progress no longer counts as one.
    void pause();
    // Fetches go to `dev_path` from the next multiple of 32 ticks on.
    void resume(const std::string& dev_path);
    // Stops and joins the thread (after a fetch in progress returns); nothing when not running.
    void destroy();
    bool paused();

    // The start of every kind's check_smart_status. -ENODEV for a drive not in an existing state
    // (nothing done); 1 after a fetch in progress for more than 60 s (the drive is then
    // hot-removed); else 0, with the drive's snapshot refreshed from the worker's when no fetch is
    // in progress, ready for the kind's events.
    int check(QorinPhysicalDrive& pd);

private:
    void smart_worker_thread();

    QorinPhysicalDrive& drive;
    std::mutex mutex;
    std::condition_variable cond;
    std::thread thread;
    std::string path;              // where fetches go, set by resume
    uint32_t fetch_start = 0;      // uptime when the fetch in progress began; 0: none
    bool paused_flag = true;
    bool running = false;
    PDSMARTInfo snapshot;
};

// Whole seconds of the monotonic clock of the clock seam.
uint32_t smart_uptime();
