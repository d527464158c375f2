// The guard value of the private API's debug I/O pause requests (PhysicalDriveDebugIOPauseOn and
// PhysicalDriveDebugIOPauseOff): the daemon serves a request only when its `magic` is this value.
// The test tools that send these requests include this header. It keeps an accidental call away;
// it is no access control (the daemon's setting "enable_error_injection" must be on as well).
#pragma once

#include <cstdint>

inline constexpr uint32_t QORIN_DEBUG_IO_PAUSE_MAGIC = 0x51445050;  // "QDPP"
