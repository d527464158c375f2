/*
 * Takes device paths apart as plain text, without touching the file system: one function extracts
 * the final name, the other accepts or refuses a whole path.
 */
#include "common/storage/device_path.h"

#include <string_view>

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '+' || c == '@';
}

}  // namespace

std::string qorin_os_device_name(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
    size_t slash = path.rfind('/', end);
    // For "/dev/sda/" `end` is 7 and the slash before it is at 4, so three characters from 5 give
    // "sda".
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

bool qorin_os_is_safe_device_path(const std::string& path) {
    constexpr std::string_view prefix = "/dev/";
    if (!path.starts_with(prefix)) return false;
    std::string_view rest(path);
    rest.remove_prefix(prefix.size());
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // A trailing or doubled slash yields an empty part and is refused, as is "/dev/" alone.
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!is_name_char(c)) return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}
