// A fake clock for one test: installed as the process clock while alive. Time moves only when the
// test advances it or when code sleeps: a sleep returns at once, moves both clocks forward by the
// duration asked and is recorded. With hold_sleeps() a sleep instead waits until the test releases
// it, so a thread that paces itself by sleeping can be stepped one sleep at a time.
// A wait on a condition variable (wait_for) is recorded like a sleep but never moves time itself:
// it ends when woken, or once the clocks have passed its end (advance, or another thread's
// sleeps), or, begun while sleeps are held, when released like one (moving time then). So an idle
// worker neither spins nor races the test's time. Such waits must have ended before the clock goes.
#pragma once

#include "common/base/qorin_clock.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

class FakeClock final : public QorinClock {
public:
    // 2024-01-01 00:00:00 UTC on the wall clock; the monotonic clock starts at 1000 s.
    static constexpr std::chrono::seconds START_WALL{1704067200};
    static constexpr std::chrono::seconds START_MONO{1000};

    FakeClock() { qorin_set_clock(this); }
    // A thread still inside a sleep (a heartbeat of a controller that outlives its test helper) must
    // have left it before the mutex goes: new sleeps go to the real clock first, the held ones return.
    ~FakeClock() override {
        qorin_set_clock(nullptr);
        std::unique_lock<std::mutex> g(mutex_);
        hold_ = false;
        cond_.notify_all();
        cond_.wait(g, [&] { return sleeping_ == 0; });
    }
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
        std::unique_lock<std::mutex> g(mutex_);
        sleeps_.push_back(duration);
        const size_t ticket = sleeps_.size();
        ++sleeping_;
        cond_.notify_all();
        cond_.wait(g, [&] { return !hold_ || ticket <= released_; });
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        mono_ += duration;
        --sleeping_;
        cond_.notify_all();
    }

    bool wait_for(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds duration, const std::function<bool()>& wake) override {
        size_t ticket = 0;
        bool held = false;
        std::chrono::steady_clock::time_point end;
        {
            std::lock_guard<std::mutex> g(mutex_);
            sleeps_.push_back(duration);
            ticket = sleeps_.size();
            held = hold_;
            end = mono_ + duration;
            cond_.notify_all();
        }
        for (;;) {
            if (wake()) return true;
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (held && (!hold_ || ticket <= released_)) {
                    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
                    mono_ += duration;
                    break;
                }
                if (!held && mono_ >= end) break;
            }
            // The waker notifies `cond`, the test's steps only this clock: look again shortly.
            cond.wait_for(lock, std::chrono::milliseconds(1));
        }
        return wake();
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
    // From now on every sleep waits for release_sleeps (or for the clock to go away).
    void hold_sleeps() {
        std::lock_guard<std::mutex> g(mutex_);
        hold_ = true;
        released_ = sleeps_.size();
    }
    // Waits until `count` sleeps in all have begun; the last of them is then waiting when held.
    void wait_sleeps(size_t count) {
        std::unique_lock<std::mutex> g(mutex_);
        cond_.wait(g, [&] { return sleeps_.size() >= count; });
    }
    // Lets the next `count` held sleeps return, in the order they began.
    void release_sleeps(size_t count = 1) {
        std::lock_guard<std::mutex> g(mutex_);
        released_ += count;
        cond_.notify_all();
    }
    // Ends holding: every waiting and later sleep returns at once.
    void release_all() {
        std::lock_guard<std::mutex> g(mutex_);
        hold_ = false;
        cond_.notify_all();
    }
    // Every sleep asked for so far, in order.
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard<std::mutex> g(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool hold_ = false;
    size_t released_ = 0;  // sleeps numbered 1..released_ may return while held
    size_t sleeping_ = 0;  // threads inside sleep_for
    std::chrono::system_clock::time_point wall_{START_WALL};
    std::chrono::steady_clock::time_point mono_{START_MONO};
    std::vector<std::chrono::nanoseconds> sleeps_;
};
