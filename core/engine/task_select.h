// Which background task a launch runs: one per controller, chosen from the active groups' maps
// (rebuild before zeroing before initialisation and resync before copyback before transform
// before consistency check, ties to the lowest group), with its report type, listed members, start
// and end positions (sectors). Pure code: host tests include it too.
#pragma once

#include "core/engine/raid_layout.h"
#include "core/wire/qorin_ipc.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

// Report type bits (rebuild_info.rebuild_type).
inline constexpr uint16_t RBT_REBUILD = 1;
inline constexpr uint16_t RBT_RESYNC = 2;
inline constexpr uint16_t RBT_INIT = 4;
inline constexpr uint16_t RBT_ZERO = 8;
inline constexpr uint16_t RBT_CC = 16;
inline constexpr uint16_t RBT_COPYBACK = 32;
inline constexpr uint16_t RBT_TRANSFORM = 64;

inline constexpr uint16_t TT_LEGACY_VD_MAP = 1;  // transform_type: a VD left in the legacy rotation

// Group states as the host writes them.
inline constexpr uint8_t DGS_OPTIMAL = 2;
inline constexpr uint8_t DGS_PARTIALLY_DEGRADED = 4;
inline constexpr uint8_t DGS_RECOVERY = 5;
inline constexpr uint8_t DGS_INIT = 7;
inline constexpr uint8_t DGS_RESYNC = 8;

inline constexpr uint8_t PDS_MEMBER_REBUILD = 5;
inline constexpr unsigned TASK_MAX_UNITS = 32;  // the rebuild-journal RCMD slots

enum TaskKind : uint8_t { TK_NONE = 0, TK_REBUILD, TK_ZERO, TK_SYNC, TK_COPYBACK, TK_TRANSFORM, TK_CC };

struct TaskPlan {
    uint8_t kind;
    uint8_t dg;
    uint8_t cc_policy;
    uint8_t units;      // background commands in flight at once
    uint16_t rbt;
    uint16_t vd_id;
    uint32_t listed;    // member positions reported (REBUILD members, or the copyback destination)
    uint64_t start;     // sectors
    uint64_t end;       // sectors
};

// The end of a sync-class pass over group `m` (integer division first); RAID 10 halves it for
// passes that copy each lower half onto its partner's upper half.
__host__ __device__ inline uint64_t task_sync_end(const DriveGroupMap& m, bool halve_raid10) {
    const uint64_t b = m.nr_blks, n = m.backend_nr;
    switch (m.raid_type) {
    case DGM_RAID0: return (b / n) * 8;
    case DGM_RAID1: return b * 8;
    case DGM_RAID10: return halve_raid10 ? ((2 * b) / n) * 8 / 2 : ((2 * b) / n) * 8;
    case DGM_RAID5: return (b / (n - 1)) * 8;
    case DGM_RAID6: return (b / (n - 2)) * 8;
    default: return 0;
    }
}

__host__ __device__ inline uint8_t task_speed(uint8_t rebuild_speed) {
    if (rebuild_speed == 0) return 4;
    return rebuild_speed > TASK_MAX_UNITS ? TASK_MAX_UNITS : rebuild_speed;
}

// The task group `m` asks for and its priority (lower first); false when it asks for none.
// `tf_ns`: the namespace table entry (direct form) of the VD the group transforms, null when the
// engine cannot transform it in this launch.
__host__ __device__ inline bool task_of_group(const DriveGroupMap& m, const uint64_t* pd_rebuild_pos, unsigned dg,
                                              const NSRangeList* tf_ns, TaskPlan* t, unsigned* prio) {
    RaidGeom g;
    const bool copyback = m.copyback_src_dg_pdidx != DGMAP_NO_COPYBACK;
    if (m.backend_nr == 0 || !raid_geom_make(m.raid_type, m.backend_nr, m.strip_shift, m.nr_blks, &g)) return false;
    if (copyback && (m.copyback_src_dg_pdidx >= m.backend_nr || m.backend_nr >= RAID_MAX_MEMBERS)) return false;
    *t = TaskPlan{};
    t->dg = static_cast<uint8_t>(dg);
    t->units = task_speed(m.rebuild_speed);
    const uint64_t member_end = g.B * 8;
    // A member's restart point; all ones means nothing rebuilt yet.
    auto member_pos = [&](unsigned p) {
        const unsigned inst = m.pds[p].instance_id;
        const uint64_t v = inst < QORIN_IPC_PD_INSTANCES ? pd_rebuild_pos[inst] : ~uint64_t{0};
        return v == ~uint64_t{0} ? uint64_t{0} : v;
    };
    uint32_t rebuilding = 0;
    uint64_t rebuild_start = ~uint64_t{0};
    for (unsigned p = 0; p < m.backend_nr; ++p)
        if (m.pds[p].state == PDS_MEMBER_REBUILD) {
            rebuilding |= 1u << p;
            const uint64_t pos = member_pos(p);
            rebuild_start = pos < rebuild_start ? pos : rebuild_start;
        }
    if (m.state == DGS_RECOVERY && rebuilding != 0) {
        *prio = 0;
        t->kind = TK_REBUILD;
        t->rbt = RBT_REBUILD;
        t->listed = rebuilding;
        t->start = rebuild_start;
        t->end = member_end;
    } else if (m.state == DGS_INIT && (m.flags & DGMAP_ZERO_INIT)) {
        // INIT as well as ZERO: the host finishes the initialisation only for INIT or RESYNC reports.
        *prio = 1;
        t->kind = TK_ZERO;
        t->rbt = RBT_INIT | RBT_ZERO;
        t->units = TASK_MAX_UNITS;
        t->start = m.sync_pos;
        t->end = member_end;
    } else if (m.state == DGS_INIT || m.state == DGS_RESYNC) {
        *prio = 2;
        t->kind = TK_SYNC;
        t->rbt = static_cast<uint16_t>((m.state == DGS_INIT ? RBT_INIT : RBT_RESYNC) | (rebuilding ? RBT_REBUILD : 0));
        t->listed = rebuilding;
        t->start = m.sync_pos < rebuild_start ? m.sync_pos : rebuild_start;
        t->end = task_sync_end(m, true);
    } else if (copyback) {
        *prio = 3;
        t->kind = TK_COPYBACK;
        t->rbt = RBT_COPYBACK;
        t->listed = 1u << m.backend_nr;
        t->start = member_pos(m.backend_nr);
        t->end = member_end;
    } else if (m.transform_type == TT_LEGACY_VD_MAP && g.parity() && m.state == DGS_OPTIMAL && tf_ns != nullptr) {
        // VD stripes: those below the table's transformed position are done; the end is the VD's
        // blocks over the data members.
        *prio = 4;
        t->kind = TK_TRANSFORM;
        t->rbt = RBT_TRANSFORM;
        t->vd_id = m.transforming_vd_id;
        t->start = tf_ns->transformed_pos / g.D * 8;
        t->end = tf_ns->block_num / g.D * 8;
    } else if (m.cc_type != 0 && m.raid_type != DGM_RAID0 && m.transform_type == 0 &&
               (m.state == DGS_OPTIMAL || m.state == DGS_PARTIALLY_DEGRADED)) {
        // Never on stripes without redundancy or in motion, whatever cc_type says.
        *prio = 5;
        t->kind = TK_CC;
        t->rbt = RBT_CC;
        t->cc_policy = m.cc_type;
        t->start = m.sync_pos;
        t->end = task_sync_end(m, true);
    } else {
        return false;
    }
    if (t->start > t->end) t->start = t->end;
    return true;
}

// The task of this launch (kind TK_NONE when no group asks for one); `tf_ns` per group as above
// (null: no transform anywhere).
__host__ __device__ inline TaskPlan task_select(const DriveGroupMap* maps, unsigned groups,
                                                const uint64_t* pd_rebuild_pos,
                                                const NSRangeList* const* tf_ns = nullptr) {
    TaskPlan best{};
    unsigned best_prio = ~0u;
    for (unsigned d = 0; d < groups; ++d) {
        TaskPlan t;
        unsigned prio;
        if (task_of_group(maps[d], pd_rebuild_pos, d, tf_ns != nullptr ? tf_ns[d] : nullptr, &t, &prio) && prio < best_prio) {
            best = t;
            best_prio = prio;
        }
    }
    return best;
}

// What the host reads once per launch, with the first position it sees.
__host__ __device__ inline RebuildInfo task_rebuild_info(const TaskPlan& t) {
    RebuildInfo ri{};
    ri.dg_id = -1;
    if (t.kind == TK_NONE) return ri;
    ri.dg_id = t.dg;
    ri.end_pos = t.end;
    ri.rebuild_type = t.rbt;
    ri.vd_id = t.vd_id;
    for (unsigned p = 0; p < 32; ++p)
        if ((t.listed >> p) & 1u) ri.pd_idx[ri.pd_nr++] = static_cast<uint8_t>(p);
    return ri;
}
