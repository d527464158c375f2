/*
 * Turns a pattern for an NVMe drive into a number in the "attention" attribute of its PCI hotplug
 * slot, and reads that number back as a pattern. A write starts from the block device: its sysfs
 * path yields a PCI address, the address picks a scanned slot, and the slot is accepted when its
 * address contains the domain of a VMD controller. Both directions share one table. The slot and
 * controller lists belong to the context, so a scan has to fill them first.
 */
#include "server/led/library/vmdssd.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/pci_slot.h"
#include "server/led/library/sysfs_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

// Order matters when reading: 15 belongs to three patterns and the search meets NORMAL first, so a
// slot written with LOCATE_OFF reads back as NORMAL. The lookups' results are used directly, which
// relies on the closing UNKNOWN entry as the answer when nothing matches.
const ibpi2value ibpi_to_attention[7] = {
    {LED_IBPI_PATTERN_NORMAL, 15},     {LED_IBPI_PATTERN_LOCATE, 7},          {LED_IBPI_PATTERN_FAILED_DRIVE, 13},
    {LED_IBPI_PATTERN_REBUILD, 5},     {LED_IBPI_PATTERN_LOCATE_OFF, 15},     {LED_IBPI_PATTERN_ONESHOT_NORMAL, 15},
    {LED_IBPI_PATTERN_UNKNOWN, 0},
};

namespace {

const char* const VMD_DRIVER_DIR = "/sys/bus/pci/drivers/vmd";

// The PCI address, without its function, of the function that holds the disk's "nvme" directory.
std::optional<std::string> nvme_slot_address(const std::string& path) {
    std::string previous;
    size_t start = 0;
    while (start <= path.size()) {
        size_t stop = path.find('/', start);
        if (stop == std::string::npos) stop = path.size();
        std::string component = path.substr(start, stop - start);
        // The whole component must be "nvme"; "nvme0" does not count. In
        // ".../10000:01:00.0/nvme/nvme0" the component before it is 10000:01:00.0, and cutting at
        // the dot leaves 10000:01:00.
        if (component == "nvme" && !previous.empty()) return previous.substr(0, previous.find('.'));
        previous = component;
        start = stop + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> vmdssd_get_domain(const std::string& path) {
    std::string resolved;
    if (led_realpath(std::string(VMD_DRIVER_DIR) + "/" + last_component(path) + "/domain", resolved) != 0)
        return std::nullopt;
    std::string bus = last_component(resolved);
    return bus.substr(0, bus.find(':'));
}

bool vmdssd_check_slot_module(led_ctx* ctx, const std::string& slot_path) {
    std::optional<std::string> address = get_text(slot_path, "address");
    if (!address) return false;
    for (cntrl_device* cntrl : *sysfs_get_cntrl_devices(ctx)) {
        // An empty domain would be found in any address and so claim the slot, hence the skip.
        if (cntrl->cntrl_type != LED_CNTRL_TYPE_VMD || cntrl->domain.empty()) continue;
        if (address->find(cntrl->domain) != std::string::npos) return true;
    }
    return false;
}

pci_slot* vmdssd_find_pci_slot(led_ctx* ctx, const std::string& path) {
    std::optional<std::string> address = nvme_slot_address(path);
    if (!address) return nullptr;
    for (pci_slot* slot : *sysfs_get_pci_slots(ctx))
        if (slot->address == *address && vmdssd_check_slot_module(ctx, slot->sysfs_path)) return slot;
    return nullptr;
}

led_ibpi_pattern vmdssd_get_attention(pci_slot* slot) {
    int value = get_int(slot->sysfs_path, -1, "attention");
    if (value == -1) return LED_IBPI_PATTERN_UNKNOWN;
    const ibpi2value* pair = get_by_value(static_cast<unsigned>(value), ibpi_to_attention, std::size(ibpi_to_attention));
    return static_cast<led_ibpi_pattern>(pair->ibpi);
}

led_status_t vmdssd_write_attention_buf(pci_slot* slot, led_ibpi_pattern ibpi) {
    led_ctx* ctx = slot->ctx;
    // Read for the log only; an unreadable attribute shows as 0 and does not stop the write.
    unsigned before = static_cast<unsigned>(get_int(slot->sysfs_path, 0, "attention"));
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s before: 0x%x\n", slot->address.c_str(), before);

    const ibpi2value* pair = get_by_ibpi(ibpi, ibpi_to_attention, std::size(ibpi_to_attention));
    if (pair->ibpi == LED_IBPI_PATTERN_UNKNOWN) {
        lib_log(ctx, LED_LOG_LEVEL_INFO, "VMD: Controller doesn't support %s pattern\n", ibpi_text(ibpi).c_str());
        return LED_STATUS_NOT_SUPPORTED;
    }
    char text[16];
    int len = snprintf(text, sizeof(text), "%u", pair->value);
    std::string attention = slot->sysfs_path + "/attention";
    // A short write counts as a failure too: for LOCATE the text is "7", so exactly one character
    // must go out.
    if (buf_write(attention, text) != len) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "%s write error: %d\n", attention.c_str(), errno);
        return LED_STATUS_WRITE_ERROR;
    }
    unsigned after = static_cast<unsigned>(get_int(slot->sysfs_path, 0, "attention"));
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s after: 0x%x\n", slot->address.c_str(), after);
    return LED_STATUS_SUCCESS;
}

int vmdssd_write(block_device* device, led_ibpi_pattern ibpi) {
    if (ibpi == device->ibpi_prev) return 0;
    // A pattern inside this range can still lack a table entry; the attention write then answers
    // LED_STATUS_NOT_SUPPORTED.
    if (ibpi < LED_IBPI_PATTERN_NORMAL || ibpi > LED_IBPI_PATTERN_LOCATE_OFF) {
        errno = ERANGE;
        return -1;
    }
    led_ctx* ctx = device->cntrl->ctx;
    pci_slot* slot = vmdssd_find_pci_slot(ctx, device->sysfs_path);
    if (slot == nullptr) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "PCI hotplug slot not found for %s\n",
                last_component(device->sysfs_path).c_str());
        errno = ENODEV;
        return -1;
    }
    return vmdssd_write_attention_buf(slot, ibpi);
}

std::string vmdssd_get_path(const cntrl_device* cntrl) { return cntrl->sysfs_path; }
