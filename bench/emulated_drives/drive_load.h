// Raw load on emulated drives, the baseline of every benchmark above them: host threads drive the
// drives' PD queues directly (reset through the control device, PRPs in GPU-pool pages, doorbells,
// completion reaping), or the same pattern runs on the backing files with io_uring. One thread
// per drive; each keeps `depth` commands in flight.
#pragma once

#include "tests/support/sim_machine.h"

#include <cstdint>
#include <vector>

struct DriveLoad {
    bool write = false;
    bool sequential = false;
    uint32_t block_bytes = 4096;   // bytes per command
    uint32_t depth = 1;            // commands in flight per drive
    uint64_t span_bytes = 256u << 20;  // the region of each drive the commands fall in
    double seconds = 1.0;
};

struct LoadResult {
    uint64_t commands = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu_seconds = 0;  // of this whole process (stand-in included)
    double iops() const { return static_cast<double>(commands) / seconds; }
    double mib_per_s() const { return static_cast<double>(bytes) / seconds / (1 << 20); }
    double cpu_s_per_gib() const { return cpu_seconds / (static_cast<double>(bytes) / (1u << 30)); }
};

// Queued: drives [0, drives) of a started machine whose drives are handed over as PD i.
LoadResult run_queued_load(SimMachine& machine, int drives, const DriveLoad& load);
// Direct: the same pattern on the backing files of those drives (io_uring).
LoadResult run_direct_load(SimMachine& machine, int drives, const DriveLoad& load);
// CPU seconds this process has spent so far (all its threads).
double process_cpu_seconds();
// CPU seconds this process spends per wall second while nothing is asked, over `seconds`.
double idle_cpu_share(double seconds);
