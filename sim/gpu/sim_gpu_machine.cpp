#include "sim/gpu/sim_gpu_machine.h"

#include "common/base/platform_root.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

namespace {

using nlohmann::json;

// Each reader takes the member `key` of GPU entry `at` ("gpus[i]") when it is there, and sets `why`
// and answers false when it is not of the kind the stand-ins read it as.
bool read_text(const json& j, const std::string& at, const char* key, std::string& out, std::string& why) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) {
        why = at + "." + key + " is not a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool read_flag(const json& j, const std::string& at, const char* key, bool& out, std::string& why) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_boolean()) {
        why = at + "." + key + " is not true or false";
        return false;
    }
    out = it->get<bool>();
    return true;
}

// The whole numbers a numeric field takes, and why a bound is where it is (said after it).
struct Range {
    long double lo, hi;
    const char* below = "";
    const char* above = "";
};
constexpr Range U32{0, 4294967295.0L};
constexpr Range U64{0, 18446744073709551615.0L};
constexpr Range SMS{SIM_GPU_MIN_SM_COUNT, INT_MAX,
                    ": the engine's primary grid runs on all SMs but 4 and needs one at least"};
constexpr Range MIB{0, static_cast<long double>((1ull << 44) - 1), "", ": sizes are kept in bytes, in 64 bits"};
// The core daemon keeps its tables in GPU memory; without a BAR1 window it runs without BAR1 DMA.
constexpr Range MEMORY_MIB{1, MIB.hi, ": the core daemon keeps its tables in GPU memory", MIB.above};

// The compute-capability majors the core daemon runs on.
bool core_runs_major(long major) { return major == 7 || major == 8 || major == 9 || major == 12; }

// A number kept as a whole number in `range`: an integer, or a fraction cut toward zero. The 32-bit
// fields (`bools`) take true and false as 1 and 0, as the 64-bit ones do not.
template <typename T>
bool read_number(const json& j, const std::string& at, const char* key, const Range& range, bool bools, T& out,
                 std::string& why) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    long double v;
    if (it->is_boolean() && bools) {
        v = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_unsigned()) {
        v = static_cast<long double>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
        v = static_cast<long double>(it->get<int64_t>());
    } else if (it->is_number_float()) {
        v = std::trunc(static_cast<long double>(it->get<double>()));
    } else {
        why = at + "." + key + " is not a number";
        return false;
    }
    if (v < range.lo) {
        why = fmt::format("{}.{} {} is below {:.0f}{}", at, key, it->dump(), range.lo, range.below);
        return false;
    }
    if (v > range.hi) {
        why = fmt::format("{}.{} {} is above {:.0f}{}", at, key, it->dump(), range.hi, range.above);
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// scanf's %x of one field: blanks, a plus, a 0x, hexadecimal digits.
const char* const PCI_FIELD = "[ \t\r\n]*\\+?(?:0[xX])?([0-9a-fA-F]+)";

bool parse_pci(const std::string& text, SimGpu& gpu) {
    static const std::regex form(std::string("^") + PCI_FIELD + ":" + PCI_FIELD + ":" + PCI_FIELD + "\\." +
                                 PCI_FIELD + "$");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    // A value, leading zeros aside, of at most `digits` hexadecimal digits.
    auto field = [&m](int k, size_t digits, unsigned long max, uint32_t& out) {
        const std::string hex = m[k].str();
        const size_t first = hex.find_first_not_of('0');
        if (first != std::string::npos && hex.size() - first > digits) return false;
        const unsigned long v = std::stoul(hex, nullptr, 16);
        out = static_cast<uint32_t>(v);
        return v <= max;
    };
    uint32_t domain, bus, device, function;
    if (!field(1, 8, 0xffffffff, domain) || !field(2, 2, 0xff, bus) || !field(3, 2, 0x1f, device) ||
        !field(4, 8, 0, function))
        return false;
    gpu.pci_domain = domain;
    gpu.pci_bus = bus;
    gpu.pci_device = device;
    return true;
}

// scripts/machine-gpus.cmake holds a description to these same rules before scripts/run starts a
// machine: keep the two alike.
bool parse_gpu(const json& j, unsigned index, SimGpu& gpu, std::string& why) {
    gpu = sim_gpu_default(index);
    const std::string at = "gpus[" + std::to_string(index) + "]";
    if (!j.is_object()) {
        why = at + " is not an object";
        return false;
    }
    std::string pci, cc;
    uint64_t mib = gpu.memory_bytes >> 20, bar1_mib = gpu.bar1_bytes >> 20;
    if (!read_text(j, at, "uuid", gpu.uuid, why) || !read_text(j, at, "name", gpu.name, why) ||
        !read_text(j, at, "serial", gpu.serial, why) || !read_text(j, at, "pci_bus_id", pci, why) ||
        !read_text(j, at, "compute_capability", cc, why) ||
        !read_number(j, at, "pci_device_id", U32, true, gpu.pci_device_id, why) ||
        !read_number(j, at, "sm_count", SMS, true, gpu.sm_count, why) ||
        !read_number(j, at, "memory_mib", MEMORY_MIB, false, mib, why) ||
        !read_number(j, at, "bar1_mib", MIB, false, bar1_mib, why) ||
        !read_number(j, at, "max_graphics_clock_mhz", U32, true, gpu.max_graphics_clock_mhz, why) ||
        !read_number(j, at, "max_mem_clock_mhz", U32, true, gpu.max_mem_clock_mhz, why) ||
        !read_number(j, at, "temperature_c", U32, true, gpu.temperature_c, why) ||
        !read_number(j, at, "fan_speed_pct", U32, true, gpu.fan_speed_pct, why) ||
        !read_number(j, at, "throttle_reasons", U64, false, gpu.throttle_reasons, why) ||
        !read_flag(j, at, "ecc_supported", gpu.ecc_supported, why) ||
        !read_flag(j, at, "ecc_enabled", gpu.ecc_enabled, why) || !read_flag(j, at, "gpu_lost", gpu.gpu_lost, why) ||
        !read_flag(j, at, "mig_enabled", gpu.mig_enabled, why))
        return false;
    gpu.memory_bytes = mib << 20;
    gpu.bar1_bytes = bar1_mib << 20;
    if (auto it = j.find("mig_instances"); it != j.end()) {
        if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_string(); })) {
            why = at + ".mig_instances is not a list of strings";
            return false;
        }
        gpu.mig_instances = it->get<std::vector<std::string>>();
    }
    // NVML reports a UUID's digits in lower case, and the controllers name their GPUs so.
    unsigned char bytes[16];
    if (!sim_gpu_uuid_bytes(gpu.uuid, bytes) ||
        std::any_of(gpu.uuid.begin() + 4, gpu.uuid.end(), [](unsigned char c) { return std::isupper(c) != 0; })) {
        why = at + ".uuid \"" + gpu.uuid + "\" is not a GPU UUID (GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, in lower case)";
        return false;
    }
    if (!pci.empty() && !parse_pci(pci, gpu)) {
        why = at + ".pci_bus_id \"" + pci + "\" is not the PCI address of a function 0 (dddd:bb:dd.0)";
        return false;
    }
    if (!cc.empty()) {
        // The major read wide, so that no number out of an int's range passes for a small one.
        long major = 0;
        if (std::sscanf(cc.c_str(), "%ld.%d", &major, &gpu.cc_minor) != 2) {
            why = at + ".compute_capability \"" + cc + "\" is not MAJOR.MINOR";
            return false;
        }
        if (!core_runs_major(major)) {
            why = at + ".compute_capability \"" + cc + "\" has a major the core daemon does not run (7, 8, 9 or 12)";
            return false;
        }
        gpu.cc_major = static_cast<int>(major);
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
            if (!parse_gpu(list[i], i, gpu, why)) break;
            // One GPU, one UUID and one PCI function: the stand-ins and the controllers find a GPU by them.
            for (unsigned k = 0; k < parsed.size() && why.empty(); ++k) {
                const std::string at = "gpus[" + std::to_string(i) + "] has the ";
                if (parsed[k].uuid == gpu.uuid)
                    why = at + "UUID " + gpu.uuid + " of gpus[" + std::to_string(k) + "]";
                else if (sim_gpu_pci_address(parsed[k]) == sim_gpu_pci_address(gpu))
                    why = at + "PCI address " + sim_gpu_pci_address(gpu) + " of gpus[" + std::to_string(k) + "]";
            }
            parsed.push_back(std::move(gpu));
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
    if (int rc = sim_gpu_store_machine(gpus); rc != 0) return rc;
    return sim_gpu_describe_pci(gpus, numa_nodes);
}

int sim_gpu_describe_pci(const std::vector<SimGpu>& gpus, int numa_nodes) {
    namespace fs = std::filesystem;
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
