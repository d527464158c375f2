// Runs integer-returning jobs on one thread each and gathers their results.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

class ParallelRunner {
public:
    struct Job {
        // The thread's entry: runs the function and hands its result to the promise.
        struct TFunc {
            std::promise<int>* promise;
            std::function<int()>* fn;
            void operator()() const { promise->set_value((*fn)()); }
        };
        std::promise<int> promise;
        std::function<int()> fn;
        TFunc tfunc;
        std::thread thread;
    };

    // Starts the job and returns at once; waits while a gather on another thread is running.
    void run(std::function<int()> job);
    // Waits for every job; 0 when all returned 0, else the smallest non-zero result.
    int gather();
    // Waits for every job; the distinct non-zero results, ascending.
    std::set<int> gather_all();

private:
    std::set<int> collect();

    std::mutex mutex;
    std::list<Job> jobs;  // a list, so each job's promise and function keep their address
};
