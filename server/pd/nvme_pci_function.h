// The PCI side of the NVMe kinds that sit in a slot of this host (PCIe NVMe, MD-backed NVMe): the
// drive's PCI function found by its subsystem NQN among the operating system's NVMe controllers,
// the slot above it, whether that slot's LED can be driven, and its slot id.
#pragma once

#include "server/pd/qorin_physical_drive.h"

// Sets `bdf`, `slot_bdf` (saved in the drive's record), `led_supported` and `slot_id`. The
// lookup's error when the function is not found (the LED is then unsupported); 0 otherwise, also
// when only the slot above cannot be read.
int find_nvme_pci_function(QorinPhysicalDrive& pd);

// The same for a drive that may have moved; a drive whose function is gone becomes MISSING.
int update_nvme_pci_bdf(QorinPhysicalDrive& pd);

// In an existing state, the NUMA node of the first live controller of the drive's subsystem, looked
// up in the module's tree (`module_class`) or the operating system's; -1 otherwise or when the
// subsystem cannot be found (logged).
int nvme_subsys_numa_node(const QorinPhysicalDrive& pd, bool module_class);
