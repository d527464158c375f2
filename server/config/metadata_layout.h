// Where each metadata record lies on a drive. The metadata area is the 64 MiB that follow the
// drive's usable size; every offset here counts in bytes from its start S = nr_sects x 512.
#pragma once

#include <cstdint>

inline constexpr uint64_t QORIN_META_HDR_SIZE = 4096;  // every header is one 4 KiB block
inline constexpr uint64_t QORIN_META_AREA_SIZE = 64ull << 20;

// The metadata header (qorin_meta_hdr_v2) and the configuration copy: its header, then its payload.
inline constexpr uint64_t QORIN_META_HDR_OFFSET = 0;
inline constexpr uint64_t QORIN_META_CONFIG_HDR_OFFSET = 4096;
inline constexpr uint64_t QORIN_META_CONFIG_PAYLOAD_OFFSET = 8192;
inline constexpr uint64_t QORIN_META_CONFIG_PAYLOAD_SPACE = (2ull << 20) - 8192;

// The range S .. S + 2 MiB holds the headers and the configuration copy; LBA alerts there are ours.
inline constexpr uint64_t QORIN_META_CONFIG_RANGE_SIZE = 2ull << 20;

// The two allocation-record header slots. Records written now keep their payload below S.
inline constexpr uint64_t QORIN_META_ALLOC_HDR_OFFSET[2] = {2ull << 20, (2ull << 20) + 4096};

// Version-1 allocation headers kept their payloads at fixed places inside the area.
inline constexpr uint64_t QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[2] = {0x202000, 0x2101000};
inline constexpr uint64_t QORIN_META_ALLOC_V1_PAYLOAD_SPACE = 0x1EFF000;

// The drive group's transform journal, at the end of the area.
inline constexpr uint64_t QORIN_META_TRANSFORM_JOURNAL_OFFSET = 0x3BDF000;
inline constexpr uint64_t QORIN_META_TRANSFORM_JOURNAL_SIZE = 0x421000;

// The byte address of the metadata start of a drive whose usable size is `nr_sects` 512-byte sectors.
constexpr uint64_t qorin_meta_start(uint64_t nr_sects) { return nr_sects * 512; }

static_assert(QORIN_META_CONFIG_PAYLOAD_OFFSET + QORIN_META_CONFIG_PAYLOAD_SPACE == QORIN_META_ALLOC_HDR_OFFSET[0]);
static_assert(QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[0] + QORIN_META_ALLOC_V1_PAYLOAD_SPACE ==
              QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[1]);
static_assert(QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[1] + QORIN_META_ALLOC_V1_PAYLOAD_SPACE == QORIN_META_AREA_SIZE);
static_assert(QORIN_META_TRANSFORM_JOURNAL_OFFSET + QORIN_META_TRANSFORM_JOURNAL_SIZE == QORIN_META_AREA_SIZE);
