// Every machine path (/sys, /dev, /etc, /var/log, /usr/share/qorin, /run) is built here, under a
// process-wide root that is empty on a production host and a directory on a simulated machine.
// /proc is never put under the root: processes are real.
#pragma once

#include <string>
#include <string_view>

// Sets the root (no trailing slash needed); an empty root is the real machine. Set once at start,
// before anything is read.
void qorin_set_platform_root(std::string_view root);
const std::string& qorin_platform_root();

// The machine path `abs` (absolute, e.g. "/sys/class/nvme") under the root.
std::string qorin_platform_path(std::string_view abs);
