// CPU time of a set of threads (live ones through their CPU clocks, ended ones as they left), so a
// benchmark can split a process's CPU between the parts that run it. Threads join at their start
// and leave at their end; nothing is done per unit of work.
#pragma once

#include <pthread.h>
#include <time.h>

#include <mutex>
#include <vector>

class ThreadCpuTally {
public:
    // CPU seconds of every thread that ever joined.
    double seconds() const;

    // Membership of the calling thread for its lifetime.
    class Member {
    public:
        explicit Member(ThreadCpuTally& tally);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        ThreadCpuTally& tally_;
        pthread_t self_;
    };

private:
    mutable std::mutex lock_;
    std::vector<pthread_t> live_;
    double ended_ = 0;
};

// The tallies of the stand-ins' threads, read by benchmarks.
ThreadCpuTally& sim_gpu_warp_cpu();     // the simulated GPU's warp threads
ThreadCpuTally& sim_drive_cpu();        // emulated drives: queue pollers and I/O workers
ThreadCpuTally& sim_block_layer_cpu();  // the block layer's completion thread
