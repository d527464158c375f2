// AHCI enclosure-management LED messages, written to the port's "em_message" attribute of libahci.
#pragma once

#include "server/led/library/led_library.h"

#include <optional>
#include <string>

struct block_device;

// The disk's port directory: the path up to "/target", then "/scsi_host/hostN"; none without a
// "/host" and a "/target" after it, or when the result is longer than 4095 characters.
std::optional<std::string> ahci_get_port_path(const std::string& path);
// The send operation: 1 when written or when the pattern is the one before, 0 when the write failed,
// -1 with errno EINVAL (no port path) or ERANGE (a pattern the controller cannot show).
int ahci_sgpio_write(block_device* device, led_ibpi_pattern ibpi);
