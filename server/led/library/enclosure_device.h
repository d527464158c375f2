// Enclosures of /sys/class/enclosure: the SES pages and device slots of each, read through its SCSI
// generic node, and the slot views through which a slot's LED is set and read.
#pragma once

#include "server/led/library/led_library.h"
#include "server/led/library/ses.h"

#include <cstdint>
#include <string>
#include <vector>

struct led_ctx;
struct block_device;
struct slot_property;

struct enclosure_device {
    std::string sysfs_path;
    // SAS address of the expander the enclosure sits behind; 0 when it sits behind none.
    uint64_t sas_address = 0;
    // "/dev/<sg node>", empty when the enclosure has none.
    std::string sg_path;
    struct ses_pages* ses_pages = nullptr;
    std::vector<ses_slot> slots;
    led_ctx* ctx = nullptr;
};

// The record of the enclosure at `path` once its pages could be read; null otherwise.
enclosure_device* enclosure_device_init(const std::string& path, led_ctx* ctx);
void enclosure_device_fini(enclosure_device* enclosure);
// A read-write descriptor of the enclosure's sg node, -1 when it has none or it cannot be opened.
int enclosure_open(const enclosure_device* enclosure);
// Reads the pages again and rebuilds the slots; the block devices in the slots take the slots'
// patterns. 0, or a non-zero code.
int enclosure_reload(enclosure_device* enclosure);
// The block device in the slot with element index `index`; null when none (a missing slot logs).
block_device* enclosure_get_block_device(enclosure_device* enclosure, int index);
// The slot with element index `index`, or null.
ses_slot* enclosure_find_slot(enclosure_device* enclosure, int index);

slot_property* enclosure_slot_property_init(enclosure_device* enclosure, int index);
led_status_t enclosure_set_state(slot_property* slot, led_ibpi_pattern state);
led_ibpi_pattern enclosure_get_state(slot_property* slot);
