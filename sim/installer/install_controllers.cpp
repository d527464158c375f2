/*
 * Brings a simulated machine to the state an installation leaves: GPU description first, then PCI
 * functions, then controller records. The description decides which GPU gets which controller id,
 * while the enumeration supplies what goes into the record; the two are joined by UUID. A stage
 * that fails ends the run with a negative errno, and records that already exist end it early with
 * 0.
 */
#include "sim/installer/install_controllers.h"

#include "server/config/qorin_config.h"
#include "server/config/resource_uuid.h"
#include "server/controller/controller_record.h"
#include "server/controller/gpu_ids.h"

#include "common/base/platform_root.h"
#include "sim/gpu/sim_gpu_machine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

constexpr size_t CONTROLLERS = 2;

// Takes the negative errno, hence the sign change for strerror, and hands it back so a caller can
// report and return in one statement.
int fail(int rc, const char* what) {
    std::fprintf(stderr, "qorin_install_sim: %s (%s)\n", what, std::strerror(-rc));
    return rc;
}

}  // namespace

int sim_install_controllers(unsigned gpu_count) {
    std::vector<SimGpu> gpus;
    // Existence is tested here because the load answers an absent file with one default GPU, which
    // would ignore gpu_count.
    if (!std::filesystem::exists(qorin_platform_path(SIM_GPU_MACHINE_PATH))) {
        for (unsigned i = 0; i < gpu_count; ++i) gpus.push_back(sim_gpu_default(i));
        if (int rc = sim_gpu_store_machine(gpus); rc != 0) return fail(rc, "cannot describe the machine's GPUs");
    } else if (int rc = sim_gpu_load_machine(gpus); rc != 0) {
        return fail(rc, "cannot read the machine's GPU description");
    }
    // The GPUs' PCI functions follow the description, also one written by hand on a fresh machine:
    // the core daemons and the management daemon find each GPU's NUMA node there.
    if (int rc = sim_gpu_describe_pci(gpus, 1); rc != 0) return fail(rc, "cannot describe the machine's GPUs");

    std::error_code ec;
    std::filesystem::create_directories(qorin_platform_path("/etc"), ec);
    std::shared_ptr<QorinConfig> config = QorinConfig::get_instance();
    if (!config) return fail(-EIO, "cannot load the configuration");
    if (config->stored().controller_map_size() > 0) return 0;

    DevCommonLib::GPUIDMap found;
    if (!DevCommonLib::get_gpuid_map(found)) return fail(-ENODEV, "cannot enumerate the GPUs");
    int written = 0;
    // Ids follow the order of the description, not of the enumeration: of three described GPUs,
    // indexes 0 and 1 get records. A GPU that is not found returns before config->write.
    for (size_t i = 0; i < gpus.size() && i < CONTROLLERS; ++i) {
        auto gpu = found.find(gpus[i].uuid);
        if (gpu == found.end()) return fail(-ENODEV, ("GPU " + gpus[i].uuid + " is not enumerated").c_str());
        const auto id = static_cast<uint32_t>(i);
        (*config->mutable_stored()->mutable_controller_map())[id] =
            controller_record_from_gpu(id, gpu->second, generate_uuid(RES_CONTROLLER));
        ++written;
    }
    config->changed = true;
    if (int rc = config->write(nullptr, true); rc != 0) return fail(rc, "cannot write the configuration");
    return written;
}
