/*
 * Brings a self-encrypting NVMe drive from a path to a usable sed_device and tears it down again.
 * Opening runs in a fixed order: transport, default buffers, Level 0 discovery, then two
 * properties exchanges and a final buffer resize. Discovery and exchange share dev->io and leave
 * their results in the device: the feature records, the ComID and the property tables that later
 * steps look up. The constant UID and method tables are addressed by the header's enums, and the
 * small UID and key helpers need no device.
 */
#include "common/opal/opal_device.h"

#include "common/opal/opal_session.h"
#include "common/base/platform_root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

// Rows are found by position through opal_uid_index, so a new row has to go in together with its
// enum value. Runs without an enum name for each row are reached by adding to the first: User3 is
// OPAL_USER1_UID + 2 = 32. A missing row would still compile, as C++ fills the tail of the array
// with zeros.
const uint8_t opal_uid[OPAL_UID_COUNT][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},  // SMUID
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},  // ThisSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01},  // Admin SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02},  // Locking SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01},  // Enterprise Locking SP
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01},  // Anybody
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02},  // Admins
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x03},  // Makers
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x04},  // MakerSymK
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05},  // MakerPuK
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06},  // SID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01},  // PSID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x07},  // TPerSign
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x08},  // TPerExchange
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x09},  // AdminExch
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x01},  // Admin1..8 of the Admin SP
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x02},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x03},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x04},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x05},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x06},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x07},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, 0x08},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x00},  // Admins of the Locking SP
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01},  // Admin1..4 of the Locking SP
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x02},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x03},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x04},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x00},  // Users (twice)
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01},  // User1..9
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x03},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x04},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x05},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x06},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x07},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x08},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x09},
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01},  // BandMaster0
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01},  // EraseMaster
    {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01},  // Table-table row prefix
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00},  // Locking table
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01},  // Locking_GlobalRange
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01},  // ACE_Locking_Range1_Set_RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01},  // ACE_Locking_Range1_Set_WrLocked
    {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01},  // MBRControl
    {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00},  // MBR table
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00},  // Authority table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00},  // C_PIN table
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01},  // LockingInfo row
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00},  // LockingInfo table
    {0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00},  // DataStore table
    {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00},  // AccessControl table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02},  // C_PIN_MSID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01},  // C_PIN_SID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x02, 0x01},  // C_PIN_Admin1 of the Admin SP
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01},  // C_PIN_Admin1 of the Locking SP
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x03, 0x00, 0x01},  // C_PIN_User1
    {0x00, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF},  // half-UID authority_object_ref
    {0x00, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF},  // half-UID boolean_ACE
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xFC, 0x00},  // ACE_DataStore_Get_All
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xFC, 0x01},  // ACE_DataStore_Set_All
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // none
};

// Indexed by opal_method_index. The rows without a label, and the one before GetACL, have no enum
// name but hold their places: without them Next would not be at 6 nor GetACL at 8.
const uint8_t opal_method[OPAL_METHOD_COUNT][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01},  // Properties
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02},  // StartSession
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02},  // Revert
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03},  // Activate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06},
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07},
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08},  // Next
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C},
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D},  // GetACL
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10},  // GenKey
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11},  // RevertSP
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16},  // Get
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17},  // Set
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C},  // Authenticate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01},  // Random
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03},  // Erase
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x01},  // Reactivate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x04},  // Assign
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x05},  // Deassign
};

namespace {

// Maps a feature code from the discovery answer to the library's own index, which selects both the
// record in features[] and the presence bit.
struct FeatureKind {
    uint16_t code;
    opal_feature_index index;
    bool ssc;  // carries the Base ComID in its first two data bytes
};
// The order here is free, since each entry names its index. Codes must stay unique, because the
// discovery loop does not stop at the first match; a code not listed is skipped there.
constexpr FeatureKind FEATURES[] = {
    {0x0001, OPAL_FEAT_TPER, false},      {0x0002, OPAL_FEAT_LOCKING, false},  {0x0003, OPAL_FEAT_GEOMETRY, false},
    {0x0202, OPAL_FEAT_DATASTORE, false}, {0x0200, OPAL_FEAT_OPAL1, false},    {0x0203, OPAL_FEAT_OPAL2, true},
    {0x0304, OPAL_FEAT_RUBY, true},       {0x0302, OPAL_FEAT_PYRITE1, true},   {0x0303, OPAL_FEAT_PYRITE2, true},
    {0x0404, OPAL_FEAT_DATA_REMOVAL, false}, {0x0402, OPAL_FEAT_BLOCK_SID, false}, {0x0201, OPAL_FEAT_SUM, false},
    {0x0403, OPAL_FEAT_CNL, false},       {0x0005, OPAL_FEAT_0005, false},
};

// The order fixes what each slot means in the file values and in host_prop_sent, which run
// parallel to this array. The same spelling is matched in the data file, looked up in the TPer's
// table and sent to the drive.
const char* const HOST_PROPERTY_NAMES[OPAL_NUM_HOST_PROPS] = {
    "MaxComPacketSize", "MaxPacketSize", "MaxIndTokenSize", "MaxPackets", "MaxSubpackets", "MaxMethods",
};

// Values of the six host properties from the data file; 0 where the file gives none.
void read_properties_file(uint64_t values[OPAL_NUM_HOST_PROPS]) {
    // Zero doubles as "not given", so a property set to 0 in the file is treated like one that is
    // absent.
    std::fill(values, values + OPAL_NUM_HOST_PROPS, 0);
    std::ifstream in(qorin_platform_path(OPAL_PROPERTIES_FILE));
    if (!in) return;
    std::string line;
    // Slot of the property named on the previous line, or -1 when the next line is expected to be
    // a name. The file alternates: a name alone on one line, its decimal value alone on the next.
    int pending = -1;
    while (std::getline(in, line)) {
        if (line.size() > 255) line.resize(255);
        if (pending >= 0) {
            uint64_t v = 0;
            // An empty value line counts as no number and leaves the slot as it was.
            bool digits = !line.empty();
            for (char c : line) {
                // The limit is tested before the multiplication, so v * 10 + 9 cannot wrap. A
                // sign, a space or any other non-digit rejects the whole line rather than keeping
                // the digits before it.
                if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                    digits = false;
                    break;
                }
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            if (digits) values[pending] = v;
            // The line after a name is consumed as its value whether or not it parsed, so a name
            // standing there is not recognised as one.
            pending = -1;
            continue;
        }
        // Names must match the whole line exactly; anything else, such as a remark or blank line,
        // is passed over.
        for (size_t k = 0; k < OPAL_NUM_HOST_PROPS; ++k)
            if (line == HOST_PROPERTY_NAMES[k]) pending = static_cast<int>(k);
    }
}

// Fills the TPer and host property tables from the answer of a Properties call.
void parse_properties_answer(sed_device* dev) {
    const opal_io_state& io = dev->io;
    const uint8_t* payload = opal_resp_payload(io);
    // Clearing first gives shorter names their NUL padding and removes entries of an earlier
    // exchange.
    std::memset(dev->tper_props, 0, sizeof(dev->tper_props));
    std::memset(dev->host_props, 0, sizeof(dev->host_props));
    dev->tper_prop_count = 0;
    dev->host_prop_count = 0;
    opal_property* table = dev->tper_props;
    uint32_t* count = &dev->tper_prop_count;
    // Written as k + 1 < count because the count is unsigned: count - 1 would wrap for an empty
    // answer. It also guarantees that the token after the current one exists.
    for (uint32_t k = 0; k + 1 < io.token_count; ++k) {
        if (!opal_token_is(io.tokens[k], OPAL_STARTNAME)) continue;
        const uint8_t* name;
        size_t name_len;
        // A StartName followed by a byte string opens a property; one followed by anything else
        // opens the host property section, so the pairs after it go to the other table.
        if (!opal_token_bytes(payload, io.tokens[k + 1], name, name_len)) {
            table = dev->host_props;
            count = &dev->host_prop_count;
            *count = 0;
            continue;
        }
        // A pair cut off before its value, or one beyond the 50 entries of the table, is dropped
        // without failing the exchange.
        if (k + 2 >= io.token_count || *count >= NUM_TPER_PROPS) continue;
        opal_property& p = table[(*count)++];
        // A name of 32 bytes or more fills the field and leaves no terminator, so readers must
        // bound their comparisons.
        std::memcpy(p.name, name, std::min(name_len, OPAL_PROP_NAME_LEN));
        p.value = io.tokens[k + 2].value;
    }
}

bool has_prefix(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// The global range's UID is the template: other ranges set byte 5 to 3 and byte 7 to their number.
// Range 2 thus becomes 00 00 08 02 00 03 00 02, while range 0 keeps the template unchanged.
void opal_locking_range_uid(uint8_t range, uint8_t out[8]) {
    std::memcpy(out, opal_uid[OPAL_LOCKING_GLOBALRANGE_UID], 8);
    if (range != 0) {
        out[5] = 0x03;
        out[7] = range;
    }
}

bool compare_uid(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 8) == 0; }

// `count` is an exclusive upper bound, not a number of tries: first 1 and count 5 test the last
// bytes 1 to 4. With first >= count nothing is tried and the result is false. The substitution is
// made in a copy, so `uid` stays as it was.
bool compare_uid_range(const uint8_t* uid, const uint8_t* reference, uint8_t first, uint8_t count) {
    uint8_t probe[8];
    std::memcpy(probe, uid, 8);
    for (unsigned v = first; v < count; ++v) {
        probe[7] = static_cast<uint8_t>(v);
        if (compare_uid(probe, reference)) return true;
    }
    return false;
}

int sed_key_init(sed_key* key, const void* data, size_t length) {
    // All arguments are checked before the record is touched, so a refused call leaves its old
    // contents. The upper limit also makes the narrowing of the length to one byte lossless.
    if (key == nullptr || length == 0 || length > SED_MAX_KEY_LEN || data == nullptr) return -EINVAL;
    // Zeroes the bytes beyond the new length, so that no part of a longer earlier key remains in
    // the record.
    std::memset(key, 0, sizeof(*key));
    std::memcpy(key->key, data, length);
    key->len = static_cast<uint8_t>(length);
    return 0;
}

// Needs the buffers to be allocated already, as the answer is read into io.resp. The old record
// and ComID are dropped first; the ComID stays 0 unless a feature marked ssc supplies one. A
// malformed descriptor ends the walk with -EINVAL, leaving the features stored up to then.
int opal_level0_discovery(sed_device* dev) {
    opal_io_state& io = dev->io;
    sed_opal_level0_discovery& d = dev->discovery;
    std::memset(&d, 0, sizeof(d));
    io.comid = 0;
    const int rc = opal_recv(*dev->transport, OPAL_PROTOCOL_TCG, OPAL_LEVEL0_COMID, io.resp, io.size);
    if (rc != 0) {
        nvme_error = rc;
        return rc;
    }
    const uint8_t* r = io.resp;
    d.length = opal_get_be32(r);
    d.version = opal_get_be32(r + 4);
    std::memcpy(d.vendor, r + 16, sizeof(d.vendor));
    // The descriptors start at byte 48, after the fixed header; a length that reaches no further
    // means no features, which is not an error.
    if (d.length <= 48) return 0;
    // The length field does not count itself; never walk past the buffer, whatever it claims.
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(d.length) + 4, io.size);
    uint64_t off = 48;
    // With a length of 100, for example, end is 104; a descriptor at 48 with 16 data bytes
    // occupies 48 to 67 and the next begins at 68. Each step advances by at least 4, so the walk
    // ends even on zero-length descriptors.
    while (off < d.length) {
        if (off + 4 > end) return -EINVAL;
        const uint16_t code = opal_get_be16(r + off);
        const uint8_t len = r[off + 3];
        // The header had to fit before its length byte could be read; now the data has to fit as
        // well before it is copied.
        if (off + 4 + len > end) return -EINVAL;
        for (const FeatureKind& f : FEATURES) {
            if (f.code != code) continue;
            opal_feature_record& rec = d.features[f.index];
            // Reset before filling, so data bytes beyond a short descriptor read as zero and a
            // repeated feature replaces the earlier one entirely.
            rec = {};
            rec.code = code;
            rec.version = r[off + 2] >> 4;
            // This is the length the drive reported and may exceed the 36 bytes kept, so it must
            // not be used alone as a bound on rec.data.
            rec.length = len;
            std::memcpy(rec.data, r + off + 4, std::min<size_t>(len, OPAL_FEATURE_DATA_KEPT));
            // OPAL_FEAT_PYRITE2, for example, has index 8 and so sets bit 0 of present[1].
            d.present[f.index / 8] |= static_cast<uint8_t>(1u << (f.index % 8));
            // When several such features are reported, the last one in the answer decides the
            // ComID.
            if (f.ssc && len >= 2) io.comid = opal_get_be16(rec.data);
        }
        off += 4 + len;
    }
    return 0;
}

// With a count of 0 the method is called without arguments, which asks for the drive's properties
// while announcing none. The tables in the device are refilled only when the call succeeds.
int opal_host_properties(sed_device* dev, const char* const* names, const uint64_t* values, size_t count) {
    // Names are short texts; each pair is StartName, name, value, EndName inside HostProperties.
    opal_token_desc descs[4 + 4 * 20];
    size_t n = 0;
    if (count > 20) return -EINVAL;
    if (count > 0) {
        descs[n++] = opal_raw(OPAL_STARTNAME);
        descs[n++] = opal_raw(0);  // HostProperties
        descs[n++] = opal_raw(OPAL_STARTLIST);
        for (size_t k = 0; k < count; ++k) {
            descs[n++] = opal_raw(OPAL_STARTNAME);
            descs[n++] = opal_bytes(names[k], std::strlen(names[k]));
            descs[n++] = opal_uint(values[k]);
            descs[n++] = opal_raw(OPAL_ENDNAME);
        }
        descs[n++] = opal_raw(OPAL_ENDLIST);
        descs[n++] = opal_raw(OPAL_ENDNAME);
    }
    const int rc = opal_invoke(dev, opal_uid[OPAL_SMUID_UID], opal_method[OPAL_PROPERTIES_METHOD], descs, n);
    // Parsing reads the tokens in dev->io, so it has to come before they are put back; putting
    // back happens on failure too.
    if (rc == 0) parse_properties_answer(dev);
    opal_put_all_tokens(dev->io);
    return rc;
}

// A value from the file wins over the TPer's own. On a fresh device the TPer table is still empty,
// so the first call can announce only file values; a second call fills the gaps from the table
// that the first one obtained.
int opal_properties_exchange(sed_device* dev) {
    uint64_t file_values[OPAL_NUM_HOST_PROPS];
    read_properties_file(file_values);
    bool any = false;
    for (size_t k = 0; k < OPAL_NUM_HOST_PROPS; ++k) {
        uint64_t v = file_values[k];
        // The lookup leaves v alone when it finds nothing, so a slot without any source keeps its
        // previous host_prop_sent value, initially 1.
        if (v == 0 && !opal_tper_property(dev, HOST_PROPERTY_NAMES[k], v)) continue;
        dev->host_prop_sent[k] = v;
        any = true;
    }
    if (!any) return opal_host_properties(dev, nullptr, nullptr, 0);
    // One known value is enough to send all six: if the file gives only MaxPackets, the first
    // exchange on a new device announces 1 for the other five.
    return opal_host_properties(dev, HOST_PROPERTY_NAMES, dev->host_prop_sent, OPAL_NUM_HOST_PROPS);
}

bool opal_tper_property(const sed_device* dev, const char* name, uint64_t& value) {
    // The bound is the shorter of the wanted name's length and 16, so a shorter name matches as a
    // prefix: "MaxPackets" is compared over 10 characters. The first match in table order is
    // returned, and `value` is not written when there is none.
    const size_t n = std::min<size_t>(std::strlen(name), 16);
    for (uint32_t k = 0; k < dev->tper_prop_count; ++k) {
        if (std::strncmp(dev->tper_props[k].name, name, n) == 0) {
            value = dev->tper_props[k].value;
            return true;
        }
    }
    return false;
}

// *out stays null unless everything succeeds; the unique_ptr frees the half-built device on each
// failing path. On success the caller owns the device and releases it with opal_deinit_pt.
int opal_init_pt(sed_device** out, const char* path, bool quiet) {
    if (out == nullptr || path == nullptr) return -EINVAL;
    *out = nullptr;
    std::unique_ptr<sed_device> dev(new (std::nothrow) sed_device);
    if (!dev) return -ENOMEM;
    // Only the last path component is tested, so the node may lie in any directory as long as its
    // name starts with nvme or qpd.
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (!has_prefix(base, "nvme") && !has_prefix(base, "qpd")) return -EINVAL;
    int rc = opal_platform().open(path, quiet, dev->transport);
    // Whatever the transport reports is turned into -ENODEV, including success without a transport
    // object.
    if (rc != 0 || !dev->transport) rc = -ENODEV;
    // The steps depend on each other: discovery needs the buffer to read into and yields the
    // ComID, which is known before the first method call. That first exchange must succeed, unlike
    // the second.
    if (rc == 0) rc = resize_io_buf(dev->io, OPAL_DEFAULT_IO_SIZE);
    if (rc == 0) rc = opal_level0_discovery(dev.get());
    if (rc == 0) rc = opal_properties_exchange(dev.get());
    // The second exchange announces the TPer's own limits; a failure keeps the 2048-byte buffers.
    if (rc == 0 && opal_properties_exchange(dev.get()) == 0) {
        uint64_t max_com = 0;
        // After a successful second exchange the drive has to have named this limit; without it
        // the open fails instead of guessing a size.
        if (!opal_tper_property(dev.get(), "MaxComPacketSize", max_com)) {
            rc = -EINVAL;
        } else {
            // A reported 100 becomes 512 and 2 MiB becomes 1 MiB, so the drive can cause neither a
            // tiny nor a huge allocation.
            max_com = std::clamp<uint64_t>(max_com, OPAL_MIN_COM_PACKET, OPAL_MAX_COM_PACKET);
            rc = resize_io_buf(dev->io, static_cast<uint32_t>(max_com));
        }
    }
    if (rc != 0) {
        nvme_error = rc;
        return rc;
    }
    *out = dev.release();
    return 0;
}

// Accepts null, for which nothing is cleared and the delete does nothing.
int opal_deinit_pt(sed_device* dev) {
    // The buffers last carried credentials (and the MSID): clear them before they go back.
    if (dev != nullptr && dev->io.storage) {
        // Writing through volatile keeps the compiler from dropping these stores as dead, since
        // the memory is freed right afterwards. The clearing must precede the delete, which
        // releases the storage.
        volatile uint8_t* p = dev->io.storage.get();
        for (size_t k = 0; k < 2 * static_cast<size_t>(dev->io.size); ++k) p[k] = 0;
    }
    delete dev;
    return 0;
}
