// The sysfs view of the emulated NVMe drives under the simulated root, in the form the platform
// layer reads: PCI functions (class, numa_node, config, resource0, driver link), each below the
// downstream port of its slot (class, numa_node, config), the drivers "nvme"
// and "qorin-nvme" with their bind and unbind files, and per binding either the operating system's
// classes (nvme, nvme-subsystem, block) or the kernel module's (qv, qv-subsystem).
//
// The bind and unbind files are FIFOs: a write from the platform layer is a message to the stand-in,
// which applies it shortly after (see EmulatedNvmeDrives).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class EmulatedNvmeDrive;

namespace sysfs_writer {

// The PCI function of the drive, without a driver, below the downstream port of its slot (written
// too). 0 or a negative errno.
int write_pci_function(const std::string& root, const EmulatedNvmeDrive& drive);
// The driver directory with its bind and unbind FIFOs.
int write_driver(const std::string& root, const std::string& driver);
void remove_driver_files(const std::string& root, const std::string& driver);

// The drive bound to "nvme": controller nvme<N>, namespace nvme<N>n1, subsystem nvme-subsys<N>.
int show_nvme(const std::string& root, const EmulatedNvmeDrive& drive);
void hide_nvme(const std::string& root, const EmulatedNvmeDrive& drive);
// The drive bound to "qorin-nvme" as qpd<instance> of subsystem qv-subsys<instance>.
int show_qv(const std::string& root, const EmulatedNvmeDrive& drive, int instance);
void hide_qv(const std::string& root, const EmulatedNvmeDrive& drive, int instance);
// A namespace of a connected remote subsystem: fabric controller nvme<N> (transport, address,
// rescan_controller), namespace nvme<N>n1, subsystem nvme-subsys<N>; no PCI function.
int show_fabric(const std::string& root, const EmulatedNvmeDrive& drive);
// The PCI function itself, as after a surprise removal; the slot's port stays.
void remove_pci_function(const std::string& root, const EmulatedNvmeDrive& drive);

}  // namespace sysfs_writer
