/*
 * The root is normalised when it is set, so building a path is plain concatenation.
 */
#include "common/base/platform_root.h"

namespace {
std::string s_root;
}

void qorin_set_platform_root(std::string_view root) {
    s_root.assign(root);
    while (s_root.size() > 1 && s_root.back() == '/') s_root.pop_back();
    // The loop spares a lone slash; left in, it would turn "/sys" into "//sys".
    if (s_root == "/") s_root.clear();
}

const std::string& qorin_platform_root() { return s_root; }

std::string qorin_platform_path(std::string_view abs) {
    if (abs.starts_with("/proc/") || abs == "/proc") return std::string(abs);
    std::string out;
    out.reserve(s_root.size() + abs.size());
    out += s_root;
    out += abs;
    return out;
}
