// A point where one thread waits until the test lets it go: forces an interleaving instead of
// hoping for one.
#pragma once

#include <condition_variable>
#include <mutex>

class Gate {
public:
    // Called by the thread held: says it has arrived, then waits for open().
    void arrive_and_wait() {
        std::unique_lock<std::mutex> g(mutex);
        arrived = true;
        cond.notify_all();
        cond.wait(g, [&] { return opened; });
    }
    void wait_arrived() {
        std::unique_lock<std::mutex> g(mutex);
        cond.wait(g, [&] { return arrived; });
    }
    void open() {
        std::lock_guard<std::mutex> g(mutex);
        opened = true;
        cond.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool arrived = false;
    bool opened = false;
};
