// Canonical device paths: symbolic links such as /dev/disk/by-id/... resolved to the node they name.
#pragma once

#include <string>

// The canonical absolute machine path of `path` (symbolic links, "." and ".." resolved), or the
// empty string when it cannot be resolved. The path is resolved under the platform root and the
// answer is again a machine path; a link that leads out of a simulated machine does not resolve.
std::string qorin_os_get_realpath(const std::string& path);
