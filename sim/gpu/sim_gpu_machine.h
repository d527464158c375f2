// The GPUs of a simulated machine, as the CUDA and NVML stand-ins see them. The machine writes one
// description file under its platform root; every process of that machine (each core daemon, the
// management daemon) reads the same file, so all of them see the same GPUs in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Path of the description under the platform root. Absent file: one GPU with the defaults below.
inline constexpr const char* SIM_GPU_MACHINE_PATH = "/etc/qorin_sim/gpus.json";

// The fewest SMs a described GPU has: the core daemon's primary grid takes all SMs but 4, and at
// least one.
inline constexpr int SIM_GPU_MIN_SM_COUNT = 5;

struct SimGpu {
    std::string uuid;        // "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
    std::string name;
    std::string serial;      // empty: the GPU does not report a serial (NVML answers not supported)
    uint32_t pci_domain = 0;
    uint32_t pci_bus = 0;
    uint32_t pci_device = 0;
    uint32_t pci_device_id = 0x26B110DE;  // device id in the upper 16 bits, vendor id below
    int cc_major = 8;
    int cc_minor = 9;
    int sm_count = 8;
    uint64_t memory_bytes = 16ull << 30;
    uint64_t bar1_bytes = 256ull << 20;
    unsigned max_graphics_clock_mhz = 2520;
    unsigned max_mem_clock_mhz = 10501;
    unsigned temperature_c = 45;
    unsigned fan_speed_pct = 30;
    uint64_t throttle_reasons = 0;
    bool ecc_supported = true;
    bool ecc_enabled = true;
    bool gpu_lost = false;  // fault: every NVML device query answers "GPU is lost"
    bool mig_enabled = false;                // MIG mode on: instances are made and found through NVML
    std::vector<std::string> mig_instances;  // UUIDs ("MIG-...") of the MIG devices that already exist
};

// The GPU of index i when the machine has no description.
SimGpu sim_gpu_default(unsigned index);

// Reads the description into `gpus`: 0 (also for an absent file, which gives one default GPU),
// or -22 after logging when the file cannot be read or parsed, or describes a GPU the stand-ins
// cannot serve (a field of another type or out of its range, a bad UUID or PCI address, fewer SMs
// than SIM_GPU_MIN_SM_COUNT, a UUID or PCI address that another GPU has); `gpus` is then left
// unchanged.
int sim_gpu_load_machine(std::vector<SimGpu>& gpus);

// Writes the description (creating its folder); 0 or a negative errno.
int sim_gpu_store_machine(const std::vector<SimGpu>& gpus);

// The description and each GPU's PCI function in sysfs (sim_gpu_describe_pci); 0 or a negative errno.
int sim_gpu_describe_machine(const std::vector<SimGpu>& gpus, int numa_nodes);

// Each GPU's PCI function in sysfs (class, vendor, NUMA node: GPU i on node i modulo `numa_nodes`),
// as the management daemon's enumeration and the core daemons read them, written anew; 0 or a
// negative errno.
int sim_gpu_describe_pci(const std::vector<SimGpu>& gpus, int numa_nodes);

// "%.4x:%.2x:%.2x.0" of the GPU's PCI address (function 0).
std::string sim_gpu_pci_address(const SimGpu& gpu);

// The 16 bytes of a "GPU-" UUID text, first hexadecimal pair first; false when the text is not one.
bool sim_gpu_uuid_bytes(const std::string& uuid, unsigned char out[16]);
