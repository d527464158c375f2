// Dell SSD bays: the drive's bay and slot are asked of the BMC by the drive's PCI address, and its
// drive state is set there, both by OEM IPMI requests.
#pragma once

#include "server/led/library/led_library.h"

#include <string>

struct led_ctx;
struct block_device;
struct cntrl_device;

// The server type byte the BMC reports (0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x40, 0x41, 0x50 or
// 0x51), cached in the context; 0 when the BMC cannot be asked or reports another value, which is
// not cached.
int get_dell_server_type(led_ctx* ctx);

// The send operation of Dell SSD disks: 1 when the pattern is the one sent before, 0 after an
// attempt (also a failed one), -1 with errno ERANGE outside NORMAL..LOCATE_OFF or EINVAL for a
// pattern without a drive state.
int dellssd_write(block_device* device, led_ibpi_pattern ibpi);

// A copy of the controller's path.
std::string dellssd_get_path(const cntrl_device* cntrl);
