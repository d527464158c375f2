// The VD's NVMe-oF export: its nvmet subsystem and its links into the ports of its targets.
#include "server/config/qorin_config.h"
#include "server/vd/exported_target.h"
#include "server/vd/exported_target_subsystem.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <vector>

// Yields an empty string when there is no config or the stored map lacks this VD's group; both the
// subsystem's name and its creation then receive that empty NQN.
std::string GPUNVMeDev::dg_nqn() const {
    if (!config) return {};
    const auto& groups = config->stored().dg_map();
    auto it = groups.find(dg_id);
    return it == groups.end() ? std::string() : it->second.nqn();
}

std::string GPUNVMeDev::get_nvmet_subsys_name() const { return ExportedTargetSubsystem::make_name(dg_nqn(), dg_id, vd_id); }

int GPUNVMeDev::create_nvmet() {
    if (dev_path.empty()) BUGCHECK();  // callers test `started` first
    nvmet_subsys = ExportedTargetSubsystem::create(dg_id, vd_id, dg_nqn(), dev_path, get_display_nguid());
    return nvmet_subsys ? 0 : -EIO;
}

// Creates the subsystem only for a started VD that has a target and no subsystem yet. Otherwise it
// returns 0, so callers can repeat it freely, but a 0 does not prove that a subsystem exists.
int GPUNVMeDev::nvmet_creation_step() {
    if (exported_targets.empty() || !started || nvmet_subsys) return 0;
    int rc = create_nvmet();
    if (rc < 0) spdlog::error("DG{}/VD{}: Failed to create nvmet subsystem", dg_id, vd_id);
    return rc;
}

// One failing target does not stop the rest from being linked: the loop runs on and the first
// non-zero result is returned. Results of 0, -EIO and -EBUSY give -EIO.
int GPUNVMeDev::start_nvmet() {
    if (int rc = nvmet_creation_step(); rc < 0) return rc;
    int first = 0;
    for (auto& [id, target] : exported_targets) {
        if (!target) continue;  // not bound yet
        int rc = target->link_subsystem(this);
        if (rc != 0 && first == 0) first = rc;
    }
    return first;
}

int GPUNVMeDev::stop_nvmet() {
    for (auto& [id, target] : exported_targets)
        if (target) target->unlink_subsystem(this);
    // The links come out of the ports first, because configfs refuses to remove a directory that
    // is still linked to. The target map is kept, so start_nvmet can link the same targets again.
    nvmet_subsys.reset();
    return 0;
}

int GPUNVMeDev::export_to_target(const std::shared_ptr<ExportedTarget>& target) {
    // Entered before the creation step, which does nothing while the map is empty; both failure
    // paths below take the entry out again.
    exported_targets[target->id] = target;
    if (int rc = nvmet_creation_step(); rc < 0) {
        exported_targets.erase(target->id);
        return rc;
    }
    int rc = target->link_subsystem(this);
    if (rc == 0) {
        target->add_exported(this);
        persist();
        return 0;
    }
    target->unlink_subsystem(this);
    exported_targets.erase(target->id);
    if (exported_targets.empty()) nvmet_subsys.reset();
    return rc;
}

void GPUNVMeDev::unexport_from_target(const std::shared_ptr<ExportedTarget>& target) {
    target->remove_exported(this);
    target->unlink_subsystem(this);
    exported_targets.erase(target->id);
    if (exported_targets.empty()) nvmet_subsys.reset();
    persist();
}

void GPUNVMeDev::init_exported_targets(const std::map<int32_t, std::shared_ptr<ExportedTarget>>& targets) {
    std::vector<int32_t> dropped;
    for (auto& [id, bound] : exported_targets) {
        auto live = targets.find(id);
        if (live == targets.end() || !live->second) {
            // A group imported from another host names that host's targets.
            spdlog::error("DG{}/VD{}: exported target {} does not exist, dropped", dg_id, vd_id, id);
            dropped.push_back(id);
            continue;
        }
        bound = live->second;
        bound->add_exported(this);
    }
    // Erased after the loop, since erasing inside it would invalidate the iterator the range-for
    // is standing on.
    for (int32_t id : dropped) exported_targets.erase(id);
    if (!dropped.empty()) persist();
    nvmet_creation_step();
}

int GPUNVMeDev::try_enable_nvmet() { return nvmet_creation_step(); }

// With a target still in the map this does nothing, unlike delete_nvmet, which releases the
// subsystem unconditionally.
void GPUNVMeDev::try_disable_nvmet() {
    if (exported_targets.empty()) nvmet_subsys.reset();
}

void GPUNVMeDev::delete_nvmet() { nvmet_subsys.reset(); }
