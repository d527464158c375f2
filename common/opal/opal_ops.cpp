/*
 * Carries out management operations on an Opal drive by sending table methods such as Get, Set and
 * Revert in sessions. Public sed_ calls forward through nvmept_if to a _pt function, which
 * typically builds a Params list and hands it to opal_session_call, or to opal_invoke between
 * opal_start_session and finish. Answers are read from the tokens in dev->io, so they must be
 * taken out before the next command. Authenticate and transaction calls run in a session that the
 * caller has opened beforehand. The look-ups at the end turn ids, names and text lists into UIDs
 * and numbers.
 */
#include "common/opal/opal_ops.h"

#include "common/base/platform_root.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Column numbers of the TCG tables.
enum : uint8_t {
    // Columns are numbered per table, so one number serves several names: 3 is the start in a
    // range row, the PIN in a credential row and the expression in an access control row.
    COL_RANGE_START = 3, COL_RANGE_LENGTH = 4, COL_READ_LOCK_ENABLED = 5, COL_WRITE_LOCK_ENABLED = 6,
    COL_READ_LOCKED = 7, COL_WRITE_LOCKED = 8, COL_PIN = 3, COL_ENABLED = 5, COL_BOOLEAN_EXPR = 3,
    COL_MBR_ENABLE = 1, COL_MBR_DONE = 2, COL_LIFECYCLE = 6, COL_ROWS = 7, COL_MAX_RANGES = 4,
};

// A parameter list under construction; what does not fit the fixed room is refused with -22.
class Params {
public:
    // Nothing is encoded at this point: the methods queue descriptors in order, and encoding
    // happens when the finished list is sent.
    void raw(uint8_t b) { push(opal_raw(b)); }
    void uint(uint64_t v) { push(opal_uint(v)); }
    // Queues the address, not the bytes, so the memory behind p must stay valid and unchanged
    // until the method call has been sent.
    void bytes(const void* p, size_t n) { push(opal_bytes(p, n)); }
    // A named parameter takes four descriptors: named_uint(3, 7) queues StartName, 3, 7 and
    // EndName.
    void named_uint(uint64_t name, uint64_t v) {
        raw(OPAL_STARTNAME);
        uint(name);
        uint(v);
        raw(OPAL_ENDNAME);
    }
    void named_bytes(uint64_t name, const void* p, size_t n) {
        raw(OPAL_STARTNAME);
        uint(name);
        bytes(p, n);
        raw(OPAL_ENDNAME);
    }
    // Set's Values = [ ... ] opening and closing.
    void values_begin() {
        raw(OPAL_STARTNAME);
        // The 1 is the parameter name that Set gives its Values list, sent as a one-byte atom. A
        // values_end has to follow the columns, or the list and the name stay open.
        raw(1);
        raw(OPAL_STARTLIST);
    }
    void values_end() {
        raw(OPAL_ENDLIST);
        raw(OPAL_ENDNAME);
    }
    const opal_token_desc* data() const { return descs_.data(); }
    size_t size() const { return descs_.size(); }

private:
    void push(const opal_token_desc& d) { descs_.push_back(d); }
    std::vector<opal_token_desc> descs_;
};

// Treats a null pointer and a zero-length key alike. Several callers use it to refuse a request
// before any command goes out.
bool key_missing(const sed_key* key) { return key == nullptr || key->len == 0; }

// Returns a pointer into the shared UID table, so the result can be queued in Params without a
// copy of its own.
const uint8_t* uid(opal_uid_index i) { return opal_uid[i]; }
const uint8_t* method(opal_method_index i) { return opal_method[i]; }

// Get [startColumn, endColumn] on `object` in the open session.
int get_columns(sed_device* dev, const uint8_t* object, uint64_t first, uint64_t last) {
    // The names 3 and 4 are Get's start and end column and are unrelated to the column constants
    // above. Both ends are included, so first == last reads a single column. The answer stays in
    // dev->io for token_uint and token_bytes.
    Params p;
    p.raw(OPAL_STARTLIST);
    p.named_uint(3, first);
    p.named_uint(4, last);
    p.raw(OPAL_ENDLIST);
    return opal_invoke(dev, object, method(OPAL_GET_METHOD), p.data(), p.size());
}

// The integer of answer token `k`, when it is one.
bool token_uint(const sed_device* dev, uint32_t k, uint64_t& v) {
    // The answer to a one-column Get runs StartList, StartList, StartName, column number, value,
    // so the value has index 4. Each further column adds four tokens, which puts the next value at
    // 8. Entries at or beyond token_count do not belong to the answer.
    if (k >= dev->io.token_count || !opal_token_is_uint(dev->io.tokens[k])) return false;
    v = dev->io.tokens[k].value;
    return true;
}
// On success data refers to bytes of the response payload, so callers copy them before another
// command or the session's end reuses the buffer.
bool token_bytes(const sed_device* dev, uint32_t k, const uint8_t*& data, size_t& len) {
    return k < dev->io.token_count && opal_token_bytes(opal_resp_payload(dev->io), dev->io.tokens[k], data, len);
}

// The session's end after an operation body: the body's failure wins over the end's.
int finish(sed_device* dev, int rc) {
    // Runs whatever rc holds, because returning early after a failed body would leave the session
    // open on the drive.
    const int end = opal_end_session(dev);
    return rc != 0 ? rc : end;
}

int session_set(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* object,
                const Params& p) {
    // The whole session lies within this call, so locals whose addresses are queued in p are still
    // alive when they are sent.
    return opal_session_call(dev, key, sp, auth, object, method(OPAL_SET_METHOD), p.data(), p.size());
}

// The C_PIN row of a user or admin authority.
void c_pin_row_of(const uint8_t* user, uint8_t row[8]) {
    // The prefixes leave the last byte free as the number of the authority. For 00 00 00 09 00 03
    // 00 02 the USER prefix matches, byte 6 is 0, and the result is the User1 credential row with
    // its last byte set to 2.
    static constexpr uint8_t LSP_ADMIN[6] = {0, 0, 0, 0x09, 0, 0x01};
    static constexpr uint8_t USER[6] = {0, 0, 0, 0x09, 0, 0x03};
    static constexpr uint8_t ASP_ADMIN[7] = {0, 0, 0, 0x09, 0, 0, 0x02};
    if (compare_uid(user, uid(OPAL_SID_AUTH_UID))) {
        std::memcpy(row, uid(OPAL_C_PIN_SID_UID), 8);
    } else if (std::memcmp(user, LSP_ADMIN, 6) == 0 && user[6] == 0) {
        std::memcpy(row, uid(OPAL_C_PIN_LOCKINGSP_ADMIN1_UID), 8);
        row[7] = user[7];
    } else if (std::memcmp(user, USER, 6) == 0 && user[6] == 0) {
        std::memcpy(row, uid(OPAL_C_PIN_USER1_UID), 8);
        row[7] = user[7];
    } else if (std::memcmp(user, ASP_ADMIN, 7) == 0) {
        std::memcpy(row, uid(OPAL_C_PIN_ADMINSP_ADMIN1_UID), 8);
        row[7] = user[7];
    } else {
        // A UID that matches no pattern is passed through unchanged, which lets a caller name a
        // credential row directly.
        std::memcpy(row, user, 8);
    }
}

int hex_byte(const char* s, uint8_t& out) {
    // With both characters checked, std::stoi cannot throw. The second is looked at only if the
    // first is a hex digit, so a terminating zero ends the check.
    if (!std::isxdigit(static_cast<unsigned char>(s[0])) || !std::isxdigit(static_cast<unsigned char>(s[1])))
        return -EINVAL;
    out = static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16));
    return 0;
}

// Eight two-digit hex bytes with one separator between them.
int parse_uid_text(const std::string& t, uint8_t out[8]) {
    // Eight pairs and seven separators make 23 characters, so pair k starts at 3 * k. The
    // separators are stepped over without being compared.
    if (t.size() != 23) return -EINVAL;
    for (int k = 0; k < 8; ++k)
        if (hex_byte(t.c_str() + 3 * k, out[k]) != 0) return -EINVAL;
    return 0;
}

// The optional parameters shared by Activate and Reactivate.
int activation_params(Params& p, const char* range_list, uint8_t policy, const char* ds_sizes,
                      uint8_t range_uids[OPAL_MAX_RANGES_LISTED][8], uint32_t sizes[255]) {
    bool all = false;
    uint8_t ranges[OPAL_MAX_RANGES_LISTED];
    size_t range_count = 0, size_count = 0;
    // Both texts are parsed before anything is queued, so a malformed list leaves p as it was.
    if (opal_parse_range_list(range_list, all, ranges, range_count) != 0) return -EINVAL;
    if (opal_parse_ds_sizes(ds_sizes, sizes, size_count) != 0) return -EINVAL;
    if (all) {
        // The Locking table's own UID stands for all ranges and is sent as a plain value, while
        // single ranges go out as a list. If neither was given, the parameter is left out.
        p.named_bytes(0x060000, uid(OPAL_LOCKING_TABLE_UID), 8);
    } else if (range_count > 0) {
        p.raw(OPAL_STARTNAME);
        p.uint(0x060000);
        p.raw(OPAL_STARTLIST);
        for (size_t k = 0; k < range_count; ++k) {
            // The UIDs are written into the caller's array because p keeps their addresses after
            // this function has returned; a local array would be gone by then.
            opal_locking_range_uid(ranges[k], range_uids[k]);
            p.bytes(range_uids[k], 8);
        }
        p.raw(OPAL_ENDLIST);
        p.raw(OPAL_ENDNAME);
    }
    // 255 is the caller's way to leave the policy parameter out.
    if (policy != 255) p.named_uint(0x060001, policy);
    // A first size of 0 drops the whole parameter. The sizes are queued by value, so unlike the
    // range UIDs they need not outlive this function.
    if (size_count > 0 && sizes[0] != 0) {
        p.raw(OPAL_STARTNAME);
        p.uint(0x060003);
        p.raw(OPAL_STARTLIST);
        for (size_t k = 0; k < size_count; ++k) p.uint(sizes[k]);
        p.raw(OPAL_ENDLIST);
        p.raw(OPAL_ENDNAME);
    }
    return 0;
}

// Rows of a byte table, read inside the open session; -1 when it cannot be read.
int table_rows(sed_device* dev, const uint8_t* table, uint64_t& rows) {
    uint8_t row[8];
    // The row that describes a table has a UID made of the first four bytes of the Table table's
    // UID, followed by the first four bytes of the described table's UID.
    std::memcpy(row, uid(OPAL_TABLE_TABLE_UID), 4);
    std::memcpy(row + 4, table, 4);
    // Both a failed Get and an answer without an integer become -1, so the drive's own status code
    // is not passed on.
    if (get_columns(dev, row, COL_ROWS, COL_ROWS) != 0 || !token_uint(dev, 4, rows)) return -1;
    return 0;
}

int read_byte_table(sed_device* dev, const uint8_t* table, uint8_t* buf, uint64_t size, uint64_t offset) {
    uint64_t rows = 0;
    if (table_rows(dev, table, rows) != 0) return -1;
    // Comparing with rows - offset avoids the overflow that offset + size could cause. With rows =
    // 1000 and offset = 900, a size of 100 passes and 101 is refused.
    if (offset > rows || size > rows - offset) return -EINVAL;
    uint64_t done = 0;
    while (done < size) {
        const uint64_t chunk = std::min(size - done, OPAL_TABLE_READ_CHUNK);
        Params p;
        p.raw(OPAL_STARTLIST);
        p.named_uint(1, offset + done);
        // The end row is included, hence the - 1: offset 100 with a chunk of 50 asks for rows 100
        // to 149.
        p.named_uint(2, offset + done + chunk - 1);
        p.raw(OPAL_ENDLIST);
        int rc = opal_invoke(dev, table, method(OPAL_GET_METHOD), p.data(), p.size());
        if (rc != 0) return rc;
        const uint8_t* data;
        size_t len;
        if (!token_bytes(dev, 1, data, len)) return OPAL_MALFORMED_RESPONSE;
        // Taking the smaller length keeps an answer longer than requested from writing past this
        // chunk of buf.
        std::memcpy(buf + done, data, std::min<uint64_t>(len, chunk));
        done += chunk;
    }
    return 0;
}

int write_byte_table(sed_device* dev, const uint8_t* table, const uint8_t* data, uint64_t size, uint64_t offset) {
    uint64_t rows = 0;
    if (table_rows(dev, table, rows) != 0) return -1;
    // The bounds are those of a read, but a write beyond the table is reported as -ENOSPC.
    if (offset > rows || size > rows - offset) return -ENOSPC;
    // Call, two UIDs, list markers, Where and the Values name take well under 64 bytes of the payload.
    const uint64_t fixed = OPAL_PAYLOAD_OFFSET + 64;
    // Guards the subtraction below, which would wrap to a huge room for a small buffer.
    if (dev->io.size <= fixed + 12) return -EINVAL;
    // A 2048-byte buffer gives 2048 - 120 - 12 = 1916, so 5000 bytes go out as 1916, 1916 and
    // 1168.
    const uint64_t room = dev->io.size - fixed - 12;
    uint64_t done = 0;
    while (done < size) {
        const uint64_t chunk = std::min(size - done, room);
        Params p;
        p.named_uint(0, offset + done);
        p.named_bytes(1, data + done, chunk);
        int rc = opal_invoke(dev, table, method(OPAL_SET_METHOD), p.data(), p.size());
        // Chunks sent before the failure are not undone here, so the table may be left partly
        // written.
        if (rc != 0) return rc;
        done += chunk;
    }
    return 0;
}

int uid_list_from_answer(const sed_device* dev, sed_uid_list* out) {
    out->count = 0;
    // Keeps the eight-byte strings of the answer in order and skips everything else, list markers
    // included. Collection stops once the list is full.
    for (uint32_t k = 0; k < dev->io.token_count && out->count < OPAL_MAX_UID_LIST; ++k) {
        const uint8_t* data;
        size_t len;
        if (!token_bytes(dev, k, data, len) || len != 8) continue;
        std::memcpy(out->uids[out->count++], data, 8);
    }
    return 0;
}

}  // namespace

// --- the NVMe passthrough implementation ---

static int opal_host_prop_pt(sed_device* dev, const char* const* names, const uint64_t* values, size_t name_count,
                             size_t value_count) {
    // No names together with a first value of 0 asks for a plain properties exchange. This has to
    // be tested before the general check, which refuses a count of 0.
    if (name_count == 0 && values != nullptr && value_count > 0 && values[0] == 0) return opal_properties_exchange(dev);
    if (name_count == 0 || name_count > 20 || name_count != value_count || names == nullptr || values == nullptr)
        return -EINVAL;
    // Names and values are paired by index; the equal counts checked above keep this loop within
    // both arrays.
    for (size_t k = 0; k < name_count; ++k)
        if (names[k] == nullptr || values[k] == 0) return -EINVAL;
    return opal_host_properties(dev, names, values, name_count);
}

static int opal_dev_discovery_pt(sed_device* dev, sed_opal_device_discovery* out) {
    if (out == nullptr) return -EINVAL;
    // Copies what the handle already holds and sends no command, so the result is as old as the
    // data stored in dev.
    out->level0 = dev->discovery;
    std::memcpy(out->tper_props, dev->tper_props, sizeof(out->tper_props));
    std::memcpy(out->host_props, dev->host_props, sizeof(out->host_props));
    return 0;
}

static int opal_get_msid_pin_pt(sed_device* dev, sed_key* out) {
    if (out == nullptr) return -EINVAL;
    // The Anybody authority needs no key, so null is passed. finish runs even if this start fails.
    int rc = opal_start_session(dev, nullptr, uid(OPAL_ADMINSP_UID), uid(OPAL_ANYBODY_UID));
    if (rc == 0) rc = get_columns(dev, uid(OPAL_C_PIN_MSID_UID), COL_PIN, COL_PIN);
    if (rc == 0) {
        const uint8_t* data;
        size_t len;
        // A credential longer than the key record is refused rather than cut.
        if (!token_bytes(dev, 4, data, len)) rc = OPAL_MALFORMED_RESPONSE;
        else rc = sed_key_init(out, data, len);
    }
    return finish(dev, rc);
}

static int opal_take_ownership_pt(sed_device* dev, const sed_key* new_key) {
    // Tested before the first command, so a missing new key leaves the drive untouched.
    if (key_missing(new_key)) return -EINVAL;
    sed_key msid{};
    // Runs in a session of its own, which ends before the next one starts. The PIN it returns is
    // then used to log in as SID, so taking ownership works only while SID still has the MSID as
    // its PIN.
    int rc = opal_get_msid_pin_pt(dev, &msid);
    if (rc == 0) {
        Params p;
        p.values_begin();
        p.named_bytes(COL_PIN, new_key->key, new_key->len);
        p.values_end();
        rc = session_set(dev, &msid, uid(OPAL_ADMINSP_UID), uid(OPAL_SID_AUTH_UID), uid(OPAL_C_PIN_SID_UID), p);
    }
    std::memset(&msid, 0, sizeof(msid));
    return rc;
}

static int opal_revert_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                          const uint8_t* object) {
    if (key_missing(key)) return -EINVAL;
    // After a Revert of the Admin SP the drive ends the session by itself, and the last argument
    // tells opal_session_call so. The choice depends on the reverted object, not on the SP the
    // session was opened on.
    const bool tper_closes = compare_uid(object, uid(OPAL_ADMINSP_UID));
    return opal_session_call(dev, key, sp, auth, object, method(OPAL_REVERT_METHOD), nullptr, 0, tper_closes);
}

static int opal_revert_lsp_pt(sed_device* dev, const sed_key* key, const uint8_t* auth, bool keep) {
    Params p;
    // The keep flag is sent in both cases, as 1 or 0, rather than left out when false.
    p.named_uint(0x060000, keep ? 1 : 0);
    return opal_session_call(dev, key, uid(OPAL_LOCKINGSP_UID), auth, uid(OPAL_THISSP_UID), method(OPAL_REVERTSP_METHOD),
                             p.data(), p.size(), true);
}

static int opal_activate_sp_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                               const uint8_t* target, const char* range_list, uint8_t policy, const char* ds_sizes) {
    Params p;
    // These arrays live beside p because its descriptors point into range_uids until the session
    // call returns.
    uint8_t range_uids[OPAL_MAX_RANGES_LISTED][8];
    uint32_t sizes[255];
    if (activation_params(p, range_list, policy, ds_sizes, range_uids, sizes) != 0) return -EINVAL;
    return opal_session_call(dev, key, sp, auth, target, method(OPAL_ACTIVATE_METHOD), p.data(), p.size());
}

static int opal_reactivate_sp_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                                 const uint8_t* target, const char* range_list, uint8_t policy, const sed_key* admin1_pin,
                                 const char* ds_sizes) {
    Params p;
    uint8_t range_uids[OPAL_MAX_RANGES_LISTED][8];
    uint32_t sizes[255];
    if (activation_params(p, range_list, policy, ds_sizes, range_uids, sizes) != 0) return -EINVAL;
    // The admin PIN is optional here: a null or empty key leaves the parameter out instead of
    // causing an error.
    if (!key_missing(admin1_pin)) p.named_bytes(0x060002, admin1_pin->key, admin1_pin->len);
    return opal_session_call(dev, key, sp, auth, target, method(OPAL_REACTIVATE_METHOD), p.data(), p.size(), true);
}

static int opal_setup_global_range_pt(sed_device* dev, const sed_key* key, int rle, int wle) {
    Params p;
    p.values_begin();
    // Only the value 1 enables a lock; anything else, negative numbers included, writes 0. There
    // is no value for leaving an enable unchanged, and both locks are released in the same Set.
    p.named_uint(COL_READ_LOCK_ENABLED, rle == 1);
    p.named_uint(COL_WRITE_LOCK_ENABLED, wle == 1);
    p.named_uint(COL_READ_LOCKED, 0);
    p.named_uint(COL_WRITE_LOCKED, 0);
    p.values_end();
    return session_set(dev, key, uid(OPAL_LOCKINGSP_UID), uid(OPAL_LOCKINGSP_ADMIN1_UID),
                       uid(OPAL_LOCKING_GLOBALRANGE_UID), p);
}

static int opal_add_user_to_lr_pt(sed_device* dev, const sed_key* key, const char* user, int access_type,
                                  uint8_t range) {
    uint8_t user_uid[8];
    // sed_get_user_admin fills user_uid as part of this test, so the UID is valid only once the
    // test has passed.
    if (access_type < 1 || access_type > 8 || sed_get_user_admin(user, user_uid) != 0) return -EINVAL;
    uint8_t ace[8];
    // Access type 2 selects the write-lock entry, the other accepted values the read-lock entry.
    // Both templates belong to range 1, and the last byte moves them to the wanted range, for
    // example 3 for range 3.
    std::memcpy(ace, uid(access_type == 2 ? OPAL_ACE_LR1_WRLOCKED_UID : OPAL_ACE_LR1_RDLOCKED_UID), 8);
    ace[7] = range;
    // BooleanExpr = [authority_object_ref = user, authority_object_ref = user, boolean_ACE = OR].
    Params q;
    q.values_begin();
    q.raw(OPAL_STARTNAME);
    q.uint(COL_BOOLEAN_EXPR);
    q.raw(OPAL_STARTLIST);
    // The user is named twice because the OR that follows takes two operands. The expression then
    // comes down to this one user.
    for (int k = 0; k < 2; ++k) {
        q.raw(OPAL_STARTNAME);
        q.bytes(uid(OPAL_HALF_UID_AUTHORITY_OBJ_REF), 4);
        q.bytes(user_uid, 8);
        q.raw(OPAL_ENDNAME);
    }
    q.raw(OPAL_STARTNAME);
    q.bytes(uid(OPAL_HALF_UID_BOOLEAN_ACE), 4);
    q.uint(1);
    q.raw(OPAL_ENDNAME);
    q.raw(OPAL_ENDLIST);
    q.raw(OPAL_ENDNAME);
    q.values_end();
    return session_set(dev, key, uid(OPAL_LOCKINGSP_UID), uid(OPAL_LOCKINGSP_ADMIN1_UID), ace, q);
}

static int opal_enable_user_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                               const uint8_t* user) {
    Params p;
    p.values_begin();
    // user is the UID of the authority's own row, so the Set goes straight to it, without the
    // mapping that c_pin_row_of does for passwords.
    p.named_uint(COL_ENABLED, 1);
    p.values_end();
    return session_set(dev, key, sp, auth, user, p);
}

static int opal_setup_lr_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                            const uint8_t* range_uid, uint64_t start, uint64_t length, int rle, int wle) {
    // UINT64_MAX is refused for start and length even with the global range, for which neither
    // value is sent.
    if (key_missing(key) || start == UINT64_MAX || length == UINT64_MAX) return -EINVAL;
    Params p;
    p.values_begin();
    if (compare_uid(range_uid, uid(OPAL_LOCKING_GLOBALRANGE_UID))) {
        // The global range has no start and length of its own: only its lock enables are set.
        p.named_uint(COL_READ_LOCK_ENABLED, rle == 1);
        p.named_uint(COL_WRITE_LOCK_ENABLED, wle == 1);
        // Both lock flags are cleared here as well, whereas the branch for single ranges leaves
        // them as they are.
        p.named_uint(COL_READ_LOCKED, 0);
        p.named_uint(COL_WRITE_LOCKED, 0);
    } else {
        p.named_uint(COL_RANGE_START, start);
        p.named_uint(COL_RANGE_LENGTH, length);
        // For a single range 0 leaves the enable unchanged, 1 turns it on and any other value
        // turns it off. With rle = 1 and wle = 0, only the read enable is sent.
        if (rle != 0) p.named_uint(COL_READ_LOCK_ENABLED, rle == 1);
        if (wle != 0) p.named_uint(COL_WRITE_LOCK_ENABLED, wle == 1);
    }
    p.values_end();
    return session_set(dev, key, sp, auth, range_uid, p);
}

static int opal_lock_unlock_pt(sed_device* dev, const sed_key* key, const uint8_t* auth, uint8_t range,
                               bool single_user, int lock_type) {
    if (lock_type > 8 || key_missing(key)) return -EINVAL;
    uint8_t authority[8];
    // In single-user mode the authority is User1's UID with the range number as its last byte, and
    // auth is not read at all.
    std::memcpy(authority, single_user ? uid(OPAL_USER1_UID) : auth, 8);
    if (single_user) authority[7] = range;
    int rc = opal_start_session(dev, key, uid(OPAL_LOCKINGSP_UID), authority);
    if (rc != 0) return finish(dev, rc);
    int read_locked, write_locked;
    switch (lock_type) {
    // Type 1 opens reading and blocks writing, 2 does the reverse, 4 opens both and 8 blocks both.
    case 1: read_locked = 0, write_locked = 1; break;
    case 2: read_locked = 1, write_locked = 0; break;
    case 4: read_locked = 0, write_locked = 0; break;
    case 8: read_locked = 1, write_locked = 1; break;
    // Values such as 0 or 3 pass the first check and are caught only here, when the session is
    // already open. That is why this path goes through finish instead of returning directly.
    default: return finish(dev, OPAL_STATUS_INVALID_PARAMETER);
    }
    uint8_t object[8];
    opal_locking_range_uid(range, object);
    Params p;
    p.values_begin();
    if (single_user) {
        // A locked flag takes effect only while the matching enable is set, so single-user mode
        // sets both enables in the same Set.
        p.named_uint(COL_READ_LOCK_ENABLED, 1);
        p.named_uint(COL_WRITE_LOCK_ENABLED, 1);
    }
    p.named_uint(COL_READ_LOCKED, read_locked);
    p.named_uint(COL_WRITE_LOCKED, write_locked);
    p.values_end();
    rc = opal_invoke(dev, object, method(OPAL_SET_METHOD), p.data(), p.size());
    return finish(dev, rc);
}

static int opal_set_password_pt(sed_device* dev, const uint8_t* sp, const uint8_t* auth, const sed_key* old_key,
                                const uint8_t* user, const sed_key* new_key) {
    if (key_missing(new_key)) return -EINVAL;
    uint8_t row[8];
    // A PIN is stored in a credential row, not in the authority's row, so user is mapped first.
    // old_key belongs to auth, which may be a different authority from the one whose PIN changes.
    c_pin_row_of(user, row);
    Params p;
    p.values_begin();
    p.named_bytes(COL_PIN, new_key->key, new_key->len);
    p.values_end();
    return session_set(dev, old_key, sp, auth, row, p);
}

static int mbr_control_set(sed_device* dev, const sed_key* key, uint8_t column, bool flag) {
    Params p;
    p.values_begin();
    // Only the given column is sent, so Enable and Done can be changed independently of each
    // other.
    p.named_uint(column, flag ? 1 : 0);
    p.values_end();
    return session_set(dev, key, uid(OPAL_LOCKINGSP_UID), uid(OPAL_LOCKINGSP_ADMIN1_UID), uid(OPAL_MBRCONTROL_UID), p);
}
static int opal_shadow_mbr_pt(sed_device* dev, const sed_key* key, bool enable) {
    return mbr_control_set(dev, key, COL_MBR_ENABLE, enable);
}
static int opal_mbr_done_pt(sed_device* dev, const sed_key* key, bool done) {
    return mbr_control_set(dev, key, COL_MBR_DONE, done);
}

// A byte-table read or write in one session on the Locking SP.
static int byte_table_op(sed_device* dev, const sed_key* key, const uint8_t* auth, const uint8_t* table, uint8_t* rbuf,
                         const uint8_t* wbuf, uint64_t size, uint64_t offset) {
    // An empty transfer succeeds without opening a session, and therefore without testing the key.
    if (size == 0) return 0;
    int rc = opal_start_session(dev, key, uid(OPAL_LOCKINGSP_UID), auth);
    // When the start is refused for want of a key, the function returns without ending a session.
    // Other start failures still pass through finish. The same pattern recurs in the functions
    // below.
    if (rc == -EINVAL && key_missing(key)) return rc;
    // rbuf selects the direction: if it is null, the data comes from wbuf. Callers pass one of the
    // two and null for the other.
    if (rc == 0)
        rc = rbuf ? read_byte_table(dev, table, rbuf, size, offset) : write_byte_table(dev, table, wbuf, size, offset);
    return finish(dev, rc);
}

static int opal_read_shadow_mbr_pt(sed_device* dev, int auth_id, const sed_key* key, uint8_t* buf, uint64_t size,
                                   uint64_t offset) {
    uint8_t auth[8];
    // The id is translated while the arguments are checked, so auth is filled only if this test
    // passes.
    if (buf == nullptr || get_opal_auth_id(auth_id, auth) != 0) return -EINVAL;
    return byte_table_op(dev, key, auth, uid(OPAL_MBR_UID), buf, nullptr, size, offset);
}
static int opal_write_shadow_mbr_pt(sed_device* dev, const sed_key* key, const uint8_t* data, uint64_t size,
                                    uint64_t offset) {
    if (data == nullptr) return -EINVAL;
    // Writing the shadow MBR logs in as Admin1 of the Locking SP, whereas reading it takes an
    // authority id from the caller.
    return byte_table_op(dev, key, uid(OPAL_LOCKINGSP_ADMIN1_UID), uid(OPAL_MBR_UID), nullptr, data, size, offset);
}
static int opal_ds_read_pt(sed_device* dev, int auth_id, const sed_key* key, uint8_t* buf, uint64_t size,
                           uint64_t offset) {
    uint8_t auth[8];
    if (buf == nullptr || get_opal_auth_id(auth_id, auth) != 0) return -EINVAL;
    return byte_table_op(dev, key, auth, uid(OPAL_DATASTORE_UID), buf, nullptr, size, offset);
}
static int opal_ds_write_pt(sed_device* dev, int auth_id, const sed_key* key, const uint8_t* data, uint64_t size,
                            uint64_t offset) {
    uint8_t auth[8];
    if (data == nullptr || get_opal_auth_id(auth_id, auth) != 0) return -EINVAL;
    // Takes the same path as the shadow MBR write, but on the DataStore table and with a
    // selectable authority.
    return byte_table_op(dev, key, auth, uid(OPAL_DATASTORE_UID), nullptr, data, size, offset);
}

static int opal_erase_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                         const uint8_t* object) {
    return opal_session_call(dev, key, sp, auth, object, method(OPAL_ERASE_METHOD), nullptr, 0);
}

static int opal_genkey_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                          const uint8_t* object, uint32_t exponent, uint32_t pin_length) {
    Params p;
    // Zero means not given. With both values 0 the method is sent with an empty parameter list.
    if (exponent != 0) p.named_uint(0, exponent);
    if (pin_length != 0) p.named_uint(1, pin_length);
    return opal_session_call(dev, key, sp, auth, object, method(OPAL_GENKEY_METHOD), p.data(), p.size());
}

static int opal_ds_add_anybody_get_pt(sed_device* dev, const sed_key* key) {
    Params p;
    p.values_begin();
    p.raw(OPAL_STARTNAME);
    p.uint(COL_BOOLEAN_EXPR);
    p.raw(OPAL_STARTLIST);
    p.raw(OPAL_STARTNAME);
    p.bytes(uid(OPAL_HALF_UID_AUTHORITY_OBJ_REF), 4);
    // A single authority needs no operator, so the expression has one entry, unlike the one built
    // in opal_add_user_to_lr_pt. It replaces the former expression of this access control row.
    p.bytes(uid(OPAL_ANYBODY_UID), 8);
    p.raw(OPAL_ENDNAME);
    p.raw(OPAL_ENDLIST);
    p.raw(OPAL_ENDNAME);
    p.values_end();
    return session_set(dev, key, uid(OPAL_LOCKINGSP_UID), uid(OPAL_LOCKINGSP_ADMIN1_UID), uid(OPAL_ACE_DS_GET_ALL_UID),
                       p);
}

static int opal_list_lr_pt(sed_device* dev, const sed_key* key, sed_opal_lockingranges* out) {
    if (out == nullptr) return -EINVAL;
    // Cleared before the first command, so after a failure the structure holds nothing but ranges
    // read in this call.
    std::memset(out, 0, sizeof(*out));
    int rc = opal_start_session(dev, key, uid(OPAL_LOCKINGSP_UID), uid(OPAL_LOCKINGSP_ADMIN1_UID));
    if (rc == -EINVAL && key_missing(key)) return rc;
    uint64_t max_ranges = 0;
    if (rc == 0) rc = get_columns(dev, uid(OPAL_LOCKING_INFO_ROW_UID), COL_MAX_RANGES, COL_MAX_RANGES);
    if (rc == 0 && !token_uint(dev, 4, max_ranges)) rc = OPAL_MALFORMED_RESPONSE;
    // The reported maximum leaves out the global range, which is row 0: a drive reporting 8 has
    // rows 0 to 8, so nine are read. Larger reports are capped at OPAL_MAX_RANGES_LISTED.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(max_ranges + 1, OPAL_MAX_RANGES_LISTED));
    for (uint32_t n = 0; rc == 0 && n < count; ++n) {
        uint8_t range[8];
        opal_locking_range_uid(static_cast<uint8_t>(n), range);
        rc = get_columns(dev, range, COL_RANGE_START, COL_WRITE_LOCKED);
        uint64_t v[6] = {};
        // One Get returns columns 3 to 8 in order, so value k sits at token 4 + 4 * k: 4, 8, 12
        // and so on up to 24.
        for (uint32_t k = 0; rc == 0 && k < 6; ++k)
            if (!token_uint(dev, 4 + 4 * k, v[k])) rc = OPAL_MALFORMED_RESPONSE;
        if (rc != 0) break;
        sed_opal_lockingrange& r = out->ranges[n];
        r.start = v[0];
        r.length = v[1];
        // The low four bits hold the range number, bits 4 and 5 the read and write lock state,
        // bits 6 and 7 the two enables. Range 1 with both enables on and only writing locked gives
        // 0x01 + 0x20 + 0x40 + 0x80 = 0xE1.
        r.flags = static_cast<uint8_t>((n & 0x0F) | (v[4] ? 0x10 : 0) | (v[5] ? 0x20 : 0) | (v[2] ? 0x40 : 0) |
                                       (v[3] ? 0x80 : 0));
        // count moves on only after a row is complete, so a later failure keeps the earlier ranges
        // usable.
        out->count = n + 1;
    }
    return finish(dev, rc);
}

static int comid_request(sed_device* dev, uint16_t comid, uint8_t first_byte) {
    // These requests use neither a session nor the buffers in dev->io. A zeroed 512-byte block
    // goes straight to the transport, and only its first byte varies. A failure is also stored in
    // nvme_error.
    uint8_t buf[512] = {};
    buf[0] = first_byte;
    const int rc = opal_send(*dev->transport, OPAL_PROTOCOL_COMID_MGMT, comid, buf, sizeof(buf));
    if (rc != 0) nvme_error = rc;
    return rc;
}
// hw_reset becomes the first byte of the block, 1 for true and 0 for false.
static int opal_issue_block_sid_cmd_pt(sed_device* dev, bool hw_reset) { return comid_request(dev, 0x0005, hw_reset); }
static int opal_tper_reset_pt(sed_device* dev) { return comid_request(dev, 0x0004, 0); }

static int opal_stack_reset_pt(sed_device* dev, uint16_t comid, uint32_t extended_comid, uint8_t response[16]) {
    if (response == nullptr) return -EINVAL;
    // A comid of 0 selects the ComID of the device itself.
    const uint16_t target = comid != 0 ? comid : dev->io.comid;
    uint8_t req[64] = {}, resp[64] = {};
    if (extended_comid != 0) {
        // An extended ComID fills the first four bytes. The fallback fills just the first two and
        // leaves the next two zero.
        opal_put_be32(req, extended_comid);
    } else {
        opal_put_be16(req, dev->io.comid);
    }
    req[7] = 2;  // STACK_RESET
    const int rc = opal_send_recv(*dev->transport, OPAL_PROTOCOL_COMID_MGMT, target, req, sizeof(req), resp, sizeof(resp));
    if (rc != 0) {
        nvme_error = rc;
        return rc;
    }
    // If the 16-bit field at byte 10 is zero, the function returns 0 and leaves response
    // untouched. Otherwise the first 16 bytes are copied out and byte 15 becomes the return value.
    if (opal_get_be16(resp + 10) == 0) return 0;
    std::memcpy(response, resp, 16);
    return resp[15];
}

static int opal_start_session_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                                 sed_session* out) {
    const int rc = opal_start_session(dev, key, sp, auth);
    if (rc != 0) {
        // A failed start is followed by an end of session, except where the start was refused for
        // want of a key.
        if (!(rc == -EINVAL && key_missing(key))) opal_end_session(dev);
        return rc;
    }
    // On success the session stays open for later calls such as opal_authenticate_pt, and the
    // caller ends it with these two numbers. out may be null if they are not needed.
    if (out != nullptr) *out = {dev->io.hsn, dev->io.tsn};
    return 0;
}

static int opal_end_session_pt(sed_device* dev, const sed_session* s) {
    if (s == nullptr) return -EINVAL;
    // A handle with both numbers 0 takes them over from s, so a session begun through another
    // handle can be ended here. A handle that has session numbers of its own accepts only the
    // matching pair.
    if (dev->io.hsn == 0 && dev->io.tsn == 0) {
        dev->io.hsn = s->hsn;
        dev->io.tsn = s->tsn;
    } else if (dev->io.hsn != s->hsn || dev->io.tsn != s->tsn) {
        return -EINVAL;
    }
    return opal_end_session(dev);
}

static int opal_start_end_transactions_pt(sed_device* dev, bool start, uint8_t status) {
    // The status byte counts only when a transaction ends; a start sends 0 in its place.
    const uint8_t payload[2] = {start ? OPAL_STARTTRANSACTION : OPAL_ENDTRANSACTION, start ? uint8_t{0} : status};
    opal_put_all_tokens(dev->io);
    // This is no method call, so the two bytes are framed without UIDs or a parameter list. The
    // header takes the session numbers from dev->io, so the session must already be open.
    const int rc = prepare_raw_payload(dev->io, payload, 2);
    if (rc != 0) return rc;
    return opal_snd_rcv_cmd_parse_chk(*dev->transport, dev->io, false);
}

static int opal_set_with_buf_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                                const uint8_t* object, const opal_token_desc* descs, size_t count) {
    // A null list is accepted as long as count is 0.
    if (descs == nullptr && count != 0) return -EINVAL;
    // The descriptors are passed on as they are, so the caller has to supply the Values framing
    // that values_begin and values_end add elsewhere.
    return opal_session_call(dev, key, sp, auth, object, method(OPAL_SET_METHOD), descs, count);
}

static int opal_get_set_col_val_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                                   const uint8_t* object, uint8_t column, bool get, sed_column_value* value) {
    // The length is tested only for writing, where it comes from the caller. For reading it is an
    // output.
    if (value == nullptr || (!get && value->is_bytes && value->length > OPAL_COLUMN_VALUE_MAX)) return -EINVAL;
    if (!get) {
        Params p;
        p.values_begin();
        if (value->is_bytes) p.named_bytes(column, value->bytes, value->length);
        else p.named_uint(column, value->integer);
        p.values_end();
        return session_set(dev, key, sp, auth, object, p);
    }
    int rc = opal_start_session(dev, key, sp, auth);
    if (rc == -EINVAL && key_missing(key)) return rc;
    if (rc == 0) rc = get_columns(dev, object, column, column);
    if (rc == 0) {
        const opal_io_state& io = dev->io;
        const uint8_t* payload = opal_resp_payload(io);
        const uint8_t* data;
        size_t len;
        // Reset only after a successful Get, so an earlier failure leaves the caller's record as
        // it was.
        value->is_bytes = false;
        value->length = 0;
        // The branches below index io.tokens[4] directly, so at least five tokens must exist.
        if (io.token_count < 5) {
            rc = OPAL_MALFORMED_RESPONSE;
        } else if (token_bytes(dev, 4, data, len)) {
            value->is_bytes = true;
            // Unlike the MSID read, which refuses a credential that is too long, this cuts a
            // longer string to OPAL_COLUMN_VALUE_MAX.
            value->length = static_cast<uint32_t>(std::min(len, OPAL_COLUMN_VALUE_MAX));
            std::memcpy(value->bytes, data, value->length);
        } else if (token_uint(dev, 4, value->integer)) {
        } else if (opal_token_is(io.tokens[4], OPAL_STARTLIST) || opal_token_is(io.tokens[4], OPAL_STARTNAME)) {
            // A list- or name-valued column: its encoded atoms up to the closing EndList.
            int depth = 0;
            value->is_bytes = true;
            // Copying starts at the value itself. A list begins by raising depth to 1 and stops
            // after its own EndList has been copied. A value that begins with a name stays at
            // depth 0 and stops before the EndList of the enclosing row, because --depth then
            // gives -1.
            for (uint32_t k = 4; k < io.token_count; ++k) {
                const opal_token& t = io.tokens[k];
                if (opal_token_is(t, OPAL_STARTLIST)) ++depth;
                if (opal_token_is(t, OPAL_ENDLIST) && --depth < 0) break;
                // Tokens are copied whole or not at all, so a value that is too long ends at a
                // token boundary.
                if (value->length + t.len > OPAL_COLUMN_VALUE_MAX) break;
                std::memcpy(value->bytes + value->length, payload + t.pos, t.len);
                value->length += t.len;
                if (depth == 0 && opal_token_is(t, OPAL_ENDLIST)) break;
            }
        } else {
            rc = OPAL_MALFORMED_RESPONSE;
        }
    }
    return finish(dev, rc);
}

static int opal_assign_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, uint32_t nsid,
                          uint64_t start, uint64_t length, sed_assign_result* out) {
    if (out == nullptr) return -EINVAL;
    std::memset(out, 0, sizeof(*out));
    // The namespace id goes out lowest byte first, unlike the big-endian header fields: 0x0102
    // becomes 02 01 00 00.
    const uint8_t ns[4] = {static_cast<uint8_t>(nsid), static_cast<uint8_t>(nsid >> 8), static_cast<uint8_t>(nsid >> 16),
                           static_cast<uint8_t>(nsid >> 24)};
    Params p;
    p.bytes(ns, 4);
    p.named_uint(COL_RANGE_START, start);
    p.named_uint(COL_RANGE_LENGTH, length);
    int rc = opal_start_session(dev, key, sp, auth);
    if (rc == -EINVAL && key_missing(key)) return rc;
    if (rc == 0) rc = opal_invoke(dev, uid(OPAL_LOCKING_TABLE_UID), method(OPAL_ASSIGN_METHOD), p.data(), p.size());
    if (rc == 0) {
        const uint8_t* data;
        size_t len;
        // Token 1 has to be the eight-byte UID of the assigned range and token 2 an integer. The
        // length test also makes the fixed eight-byte copy below valid.
        if (!token_bytes(dev, 1, data, len) || len != 8 || !token_uint(dev, 2, out->value)) {
            rc = OPAL_MALFORMED_RESPONSE;
            std::memset(out, 0, sizeof(*out));
        } else {
            out->nsid = nsid;
            std::memcpy(out->range_uid, data, 8);
        }
    }
    return finish(dev, rc);
}

static int opal_deassign_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                            const uint8_t* range_uid) {
    Params p;
    // The range is sent as an unnamed argument; the object of the call is the Locking table, not
    // the range.
    p.bytes(range_uid, 8);
    return opal_session_call(dev, key, sp, auth, uid(OPAL_LOCKING_TABLE_UID), method(OPAL_DEASSIGN_METHOD), p.data(),
                             p.size());
}

static int session_uid_list(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                            const uint8_t* object, const uint8_t* meth, const Params& p, sed_uid_list* out) {
    if (out == nullptr) return -EINVAL;
    // Cleared before the session starts, so a failed call leaves an empty list rather than old
    // entries.
    out->count = 0;
    int rc = opal_start_session(dev, key, sp, auth);
    if (rc == -EINVAL && key_missing(key)) return rc;
    if (rc == 0) rc = opal_invoke(dev, object, meth, p.data(), p.size());
    if (rc == 0) uid_list_from_answer(dev, out);
    return finish(dev, rc);
}

static int opal_table_next_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                              const uint8_t* table, const uint8_t* where, uint32_t count, sed_uid_list* out) {
    Params p;
    // Null and OPAL_UID_NONE both leave out the start row, and a count of 0 leaves out the limit,
    // so the drive's defaults apply.
    if (where != nullptr && !compare_uid(where, uid(OPAL_UID_NONE))) p.named_bytes(0, where, 8);
    if (count != 0) p.named_uint(1, count);
    return session_uid_list(dev, key, sp, auth, table, method(OPAL_NEXT_METHOD), p, out);
}

static int opal_get_acl_pt(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                           const uint8_t* invoking, const uint8_t* meth, sed_uid_list* out) {
    Params p;
    // The two UIDs name the object and the method whose access list is wanted. They are arguments
    // only, since the call itself goes to the AccessControl table.
    p.bytes(invoking, 8);
    p.bytes(meth, 8);
    return session_uid_list(dev, key, sp, auth, uid(OPAL_ACCESS_CONTROL_UID), method(OPAL_GETACL_METHOD), p, out);
}

static int opal_authenticate_pt(sed_device* dev, int auth_id, const sed_key* key) {
    uint8_t auth[8];
    if (get_opal_auth_id(auth_id, auth) != 0 || key_missing(key)) return -EINVAL;
    Params p;
    p.bytes(auth, 8);
    p.named_bytes(0, key->key, key->len);
    // No session is opened or ended here. The call uses the session numbers in dev->io, so
    // opal_start_session_pt has to come first.
    return opal_invoke(dev, uid(OPAL_THISSP_UID), method(OPAL_AUTHENTICATE_METHOD), p.data(), p.size());
}

static int opal_parse_tper_state_pt(sed_device* dev, uint8_t state[5]) {
    if (state == nullptr) return -EINVAL;
    // Discovery is refreshed first because state[1] and state[2] are taken from it. If it fails,
    // state is not written.
    int rc = opal_level0_discovery(dev);
    if (rc != 0) return rc;
    const sed_opal_level0_discovery& d = dev->discovery;
    state[1] = d.features[OPAL_FEAT_BLOCK_SID].data[0] & 1;
    state[2] = (d.features[OPAL_FEAT_LOCKING].data[0] & OPAL_LOCKING_ENABLED) ? 1 : 0;
    rc = opal_start_session(dev, nullptr, uid(OPAL_ADMINSP_UID), uid(OPAL_ANYBODY_UID));
    state[0] = static_cast<uint8_t>(rc);
    if (rc != 0) {
        // Without a session these three entries are set to 2, while state[2] keeps the discovery
        // result and state[0] the low byte of the error.
        state[1] = state[3] = state[4] = 2;
        return finish(dev, rc);
    }
    for (int k = 0; k < 2; ++k) {
        const uint8_t* sp = uid(k == 0 ? OPAL_ADMINSP_UID : OPAL_LOCKINGSP_UID);
        uint64_t v = 0;
        const int g = get_columns(dev, sp, COL_LIFECYCLE, COL_LIFECYCLE);
        // A failed life-cycle read does not fail the whole call: the low byte of its error code
        // takes the place of the value, and the loop goes on to the next SP.
        state[3 + k] = static_cast<uint8_t>(g == 0 && token_uint(dev, 4, v) ? v : static_cast<uint64_t>(g));
    }
    return finish(dev, 0);
}

static int opal_get_set_byte_table_pt(sed_device* dev, const sed_key* key, int sp_id, const char* auth_name,
                                      const uint8_t* table, uint64_t start_row, uint64_t end_row, uint8_t* buf,
                                      bool set) {
    uint8_t sp[8], auth[8];
    if (buf == nullptr || table == nullptr || end_row < start_row || get_opal_sp_uid(sp_id, sp) != 0 ||
        sed_get_authority_uid(auth_name, auth) != 0)
        return -EINVAL;
    // Both ends are included, so rows 0 to 511 make 512 bytes. On a read this also limits the copy
    // into buf.
    const uint64_t want = end_row - start_row + 1;
    int rc = opal_start_session(dev, key, sp, auth);
    if (rc == -EINVAL && key_missing(key)) return rc;
    if (rc == 0 && set) {
        const uint64_t fixed = OPAL_PAYLOAD_OFFSET + 64 + 12;
        const uint64_t chunk = dev->io.size > fixed ? std::min(want, dev->io.size - fixed) : 0;
        Params p;
        p.named_uint(0, start_row);
        p.named_bytes(1, buf, chunk);
        rc = opal_invoke(dev, table, method(OPAL_SET_METHOD), p.data(), p.size());
    } else if (rc == 0) {
        Params p;
        p.raw(OPAL_STARTLIST);
        // Rows of a byte table are selected with the names 1 and 2, where get_columns uses 3 and 4
        // for columns.
        p.named_uint(1, start_row);
        p.named_uint(2, end_row);
        p.raw(OPAL_ENDLIST);
        rc = opal_invoke(dev, table, method(OPAL_GET_METHOD), p.data(), p.size());
        const uint8_t* data;
        size_t len;
        if (rc == 0 && !token_bytes(dev, 1, data, len)) rc = OPAL_MALFORMED_RESPONSE;
        if (rc == 0) std::memcpy(buf, data, std::min<uint64_t>(len, want));
    }
    return finish(dev, rc);
}

// Initialisers are matched by position, so their order must follow the members of opal_interface.
// Swapping two functions of the same signature, such as opal_shadow_mbr_pt and opal_mbr_done_pt,
// would compile and silently exchange the two operations.
const opal_interface nvmept_if = {
    opal_init_pt, opal_host_prop_pt, opal_dev_discovery_pt, opal_parse_tper_state_pt, opal_take_ownership_pt,
    opal_get_msid_pin_pt, opal_revert_pt, opal_revert_lsp_pt, opal_activate_sp_pt, opal_setup_global_range_pt,
    opal_add_user_to_lr_pt, opal_enable_user_pt, opal_setup_lr_pt, opal_lock_unlock_pt, opal_set_password_pt,
    opal_shadow_mbr_pt, opal_read_shadow_mbr_pt, opal_write_shadow_mbr_pt, opal_mbr_done_pt, opal_erase_pt,
    opal_genkey_pt, opal_ds_add_anybody_get_pt, opal_ds_read_pt, opal_ds_write_pt, opal_list_lr_pt,
    opal_issue_block_sid_cmd_pt, opal_stack_reset_pt, opal_start_session_pt, opal_end_session_pt,
    opal_start_end_transactions_pt, opal_set_with_buf_pt, opal_get_set_col_val_pt, opal_tper_reset_pt,
    opal_reactivate_sp_pt, opal_assign_pt, opal_deassign_pt, opal_table_next_pt, opal_authenticate_pt,
    opal_get_acl_pt, opal_deinit_pt, opal_get_set_byte_table_pt,
};

// --- the API: each call forwards to its slot ---

#define SED_FORWARD(slot, ...)                          \
    do {                                                \
        if (nvmept_if.slot == nullptr) return -EOPNOTSUPP; \
        return nvmept_if.slot(__VA_ARGS__);             \
    } while (0)
// The ## drops the comma when no further arguments follow, as in sed_tper_reset and sed_deinit.
// Each path returns, so the macro forms a whole function body. It expects the handle parameter to
// be called dev.
#define SED_DEVICE_FORWARD(slot, ...)             \
    do {                                          \
        if (dev == nullptr) return -EINVAL;       \
        SED_FORWARD(slot, dev, ##__VA_ARGS__);    \
    } while (0)

// dev is a pointer to the handle rather than a handle, so this call goes through SED_FORWARD,
// without the handle check.
int sed_init(sed_device** dev, const char* path, bool quiet) { SED_FORWARD(init, dev, path, quiet); }
int sed_host_prop(sed_device* dev, const char* const* names, const uint64_t* values, size_t nc, size_t vc) {
    SED_DEVICE_FORWARD(host_prop, names, values, nc, vc);
}
int sed_dev_discovery(sed_device* dev, sed_opal_device_discovery* out) { SED_DEVICE_FORWARD(dev_discovery, out); }
int sed_parse_tper_state(sed_device* dev, uint8_t state[5]) { SED_DEVICE_FORWARD(parse_tper_state, state); }
int sed_take_ownership(sed_device* dev, const sed_key* k) { SED_DEVICE_FORWARD(take_ownership, k); }
int sed_get_msid_pin(sed_device* dev, sed_key* out) { SED_DEVICE_FORWARD(get_msid_pin, out); }
int sed_revert(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* o) {
    SED_DEVICE_FORWARD(revert, k, sp, a, o);
}
int sed_revert_lsp(sed_device* dev, const sed_key* k, const uint8_t* a, bool keep) {
    SED_DEVICE_FORWARD(revert_lsp, k, a, keep);
}
int sed_activate_sp(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* t,
                    const char* rl, uint8_t pol, const char* ds) {
    SED_DEVICE_FORWARD(activate_sp, k, sp, a, t, rl, pol, ds);
}
int sed_setup_global_range(sed_device* dev, const sed_key* k, int r, int w) {
    SED_DEVICE_FORWARD(setup_global_range, k, r, w);
}
int sed_add_user_to_lr(sed_device* dev, const sed_key* k, const char* u, int at, uint8_t r) {
    SED_DEVICE_FORWARD(add_user_to_lr, k, u, at, r);
}
int sed_enable_user(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* u) {
    SED_DEVICE_FORWARD(enable_user, k, sp, a, u);
}
int sed_setup_lr(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* r, uint64_t s,
                 uint64_t l, int rle, int wle) {
    SED_DEVICE_FORWARD(setup_lr, k, sp, a, r, s, l, rle, wle);
}
int sed_lock_unlock(sed_device* dev, const sed_key* k, const uint8_t* a, uint8_t r, bool sum, int lt) {
    SED_DEVICE_FORWARD(lock_unlock, k, a, r, sum, lt);
}
int sed_set_password(sed_device* dev, const uint8_t* sp, const uint8_t* a, const sed_key* ok, const uint8_t* u,
                     const sed_key* nk) {
    SED_DEVICE_FORWARD(set_password, sp, a, ok, u, nk);
}
int sed_shadow_mbr(sed_device* dev, const sed_key* k, bool e) { SED_DEVICE_FORWARD(shadow_mbr, k, e); }
int sed_read_shadow_mbr(sed_device* dev, int a, const sed_key* k, uint8_t* b, uint64_t s, uint64_t o) {
    SED_DEVICE_FORWARD(read_shadow_mbr, a, k, b, s, o);
}
int sed_write_shadow_mbr(sed_device* dev, const sed_key* k, const uint8_t* d, uint64_t s, uint64_t o) {
    SED_DEVICE_FORWARD(write_shadow_mbr, k, d, s, o);
}
int sed_mbr_done(sed_device* dev, const sed_key* k, bool d) { SED_DEVICE_FORWARD(mbr_done, k, d); }
int sed_erase(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* o) {
    SED_DEVICE_FORWARD(erase, k, sp, a, o);
}
int sed_genkey(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* o, uint32_t e,
               uint32_t p) {
    SED_DEVICE_FORWARD(genkey, k, sp, a, o, e, p);
}
int sed_ds_add_anybody_get(sed_device* dev, const sed_key* k) { SED_DEVICE_FORWARD(ds_add_anybody_get, k); }
int sed_ds_read(sed_device* dev, int a, const sed_key* k, uint8_t* b, uint64_t s, uint64_t o) {
    // Authority id 0 may go without a key, while other ids are refused before the call reaches its
    // slot.
    if (a != 0 && key_missing(k)) return -EINVAL;
    SED_DEVICE_FORWARD(ds_read, a, k, b, s, o);
}
int sed_ds_write(sed_device* dev, int a, const sed_key* k, const uint8_t* d, uint64_t s, uint64_t o) {
    if (a != 0 && key_missing(k)) return -EINVAL;
    SED_DEVICE_FORWARD(ds_write, a, k, d, s, o);
}
int sed_list_lr(sed_device* dev, const sed_key* k, sed_opal_lockingranges* out) { SED_DEVICE_FORWARD(list_lr, k, out); }
int sed_issue_block_sid_cmd(sed_device* dev, bool hw) { SED_DEVICE_FORWARD(issue_block_sid_cmd, hw); }
int sed_stack_reset(sed_device* dev, uint16_t c, uint32_t e, uint8_t r[16]) { SED_DEVICE_FORWARD(stack_reset, c, e, r); }
int sed_start_session(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, sed_session* out) {
    SED_DEVICE_FORWARD(start_session, k, sp, a, out);
}
int sed_end_session(sed_device* dev, const sed_session* s) { SED_DEVICE_FORWARD(end_session, s); }
int sed_start_end_transactions(sed_device* dev, bool start, uint8_t st) {
    SED_DEVICE_FORWARD(start_end_transactions, start, st);
}
int sed_set_with_buf(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* o,
                     const opal_token_desc* d, size_t n) {
    SED_DEVICE_FORWARD(set_with_buf, k, sp, a, o, d, n);
}
int sed_get_set_col_val(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* o,
                        uint8_t c, bool g, sed_column_value* v) {
    SED_DEVICE_FORWARD(get_set_col_val, k, sp, a, o, c, g, v);
}
int sed_tper_reset(sed_device* dev) { SED_DEVICE_FORWARD(tper_reset); }
int sed_reactivate_sp(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* t,
                      const char* rl, uint8_t pol, const sed_key* pin, const char* ds) {
    SED_DEVICE_FORWARD(reactivate_sp, k, sp, a, t, rl, pol, pin, ds);
}
int sed_assign(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, uint32_t ns, uint64_t s,
               uint64_t l, sed_assign_result* out) {
    SED_DEVICE_FORWARD(assign, k, sp, a, ns, s, l, out);
}
int sed_deassign(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* r) {
    SED_DEVICE_FORWARD(deassign, k, sp, a, r);
}
int sed_table_next(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* t,
                   const uint8_t* w, uint32_t c, sed_uid_list* out) {
    SED_DEVICE_FORWARD(table_next, k, sp, a, t, w, c, out);
}
int sed_authenticate(sed_device* dev, int a, const sed_key* k) { SED_DEVICE_FORWARD(authenticate, a, k); }
int sed_get_acl(sed_device* dev, const sed_key* k, const uint8_t* sp, const uint8_t* a, const uint8_t* i,
                const uint8_t* m, sed_uid_list* out) {
    SED_DEVICE_FORWARD(get_acl, k, sp, a, i, m, out);
}
int sed_deinit(sed_device* dev) { SED_DEVICE_FORWARD(deinit); }
int sed_get_set_byte_table(sed_device* dev, const sed_key* k, int sp, const char* a, const uint8_t* t, uint64_t s,
                           uint64_t e, uint8_t* b, bool set) {
    SED_DEVICE_FORWARD(get_set_byte_table, k, sp, a, t, s, e, b, set);
}

// --- look-ups ---

int get_opal_auth_id(int auth_id, uint8_t out[8]) {
    // Ids 0 to 35 map to entries 5 to 40 of opal_uid, so inserting or moving entries in that table
    // changes what an id means.
    if (auth_id < 0 || auth_id > 35 || out == nullptr) return -EINVAL;
    std::memcpy(out, opal_uid[auth_id + 5], 8);
    return 0;
}

int get_opal_sp_uid(int sp_id, uint8_t out[8]) {
    // The id is the position in this list: 0 for the Admin SP, 1 for the Locking SP and 2 for
    // ThisSP.
    static constexpr opal_uid_index SPS[] = {OPAL_ADMINSP_UID, OPAL_LOCKINGSP_UID, OPAL_THISSP_UID};
    if (sp_id < 0 || sp_id > 2 || out == nullptr) return -EINVAL;
    std::memcpy(out, opal_uid[SPS[sp_id]], 8);
    return 0;
}

int sed_get_authority_uid(const char* name, uint8_t out[8]) {
    if (name == nullptr || out == nullptr) return -EINVAL;
    const std::string n(name);
    opal_uid_index i;
    // Names are matched exactly, so "SID" is refused, and so is "user2". Numbered names of other
    // users are the business of sed_get_user_admin.
    if (n == "sid") i = OPAL_SID_AUTH_UID;
    else if (n == "anybody") i = OPAL_ANYBODY_UID;
    else if (n == "admin1") i = OPAL_LOCKINGSP_ADMIN1_UID;
    else if (n == "user1") i = OPAL_USER1_UID;
    else return -EINVAL;
    std::memcpy(out, opal_uid[i], 8);
    return 0;
}

int sed_get_user_admin(const char* name, uint8_t out[8]) {
    if (name == nullptr || out == nullptr) return -EINVAL;
    const std::string n(name);
    std::string lower(n);
    // The lower-case copy serves only the prefix test, which makes "User3" and "USER3" equal. It
    // has the same length as n, so the prefix length also fits the original.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t prefix;
    opal_uid_index base;
    if (lower.rfind("admin", 0) == 0) prefix = 5, base = OPAL_LOCKINGSP_ADMIN1_UID;
    else if (lower.rfind("user", 0) == 0) prefix = 4, base = OPAL_USER1_UID;
    else return -EINVAL;
    const std::string digits = n.substr(prefix);
    // At most three digits keep std::stoi from overflowing. The range check that follows refuses 0
    // and 256 to 999.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -EINVAL;
    const int number = std::stoi(digits);
    if (number < 1 || number > 255) return -EINVAL;
    std::memcpy(out, opal_uid[base], 8);
    // The base UID belongs to number 1, and only its last byte changes: "User12" gives User1's UID
    // ending in 0x0C.
    out[7] = static_cast<uint8_t>(number);
    return 0;
}

int get_opal_user_auth_uid(const char* name, bool skip, uint8_t out[8]) {
    // With skip set the call succeeds and leaves out unwritten.
    if (skip) return 0;
    if (name == nullptr || out == nullptr) return -EINVAL;
    // An alias takes two lines, the name and then its UID text. If the file cannot be opened, the
    // loop does not run and only the built-in names remain.
    std::ifstream in(qorin_platform_path(OPAL_ALIASES_FILE));
    std::string line;
    bool matched = false;
    while (in && std::getline(in, line)) {
        if (line.size() > 255) line.resize(255);
        if (matched) {
            uint8_t u[8];
            if (parse_uid_text(line, u) == 0) {
                std::memcpy(out, u, 8);
                std::printf("Found alias for %s: %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n", name, u[0], u[1], u[2], u[3],
                            u[4], u[5], u[6], u[7]);
                return 0;
            }
            // The line after the name was no UID. It is not skipped but compared as a name itself
            // just below.
            matched = false;
        }
        if (line == name) matched = true;
    }
    // Reached only when no alias fits, so an alias takes precedence over a built-in name.
    return sed_get_authority_uid(name, out);
}

int opal_parse_range_list(const char* text, bool& all, uint8_t ranges[OPAL_MAX_RANGES_LISTED], size_t& count) {
    all = false;
    count = 0;
    // Missing text is valid and yields no ranges, which makes activation_params leave the
    // parameter out.
    if (text == nullptr || *text == '\0') return 0;
    std::string s(text);
    size_t pos = 0;
    bool others = false;
    // The <= gives a trailing comma one more pass, whose empty item is then refused. After the
    // last proper item pos is s.size() + 1 and the loop ends.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        std::string item = s.substr(pos, comma - pos);
        // One leading blank is removed; a second one makes the item too long for parse_uid_text.
        if (!item.empty() && item[0] == ' ') item.erase(0, 1);
        uint8_t u[8];
        if (count >= OPAL_MAX_RANGES_LISTED || parse_uid_text(item, u) != 0) return -EINVAL;
        uint8_t range_prefix[8];
        // Range 1 serves as the pattern: the first seven bytes must agree, and the last byte is
        // the range number, 5 for range 5.
        opal_locking_range_uid(1, range_prefix);
        if (compare_uid(u, opal_uid[OPAL_LOCKING_TABLE_UID])) {
            all = true;
        } else if (compare_uid(u, opal_uid[OPAL_LOCKING_GLOBALRANGE_UID])) {
            ranges[count++] = 0, others = true;
        } else if (std::memcmp(u, range_prefix, 7) == 0 && u[7] != 0) {
            ranges[count++] = u[7], others = true;
        } else {
            return -EINVAL;
        }
        // The whole table cannot be combined with single ranges, whichever comes first.
        if (all && others) return -EINVAL;
        pos = comma + 1;
    }
    // Catches the table UID listed twice, which sets all but leaves others false.
    if (all && s.find(',') != std::string::npos) return -EINVAL;
    return 0;
}

int opal_parse_ds_sizes(const char* text, uint32_t sizes[255], size_t& count) {
    count = 0;
    if (text == nullptr || *text == '\0') return 0;
    const std::string s(text);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        std::string item = s.substr(pos, comma - pos);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        // Ten digits are enough for the largest accepted value, 4294967295, and cannot overflow
        // std::stoull. The empty item left by a doubled or trailing comma is refused.
        if (count >= 255 || item.empty() || item.size() > 10 || !std::all_of(item.begin(), item.end(), ::isdigit))
            return -EINVAL;
        const unsigned long long v = std::stoull(item);
        if (v > UINT32_MAX) return -EINVAL;
        // "1024, 2048" gives the sizes 1024 and 2048 with count 2. After an error count holds the
        // items accepted so far, so callers must look at the return value first.
        sizes[count++] = static_cast<uint32_t>(v);
        pos = comma + 1;
    }
    return 0;
}
