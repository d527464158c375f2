// The patterns that an MD member's state gives its disk.
#include "server/led/library/led_context.h"
#include "server/led/library/raid_device.h"
#include "server/led/library/slave_device.h"
#include "server/led/library/sysfs_scan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Switches of one row, all off by default, so a row with {} runs with none of them. The order
// matters, since rows fill them by position: {0, 0, 1} sets only rebuild_on_all.
struct Options {
    int migration = 0;
    int init = 0;
    int all = 0;
};

// One call and its result. The state field is a bit mask of SLAVE_STATE flags, and expected lists
// the patterns in the order they must come out; an empty list means the member gets no pattern at
// all.
struct Case {
    const char* name;
    raid_level level;
    int degraded;
    int disks;
    unsigned state;
    raid_action action;
    Options options;
    std::vector<led_ibpi_pattern> expected;
};

// Short names that keep the table rows readable; the values stay those of the library flags, so
// they can be combined with |.
constexpr unsigned IN_SYNC = SLAVE_STATE_IN_SYNC;
constexpr unsigned SPARE = SLAVE_STATE_SPARE;
constexpr unsigned FAULTY = SLAVE_STATE_FAULTY;

// Rows are grouped by the flag that decides. Faulty wins over spare and in-sync. A spare shows
// REBUILD while the level can bear the loss: RAID 5 with one missing does, with two it falls back
// to HOTSPARE, while RAID 6 still rebuilds at two. An in-sync member reports the array's health
// first, then its activity, so RAID 6 with two missing and idle gives DEGRADED followed by NORMAL.
const Case CASES[] = {
    {"faulty and spare", RAID_LEVEL_5, 0, 3, FAULTY | SPARE, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_FAILED_DRIVE}},
    {"faulty in sync", RAID_LEVEL_1, 1, 2, FAULTY | IN_SYNC, RAID_ACTION_RECOVER, {}, {LED_IBPI_PATTERN_FAILED_DRIVE}},
    {"write mostly", RAID_LEVEL_1, 1, 2, IN_SYNC | SLAVE_STATE_WRITE_MOSTLY, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"blocked", RAID_LEVEL_5, 1, 3, SLAVE_STATE_BLOCKED, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"spare, clean array", RAID_LEVEL_5, 0, 3, SPARE, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_HOTSPARE}},
    {"spare, raid5 one missing", RAID_LEVEL_5, 1, 3, SPARE, RAID_ACTION_RECOVER, {}, {LED_IBPI_PATTERN_REBUILD}},
    {"spare, raid5 two missing", RAID_LEVEL_5, 2, 3, SPARE, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_HOTSPARE}},
    {"spare, raid6 two missing", RAID_LEVEL_6, 2, 5, SPARE, RAID_ACTION_RECOVER, {}, {LED_IBPI_PATTERN_REBUILD}},
    {"spare, raid6 three missing", RAID_LEVEL_6, 3, 5, SPARE, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_HOTSPARE}},
    {"spare, raid1 one of two", RAID_LEVEL_1, 1, 2, SPARE, RAID_ACTION_RECOVER, {}, {LED_IBPI_PATTERN_REBUILD}},
    {"spare, raid10 all missing", RAID_LEVEL_10, 4, 4, SPARE, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_HOTSPARE}},
    {"spare, raid0 degraded", RAID_LEVEL_0, 1, 2, SPARE, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_HOTSPARE}},
    {"spare during reshape", RAID_LEVEL_5, 1, 4, SPARE, RAID_ACTION_RESHAPE, {}, {}},
    {"spare during reshape, migration", RAID_LEVEL_5, 1, 4, SPARE, RAID_ACTION_RESHAPE, {1, 0, 0},
     {LED_IBPI_PATTERN_REBUILD}},
    {"in sync, clean", RAID_LEVEL_5, 0, 3, IN_SYNC, RAID_ACTION_IDLE, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"in sync, no sync action", RAID_LEVEL_0, 0, 2, IN_SYNC, RAID_ACTION_UNKNOWN, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"in sync, frozen", RAID_LEVEL_1, 0, 2, IN_SYNC, RAID_ACTION_FROZEN, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"in sync, raid5 degraded", RAID_LEVEL_5, 1, 3, IN_SYNC, RAID_ACTION_RECOVER, {}, {LED_IBPI_PATTERN_DEGRADED}},
    {"in sync, raid5 degraded, rebuild on all", RAID_LEVEL_5, 1, 3, IN_SYNC, RAID_ACTION_RECOVER, {0, 0, 1},
     {LED_IBPI_PATTERN_DEGRADED, LED_IBPI_PATTERN_REBUILD}},
    {"in sync, raid5 failed", RAID_LEVEL_5, 2, 3, IN_SYNC, RAID_ACTION_IDLE, {},
     {LED_IBPI_PATTERN_FAILED_ARRAY, LED_IBPI_PATTERN_NORMAL}},
    {"in sync, raid6 two missing", RAID_LEVEL_6, 2, 5, IN_SYNC, RAID_ACTION_IDLE, {},
     {LED_IBPI_PATTERN_DEGRADED, LED_IBPI_PATTERN_NORMAL}},
    {"in sync, raid6 failed", RAID_LEVEL_6, 3, 5, IN_SYNC, RAID_ACTION_IDLE, {},
     {LED_IBPI_PATTERN_FAILED_ARRAY, LED_IBPI_PATTERN_NORMAL}},
    {"in sync, raid1 all missing", RAID_LEVEL_1, 2, 2, IN_SYNC, RAID_ACTION_IDLE, {},
     {LED_IBPI_PATTERN_FAILED_ARRAY, LED_IBPI_PATTERN_NORMAL}},
    {"in sync, faulty level", RAID_LEVEL_FAULTY, 1, 1, IN_SYNC, RAID_ACTION_UNKNOWN, {},
     {LED_IBPI_PATTERN_FAILED_ARRAY, LED_IBPI_PATTERN_NORMAL}},
    {"in sync, raid0 degraded", RAID_LEVEL_0, 1, 2, IN_SYNC, RAID_ACTION_UNKNOWN, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"in sync, linear degraded", RAID_LEVEL_LINEAR, 1, 2, IN_SYNC, RAID_ACTION_UNKNOWN, {}, {LED_IBPI_PATTERN_NORMAL}},
    {"in sync, reshape", RAID_LEVEL_5, 0, 4, IN_SYNC, RAID_ACTION_RESHAPE, {}, {}},
    {"in sync, reshape, migration", RAID_LEVEL_5, 0, 4, IN_SYNC, RAID_ACTION_RESHAPE, {1, 0, 0},
     {LED_IBPI_PATTERN_REBUILD}},
    {"in sync, resync", RAID_LEVEL_1, 0, 2, IN_SYNC, RAID_ACTION_RESYNC, {}, {}},
    {"in sync, resync, init", RAID_LEVEL_1, 0, 2, IN_SYNC, RAID_ACTION_RESYNC, {0, 1, 0}, {LED_IBPI_PATTERN_REBUILD}},
    {"in sync, check, init", RAID_LEVEL_5, 0, 3, IN_SYNC, RAID_ACTION_CHECK, {0, 1, 0}, {LED_IBPI_PATTERN_REBUILD}},
    {"in sync, repair, init", RAID_LEVEL_6, 0, 4, IN_SYNC, RAID_ACTION_REPAIR, {0, 1, 0}, {LED_IBPI_PATTERN_REBUILD}},
    {"in sync, recover, init only", RAID_LEVEL_1, 0, 2, IN_SYNC, RAID_ACTION_RECOVER, {0, 1, 0}, {}},
    {"no flags", RAID_LEVEL_5, 1, 3, 0, RAID_ACTION_IDLE, {}, {}},
};

// Each row runs on records filled by hand, without a scan or a sysfs tree, so a failure points at
// the decision in md_member_patterns and not at the reading of attributes.
TEST(MdMemberPatterns, FollowLevelDegradationFlagsSyncActionAndOptions) {
    for (const Case& c : CASES) {
        // Context and array are built anew for each row, so a switch set by one row can't reach
        // the next.
        led_ctx ctx;
        ctx.blink_on_migration = c.options.migration;
        ctx.blink_on_init = c.options.init;
        ctx.rebuild_on_all = c.options.all;
        raid_device raid;
        raid.level = c.level;
        raid.degraded = c.degraded;
        raid.raid_disks = c.disks;
        raid.sync_action = c.action;
        // Room for two patterns, the longest list in the table. A row expecting three would need a
        // larger array here and a callee that may write that many.
        led_ibpi_pattern out[2];
        int n = md_member_patterns(&ctx, c.state, &raid, out);
        // Only the first n entries are read, as the rest of out is never initialised. Comparing
        // vectors checks count and order together, and n = 0 compares as an empty list.
        EXPECT_EQ(std::vector<led_ibpi_pattern>(out, out + n), c.expected) << c.name;
    }
}

}  // namespace
