// What the kernel-module stand-in is set up with (qorin_kmod_sim's command line, or a test).
#pragma once

#include <cstdint>
#include <string>

struct KmodSimConfig {
    std::string root;            // the simulated machine's root directory
    std::string version_text;    // answered to the version request; empty: the build's own version
    int numa_nodes = 1;          // node ids 0..numa_nodes-1, each with completion queues and pools (1..8)
    int amd_nps = 1;             // NUMA nodes per socket; socket index = node / amd_nps
    int cpus = 0;                // CPUs of the machine, for the polling cores; 0: this host's count
    int controllers = 2;         // GPU controllers, each with a /dev/qorin<N> and a GPU pool (1..2)
    uint32_t dg_queues = 8;      // active queues per drive group (1..128)
    // The memfd is sparse: only pages in use take memory. The engine's member buffers and PRP lists
    // live in the GPU pool, the block layer's data pages in the Kern pool.
    uint32_t kern_pgnr = 16384;  // data pages of each Kern and SPDK pool
    uint32_t gpu_pgnr = 16384;   // data pages of each GPU pool (the private IPC area needs 3)
    uint32_t bar1_pages = 256;   // 64-KiB pages of each controller's emulated BAR1 window
    uint32_t spdk_host_mem_mib = 1024;  // host memory handed to SPDK applications (sparse; 1..65536)
};

// Checks the ranges above; 0 or -22 with `why` set.
int kmod_sim_check_config(const KmodSimConfig& config, std::string* why);
