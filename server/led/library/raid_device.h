// Linux MD arrays: volumes (native metadata, or member arrays of a container) and containers
// (external metadata), with the state the LED derivation reads from sysfs.
#pragma once

#include "server/led/library/led_list.h"

#include <string>

struct led_ctx;

enum device_type {
    DEVICE_TYPE_VOLUME = 1,
    DEVICE_TYPE_CONTAINER = 2,
};

enum raid_state {
    RAID_STATE_UNKNOWN = 0,
    RAID_STATE_CLEAR = 1,
    RAID_STATE_INACTIVE = 2,
    RAID_STATE_SUSPENDED = 3,
    RAID_STATE_READONLY = 4,
    RAID_STATE_READ_AUTO = 5,
    RAID_STATE_CLEAN = 6,
    RAID_STATE_ACTIVE = 7,
    RAID_STATE_WRITE_PENDING = 8,
    RAID_STATE_ACTIVE_IDLE = 9,
};

enum raid_action {
    RAID_ACTION_UNKNOWN = 0,
    RAID_ACTION_IDLE = 1,
    RAID_ACTION_RESHAPE = 2,
    RAID_ACTION_FROZEN = 3,
    RAID_ACTION_RESYNC = 4,
    RAID_ACTION_CHECK = 5,
    RAID_ACTION_RECOVER = 6,
    RAID_ACTION_REPAIR = 7,
};

enum raid_level {
    RAID_LEVEL_UNKNOWN = 0,
    RAID_LEVEL_0 = 1,
    RAID_LEVEL_1 = 2,
    RAID_LEVEL_10 = 3,
    RAID_LEVEL_4 = 4,
    RAID_LEVEL_5 = 5,
    RAID_LEVEL_6 = 6,
    RAID_LEVEL_FAULTY = 7,
    RAID_LEVEL_LINEAR = 8,
};

struct raid_device {
    device_type type = DEVICE_TYPE_VOLUME;
    int device_num = 0;
    std::string sysfs_path;
    int raid_disks = 0;
    int degraded = -1;
    raid_state array_state = RAID_STATE_UNKNOWN;
    raid_action sync_action = RAID_ACTION_UNKNOWN;
    raid_level level = RAID_LEVEL_UNKNOWN;
};

// The record of the array at `path`; null for an array that is clear, unreadable or in an unknown
// state, and for an inactive volume (an inactive container is kept).
raid_device* raid_device_init(const std::string& path, int device_num, device_type type, led_ctx* ctx);
void raid_device_fini(raid_device* device);
raid_device* raid_device_duplicate(const raid_device* device);
// The first record whose path equals `path`.
raid_device* find_raid_device(const led_list<raid_device>* list, const std::string& path);
