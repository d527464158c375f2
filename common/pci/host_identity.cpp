/*
 * Reads DMI attributes from sysfs and derives the CPU die type from the top two bits of one PCI
 * configuration byte.
 */
#include "common/pci/host_identity.h"

#include "common/pci/pci_access.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

namespace {

constexpr unsigned SKU_REGISTER = 0x94;

}  // namespace

int qorin_os_get_sysinfo(std::string& out, const std::string& name) {
    return qorin_os_read(qorin_platform_path("/sys/class/dmi/id/") + name, out, true, true);
}

int qorin_os_get_cpu_sku(std::string& out) {
    pci_bdf_t bdf{};
    bdf.bus = 0xff;
    bdf.device = 0x1e;
    bdf.function = 3;
    pci_config_fd h(bdf, false);
    int reg = qorin_os_pci_read_byte(h, SKU_REGISTER);
    // 0xFF has to be caught first, since its top bits are also 3 and would give "xcc".
    if (reg < 0 || reg == 0xFF) out = "none";
    else if ((reg >> 6) == 3) out = "xcc";
    else if ((reg >> 6) == 1) out = "mcc";
    else out = "none";
    return 0;
}
