/*
 * Builds heap records for PCI slots and slot views over them, and hands a view's LED reads and
 * writes to the vmdssd functions. A view holds a plain pointer to its pci_slot, so the record must
 * outlive the view.
 */
#include "server/led/library/pci_slot.h"

#include "server/led/library/block_device.h"
#include "server/led/library/led_slots.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/vmdssd.h"

#include <new>
#include <optional>

pci_slot* pci_slot_init(const std::string& path, led_ctx* ctx) {
    std::optional<std::string> address = get_text(path, "address");
    if (!address || address->empty()) return nullptr;
    auto* slot = new (std::nothrow) pci_slot;
    if (slot == nullptr) return nullptr;
    slot->sysfs_path = path;
    slot->address = *address;
    slot->ctx = ctx;
    return slot;
}

void pci_slot_fini(pci_slot* slot) { delete slot; }

slot_property* pci_slot_property_init(pci_slot* slot) {
    auto* view = new (std::nothrow) slot_property;
    if (view == nullptr) return nullptr;
    view->c = &pci_slot_common;
    view->slot_spec.pci = slot;
    // This lookup by PCI address runs only while the view is built; pci_set_slot and pci_get_state
    // go by the slot record and do not use the disk.
    view->bl_device = get_block_device_from_sysfs_path(slot->ctx, slot->address.c_str(), true);
    view->slot_id = slot->sysfs_path;
    return view;
}

led_status_t pci_set_slot(slot_property* slot, led_ibpi_pattern state) {
    return vmdssd_write_attention_buf(slot->slot_spec.pci, state);
}

led_ibpi_pattern pci_get_state(slot_property* slot) { return vmdssd_get_attention(slot->slot_spec.pci); }
