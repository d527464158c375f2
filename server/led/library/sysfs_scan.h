// The scan: from sysfs, the enclosures, controllers, block devices, MD arrays with their members and
// the slot views of one pass, and the patterns the MD state gives the member disks.
#pragma once

#include "server/led/library/led_library.h"
#include "server/led/library/led_list.h"

#include <string>

struct led_ctx;
struct block_device;
struct cntrl_device;
struct enclosure_device;
struct pci_slot;
struct slot_property;
struct raid_device;

// Prepares the context's lists (each releasing its own records) / releases every record.
void sysfs_init(led_ctx* ctx);
void sysfs_reset(led_ctx* ctx);
// Builds the records of one pass; an allocation failure sets the context's deferred status.
void sysfs_scan(led_ctx* ctx);

const led_list<block_device>* sysfs_get_block_devices(led_ctx* ctx);
const led_list<cntrl_device>* sysfs_get_cntrl_devices(led_ctx* ctx);
const led_list<enclosure_device>* sysfs_get_enclosure_devices(led_ctx* ctx);
const led_list<pci_slot>* sysfs_get_pci_slots(led_ctx* ctx);
const led_list<slot_property>* sysfs_get_slots(led_ctx* ctx);

// Some enclosure's path begins with `path`.
bool sysfs_enclosure_attached_to_cntrl(led_ctx* ctx, const std::string& path);
// The resolved "path/driver" contains "/" followed by `driver`.
bool sysfs_check_driver(const std::string& path, const char* driver);

// The patterns that a member with state flags `member_state` (slave_state bits) of `raid` shows,
// given the context's blink options: none, one or two (a degraded and a sync pattern); the disk keeps
// the highest. Returns the count.
int md_member_patterns(const led_ctx* ctx, unsigned member_state, const raid_device* raid, led_ibpi_pattern out[2]);
