// Wall-clock time, monotonic time and sleeping, behind one seam: code that reads the time or waits
// calls these, so a test can step a fake time instead of waiting for a real one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class QorinClock {
public:
    virtual ~QorinClock() = default;
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    virtual std::chrono::steady_clock::time_point mono_now() = 0;
    // Returns after `duration` has passed (a signal does not cut it short).
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // Waits on `cond` (with `lock` held) until `wake()` holds or `duration` has passed; the value of
    // wake(). For a thread that paces itself but must stop at once when told.
    virtual bool wait_for(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds duration, const std::function<bool()>& wake) {
        return cond.wait_for(lock, duration, wake);
    }
};

// The clock in use: the system's unless a test installed another.
QorinClock& qorin_clock();
// Installs `clock` for the whole process; nullptr brings back the system's. For tests: the caller
// keeps `clock` alive until it is replaced.
void qorin_set_clock(QorinClock* clock);

inline std::chrono::system_clock::time_point qorin_wall_now() { return qorin_clock().wall_now(); }
inline std::chrono::steady_clock::time_point qorin_mono_now() { return qorin_clock().mono_now(); }
inline void qorin_sleep_for(std::chrono::nanoseconds duration) { qorin_clock().sleep_for(duration); }
inline bool qorin_wait_for(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                           std::chrono::nanoseconds duration, const std::function<bool()>& wake) {
    return qorin_clock().wait_for(cond, lock, duration, wake);
}
