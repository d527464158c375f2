// The health side of one emulated drive that tests set: the SMART / Health Information values the
// drive reports besides its temperature, and how it answers a request for that page (answers,
// fails, or hangs until told otherwise). Kept apart from the drive's administration lock, so a
// hanging request blocks only its own caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class DriveSmart {
public:
    struct Values {
        uint8_t critical_warning = 0;  // the drive adds its own temperature bit on top
        uint8_t avail_spare = 100;     // percent
        uint8_t spare_thresh = 10;     // percent
        uint8_t percent_used = 0;
    };
    enum class Fetch { answer, fail, hang };
    // The status a failing request completes with: Internal Error.
    static constexpr int FAIL_STATUS = 0x06;

    void set_values(const Values& v) {
        std::lock_guard<std::mutex> g(mutex);
        values_ = v;
    }
    Values values() const {
        std::lock_guard<std::mutex> g(mutex);
        return values_;
    }
    void set_fetch(Fetch how) {
        std::lock_guard<std::mutex> g(mutex);
        fetch = how;
        cond.notify_all();
    }
    // Requests of the page so far, hanging ones included.
    int fetches() const {
        std::lock_guard<std::mutex> g(mutex);
        return count;
    }
    // Waits until `n` requests have arrived.
    void wait_fetches(int n) {
        std::unique_lock<std::mutex> g(mutex);
        cond.wait(g, [&] { return count >= n; });
    }

    // Drive side, for each request of the page: waits while it hangs; then 0 to answer or the
    // failure status.
    int begin_fetch() {
        std::unique_lock<std::mutex> g(mutex);
        ++count;
        cond.notify_all();
        cond.wait(g, [&] { return fetch != Fetch::hang || released; });
        return fetch == Fetch::fail ? FAIL_STATUS : 0;
    }
    // Ends every hang for good (the drive goes away).
    void release() {
        std::lock_guard<std::mutex> g(mutex);
        released = true;
        cond.notify_all();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable cond;
    Values values_;
    Fetch fetch = Fetch::answer;
    int count = 0;
    bool released = false;
};
