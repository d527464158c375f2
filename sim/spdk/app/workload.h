// The stand-in's I/O workload on bdevs, in the manner of SPDK's bdevperf: one job per core of the
// runtime, each on an SPDK thread of its own with buffers from DMA memory and `queue_depth` I/Os on
// their way. The verify workload writes a pattern of (bdev, block, generation, seed) into every block
// it writes, reads each write back and compares it, keeps the I/Os in flight from overlapping (each
// job owns a slice of each bdev), and ends with a pass that reads every written block against its
// model. The buffer of an I/O that ends ABORTED is marked and kept aside until the workload ends,
// which counts those written since.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

enum class SimWorkloadKind { verify, randread, randwrite, randrw };
// "verify", "randread", "randwrite" or "randrw"; false for anything else.
bool sim_workload_kind_from(std::string_view text, SimWorkloadKind* kind);
const char* sim_workload_kind_name(SimWorkloadKind kind);

struct SimWorkloadOptions {
    SimWorkloadKind kind = SimWorkloadKind::verify;
    std::vector<std::string> bdevs;
    uint32_t queue_depth = 8;  // per job
    uint32_t io_size = 4096;   // bytes, a multiple of every bdev's block size
    uint64_t ios = 0;          // I/Os of the main phase over all jobs; 0: run for `seconds`
    double seconds = 0;
    uint64_t seed = 1;
    // Called between the main phase and the final pass of verify, on the caller's OS thread.
    std::function<void()> before_final_pass;
    // Set (from any OS thread) to end the main phase early.
    const std::atomic<bool>* stop = nullptr;
};

struct SimWorkloadJobResult {
    uint32_t core = 0;
    uint64_t ios = 0;  // every phase
    uint64_t errors = 0;
    uint64_t miscompares = 0;
    uint64_t aborted = 0;          // I/Os that ended ABORTED
    uint64_t aborted_written = 0;  // of their buffers, those written after the abort
};

struct SimWorkloadResult {
    uint64_t ios = 0;    // completed in the main phase
    uint64_t bytes = 0;  // moved in the main phase
    double seconds = 0;  // the main phase's
    uint64_t final_ios = 0;  // reads of the final pass
    uint64_t miscompares = 0;
    std::map<std::string, uint64_t> errors;  // by status ("FAILED", "NVME_ERROR", ...)
    std::vector<SimWorkloadJobResult> jobs;
    // I/Os that ended ABORTED, and how many of their buffers something wrote into after the abort
    // (each kept aside, marked, until the workload ends): a drive that still held the I/O.
    uint64_t aborted = 0;
    uint64_t aborted_written = 0;

    uint64_t error_count() const;
    bool passed() const { return error_count() == 0 && miscompares == 0 && aborted_written == 0; }
};

// Runs a workload from an OS thread that is no SPDK thread (polling the runtime in deterministic
// mode, waiting for the reactors otherwise). 0 with the result, or -EINVAL or -ENODEV when the
// options cannot be run (logged): no bdevs, a bdev that cannot be opened, an I/O size that is no
// multiple of a block size, bdevs too small for the jobs and their queue depth.
int sim_workload_run(const SimWorkloadOptions& options, SimWorkloadResult* result);
// The result as the host prints it: a line per job and a total.
std::string sim_workload_report(const SimWorkloadOptions& options, const SimWorkloadResult& result);
