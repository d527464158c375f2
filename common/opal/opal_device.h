// The SED library's device object: the open transport of one NVMe node, its Level 0 discovery
// record, the TPer and host property tables and the command I/O state; the UID and method tables
// of TCG Opal; opening (sed_init) and releasing (sed_deinit) a device.
//
// The optional host-property file "properties" and the authority alias file "aliases" are read from
// the fixed data directory OPAL_DATA_DIR under the platform root, never from the working directory.
#pragma once

#include "common/opal/opal_encoding.h"
#include "common/opal/opal_transport.h"

#include <cstdint>
#include <memory>
#include <string>

inline constexpr const char* OPAL_DATA_DIR = "/usr/share/qorin/opal";
inline constexpr const char* OPAL_PROPERTIES_FILE = "/usr/share/qorin/opal/properties";
inline constexpr const char* OPAL_ALIASES_FILE = "/usr/share/qorin/opal/aliases";

inline constexpr int NUM_TPER_PROPS = 50;
inline constexpr size_t OPAL_PROP_NAME_LEN = 32;
inline constexpr size_t OPAL_NUM_HOST_PROPS = 6;
// MaxComPacketSize is clamped into this range before the buffers are sized to it.
inline constexpr uint32_t OPAL_MIN_COM_PACKET = 512;
inline constexpr uint32_t OPAL_MAX_COM_PACKET = 1u << 20;

// Credentials: up to 255 bytes and a length byte.
inline constexpr size_t SED_MAX_KEY_LEN = 255;
struct sed_key {
    uint8_t key[SED_MAX_KEY_LEN];
    uint8_t len;
};

// One property: a name of up to 32 bytes (NUL-padded, not necessarily terminated) and its value.
struct opal_property {
    char name[OPAL_PROP_NAME_LEN];
    uint64_t value;
};

// Level 0 features the library keeps, in presence-bit order (bit n of the 16-bit presence word is
// presence[n / 8] bit n % 8).
enum opal_feature_index : uint8_t {
    OPAL_FEAT_TPER, OPAL_FEAT_LOCKING, OPAL_FEAT_GEOMETRY, OPAL_FEAT_DATASTORE, OPAL_FEAT_OPAL1, OPAL_FEAT_OPAL2,
    OPAL_FEAT_RUBY, OPAL_FEAT_PYRITE1, OPAL_FEAT_PYRITE2, OPAL_FEAT_DATA_REMOVAL, OPAL_FEAT_BLOCK_SID,
    OPAL_FEAT_SUM, OPAL_FEAT_CNL, OPAL_FEAT_0005, OPAL_FEAT_COUNT
};
inline constexpr size_t OPAL_FEATURE_DATA_KEPT = 36;

struct opal_feature_record {
    uint16_t code;
    uint8_t version;
    uint8_t length;
    uint8_t data[OPAL_FEATURE_DATA_KEPT];  // the descriptor's leading data bytes, zero beyond its length
};

// Locking feature data byte 0.
enum : uint8_t {
    OPAL_LOCKING_SUPPORTED = 0x01, OPAL_LOCKING_ENABLED = 0x02, OPAL_LOCKED = 0x04,
    OPAL_MEDIA_ENCRYPTION = 0x08, OPAL_MBR_ENABLED = 0x10, OPAL_MBR_DONE = 0x20
};

struct sed_opal_level0_discovery {
    uint32_t length;
    uint32_t version;
    uint8_t vendor[32];
    uint8_t present[2];
    opal_feature_record features[OPAL_FEAT_COUNT];
};

inline bool opal_feature_present(const sed_opal_level0_discovery& d, opal_feature_index f) {
    return (d.present[f / 8] >> (f % 8)) & 1;
}

struct sed_device {
    std::unique_ptr<OpalTransport> transport;
    sed_opal_level0_discovery discovery{};
    opal_property tper_props[NUM_TPER_PROPS]{};
    opal_property host_props[NUM_TPER_PROPS]{};
    uint32_t tper_prop_count = 0;
    uint32_t host_prop_count = 0;
    uint64_t host_prop_sent[OPAL_NUM_HOST_PROPS] = {1, 1, 1, 1, 1, 1};
    opal_io_state io;
};

// Indices into opal_uid.
enum opal_uid_index : uint8_t {
    OPAL_SMUID_UID = 0, OPAL_THISSP_UID = 1, OPAL_ADMINSP_UID = 2, OPAL_LOCKINGSP_UID = 3, OPAL_ENTERPRISE_LOCKINGSP_UID = 4,
    OPAL_ANYBODY_UID = 5, OPAL_ADMINS_UID = 6, OPAL_MAKERS_UID = 7, OPAL_MAKERSYMK_UID = 8, OPAL_MAKERPUK_UID = 9,
    OPAL_SID_AUTH_UID = 10, OPAL_PSID_AUTH_UID = 11, OPAL_TPERSIGN_UID = 12, OPAL_TPEREXCH_UID = 13, OPAL_ADMINEXCH_UID = 14,
    OPAL_ADMINSP_ADMIN1_UID = 15, OPAL_LOCKINGSP_ADMINS_UID = 23, OPAL_LOCKINGSP_ADMIN1_UID = 24, OPAL_USERS_UID = 28,
    OPAL_USER1_UID = 30, OPAL_BANDMASTER0_UID = 39, OPAL_ERASEMASTER_UID = 40, OPAL_TABLE_TABLE_UID = 41,
    OPAL_LOCKING_TABLE_UID = 42, OPAL_LOCKING_GLOBALRANGE_UID = 43, OPAL_ACE_LR1_RDLOCKED_UID = 44,
    OPAL_ACE_LR1_WRLOCKED_UID = 45, OPAL_MBRCONTROL_UID = 46, OPAL_MBR_UID = 47, OPAL_AUTHORITY_TABLE_UID = 48,
    OPAL_C_PIN_TABLE_UID = 49, OPAL_LOCKING_INFO_ROW_UID = 50, OPAL_LOCKING_INFO_TABLE_UID = 51,
    OPAL_DATASTORE_UID = 52, OPAL_ACCESS_CONTROL_UID = 53, OPAL_C_PIN_MSID_UID = 54, OPAL_C_PIN_SID_UID = 55,
    OPAL_C_PIN_ADMINSP_ADMIN1_UID = 56, OPAL_C_PIN_LOCKINGSP_ADMIN1_UID = 57, OPAL_C_PIN_USER1_UID = 58,
    OPAL_HALF_UID_AUTHORITY_OBJ_REF = 59, OPAL_HALF_UID_BOOLEAN_ACE = 60, OPAL_ACE_DS_GET_ALL_UID = 61,
    OPAL_ACE_DS_SET_ALL_UID = 62, OPAL_UID_NONE = 63, OPAL_UID_COUNT = 64
};
extern const uint8_t opal_uid[OPAL_UID_COUNT][8];

enum opal_method_index : uint8_t {
    OPAL_PROPERTIES_METHOD = 0, OPAL_STARTSESSION_METHOD = 1, OPAL_REVERT_METHOD = 2, OPAL_ACTIVATE_METHOD = 3,
    OPAL_NEXT_METHOD = 6, OPAL_GETACL_METHOD = 8, OPAL_GENKEY_METHOD = 9, OPAL_REVERTSP_METHOD = 10,
    OPAL_GET_METHOD = 11, OPAL_SET_METHOD = 12, OPAL_AUTHENTICATE_METHOD = 13, OPAL_RANDOM_METHOD = 14,
    OPAL_ERASE_METHOD = 15, OPAL_REACTIVATE_METHOD = 16, OPAL_ASSIGN_METHOD = 17, OPAL_DEASSIGN_METHOD = 18,
    OPAL_METHOD_COUNT = 19
};
extern const uint8_t opal_method[OPAL_METHOD_COUNT][8];

// The UID of locking range n (0 is the global range).
void opal_locking_range_uid(uint8_t range, uint8_t out[8]);

extern "C" {
// Opens the device at `path` (an NVMe controller, namespace or physical-drive node): discovery, the
// properties exchange and buffers sized to the TPer's MaxComPacketSize. 0 and *dev set, or a status.
int opal_init_pt(sed_device** dev, const char* path, bool quiet);
// Closes and frees the device.
int opal_deinit_pt(sed_device* dev);
// Fills a key record; -22 for length 0 or over 255.
int sed_key_init(sed_key* key, const void* data, size_t length);
// True when the two 8-byte UIDs are equal.
bool compare_uid(const uint8_t* a, const uint8_t* b);
// True when `uid` with its last byte replaced by one of first .. count - 1 equals `reference`.
bool compare_uid_range(const uint8_t* uid, const uint8_t* reference, uint8_t first, uint8_t count);
}

// Level 0 discovery into dev->discovery and the device's ComID. 0 or a status.
int opal_level0_discovery(sed_device* dev);
// The default properties exchange (host properties from the data file or the TPer's table). 0 or a status.
int opal_properties_exchange(sed_device* dev);
// A properties exchange announcing exactly these names and values (1 to 20 pairs). 0 or a status.
int opal_host_properties(sed_device* dev, const char* const* names, const uint64_t* values, size_t count);
// The value of a TPer property by name (compared over the first 16 bytes); false when absent.
bool opal_tper_property(const sed_device* dev, const char* name, uint64_t& value);
