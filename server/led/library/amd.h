// Disks on AMD controllers (SATA behind an AMD AHCI function, NVMe behind an AMD root port): which
// of the two transports lights them, chosen from the machine's DMI product name when a controller
// is detected, the send operation and transport path that dispatch to it, and the search below a
// sysfs directory that both transports use.
#pragma once

#include "server/led/library/led_library.h"

#include <optional>
#include <string>

struct led_ctx;
struct block_device;

enum amd_led_interface {
    AMD_INTF_SGPIO = 1,
    AMD_INTF_IPMI = 2,
};

enum amd_ipmi_platforms {
    AMD_PLATFORM_UNSET = 0,
    AMD_PLATFORM_ETHANOL_X = 1,
    AMD_PLATFORM_DAYTONA_X = 2,
};

// Process-wide, written by controller detection: the last AMD controller detected decides the
// transport of every AMD controller.
extern amd_led_interface amd_interface;
extern amd_ipmi_platforms amd_ipmi_platform;

// Chooses the transport and tells whether it works for the controller at `path`: non-zero when it
// does, 0 otherwise (also when the product name cannot be read).
int amd_em_enabled(const std::string& path, led_ctx* ctx);
// The send operation of AMD disks: 1 when the pattern is the one before, else the chosen transport's.
int amd_write(block_device* device, led_ibpi_pattern ibpi);
// The transport path of a disk at `disk` on the controller at `cntrl`; none when it cannot be built.
std::optional<std::string> amd_get_path(const std::string& disk, const std::string& cntrl, led_ctx* ctx);

// Searches below `dir`, entries in name order, without following symbolic links, for the first entry
// whose name begins with `prefix`: 1 with `found` set to the directory that holds it, else 0.
int _find_file_path(const std::string& dir, const char* prefix, std::string& found, led_ctx* ctx);
