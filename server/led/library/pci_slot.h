// PCI hotplug slots of /sys/bus/pci/slots that a VMD controller owns, and their slot views.
#pragma once

#include "server/led/library/led_library.h"

#include <string>

struct led_ctx;
struct slot_property;

struct pci_slot {
    std::string sysfs_path;
    // The slot's "address" attribute: the PCI address of the device in it, without the function.
    std::string address;
    led_ctx* ctx = nullptr;
};

// The record of the slot at `path`; null when it has no address.
pci_slot* pci_slot_init(const std::string& path, led_ctx* ctx);
void pci_slot_fini(pci_slot* slot);
slot_property* pci_slot_property_init(pci_slot* slot);

// The set and get operations of PCI slot views: the slot's attention attribute, written and read by
// the VMD transport.
led_status_t pci_set_slot(slot_property* slot, led_ibpi_pattern state);
led_ibpi_pattern pci_get_state(slot_property* slot);
