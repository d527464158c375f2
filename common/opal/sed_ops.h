// Self-encrypting-drive operations of the management daemon: lock state, unlock, revert (secure
// erase), change of password, take ownership and key verification on one NVMe drive. Each opens
// the drive through the SED library, runs a short fixed sequence and returns 0 or a negative errno.
// Keys always come from the callers and never appear in a log line.
#pragma once

#include "common/opal/opal_ops.h"

#include <string>

// Attempts of qorin_sed_init and the pause between them.
inline constexpr int QORIN_SED_INIT_ATTEMPTS = 5;
inline constexpr uint32_t QORIN_SED_INIT_RETRY_US = 1000000;

// Maps a library status to 0 or a negative errno (negative statuses pass unchanged).
int qorin_sed_status_to_errno(int status);

// Opens the drive with up to 5 attempts 1 s apart: 0, -95 when the drive does not support security
// commands, else the mapped status of the last attempt.
int qorin_sed_init(sed_device** dev, const std::string& path);

// 0 with `locked` = the Locking feature's Locked bit; -95 when LockingSupported is clear (locked is
// still written).
int qorin_os_sed_locked(const std::string& path, bool& locked);
// Unlocks the global range for reading and writing as Admin1 of the Locking SP.
int qorin_os_sed_unlock(const std::string& path, const std::string& key);
// Reverts the drive to its factory state as SID (all user data is cryptographically erased).
int qorin_os_sed_revert(const std::string& path, const std::string& sid_key);
// Changes the SID and the Admin1 credential from old_key to new_key; when Admin1 fails the SID
// credential is restored to old_key.
int qorin_os_sed_set_password(const std::string& path, const std::string& old_key, const std::string& new_key);
// Reverts with the PSID (or else the SID key) when given, then takes ownership with new_key,
// activates the Locking SP and lock-enables the global range.
int qorin_os_sed_take_ownership(const std::string& path, const std::string& psid, const std::string& sid_key,
                                const std::string& new_key);
// 0 when the key opens an SID session on the Admin SP and an Admin1 session on the Locking SP.
int qorin_os_sed_verify_key(const std::string& path, const std::string& key);
