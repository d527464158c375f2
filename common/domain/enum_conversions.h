// Conversions between the API's enumerations and the texts of logs, the command-line client and
// configuration files, and strict casts of numbers that come from the GPU engine or stored data.
#pragma once

#include <string>

#include "common/domain/launcher_enums.h"
#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

// Enum to text. Values without a text of their own get the fallback of each function.
std::string CtlrStateToString(qrapi::ControllerState state);  // 4 is "FAILURE"
std::string CXStateToString(qrapi::ControllerState state);    // 4 is "FAILED"
std::string DGModeToString(qrapi::DriveGroupMode mode);
std::string DGStateToString(qrapi::DriveGroupState state);
std::string DGJournalModeToString(qrapi::DriveGroupJournalMode mode);
std::string PDStateToString(qrapi::PhysicalDriveState state, bool copyback);
std::string PDTypeToString(qrapi::PhysicalDriveType type);
std::string PDMarkerToString(qrapi::PhysicalDriveMarker marker);
std::string RBSToString(qrapi::RebuildSpeed speed);
std::string DGIDToString(int dg_id);
std::string LedTypeToString(qrapi::LedType type);
std::string LedStateToString(qrapi::LedState state);
std::string LedPatternToString(qrapi::LedPattern pattern);
std::string CCPolicyToString(qrapi::CCPolicy policy);
std::string KickLauncherTypeToString(KickLauncherType type);
std::string GPUThreadStateToString(GPUThreadState state);
std::string AutoFailoverToString(bool enabled);
std::string SpdkBdevToString(bool enabled);
// BUGCHECK on a value outside the enumeration: reasons are only ever produced by our own code.
std::string CtlrThrottleReasonToString(qrapi::ThrottleReason reason);

// Text to enum. Never fail: an unknown text gives the fallback of each function.
qrapi::DriveGroupMode StringToDGMode(const std::string& text);                // any case; else 0
qrapi::RebuildSpeed StringToRebuildSpeed(const std::string& text);            // any case; else 0
qrapi::DriveGroupJournalMode StringToDGJournalMode(const std::string& text);  // any case; else 3
qrapi::PhysicalDriveMarker StringToPDMarker(const std::string& text);         // any case; else 0
qrapi::LedType StringToLedType(const std::string& text);                      // any case; else 2
qrapi::LedState StringToLedState(const std::string& text);  // "on"/"ON"/"On", "blink"/"BLINK"/"Blink"; else 0
qrapi::LedPattern StringToLedPattern(const std::string& text);  // any case; else 0
qrapi::CCPolicy StringToCCPolicy(const std::string& text);      // any case; else 0
// Exact texts of the event catalogue; BUGCHECK on any other, the catalogue is our own.
qrapi::EventSeverity SeverityStringToEventSeverity(const std::string& text);

// Strict casts: BUGCHECK on a number outside the accepted set.
qrapi::LBAAlertStage to_LBAAlertStage(unsigned value);          // 0..4
qrapi::GdevEventType to_GdevEventType(unsigned value);          // 1..10
qrapi::PhysicalDriveState to_PhysicalDriveState(unsigned value);  // 0, 1, 3..9
