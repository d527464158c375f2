// The canonical absolute form of a path.
#pragma once

#include <string>

// `path` with every symbolic link, "." and ".." resolved; the empty string when it cannot be
// resolved (a missing component, a loop, no permission).
std::string qorin_os_get_realpath(const std::string& path);
