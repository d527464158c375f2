// The background task of a launch (task_select.h) run by the primary grid's block 0 warp 1: units
// of consecutive blocks, each under the group's stripe lock, read into GPU pages, computed, and
// written through task_write.h; up to the task's speed units in flight (RCMDs 4096..4127), their
// reads of the next blocks overlapping the writes of the current ones. The position (everything
// below it done) goes to the host with the events. Device code, run by lane 0 of that warp (on a
// GPU a unit's parity goes to all its lanes).
#pragma once

#include "core/engine/engine_serve.h"
#include "core/engine/engine_transform.h"
#include "core/engine/task_select.h"
#include "core/engine/task_write.h"

inline constexpr unsigned TASK_RCMD_BASE = RCMD_USER_SLOTS;
inline constexpr unsigned TASK_MAX_SLOTS = 64;   // RAID 10 passes see both halves of 32 members
// A unit's blocks per member: as many as a member command and a rebuild-journal slot take, so a
// unit's round trips (five with the journal) move as much as they can.
inline constexpr unsigned TASK_MAX_BLOCKS = 32;
static_assert(TASK_MAX_BLOCKS <= JRNL_SLOT_BLOCKS && TASK_MAX_BLOCKS <= MCMD_MAX_BLOCKS);
inline constexpr unsigned TASK_PAGE_BUDGET = 32;      // data pages a unit has at least
inline constexpr unsigned TASK_POOL_SHARE = 4;        // all units in flight hold at most 1/4 of the pool
inline constexpr unsigned TASK_MAX_DATA_PAGES = 544;  // 34 slots of a 16-block strip, within a job
static_assert(TASK_MAX_DATA_PAGES + (TASK_MAX_DATA_PAGES + PRP_SLOTS_PER_PAGE - 1) / PRP_SLOTS_PER_PAGE + 1 <=
              MAX_JOB_GPU_PAGES);
inline constexpr unsigned TASK_MAX_REPLANS = 4;
inline constexpr unsigned TASK_MAX_FIXES = 64;
inline constexpr uint8_t SLOT_NONE = 0xff;

enum TaskPhase : uint8_t {
    TP_LOCK = 0, TP_PAGES, TP_PLAN, TP_READ, TP_READ_WAIT, TP_WRITE, TP_WRITE_WAIT,
    // A journaled section: logged data, signed metadata, in-place writes (TP_WRITE), retire.
    TP_JDATA, TP_JDATA_WAIT, TP_JMETA, TP_JMETA_WAIT, TP_RETIRE, TP_RETIRE_WAIT,
    // A relocation, between its metadata and its in-place writes: the transform block.
    TP_TPOS, TP_TPOS_WAIT
};

struct TaskFix {
    uint8_t type;
    uint8_t pos;
    uint64_t where;
};

// One unit of a task: blocks [u0, u0 + C) of the task's space, seen through slots (a member
// position and its first member block); per block the slots read (rd) and written (wr).
struct TaskUnit {
    uint64_t u0;
    uint32_t C;
    uint8_t phase;
    uint8_t nslots;
    uint8_t shared;   // one zeroed page stands for every block
    uint8_t replans;
    uint8_t jrnl;     // its writes go through the rebuild journal
    uint8_t wfail;    // a write of the section failed: the unit fails once the slot is retired
    uint8_t committed;  // a relocation whose transform block was written: it completes whatever fails
    int32_t tf_entry;   // a relocation's legacy entry, -1: its rows need no move
    uint64_t tf_delta;  // a relocation's group stripe minus VD stripe
    uint64_t bad;     // slots whose read failed
    uint32_t data_pages;
    uint32_t pages;
    uint32_t nfix;
    uint32_t sec_lo, sec_hi;       // the journaled section being written: blocks [sec_lo, sec_hi)
    uint32_t logged;               // members the section logs for
    TaskLogRun log[JRNL_MEMBERS];  // per member: its run in the section
    uint8_t pos[TASK_MAX_SLOTS];
    uint8_t wsrc[TASK_MAX_SLOTS];  // the slot whose pages a write of this slot sends
    uint64_t blk0[TASK_MAX_SLOTS];
    uint64_t rd[TASK_MAX_BLOCKS];
    uint64_t wr[TASK_MAX_BLOCKS];
    TaskFix fix[TASK_MAX_FIXES];   // repairs to report once written
};

struct TaskRun {
    TaskPlan plan;
    uint8_t space_members;  // blocks are member blocks (else stripes)
    uint8_t running;        // units may still be dispatched
    uint8_t exited;         // the task warp left
    uint64_t lo, hi;        // the task's blocks [lo, hi)
    uint64_t next;          // first block not dispatched
    uint64_t stuck;         // first block of a unit that could not be done, ~0 none
    uint64_t reported;      // last position handed to the publisher
    uint32_t C;
    uint32_t busy;          // units in flight, bit per unit
    const NSRangeList* tf_ns;  // a transform: the VD's namespace table entry
    K2Warp kw;              // the task's RCMDs in flight, as the serving warps keep theirs
};

__device__ TaskRun eng_task;
__device__ TaskUnit eng_task_units[TASK_MAX_UNITS];

__device__ __forceinline__ uint64_t sbit(unsigned s) { return uint64_t{1} << s; }

// ---- launch ----

// Picks the launch's task and writes what the host reads with the first position. Thread 0 of
// f80, after the groups were derived.
__device__ inline void task_launch_init() {
    PrivateIPC* priv = eng.priv;
    TaskRun& t = eng_task;
    t.running = 0;
    t.exited = 0;
    t.busy = 0;
    t.stuck = ~uint64_t{0};
    t.reported = ~uint64_t{0};
    t.kw.active_nr = 0;
    t.kw.known_failed = 0;
    t.kw.next_scan_ns = 0;
    // The VDs the groups transform. Only with the rebuild journal (a relocation cut short without it
    // leaves rows in neither layout) and a direct-form table (a flat one holds no transformed
    // position to start from).
    const NSRangeList* tf_ns[QORIN_IPC_DGS] = {};
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) {
        const DriveGroupMap& m = priv->dg_maps[d];
        const unsigned vd = m.transforming_vd_id;
        if (m.backend_nr == 0 || m.transform_type != TT_LEGACY_VD_MAP || vd >= static_cast<unsigned>(QORIN_NS_PER_DG) ||
            !eng_dg[d].valid || !eng_dg[d].rjrnl)
            continue;
        const NSRangeList* ns = &L2PTable[d][vd];
        if (ns_kind(ns, reinterpret_cast<const uint32_t*>(gpu_load_volatile(&L2PFlat[d][vd]))) == NS_DIRECT) tf_ns[d] = ns;
    }
    t.tf_ns = nullptr;
    t.plan = task_select(priv->dg_maps, QORIN_IPC_DGS, priv->pd_rebuild_pos, tf_ns);
    if (t.plan.kind != TK_NONE && !eng_dg[t.plan.dg].valid) t.plan.kind = TK_NONE;
    priv->rebuild_info = task_rebuild_info(t.plan);
    __threadfence_system();
    if (t.plan.kind == TK_NONE) return;
    const EngDG& dg = eng_dg[t.plan.dg];
    const RaidGeom& g = dg.geom;
    const bool raid10_pairs = g.raid == DGM_RAID10 && (t.plan.kind == TK_SYNC || t.plan.kind == TK_CC);
    const bool transform = t.plan.kind == TK_TRANSFORM;
    t.space_members = t.plan.kind != TK_SYNC && t.plan.kind != TK_CC && !transform;
    // A transform's blocks are the VD's stripes.
    const uint64_t limit = transform ? t.plan.end / 8 : t.space_members ? g.B : g.stripes;
    unsigned slots = dg.positions;
    if (raid10_pairs || (g.raid == DGM_RAID10 && t.plan.kind == TK_REBUILD)) slots = 2 * g.n;
    if (g.parity()) slots = g.n + 2;
    if (t.plan.kind == TK_ZERO) slots = 1;
    if (t.plan.kind == TK_COPYBACK) slots = 2;
    if (transform) {
        slots = g.n;
        t.tf_ns = tf_ns[t.plan.dg];
        eng_dg[t.plan.dg].transforming = 1;
    }
    // Each unit's round trip is mostly waiting: the bigger the units, the more the same units in
    // flight move. Their pages come from the pool the user commands share.
    uint32_t budget = eng_pool.top / TASK_POOL_SHARE / TASK_MAX_UNITS;
    budget = budget < TASK_PAGE_BUDGET ? TASK_PAGE_BUDGET : (budget > TASK_MAX_DATA_PAGES ? TASK_MAX_DATA_PAGES : budget);
    uint32_t C = budget / slots;
    C = C < 1 ? 1 : (C > TASK_MAX_BLOCKS ? TASK_MAX_BLOCKS : C);
    const uint32_t align = g.parity() ? static_cast<uint32_t>(g.S()) : 1u;
    C = C < align ? align : C - C % align;  // units hold whole rows: one lock and one event per row
    t.C = C;
    // A transform's row whose first stripe lies below the transformed position uses the current
    // rotation already: it starts at the next row.
    t.lo = transform ? (t.plan.start / 8 + align - 1) / align * align : (t.plan.start / 8) / align * align;
    const uint64_t end_blk = (t.plan.end + 7) / 8;
    t.hi = end_blk < limit ? end_blk : limit;
    if (t.lo > t.hi) t.lo = t.hi;
    t.next = t.lo;
    t.running = 1;
}

// ---- positions ----

// Everything below the first unit in flight (or that failed, or not yet dispatched) is done.
__device__ inline uint64_t task_position() {
    const TaskRun& t = eng_task;
    uint64_t done = t.next < t.stuck ? t.next : t.stuck;
    for (uint32_t b = t.busy; b != 0; b &= b - 1) {
        const uint64_t u0 = eng_task_units[__ffs(static_cast<int>(b)) - 1].u0;
        done = u0 < done ? u0 : done;
    }
    return done >= t.hi ? t.plan.end : done * 8;
}

__device__ inline void task_report_position() {
    TaskRun& t = eng_task;
    if (t.plan.kind == TK_NONE) return;
    const uint64_t pos = task_position();
    if (pos == t.reported) return;
    t.reported = pos;
    spin_lock(&eng_events.lock);
    event_ring_set_position(&eng_events, pos);
    spin_unlock(&eng_events.lock);
}

// ---- units ----

__device__ __forceinline__ Rcmd* task_rcmd(unsigned ui) { return rcmd_at(TASK_RCMD_BASE + ui); }
__device__ __forceinline__ Job* task_job(unsigned ui) { return job_at(TASK_RCMD_BASE + ui); }

__device__ __forceinline__ uint32_t unit_page(const TaskUnit& u, unsigned slot, unsigned i) {
    return u.shared ? 0 : slot * u.C + i;
}
__device__ __forceinline__ uint64_t* unit_buf(const TaskUnit& u, Job* jb, unsigned slot, unsigned i) {
    return gpu_page_dev(jb->gpu[unit_page(u, slot, i)]);
}

__device__ inline void unit_add_slot(TaskUnit& u, unsigned pos, uint64_t blk0) {
    u.pos[u.nslots] = static_cast<uint8_t>(pos);
    u.wsrc[u.nslots] = u.nslots;
    u.blk0[u.nslots] = blk0;
    ++u.nslots;
}

// The slots a unit works through, fixed per task kind (the pages follow them).
__device__ inline void unit_slots(TaskUnit& u, const EngDG& dg, const TaskPlan& p) {
    const RaidGeom& g = dg.geom;
    u.nslots = 0;
    switch (p.kind) {
    case TK_ZERO:
        for (unsigned q = 0; q < dg.positions; ++q) unit_add_slot(u, q, u.u0);
        return;
    case TK_COPYBACK:
        unit_add_slot(u, dg.cb_src, u.u0);
        unit_add_slot(u, g.n, u.u0);
        return;
    case TK_TRANSFORM:  // slot m: member m at the unit's group stripes
        for (unsigned q = 0; q < g.n; ++q) unit_add_slot(u, q, u.u0 + u.tf_delta);
        return;
    default: break;
    }
    if (g.raid == DGM_RAID10 && p.kind == TK_REBUILD) {
        // Each rebuilt member with its partner's copy in the other half.
        const uint64_t other = u.u0 < g.stripes ? u.u0 + g.stripes : u.u0 - g.stripes;
        for (unsigned q = 0; q < g.n; ++q)
            if (p.listed & bit(q)) {
                unit_add_slot(u, q, u.u0);
                unit_add_slot(u, raid10_partner(g, q), other);
            }
        return;
    }
    if (g.raid == DGM_RAID10) {  // slot w: member w's lower half; slot n + w: its upper half
        for (unsigned q = 0; q < g.n; ++q) unit_add_slot(u, q, u.u0);
        for (unsigned q = 0; q < g.n; ++q) unit_add_slot(u, q, g.stripes + u.u0);
        return;
    }
    for (unsigned q = 0; q < g.n; ++q) unit_add_slot(u, q, u.u0);
    if (g.parity() && p.kind == TK_CC) {  // computed P and Q
        unit_add_slot(u, SLOT_NONE, 0);
        unit_add_slot(u, SLOT_NONE, 0);
    }
}

// Whether every block of a RAID 5/6 unit can be computed from the slots read: lost data
// positions no more than the parity read.
__device__ inline bool unit_parity_feasible(const TaskUnit& u, const RaidGeom& g, const EngDG& dg) {
    for (uint32_t i = 0; i < u.C; ++i) {
        const uint64_t s = u.u0 + i;
        const unsigned x = raid_rotation(g, s >> g.k, dg.lo, dg.lo_nr);
        unsigned lost = 0;
        for (unsigned j = 0; j < g.D; ++j)
            if (!(u.rd[i] & sbit(raid_data_member(g, x, j)))) ++lost;
        const bool p = (u.rd[i] & sbit(raid_p_member(g, x))) != 0;
        const bool q = g.npar == 2 && (u.rd[i] & sbit(raid_q_member(g, x))) != 0;
        if (lost > (p ? 1u : 0u) + (q ? 1u : 0u)) return false;
    }
    return true;
}

// Decides what a unit reads and writes; false when the members left cannot do it.
__device__ inline bool unit_plan(TaskUnit& u, const EngDG& dg, const TaskPlan& p) {
    const RaidGeom& g = dg.geom;
    for (uint32_t i = 0; i < u.C; ++i) u.rd[i] = u.wr[i] = 0;
    for (unsigned s = 0; s < u.nslots; ++s) u.wsrc[s] = static_cast<uint8_t>(s);
    u.nfix = 0;
    auto member = [&](unsigned s) { return u.pos[s] != SLOT_NONE; };
    auto present = [&](unsigned s) { return member(s) && member_present(dg, u.pos[s]); };
    auto readable = [&](unsigned s) {
        return member(s) && !(u.bad & sbit(s)) && member_readable(dg, u.pos[s], u.blk0[s], u.C);
    };
    // Listed members not yet rebuilt over this unit's blocks, present or not; those present are
    // the ones it (re)writes.
    auto behind = [&](unsigned s) {
        return member(s) && u.pos[s] < 32 && (p.listed & bit(u.pos[s])) &&
               !member_rebuilt(dg, u.pos[s], u.blk0[s], u.C);
    };
    auto lagging = [&](unsigned s) { return behind(s) && present(s); };
    auto all = [&](uint64_t* m, uint64_t v) {
        for (uint32_t i = 0; i < u.C; ++i) m[i] |= v;
    };
    switch (p.kind) {
    case TK_ZERO:
        for (unsigned s = 0; s < u.nslots; ++s)
            if (present(s)) all(u.wr, sbit(s));
        return true;
    case TK_COPYBACK:
        if (!readable(0) || !present(1)) return false;
        all(u.rd, sbit(0));
        all(u.wr, sbit(1));
        u.wsrc[1] = 0;
        return true;
    case TK_TRANSFORM:
        // Legacy rows: every member read, and written with its source member's blocks.
        if (u.tf_entry < 0) return true;
        for (unsigned s = 0; s < u.nslots; ++s) {
            if (!readable(s)) return false;
            u.wsrc[s] = static_cast<uint8_t>(tf_source(dg, u.tf_entry, u.pos[s]));
        }
        for (uint32_t i = 0; i < u.C; ++i) {
            const uint64_t r = (u.blk0[0] + i) >> g.k;
            if (raid_rotation(g, r, dg.lo, dg.lo_nr) == raid_rotation(g, r, nullptr, 0)) continue;
            u.rd[i] = u.wr[i] = sbit(u.nslots) - 1;
        }
        return true;
    default: break;
    }
    if (g.raid == DGM_RAID0) return true;  // nothing redundant to compute or check
    // A listed member gone (failed in this launch, or not usable) that is still behind here: the
    // unit cannot be done. Counted done, it would move the position, which the host stores as the
    // member's rebuild position, past blocks never written to it.
    if (p.listed != 0)
        for (unsigned s = 0; s < u.nslots; ++s)
            if (behind(s) && !present(s)) return false;

    if (g.raid == DGM_RAID10 && p.kind == TK_REBUILD) {
        for (unsigned s = 0; s + 1 < u.nslots; s += 2) {
            if (!lagging(s)) continue;
            if (!readable(s + 1)) return false;
            all(u.rd, sbit(s + 1));
            all(u.wr, sbit(s));
            u.wsrc[s] = static_cast<uint8_t>(s + 1);
        }
        return true;
    }
    if (g.raid == DGM_RAID10) {  // pairs: member w's lower half, its partner's upper half
        for (unsigned w = 0; w < g.n; ++w) {
            const unsigned L = w, U = g.n + raid10_partner(g, w);
            if (p.kind == TK_CC) {
                if (readable(L) && readable(U)) all(u.rd, sbit(L) | sbit(U));
                continue;
            }
            unsigned from, to;
            if (readable(L) && !lagging(L)) {
                from = L;
                to = U;
            } else if (readable(U) && !lagging(U)) {
                from = U;
                to = L;
            } else {
                return false;
            }
            all(u.rd, sbit(from));
            if (present(to)) {
                all(u.wr, sbit(to));
                u.wsrc[to] = static_cast<uint8_t>(from);
            }
        }
        return true;
    }
    if (g.raid == DGM_RAID1) {
        unsigned src = MAX_POSITIONS;
        for (unsigned s = 0; s < u.nslots && src == MAX_POSITIONS; ++s)
            if (readable(s) && !lagging(s)) src = s;
        if (src == MAX_POSITIONS) return false;
        for (unsigned s = 0; s < u.nslots; ++s) {
            if (p.kind == TK_CC) {
                if (readable(s)) all(u.rd, sbit(s));
            } else if (s == src) {
                all(u.rd, sbit(s));
            } else if (p.kind == TK_SYNC ? present(s) : lagging(s)) {
                all(u.wr, sbit(s));
                u.wsrc[s] = static_cast<uint8_t>(src);
            }
        }
        if (p.kind != TK_CC && u.wr[0] == 0)
            for (uint32_t i = 0; i < u.C; ++i) u.rd[i] = 0;  // nothing to rebuild here
        return true;
    }
    // RAID 5/6.
    uint64_t lag = 0, known = 0;
    for (unsigned s = 0; s < g.n; ++s) {
        if (lagging(s)) lag |= sbit(s);
        else if (readable(s)) known |= sbit(s);
    }
    if (p.kind == TK_REBUILD && lag == 0) return true;
    all(u.rd, known);
    if (!unit_parity_feasible(u, g, dg)) return false;
    if (p.kind == TK_CC) return true;
    all(u.wr, lag);
    if (p.kind == TK_SYNC)
        for (uint32_t i = 0; i < u.C; ++i) {
            const unsigned x = raid_rotation(g, (u.u0 + i) >> g.k, dg.lo, dg.lo_nr);
            if (present(raid_p_member(g, x))) u.wr[i] |= sbit(raid_p_member(g, x));
            if (g.npar == 2 && present(raid_q_member(g, x))) u.wr[i] |= sbit(raid_q_member(g, x));
        }
    return true;
}

// Plans one round over blocks [lo, hi): a member command per run of consecutive blocks of a slot
// in `mask`; writes go through task_write.
__device__ inline void unit_round(Rcmd* rc, Job* jb, const TaskUnit& u, const uint64_t* mask, bool write, uint32_t lo,
                                  uint32_t hi) {
    rc->mcmd_nr = 0;
    for (unsigned s = 0; s < u.nslots; ++s) {
        uint32_t i = lo;
        while (i < hi) {
            if (!(mask[i] & sbit(s))) {
                ++i;
                continue;
            }
            uint32_t n = 1;
            while (i + n < hi && (mask[i + n] & sbit(s))) ++n;
            const uint32_t m = rc->mcmd_nr++;
            const uint32_t list_page = jb->gpu[u.data_pages + m / PRP_SLOTS_PER_PAGE];
            const uint32_t off = (m % PRP_SLOTS_PER_PAGE) * PRP_SLOT_BYTES;
            uint64_t* list_dev = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(gpu_page_dev(list_page)) + off);
            const uint64_t list_phys = gpu_page_phys(list_page) + off;
            const unsigned from = write ? u.wsrc[s] : s;
            const uint32_t first = i;
            auto page = [&](uint32_t k) { return jb->gpu[unit_page(u, from, first + k)]; };
            if (write)
                task_write(&jb->mcmd[m], u.pos[s], u.blk0[s] + i, n, s, page, list_phys, list_dev, u.jrnl != 0);
            else
                task_member_cmd(&jb->mcmd[m], NVME_OP_READ, u.pos[s], u.blk0[s] + i, n, s, page, list_phys, list_dev);
            i += n;
        }
    }
}

__device__ inline void page_copy(uint64_t* dst, const uint64_t* src) {
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) dst[w] = src[w];
}
__device__ inline bool page_same(const uint64_t* a, const uint64_t* b) {
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w)
        if (a[w] != b[w]) return false;
    return true;
}

__device__ inline void cc_found(TaskUnit& u, const TaskPlan& p, uint8_t pos, uint64_t where, uint8_t fix) {
    event_add(static_cast<uint8_t>(GEVT_CC_FOUND_INCONSISTENT), p.dg, pos, 0, 0, 0, where);
    if (p.cc_policy != CCP_AUTO_FIX) return;
    if (u.nfix < TASK_MAX_FIXES)
        u.fix[u.nfix++] = TaskFix{fix, pos, where};
}

// RAID 6 with every block read: the one block P and Q point at (a data position, ROLE_P or
// ROLE_Q), or -3 when no single block explains the differences.
__device__ inline int cc_locate(const RaidGeom& g, const uint64_t* P, const uint64_t* Pc, const uint64_t* Q,
                                const uint64_t* Qc) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(P);
    const uint8_t* pc = reinterpret_cast<const uint8_t*>(Pc);
    const uint8_t* q = reinterpret_cast<const uint8_t*>(Q);
    const uint8_t* qc = reinterpret_cast<const uint8_t*>(Qc);
    bool only_p = false, only_q = false, both = false;
    int z = -1;
    uint8_t c = 0;
    for (unsigned b = 0; b < PAGE_BYTES; ++b) {
        const uint8_t ep = p[b] ^ pc[b], eq = q[b] ^ qc[b];
        if (ep == 0 && eq == 0) continue;
        if (eq == 0) {
            only_p = true;
        } else if (ep == 0) {
            only_q = true;
        } else if (!both) {  // a bad data block z: Q's error is 2^z times P's
            both = true;
            c = gf_mul(eq, gf_inv(ep));
            for (unsigned j = 0; j < g.D && z < 0; ++j)
                if (gf_pow2(j) == c) z = static_cast<int>(j);
            if (z < 0) return -3;
        } else if (gf_mul(ep, c) != eq) {
            return -3;
        }
    }
    if (both) return only_p || only_q ? -3 : z;
    if (only_p && only_q) return -3;
    return only_p ? ROLE_P : ROLE_Q;
}

// Block i of a RAID 5/6 unit as a stripe: its rotation, parity members and pages, its data pages
// in data order and the data positions not read (at most two).
struct UnitStripe {
    unsigned x, pm, qm;
    uint64_t *P, *Q;
    bool p_rd, q_rd;
    const uint64_t* data[RAID_MAX_MEMBERS];
    int lost[2];
    int nlost;
    uint64_t* lost_page[2];
};

__device__ inline void unit_stripe(const TaskUnit& u, Job* jb, const EngDG& dg, uint32_t i, UnitStripe& st) {
    const RaidGeom& g = dg.geom;
    st.x = raid_rotation(g, (u.u0 + i) >> g.k, dg.lo, dg.lo_nr);
    st.pm = raid_p_member(g, st.x);
    st.qm = g.npar == 2 ? raid_q_member(g, st.x) : MAX_POSITIONS;
    st.P = unit_buf(u, jb, st.pm, i);
    st.Q = st.qm < MAX_POSITIONS ? unit_buf(u, jb, st.qm, i) : nullptr;
    st.p_rd = (u.rd[i] & sbit(st.pm)) != 0;
    st.q_rd = st.qm < MAX_POSITIONS && (u.rd[i] & sbit(st.qm));
    st.lost[0] = st.lost[1] = -1;
    st.lost_page[0] = st.lost_page[1] = nullptr;
    st.nlost = 0;
    for (unsigned j = 0; j < g.D; ++j) {
        const unsigned m = raid_data_member(g, st.x, j);
        uint64_t* page = unit_buf(u, jb, m, i);
        st.data[j] = page;
        if (!(u.rd[i] & sbit(m)) && st.nlost < 2) {
            st.lost_page[st.nlost] = page;
            st.lost[st.nlost++] = static_cast<int>(j);
        }
    }
}

// Block i of a RAID 5/6 unit that is no check: its lost data from what was read, then the parity
// the unit writes (only that: a rebuilt P needs no Q arithmetic). A block touches only its own
// pages, so lanes take blocks apart.
__device__ inline void unit_rebuild_block(const TaskUnit& u, Job* jb, const EngDG& dg, uint32_t i) {
    const RaidGeom& g = dg.geom;
    UnitStripe st;
    unit_stripe(u, jb, dg, i, st);
    if (st.nlost == 1 && st.p_rd)
        gf_recon_p(st.lost_page[0], st.data, g.D, st.lost[0], st.P);
    else if (st.nlost == 1)
        gf_recon_q(st.lost_page[0], st.data, g.D, st.lost[0], st.Q);
    else if (st.nlost == 2)
        gf_recon_pq(st.lost_page[0], st.lost_page[1], st.data, g.D, st.lost[0], st.lost[1], st.P, st.Q);
    const bool wp = (u.wr[i] & sbit(st.pm)) != 0, wq = st.qm < MAX_POSITIONS && (u.wr[i] & sbit(st.qm));
    if (wp || wq) gf_pq(wp ? st.P : nullptr, wq ? st.Q : nullptr, st.data, g.D);
}

// The stand-in runs a warp's lanes one after another on one thread: handing them a unit there only
// adds lane switches (measured: twice the task warp's CPU per GiB), so its lane 0 computes alone.
#if defined(QORIN_GPU_BACKEND_CUDA)
inline constexpr bool TASK_LANE_WORK = true;
#else
inline constexpr bool TASK_LANE_WORK = false;
#endif
__device__ uint32_t eng_task_work;  // the unit whose blocks the task warp's lanes compute

// A lane's share of that unit: every 32nd block from the lane's own.
__device__ inline void task_lane_compute(unsigned lane) {
    const unsigned ui = eng_task_work;
    const TaskUnit& u = eng_task_units[ui];
    const EngDG& dg = eng_dg[eng_task.plan.dg];
    Job* jb = task_job(ui);
    for (uint32_t i = lane; i < u.C; i += 32) unit_rebuild_block(u, jb, dg, i);
}

// The computation between the reads and the writes; on a GPU a rebuild's or a sync's parity over
// the warp's lanes, as a serving warp computes its batch.
__device__ inline void unit_compute(unsigned ui, TaskUnit& u, Job* jb, const EngDG& dg, const TaskPlan& p) {
    const RaidGeom& g = dg.geom;
    if (u.shared) {
        uint64_t* z = gpu_page_dev(jb->gpu[0]);
        for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) z[w] = 0;
        return;
    }
    if (p.kind == TK_TRANSFORM) return;  // blocks only move between members
    const bool fix = p.cc_policy == CCP_AUTO_FIX;
    if (p.kind == TK_CC && g.mirrored()) {
        for (uint32_t i = 0; i < u.C; ++i) {
            const uint64_t s = u.u0 + i;
            if (g.raid == DGM_RAID1) {
                unsigned src = MAX_POSITIONS;
                bool bad = false;
                for (unsigned t = 0; t < u.nslots; ++t) {
                    if (!(u.rd[i] & sbit(t))) continue;
                    if (src == MAX_POSITIONS) {
                        src = t;
                    } else if (!page_same(unit_buf(u, jb, src, i), unit_buf(u, jb, t, i))) {
                        bad = true;
                        if (fix) {
                            u.wr[i] |= sbit(t);
                            u.wsrc[t] = static_cast<uint8_t>(src);
                        }
                    }
                }
                if (bad) cc_found(u, p, static_cast<uint8_t>(src), s, static_cast<uint8_t>(GEVT_CC_FORCE_RESYNCED));
                continue;
            }
            for (unsigned w = 0; w < g.n; ++w) {
                const unsigned L = w, U = g.n + raid10_partner(g, w);
                if (!(u.rd[i] & sbit(L)) || page_same(unit_buf(u, jb, L, i), unit_buf(u, jb, U, i))) continue;
                if (fix) {
                    u.wr[i] |= sbit(U);
                    u.wsrc[U] = static_cast<uint8_t>(L);
                }
                cc_found(u, p, static_cast<uint8_t>(w), raid_group_block(g, s, w),
                         static_cast<uint8_t>(GEVT_CC_FORCE_RESYNCED));
            }
        }
        return;
    }
    // Mirrors and copybacks: the writes send the source's pages (a copyback's two slots are no
    // stripe to compute).
    if (!g.parity() || p.kind == TK_COPYBACK) return;
    if (p.kind != TK_CC) {
        if (TASK_LANE_WORK && u.C >= 2 && u.C * g.n >= LANE_WORK_MIN_PAGES) {
            eng_task_work = ui;
            __threadfence_block();
            __shfl_sync(FULL_WARP, WARP_CMD_WORK, 0);
            task_lane_compute(0);
            __syncwarp();
            return;
        }
        for (uint32_t i = 0; i < u.C; ++i) unit_rebuild_block(u, jb, dg, i);
        return;
    }
    uint64_t reported_row = ~uint64_t{0};
    for (uint32_t i = 0; i < u.C; ++i) {
        const uint64_t s = u.u0 + i;
        UnitStripe st;
        unit_stripe(u, jb, dg, i, st);
        const unsigned x = st.x, pm = st.pm, qm = st.qm;
        uint64_t *P = st.P, *Q = st.Q;
        const uint64_t* const* data = st.data;
        const int nlost = st.nlost;
        // A check: computed P and Q in the two scratch slots against what the members hold.
        uint64_t* Pc = unit_buf(u, jb, g.n, i);
        uint64_t* Qc = g.npar == 2 ? unit_buf(u, jb, g.n + 1, i) : nullptr;
        bool p_check = st.p_rd, q_check = st.q_rd;
        if (nlost == 1 && st.p_rd && st.q_rd) {
            gf_recon_p(st.lost_page[0], data, g.D, st.lost[0], P);  // P made the data whole: only Q can tell
            p_check = false;
        } else if (nlost != 0) {
            continue;  // nothing left to compare with
        }
        gf_pq(Pc, Qc, data, g.D);
        const bool p_bad = p_check && !page_same(P, Pc), q_bad = q_check && !page_same(Q, Qc);
        if (!p_bad && !q_bad) continue;
        const uint64_t row = (s >> g.k) << g.k;
        // One event per row, with the row's first stripe.
        const bool report = row != reported_row;
        reported_row = row;
        int located = -3;
        if (g.npar == 2 && p_check && q_check) located = cc_locate(g, P, Pc, Q, Qc);
        uint8_t type = static_cast<uint8_t>(GEVT_CC_FORCE_RESYNCED), at = 0xff;
        if (fix) {
            if (located >= 0) {  // one data block explains both: correct it
                const unsigned m = raid_data_member(g, x, static_cast<unsigned>(located));
                uint64_t* d = unit_buf(u, jb, m, i);
                for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) d[w] ^= P[w] ^ Pc[w];
                u.wr[i] |= sbit(m);
                type = static_cast<uint8_t>(GEVT_CC_REPAIRED);
                at = static_cast<uint8_t>(m);
            } else {
                if (p_bad) page_copy(P, Pc);
                if (q_bad) page_copy(Q, Qc);
                u.wr[i] |= (p_bad ? sbit(pm) : 0) | (q_bad ? sbit(qm) : 0);
                if (located == ROLE_P || located == ROLE_Q) {
                    type = static_cast<uint8_t>(GEVT_CC_REPAIRED);
                    at = static_cast<uint8_t>(located == ROLE_P ? pm : qm);
                }
            }
        }
        if (report) cc_found(u, p, at, row, type);
    }
}

__device__ inline void unit_release(unsigned ui) {
    Rcmd* rc = task_rcmd(ui);
    Job* jb = task_job(ui);
    lock_leave(rc);
    pages_give(eng_task.plan.dg, rc->gpu_nr, jb->gpu, false);
    rc->gpu_nr = 0;
    rc->state = RS_FREE;
    TaskRun& t = eng_task;
    t.busy &= ~bit(ui);
    for (uint32_t a = 0; a < t.kw.active_nr; ++a)
        if (t.kw.active[a] == TASK_RCMD_BASE + ui) {
            t.kw.active[a] = t.kw.active[--t.kw.active_nr];
            break;
        }
}

// A unit that cannot be done stops the task short of it: the position never passes it.
__device__ inline void unit_fail(unsigned ui) {
    TaskRun& t = eng_task;
    const uint64_t u0 = eng_task_units[ui].u0;
    t.stuck = u0 < t.stuck ? u0 : t.stuck;
    t.running = 0;
    unit_release(ui);
}

// The next unit: blocks from `next`, within one half of a RAID 10 member and within the task.
__device__ inline void unit_start(unsigned ui) {
    TaskRun& t = eng_task;
    const EngDG& dg = eng_dg[t.plan.dg];
    const RaidGeom& g = dg.geom;
    TaskUnit& u = eng_task_units[ui];
    u.u0 = t.next;
    uint64_t end = t.next + t.C;
    if (g.raid == DGM_RAID10 && t.space_members && u.u0 < g.stripes && end > g.stripes) end = g.stripes;
    u.committed = 0;
    u.tf_entry = -1;
    u.tf_delta = 0;
    const bool transform = t.plan.kind == TK_TRANSFORM;
    if (transform) {  // within one range of the VD, so within one legacy entry
        TfPlace pl;
        if (tf_place(*t.tf_ns, g.D, u.u0, &pl)) {
            end = end < pl.end ? end : pl.end;
            u.tf_delta = pl.delta;
            u.tf_entry = tf_entry(dg, u.u0 + pl.delta);
        }
    }
    end = end < t.hi ? end : t.hi;
    u.C = static_cast<uint32_t>(end - u.u0);
    t.next = end;
    u.phase = TP_LOCK;
    u.bad = 0;
    u.replans = 0;
    u.shared = t.plan.kind == TK_ZERO;
    // Zeroing runs only for zero-initialised groups, which keep no journal.
    u.jrnl = dg.rjrnl && t.plan.kind != TK_ZERO;
    unit_slots(u, dg, t.plan);
    u.data_pages = u.shared ? 1 : u.nslots * u.C;
    u.pages = u.data_pages + (u.nslots * u.C + PRP_SLOTS_PER_PAGE - 1) / PRP_SLOTS_PER_PAGE + (u.jrnl ? 1 : 0);
    Rcmd* rc = task_rcmd(ui);
    *rc = Rcmd{};
    rc->dg = t.plan.dg;
    rc->state = RS_PLAN;
    rc->prp_first = u.data_pages;
    rc->jrnl_page = u.pages - 1;
    // The lock covers the stripes (RAID 1: blocks; others whole rows) the unit's blocks belong to.
    uint64_t a = u.u0, b = end;
    if (t.space_members && g.raid == DGM_RAID10 && a >= g.stripes) {
        a -= g.stripes;
        b -= g.stripes;
    }
    if (transform) {
        a += u.tf_delta;
        b += u.tf_delta;
    }
    rc->lock_nr = 1;
    rc->locks[0] = g.raid == DGM_RAID1 ? LockRange{a, b} : LockRange{(a >> g.k) << g.k, (((b - 1) >> g.k) + 1) << g.k};
    // Relocations commit in VD order: their tickets follow that order, so a command between two of
    // them never waits for the younger while the older waits for it.
    if (transform) lock_enter(rc);
    t.busy |= bit(ui);
    t.kw.active[t.kw.active_nr++] = static_cast<uint16_t>(TASK_RCMD_BASE + ui);
}

// Submits a unit's round and moves on to `wait`; what a full queue refused goes in a later pass.
__device__ inline void unit_submit(K2Ctx& w, Rcmd* rc, Job* jb, TaskUnit& u, uint8_t wait) {
    rc->state = RS_SUBMIT;
    if (!round_submit(w, rc, jb)) return;
    rc->state = RS_WAIT;
    u.phase = wait;
}

enum RoundEnd { ROUND_PENDING = 0, ROUND_AGAIN, ROUND_OVER };
// A round's end: its commands all completed and none is issued again (else back to `again`).
__device__ inline RoundEnd unit_round_over(Rcmd* rc, Job* jb, TaskUnit& u, uint8_t again) {
    if (gpu_load_volatile(&rc->pending) != 0) return ROUND_PENDING;
    __threadfence();
    if (round_retry(rc, jb)) {
        u.phase = again;
        return ROUND_AGAIN;
    }
    rc->state = RS_PLAN;
    return ROUND_OVER;
}

__device__ inline bool round_failed(const Rcmd* rc, const Job* jb) {
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
        if (!mcmd_ok(jb->mcmd[i])) return true;
    return false;
}

// The member whose journal logs slot s's writes: its position, or for a copyback destination
// the source (the replay mirrors the source's entries onto the destination).
__device__ __forceinline__ unsigned unit_log_member(const TaskUnit& u, const EngDG& dg, unsigned s) {
    return u.pos[s] == dg.geom.n ? dg.cb_src : u.pos[s];
}

// The next journaled section from block sec_hi on: blocks [sec_lo, sec_hi) in which every member
// written has one run of blocks (an entry holds one run per member; parity rotating over the
// members cuts a unit into several sections). False when nothing is left to write.
__device__ inline bool unit_next_section(TaskUnit& u, const EngDG& dg) {
    uint32_t i = u.sec_hi;
    while (i < u.C && u.wr[i] == 0) ++i;
    if (i >= u.C) return false;
    u.sec_lo = i;
    uint32_t seen = 0, open = 0;
    for (; i < u.C; ++i) {
        uint32_t w = 0;
        for (unsigned s = 0; s < u.nslots; ++s)
            if (u.wr[i] & sbit(s)) w |= bit(unit_log_member(u, dg, s));
        if ((w & seen & ~open) != 0) break;
        open = w;
        seen |= w;
    }
    u.sec_hi = i;
    u.logged = 0;
    for (unsigned s = 0; s < u.nslots; ++s) {
        uint32_t first = u.sec_hi, n = 0;
        for (uint32_t b = u.sec_lo; b < u.sec_hi; ++b)
            if (u.wr[b] & sbit(s)) {
                first = first < b ? first : b;
                ++n;
            }
        if (n == 0) continue;
        const unsigned m = unit_log_member(u, dg, s);
        u.log[m] = TaskLogRun{u.blk0[s] + first, unit_page(u, u.wsrc[s], first), static_cast<uint8_t>(n),
                              static_cast<uint8_t>(u.shared ? 0 : 1)};
        u.logged |= bit(m);
    }
    return true;
}

// A unit whose writes are all done: its repairs are reported and it lets go.
__device__ inline void unit_done(unsigned ui) {
    TaskRun& t = eng_task;
    const TaskUnit& u = eng_task_units[ui];
    for (uint32_t f = 0; f < u.nfix; ++f) event_add(u.fix[f].type, t.plan.dg, u.fix[f].pos, 0, 0, 0, u.fix[f].where);
    if (u.committed) tf_advance(eng_dg[t.plan.dg], u.tf_entry, u.blk0[0] + u.C);
    unit_release(ui);
}

// Starts the next journaled section with its logged data, or ends the unit.
__device__ inline void unit_section(unsigned ui) {
    TaskUnit& u = eng_task_units[ui];
    if (!unit_next_section(u, eng_dg[eng_task.plan.dg])) return unit_done(ui);
    task_jrnl_data(task_rcmd(ui), task_job(ui), u.log, u.logged);
    u.phase = TP_JDATA;
}

// A relocation writes its transform block only when every older one is done: the block claims
// every VD stripe below the unit's end. False also once an older one failed.
__device__ inline bool tf_turn(unsigned ui) {
    const TaskRun& t = eng_task;
    const uint64_t u0 = eng_task_units[ui].u0;
    for (uint32_t b = t.busy; b != 0; b &= b - 1) {
        const unsigned o = static_cast<unsigned>(__ffs(static_cast<int>(b)) - 1);
        if (o != ui && eng_task_units[o].u0 < u0) return false;
    }
    return t.stuck > u0;
}

// Moves a unit on; true when it did anything.
__device__ inline bool unit_step(K2Ctx& w, unsigned ui) {
    TaskRun& t = eng_task;
    TaskUnit& u = eng_task_units[ui];
    Rcmd* rc = task_rcmd(ui);
    Job* jb = task_job(ui);
    const EngDG& dg = eng_dg[t.plan.dg];
    switch (u.phase) {
    case TP_LOCK:
        if (rc->ticket == 0 && !lock_enter(rc)) return false;
        if (!lock_granted(rc)) return false;
        u.phase = TP_PAGES;
        [[fallthrough]];
    case TP_PAGES:
        if (u.pages > MAX_JOB_GPU_PAGES) engine_assert(ASSERT_MEMBER_RANGE, u.pages);
        if (!pages_take(t.plan.dg, u.pages, jb->gpu, false)) return false;  // the warp backs off until pages come back
        rc->gpu_nr = u.pages;
        u.phase = TP_PLAN;
        [[fallthrough]];
    case TP_PLAN:
        if (!unit_plan(u, dg, t.plan)) {
            unit_fail(ui);
            return true;
        }
        unit_round(rc, jb, u, u.rd, false, 0, u.C);
        u.phase = TP_READ;
        [[fallthrough]];
    case TP_READ: unit_submit(w, rc, jb, u, TP_READ_WAIT); return true;
    case TP_READ_WAIT: {
        if (const int r = unit_round_over(rc, jb, u, TP_READ); r != ROUND_OVER) return r == ROUND_AGAIN;
        uint64_t bad = 0;
        for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
            if (!mcmd_ok(jb->mcmd[i])) bad |= sbit(jb->mcmd[i].tag);
        if (bad != 0) {  // plan again without what could not be read
            u.bad |= bad;
            if (++u.replans > TASK_MAX_REPLANS) {
                unit_fail(ui);
                return true;
            }
            u.phase = TP_PLAN;
            return true;
        }
        unit_compute(ui, u, jb, dg, t.plan);
        if (u.jrnl) {
            u.sec_hi = 0;
            u.wfail = 0;
            unit_section(ui);
            return true;
        }
        unit_round(rc, jb, u, u.wr, true, 0, u.C);
        u.phase = TP_WRITE;
        [[fallthrough]];
    }
    case TP_WRITE: unit_submit(w, rc, jb, u, TP_WRITE_WAIT); return true;
    case TP_WRITE_WAIT: {
        if (const int r = unit_round_over(rc, jb, u, TP_WRITE); r != ROUND_OVER) return r == ROUND_AGAIN;
        const bool failed = round_failed(rc, jb);  // the member failed: the host acts on its state
        if (u.jrnl) {
            // The signature goes before the lock: a later overlapping entry must not meet it.
            // A committed relocation's rows are in the new layout on every member still there.
            u.wfail = failed && !u.committed ? 1 : u.wfail;
            jrnl_build_retire(rc, jb);
            u.phase = TP_RETIRE;
            return true;
        }
        if (failed) unit_fail(ui);
        else unit_done(ui);
        return true;
    }
    case TP_JDATA: unit_submit(w, rc, jb, u, TP_JDATA_WAIT); return true;
    case TP_JDATA_WAIT:
        if (const int r = unit_round_over(rc, jb, u, TP_JDATA); r != ROUND_OVER) return r == ROUND_AGAIN;
        if (round_failed(rc, jb)) {  // nothing signed yet
            unit_fail(ui);
            return true;
        }
        if (t.plan.kind == TK_TRANSFORM)
            task_jrnl_meta(rc, jb, u.log, u.logged, JRNL_OP_WRITE, u.tf_delta, true);
        else
            task_jrnl_meta(rc, jb, u.log, u.logged);
        u.phase = TP_JMETA;
        [[fallthrough]];
    case TP_JMETA: unit_submit(w, rc, jb, u, TP_JMETA_WAIT); return true;
    case TP_JMETA_WAIT:
        if (const int r = unit_round_over(rc, jb, u, TP_JMETA); r != ROUND_OVER) return r == ROUND_AGAIN;
        if (round_failed(rc, jb)) {
            u.wfail = 1;
            jrnl_build_retire(rc, jb);
            u.phase = TP_RETIRE;
            return true;
        }
        if (t.plan.kind == TK_TRANSFORM) {
            u.phase = TP_TPOS;
            return true;
        }
        unit_round(rc, jb, u, u.wr, true, u.sec_lo, u.sec_hi);
        u.phase = TP_WRITE;
        return true;
    case TP_TPOS:
        // Relocation data and metadata are durable; the transform block makes the replay apply them.
        if (!tf_turn(ui)) {
            if (t.stuck > u.u0) return false;
            u.wfail = 1;  // an older relocation failed: this one must not claim its rows
            jrnl_build_retire(rc, jb);
            u.phase = TP_RETIRE;
            return true;
        }
        task_jrnl_transform_pos(rc, jb, u.u0 + u.C);
        u.committed = 1;
        u.phase = TP_TPOS_WAIT;
        rc->state = RS_SUBMIT;
        [[fallthrough]];
    case TP_TPOS_WAIT:
        if (rc->state == RS_SUBMIT) {
            if (!round_submit(w, rc, jb)) return true;
            rc->state = RS_WAIT;
        }
        if (const int r = unit_round_over(rc, jb, u, TP_TPOS_WAIT); r != ROUND_OVER) {
            if (r == ROUND_AGAIN) rc->state = RS_SUBMIT;
            return r == ROUND_AGAIN;
        }
        unit_round(rc, jb, u, u.wr, true, u.sec_lo, u.sec_hi);
        u.phase = TP_WRITE;
        return true;
    case TP_RETIRE: unit_submit(w, rc, jb, u, TP_RETIRE_WAIT); return true;
    case TP_RETIRE_WAIT:
        if (const int r = unit_round_over(rc, jb, u, TP_RETIRE); r != ROUND_OVER) return r == ROUND_AGAIN;
        if (!u.committed && (u.wfail || round_failed(rc, jb))) {
            unit_fail(ui);
            return true;
        }
        unit_section(ui);
        return true;
    default: return false;
    }
}

// One pass of the task warp; true when it did anything.
__device__ inline bool task_serve(K2Ctx& w) {
    TaskRun& t = eng_task;
    if (t.plan.kind == TK_NONE) return false;
    K2Warp* kw = w.kw;
    bool worked = take_member_failures(w);
    if (t.busy != 0 && reap_members(w)) worked = true;
    for (unsigned ui = 0; ui < t.plan.units && t.running && !w.stopping && t.next < t.hi; ++ui)
        if (!(t.busy & bit(ui))) {
            unit_start(ui);
            worked = true;
        }
    for (uint32_t b = t.busy; b != 0; b &= b - 1)
        if (unit_step(w, static_cast<unsigned>(__ffs(static_cast<int>(b)) - 1))) worked = true;
    const uint64_t now = gpu_globaltimer_ns();
    if (t.busy != 0 && now >= kw->next_scan_ns) {
        kw->next_scan_ns = now + TIMEOUT_SCAN_NS;
        scan_timeouts(w, now);
    }
    task_report_position();
    return worked;
}
