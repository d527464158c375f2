#include "sim/gpu/sim_gpu_machine.h"

#include "common/base/platform_root.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

using nlohmann::json;

template <typename T>
void read_field(const json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it != j.end()) out = it->get<T>();
}

bool parse_pci(const std::string& text, SimGpu& gpu) {
    unsigned domain, bus, device, function;
    char tail;
    if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &tail) != 4)
        return false;
    if (bus > 0xff || device > 0x1f || function != 0) return false;
    gpu.pci_domain = domain;
    gpu.pci_bus = bus;
    gpu.pci_device = device;
    return true;
}

// scripts/machine-gpus.cmake holds a description to these same rules before scripts/run starts a
// machine: keep the two alike.
bool parse_gpu(const json& j, unsigned index, SimGpu& gpu, std::string& why) {
    gpu = sim_gpu_default(index);
    if (!j.is_object()) {
        why = "a GPU entry is not an object";
        return false;
    }
    read_field(j, "uuid", gpu.uuid);
    read_field(j, "name", gpu.name);
    read_field(j, "serial", gpu.serial);
    std::string pci;
    read_field(j, "pci_bus_id", pci);
    if (!pci.empty() && !parse_pci(pci, gpu)) {
        why = "bad pci_bus_id " + pci;
        return false;
    }
    read_field(j, "pci_device_id", gpu.pci_device_id);
    std::string cc;
    read_field(j, "compute_capability", cc);
    if (!cc.empty() && std::sscanf(cc.c_str(), "%d.%d", &gpu.cc_major, &gpu.cc_minor) != 2) {
        why = "bad compute_capability " + cc;
        return false;
    }
    read_field(j, "sm_count", gpu.sm_count);
    uint64_t mib = gpu.memory_bytes >> 20;
    read_field(j, "memory_mib", mib);
    gpu.memory_bytes = mib << 20;
    mib = gpu.bar1_bytes >> 20;
    read_field(j, "bar1_mib", mib);
    gpu.bar1_bytes = mib << 20;
    read_field(j, "max_graphics_clock_mhz", gpu.max_graphics_clock_mhz);
    read_field(j, "max_mem_clock_mhz", gpu.max_mem_clock_mhz);
    read_field(j, "temperature_c", gpu.temperature_c);
    read_field(j, "fan_speed_pct", gpu.fan_speed_pct);
    read_field(j, "throttle_reasons", gpu.throttle_reasons);
    read_field(j, "ecc_supported", gpu.ecc_supported);
    read_field(j, "ecc_enabled", gpu.ecc_enabled);
    read_field(j, "gpu_lost", gpu.gpu_lost);
    read_field(j, "mig_enabled", gpu.mig_enabled);
    read_field(j, "mig_instances", gpu.mig_instances);
    unsigned char bytes[16];
    if (!sim_gpu_uuid_bytes(gpu.uuid, bytes)) {
        why = "bad uuid " + gpu.uuid;
        return false;
    }
    if (gpu.sm_count < 1) {
        why = "sm_count below 1";
        return false;
    }
    return true;
}

}  // namespace

SimGpu sim_gpu_default(unsigned index) {
    SimGpu gpu;
    char text[64];
    std::snprintf(text, sizeof(text), "GPU-5153494d-0000-4000-8000-%012x", index);
    gpu.uuid = text;
    gpu.name = "Qorin Emulated GPU";
    std::snprintf(text, sizeof(text), "QSIM%08u", index);
    gpu.serial = text;
    gpu.pci_bus = 0x3b + index;
    return gpu;
}

int sim_gpu_load_machine(std::vector<SimGpu>& gpus) {
    const std::string path = qorin_platform_path(SIM_GPU_MACHINE_PATH);
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) {
            gpus.assign(1, sim_gpu_default(0));
            return 0;
        }
        spdlog::error("GPU stand-in: cannot read machine description {}: {}", path,
                      std::strerror(errno));
        return -22;
    }
    std::string why;
    std::vector<SimGpu> parsed;
    try {
        json doc = json::parse(in);
        const json& list = doc.at("gpus");
        if (!list.is_array()) throw std::runtime_error("\"gpus\" is not a list");
        for (unsigned i = 0; i < list.size() && why.empty(); ++i) {
            SimGpu gpu;
            if (parse_gpu(list[i], i, gpu, why)) parsed.push_back(std::move(gpu));
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        spdlog::error("GPU stand-in: invalid machine description {}: {}", path, why);
        return -22;
    }
    gpus = std::move(parsed);
    return 0;
}

int sim_gpu_store_machine(const std::vector<SimGpu>& gpus) {
    json list = json::array();
    for (const SimGpu& g : gpus) {
        char cc[16];
        std::snprintf(cc, sizeof(cc), "%d.%d", g.cc_major, g.cc_minor);
        list.push_back({{"uuid", g.uuid},
                        {"name", g.name},
                        {"serial", g.serial},
                        {"pci_bus_id", sim_gpu_pci_address(g)},
                        {"pci_device_id", g.pci_device_id},
                        {"compute_capability", cc},
                        {"sm_count", g.sm_count},
                        {"memory_mib", g.memory_bytes >> 20},
                        {"bar1_mib", g.bar1_bytes >> 20},
                        {"max_graphics_clock_mhz", g.max_graphics_clock_mhz},
                        {"max_mem_clock_mhz", g.max_mem_clock_mhz},
                        {"temperature_c", g.temperature_c},
                        {"fan_speed_pct", g.fan_speed_pct},
                        {"throttle_reasons", g.throttle_reasons},
                        {"ecc_supported", g.ecc_supported},
                        {"ecc_enabled", g.ecc_enabled},
                        {"gpu_lost", g.gpu_lost},
                        {"mig_enabled", g.mig_enabled},
                        {"mig_instances", g.mig_instances}});
    }
    const std::filesystem::path path = qorin_platform_path(SIM_GPU_MACHINE_PATH);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return -ec.value();
    std::ofstream out(path, std::ios::trunc);
    out << json{{"gpus", list}}.dump(2) << '\n';
    out.close();
    return out ? 0 : -EIO;
}

int sim_gpu_describe_machine(const std::vector<SimGpu>& gpus, int numa_nodes) {
    namespace fs = std::filesystem;
    if (int rc = sim_gpu_store_machine(gpus); rc != 0) return rc;
    auto write_attr = [](const fs::path& path, const std::string& text) {
        std::ofstream f(path, std::ios::trunc);
        f << text << '\n';
        return f.good();
    };
    for (size_t i = 0; i < gpus.size(); ++i) {
        // Each GPU sits on a root bus of its own, as a host bridge's function would.
        const std::string address = sim_gpu_pci_address(gpus[i]);
        const std::string bus = address.substr(0, 7);  // "dddd:bb"
        const std::string rel = "devices/pci" + bus + "/" + address;
        const fs::path dir = qorin_platform_path("/sys/" + rel);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return -ec.value();
        const int node = numa_nodes > 0 ? static_cast<int>(i) % numa_nodes : 0;
        if (!write_attr(dir / "class", "0x030200") || !write_attr(dir / "vendor", "0x10de") ||
            !write_attr(dir / "numa_node", std::to_string(node)))
            return -EIO;
        const fs::path link = qorin_platform_path("/sys/bus/pci/devices/" + address);
        fs::create_directories(link.parent_path(), ec);
        fs::remove(link, ec);
        fs::create_symlink("../../../" + rel, link, ec);
        if (ec) return -ec.value();
    }
    return 0;
}

std::string sim_gpu_pci_address(const SimGpu& gpu) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.4x:%.2x:%.2x.0", gpu.pci_domain, gpu.pci_bus, gpu.pci_device);
    return text;
}

bool sim_gpu_uuid_bytes(const std::string& uuid, unsigned char out[16]) {
    static constexpr int GROUPS[] = {4, 2, 2, 2, 6};
    if (uuid.size() != 40 || uuid.compare(0, 4, "GPU-") != 0) return false;
    size_t pos = 4;
    int k = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0 && uuid[pos++] != '-') return false;
        for (int i = 0; i < GROUPS[g]; ++i, pos += 2) {
            unsigned v;
            if (!std::isxdigit(static_cast<unsigned char>(uuid[pos])) ||
                !std::isxdigit(static_cast<unsigned char>(uuid[pos + 1])) ||
                std::sscanf(uuid.c_str() + pos, "%2x", &v) != 1)
                return false;
            out[k++] = static_cast<unsigned char>(v);
        }
    }
    return true;
}
