// NVMe drives behind an Intel Volume Management Device: each sits in a PCI hotplug slot of the VMD
// domain, whose "attention" attribute selects the slot's LED pattern.
#pragma once

#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_library.h"

#include <optional>
#include <string>

struct led_ctx;
struct block_device;
struct cntrl_device;
struct pci_slot;

// Attention values of the patterns a VMD slot shows, searched in order; ends with (0, 0).
extern const ibpi2value ibpi_to_attention[7];

// The domain text of the VMD controller at `path` ("10000" for the domain whose buses are
// 10000:xx), from the "domain" link the vmd driver gives the function; none when it cannot be
// resolved.
std::optional<std::string> vmdssd_get_domain(const std::string& path);
// The slot at `slot_path` has an address within the domain of one of the context's VMD controllers.
bool vmdssd_check_slot_module(led_ctx* ctx, const std::string& slot_path);
// The scanned PCI slot of the NVMe disk at `path` (its PCI address without the function), when a
// VMD controller owns that slot; null otherwise.
pci_slot* vmdssd_find_pci_slot(led_ctx* ctx, const std::string& path);
// The pattern the slot's attention value shows; UNKNOWN when unreadable or no pattern has it.
led_ibpi_pattern vmdssd_get_attention(pci_slot* slot);
// Writes the pattern's attention value: success, LED_STATUS_NOT_SUPPORTED for a pattern without one,
// LED_STATUS_WRITE_ERROR when the value was not written whole.
led_status_t vmdssd_write_attention_buf(pci_slot* slot, led_ibpi_pattern ibpi);
// The send operation of VMD disks: 0 when the pattern is the one before (nothing written), else the
// status of the attention write; -1 with errno ENODEV without a hotplug slot, ERANGE outside
// NORMAL..LOCATE_OFF.
int vmdssd_write(block_device* device, led_ibpi_pattern ibpi);
// A copy of the controller's path.
std::string vmdssd_get_path(const cntrl_device* cntrl);
