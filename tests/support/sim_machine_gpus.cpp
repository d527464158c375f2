// The GPUs of the shared machine and its core daemons.
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "tests/support/core_process.h"
#include "tests/support/sim_machine.h"

#include <filesystem>
#include <fstream>

namespace {

bool write_attr(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text << '\n';
    return f.good();
}

}  // namespace

bool SimMachine::describe_gpus() {
    namespace fs = std::filesystem;
    if (sim_gpu_store_machine(gpus) != 0) return false;
    for (size_t i = 0; i < gpus.size(); ++i) {
        // Each GPU sits on a root bus of its own, as a host bridge's function would.
        const std::string address = sim_gpu_pci_address(gpus[i]);
        const std::string bus = address.substr(0, 7);  // "dddd:bb"
        const std::string rel = "devices/pci" + bus + "/" + address;
        const fs::path dir = root + "/sys/" + rel;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !write_attr(dir / "class", "0x030200") || !write_attr(dir / "vendor", "0x10de") ||
            !write_attr(dir / "numa_node", std::to_string(gpu_numa_node(i))))
            return false;
        const fs::path link = root + "/sys/bus/pci/devices/" + address;
        fs::create_directories(link.parent_path(), ec);
        fs::remove(link, ec);
        fs::create_symlink("../../../" + rel, link, ec);
        if (ec) return false;
    }
    return true;
}

std::unique_ptr<CoreProcess> SimMachine::start_core(int ctlr_id, int port) {
    if (!describe_gpus()) return nullptr;
    if (sim == nullptr && !start_sim(qorin_version_str())) return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(root + "/var/log/qorin", ec);
    auto core = ::start_core({"-c", std::to_string(ctlr_id), "-p", std::to_string(port), "--root", root},
                             root + "/qorin_core" + std::to_string(ctlr_id) + ".out");
    return core->pid > 0 ? std::move(core) : nullptr;
}
