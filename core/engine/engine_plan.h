// Planning member commands: runs of contiguous member blocks (<= 32 blocks, PRP lists in GPU pool
// pages), and the RAID 5/6 batch: per stripe the cheapest way to keep parity right with the
// members that can be read and written, its reads, its computation and its writes. Device code.
#pragma once

#include "core/engine/engine_pd.h"

inline constexpr unsigned ASSERT_MEMBER_RANGE = 1;
inline constexpr unsigned ASSERT_MCMD_TABLE = 2;
inline constexpr unsigned ASSERT_PAGE_TABLE = 3;
inline constexpr unsigned ASSERT_JOURNAL_ENTRY = 4;

__device__ void engine_assert(int code, unsigned cnt);

enum BatchMode : uint8_t { BM_SKIP = 0, BM_FULL, BM_RMW, BM_RCW, BM_RECON_WRITE, BM_RECON_READ, BM_DEALLOC_ALL };
enum BatchOp : uint8_t { BOP_WRITE = 0, BOP_DSM, BOP_RECON };

__device__ __forceinline__ unsigned popc(uint32_t v) { return static_cast<unsigned>(__popc(v)); }
__device__ __forceinline__ uint32_t bit(unsigned i) { return 1u << i; }

// Marks on a command's pages, one bit per entry of its page list.
inline constexpr unsigned PAGE_MARK_WORDS = (DG_MAX_PAGES + 31) / 32;
__device__ __forceinline__ void page_mark(uint32_t* marks, uint32_t page) { marks[page / 32] |= bit(page % 32); }
__device__ __forceinline__ bool page_marked(const uint32_t* marks, uint32_t page) {
    return page < DG_MAX_PAGES && (marks[page / 32] & bit(page % 32)) != 0;
}
__device__ __forceinline__ bool page_marks_any(const uint32_t* marks) {
    for (unsigned i = 0; i < PAGE_MARK_WORDS; ++i)
        if (marks[i] != 0) return true;
    return false;
}

// ---- held pages ----

// Takes `n` more pages for the command (and a parity batch's place with them when `batch`): false
// while they are not free (the command waits). A need its group's share can never meet in this
// launch (the pool less the other groups' reserves and the pages dead members keep) fails the
// command instead of waiting for ever, which would also hold up the stop; the host tries it again
// when only the kept-back pages stand in its way and the next launch's fresh shares would hold it.
__device__ inline bool rcmd_take_pages(Rcmd* rc, Job* jb, uint32_t n, bool batch = false) {
    if (rc->gpu_nr + n > MAX_JOB_GPU_PAGES) engine_assert(ASSERT_PAGE_TABLE, rc->gpu_nr + n);
    batch = batch && !rc->has_pjob;
    bool never = false, next_launch = false;
    if (!pages_take(rc->dg, n, &jb->gpu[rc->gpu_nr], batch, rc->gpu_nr, &never, &next_launch)) {
        if (never) {
            if (rc->status == ST_OK) rc->status = next_launch ? ST_INTERNAL_RETRY : ST_INTERNAL;
            rc->state = RS_DONE;
        }
        return false;
    }
    rc->gpu_nr += n;
    if (batch) rc->has_pjob = 1;
    return true;
}
__device__ inline void rcmd_give_pages(Rcmd* rc, Job* jb) {
    pages_give(rc->dg, rc->gpu_nr, jb->gpu, rc->has_pjob != 0);
    rc->gpu_nr = 0;
    rc->has_pjob = 0;
}

// ---- member commands ----

__device__ inline Mcmd* mcmd_new(Rcmd* rc, Job* jb, unsigned pos, uint8_t opc, uint64_t blk) {
    if (rc->mcmd_nr >= MAX_MCMD) engine_assert(ASSERT_MCMD_TABLE, rc->mcmd_nr);
    Mcmd* m = &jb->mcmd[rc->mcmd_nr++];
    *m = Mcmd{};
    m->pos = static_cast<uint8_t>(pos);
    m->opc = opc;
    m->blk = blk;
    m->slot = NO_SLOT;
    m->state = MS_NEW;
    return m;
}

// Appends page `phys` to a member command; a third page moves the list into PRP slot `k`.
__device__ inline void mcmd_add_page(Rcmd* rc, Job* jb, unsigned k, Mcmd* mc, uint64_t phys) {
    const uint32_t n = mc->nblk;
    if (n == 0) {
        mc->prp1 = phys;
    } else if (n == 1) {
        mc->prp2 = phys;
    } else {
        const uint32_t page = jb->gpu[rc->prp_first + k / PRP_SLOTS_PER_PAGE];
        const uint32_t off = (k % PRP_SLOTS_PER_PAGE) * PRP_SLOT_BYTES;
        uint64_t* list = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(gpu_page_dev(page)) + off);
        if (n == 2) {
            list[0] = mc->prp2;
            mc->prp2 = gpu_page_phys(page) + off;
            mc->slot = static_cast<uint16_t>(k);
        }
        list[n - 1] = phys;
    }
    mc->nblk = n + 1;
}

// Runs of contiguous member blocks per position (and per half of a RAID 10 member, whose two
// halves fill in step). A dry pass counts the member commands (and so the PRP pages) before the
// pages are taken; the real pass builds them in the same order.
struct RunBuilder {
    static constexpr unsigned KEYS = 2 * MAX_POSITIONS;
    Rcmd* rc;
    Job* jb;
    bool dry;
    uint8_t opc;
    uint8_t fua;
    uint32_t count;

    __device__ void start(Rcmd* r, Job* j, bool dry_run, uint8_t op, bool fua_bit) {
        rc = r;
        jb = j;
        dry = dry_run;
        opc = op;
        fua = fua_bit ? 1 : 0;
        count = 0;
        for (unsigned k = 0; k < KEYS; ++k) jb->runs[k].len = 0;
    }
    __device__ void add(unsigned pos, uint64_t blk, uint64_t phys, uint32_t run_tag, uint32_t tried = 0,
                        bool upper_half = false) {
        RunState& r = jb->runs[pos + (upper_half ? MAX_POSITIONS : 0)];
        if (r.len != 0 && r.next == blk && r.len < MCMD_MAX_BLOCKS && r.tag == run_tag) {
            ++r.len;
            ++r.next;
            if (!dry) mcmd_add_page(rc, jb, r.open, &jb->mcmd[r.open], phys);
            return;
        }
        r.len = 1;
        r.next = blk + 1;
        r.tag = static_cast<uint8_t>(run_tag);
        if (!dry) {
            r.open = static_cast<uint16_t>(rc->mcmd_nr);
            Mcmd* m = mcmd_new(rc, jb, pos, opc, blk);
            m->tag = run_tag;
            m->tried = tried | bit(pos);
            m->fua = fua;
            mcmd_add_page(rc, jb, r.open, m, phys);
        }
        ++count;
    }
};

__device__ __forceinline__ uint32_t prp_pages_for(uint32_t mcmds) {
    return (mcmds + PRP_SLOTS_PER_PAGE - 1) / PRP_SLOTS_PER_PAGE;
}

// ---- RAID 5/6 batches ----

// Data positions of stripe s that blocks [g0, g1) of an extent touch.
__device__ inline uint32_t touched_positions(const RaidGeom& g, uint64_t s, uint64_t g0, uint64_t g1) {
    uint32_t t = 0;
    for (unsigned j = 0; j < g.D; ++j) {
        const uint64_t gb = raid_group_block(g, s, j);
        if (gb >= g0 && gb < g1) t |= bit(j);
    }
    return t;
}

// The next stripe at or after `s` that [g0, g1) touches; false past the end.
__device__ inline bool next_touched_stripe(const RaidGeom& g, uint64_t g0, uint64_t g1, uint64_t* s) {
    const uint64_t S = g.S();
    const uint64_t row = uint64_t{g.D} << g.k;
    uint64_t cur = *s;
    const uint64_t last_row = (g1 - 1) / row;
    while ((cur >> g.k) <= last_row) {
        const uint64_t r = cur >> g.k;
        const uint64_t rs = r * row;
        const uint64_t a = g0 > rs ? g0 - rs : 0;               // touched blocks of the row: [a, b)
        const uint64_t b = g1 - rs < row ? g1 - rs : row;
        if (a < b) {
            for (uint64_t o = cur & (S - 1); o < S; ++o) {
                // Offset o is touched when some strip j holds a block of [a, b) at o.
                const uint64_t jlo = a > o ? (a - o + S - 1) >> g.k : 0;
                if ((jlo << g.k) + o < b) {
                    *s = (r << g.k) + o;
                    return true;
                }
            }
        }
        cur = (r + 1) << g.k;
    }
    return false;
}

// Page of the command holding group block gb of extent e, or ~0 outside it.
__device__ __forceinline__ uint32_t extent_page(const NsExtent& e, uint64_t gb) {
    return gb >= e.gblock && gb < e.gblock + e.blocks ? static_cast<uint32_t>(e.page + (gb - e.gblock)) : ~0u;
}

// Plans one stripe: mode, reads, writes, deallocations and the member positions that need a
// buffer page (returned). False when the members left cannot keep the stripe.
__device__ inline bool plan_stripe(const EngDG& dg, BatchOp op, BatchStripe& b, uint32_t recon_targets,
                                   uint32_t* bufs) {
    const RaidGeom& g = dg.geom;
    const unsigned pm = raid_p_member(g, b.x);
    const unsigned qm = g.npar == 2 ? raid_q_member(g, b.x) : MAX_POSITIONS;
    const uint32_t all = g.D == 32 ? ~0u : bit(g.D) - 1;
    auto dm = [&](unsigned j) { return raid_data_member(g, b.x, j); };
    auto readable = [&](unsigned pos) {
        return pos < MAX_POSITIONS && (b.bad & bit(pos)) == 0 && member_readable(dg, pos, b.s);
    };
    auto writable = [&](unsigned pos) { return pos < MAX_POSITIONS && member_present(dg, pos); };
    b.rd = b.wr = b.dz = b.unknown = 0;
    b.mode = BM_SKIP;
    *bufs = 0;
    const bool p_ok = readable(pm), q_ok = readable(qm);
    // Chooses the parity a reconstruction of `unknown` reads; false when none suffices.
    auto recon_sources = [&](uint32_t unknown) -> bool {
        const unsigned u = popc(unknown);
        if (u == 0) return true;
        if (u == 1 && p_ok) {
            b.rd |= bit(pm);
            return true;
        }
        if (u == 1 && q_ok) {
            b.rd |= bit(qm);
            return true;
        }
        if (u == 2 && p_ok && q_ok) {
            b.rd |= bit(pm) | bit(qm);
            return true;
        }
        return false;
    };

    if (op == BOP_RECON) {
        // Every source is read again under the stripe lock: what the first, unlocked read put in the
        // host's pages may predate a write to the stripe's other blocks.
        uint32_t unknown = recon_targets;
        for (unsigned j = 0; j < g.D; ++j) {
            if (recon_targets & bit(j)) continue;
            if (readable(dm(j)))
                b.rd |= bit(dm(j));
            else
                unknown |= bit(j);
        }
        b.unknown = unknown;
        if (unknown == 0) return true;
        if (!recon_sources(unknown)) return false;
        b.mode = BM_RECON_READ;
        *bufs = b.rd;
        for (unsigned j = 0; j < g.D; ++j)
            if ((unknown & bit(j)) && !(recon_targets & bit(j))) *bufs |= bit(dm(j));
        return true;
    }

    uint32_t T = b.T;
    if (op == BOP_DSM) {
        uint32_t Z = 0;
        for (unsigned j = 0; j < g.D; ++j)
            if ((T & bit(j)) && writable(dm(j)) && !(dg.m[dm(j)].flags & PDMAP_NOTSUPP_DEALLOC)) Z |= bit(j);
        b.Z = Z;
        bool every = T == all && Z == T;
        if (writable(pm) && (dg.m[pm].flags & PDMAP_NOTSUPP_DEALLOC)) every = false;
        if (qm < MAX_POSITIONS && writable(qm) && (dg.m[qm].flags & PDMAP_NOTSUPP_DEALLOC)) every = false;
        if (every) {
            b.mode = BM_DEALLOC_ALL;
            for (unsigned pos = 0; pos < g.n; ++pos)
                if (writable(pos)) b.dz |= bit(pos);
            return true;
        }
        if (Z == 0) return true;  // nothing deallocated: data and parity stay as they are
        T = Z;                    // deallocated positions read as zeros from now on
        for (unsigned j = 0; j < g.D; ++j)
            if (Z & bit(j)) b.dz |= bit(dm(j));
    }

    uint32_t par_w = 0;
    if (writable(pm)) par_w |= bit(pm);
    if (qm < MAX_POSITIONS && writable(qm)) par_w |= bit(qm);
    if (op == BOP_WRITE)
        for (unsigned j = 0; j < g.D; ++j)
            if ((T & bit(j)) && writable(dm(j))) b.wr |= bit(dm(j));
    b.wr |= par_w;
    if (par_w == 0) {  // no parity left to keep: the data alone
        b.mode = BM_SKIP;
        return true;
    }
    if (T == all) {
        b.mode = BM_FULL;
        *bufs = par_w;
        return true;
    }
    const uint32_t U = all & ~T;
    bool rmw_ok = (par_w & ~(p_ok ? bit(pm) : 0u) & ~(q_ok ? bit(qm) : 0u)) == 0;
    // Parity not yet initialised or resynced is never updated from itself.
    if (dg.unsynced && b.s * 8 >= gpu_load_volatile(&eng.priv->dg_maps[&dg - eng_dg].sync_pos)) rmw_ok = false;
    bool rcw_ok = true;
    uint32_t t_members = 0, u_members = 0;
    for (unsigned j = 0; j < g.D; ++j) {
        if (T & bit(j)) {
            t_members |= bit(dm(j));
            rmw_ok = rmw_ok && readable(dm(j));
        } else {
            u_members |= bit(dm(j));
            rcw_ok = rcw_ok && readable(dm(j));
        }
    }
    const unsigned rmw_cost = popc(t_members | par_w), rcw_cost = popc(u_members);
    if (rmw_ok && (!rcw_ok || rmw_cost < rcw_cost)) {
        b.mode = BM_RMW;
        b.rd = t_members | par_w;
        *bufs = b.rd;
        return true;
    }
    if (rcw_ok) {
        b.mode = BM_RCW;
        b.rd = u_members;
        *bufs = u_members | par_w;
        return true;
    }
    // Reconstruct-write: the old stripe is rebuilt from what can be read, then parity is
    // computed from the new data and the old data of the untouched positions.
    uint32_t unknown = 0;
    for (unsigned j = 0; j < g.D; ++j) {
        if (readable(dm(j)))
            b.rd |= bit(dm(j));
        else
            unknown |= bit(j);
    }
    if (!recon_sources(unknown)) return false;
    (void)U;
    b.unknown = unknown;
    b.mode = BM_RECON_WRITE;
    *bufs = b.rd | par_w;
    for (unsigned j = 0; j < g.D; ++j)
        if (unknown & bit(j)) *bufs |= bit(dm(j));
    return true;
}

// Device address of the page a stripe's data position j comes from in the host's command (null
// for deallocated data and outside the command), or of its buffer.
__device__ __forceinline__ uint64_t* stripe_buf(Job* jb, const BatchStripe& b, unsigned pos) {
    return b.buf[pos] == NO_SLOT ? nullptr : gpu_page_dev(jb->gpu[b.buf[pos]]);
}

// Computes one stripe of a batch: parity for writes and deallocations, lost blocks for reads.
// Host pages were checked reachable when the batch was planned.
__device__ inline void compute_stripe(const EngDG& dg, Rcmd* rc, Job* jb, const BatchStripe& b, BatchOp op) {
    const RaidGeom& g = dg.geom;
    if (b.mode == BM_SKIP || b.mode == BM_DEALLOC_ALL) return;
    const NsExtent& e = rc->ext[b.ext];
    const unsigned pm = raid_p_member(g, b.x);
    const unsigned qm = g.npar == 2 ? raid_q_member(g, b.x) : MAX_POSITIONS;
    uint64_t* P = stripe_buf(jb, b, pm);
    uint64_t* Q = qm < MAX_POSITIONS ? stripe_buf(jb, b, qm) : nullptr;
    uint64_t* pout = (b.wr & bit(pm)) ? P : nullptr;
    uint64_t* qout = qm < MAX_POSITIONS && (b.wr & bit(qm)) ? Q : nullptr;
    const uint64_t* src[RAID_MAX_MEMBERS] = {};
    uint64_t* outs[2] = {nullptr, nullptr};
    int xs[2] = {-1, -1};
    auto host = [&](unsigned j) -> uint64_t* {
        const uint32_t k = extent_page(e, raid_group_block(g, b.s, j));
        return k == ~0u ? nullptr : host_page_dev(jb->pages[k]);
    };
    // Old stripe: data positions as read into buffers.
    const bool reading = op == BOP_RECON;
    for (unsigned j = 0; j < g.D; ++j) src[j] = stripe_buf(jb, b, raid_data_member(g, b.x, j));
    if (b.unknown != 0) {
        int n = 0;
        for (unsigned j = 0; j < g.D && n < 2; ++j)
            if (b.unknown & bit(j)) {
                xs[n] = static_cast<int>(j);
                outs[n++] = reading && (b.T & bit(j)) ? host(j) : stripe_buf(jb, b, raid_data_member(g, b.x, j));
            }
        if (n == 1 && (b.rd & bit(pm)))
            gf_recon_p(outs[0], src, g.D, xs[0], P);
        else if (n == 1)
            gf_recon_q(outs[0], src, g.D, xs[0], Q);
        else
            gf_recon_pq(outs[0], outs[1], src, g.D, xs[0], xs[1], P, Q);
        for (int i = 0; i < n; ++i) src[xs[i]] = outs[i];
    }
    if (reading) return;
    // New stripe: new data (zeros where deallocated) over the old.
    const uint32_t T = op == BOP_DSM ? b.Z : b.T;
    if (b.mode == BM_RMW) {
        for (unsigned j = 0; j < g.D; ++j)
            if (T & bit(j)) gf_update(pout, qout, src[j], op == BOP_DSM ? nullptr : host(j), j);
        return;
    }
    for (unsigned j = 0; j < g.D; ++j)
        if (T & bit(j)) src[j] = op == BOP_DSM ? nullptr : host(j);
    gf_pq(pout, qout, src, g.D);
}
