// The PCI Express downstream port above each emulated drive: a root port of its own whose secondary
// bus is the drive's bus, with a hot-plug slot. Its configuration space carries the PCI Express
// capability with Slot Capabilities and Slot Control (attention and power indicators), or, for an
// NPEM port, the NPEM extended capability with its control register instead of the indicators.
//
// Root ports are functions 0..7 of devices 1..4 of bus 0, eight to a device as on server chipsets:
// 32 ports fit on the root bus, and every bus keeps the number the drive has always had.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Address text of the port above drive `index` (0..31), e.g. 0000:00:01.0 for drive 0.
std::string drive_slot_port_address(int index);

// 4096 bytes of the port's configuration space.
std::vector<uint8_t> drive_slot_port_config(int index, bool npem);
