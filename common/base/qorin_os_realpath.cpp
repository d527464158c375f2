/*
 * Maps a device path into the platform root, resolves it with realpath and cuts the canonical root
 * off the answer.
 */
#include "common/base/qorin_os_realpath.h"

#include "common/base/platform_root.h"

#include <climits>
#include <cstdlib>

namespace {

std::string resolve(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return {};
    return buf;
}

}  // namespace

std::string qorin_os_get_realpath(const std::string& path) {
    if (path.empty()) return {};
    std::string resolved = resolve(qorin_platform_path(path));
    if (resolved.empty() || qorin_platform_root().empty()) return resolved;
    // The root itself may lie below a link (a temporary directory), so compare canonical forms.
    std::string root = resolve(qorin_platform_root());
    if (root.empty()) return {};
    if (resolved == root) return "/";
    // The slash test keeps siblings out: with root /tmp/m, /tmp/m2/sda shares the prefix but is
    // refused, while /tmp/m/sda gives /sda.
    if (resolved.size() <= root.size() || resolved.compare(0, root.size(), root) != 0 || resolved[root.size()] != '/')
        return {};
    return resolved.substr(root.size());
}
