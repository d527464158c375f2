// What drive-group creation, the configuration upgrade and the NVMe-oF export share of a drive
// group before its class exists: the identity texts, the data drives per stripe and the
// unsafe-action event.
#pragma once

#include "qorinapi_public.pb.h"

#include <string>

// The model text of drive groups, and the naming authority every drive group's NQN starts with.
inline constexpr const char* QORIN_MODEL = "QORIN-TQ";
inline constexpr const char* QORIN_DG_NQN_PREFIX = "nqn.2024-01.io.qorin:";

// Data drives per stripe of `n` members: n for RAID 0 and 10, 1 for RAID 1, n - 1 for RAID 5 and
// n - 2 for RAID 6. Modes are validated when a group is created, so any other is a BUGCHECK.
int get_data_pd_num(qrapi::DriveGroupMode mode, int n);

// Records the drive-group event "unsafe action" with the keys dg_id and action. Without an event
// log (it could not be opened) the event is only missing; nothing else depends on it.
void unsafe_action_log_event(int dg_id, const std::string& action);
