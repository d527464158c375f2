// Device paths handed to external commands and turned into sysfs names.
#pragma once

#include <string>

// The kernel's name of a device: the last component of its path, trailing slashes ignored, as the
// C library's basename gives it ("/dev/sda" gives "sda", "sda" gives "sda").
std::string qorin_os_device_name(const std::string& path);

// True for an absolute machine path below /dev/ whose components are non-empty, are neither "."
// nor "..", and hold only letters, digits and ._-:+@ (the characters of kernel device names and of
// udev's by-id, by-path and by-partuuid links). Such a path is safe as a command argument.
bool qorin_os_is_safe_device_path(const std::string& path);
