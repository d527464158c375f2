// The state questions that drive, drive-group and controller code asks.
#pragma once

#include "qorinapi_public.pb.h"

bool ActivePDState(qrapi::PhysicalDriveState state);        // ONLINE, REBUILD
bool ExistedPDState(qrapi::PhysicalDriveState state);       // ONLINE, REBUILD, UNCONFIGURED_GOOD, FOREIGN
bool ActiveDGState(qrapi::DriveGroupState state);           // OPTIMAL, DEGRADED, PARTIALLY_DEGRADED, RECOVERY, INIT, RESYNC, RESCUE
bool CanSetResyncDGState(qrapi::DriveGroupState state);     // OPTIMAL, PARTIALLY_DEGRADED, INIT, RESYNC
bool DegradedDGState(qrapi::DriveGroupState state);         // DEGRADED, PARTIALLY_DEGRADED, RECOVERY
bool ActiveCtlrState(qrapi::ControllerState state);         // ONLINE, OFFLINE
