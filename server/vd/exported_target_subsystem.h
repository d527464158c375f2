// The nvmet subsystem of one exported VD: the directory /sys/kernel/config/nvmet/subsystems/NAME
// with namespace 1 backed by the VD's block device. Owned by its VD, never shared.
#pragma once

#include "common/fstree/fs_directory.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class ExportedTargetSubsystem {
public:
    static const std::set<std::string> SUB_FILE_PATHS;
    static constexpr const char* NAMESPACE_PATH = "namespaces/1";

    // NAME of a VD: the group's NQN followed by ":dg<group>vd<vd>".
    static std::string make_name(const std::string& dg_nqn, int32_t dg_id, int32_t vd_id);
    // The host path of an entry below /sys/kernel/config/nvmet ("subsystems/NAME", "ports/3").
    static std::string nvmet_path(const std::string& rel);

    // Builds and fills the tree; null (logged) when configfs refuses any step or NAME cannot be a
    // configfs directory name, with whatever was built removed again.
    static std::unique_ptr<ExportedTargetSubsystem> create(int32_t dg_id, int32_t vd_id, const std::string& dg_nqn,
                                                           const std::string& dev_path, const std::string& nguid);
    explicit ExportedTargetSubsystem(std::unique_ptr<Directory> tree) : dir(std::move(tree)) {}
    ExportedTargetSubsystem(const ExportedTargetSubsystem&) = delete;
    ExportedTargetSubsystem& operator=(const ExportedTargetSubsystem&) = delete;
    // Disables the namespace, then removes the tree.
    ~ExportedTargetSubsystem();

    // Writes "0" to the namespace's enable; a refusal is logged by the write and ignored, so that
    // removal always goes on.
    void disable();
    bool is_sync() const { return dir->is_sync(); }

    std::unique_ptr<Directory> dir;
};
