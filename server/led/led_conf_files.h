// The tree of LED configuration files and the choice of the files for this machine: the vendor by
// its DMI sys_vendor text through the vendor list, then the vendor's default.yaml, and the model
// file by the DMI product name, directly or through a model family's index.yaml (conditions on DMI
// attributes, the CPU SKU class and the CPU brand string).
//
// Results: 0, or a negative errno: -2 nothing found, -5 a file that cannot be parsed (or an invalid
// regular expression), -22 an index of the wrong shape or an unreadable DMI attribute, or the error
// of a directory that cannot be opened. Paths are machine paths under the platform root; the paths
// handed back are the files as they are opened. Nothing here keeps state or takes a lock.
#pragma once

#include <string>

inline constexpr const char* QORIN_LED_CONFIG_DIR = "/usr/share/qorin/led_conf/";
inline constexpr const char* QORIN_LED_VENDOR_FILE = "/usr/share/qorin/led_conf/vendor.yaml";

// The vendor's default.yaml (`default_file`) or the model file of this machine into `path`;
// `path` is unchanged on failure.
int qorin_os_lookup_led_conf(std::string& path, bool default_file);

// The model file that the first applying entry of `family_dir`/index.yaml names, into `path`.
int get_led_indexed_conf(std::string& path, const std::string& family_dir);
