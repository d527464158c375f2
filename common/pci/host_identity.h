// Two facts about the host used to pick its LED configuration: DMI attributes and the CPU die type.
#pragma once

#include <string>

// Reads /sys/class/dmi/id/<name> (trimmed) into `out`, e.g. "sys_vendor", "product_name". Result
// as qorin_os_read.
int qorin_os_get_sysinfo(std::string& out, const std::string& name);

// Sets `out` to "xcc", "mcc" or "none" from the die-type register of PCI function 0000:ff:1e.3.
// Always 0: a host without that function is "none".
int qorin_os_get_cpu_sku(std::string& out);
