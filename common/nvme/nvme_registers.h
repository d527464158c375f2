// One 32-bit controller register of an NVMe controller, read through its PCI resource file
// (/sys/class/nvme/<controller>/device/resource0), of which the first 4 KiB are mapped.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int NVME_REG_PAGE_LEN = 4096;

// 0; -22 for an offset that is misaligned or outside the mapped page, or a path that names no
// NVMe controller or namespace; -2 when the resource file cannot be opened; -errno when it cannot
// be mapped.
int qorin_os_nvme_get_reg(const std::string& devpath, int offset, uint32_t& value);
