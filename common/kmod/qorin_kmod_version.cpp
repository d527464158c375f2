#include "common/kmod/qorin_kmod_version.h"

#include "common/kmod/qorin_kernel_records.h"
#include "common/kmod/qorin_kmod_ioctl.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// Version texts end in a 4-character build suffix after the commit id ("...g1234abcd.x64"), so the
// module's commit id is the 8 characters that begin 12 before its end; a text that ends in the id
// itself (no suffix) carries it too. A shorter text carries none.
bool carries_commit(std::string_view kmod, std::string_view commit) {
    if (commit.empty()) return false;
    if (kmod.ends_with(commit)) return true;
    return kmod.size() >= 12 && kmod.substr(kmod.size() - 12, 8) == commit;
}

}  // namespace

int qorin_os_check_kmod_ver(const std::shared_ptr<QorinHandle>& handle, const char* version, const char* commit) {
    char buf[QORIN_KMOD_VERSION_LEN] = {};
    int rc = qorin_kmod_request(*handle, QORIN_IOC_CHECK_KMOD_VER, reinterpret_cast<unsigned long>(buf));
    if (rc != 0) {
        spdlog::error("Failed to get kernel module version");
        return rc < 0 ? rc : -EIO;
    }
    std::string_view kmod(buf, strnlen(buf, sizeof(buf)));
    if (kmod == version) return 0;
    if (carries_commit(kmod, commit)) {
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
