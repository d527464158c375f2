// Members of the MD arrays: which disk, which slot of the array, and the member's state flags.
#pragma once

#include "server/led/library/led_list.h"

#include <string>

struct block_device;
struct raid_device;

enum slave_state {
    SLAVE_STATE_IN_SYNC = 0x01,
    SLAVE_STATE_SPARE = 0x02,
    SLAVE_STATE_FAULTY = 0x04,
    SLAVE_STATE_WRITE_MOSTLY = 0x08,
    SLAVE_STATE_BLOCKED = 0x10,
};

struct slave_device {
    raid_device* raid = nullptr;
    int errors = 0;
    unsigned slot = 0;
    block_device* block = nullptr;
    unsigned member_state = 0;
};

// The member at `path` (an array's md/dev-* directory) when its disk is one of `block_list` and it
// has a numeric slot; null otherwise.
slave_device* slave_device_init(const std::string& path, const led_list<block_device>* block_list);
void slave_device_fini(slave_device* device);
// The block device of the member's disk, or null.
block_device* _get_block(const std::string& path, const led_list<block_device>* block_list);
