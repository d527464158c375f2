// The library context: the records of the last scan, the log settings, the options of the MD state
// derivation, the device allow and exclude patterns and the small state of the IPMI transport.
// The context owns every record and list; led_free releases them.
#pragma once

#include "server/led/library/led_library.h"
#include "server/led/library/led_list.h"

#include <cstdint>
#include <string>

struct block_device;
struct raid_device;
struct cntrl_device;
struct slave_device;
struct enclosure_device;
struct pci_slot;
struct slot_property;

struct led_ctx {
    struct {
        led_list<block_device> block;
        led_list<raid_device> volum;
        led_list<cntrl_device> cntrl;
        led_list<slave_device> slave;
        led_list<raid_device> cntnr;
        led_list<enclosure_device> enclo;
        led_list<pci_slot> pci_slots;
        led_list<slot_property> slots;
    } sys;
    int log_fd = -1;
    int log_lvl = 2;
    led_status_t deferred_error = LED_STATUS_SUCCESS;
    // The AMD SGPIO cache while it is open.
    int sgpio_cache_fd = -1;
    void* sgpio_cache = nullptr;
    int blink_on_migration = 0;
    int blink_on_init = 0;
    int rebuild_on_all = 0;
    int members_only = 0;
    led_list<std::string> allowlist;
    led_list<std::string> excludelist;
    // Dell server type once the BMC has told it, 0 before.
    int dellssd_server_type = 0;
    // Message id of the last IPMI request.
    long ipmi_msgid = 0;
    // Time stamp of the scan in progress, given to the block devices it creates.
    uint64_t timestamp = 0;
};

// Context operations.
led_status_t device_allow_pattern_add(led_ctx* ctx, const char* pattern);
led_status_t device_exclude_pattern_add(led_ctx* ctx, const char* pattern);
led_status_t device_blink_behavior_set(led_ctx* ctx, int migration, int init, int all, int members_only);
// Every block device: LOCATE_OFF, then its flush.
void off_all(led_ctx* ctx);
