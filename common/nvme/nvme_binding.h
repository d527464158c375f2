// Moves local NVMe drives between the operating system's driver "nvme" and the kernel module's
// "qorin-nvme" through the drivers' bind and unbind files, finds a drive's PCI address by its
// subsystem NQN and tells whether an address is bound to a driver. Drives are named by their
// subsystem NQN; addresses are PCI address texts such as 0000:3b:00.0.
#pragma once

#include "common/pci/pci_access.h"

#include <functional>
#include <string>

inline constexpr const char* QORIN_NVME_CLASS_CODE = "0x010802";
inline constexpr int QORIN_NVME_SETTLE_ROUNDS = 30;

// True when /sys/bus/pci/drivers/<driver>/<address> exists.
bool nvme_address_binded(const std::string& address, const std::string& driver);

// From "nvme" to "qorin-nvme". 0; -2 when no controller of the operating system has the NQN; -22
// for a controller that is not PCIe; else the negative error of the failed read or write.
int qorin_os_nvme_bind(const std::string& nqn);
// From "qorin-nvme" back to "nvme"; the same results for the kernel module's controllers.
int qorin_os_nvme_unbind(const std::string& nqn);
// Hands every NVMe-class PCI function to "nvme" and waits, up to 30 one-second rounds, for them to
// appear as controllers. 0, or -errno when the PCI devices cannot be listed.
int qorin_os_nvme_unbind_all();
// The PCI address of the controller with that NQN among the operating system's controllers, or
// with `module_class` the kernel module's. 0; -2 when none has it; the error of a failed read.
int qorin_os_nvme_get_bdf_by_nqn(const std::string& nqn, pci_bdf_t& bdf, bool module_class);

// The one-second wait between the settle rounds of qorin_os_nvme_unbind_all; tests make it fast.
// An empty function restores the real sleep.
void qorin_os_nvme_set_settle_sleep(std::function<void()> sleep);
