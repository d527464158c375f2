/*
 * Finds slot views among the records of the last scan, routes set and get to the operations of the
 * slot's kind, and builds the public slot and controller lists. Dispatch goes through the table
 * slot->c points to, so nothing here depends on how an enclosure or a PCI slot is driven. A slot
 * entry borrows its slot_property from the context and must not be used once that record is
 * released, while a controller entry holds its own copy of path and kind. Both list types share
 * one cursor routine, step.
 */
#include "server/led/library/led_slots.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/pci_slot.h"

#include <strings.h>

#include <new>

// Slot views point to these tables through c; the cntrl_type in them is what the find functions
// filter on.
const slot_property_common ses_slot_common = {LED_CNTRL_TYPE_SCSI, enclosure_set_state, enclosure_get_state};
const slot_property_common pci_slot_common = {LED_CNTRL_TYPE_VMD, pci_set_slot, pci_get_state};

namespace {

// Returns a new allocation that the caller must release or hand to a list; null means out of
// memory. A sysfs path ending in /sda gives the device name "/dev/sda".
led_slot_list_entry* entry_of(slot_property* slot) {
    auto* entry = new (std::nothrow) led_slot_list_entry;
    if (entry == nullptr) return nullptr;
    entry->slot = slot;
    if (slot->bl_device != nullptr) entry->device_name = "/dev/" + last_component(slot->bl_device->sysfs_path);
    return entry;
}

// A null iter means the cursor stands outside the list, so a step forward begins at the head and a
// step back at the tail. With entries A and B, three forward steps give A, B and null, and a
// fourth gives A again.
template <typename List>
auto* step(List* list, bool forward) {
    // The cast gives this return the same pointer type as the last one, which the deduced return
    // type requires.
    if (list == nullptr) return decltype(list->iter->item)(nullptr);
    if (list->iter == nullptr)
        list->iter = forward ? list->list.head : list->list.tail;
    else
        list->iter = forward ? list->iter->next : list->iter->prev;
    return list->iter != nullptr ? list->iter->item : nullptr;
}

void slot_entry_free(led_slot_list_entry* entry) { delete entry; }
void cntrl_entry_free(led_cntrl_list_entry* entry) { delete entry; }

}  // namespace

void slot_property_fini(slot_property* slot) { delete slot; }

// Only base names are compared, so a full slot path and its last part find the same view. The
// first match in list order wins.
slot_property* find_slot_by_slot_path(led_ctx* ctx, const char* slot_path, led_cntrl_kind cntrl_type) {
    if (ctx == nullptr || slot_path == nullptr) return nullptr;
    std::string wanted = last_component(slot_path);
    for (slot_property* slot : ctx->sys.slots)
        if (slot->c->cntrl_type == cntrl_type && last_component(slot->slot_id) == wanted) return slot;
    return nullptr;
}

slot_property* find_slot_by_device_name(led_ctx* ctx, const char* device_name, led_cntrl_kind cntrl_type) {
    if (ctx == nullptr || device_name == nullptr) return nullptr;
    std::string wanted = last_component(device_name);
    for (slot_property* slot : ctx->sys.slots) {
        // A slot without a disk has no path to compare, and the line below would dereference its
        // null pointer.
        if (slot->c->cntrl_type != cntrl_type || slot->bl_device == nullptr) continue;
        if (last_component(slot->bl_device->sysfs_path) == wanted) return slot;
    }
    return nullptr;
}

// The slot must not be null here; led_slot_set and led_slot_state test their entry before they
// come this way.
led_status_t set_slot_pattern(slot_property* slot, led_ibpi_pattern state) { return slot->c->set_slot_fn(slot, state); }

led_ibpi_pattern get_slot_pattern(slot_property* slot) { return slot->c->get_state_fn(slot); }

// The caller's pointer is written only once the whole list is built, so after a failure it still
// has its old value.
led_status_t led_slots_get(led_ctx* ctx, led_slot_list** slots) {
    if (slots == nullptr) return LED_STATUS_LIST_PLACE_MISSING;
    if (ctx == nullptr) return LED_STATUS_NULL_POINTER;
    auto* list = new (std::nothrow) led_slot_list;
    if (list == nullptr) return LED_STATUS_OUT_OF_MEMORY;
    list_init(&list->list, slot_entry_free);
    for (slot_property* slot : ctx->sys.slots) {
        led_slot_list_entry* entry = entry_of(slot);
        // Covers both failures: a refused entry still belongs to this function, and deleting a
        // null one does nothing. Entries already added go with the list.
        if (entry == nullptr || !list_append(&list->list, entry)) {
            delete entry;
            led_slot_list_free(list);
            return LED_STATUS_OUT_OF_MEMORY;
        }
    }
    *slots = list;
    return LED_STATUS_SUCCESS;
}

void led_slot_list_free(led_slot_list* list) {
    if (list == nullptr) return;
    list_erase(&list->list);
    delete list;
}

void led_slot_list_reset(led_slot_list* list) {
    if (list != nullptr) list->iter = nullptr;
}

led_slot_list_entry* led_slot_next(led_slot_list* list) { return step(list, true); }

led_slot_list_entry* led_slot_prev(led_slot_list* list) { return step(list, false); }

// The entry belongs to the caller, who releases it with led_slot_list_entry_free. Null means no
// match or no memory.
led_slot_list_entry* led_slot_find_by_slot(led_ctx* ctx, led_cntrl_kind cntrl, const char* slot_id) {
    slot_property* slot = find_slot_by_slot_path(ctx, slot_id, cntrl);
    return slot != nullptr ? entry_of(slot) : nullptr;
}

led_slot_list_entry* led_slot_find_by_device_name(led_ctx* ctx, led_cntrl_kind cntrl, const char* device_name) {
    slot_property* slot = find_slot_by_device_name(ctx, device_name, cntrl);
    return slot != nullptr ? entry_of(slot) : nullptr;
}

led_status_t led_slot_set(led_ctx* ctx, led_slot_list_entry* slot, led_ibpi_pattern state) {
    if (ctx == nullptr || slot == nullptr) return LED_STATUS_NULL_POINTER;
    return set_slot_pattern(slot->slot, state);
}

led_ibpi_pattern led_slot_state(led_slot_list_entry* slot) {
    return slot != nullptr ? get_slot_pattern(slot->slot) : LED_IBPI_PATTERN_UNKNOWN;
}

// The text lives in the slot record rather than in the entry, so the pointer is good for as long
// as that record is.
const char* led_slot_id(led_slot_list_entry* slot) { return slot != nullptr ? slot->slot->slot_id.c_str() : nullptr; }

// Null stands for a missing entry as well as for a slot without a disk.
const char* led_slot_device(led_slot_list_entry* slot) {
    if (slot == nullptr || slot->device_name.empty()) return nullptr;
    return slot->device_name.c_str();
}

led_cntrl_kind led_slot_cntrl(led_slot_list_entry* slot) {
    return slot != nullptr ? slot->slot->c->cntrl_type : LED_CNTRL_TYPE_UNKNOWN;
}

// For entries from the two find functions. Entries reached through led_slot_next or led_slot_prev
// belong to their list, and freeing them here would make led_slot_list_free release them twice.
void led_slot_list_entry_free(led_slot_list_entry* slot) { delete slot; }

bool led_controller_slot_support(led_cntrl_kind cntrl) {
    return cntrl == LED_CNTRL_TYPE_VMD || cntrl == LED_CNTRL_TYPE_SCSI || cntrl == LED_CNTRL_TYPE_NPEM;
}

led_status_t led_cntrls_get(led_ctx* ctx, led_cntrl_list** cntrls) {
    if (cntrls == nullptr) return LED_STATUS_LIST_PLACE_MISSING;
    if (ctx == nullptr) return LED_STATUS_NULL_POINTER;
    auto* list = new (std::nothrow) led_cntrl_list;
    if (list == nullptr) return LED_STATUS_OUT_OF_MEMORY;
    list_init(&list->list, cntrl_entry_free);
    for (cntrl_device* cntrl : ctx->sys.cntrl) {
        auto* entry = new (std::nothrow) led_cntrl_list_entry;
        if (entry != nullptr) {
            entry->path = cntrl->sysfs_path;
            entry->cntrl_type = cntrl->cntrl_type;
        }
        if (entry == nullptr || !list_append(&list->list, entry)) {
            delete entry;
            led_cntrl_list_free(list);
            return LED_STATUS_OUT_OF_MEMORY;
        }
    }
    *cntrls = list;
    return LED_STATUS_SUCCESS;
}

void led_cntrl_list_free(led_cntrl_list* list) {
    if (list == nullptr) return;
    list_erase(&list->list);
    delete list;
}

void led_cntrl_list_reset(led_cntrl_list* list) {
    if (list != nullptr) list->iter = nullptr;
}

led_cntrl_list_entry* led_cntrl_next(led_cntrl_list* list) { return step(list, true); }

led_cntrl_list_entry* led_cntrl_prev(led_cntrl_list* list) { return step(list, false); }

const char* led_cntrl_path(led_cntrl_list_entry* c) { return c != nullptr ? c->path.c_str() : nullptr; }

led_cntrl_kind led_cntrl_type(led_cntrl_list_entry* c) { return c != nullptr ? c->cntrl_type : LED_CNTRL_TYPE_UNKNOWN; }

// Case is ignored, so "ahci" gives LED_CNTRL_TYPE_AHCI. Text that matches no kind gives
// LED_CNTRL_TYPE_UNKNOWN, as "?" does.
led_cntrl_kind led_string_to_cntrl_type(const char* cntrl_str) {
    if (cntrl_str == nullptr) return LED_CNTRL_TYPE_UNKNOWN;
    for (int kind = LED_CNTRL_TYPE_UNKNOWN; kind <= LED_CNTRL_TYPE_AMD; ++kind)
        if (strcasecmp(ctrl_type_str[kind], cntrl_str) == 0) return static_cast<led_cntrl_kind>(kind);
    return LED_CNTRL_TYPE_UNKNOWN;
}

const char* led_cntrl_type_to_string(led_cntrl_kind cntrl) {
    // An enum can carry a number cast from elsewhere; one outside 0 to 6 would index past the
    // table, so it yields "?".
    if (cntrl < LED_CNTRL_TYPE_UNKNOWN || cntrl > LED_CNTRL_TYPE_AMD) return ctrl_type_str[LED_CNTRL_TYPE_UNKNOWN];
    return ctrl_type_str[cntrl];
}
