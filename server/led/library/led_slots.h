// Slot views: one per enclosure slot and per PCI hotplug slot the library can drive, each with the
// set and get operations of its kind; and the public slot and controller lists built from them.
#pragma once

#include "server/led/library/led_library.h"
#include "server/led/library/led_list.h"

#include <string>

struct led_ctx;
struct block_device;
struct enclosure_device;
struct pci_slot;
struct cntrl_device;
struct slot_property;

struct slot_property_common {
    led_cntrl_kind cntrl_type;
    led_status_t (*set_slot_fn)(slot_property* slot, led_ibpi_pattern state);
    led_ibpi_pattern (*get_state_fn)(slot_property* slot);
};

struct slot_property {
    const slot_property_common* c = nullptr;
    block_device* bl_device = nullptr;
    // The slot's owner: the enclosure and element index, the PCI slot, or the NPEM controller.
    struct {
        struct {
            enclosure_device* encl = nullptr;
            int index = -1;
        } ses;
        pci_slot* pci = nullptr;
        cntrl_device* cntrl = nullptr;
    } slot_spec;
    std::string slot_id;
};

extern const slot_property_common ses_slot_common;
extern const slot_property_common pci_slot_common;

void slot_property_fini(slot_property* slot);

// The view of kind `cntrl_type` whose id (the slot's own, or its block device's path) has the same
// base name as `slot_path` (`device_name`); null when none.
slot_property* find_slot_by_slot_path(led_ctx* ctx, const char* slot_path, led_cntrl_kind cntrl_type);
slot_property* find_slot_by_device_name(led_ctx* ctx, const char* device_name, led_cntrl_kind cntrl_type);
led_status_t set_slot_pattern(slot_property* slot, led_ibpi_pattern state);
led_ibpi_pattern get_slot_pattern(slot_property* slot);

// A public list entry of a slot: the view and "/dev/<disk>", empty without a disk.
struct led_slot_list_entry {
    slot_property* slot = nullptr;
    std::string device_name;
};

struct led_slot_list {
    led_list<led_slot_list_entry> list;
    led_node<led_slot_list_entry>* iter = nullptr;
};

struct led_cntrl_list_entry {
    std::string path;
    led_cntrl_kind cntrl_type = LED_CNTRL_TYPE_UNKNOWN;
};

struct led_cntrl_list {
    led_list<led_cntrl_list_entry> list;
    led_node<led_cntrl_list_entry>* iter = nullptr;
};
