/*
 * Sorts protocol states into yes-or-no groups, without side effects. The drive-group sets overlap:
 * RECOVERY is both active and degraded, while RESCUE is active but neither degraded nor open to a
 * resync.
 */
#include "common/domain/state_predicates.h"

bool ActivePDState(qrapi::PhysicalDriveState state) {
    return state == qrapi::PDS_ONLINE || state == qrapi::PDS_REBUILD;
}

bool ExistedPDState(qrapi::PhysicalDriveState state) {
    // Builds on ActivePDState(), so a state added there counts as existing too.
    return ActivePDState(state) || state == qrapi::PDS_UNCONFIGURED_GOOD || state == qrapi::PDS_FOREIGN;
}

bool ActiveDGState(qrapi::DriveGroupState state) {
    switch (state) {
        case qrapi::DGS_OPTIMAL:
        case qrapi::DGS_DEGRADED:
        case qrapi::DGS_PARTIALLY_DEGRADED:
        case qrapi::DGS_RECOVERY:
        case qrapi::DGS_INIT:
        case qrapi::DGS_RESYNC:
        case qrapi::DGS_RESCUE:
            return true;
        // A number without a case above, even one unknown to this build, counts as inactive.
        default:
            return false;
    }
}

bool CanSetResyncDGState(qrapi::DriveGroupState state) {
    return state == qrapi::DGS_OPTIMAL || state == qrapi::DGS_PARTIALLY_DEGRADED || state == qrapi::DGS_INIT ||
           state == qrapi::DGS_RESYNC;
}

bool DegradedDGState(qrapi::DriveGroupState state) {
    return state == qrapi::DGS_DEGRADED || state == qrapi::DGS_PARTIALLY_DEGRADED || state == qrapi::DGS_RECOVERY;
}

bool ActiveCtlrState(qrapi::ControllerState state) {
    return state == qrapi::CTS_ONLINE || state == qrapi::CTS_OFFLINE;
}
