// Helpers of the core daemon's tests: free abstract socket names, a started qorin_core, a client.
#pragma once

#include "qorincore.grpc.pb.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "sim/kmod/kmod_sim.h"
#include "tests/support/sim_engine_machine.h"

#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// True when some process listens on the abstract Unix socket "@name".
bool abstract_socket_listed(const std::string& name);
// A port whose "qorincore:<port>" name nobody uses now; distinct for each call in this process.
int free_core_port();

// A qorin_core started with `args`; standard output and error go to `out_path`.
struct CoreProcess {
    pid_t pid = -1;
    std::string out_path;
    ~CoreProcess();
    // Waits up to `seconds` for the exit; the raw wait status, or -1 when it did not end.
    int wait_exit(int seconds);
    std::string output() const;
};
std::unique_ptr<CoreProcess> start_core(const std::vector<std::string>& args, const std::string& out_path);

// Waits until "@qorincore:<port>" is listed (or the process ended); false on time-out.
bool wait_listening(const CoreProcess& p, int port, int seconds);

std::unique_ptr<qrcore::QorinCoreRPC::Stub> core_stub(int port);


// Mappings of the kernel-module stand-in's arena in this process (the stand-in's own view included).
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
