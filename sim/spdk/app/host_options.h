// The command line of qorin_spdk_host, parsed apart from the program so that it can be tested.
#pragma once

#include "sim/spdk/app/workload.h"
#include "sim/spdk/sim_spdk.h"

#include <string>
#include <vector>

struct SimSpdkHostOptions {
    std::string root;                  // --root: the simulated machine
    uint32_t memory_part = 0;          // --mem-part I/N: part I of N of the machine's host memory
    uint32_t memory_parts = 1;
    std::vector<SimSpdkCore> cores;    // -m with --core-nodes
    std::string rpc_socket;            // -r; empty: /var/tmp/spdk.sock under the machine's root
    std::string json_config;           // --json
    bool wait_for_rpc = false;         // --wait-for-rpc
    std::vector<std::string> log_flags;  // -L
    std::vector<std::string> loads;      // --load
    bool workload = false;             // --workload given
    SimWorkloadOptions workload_options;
    bool wait_bdevs = false;           // --wait-bdevs: the workload starts once its bdevs exist
    bool help = false;
};

// 0, or -EINVAL with `error` saying what is wrong.
int sim_spdk_host_parse(int argc, char** argv, SimSpdkHostOptions* out, std::string* error);
// The cores of -m: a hexadecimal mask ("0xF", "f") or a list in brackets ("[0,2-3]"); false for
// anything else, or a core of 1024 and above.
bool sim_spdk_parse_core_mask(const std::string& text, std::vector<uint32_t>* cores);
std::string sim_spdk_host_usage(const char* prog);
