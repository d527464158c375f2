/*
 * Reads the sysfs attributes of an MD array into a heap record, and frees, copies and finds such
 * records. raid_device_init turns the state text into an enum first and uses it to decide whether
 * the array gets a record at all; only then does it read the other attributes. Records hold no
 * pointers to one another, so a duplicate is independent of its source and needs its own
 * raid_device_fini.
 */
#include "server/led/library/raid_device.h"

#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t MD_TEXT_MAX = 64;

struct text_value {
    const char* text;
    int value;
};

constexpr text_value STATES[] = {
    {"clear", RAID_STATE_CLEAR},         {"inactive", RAID_STATE_INACTIVE},   {"suspended", RAID_STATE_SUSPENDED},
    {"readonly", RAID_STATE_READONLY},   {"read-auto", RAID_STATE_READ_AUTO}, {"clean", RAID_STATE_CLEAN},
    {"active", RAID_STATE_ACTIVE},       {"write-pending", RAID_STATE_WRITE_PENDING},
    {"active-idle", RAID_STATE_ACTIVE_IDLE},
};

constexpr text_value ACTIONS[] = {
    {"idle", RAID_ACTION_IDLE},   {"reshape", RAID_ACTION_RESHAPE}, {"frozen", RAID_ACTION_FROZEN},
    {"resync", RAID_ACTION_RESYNC}, {"check", RAID_ACTION_CHECK},   {"recover", RAID_ACTION_RECOVER},
    {"repair", RAID_ACTION_REPAIR},
};

constexpr text_value LEVELS[] = {
    {"raid0", RAID_LEVEL_0}, {"raid1", RAID_LEVEL_1}, {"raid10", RAID_LEVEL_10},       {"raid4", RAID_LEVEL_4},
    {"raid5", RAID_LEVEL_5}, {"raid6", RAID_LEVEL_6}, {"faulty", RAID_LEVEL_FAULTY}, {"linear", RAID_LEVEL_LINEAR},
};

// Matches the whole first line, case included. Unreadable and unlisted text both give 0, which is
// the UNKNOWN value of the three enums read this way; "read-auto" gives 5, while "read-aut" gives
// 0.
template <size_t N>
int read_enum(const std::string& path, const char* name, const text_value (&table)[N]) {
    char buf[MD_TEXT_MAX];
    if (get_text_to_dest(path, name, buf, sizeof(buf)) == nullptr) return 0;
    for (const text_value& entry : table)
        if (strcmp(buf, entry.text) == 0) return entry.value;
    return 0;
}

}  // namespace

raid_device* raid_device_init(const std::string& path, int device_num, device_type type, led_ctx* ctx) {
    // The state is judged before anything is allocated, so a refused array leaves nothing to free.
    auto state = static_cast<raid_state>(read_enum(path, "md/array_state", STATES));
    if (state == RAID_STATE_UNKNOWN || state == RAID_STATE_CLEAR) return nullptr;
    if (state == RAID_STATE_INACTIVE && type != DEVICE_TYPE_CONTAINER) return nullptr;

    auto* device = new (std::nothrow) raid_device;
    if (device == nullptr) return nullptr;
    device->type = type;
    device->device_num = device_num;
    device->sysfs_path = path;
    device->array_state = state;
    device->sync_action = static_cast<raid_action>(read_enum(path, "md/sync_action", ACTIONS));
    device->level = static_cast<raid_level>(read_enum(path, "md/level", LEVELS));
    // The default of -1 keeps an unreadable count apart from a real 0, which means that no member
    // is missing.
    device->degraded = get_int(path, -1, "md/degraded");
    device->raid_disks = get_int(path, 0, "md/raid_disks");
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "(%s) path: %s, level=%u, state=%u, degraded=%d, disks=%d, type=%u",
            "raid_device_init", last_component(path).c_str(), static_cast<unsigned>(device->level),
            static_cast<unsigned>(device->array_state), device->degraded, device->raid_disks,
            static_cast<unsigned>(type));
    return device;
}

void raid_device_fini(raid_device* device) { delete device; }

raid_device* raid_device_duplicate(const raid_device* device) {
    if (device == nullptr) return nullptr;
    return new (std::nothrow) raid_device(*device);
}

// Compares the path text exactly, so `path` must be in the same resolved form as the one given to
// raid_device_init.
raid_device* find_raid_device(const led_list<raid_device>* list, const std::string& path) {
    for (raid_device* device : *list)
        if (device->sysfs_path == path) return device;
    return nullptr;
}
