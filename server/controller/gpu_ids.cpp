#include "server/controller/gpu_ids.h"

#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <regex>

namespace DevCommonLib {

namespace {

// Filled by the one enumeration and never changed afterwards; read under g_singleton_lock.
GPUIDMap gpu_list;
bool gpu_id_listed = false;
bool list_gpu_id_ok = false;

NvmlCalls s_nvml;

constexpr unsigned TEXT_BUFFER_BYTES = 96;
constexpr unsigned SERIAL_QUERY_BYTES = 30;
constexpr int32_t NO_MIG_PROFILE = -1;

}  // namespace

GPUIDs::GPUIDs(const std::array<uint8_t, 16>& uuid, std::string uuid_str, std::string serial, std::string name,
               const pci_bdf_t& pci, uint32_t pci_dev_id, int32_t numa_node, int32_t compute_cap, int32_t mig_profile)
    : uuid(uuid),
      uuid_str(std::move(uuid_str)),
      serial(std::move(serial)),
      name(std::move(name)),
      pci_addr(qorin_os_pci_dev_addr(pci)),
      pci_dev_id(pci_dev_id),
      numa_node(numa_node),
      compute_cap(compute_cap),
      mig_profile(mig_profile) {}

bool get_raw_uuid(const std::string& text, std::array<uint8_t, 16>& out) {
    static const std::regex uuid_re(
        "^GPU-([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})-([0-9a-fA-F]{2})([0-9a-fA-F]{2})-"
        "([0-9a-fA-F]{2})([0-9a-fA-F]{2})-([0-9a-fA-F]{2})([0-9a-fA-F]{2})-([0-9a-fA-F]{2})([0-9a-fA-F]{2})"
        "([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$");
    std::smatch m;
    if (!std::regex_match(text, m, uuid_re)) return false;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(m[i + 1].str(), nullptr, 16));
    return true;
}

bool _get_gpuid_map() {
    const NvmlCalls& nvml = s_nvml;
    if (nvml.nvmlInit_v2() != NVML_SUCCESS) {
        spdlog::error("NVML: Failed to init");
        return false;
    }
    unsigned count = 0;
    if (nvmlReturn_t rc = nvml.nvmlDeviceGetCount_v2(&count); rc != NVML_SUCCESS) {
        spdlog::error("NVML: Failed to get device count, {}", nvml.nvmlErrorString(rc));
        count = 0;
    }
    char text[TEXT_BUFFER_BYTES];
    for (unsigned i = 0; i < count; ++i) {
        nvmlDevice_t dev = nullptr;
        if (nvmlReturn_t rc = nvml.nvmlDeviceGetHandleByIndex_v2(i, &dev); rc != NVML_SUCCESS) {
            spdlog::warn("NVML: Failed to get handle, {}", nvml.nvmlErrorString(rc));
            continue;
        }
        std::memset(text, 0, sizeof(text));
        if (nvmlReturn_t rc = nvml.nvmlDeviceGetUUID(dev, text, sizeof(text)); rc != NVML_SUCCESS) {
            spdlog::warn("NVML: Failed to get UUID, {}", nvml.nvmlErrorString(rc));
            continue;
        }
        std::string uuid_str(text, strnlen(text, sizeof(text)));

        std::memset(text, 0, sizeof(text));
        nvmlReturn_t rc = nvml.nvmlDeviceGetSerial(dev, text, SERIAL_QUERY_BYTES);
        if (rc != NVML_SUCCESS && rc != NVML_ERROR_NOT_SUPPORTED) {
            spdlog::warn("NVML: Failed to get serial number, {}", nvml.nvmlErrorString(rc));
            continue;
        }
        std::string serial = rc == NVML_SUCCESS ? std::string(text, strnlen(text, sizeof(text))) : std::string();

        std::memset(text, 0, sizeof(text));
        if (rc = nvml.nvmlDeviceGetName(dev, text, sizeof(text)); rc != NVML_SUCCESS) {
            spdlog::warn("NVML: Failed to get device name, {}", nvml.nvmlErrorString(rc));
            continue;
        }
        std::string name(text, strnlen(text, sizeof(text)));

        nvmlPciInfo_t pci{};
        if (rc = nvml.nvmlDeviceGetPciInfo_v3(dev, &pci); rc != NVML_SUCCESS) {
            spdlog::warn("NVML: Failed to get PCI Info, {}", nvml.nvmlErrorString(rc));
            continue;
        }
        pci_bdf_t bdf{};
        bdf.function = 0;
        bdf.device = pci.device;
        bdf.bus = pci.bus;
        bdf.domain = pci.domain;

        int major = 0;
        int minor = 0;
        if (rc = nvml.nvmlDeviceGetCudaComputeCapability(dev, &major, &minor); rc != NVML_SUCCESS) {
            spdlog::warn("NVML: Failed to get compute cap, {}", nvml.nvmlErrorString(rc));
            continue;
        }

        int numa = -1;
        if (qorin_os_pci_get_numa(bdf, numa) != 0) {
            spdlog::info("{}: Unable to get GPU({}) NUMA Node", __func__, qorin_os_pci_dev_addr(bdf));
            numa = -1;
        }

        std::array<uint8_t, 16> raw{};
        if (!get_raw_uuid(uuid_str, raw)) {
            spdlog::warn("Failed to parse UUID");
            continue;
        }
        // A UUID listed twice keeps its first entry.
        gpu_list.try_emplace(uuid_str, raw, uuid_str, serial, name, bdf, pci.pciDeviceId, numa, major * 10 + minor,
                             NO_MIG_PROFILE);
        spdlog::info("Found GPU: {} ({}) UUID={}, Serial={}", name, qorin_os_pci_dev_addr(bdf), uuid_str, serial);
    }
    if (nvml.nvmlShutdown() != NVML_SUCCESS) {
        spdlog::error("NVML: Failed to shutdown nvml");
        return false;
    }
    return true;
}

bool get_gpuid_map(GPUIDMap& out) {
    std::lock_guard<std::mutex> g(g_singleton_lock);
    if (!gpu_id_listed) {
        list_gpu_id_ok = _get_gpuid_map();
        gpu_id_listed = true;
    }
    if (list_gpu_id_ok && &out != &gpu_list) out = gpu_list;
    return list_gpu_id_ok;
}

NvmlCalls& gpu_nvml_calls() { return s_nvml; }

void reset_gpuid_map() {
    std::lock_guard<std::mutex> g(g_singleton_lock);
    gpu_list.clear();
    gpu_id_listed = false;
    list_gpu_id_ok = false;
}

}  // namespace DevCommonLib
