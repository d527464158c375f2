// A test engine in place of the GPU RAID engine: one host thread serves one drive group's queues as
// RAID 0 of one member drive. Each drive-group command goes to one I/O queue of the member, split
// at the drive's MDTS, its pages passed through as PRPs (PRP lists of its own in the GPU pool);
// the member's status comes back in the drive-group completion. Enough to test the block layer
// end to end; the real engine replaces it.
#pragma once

#include "tests/support/gate.h"
#include "tests/support/nvme_host_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

struct PassthroughEngineConfig {
    int dg = 0;
    int socket = 0;            // the CQ row of the controller
    uint32_t queues = 8;       // the group's active queues (adgq_nr)
    int pd = 0;                // member PD instance
    int pd_qid = 1;
    uint32_t* pd_doorbells = nullptr;  // the member's doorbell page (its BAR0 page or a fake one)
    unsigned lba_shift = 12;   // the member's logical block size
    int ctlr = 0;              // GPU pool of this controller holds the engine's PRP lists
    uint32_t gpu_first = 8;    // from this page of that pool (the core daemon's private area comes first)
    uint32_t gpu_pages = 0;    // that many; 0: the rest of the pool
    std::map<uint32_t, uint64_t> vd_base;  // nsid -> first drive-group block of that VD
};

class PassthroughEngine {
public:
    PassthroughEngine(KmodArena& arena, PassthroughEngineConfig config);
    ~PassthroughEngine();

    void start();
    // Stops serving: returns once the engine's thread is parked, the member commands it took
    // answered and their drive-group completions posted. Nothing is taken after it returns.
    void pause();
    // The engine's descriptor re-initialisation: drive-group queues at entry 0, phase 1, and the
    // member queue afresh (after the member's reset).
    void reset_queues();
    void resume();
    // Ends at once, as a killed core daemon does: what it took stays unanswered (the member may
    // still run it) and nothing is taken after.
    void kill();
    uint64_t served() const { return served_.load(); }
    // Every completion from now on names the PD instances of `mask` (bit each; 0: none) in dword 1,
    // as the GPU engine names members whose abandoned commands may still write into its pages.
    void name_strays(uint32_t mask) { strays_.store(mask); }
    // The engine's next pass waits at `gate` after it decided to serve and before it reads the
    // group's queues (tests force what lands meanwhile).
    void hold_next_pass(Gate* gate) { hold_.store(gate); }

private:
    struct Tracker;
    void run();
    bool take(uint16_t qid);
    void reap_member();
    bool post(uint16_t qid, uint16_t cid, uint16_t status);

    KmodArena& arena_;
    PassthroughEngineConfig cfg_;
    ArenaPages pages_;
    NvmeHostQueue member_;
    std::vector<uint32_t> dg_head_, cq_tail_, cq_head_;
    std::vector<uint8_t> phase_;
    std::vector<Tracker> trackers_;
    std::vector<uint16_t> free_;
    std::atomic<uint64_t> served_{0};
    std::atomic<uint32_t> strays_{0};
    std::atomic<Gate*> hold_{nullptr};

    std::mutex lock_;
    std::condition_variable cond_;
    bool want_pause_ = true;
    // Whether the thread is parked now, set by the thread alone: a thread that never parked (its
    // start raced ahead of the first resume) is not paused, and a pause must wait for it to park.
    bool paused_ = false;
    bool stop_ = false;
    std::thread thread_;
};
