// The drive-group journal on the member drives as the GPU engine writes it and the replay reads it:
// where each slot's logged data and metadata block lie, and the two layouts of the 4 KiB metadata
// block (version 2, and version 1 without the transform position). Every field is little-endian
// and comes from a drive: the replay trusts none of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "journal records are read in place");

namespace dgjournal {

// Slots: one per logged RAID command.
inline constexpr uint32_t MAIN_SLOTS = 4096;           // main journal: slots 0 .. 4095
inline constexpr uint32_t REBUILD_FIRST_SLOT = 4096;   // rebuild journal: slots 4096 .. 4127
inline constexpr uint32_t REBUILD_SLOTS = 32;
inline constexpr uint32_t TRANSFORM_SLOT = 4128;       // the transform block
inline constexpr uint32_t BATCH_SLOTS = 32;            // metadata blocks read at once
inline constexpr uint32_t MAX_MEMBERS = 32;            // entries, masks and per-member arrays
inline constexpr uint32_t SLOT_BLOCKS = 32;            // logged data per member and slot, 4 KiB blocks

inline constexpr uint64_t BLOCK_BYTES = 4096;
inline constexpr uint64_t SLOT_DATA_BYTES = SLOT_BLOCKS * BLOCK_BYTES;  // 0x20000
inline constexpr uint64_t BUFFER_BYTES = BATCH_SLOTS * BLOCK_BYTES;     // one batch, or one slot's data

// Main journal, from the group's journal offset: 4128 data slots, then 4128 metadata blocks.
inline constexpr uint64_t MAIN_META_OFFSET = 0x20400000;
inline constexpr uint64_t MAIN_AREA_BYTES = 0x21420000;
inline constexpr uint64_t MAIN_AREA_BLOCKS = MAIN_AREA_BYTES / BLOCK_BYTES;  // 136224
// Rebuild journal and transform block, from the member's transform-journal offset.
inline constexpr uint64_t REBUILD_META_OFFSET = 0x400000;
inline constexpr uint64_t TRANSFORM_BLOCK_OFFSET = 0x420000;
inline constexpr uint64_t REBUILD_AREA_BYTES = 0x421000;

static_assert(MAIN_META_OFFSET == (MAIN_SLOTS + REBUILD_SLOTS) * SLOT_DATA_BYTES);
static_assert(MAIN_AREA_BYTES == MAIN_META_OFFSET + (MAIN_SLOTS + REBUILD_SLOTS) * BLOCK_BYTES);
static_assert(REBUILD_META_OFFSET == REBUILD_SLOTS * SLOT_DATA_BYTES);
static_assert(TRANSFORM_BLOCK_OFFSET == REBUILD_META_OFFSET + REBUILD_SLOTS * BLOCK_BYTES);
static_assert(REBUILD_AREA_BYTES == TRANSFORM_BLOCK_OFFSET + BLOCK_BYTES);

inline constexpr char SIGNATURE[] = "Qorin Journal";
inline constexpr uint8_t OP_TRANSFORM_EXEMPT = 2;  // rebuild-journal entries outside the transform range check
inline constexpr uint8_t OP_DSM = 9;               // deallocation (Dataset Management)
inline constexpr uint8_t NO_PIDX = 0xFF;
inline constexpr size_t CMD_FIELDS_BYTES = 160;    // `slba` through `vd_base_lba`

// Byte offsets on a member of slot `slot`'s metadata block and logged data. `journal_offset` is the
// group's main journal, `tj_offset` the member's transform-journal area; a slot below 4096 lies in
// the first, any other in the second.
inline uint64_t meta_offset(uint64_t journal_offset, uint64_t tj_offset, uint32_t slot) {
    if (slot < MAIN_SLOTS) return journal_offset + MAIN_META_OFFSET + uint64_t{slot} * BLOCK_BYTES;
    return tj_offset + REBUILD_META_OFFSET + uint64_t{slot - REBUILD_FIRST_SLOT} * BLOCK_BYTES;
}
inline uint64_t data_offset(uint64_t journal_offset, uint64_t tj_offset, uint32_t slot) {
    if (slot < MAIN_SLOTS) return journal_offset + uint64_t{slot} * SLOT_DATA_BYTES;
    return tj_offset + uint64_t{slot - REBUILD_FIRST_SLOT} * SLOT_DATA_BYTES;
}

}  // namespace dgjournal

#pragma pack(push, 1)

// Version 2.
struct JournalMeta {
    static constexpr uint64_t VERSION = 2;
    char signature[16];
    uint64_t ver;
    uint32_t failed_pd_mask;
    uint32_t incomplete_pd_mask;
    uint64_t transform_pos;  // the transform block only
    uint64_t reserved0;
    uint64_t slba;
    uint8_t pd_lba_off[32];
    uint8_t pd_nlb[32];  // with `large_dsm`: its first four bytes are one u32 count for every member
    uint8_t pd_idx[32];
    uint32_t pdnr;
    uint32_t ParityMsk;
    uint8_t pd_csum[32];
    uint8_t op;
    uint8_t s0_pidx;
    uint8_t sl_pidx;
    uint8_t large_dsm;
    uint32_t uncor_mask;
    uint64_t vd_base_lba;
    uint8_t reserved1[4096 - 208];
};

// Version 1: version 2 without `transform_pos` and its reserved word.
struct JournalMetaV1 {
    static constexpr uint64_t VERSION = 1;
    char signature[16];
    uint64_t ver;
    uint32_t failed_pd_mask;
    uint32_t incomplete_pd_mask;
    uint64_t slba;
    uint8_t pd_lba_off[32];
    uint8_t pd_nlb[32];
    uint8_t pd_idx[32];
    uint32_t pdnr;
    uint32_t ParityMsk;
    uint8_t pd_csum[32];
    uint8_t op;
    uint8_t s0_pidx;
    uint8_t sl_pidx;
    uint8_t large_dsm;
    uint32_t uncor_mask;
    uint64_t vd_base_lba;
    uint8_t reserved1[4096 - 192];
};

#pragma pack(pop)

static_assert(sizeof(JournalMeta) == 4096 && sizeof(JournalMetaV1) == 4096);
static_assert(offsetof(JournalMeta, signature) == 0 && offsetof(JournalMeta, ver) == 16);
static_assert(offsetof(JournalMeta, failed_pd_mask) == 24 && offsetof(JournalMeta, incomplete_pd_mask) == 28);
static_assert(offsetof(JournalMeta, transform_pos) == 32 && offsetof(JournalMeta, reserved0) == 40);
static_assert(offsetof(JournalMeta, slba) == 48 && offsetof(JournalMeta, pd_lba_off) == 56);
static_assert(offsetof(JournalMeta, pd_nlb) == 88 && offsetof(JournalMeta, pd_idx) == 120);
static_assert(offsetof(JournalMeta, pdnr) == 152 && offsetof(JournalMeta, ParityMsk) == 156);
static_assert(offsetof(JournalMeta, pd_csum) == 160 && offsetof(JournalMeta, op) == 192);
static_assert(offsetof(JournalMeta, s0_pidx) == 193 && offsetof(JournalMeta, sl_pidx) == 194);
static_assert(offsetof(JournalMeta, large_dsm) == 195 && offsetof(JournalMeta, uncor_mask) == 196);
static_assert(offsetof(JournalMeta, vd_base_lba) == 200 && offsetof(JournalMeta, reserved1) == 208);
static_assert(offsetof(JournalMetaV1, signature) == 0 && offsetof(JournalMetaV1, ver) == 16);
static_assert(offsetof(JournalMetaV1, failed_pd_mask) == 24 && offsetof(JournalMetaV1, incomplete_pd_mask) == 28);
static_assert(offsetof(JournalMetaV1, slba) == 32 && offsetof(JournalMetaV1, pd_lba_off) == 40);
static_assert(offsetof(JournalMetaV1, pd_nlb) == 72 && offsetof(JournalMetaV1, pd_idx) == 104);
static_assert(offsetof(JournalMetaV1, pdnr) == 136 && offsetof(JournalMetaV1, ParityMsk) == 140);
static_assert(offsetof(JournalMetaV1, pd_csum) == 144 && offsetof(JournalMetaV1, op) == 176);
static_assert(offsetof(JournalMetaV1, s0_pidx) == 177 && offsetof(JournalMetaV1, sl_pidx) == 178);
static_assert(offsetof(JournalMetaV1, large_dsm) == 179 && offsetof(JournalMetaV1, uncor_mask) == 180);
static_assert(offsetof(JournalMetaV1, vd_base_lba) == 184 && offsetof(JournalMetaV1, reserved1) == 192);
static_assert(offsetof(JournalMeta, reserved1) - offsetof(JournalMeta, slba) == dgjournal::CMD_FIELDS_BYTES);
static_assert(offsetof(JournalMetaV1, reserved1) - offsetof(JournalMetaV1, slba) == dgjournal::CMD_FIELDS_BYTES);

namespace dgjournal {

// The block carries the signature: its first bytes, read as a NUL-terminated string, are the text.
inline bool has_signature(const void* block) {
    return std::memcmp(block, SIGNATURE, sizeof(SIGNATURE)) == 0;
}

// The command fields of a block, as the copy-set check compares them.
template <typename Meta>
const uint8_t* command_fields(const Meta& meta) {
    return reinterpret_cast<const uint8_t*>(&meta) + offsetof(Meta, slba);
}

// The one block count of a `large_dsm` entry.
template <typename Meta>
uint32_t large_dsm_nlb(const Meta& meta) {
    uint32_t nlb = 0;
    std::memcpy(&nlb, meta.pd_nlb, sizeof(nlb));
    return nlb;
}

}  // namespace dgjournal
