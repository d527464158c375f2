// The three 4 KiB metadata headers: the metadata header that names the owning system, the
// configuration header (on drives and at the start of the configuration file) and the
// allocation-record header of a drive group. Byte-exact little-endian records; every byte not
// named is zero. Word 4092 is the CRC-32 of bytes 0..4091 and is always filled last; headers with
// a payload keep its CRC-32 at 4088, under the header checksum.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "the headers are stored little-endian");

// "QorinWare Magic" and its NUL: all 16 bytes are compared.
inline constexpr char QORIN_META_MAGIC[16] = "QorinWare Magic";

inline constexpr uint64_t QORIN_META_HDR_VERSION = 2;
inline constexpr uint64_t QORIN_META_ALLOC_VERSION = 4;
// The configuration payload's place on a drive; the file keeps this value although its payload
// follows the header at byte 4096.
inline constexpr uint64_t QORIN_META_CONFIG_PAYLOAD_POS = 8192;
// Bit 0 of the allocation header's flags: the drive group owns transform-journal space.
inline constexpr uint8_t QORIN_META_ALLOC_TRANSFORM_JOURNAL = 0x1;

// The metadata header at S + 0: the system uuid of the owner.
struct qorin_meta_hdr_v2 {
    char magic[16];
    uint64_t reserved0;
    uint64_t version;
    uint64_t reserved1;
    uint64_t uuid_low;
    uint64_t uuid_high;
    uint8_t reserved2[4036];
    uint32_t hdr_crc;

    void init(uint64_t uuid_high, uint64_t uuid_low);
};

// The metadata header of older releases at the same place. Version 1 keeps the CRC-32 of bytes
// 0..63 at 64 and nothing at 4092; the oldest releases have a non-zero word at 16 and no checksum.
struct qorin_meta_hdr_v1 {
    char magic[16];
    uint32_t legacy_word;
    uint32_t reserved0;
    uint64_t version;
    uint64_t reserved1;
    uint64_t uuid_low;
    uint64_t uuid_high;
    uint64_t reserved2;
    uint32_t crc;
    uint8_t reserved3[4028];

    // The version-1 checksum: 0, or -EBADMSG.
    int check_crc() const;
};

// The configuration header at S + 4 KiB and at byte 0 of the configuration file.
struct qorin_meta_config_hdr {
    char magic[16];
    uint64_t config_ver;
    uint64_t epoch;
    uint64_t payload_offset;
    uint64_t payload_size;
    uint64_t time;  // seconds since the epoch when the header was built
    uint8_t reserved[4032];
    uint32_t payload_crc;
    uint32_t hdr_crc;

    void init(uint64_t config_ver, uint64_t epoch, uint64_t size, uint32_t payload_crc);
};

// An allocation-record header, slot 0 at S + 2 MiB and slot 1 at S + 2 MiB + 4 KiB.
struct qorin_meta_alloc_hdr {
    char magic[16];
    uint64_t version;
    uint64_t epoch;
    int64_t payload_offset;  // from S; negative: the payload lies below the metadata area
    uint64_t payload_size;
    uint64_t legacy_marker;  // 1 in version 2, where payload_offset is the positive distance below S
    uint64_t payload_space;
    uint8_t flags;
    uint8_t reserved[4023];
    uint32_t payload_crc;
    uint32_t hdr_crc;

    void init(uint64_t epoch, int64_t payload_offset, uint64_t size, uint32_t payload_crc, uint64_t payload_space,
              uint8_t transform_journal);
};

#define QORIN_META_OFFSET(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)
static_assert(sizeof(qorin_meta_hdr_v2) == 4096 && sizeof(qorin_meta_hdr_v1) == 4096);
static_assert(sizeof(qorin_meta_config_hdr) == 4096 && sizeof(qorin_meta_alloc_hdr) == 4096);
QORIN_META_OFFSET(qorin_meta_hdr_v2, version, 24);
QORIN_META_OFFSET(qorin_meta_hdr_v2, uuid_low, 40);
QORIN_META_OFFSET(qorin_meta_hdr_v2, uuid_high, 48);
QORIN_META_OFFSET(qorin_meta_hdr_v2, hdr_crc, 4092);
QORIN_META_OFFSET(qorin_meta_hdr_v1, legacy_word, 16);
QORIN_META_OFFSET(qorin_meta_hdr_v1, version, 24);
QORIN_META_OFFSET(qorin_meta_hdr_v1, uuid_low, 40);
QORIN_META_OFFSET(qorin_meta_hdr_v1, uuid_high, 48);
QORIN_META_OFFSET(qorin_meta_hdr_v1, crc, 64);
QORIN_META_OFFSET(qorin_meta_config_hdr, config_ver, 16);
QORIN_META_OFFSET(qorin_meta_config_hdr, epoch, 24);
QORIN_META_OFFSET(qorin_meta_config_hdr, payload_offset, 32);
QORIN_META_OFFSET(qorin_meta_config_hdr, payload_size, 40);
QORIN_META_OFFSET(qorin_meta_config_hdr, time, 48);
QORIN_META_OFFSET(qorin_meta_config_hdr, payload_crc, 4088);
QORIN_META_OFFSET(qorin_meta_config_hdr, hdr_crc, 4092);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, version, 16);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, epoch, 24);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, payload_offset, 32);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, payload_size, 40);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, legacy_marker, 48);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, payload_space, 56);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, flags, 64);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, payload_crc, 4088);
QORIN_META_OFFSET(qorin_meta_alloc_hdr, hdr_crc, 4092);
#undef QORIN_META_OFFSET

// Where the payload of an allocation header of `slot` (0 or 1) lies, for every version readers meet.
struct qorin_meta_alloc_place {
    int64_t payload_offset;  // from S, negative below the metadata area
    uint64_t payload_space;  // bytes reserved there; versions before 4 reserve exactly the payload
    bool transform_journal;  // versions before 4 have no flags
};
// 0, or -EPROTO for a version readers do not accept (0, or above 4).
int qorin_meta_alloc_payload_place(const qorin_meta_alloc_hdr& hdr, int slot, qorin_meta_alloc_place& out);

// zlib's CRC-32 (the gzip one) from 0 over `data`.
uint32_t qorin_meta_crc(const void* data, size_t size);
// The CRC-32 of bytes 0..4091 of a 4096-byte header.
uint32_t qorin_meta_hdr_crc(const void* hdr);
// The 16 magic bytes at the start of a 4096-byte buffer.
bool qorin_meta_magic_matches(const void* hdr);

template <typename H>
concept QorinMetaHeader = sizeof(H) == 4096 && requires(H h) { h.hdr_crc; };

// A header is valid when its magic matches and its checksum does. Readers test the magic first: a
// wiped header (all zero) has none and counts as absent.
template <QorinMetaHeader H>
bool qorin_meta_has_magic(const H& hdr) {
    return qorin_meta_magic_matches(&hdr);
}

// The header checksum: 0, or -EBADMSG when any byte of 0..4091 differs from what was sealed.
template <QorinMetaHeader H>
int qorin_meta_check_crc(const H& hdr) {
    return qorin_meta_hdr_crc(&hdr) == hdr.hdr_crc ? 0 : -EBADMSG;
}

// The payload's CRC-32 against the header's payload_crc: 0 or -EBADMSG.
template <QorinMetaHeader H>
int qorin_meta_check_payload(const H& hdr, std::string_view payload) {
    return qorin_meta_crc(payload.data(), payload.size()) == hdr.payload_crc ? 0 : -EBADMSG;
}

// Fills the header checksum; a writer that changes a field after init calls it again.
template <QorinMetaHeader H>
void qorin_meta_seal(H& hdr) {
    hdr.hdr_crc = qorin_meta_hdr_crc(&hdr);
}
