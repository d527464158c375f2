// A fake clock for one test: installed as the process clock while alive. Time moves only when the
// test advances it or when code sleeps: a sleep returns at once, moves both clocks forward by the
// duration asked and is recorded.
#pragma once

#include "common/base/qorin_clock.h"

#include <chrono>
#include <mutex>
#include <vector>

class FakeClock final : public QorinClock {
public:
    // 2024-01-01 00:00:00 UTC on the wall clock; the monotonic clock starts at 1000 s.
    static constexpr std::chrono::seconds START_WALL{1704067200};
    static constexpr std::chrono::seconds START_MONO{1000};

    FakeClock() { qorin_set_clock(this); }
    ~FakeClock() override { qorin_set_clock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::chrono::system_clock::time_point wall_now() override {
        std::lock_guard<std::mutex> g(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point mono_now() override {
        std::lock_guard<std::mutex> g(mutex_);
        return mono_;
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::lock_guard<std::mutex> g(mutex_);
        sleeps_.push_back(duration);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        mono_ += duration;
    }

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard<std::mutex> g(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        mono_ += duration;
    }
    // Steps the wall clock alone, either way, as an administrator or NTP would.
    void set_wall(std::chrono::system_clock::time_point wall) {
        std::lock_guard<std::mutex> g(mutex_);
        wall_ = wall;
    }
    // Every sleep asked for so far, in order.
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard<std::mutex> g(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_{START_WALL};
    std::chrono::steady_clock::time_point mono_{START_MONO};
    std::vector<std::chrono::nanoseconds> sleeps_;
};
