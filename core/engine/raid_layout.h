// Where a drive group's blocks live on its members: geometry of RAID 0, 1, 10, 5 and 6, parity
// rotation (current and legacy layouts), and the way back from a member block to a group block.
// Pure code: host tests include it too.
//
// Units: group and member blocks of 4 KiB. With strip shift k (S = 2^k) and D data members a row
// holds D strips of S blocks; the engine's parity unit, a stripe, is member block s on every
// member (the row's blocks at the same offset within their strips).
#pragma once

#include "common/domain/raid_survival.h"
#include "core/wire/gpu_records.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr uint8_t DGM_RAID0 = 1;
inline constexpr uint8_t DGM_RAID1 = 2;
inline constexpr uint8_t DGM_RAID10 = 3;
inline constexpr uint8_t DGM_RAID5 = 4;
inline constexpr uint8_t DGM_RAID6 = 5;
inline constexpr unsigned RAID_MAX_MEMBERS = 32;
inline constexpr unsigned RAID_MAX_STRIP_SHIFT = 4;
inline constexpr unsigned STRIPES_PER_GROUP = 256;  // allocation grain of the legacy table, in allocator stripes

struct RaidGeom {
    uint8_t raid;
    uint8_t n;        // members (without a copyback destination)
    uint8_t D;        // data members
    uint8_t npar;     // parity members per stripe
    uint8_t k;        // strip shift
    uint64_t B;       // member data blocks
    uint64_t stripes;  // stripes of the group (RAID 10: the lower half of B)

    __host__ __device__ uint64_t S() const { return uint64_t{1} << k; }
    __host__ __device__ bool parity() const { return npar != 0; }
    __host__ __device__ bool mirrored() const { return raid == DGM_RAID1 || raid == DGM_RAID10; }
};

// The geometry of a group, or false when the mode, member count or strip shift is one the engine
// does not serve (the fixed constraints: RAID10 needs an even count, RAID5 three members, RAID6 four).
__host__ __device__ inline bool raid_geom_make(uint8_t raid, unsigned n, unsigned k, uint64_t nr_blks, RaidGeom* g) {
    *g = RaidGeom{};
    if (n == 0 || n > RAID_MAX_MEMBERS || k > RAID_MAX_STRIP_SHIFT) return false;
    g->raid = raid;
    g->n = static_cast<uint8_t>(n);
    g->k = static_cast<uint8_t>(k);
    switch (raid) {
    case DGM_RAID0: g->D = static_cast<uint8_t>(n); break;
    case DGM_RAID1: g->D = 1; break;
    case DGM_RAID10:
        if (n % 2 != 0) return false;
        g->D = static_cast<uint8_t>(n);
        break;
    case DGM_RAID5:
        if (n < 3) return false;
        g->D = static_cast<uint8_t>(n - 1);
        g->npar = 1;
        break;
    case DGM_RAID6:
        if (n < 4) return false;
        g->D = static_cast<uint8_t>(n - 2);
        g->npar = 2;
        break;
    default: return false;
    }
    g->stripes = nr_blks / g->D;
    g->B = raid == DGM_RAID10 ? 2 * g->stripes : g->stripes;
    return true;
}

// A group block's place in the layout: its stripe (member block, lower half for RAID 10), data
// position and row.
struct BlockLoc {
    uint64_t s;
    uint64_t r;
    unsigned j;
};

__host__ __device__ inline BlockLoc raid_locate(const RaidGeom& g, uint64_t gb) {
    if (g.raid == DGM_RAID1) return BlockLoc{gb, gb, 0};
    const uint64_t row = uint64_t{g.D} << g.k;
    const uint64_t r = gb / row;
    return BlockLoc{(r << g.k) + (gb & (g.S() - 1)), r, static_cast<unsigned>((gb >> g.k) % g.D)};
}

// The group block at data position j of stripe s.
__host__ __device__ inline uint64_t raid_group_block(const RaidGeom& g, uint64_t s, unsigned j) {
    if (g.raid == DGM_RAID1) return s;
    return (s >> g.k) * (uint64_t{g.D} << g.k) + (uint64_t{j} << g.k) + (s & (g.S() - 1));
}

// The legacy entry (entries ascending by sg_idx) whose stripe groups hold row r's first allocator
// stripe r S, or -1.
__host__ __device__ inline int raid_legacy_entry(const RaidGeom& g, uint64_t r, const LegacyOffsetEntry* lo,
                                                 uint32_t lo_nr) {
    const uint64_t group = (r << g.k) / STRIPES_PER_GROUP;
    uint32_t a = 0, b = lo_nr;
    while (a < b) {
        const uint32_t m = a + (b - a) / 2;
        if (lo[m].sg_end <= group)
            a = m + 1;
        else
            b = m;
    }
    return a < lo_nr && lo[a].sg_idx <= group && group < lo[a].sg_end ? static_cast<int>(a) : -1;
}

// The transformed boundary of a legacy entry: rows whose first stripe lies below it use the
// current rotation (0: none). A running transform moves it forward while others read it.
__host__ __device__ inline uint64_t raid_legacy_boundary(const LegacyOffsetEntry& e) {
    return gpu_load_volatile(&e.tf_off);
}

// Parity rotation of row r: r mod n, or (r + pq_off) mod n where a legacy entry covers the row's
// first allocator stripe r S and that stripe is not below the entry's transformed boundary.
__host__ __device__ inline unsigned raid_rotation(const RaidGeom& g, uint64_t r, const LegacyOffsetEntry* lo,
                                                  uint32_t lo_nr) {
    if (!g.parity()) return 0;
    const int a = raid_legacy_entry(g, r, lo, lo_nr);
    if (a >= 0) {
        const uint64_t tf = raid_legacy_boundary(lo[a]);
        if (!(tf != 0 && (r << g.k) < tf)) return static_cast<unsigned>((r + lo[a].pq_off) % g.n);
    }
    return static_cast<unsigned>(r % g.n);
}

// Member positions of a row with rotation x.
__host__ __device__ inline unsigned raid_p_member(const RaidGeom&, unsigned x) { return x; }
__host__ __device__ inline unsigned raid_q_member(const RaidGeom& g, unsigned x) { return (x + 1) % g.n; }
__host__ __device__ inline unsigned raid_data_member(const RaidGeom& g, unsigned x, unsigned j) {
    return g.parity() ? (x + g.npar + j) % g.n : j;
}
// RAID 10: the partner of member w holds its blocks in the upper half.
__host__ __device__ inline unsigned raid10_partner(const RaidGeom& g, unsigned w) { return g.n - 1u - w; }

// Whether the group still has every block with the members at positions `lost` out (the rule the
// daemon judges its members' losses by).
static_assert(DGM_RAID1 == raid_rule::MODE_RAID1 && DGM_RAID10 == raid_rule::MODE_RAID10, "the schema's modes");
__host__ __device__ inline bool raid_survives(const RaidGeom& g, uint32_t lost) {
    return raid_rule::survives(g.raid, g.n, g.npar, lost);
}

inline constexpr int ROLE_P = -1;
inline constexpr int ROLE_Q = -2;
// What member m holds in a row of rotation x: a data position, ROLE_P or ROLE_Q.
__host__ __device__ inline int raid_member_role(const RaidGeom& g, unsigned x, unsigned m) {
    if (!g.parity()) return static_cast<int>(m);
    if (m == x) return ROLE_P;
    if (g.npar == 2 && m == raid_q_member(g, x)) return ROLE_Q;
    return static_cast<int>((m + g.n - x - g.npar) % g.n);
}

// The way back: the group block that member m holds at member block mb, or false when that block
// holds parity or lies outside the data area. RAID 1: every member holds block mb.
__host__ __device__ inline bool raid_member_block_to_group(const RaidGeom& g, unsigned m, uint64_t mb,
                                                           const LegacyOffsetEntry* lo, uint32_t lo_nr,
                                                           uint64_t* gb) {
    if (m >= g.n || mb >= g.B) return false;
    if (g.raid == DGM_RAID1) {
        *gb = mb;
        return true;
    }
    unsigned pos = m;
    uint64_t s = mb;
    if (g.raid == DGM_RAID10 && mb >= g.stripes) {
        s = mb - g.stripes;
        pos = raid10_partner(g, m);
    }
    const int role = raid_member_role(g, raid_rotation(g, s >> g.k, lo, lo_nr), pos);
    if (role < 0) return false;
    *gb = raid_group_block(g, s, static_cast<unsigned>(role));
    return true;
}
