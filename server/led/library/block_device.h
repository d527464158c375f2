// Block devices: the disks of /sys/block that a controller claims, each bound to the transport that
// lights its slot LED (a send and a flush operation).
#pragma once

#include "server/led/library/led_library.h"
#include "server/led/library/led_list.h"

#include <cstdint>
#include <string>

struct led_ctx;
struct cntrl_device;
struct host_type;
struct enclosure_device;
struct raid_device;
struct block_device;

// Puts a pattern into the slot's LED state: 0 or 1 (nothing had to be sent), or -1 with errno
// (some kinds return a status number).
using send_message_t = int (*)(block_device* device, led_ibpi_pattern ibpi);
// Pushes buffered state to the hardware; 1 when nothing had to be sent.
using flush_message_t = int (*)(block_device* device);

struct block_device {
    std::string sysfs_path;
    send_message_t send_fn = nullptr;
    flush_message_t flush_fn = nullptr;
    // The transport's path: the controller, the SAS host's bsg node or the AHCI port.
    std::string cntrl_path;
    led_ibpi_pattern ibpi = LED_IBPI_PATTERN_UNKNOWN;
    led_ibpi_pattern ibpi_prev = LED_IBPI_PATTERN_NONE;
    uint64_t timestamp = 0;
    cntrl_device* cntrl = nullptr;
    host_type* host = nullptr;
    int host_id = -1;
    int phy_index = 0;
    int encl_index = -1;
    enclosure_device* enclosure = nullptr;
    raid_device* raid_dev = nullptr;
};

// The record of the /sys/block entry `path` when a controller of `cntrls` claims it and its
// transport path can be built; null otherwise.
block_device* block_device_init(const led_list<cntrl_device>* cntrls, const std::string& path);
void block_device_fini(block_device* device);
// A deep copy (paths and the MD record copied); an UNKNOWN pattern becomes ONESHOT_NORMAL.
block_device* block_device_duplicate(const block_device* device);
// 1 when both records describe the same disk slot, else 0.
int block_compare(const block_device* bd_old, const block_device* bd_new);

// The first block device whose path contains `text` followed by the end, a line feed or "/" (any
// match with `any_match`).
block_device* get_block_device_from_sysfs_path(led_ctx* ctx, const char* text, bool any_match);

// The disk's path does not go through an expander.
bool dev_directly_attached(const std::string& path);
// The flush operation of kinds that buffer nothing: 1.
int do_not_flush(block_device* device);
