// The SED library's API (sed_<operation>): each forwards to its slot of the interface table
// `nvmept_if`, implemented for NVMe drives by the opal_<operation>_pt functions, and answers -95
// for an empty slot. Results: 0, a negative errno, a TCG method status (1..63), 137 for a malformed
// answer, or a positive errno or NVMe status of the transport.
#pragma once

#include "common/opal/opal_device.h"
#include "common/opal/opal_session.h"

#include <cstddef>
#include <cstdint>

inline constexpr int OPAL_STATUS_INVALID_PARAMETER = 0x0C;
inline constexpr size_t OPAL_MAX_RANGES_LISTED = 9;
inline constexpr size_t OPAL_MAX_UID_LIST = 256;
// Bytes per Get of a byte table.
inline constexpr uint64_t OPAL_TABLE_READ_CHUNK = 1982;

// What the open collected: the discovery record and both property tables.
struct sed_opal_device_discovery {
    sed_opal_level0_discovery level0;
    opal_property tper_props[NUM_TPER_PROPS];
    opal_property host_props[NUM_TPER_PROPS];
};

// A session's numbers.
struct sed_session {
    uint32_t hsn;
    uint32_t tsn;
};

// One locking range: start, length and a flags byte (bits 0-3 range number, 4 ReadLocked,
// 5 WriteLocked, 6 ReadLockEnabled, 7 WriteLockEnabled).
struct sed_opal_lockingrange {
    uint64_t start;
    uint64_t length;
    uint8_t flags;
};
struct sed_opal_lockingranges {
    uint32_t count;
    sed_opal_lockingrange ranges[OPAL_MAX_RANGES_LISTED];
};

// A column value: an integer or a byte string (for a list- or name-valued column, the encoded
// atoms up to the closing EndList).
inline constexpr size_t OPAL_COLUMN_VALUE_MAX = 1024;
struct sed_column_value {
    bool is_bytes;
    uint64_t integer;
    uint32_t length;
    uint8_t bytes[OPAL_COLUMN_VALUE_MAX];
};

struct sed_uid_list {
    uint32_t count;
    uint8_t uids[OPAL_MAX_UID_LIST][8];
};

// Result of Assign.
struct sed_assign_result {
    uint32_t nsid;
    uint8_t range_uid[8];
    uint64_t value;
};

// The interface table; every slot is filled by the NVMe passthrough implementation.
struct opal_interface {
    int (*init)(sed_device**, const char*, bool);
    int (*host_prop)(sed_device*, const char* const*, const uint64_t*, size_t, size_t);
    int (*dev_discovery)(sed_device*, sed_opal_device_discovery*);
    int (*parse_tper_state)(sed_device*, uint8_t*);
    int (*take_ownership)(sed_device*, const sed_key*);
    int (*get_msid_pin)(sed_device*, sed_key*);
    int (*revert)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*);
    int (*revert_lsp)(sed_device*, const sed_key*, const uint8_t*, bool);
    int (*activate_sp)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, const char*, uint8_t,
                       const char*);
    int (*setup_global_range)(sed_device*, const sed_key*, int, int);
    int (*add_user_to_lr)(sed_device*, const sed_key*, const char*, int, uint8_t);
    int (*enable_user)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*);
    int (*setup_lr)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, uint64_t, uint64_t, int,
                    int);
    int (*lock_unlock)(sed_device*, const sed_key*, const uint8_t*, uint8_t, bool, int);
    int (*set_password)(sed_device*, const uint8_t*, const uint8_t*, const sed_key*, const uint8_t*, const sed_key*);
    int (*shadow_mbr)(sed_device*, const sed_key*, bool);
    int (*read_shadow_mbr)(sed_device*, int, const sed_key*, uint8_t*, uint64_t, uint64_t);
    int (*write_shadow_mbr)(sed_device*, const sed_key*, const uint8_t*, uint64_t, uint64_t);
    int (*mbr_done)(sed_device*, const sed_key*, bool);
    int (*erase)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*);
    int (*genkey)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t);
    int (*ds_add_anybody_get)(sed_device*, const sed_key*);
    int (*ds_read)(sed_device*, int, const sed_key*, uint8_t*, uint64_t, uint64_t);
    int (*ds_write)(sed_device*, int, const sed_key*, const uint8_t*, uint64_t, uint64_t);
    int (*list_lr)(sed_device*, const sed_key*, sed_opal_lockingranges*);
    int (*issue_block_sid_cmd)(sed_device*, bool);
    int (*stack_reset)(sed_device*, uint16_t, uint32_t, uint8_t*);
    int (*start_session)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, sed_session*);
    int (*end_session)(sed_device*, const sed_session*);
    int (*start_end_transactions)(sed_device*, bool, uint8_t);
    int (*set_with_buf)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*,
                        const opal_token_desc*, size_t);
    int (*get_set_col_val)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t, bool,
                           sed_column_value*);
    int (*tper_reset)(sed_device*);
    int (*reactivate_sp)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, const char*,
                         uint8_t, const sed_key*, const char*);
    int (*assign)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, uint32_t, uint64_t, uint64_t,
                  sed_assign_result*);
    int (*deassign)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*);
    int (*table_next)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                      uint32_t, sed_uid_list*);
    int (*authenticate)(sed_device*, int, const sed_key*);
    int (*get_acl)(sed_device*, const sed_key*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                   sed_uid_list*);
    int (*deinit)(sed_device*);
    int (*get_set_byte_table)(sed_device*, const sed_key*, int, const char*, const uint8_t*, uint64_t, uint64_t,
                              uint8_t*, bool);
};
static_assert(sizeof(opal_interface) == 41 * sizeof(void*));

extern const opal_interface nvmept_if;

extern "C" {
int sed_init(sed_device** dev, const char* path, bool quiet);
int sed_host_prop(sed_device* dev, const char* const* names, const uint64_t* values, size_t name_count,
                  size_t value_count);
int sed_dev_discovery(sed_device* dev, sed_opal_device_discovery* out);
int sed_parse_tper_state(sed_device* dev, uint8_t state[5]);
int sed_take_ownership(sed_device* dev, const sed_key* new_key);
int sed_get_msid_pin(sed_device* dev, sed_key* out);
int sed_revert(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* object);
int sed_revert_lsp(sed_device* dev, const sed_key* key, const uint8_t* auth, bool keep_global_range_key);
int sed_activate_sp(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* target,
                    const char* range_list, uint8_t range_policy, const char* ds_sizes);
int sed_setup_global_range(sed_device* dev, const sed_key* key, int read_lock_enable, int write_lock_enable);
int sed_add_user_to_lr(sed_device* dev, const sed_key* key, const char* user, int access_type, uint8_t range);
int sed_enable_user(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* user);
int sed_setup_lr(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* range_uid,
                 uint64_t start, uint64_t length, int read_lock_enable, int write_lock_enable);
int sed_lock_unlock(sed_device* dev, const sed_key* key, const uint8_t* auth, uint8_t range, bool single_user,
                    int lock_type);
int sed_set_password(sed_device* dev, const uint8_t* sp, const uint8_t* auth, const sed_key* old_key,
                     const uint8_t* user, const sed_key* new_key);
int sed_shadow_mbr(sed_device* dev, const sed_key* key, bool enable);
int sed_read_shadow_mbr(sed_device* dev, int auth_id, const sed_key* key, uint8_t* buf, uint64_t size, uint64_t offset);
int sed_write_shadow_mbr(sed_device* dev, const sed_key* key, const uint8_t* data, uint64_t size, uint64_t offset);
int sed_mbr_done(sed_device* dev, const sed_key* key, bool done);
int sed_erase(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* object);
int sed_genkey(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* object,
               uint32_t public_exponent, uint32_t pin_length);
int sed_ds_add_anybody_get(sed_device* dev, const sed_key* key);
int sed_ds_read(sed_device* dev, int auth_id, const sed_key* key, uint8_t* buf, uint64_t size, uint64_t offset);
int sed_ds_write(sed_device* dev, int auth_id, const sed_key* key, const uint8_t* data, uint64_t size, uint64_t offset);
int sed_list_lr(sed_device* dev, const sed_key* key, sed_opal_lockingranges* out);
int sed_issue_block_sid_cmd(sed_device* dev, bool hardware_reset);
int sed_stack_reset(sed_device* dev, uint16_t comid, uint32_t extended_comid, uint8_t response[16]);
int sed_start_session(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, sed_session* out);
int sed_end_session(sed_device* dev, const sed_session* session);
int sed_start_end_transactions(sed_device* dev, bool start, uint8_t status);
int sed_set_with_buf(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* object,
                     const opal_token_desc* descs, size_t count);
int sed_get_set_col_val(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth,
                        const uint8_t* object, uint8_t column, bool get, sed_column_value* value);
int sed_tper_reset(sed_device* dev);
int sed_reactivate_sp(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* target,
                      const char* range_list, uint8_t range_policy, const sed_key* admin1_pin, const char* ds_sizes);
int sed_assign(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, uint32_t nsid,
               uint64_t start, uint64_t length, sed_assign_result* out);
int sed_deassign(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* range_uid);
int sed_table_next(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* table,
                   const uint8_t* where, uint32_t count, sed_uid_list* out);
int sed_authenticate(sed_device* dev, int auth_id, const sed_key* key);
int sed_get_acl(sed_device* dev, const sed_key* key, const uint8_t* sp, const uint8_t* auth, const uint8_t* invoking,
                const uint8_t* method, sed_uid_list* out);
int sed_deinit(sed_device* dev);
int sed_get_set_byte_table(sed_device* dev, const sed_key* key, int sp_id, const char* auth_name, const uint8_t* table,
                           uint64_t start_row, uint64_t end_row, uint8_t* buf, bool set);

// Look-ups: authority id 0..35 (UID-table entry id + 5), SP id 0..2, authority names "sid",
// "anybody", "admin1" (Locking SP) and "user1"; "adminN" / "userN" of the Locking SP; -22 otherwise.
int get_opal_auth_id(int auth_id, uint8_t uid[8]);
int get_opal_sp_uid(int sp_id, uint8_t uid[8]);
int sed_get_authority_uid(const char* name, uint8_t uid[8]);
int sed_get_user_admin(const char* name, uint8_t uid[8]);
// An authority by alias from the data directory's "aliases" file, else by name; with `skip` set,
// 0 at once and nothing resolved.
int get_opal_user_auth_uid(const char* name, bool skip, uint8_t uid[8]);
}

// Parses an Activate / Reactivate range list ("xx-xx-..-xx, ..." up to 9 UIDs). `all` is set for
// the Locking table's UID alone; otherwise `ranges` holds the range numbers (0 = global). 0 or -22.
int opal_parse_range_list(const char* text, bool& all, uint8_t ranges[OPAL_MAX_RANGES_LISTED], size_t& count);
// Parses a data-store sizes text (up to 255 decimal numbers separated by commas). 0 or -22.
int opal_parse_ds_sizes(const char* text, uint32_t sizes[255], size_t& count);
