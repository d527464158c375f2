// The real clock, except that a sleep returns at once after the emulated drives applied pending
// driver moves: for bring-ups that poll the kernel module's record once a second until a drive is
// ready. Installed as the process clock while alive; counts the sleeps.
#pragma once

#include "common/base/qorin_clock.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"

#include <atomic>
#include <chrono>

class SettlingClock final : public QorinClock {
public:
    explicit SettlingClock(EmulatedNvmeDrives* d) : drives(d) { qorin_set_clock(this); }
    ~SettlingClock() override { qorin_set_clock(nullptr); }
    SettlingClock(const SettlingClock&) = delete;
    SettlingClock& operator=(const SettlingClock&) = delete;

    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds) override {
        ++sleeps;
        drives->settle();
    }

    EmulatedNvmeDrives* drives;
    std::atomic<int> sleeps{0};
};
