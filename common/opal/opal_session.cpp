/*
 * Wraps method calls in a session: start, one call, end, all through the request and response
 * state in dev->io. The session numbers there are zeroed before a start, stored once the answer
 * passes its checks and cleared at the end. Each exchange replaces the previous parsed tokens, so
 * a method's answer is gone once EndOfSession has been sent.
 */
#include "common/opal/opal_session.h"

#include <cerrno>

int opal_invoke(sed_device* dev, const uint8_t* invoking_uid, const uint8_t* method_uid, const opal_token_desc* descs,
                size_t count) {
    opal_put_all_tokens(dev->io);
    const int rc = prepare_req_buf(dev->io, descs, count, invoking_uid, method_uid);
    if (rc != 0) return rc;
    return opal_snd_rcv_cmd_parse_chk(*dev->transport, dev->io, false);
}

int opal_start_session(sed_device* dev, const sed_key* key, const uint8_t* sp_uid, const uint8_t* auth_uid) {
    const bool anybody = compare_uid(auth_uid, opal_uid[OPAL_ANYBODY_UID]);
    if (!anybody && (key == nullptr || key->len == 0)) return -EINVAL;
    // At most 11 entries are used: 3 fixed ones and 8 for the two named credential arguments.
    opal_token_desc descs[12];
    size_t n = 0;
    descs[n++] = opal_uint(OPAL_HOST_SESSION_ID);
    descs[n++] = opal_bytes(sp_uid, 8);
    descs[n++] = opal_raw(1);  // Write = TRUE
    if (!anybody) {
        descs[n++] = opal_raw(OPAL_STARTNAME);
        descs[n++] = opal_raw(0);  // HostChallenge
        descs[n++] = opal_bytes(key->key, key->len);
        descs[n++] = opal_raw(OPAL_ENDNAME);
        descs[n++] = opal_raw(OPAL_STARTNAME);
        descs[n++] = opal_raw(3);  // HostSigningAuthority
        descs[n++] = opal_bytes(auth_uid, 8);
        descs[n++] = opal_raw(OPAL_ENDNAME);
    }
    // StartSession goes out before any session exists; a failed start also leaves both numbers at
    // zero.
    dev->io.hsn = 0;
    dev->io.tsn = 0;
    const int rc = opal_invoke(dev, opal_uid[OPAL_SMUID_UID], opal_method[OPAL_STARTSESSION_METHOD], descs, n);
    if (rc != 0) return rc;
    // SyncSession: Call, SMUID, method, StartList, HostSessionID, SPSessionID ...
    const opal_io_state& io = dev->io;
    if (io.token_count < 6 || !opal_token_is_uint(io.tokens[4]) || !opal_token_is_uint(io.tokens[5])) return -EINVAL;
    const uint64_t hsn = io.tokens[4].value;
    const uint64_t tsn = io.tokens[5].value;
    // The drive must echo 65. Its own number may have been decoded from up to 8 bytes, so the
    // upper bound has to be checked before the narrowing cast; 4096 passes, 4095 does not.
    if (hsn != OPAL_HOST_SESSION_ID || tsn < OPAL_MIN_TPER_SESSION_ID || tsn > UINT32_MAX) return -EINVAL;
    dev->io.hsn = static_cast<uint32_t>(hsn);
    dev->io.tsn = static_cast<uint32_t>(tsn);
    return 0;
}

int opal_end_session(sed_device* dev) {
    static constexpr uint8_t eos = OPAL_ENDOFSESSION;
    opal_put_all_tokens(dev->io);
    const int rc = prepare_raw_payload(dev->io, &eos, 1);
    if (rc != 0) return rc;
    return opal_snd_rcv_cmd_parse_chk(*dev->transport, dev->io, true);
}

int opal_session_call(sed_device* dev, const sed_key* key, const uint8_t* sp_uid, const uint8_t* auth_uid,
                      const uint8_t* invoking_uid, const uint8_t* method_uid, const opal_token_desc* descs,
                      size_t count, bool tper_closes) {
    int rc = opal_start_session(dev, key, sp_uid, auth_uid);
    // Other -EINVAL results can come from a bad answer, when the drive may already have opened a
    // session, so they go on to EndOfSession.
    if (rc == -EINVAL && (key == nullptr || key->len == 0) && !compare_uid(auth_uid, opal_uid[OPAL_ANYBODY_UID]))
        return rc;  // refused before anything was sent
    if (rc == 0) {
        rc = opal_invoke(dev, invoking_uid, method_uid, descs, count);
        if (rc == 0 && tper_closes) {
            dev->io.hsn = 0;
            dev->io.tsn = 0;
            return 0;
        }
    }
    const int end = opal_end_session(dev);
    return rc != 0 ? rc : end;
}
