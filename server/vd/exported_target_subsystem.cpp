#include "server/vd/exported_target_subsystem.h"

#include "common/base/platform_root.h"
#include "common/fstree/entry_sync_exception.h"

#include <spdlog/spdlog.h>

namespace {

// configfs takes at most this many bytes in a subsystem name (the NVMe NQN limit).
constexpr size_t MAX_NAME = 223;

}  // namespace

const std::set<std::string> ExportedTargetSubsystem::SUB_FILE_PATHS = {
    "attr_allow_any_host",
    std::string(NAMESPACE_PATH) + "/device_path",
    std::string(NAMESPACE_PATH) + "/device_nguid",
    std::string(NAMESPACE_PATH) + "/device_uuid",
    std::string(NAMESPACE_PATH) + "/enable",
};

std::string ExportedTargetSubsystem::make_name(const std::string& dg_nqn, int32_t dg_id, int32_t vd_id) {
    return dg_nqn + ":dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
}

std::string ExportedTargetSubsystem::nvmet_path(const std::string& rel) {
    return qorin_platform_path("/sys/kernel/config/nvmet/" + rel);
}

std::unique_ptr<ExportedTargetSubsystem> ExportedTargetSubsystem::create(int32_t dg_id, int32_t vd_id,
                                                                         const std::string& dg_nqn,
                                                                         const std::string& dev_path,
                                                                         const std::string& nguid) {
    std::string name = make_name(dg_nqn, dg_id, vd_id);
    // The NQN comes from the stored configuration and becomes a path component: it must not name
    // another place.
    if (name.size() > MAX_NAME || name.find('/') != std::string::npos) {
        spdlog::error("ExportedTargetSubsystem create fail, invalid subsystem name: {}", name);
        return nullptr;
    }
    try {
        auto tree = std::make_unique<Directory>(nvmet_path("subsystems/" + name), SUB_FILE_PATHS, 0755, false);
        const std::string ns = std::string(NAMESPACE_PATH) + "/";
        tree->write("attr_allow_any_host", "1");
        tree->write(ns + "device_path", dev_path);
        tree->write(ns + "device_nguid", nguid);
        tree->write(ns + "device_uuid", "00000000-0000-0000-0000-000000000000");
        tree->write(ns + "enable", "1");
        return std::make_unique<ExportedTargetSubsystem>(std::move(tree));
    } catch (const EntrySyncException& e) {
        spdlog::error("ExportedTargetSubsystem create fail, {}", e.what());
        return nullptr;
    }
}

ExportedTargetSubsystem::~ExportedTargetSubsystem() {
    disable();
    dir.reset();
}

void ExportedTargetSubsystem::disable() {
    try {
        dir->write(std::string(NAMESPACE_PATH) + "/enable", "0");
    } catch (const EntrySyncException&) {
        // Logged by the write (the namespace may be gone already); the tree is removed regardless.
    }
}
