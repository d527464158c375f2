/*
 * Wraps realpath, copying its malloc'ed result into a string before freeing it.
 */
#include "common/qorin_os_realpath.h"

#include <cstdlib>

std::string qorin_os_get_realpath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out(real);
    std::free(real);
    return out;
}
