/*
 * Each job gets its own thread and promise, and gathering joins the threads and empties the list,
 * so gather before destroying the runner: destroying a joinable thread ends the process.
 */
#include "common/base/parallel_runner.h"

#include "common/base/run_thread.h"

void ParallelRunner::run(std::function<int()> job) {
    std::lock_guard<std::mutex> g(mutex);
    Job& j = jobs.emplace_back();
    j.fn = std::move(job);
    j.tfunc = Job::TFunc{&j.promise, &j.fn};
    try {
        j.thread = RunThread(j.tfunc);
    } catch (...) {
        // A job without a thread would never fulfil its promise, and collect would wait on it for
        // ever.
        jobs.pop_back();
        throw;
    }
}

std::set<int> ParallelRunner::collect() {
    std::set<int> results;
    for (auto& j : jobs) {
        int r = j.promise.get_future().get();
        if (r != 0) results.insert(r);
        j.thread.join();
    }
    jobs.clear();
    return results;
}

int ParallelRunner::gather() {
    std::lock_guard<std::mutex> g(mutex);
    auto results = collect();
    // Results 0, -5 and -22 give -22.
    return results.empty() ? 0 : *results.begin();
}

std::set<int> ParallelRunner::gather_all() {
    std::lock_guard<std::mutex> g(mutex);
    return collect();
}
