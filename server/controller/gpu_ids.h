// The NVIDIA GPUs of the host as NVML lists them, enumerated once per process: the identity a
// controller needs (UUID, name, serial, PCI address, NUMA node) plus PCI device id, compute
// capability and MIG profile.
#pragma once

#include "common/pci/pci_access.h"
#include "gpu/nvml_api.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace DevCommonLib {

struct GPUIDs {
    GPUIDs(const std::array<uint8_t, 16>& uuid, std::string uuid_str, std::string serial, std::string name,
           const pci_bdf_t& pci, uint32_t pci_dev_id, int32_t numa_node, int32_t compute_cap, int32_t mig_profile);

    std::array<uint8_t, 16> uuid;  // the UUID text's 16 bytes, first hexadecimal pair first
    std::string uuid_str;          // "GPU-" and 32 hexadecimal digits in 8-4-4-4-12 groups
    std::string serial;            // empty when the GPU does not report one
    std::string name;
    std::string pci_addr;  // "dddd:bb:dd.0"
    uint32_t pci_dev_id;   // device id in the upper 16 bits, vendor id in the lower
    int32_t numa_node;     // -1 when unknown
    int32_t compute_cap;   // major * 10 + minor
    int32_t mig_profile;   // -1: the core is given no MIG profile
};

using GPUIDMap = std::map<std::string, GPUIDs>;  // keyed by the UUID text

// The result of the one enumeration of the process (run at the first call, under g_singleton_lock;
// a failed one is not retried). When true, `out` is replaced by a copy of the list; when false, it
// is left untouched.
bool get_gpuid_map(GPUIDMap& out);

// The enumeration itself; every GPU whose query fails is left out with a warning. False only when
// NVML cannot be started or shut down.
bool _get_gpuid_map();

// Parses a "GPU-" UUID text (either case) into its 16 bytes; false when the whole text is not one.
bool get_raw_uuid(const std::string& text, std::array<uint8_t, 16>& out);

// The NVML calls the enumeration makes, through pointers that default to the NVML interface, so
// tests can make single calls fail.
struct NvmlCalls {
    decltype(&::nvmlInit_v2) nvmlInit_v2 = &::nvmlInit_v2;
    decltype(&::nvmlShutdown) nvmlShutdown = &::nvmlShutdown;
    decltype(&::nvmlErrorString) nvmlErrorString = &::nvmlErrorString;
    decltype(&::nvmlDeviceGetCount_v2) nvmlDeviceGetCount_v2 = &::nvmlDeviceGetCount_v2;
    decltype(&::nvmlDeviceGetHandleByIndex_v2) nvmlDeviceGetHandleByIndex_v2 = &::nvmlDeviceGetHandleByIndex_v2;
    decltype(&::nvmlDeviceGetUUID) nvmlDeviceGetUUID = &::nvmlDeviceGetUUID;
    decltype(&::nvmlDeviceGetSerial) nvmlDeviceGetSerial = &::nvmlDeviceGetSerial;
    decltype(&::nvmlDeviceGetName) nvmlDeviceGetName = &::nvmlDeviceGetName;
    decltype(&::nvmlDeviceGetPciInfo_v3) nvmlDeviceGetPciInfo_v3 = &::nvmlDeviceGetPciInfo_v3;
    decltype(&::nvmlDeviceGetCudaComputeCapability) nvmlDeviceGetCudaComputeCapability =
        &::nvmlDeviceGetCudaComputeCapability;
};

// Test seams: the table in use (replace entries before the enumeration runs), and forgetting the
// enumeration so the next get_gpuid_map runs it again.
NvmlCalls& gpu_nvml_calls();
void reset_gpuid_map();

}  // namespace DevCommonLib
