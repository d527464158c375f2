// Unlocking a self-encrypting drive before the kernel module takes it over.
#include "server/pd/qorin_physical_drive.h"

#include "server/config/qorin_server_config.h"

#include "common/base/command_runner.h"
#include "common/base/platform_root.h"
#include "common/opal/sed_ops.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// sed_state values.
constexpr uint32_t SED_STATE_UNKNOWN = 0;
constexpr uint32_t SED_STATE_NONE = 1;
constexpr uint32_t SED_STATE_UNLOCKED = 2;
constexpr uint32_t SED_STATE_LOCKED = 3;

}  // namespace

int QorinPhysicalDrive::sed_unlock() {
    std::string path;
    qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
    if (int rc = guid_get_path_type(guid, path, type, nullptr); rc < 0) return rc;

    // The SED library opens the node itself: it gets the node inside the platform root.
    bool locked = false;
    int rc = qorin_os_sed_locked(qorin_platform_path(path), locked);
    if (rc == -EOPNOTSUPP) {
        sed_state = SED_STATE_NONE;
        spdlog::debug("PD{}: does not support SED", pdid_str);
        return 0;
    }
    if (rc != 0) {
        sed_state = SED_STATE_UNKNOWN;
        spdlog::error("PD{}: Failed to check SED locking state, rc = {}", pdid_str, rc);
        return rc;
    }
    if (!locked) {
        sed_state = SED_STATE_UNLOCKED;
        return 0;
    }
    sed_state = SED_STATE_LOCKED;
    spdlog::debug("PD{}: {} is locked", pdid_str, path);

    if (!sed_key.empty()) {
        // The stored key is the only source tried when there is one.
        if (rc = qorin_os_sed_unlock(qorin_platform_path(path), sed_key); rc != 0) {
            spdlog::error("PD{}: Failed to unlock, rc = {}", pdid_str, rc);
            return rc;
        }
    } else {
        const std::string script = g_gsconf ? g_gsconf->get<std::string>("sed_unlock_script") : std::string();
        if (script.empty()) {
            spdlog::error("PD{} locked but neither a key nor unlock script provided.", pdid_str);
            return -EINVAL;
        }
        // An argument vector, never a shell line: no character of the path or the GUID can change
        // the command, which runs as root.
        std::string out;
        if (rc = qorin_os_run_command({script, path, guid}, out); rc != 0) {
            spdlog::error("PD{}: Failed to unlock through script, rc = {}", pdid_str, rc);
            return rc;
        }
    }
    sed_state = SED_STATE_UNLOCKED;
    spdlog::info("PD{}: is unlocked", pdid_str);
    return 0;
}
