/*
 * Translates between API enums and numeric event codes through fixed switches, keeping no state.
 * Three functions turn a drive group state, a drive state or a throttle reason into a code, and
 * one turns a code back into a drive event. The first three answer an unlisted value with an error
 * log and EVENT_TYPE_NONE, while the last takes it as a broken precondition.
 */
#include "server/config/event_types.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

uint64_t DGStateToEventType(qrapi::DriveGroupState state) {
    switch (state) {
        case qrapi::DGS_OFFLINE: return TQ_RAID_DG_STATE_OFFLINE;
        case qrapi::DGS_OPTIMAL: return TQ_RAID_DG_STATE_OPTIMAL;
        case qrapi::DGS_DEGRADED: return TQ_RAID_DG_STATE_DEGRADED;
        case qrapi::DGS_PARTIALLY_DEGRADED: return TQ_RAID_DG_STATE_PARTIALLY_DEGRADED;
        case qrapi::DGS_RECOVERY: return TQ_RAID_DG_STATE_RECOVERY;
        case qrapi::DGS_FAILED: return TQ_RAID_DG_STATE_FAILED;
        case qrapi::DGS_INIT: return TQ_RAID_DG_STATE_INIT;
        case qrapi::DGS_RESYNC: return TQ_RAID_DG_STATE_RESYNC;
        case qrapi::DGS_RESCUE: return TQ_RAID_DG_STATE_RESCUE;
        // Having a default keeps compilers from warning about an enum value without a case, so a
        // newly added state shows up only through the error logged below.
        default: break;
    }
    spdlog::error("Event type not found. Event will NOT be logged. (DG State: {})", static_cast<int>(state));
    // The logged promise holds only if the caller drops EVENT_TYPE_NONE; nothing here stops an
    // event from being recorded.
    return EVENT_TYPE_NONE;
}

uint64_t PDStateToEventType(qrapi::PhysicalDriveState state) {
    switch (state) {
        case qrapi::PDS_ONLINE: return TQ_RAID_PD_STATE_ONLINE;
        case qrapi::PDS_FAILED: return TQ_RAID_PD_STATE_FAILED;
        case qrapi::PDS_OFFLINE: return TQ_RAID_PD_STATE_OFFLINE;
        case qrapi::PDS_REBUILD: return TQ_RAID_PD_STATE_REBUILD;
        case qrapi::PDS_MISSING: return TQ_RAID_PD_STATE_MISSING;
        case qrapi::PDS_UNCONFIGURED_GOOD: return TQ_RAID_PD_STATE_UNCONFIGURED_GOOD;
        case qrapi::PDS_UNCONFIGURED_BAD: return TQ_RAID_PD_STATE_UNCONFIGURED_BAD;
        case qrapi::PDS_FOREIGN: return TQ_RAID_PD_STATE_FOREIGN;
        default: break;
    }
    // The state is logged as a number, so a value that has no name in the enum can still be
    // identified.
    spdlog::error("Event type not found. Event will NOT be logged. (PD State: {})", static_cast<int>(state));
    return EVENT_TYPE_NONE;
}

// Compares the whole value with one reason at a time, so a caller holding several reasons needs
// one call for each.
uint64_t ThrottleToEventType(qrapi::ThrottleReason reason) {
    switch (reason) {
        case qrapi::GDEV_THROTTLE_APPLICATION_CLOCK_SETTING: return TQ_RAID_CTLR_THROTTLE_APPLICATION_CLOCK_SETTING;
        case qrapi::GDEV_THROTTLE_DISPLAY_CLOCK_SETTING: return TQ_RAID_CTLR_THROTTLE_DISPLAY_CLOCK_SETTING;
        case qrapi::GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN: return TQ_RAID_CTLR_THROTTLE_HW_POWER_BRAKE_SLOWDOWN;
        case qrapi::GDEV_THROTTLE_HW_SLOWDOWN: return TQ_RAID_CTLR_THROTTLE_HW_SLOWDOWN;
        case qrapi::GDEV_THROTTLE_HW_THERMAL_SLOWDOWN: return TQ_RAID_CTLR_THROTTLE_HW_THERMAL_SLOWDOWN;
        case qrapi::GDEV_THROTTLE_SW_POWER_CAP: return TQ_RAID_CTLR_THROTTLE_SW_POWER_CAP;
        case qrapi::GDEV_THROTTLE_SW_THERMAL_SLOWDOWN: return TQ_RAID_CTLR_THROTTLE_SW_THERMAL_SLOWDOWN;
        case qrapi::GDEV_THROTTLE_SYNC_BOOST: return TQ_RAID_CTLR_THROTTLE_SYNC_BOOST;
        default: break;
    }
    spdlog::error("Event type not found. Event will NOT be logged. (Throttle Reason: {})", static_cast<int>(reason));
    return EVENT_TYPE_NONE;
}

// The caller must pass one of the six codes listed here; unlike the functions above, there is no
// neutral result for the rest.
qrapi::PhysicalDriveOccurredEvent EventTypeToPhysicalDriveOccurredEvent(uint64_t code) {
    switch (code) {
        case TQ_RAID_PD_SMART_FALLS_BELOW_SPARE_THRESHOLD: return qrapi::PDOE_SMART_FALLS_BELOW_SPARE_THRESHOLD;
        case TQ_RAID_PD_SMART_DEGRADED: return qrapi::PDOE_SMART_DEGRADED;
        case TQ_RAID_PD_SMART_READ_ONLY: return qrapi::PDOE_SMART_READ_ONLY;
        case TQ_RAID_PD_SMART_PERSISTENT_MEMORY_REGION_READ_ONLY:
            return qrapi::PDOE_SMART_PERSISTENT_MEMORY_REGION_READ_ONLY;
        case TQ_RAID_PD_SMART_WEAROUT_WARNING: return qrapi::PDOE_SMART_WEAROUT_WARNING;
        case TQ_RAID_PD_SMART_WEAROUT_CRITICAL: return qrapi::PDOE_SMART_WEAROUT_CRITICAL;
        // Every case above returns, so only an unlisted code gets here. A further drive event
        // needs its own case before its code may be passed in.
        default: BUGCHECK();
    }
}
