/*
 * Sums CPU time over threads that register through a Member object. Live threads are read through
 * their own clocks, and a leaving thread adds its final time to a running total, both under one
 * lock.
 */
#include "common/base/thread_cpu_tally.h"

#include <algorithm>

namespace {
double clock_seconds(clockid_t c) {
    timespec ts{};
    if (clock_gettime(c, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double ThreadCpuTally::seconds() const {
    std::lock_guard<std::mutex> g(lock_);
    double s = ended_;
    // A member needs this lock to leave, so each listed thread still exists while its clock is
    // read.
    for (pthread_t t : live_) {
        clockid_t c;
        if (pthread_getcpuclockid(t, &c) == 0) s += clock_seconds(c);
    }
    return s;
}

ThreadCpuTally::Member::Member(ThreadCpuTally& tally) : tally_(tally), self_(pthread_self()) {
    std::lock_guard<std::mutex> g(tally_.lock_);
    tally_.live_.push_back(self_);
}

// Must run on the thread that joined, because the clock read here is the calling thread's. Adding
// the time and leaving the list under one lock keeps seconds() from counting it twice or missing
// it.
ThreadCpuTally::Member::~Member() {
    std::lock_guard<std::mutex> g(tally_.lock_);
    tally_.ended_ += clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto it = std::find_if(tally_.live_.begin(), tally_.live_.end(),
                           [this](pthread_t t) { return pthread_equal(t, self_) != 0; });
    if (it != tally_.live_.end()) tally_.live_.erase(it);
}

// Never destroyed: a stand-in's threads may still join or leave while static objects go at exit.
ThreadCpuTally& sim_gpu_warp_cpu() {
    static auto* t = new ThreadCpuTally;
    return *t;
}

ThreadCpuTally& sim_drive_cpu() {
    static auto* t = new ThreadCpuTally;
    return *t;
}

ThreadCpuTally& sim_block_layer_cpu() {
    static auto* t = new ThreadCpuTally;
    return *t;
}
