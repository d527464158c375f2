// The drive-group journal as the engine writes it on each member: where a slot's logged data and
// metadata block lie, the 4-KiB metadata block (version 2), a slot's copy set and check bytes.
// The management daemon's replay reads exactly this format. Pure code: host tests include it too.
#pragma once

#include "core/engine/le_bytes.h"

#include <cstdint>

// Slots: one per RCMD. Main journal 0..4095, rebuild journal 4096..4127, transform block 4128.
inline constexpr uint32_t JRNL_MAIN_SLOTS = 4096;
inline constexpr uint32_t JRNL_REBUILD_FIRST = 4096;
inline constexpr uint32_t JRNL_REBUILD_SLOTS = 32;
inline constexpr uint32_t JRNL_TRANSFORM_SLOT = 4128;
inline constexpr uint32_t JRNL_BLOCK_BYTES = 4096;
inline constexpr uint32_t JRNL_SLOT_BLOCKS = 32;  // 128 KiB of logged data per member and slot
// Member 4-KiB blocks from the start of each area.
inline constexpr uint64_t JRNL_MAIN_META = 0x20400;
inline constexpr uint64_t JRNL_MAIN_AREA_BLOCKS = 0x21420;
inline constexpr uint64_t JRNL_REBUILD_META = 0x400;
inline constexpr uint64_t JRNL_TRANSFORM_BLOCK = 0x420;
inline constexpr uint64_t JRNL_REBUILD_AREA_BLOCKS = 0x421;

inline constexpr uint64_t JRNL_VERSION = 2;
inline constexpr uint8_t JRNL_OP_WRITE = 0x01;
inline constexpr uint8_t JRNL_OP_EXEMPT = 0x02;  // rebuild-journal entries outside a transform's range check
inline constexpr uint8_t JRNL_OP_DSM = 0x09;
inline constexpr uint8_t JRNL_NO_PIDX = 0xff;
inline constexpr unsigned JRNL_MEMBERS = 32;

// Byte offsets inside the metadata block (version 2).
inline constexpr unsigned JM_SIGNATURE = 0;
inline constexpr unsigned JM_VER = 16;
inline constexpr unsigned JM_FAILED = 24;
inline constexpr unsigned JM_INCOMPLETE = 28;
inline constexpr unsigned JM_TRANSFORM_POS = 32;
inline constexpr unsigned JM_SLBA = 48;  // the command fields run from here to JM_CMD_END
inline constexpr unsigned JM_PD_LBA_OFF = 56;
inline constexpr unsigned JM_PD_NLB = 88;
inline constexpr unsigned JM_PD_IDX = 120;
inline constexpr unsigned JM_PDNR = 152;
inline constexpr unsigned JM_PARITY_MSK = 156;
inline constexpr unsigned JM_PD_CSUM = 160;
inline constexpr unsigned JM_OP = 192;
inline constexpr unsigned JM_S0_PIDX = 193;
inline constexpr unsigned JM_SL_PIDX = 194;
inline constexpr unsigned JM_LARGE_DSM = 195;
inline constexpr unsigned JM_UNCOR_MASK = 196;
inline constexpr unsigned JM_VD_BASE_LBA = 200;
inline constexpr unsigned JM_CMD_END = 208;

// The signature, "Qorin Journal" with its NUL (14 bytes), one character at a time (device code
// cannot reach a host array).
__host__ __device__ constexpr char jrnl_signature(unsigned i) { return "Qorin Journal"[i]; }

// The command fields of one entry. `pd_*` arrays are indexed by member, `pd_idx` by entry.
struct JournalEntry {
    uint64_t slba = 0;  // base member block
    uint8_t pd_lba_off[JRNL_MEMBERS] = {};
    uint8_t pd_nlb[JRNL_MEMBERS] = {};
    uint8_t pd_idx[JRNL_MEMBERS] = {};
    uint32_t pdnr = 0;
    uint32_t parity_msk = 0;
    uint8_t pd_csum[JRNL_MEMBERS] = {};
    uint8_t op = JRNL_OP_WRITE;
    uint8_t s0_pidx = JRNL_NO_PIDX;
    uint8_t sl_pidx = JRNL_NO_PIDX;
    uint8_t large_dsm = 0;
    uint32_t large_nlb = 0;  // with large_dsm: the one block count of every member
    uint32_t uncor_mask = 0;
    uint64_t vd_base_lba = 0;
};

// Member block of slot i's metadata, and of its first logged block, in an area starting at
// member block `area` (main journal: journal_lba_off; rebuild slots: the member's pd_tj_lba_off).
__host__ __device__ inline uint64_t jrnl_meta_block(uint64_t area, uint32_t slot) {
    if (slot == JRNL_TRANSFORM_SLOT) return area + JRNL_TRANSFORM_BLOCK;
    if (slot >= JRNL_REBUILD_FIRST) return area + JRNL_REBUILD_META + (slot - JRNL_REBUILD_FIRST);
    return area + JRNL_MAIN_META + slot;
}
__host__ __device__ inline uint64_t jrnl_data_block(uint64_t area, uint32_t slot) {
    const uint64_t k = slot >= JRNL_REBUILD_FIRST ? slot - JRNL_REBUILD_FIRST : slot;
    return area + k * JRNL_SLOT_BLOCKS;
}

// Members that must all hold the slot's metadata block: P + 1 of them from (P + slba) mod n for
// main slots, members 0..P for rebuild slots.
__host__ __device__ inline uint32_t jrnl_copy_set(uint32_t slot, uint64_t slba, unsigned n, unsigned npar) {
    uint32_t m = 0;
    for (unsigned i = 0; i <= npar && i < n; ++i) {
        const unsigned pos = slot >= JRNL_REBUILD_FIRST ? i : static_cast<unsigned>((npar + slba + i) % n);
        m |= 1u << pos;
    }
    return m;
}

// The check byte of a member's logged data: the XOR of its first four bytes.
__host__ __device__ inline uint8_t jrnl_csum(const uint8_t* data) {
    return static_cast<uint8_t>(data[0] ^ data[1] ^ data[2] ^ data[3]);
}

// Fills a whole metadata block: signature, version, masks and the entry's command fields.
__host__ __device__ inline void jrnl_meta_fill(uint8_t* blk, const JournalEntry& e, uint32_t failed_mask,
                                               uint32_t incomplete_mask) {
    for (unsigned i = 0; i < JRNL_BLOCK_BYTES; ++i) blk[i] = 0;
    for (unsigned i = 0; jrnl_signature(i) != 0; ++i) blk[JM_SIGNATURE + i] = static_cast<uint8_t>(jrnl_signature(i));
    le_put<uint64_t>(blk + JM_VER, JRNL_VERSION);
    le_put<uint32_t>(blk + JM_FAILED, failed_mask);
    le_put<uint32_t>(blk + JM_INCOMPLETE, incomplete_mask);
    le_put<uint64_t>(blk + JM_SLBA, e.slba);
    for (unsigned m = 0; m < JRNL_MEMBERS; ++m) {
        blk[JM_PD_LBA_OFF + m] = e.pd_lba_off[m];
        blk[JM_PD_NLB + m] = e.pd_nlb[m];
        blk[JM_PD_IDX + m] = e.pd_idx[m];
        blk[JM_PD_CSUM + m] = e.pd_csum[m];
    }
    if (e.large_dsm) le_put<uint32_t>(blk + JM_PD_NLB, e.large_nlb);
    le_put<uint32_t>(blk + JM_PDNR, e.pdnr);
    le_put<uint32_t>(blk + JM_PARITY_MSK, e.parity_msk);
    blk[JM_OP] = e.op;
    blk[JM_S0_PIDX] = e.s0_pidx;
    blk[JM_SL_PIDX] = e.sl_pidx;
    blk[JM_LARGE_DSM] = e.large_dsm;
    le_put<uint32_t>(blk + JM_UNCOR_MASK, e.uncor_mask);
    le_put<uint64_t>(blk + JM_VD_BASE_LBA, e.vd_base_lba);
}

// The transform block: signature and the position the relocation reached.
__host__ __device__ inline void jrnl_transform_fill(uint8_t* blk, uint64_t pos) {
    for (unsigned i = 0; i < JRNL_BLOCK_BYTES; ++i) blk[i] = 0;
    for (unsigned i = 0; jrnl_signature(i) != 0; ++i) blk[JM_SIGNATURE + i] = static_cast<uint8_t>(jrnl_signature(i));
    le_put<uint64_t>(blk + JM_VER, JRNL_VERSION);
    le_put<uint64_t>(blk + JM_TRANSFORM_POS, pos);
}

// A deallocation entry covers consecutive strip rows (a row: member blocks row S .. row S + S - 1
// of every member). Per row: its first parity member (Q, when there is one, is the next member),
// the members whose strip gets new parity and those whose strip is deallocated.
struct JrnlDsmRow {
    uint64_t row;
    uint8_t pidx;
    uint32_t wr;
    uint32_t dz;
};

// The entry of rows[0, nr) as the replay applies it: per member one run of whole strips, the
// parity members of the first row (`s0_pidx`) write the run's first strip from the logged data,
// those of the last row (`sl_pidx`, set only for two rows or more) its last strip, everything else
// is deallocated. False when the replay would not do exactly what the rows do (a member written in
// an inner row or left out of one, a run longer than a slot). `op`, counts and flags only: the
// caller adds the check bytes.
__host__ __device__ inline bool jrnl_dsm_entry(const JrnlDsmRow* rows, unsigned nr, unsigned n, unsigned npar,
                                               unsigned S, JournalEntry* e) {
    *e = JournalEntry{};
    e->op = JRNL_OP_DSM;
    if (nr == 0 || n > JRNL_MEMBERS) return false;
    for (unsigned i = 1; i < nr; ++i)
        if (rows[i].row != rows[0].row + i) return false;
    e->s0_pidx = rows[0].wr != 0 ? rows[0].pidx : JRNL_NO_PIDX;
    e->sl_pidx = nr > 1 && rows[nr - 1].wr != 0 ? rows[nr - 1].pidx : JRNL_NO_PIDX;
    auto parity_of = [&](uint8_t pidx, unsigned m) {
        return pidx != JRNL_NO_PIDX && (m == pidx || (npar > 1 && m == (pidx + 1u) % n));
    };
    unsigned base = nr;
    for (unsigned m = 0; m < n; ++m) {
        const uint32_t b = 1u << m;
        unsigned i0 = nr, i1 = 0;
        for (unsigned i = 0; i < nr; ++i)
            if ((rows[i].wr | rows[i].dz) & b) {
                if (i0 == nr) i0 = i;
                i1 = i;
            }
        if (i0 == nr) continue;
        for (unsigned i = i0; i <= i1; ++i) {
            if (!((rows[i].wr | rows[i].dz) & b)) return false;  // a gap in the run
            const bool first = i == 0 && i == i0, last = nr > 1 && i == nr - 1 && i == i1;
            if ((rows[i].wr & b) && !first && !last) return false;
        }
        const bool first_written = i0 == 0 && (rows[0].wr & b);
        const bool last_written = nr > 1 && i1 == nr - 1 && (rows[nr - 1].wr & b);
        if (parity_of(e->s0_pidx, m) != first_written || parity_of(e->sl_pidx, m) != last_written) return false;
        if ((i1 - i0 + 1) * S > JRNL_SLOT_BLOCKS) return false;
        e->pd_nlb[m] = static_cast<uint8_t>((i1 - i0 + 1) * S);
        e->pd_lba_off[m] = static_cast<uint8_t>(i0);  // rows for now: made blocks below
        e->pd_idx[e->pdnr++] = static_cast<uint8_t>(m);
        if (i0 < base) base = i0;
    }
    if (e->pdnr == 0) return false;
    e->slba = (rows[0].row + base) * S;
    for (unsigned j = 0; j < e->pdnr; ++j) {
        const unsigned m = e->pd_idx[j];
        e->pd_lba_off[m] = static_cast<uint8_t>((e->pd_lba_off[m] - base) * S);
    }
    return true;
}

// A deallocation of whole rows on every member listed: no logged data, one count for all.
__host__ __device__ inline void jrnl_large_dsm_entry(uint64_t slba, uint32_t nlb, uint32_t members, JournalEntry* e) {
    *e = JournalEntry{};
    e->op = JRNL_OP_DSM;
    e->large_dsm = 1;
    e->large_nlb = nlb;
    e->slba = slba;
    for (unsigned m = 0; m < JRNL_MEMBERS; ++m)
        if (members & (1u << m)) e->pd_idx[e->pdnr++] = static_cast<uint8_t>(m);
}

// True when the block carries the signature (as the replay reads it: a NUL-terminated string).
__host__ __device__ inline bool jrnl_signed(const uint8_t* blk) {
    unsigned i = 0;
    for (; jrnl_signature(i) != 0; ++i)
        if (blk[i] != static_cast<uint8_t>(jrnl_signature(i))) return false;
    return blk[i] == 0;
}
