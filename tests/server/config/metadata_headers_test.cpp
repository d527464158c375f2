/*
 * Checks the on-disk layout of the metadata headers, their checksums and the place of an
 * allocation payload. `built_headers` fills the three current headers through their `init`
 * operations, and the first two tests examine them as raw bytes, so a shifted field shows even if
 * writer and reader agree with each other. The remaining tests cover the payload checksum, the
 * older allocation versions and the version 1 header. Checks that fail return negative error
 * numbers.
 */
#include "server/config/metadata_headers.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Block = std::vector<uint8_t>;

template <typename H>
Block bytes_of(const H& hdr) {
    const auto* p = reinterpret_cast<const uint8_t*>(&hdr);
    return Block(p, p + sizeof hdr);
}

uint64_t read_le(const Block& b, size_t at, size_t width) {
    uint64_t v = 0;
    // The byte is widened before the shift, since a promoted int could not be shifted by 32 or
    // more. Bytes 0x34, 0x12 give 0x1234. A width above 8 would not fit the result.
    for (size_t i = 0; i < width; ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

struct Built {
    const char* name;
    Block bytes;
};

// The three headers as their init operations build them, at a fixed fake time.
std::vector<Built> built_headers() {
    // Must exist before `config.init`, which stamps the current time into the header; the field
    // table expects the clock's start value there.
    FakeClock clock;
    qorin_meta_hdr_v2 meta;
    // The high half is passed first but stored second, at offset 48. All bytes differ, so a
    // swapped half or a wrong byte order is caught.
    meta.init(0x1112131415161718, 0x2122232425262728);
    qorin_meta_config_hdr config;
    config.init(9, 77, 1234, 0xAABBCCDD);
    qorin_meta_alloc_hdr alloc;
    // The negative offset checks that the sign survives in 64 bits, and 0xFF checks that just the
    // lowest bit of the flag is stored.
    alloc.init(5, -8192, 300, 0x12345678, 4096, 0xFF);
    return {{"meta", bytes_of(meta)}, {"config", bytes_of(config)}, {"alloc", bytes_of(alloc)}};
}

// Every named field at its offset with its width, computed from raw bytes; every other byte is 0
// and the word at 4092 is zlib's CRC-32 of the bytes before it.
TEST(MetadataHeaders, InitPlacesEveryFieldAndZeroesTheRest) {
    struct Field {
        const char* header;
        size_t offset;
        size_t width;
        uint64_t value;
    };
    const uint64_t now = FakeClock::START_WALL.count();
    const Field fields[] = {
        {"meta", 24, 8, 2},
        {"meta", 40, 8, 0x2122232425262728},  // uuid_low
        {"meta", 48, 8, 0x1112131415161718},  // uuid_high
        {"config", 16, 8, 9},
        {"config", 24, 8, 77},
        {"config", 32, 8, 8192},
        {"config", 40, 8, 1234},
        {"config", 48, 8, now},
        {"config", 4088, 4, 0xAABBCCDD},
        {"alloc", 16, 8, 4},
        {"alloc", 24, 8, 5},
        {"alloc", 32, 8, static_cast<uint64_t>(-8192)},
        {"alloc", 40, 8, 300},
        {"alloc", 56, 8, 4096},
        {"alloc", 64, 1, 1},  // only bit 0 of the flag is taken
        {"alloc", 4088, 4, 0x12345678},
    };
    for (auto& [name, bytes] : built_headers()) {
        SCOPED_TRACE(name);
        // Every field that has been checked is wiped in this copy, so whatever remains nonzero at
        // the end is a byte that the table does not account for.
        Block rest = bytes;
        EXPECT_EQ(std::memcmp(bytes.data(), "QorinWare Magic\0", 16), 0);
        std::memset(rest.data(), 0, 16);
        for (const auto& f : fields) {
            if (std::string(f.header) != name) continue;
            EXPECT_EQ(read_le(bytes, f.offset, f.width), f.value) << "offset " << f.offset;
            std::memset(rest.data() + f.offset, 0, f.width);
        }
        // The checksum starts from zlib's initial value 0 and also covers the payload checksum at
        // 4088, so it has to be computed after all other fields are set.
        EXPECT_EQ(read_le(bytes, 4092, 4), crc32(0, bytes.data(), 4092));
        std::memset(rest.data() + 4092, 0, 4);
        EXPECT_EQ(rest, Block(4096, 0)) << "an unnamed byte is not zero";
    }
}

// Any byte of 0..4091 changed, the magic and the payload_crc word included, fails the checksum.
TEST(MetadataHeaders, AnyChangedByteFailsTheChecksumAndAWipedHeaderHasNoMagic) {
    for (auto& [name, bytes] : built_headers()) {
        SCOPED_TRACE(name);
        qorin_meta_config_hdr hdr;  // the checks look only at the common words
        std::memcpy(&hdr, bytes.data(), 4096);
        EXPECT_TRUE(qorin_meta_has_magic(hdr));
        EXPECT_EQ(qorin_meta_check_crc(hdr), 0);
        int failures = 0;
        for (size_t i = 0; i < 4092; ++i) {
            auto* raw = reinterpret_cast<uint8_t*>(&hdr);
            // Flips a single bit, which CRC-32 always detects. The same XOR after the check
            // restores the byte, so each round tests one changed byte alone.
            raw[i] ^= 0x20;
            failures += qorin_meta_check_crc(hdr) == -74;
            raw[i] ^= 0x20;
        }
        EXPECT_EQ(failures, 4092);
        std::memset(&hdr, 0, sizeof hdr);
        EXPECT_FALSE(qorin_meta_has_magic(hdr));
    }
    // The magic compares all 16 bytes, its NUL included.
    qorin_meta_hdr_v2 meta;
    meta.init(1, 2);
    meta.magic[15] = '!';
    EXPECT_FALSE(qorin_meta_has_magic(meta));
}

TEST(MetadataHeaders, PayloadChecksum) {
    const std::string payload = "serialized configuration";
    qorin_meta_config_hdr hdr;
    hdr.init(9, 1, payload.size(), qorin_meta_crc(payload.data(), payload.size()));
    EXPECT_EQ(qorin_meta_check_payload(hdr, payload), 0);
    std::string changed = payload;
    changed[3] ^= 1;
    EXPECT_EQ(qorin_meta_check_payload(hdr, changed), -74);
    // One byte shorter than the 24 recorded in the header; it gives the same error as changed
    // content of the right length.
    EXPECT_EQ(qorin_meta_check_payload(hdr, payload.substr(1)), -74);
}

// Where a reader finds an allocation record's payload, by header version.
TEST(MetadataHeaders, AllocationPayloadPlaceOfEveryVersion) {
    struct Case {
        uint64_t version;
        int64_t stored_offset;
        int slot;
        int rc;
        int64_t offset;
        uint64_t space;
        bool journal;
    };
    // In version 1 the two slots adjoin: 0x202000 + 0x1EFF000 is 0x2101000. Version 2 stores a
    // positive distance, which is negated to the form that later versions store directly. Versions
    // 2 and 3 have only the payload's own 300 bytes as space, while version 4 takes the separately
    // recorded 4096.
    const Case cases[] = {
        {1, 12345, 0, 0, 0x202000, 0x1EFF000, false},   // fixed places, the stored offset means nothing
        {1, 12345, 1, 0, 0x2101000, 0x1EFF000, false},
        {2, 0x10000, 0, 0, -0x10000, 300, false},       // a positive distance below S
        {3, -0x10000, 1, 0, -0x10000, 300, false},
        {4, -0x10000, 1, 0, -0x10000, 4096, true},
        {5, -0x10000, 0, -EPROTO, 0, 0, false},
        {0, -0x10000, 0, -EPROTO, 0, 0, false},
    };
    for (const auto& c : cases) {
        qorin_meta_alloc_hdr hdr;
        hdr.init(1, c.stored_offset, 300, 0, 4096, 1);
        // `init` has already sealed the header as version 4, so its checksum no longer matches
        // after this. The placement does not check it; a caller has to do that first.
        hdr.version = c.version;
        if (c.version == 2) hdr.legacy_marker = 1;
        qorin_meta_alloc_place place{};
        EXPECT_EQ(qorin_meta_alloc_payload_place(hdr, c.slot, place), c.rc) << c.version;
        // After an error the place is not examined, so nothing may be read from it.
        if (c.rc != 0) continue;
        EXPECT_EQ(place.payload_offset, c.offset) << c.version;
        EXPECT_EQ(place.payload_space, c.space) << c.version;
        EXPECT_EQ(place.transform_journal, c.journal) << c.version;
    }
}

TEST(MetadataHeaders, AllocationHeaderFlagsAndLegacyWord) {
    qorin_meta_alloc_hdr hdr;
    // The header is not cleared beforehand, so `init` itself must zero the legacy word.
    hdr.init(9, -4096, 1, 0, 4096, 0);
    EXPECT_EQ(hdr.flags, 0);
    EXPECT_EQ(hdr.legacy_marker, 0u);
    EXPECT_LT(hdr.payload_offset, 0);
}

TEST(MetadataHeaders, VersionOneHeaderChecksumCoversItsFirst64Bytes) {
    qorin_meta_hdr_v1 v1;
    std::memset(&v1, 0, sizeof v1);
    std::memcpy(v1.magic, QORIN_META_MAGIC, 16);
    v1.version = 1;
    v1.uuid_low = 7;
    v1.uuid_high = 8;
    // Computed last, since it covers the fields assigned above; the 64 bytes end before the
    // reserved area changed below.
    v1.crc = crc32(0, reinterpret_cast<const Bytef*>(&v1), 64);
    EXPECT_EQ(v1.check_crc(), 0);
    v1.reserved3[100] = 1;  // beyond the checksum's reach
    EXPECT_EQ(v1.check_crc(), 0);
    // This field lies within the first 64 bytes, so the old checksum must now fail.
    v1.uuid_high = 9;
    EXPECT_EQ(v1.check_crc(), -74);
}

}  // namespace
