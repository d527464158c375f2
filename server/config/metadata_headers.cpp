/*
 * Builds, checks and interprets the 4 KiB header blocks. Each init clears the block and sets the
 * magic, fills the fields and seals last, because the checksum covers everything before its own
 * word. The payload checksum comes from the caller, which must compute it over the bytes it will
 * store. On reading, an allocation header's version decides how its payload offset is understood.
 */
#include "server/config/metadata_headers.h"

#include "server/config/metadata_layout.h"

#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

namespace {

// The bytes the header checksum covers: all but its own word.
constexpr size_t HDR_CRC_SPAN = 4092;

// Zeroes the whole header and writes the magic: every init starts here.
void start(void* hdr) {
    // Clears the reserved bytes too, so the checksum never depends on what the memory held before.
    std::memset(hdr, 0, 4096);
    std::memcpy(hdr, QORIN_META_MAGIC, sizeof QORIN_META_MAGIC);
}

}  // namespace

uint32_t qorin_meta_crc(const void* data, size_t size) {
    // crc32_z takes a size_t length, where crc32 would cut it to 32 bits.
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), size));
}

bool qorin_meta_magic_matches(const void* hdr) {
    return std::memcmp(hdr, QORIN_META_MAGIC, sizeof QORIN_META_MAGIC) == 0;
}

uint32_t qorin_meta_hdr_crc(const void* hdr) { return qorin_meta_crc(hdr, HDR_CRC_SPAN); }

void qorin_meta_hdr_v2::init(uint64_t high, uint64_t low) {
    start(this);
    version = QORIN_META_HDR_VERSION;
    uuid_low = low;
    uuid_high = high;
    qorin_meta_seal(*this);
}

int qorin_meta_hdr_v1::check_crc() const {
    return qorin_meta_crc(this, offsetof(qorin_meta_hdr_v1, crc)) == crc ? 0 : -EBADMSG;
}

void qorin_meta_config_hdr::init(uint64_t ver, uint64_t config_epoch, uint64_t size, uint32_t crc) {
    start(this);
    config_ver = ver;
    epoch = config_epoch;
    payload_offset = QORIN_META_CONFIG_PAYLOAD_POS;
    payload_size = size;
    // Headers built from the same configuration in different seconds differ here, and so in their
    // checksum.
    time = static_cast<uint64_t>(std::chrono::system_clock::to_time_t(qorin_wall_now()));
    payload_crc = crc;
    qorin_meta_seal(*this);
}

void qorin_meta_alloc_hdr::init(uint64_t alloc_epoch, int64_t offset, uint64_t size, uint32_t crc, uint64_t space,
                                uint8_t transform_journal) {
    start(this);
    version = QORIN_META_ALLOC_VERSION;
    epoch = alloc_epoch;
    payload_offset = offset;
    payload_size = size;
    payload_space = space;
    // Keeps bit 0 alone: 1 and 3 both store 1, while 2 stores 0.
    flags = transform_journal & QORIN_META_ALLOC_TRANSFORM_JOURNAL;
    payload_crc = crc;
    qorin_meta_seal(*this);
}

int qorin_meta_alloc_payload_place(const qorin_meta_alloc_hdr& hdr, int slot, qorin_meta_alloc_place& out) {
    if (slot != 0 && slot != 1) BUGCHECK();
    switch (hdr.version) {
    case 1:  // fixed places inside the metadata area
        out = {static_cast<int64_t>(QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[slot]), QORIN_META_ALLOC_V1_PAYLOAD_SPACE,
               false};
        return 0;
    case 2:  // the distance below S as a positive number (negated without overflow: it comes from a drive)
        // A stored 8192 wraps to 2^64 - 8192, which reads back as -8192.
        out = {static_cast<int64_t>(0 - static_cast<uint64_t>(hdr.payload_offset)), hdr.payload_size, false};
        return 0;
    case 3:
        out = {hdr.payload_offset, hdr.payload_size, false};
        return 0;
    case QORIN_META_ALLOC_VERSION:
        out = {hdr.payload_offset, hdr.payload_space, (hdr.flags & QORIN_META_ALLOC_TRANSFORM_JOURNAL) != 0};
        return 0;
    default:
        // Leaves out untouched, so a caller may use it only after a 0.
        return -EPROTO;
    }
}
