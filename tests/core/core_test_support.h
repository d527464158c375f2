// Helpers of the core daemon's tests beside the shared core-process helpers and the engine machine
// (which gives the device-creation request): mapping and thread counts, CPU affinity.
#pragma once

#include "qorincore.grpc.pb.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "sim/kmod/kmod_sim.h"
#include "tests/support/core_process.h"
#include "tests/support/sim_engine_machine.h"

#include <sched.h>

// Mappings of the kernel-module stand-in's arena in this process (the stand-in's own view included),
// less the wake page, which is never unmapped.
int arena_mappings();
// Threads of this process now.
int process_threads();
// The names of the process's threads, for a failure message.
std::string process_thread_names();

// Device creation pins the calling thread to the polling core; this gives it its CPUs back.
struct CpuAffinityGuard {
    CpuAffinityGuard() { ok = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0; }
    ~CpuAffinityGuard() {
        if (ok) ::sched_setaffinity(0, sizeof(cpus), &cpus);
    }
    cpu_set_t cpus;
    bool ok;
};
