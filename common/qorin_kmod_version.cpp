/*
 * Asks the kernel module for its version string and decides whether the server may run with it. An
 * equal version passes silently, a different one that ends with the server's commit id passes with
 * a warning, and any other gives -EINVAL.
 */
#include "common/qorin_kmod_version.h"

#include "common/qorin_kernel_records.h"
#include "common/qorin_kmod_ioctl.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <string_view>

int qorin_os_check_kmod_ver(const std::shared_ptr<QorinHandle>& handle, const char* version, const char* commit) {
    char buf[QORIN_KMOD_VERSION_LEN] = {};
    int rc = qorin_kmod_request(*handle, QORIN_IOC_CHECK_KMOD_VER, reinterpret_cast<unsigned long>(buf));
    if (rc != 0) {
        spdlog::error("Failed to get kernel module version");
        // Callers see only 0 or a negative errno, so a positive result becomes -EIO.
        return rc < 0 ? rc : -EIO;
    }
    // strnlen keeps the view inside the buffer even when the reply has no terminator.
    std::string_view kmod(buf, strnlen(buf, sizeof(buf)));
    if (kmod == version) return 0;
    if (kmod.ends_with(commit)) {
        spdlog::warn("========== WARN ==========");
        spdlog::warn("");
        spdlog::warn("");
        spdlog::warn("Mismatched version, but git hash is matched");
        spdlog::warn("Qorin server version : {}", version);
        spdlog::warn("Kernel module version: {}", kmod);
        spdlog::warn("");
        spdlog::warn("");
        spdlog::warn("========== WARN ==========");
        return 0;
    }
    spdlog::error("Mismatched version");
    spdlog::error("Qorin server version : {}", version);
    spdlog::error("Kernel module version: {}", kmod);
    return -EINVAL;
}
