// The GPUs of the shared machine and its core daemons.
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "tests/support/core_process.h"
#include "tests/support/sim_machine.h"

#include <filesystem>

bool SimMachine::describe_gpus() {
    // The machine's root is the platform root while it lives.
    return sim_gpu_describe_machine(gpus, config.numa_nodes) == 0;
}

std::unique_ptr<CoreProcess> SimMachine::start_core(int ctlr_id, int port) {
    if (!describe_gpus()) return nullptr;
    if (sim == nullptr && !external_kmod && !start_sim(qorin_version_str())) return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(root + "/var/log/qorin", ec);
    auto core = ::start_core({"-c", std::to_string(ctlr_id), "-p", std::to_string(port), "--root", root},
                             root + "/qorin_core" + std::to_string(ctlr_id) + ".out");
    return core->pid > 0 ? std::move(core) : nullptr;
}
