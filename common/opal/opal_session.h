// TCG sessions on an open SED device: StartSession / SyncSession with the credential check, the
// method calls inside a session and EndOfSession. Every operation that starts a session ends it,
// also when the start failed, except where the TPer closes the session itself.
#pragma once

#include "common/opal/opal_device.h"

#include <cstdint>

inline constexpr uint32_t OPAL_HOST_SESSION_ID = 65;
inline constexpr uint32_t OPAL_MIN_TPER_SESSION_ID = 4096;

// One method call with the current session numbers; the parsed answer stays in dev->io.tokens.
// Returns the method status, -22 when the call cannot be encoded completely (nothing is sent), or
// the positive transport failure.
int opal_invoke(sed_device* dev, const uint8_t* invoking_uid, const uint8_t* method_uid, const opal_token_desc* descs,
                size_t count);

// Starts a session on `sp_uid` as `auth_uid` (Anybody opens an anonymous session, any other
// authority needs `key`). 0 with the session numbers stored, or a status; nothing is ended here.
int opal_start_session(sed_device* dev, const sed_key* key, const uint8_t* sp_uid, const uint8_t* auth_uid);
// Sends EndOfSession; the numbers are cleared once a non-empty answer arrived. 0 or a status.
int opal_end_session(sed_device* dev);

// Start a session, invoke one method on `invoking_uid`, end the session; the first failure is the
// result. With `tper_closes` a successful method ends the operation without EndOfSession, because
// the TPer closed the session itself (Revert of the Admin SP, RevertSP, Reactivate).
int opal_session_call(sed_device* dev, const sed_key* key, const uint8_t* sp_uid, const uint8_t* auth_uid,
                      const uint8_t* invoking_uid, const uint8_t* method_uid, const opal_token_desc* descs,
                      size_t count, bool tper_closes = false);
