// The life of a drive-group command in its serving warp: fetch and check, the flows that turn it
// into rounds of member commands (reads and copies, RAID 5/6 batches, deallocation, flush), the
// evaluation of each round (retries, other copies, reconstruction, member failure) and the
// completion. Device code, run by lane 0 of the warp.
#pragma once

#include "core/engine/engine_journal_dsm.h"
#include "core/engine/engine_lba_fix.h"
#include "core/engine/engine_transform.h"
#include "core/engine/engine_ure.h"

struct K2Ctx {
    unsigned wi;   // warp among the secondary grid's (queue id - 1)
    unsigned qid;  // drive-group queue it serves
    unsigned mq;   // member queue its commands use
    K2Warp* kw;
    bool stopping;
};

enum ReadPhase : uint8_t { RP_PLAN = 0, RP_EVAL };
enum CopyPhase : uint8_t { CP_PLAN = 0, CP_EVAL };
enum BatchPhase : uint8_t { PB_NEXT = 0, PB_PLAN, PB_A, PB_COMPUTE, PB_B, PB_JDATA, PB_JMETA, PB_RETIRE, PB_JFLUSH };
enum DsmPhase : uint8_t {
    DS_NEXT = 0, DS_HEAD, DS_MID, DS_TAIL, DS_BULK_PLAN, DS_BULK_EVAL, DS_BULK_SIGNED, DS_BULK_FLUSHED, DS_BULK_RETIRED
};

inline constexpr unsigned MAX_REPLANS = 64;
inline constexpr unsigned DSM_BULK_PARITY = 1;  // ret marker: the middle of a parity extent

__device__ void warp_compute(K2Ctx& w, Rcmd* rc);

__device__ __forceinline__ void rcmd_fail(Rcmd* rc, uint16_t status) {
    if (rc->status == ST_OK) rc->status = status;
}
__device__ __forceinline__ const EngDG& rcmd_dg(const Rcmd* rc) { return eng_dg[rc->dg]; }

// ---- stripe locks ----

__device__ inline void lock_ranges_of_extents(Rcmd* rc) {
    const RaidGeom& g = rcmd_dg(rc).geom;
    rc->lock_nr = rc->n_ext;
    for (uint32_t i = 0; i < rc->n_ext; ++i) {
        const uint64_t g0 = rc->ext[i].gblock, g1 = g0 + rc->ext[i].blocks;
        if (g.raid == DGM_RAID1) {
            rc->locks[i] = LockRange{g0, g1};
        } else {
            const uint64_t row = uint64_t{g.D} << g.k;
            rc->locks[i] = LockRange{(g0 / row) << g.k, ((g1 - 1) / row + 1) << g.k};
        }
    }
}

__device__ inline bool lock_enter(Rcmd* rc) {
    RangeLockTable& t = eng_locks[rc->dg];
    spin_lock(&t.spin);
    rc->ticket = range_lock_enter(&t, rc->locks, rc->lock_nr);
    spin_unlock(&t.spin);
    return rc->ticket != 0;
}
__device__ inline bool lock_granted(Rcmd* rc) {
    RangeLockTable& t = eng_locks[rc->dg];
    spin_lock(&t.spin);
    const bool ok = range_lock_granted(&t, rc->ticket);
    spin_unlock(&t.spin);
    return ok;
}
__device__ inline void lock_leave(Rcmd* rc) {
    if (rc->ticket == 0) return;
    RangeLockTable& t = eng_locks[rc->dg];
    spin_lock(&t.spin);
    range_lock_leave(&t, rc->ticket);
    spin_unlock(&t.spin);
    rc->ticket = 0;
}

// ---- rounds ----

// Submits what is new; false while a queue has no room (the rest goes later).
__device__ inline bool round_submit(K2Ctx& w, Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const unsigned ri = rcmd_index(rc);
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
        Mcmd* mc = &jb->mcmd[i];
        if (mc->state != MS_NEW) continue;
        if (!member_present(dg, mc->pos)) {  // failed since it was planned
            mc->state = MS_ABANDONED;
            mc->status = ST_ABANDONED;
            continue;
        }
        const EngMember& m = dg.m[mc->pos];
        // Member commands stay inside the data area, journal writes inside the journal.
        const uint64_t end = mc->opc == NVME_OP_READ || mc->opc == NVME_OP_WRITE ? mc->blk + mc->nblk : mc->blk;
        const uint64_t area = mc->jrnl ? jrnl_area_of(dg, mc->pos, mc->jrnl) : 0;
        if (mc->jrnl ? area == 0 || mc->blk < area || end > area + jrnl_area_blocks(mc->jrnl)
                     : mc->opc != NVME_OP_FLUSH && (mc->blk >= dg.geom.B || end > dg.geom.B))
            engine_assert(ASSERT_MEMBER_RANGE, static_cast<unsigned>(mc->blk));
        atomicAdd(&rc->pending, 1u);
        if (!pd_submit(m, w.mq, ri, i, mc, rc->mcmd_nr - i)) {
            atomicSub(&rc->pending, 1u);
            return false;
        }
    }
    return true;
}

__device__ __forceinline__ bool mcmd_ok(const Mcmd& mc) { return mc.state == MS_DONE && nvme_status_ok(mc.status); }

// Re-issues failed member commands that may still succeed; a write-class command that stays
// failed fails its member. True when something was re-issued.
__device__ inline bool round_retry(Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    bool again = false;
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
        Mcmd* mc = &jb->mcmd[i];
        if (mcmd_ok(*mc)) continue;
        const bool present = member_present(dg, mc->pos);
        if (mc->state == MS_DONE && present && !nvme_status_dnr(mc->status) && mc->retries < MAX_RETRIES) {
            ++mc->retries;
            mc->state = MS_NEW;
            mc->status = 0;
            again = true;
            continue;
        }
        if (mc->state == MS_DONE) {
            uint8_t e[NVME_SQE_BYTES];
            mcmd_sqe(dg.m[mc->pos], mc, mc->cid, e);
            diag_failed_sqe(dg.m[mc->pos].inst, rc->dg, mc->pos, e);
        }
        if (mc->opc != NVME_OP_READ && present) member_fail(dg.m[mc->pos].inst, false);
    }
    return again;
}

// ---- flows: reads ----

// Picks the copy a mirrored block is read from: round robin by 32-block runs, first readable.
__device__ inline bool read_target(const EngDG& dg, uint64_t gb, unsigned* pos, uint64_t* blk, uint32_t tried) {
    const RaidGeom& g = dg.geom;
    if (g.raid == DGM_RAID1) {
        const unsigned pref = static_cast<unsigned>((gb / MCMD_MAX_BLOCKS) % g.n);
        for (unsigned i = 0; i < g.n; ++i) {
            const unsigned p = (pref + i) % g.n;
            if (!(tried & bit(p)) && member_readable(dg, p, gb)) {
                *pos = p;
                *blk = gb;
                return true;
            }
        }
        return false;
    }
    const BlockLoc l = raid_locate(g, gb);
    if (g.raid == DGM_RAID0) {
        *pos = l.j;
        *blk = l.s;
        return !(tried & bit(l.j)) && member_readable(dg, l.j, l.s);
    }
    // RAID 10: the primary copy or its partner's upper half.
    const unsigned cand[2] = {l.j, raid10_partner(g, l.j)};
    const uint64_t blks[2] = {l.s, g.stripes + l.s};
    const unsigned pref = static_cast<unsigned>((l.s / MCMD_MAX_BLOCKS) & 1);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned c = (pref + i) & 1;
        if (!(tried & bit(cand[c])) && member_readable(dg, cand[c], blks[c])) {
            *pos = cand[c];
            *blk = blks[c];
            return true;
        }
    }
    return false;
}

__device__ __forceinline__ void recon_mark(Rcmd* rc, uint32_t page) { page_mark(rc->recon, page); }
__device__ __forceinline__ bool recon_marked(const Rcmd* rc, uint32_t page) { return page_marked(rc->recon, page); }
__device__ __forceinline__ bool recon_any(const Rcmd* rc) { return page_marks_any(rc->recon); }

// Calls f(extent, group block, page) for every block of a read or write, in order; stops and
// answers false when f does.
template <typename F>
__device__ inline bool for_each_block(const Rcmd* rc, F f) {
    for (uint32_t ei = 0; ei < rc->n_ext; ++ei) {
        const NsExtent& e = rc->ext[ei];
        for (uint32_t b = 0; b < e.blocks; ++b)
            if (!f(ei, e.gblock + b, e.page + b)) return false;
    }
    return true;
}

// Direct reads into the host's pages; RAID 5/6 blocks that cannot be read are marked for
// reconstruction. False when a block has no copy to read.
__device__ inline bool build_reads(Rcmd* rc, Job* jb, RunBuilder& rb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    return for_each_block(rc, [&](uint32_t ei, uint64_t gb, uint32_t page) {
        unsigned pos;
        uint64_t blk;
        if (g.parity()) {
            const BlockLoc l = raid_locate(g, gb);
            pos = raid_data_member(g, raid_rotation(g, l.r, dg.lo, dg.lo_nr), l.j);
            blk = l.s;
            if (!member_readable(dg, pos, blk)) {
                recon_mark(rc, page);
                return true;
            }
        } else if (!read_target(dg, gb, &pos, &blk, 0)) {
            return false;
        }
        rb.add(pos, blk, jb->pages[page], ei, 0, g.raid == DGM_RAID10 && blk >= g.stripes);
        return true;
    });
}

__device__ inline void flow_read(K2Ctx&, Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    if (rc->phase == RP_PLAN) {
        RunBuilder rb;
        rb.start(rc, jb, true, NVME_OP_READ, false);
        if (!build_reads(rc, jb, rb)) {
            rcmd_fail(rc, ST_UNRECOVERED_READ);
            rc->state = RS_DONE;
            return;
        }
        if (!rcmd_take_pages(rc, jb, prp_pages_for(rb.count))) return;  // waits for pages
        rc->prp_first = 0;
        rc->mcmd_nr = 0;
        rb.start(rc, jb, false, NVME_OP_READ, false);
        build_reads(rc, jb, rb);
        rc->phase = RP_EVAL;
        rc->state = RS_SUBMIT;
        if (rc->mcmd_nr != 0) return;
    }
    // Evaluation: other copies for what failed, or reconstruction.
    uint32_t nw = 0;
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
        const Mcmd mc = jb->mcmd[i];
        if (mcmd_ok(mc)) continue;
        if (g.parity()) {
            const NsExtent& e = rc->ext[mc.tag];
            for (uint32_t k = 0; k < mc.nblk; ++k) {
                const uint64_t s = mc.blk + k;
                const int j = raid_member_role(g, raid_rotation(g, s >> g.k, dg.lo, dg.lo_nr), mc.pos);
                const uint32_t page = j < 0 ? ~0u : extent_page(e, raid_group_block(g, s, static_cast<unsigned>(j)));
                if (page == ~0u) continue;
                recon_mark(rc, page);
                if (media_error(mc.status) && member_present(dg, mc.pos)) ure_mark(rc, page);
            }
            continue;
        }
        // Another copy of the same blocks, into the same pages.
        unsigned pos = MAX_POSITIONS;
        uint64_t blk = 0;
        if (g.raid == DGM_RAID1) {
            for (unsigned p = 0; p < g.n && pos == MAX_POSITIONS; ++p)
                if (!(mc.tried & bit(p)) && member_readable(dg, p, mc.blk, mc.nblk)) {
                    pos = p;
                    blk = mc.blk;
                }
        } else if (g.raid == DGM_RAID10) {
            const unsigned p = raid10_partner(g, mc.pos);
            const uint64_t b = mc.blk >= g.stripes ? mc.blk - g.stripes : mc.blk + g.stripes;
            if (!(mc.tried & bit(p)) && member_readable(dg, p, b, mc.nblk)) {
                pos = p;
                blk = b;
            }
        }
        if (pos == MAX_POSITIONS) {
            rcmd_fail(rc, ST_UNRECOVERED_READ);
            continue;
        }
        Mcmd& again = jb->mcmd[nw++];
        again = mc;
        again.pos = static_cast<uint8_t>(pos);
        again.blk = blk;
        again.tried = mc.tried | bit(pos);
        again.state = MS_NEW;
        again.status = 0;
        again.retries = 0;
    }
    if (rc->status != ST_OK) {
        rc->state = RS_DONE;
        return;
    }
    if (nw != 0) {
        rc->mcmd_nr = nw;
        rc->state = RS_SUBMIT;
        return;
    }
    rcmd_give_pages(rc, jb);
    if (g.parity() && recon_any(rc)) {
        // Degraded: rebuild the missing blocks from parity, under the stripe lock.
        rc->flow = FLOW_PARITY;
        rc->bop = BOP_RECON;
        rc->phase = PB_NEXT;
        rc->ext_cursor = 0;
        rc->pb_ext_end = rc->n_ext;
        rc->stripe_cursor = (rc->ext[0].gblock / (uint64_t{g.D} << g.k)) << g.k;
        lock_ranges_of_extents(rc);
        rc->state = RS_LOCK;
        return;
    }
    rc->state = RS_DONE;
}

// ---- flows: writes of copies (RAID 0, 1, 10) ----

__device__ inline bool build_copy_writes(Rcmd* rc, Job* jb, RunBuilder& rb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    return for_each_block(rc, [&](uint32_t ei, uint64_t gb, uint32_t page) {
        const uint64_t phys = jb->pages[page];
        // Writes one copy, and its copyback destination's.
        auto copy = [&](unsigned pos, uint64_t blk, bool upper) {
            rb.add(pos, blk, phys, ei, 0, upper);
            const unsigned d = copyback_dest(dg, pos);
            if (d < MAX_POSITIONS && member_present(dg, d)) rb.add(d, blk, phys, ei, 0, upper);
        };
        bool any = false;
        if (g.raid == DGM_RAID1) {
            for (unsigned p = 0; p < g.n; ++p)
                if (member_present(dg, p)) {
                    copy(p, gb, false);
                    any = true;
                }
            return any;
        }
        const BlockLoc l = raid_locate(g, gb);
        if (member_present(dg, l.j)) {
            copy(l.j, l.s, false);
            any = true;
        }
        if (g.raid == DGM_RAID0) return any;
        const unsigned partner = raid10_partner(g, l.j);
        if (member_present(dg, partner)) {
            copy(partner, g.stripes + l.s, true);
            any = true;
        }
        return any;
    });
}

__device__ inline void flow_write_copies(K2Ctx&, Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    const bool fua = (NvmeCmd::parse(rc->sqe).cdw12 & RW_FUA) != 0;
    if (rc->phase == CP_PLAN) {
        RunBuilder rb;
        rb.start(rc, jb, true, NVME_OP_WRITE, fua);
        if (!build_copy_writes(rc, jb, rb)) {
            rcmd_fail(rc, ST_WRITE_FAULT);
            rc->state = RS_DONE;
            return;
        }
        if (!rcmd_take_pages(rc, jb, prp_pages_for(rb.count))) return;
        rc->prp_first = 0;
        rc->mcmd_nr = 0;
        rb.start(rc, jb, false, NVME_OP_WRITE, fua);
        build_copy_writes(rc, jb, rb);
        rc->phase = CP_EVAL;
        rc->state = RS_SUBMIT;
        return;
    }
    // Each block must have kept a copy on a member that is still present.
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
        const Mcmd& mc = jb->mcmd[i];
        if (mcmd_ok(mc) || mc.pos >= g.n) continue;  // a copyback destination's failure costs no data
        if (g.raid == DGM_RAID0) rcmd_fail(rc, ST_WRITE_FAULT);
        if (g.raid == DGM_RAID10 && !member_present(dg, raid10_partner(g, mc.pos))) rcmd_fail(rc, ST_WRITE_FAULT);
        if (g.raid == DGM_RAID1) {
            bool kept = false;
            for (unsigned p = 0; p < g.n; ++p) kept = kept || member_present(dg, p);
            if (!kept) rcmd_fail(rc, ST_WRITE_FAULT);
        }
    }
    rc->state = RS_DONE;
}

// ---- flows: flush ----

__device__ inline void flow_flush(K2Ctx&, Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    if (rc->phase == 0) {
        rc->mcmd_nr = 0;
        for (unsigned p = 0; p < dg.positions; ++p)
            if (member_present(dg, p) && (dg.m[p].flags & PDMAP_VWC_ON)) mcmd_new(rc, jb, p, NVME_OP_FLUSH, 0);
        rc->phase = 1;
        rc->state = rc->mcmd_nr != 0 ? RS_SUBMIT : RS_DONE;
        return;
    }
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
        if (!mcmd_ok(jb->mcmd[i]) && dg.geom.raid == DGM_RAID0) rcmd_fail(rc, ST_WRITE_FAULT);
    rc->state = RS_DONE;
}

// ---- flows: RAID 5/6 batches ----

__device__ inline void batch_release(Rcmd* rc, Job* jb) { rcmd_give_pages(rc, jb); }

// Ends the batches: back to the deallocation that started them, or done.
__device__ inline void batches_end(Rcmd* rc, Job* jb) {
    batch_release(rc, jb);
    if (rc->bop == BOP_DSM && rc->status == ST_OK) {
        rc->flow = FLOW_DSM;
        rc->phase = rc->ret_phase;
        rc->state = RS_PLAN;
        return;
    }
    if (rc->bop != BOP_DSM) {
        // Still under the stripe lock: rebuilt blocks go back when asked, lost ones are marked on
        // the member.
        const bool lost = rc->status != ST_OK && (ure_any_lost(rc) || rc->lost_parity != 0);
        const bool repair = rc->bop == BOP_RECON && rc->status == ST_OK && ure_any(rc) && ure_repair_on(rcmd_dg(rc));
        if (repair || lost) {
            rc->flow = FLOW_REPAIR;
            rc->phase = lost ? UR_LOST : UR_REPAIR;
            rc->state = RS_PLAN;
            return;
        }
    }
    rc->state = RS_DONE;
}

// The write-back of rebuilt blocks (the read has its data whatever comes of it), or the marking
// of blocks that could not be rebuilt (the read fails with its unrecovered-read status).
__device__ inline void flow_repair(K2Ctx&, Rcmd* rc, Job* jb) {
    const uint16_t kept = rc->status;
    switch (rc->phase) {
    case UR_REPAIR:
        if (!rcmd_take_pages(rc, jb, prp_pages_for(ure_build_repair(rc, jb, true)))) {
            if (rc->state == RS_DONE) rc->status = kept;  // a pool too small for it: no repair
            return;
        }
        rc->prp_first = 0;
        rc->mcmd_nr = 0;
        ure_build_repair(rc, jb, false);
        rc->phase = UR_REPAIR_EVAL;
        rc->state = RS_SUBMIT;
        return;
    case UR_REPAIR_EVAL:
        ure_report_repaired(rc, jb);
        break;
    case UR_LOST:
        if (!rcmd_take_pages(rc, jb, ure_lost_pages(rcmd_dg(rc)))) {
            if (rc->state == RS_DONE) rc->status = kept;
            return;
        }
        ure_build_lost(rc, jb);
        rc->phase = UR_LOST_EVAL;
        rc->state = RS_SUBMIT;
        return;
    case UR_LOST_EVAL: ure_report_lost(rc, jb); break;
    default: break;
    }
    rcmd_give_pages(rc, jb);
    rc->state = RS_DONE;
}

// Collects up to 16 stripes from the cursor (never across extents).
__device__ inline uint32_t batch_collect(Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    uint32_t bn = 0;
    while (bn < BATCH_STRIPES && rc->ext_cursor < rc->pb_ext_end) {
        const NsExtent& e = rc->ext[rc->ext_cursor];
        uint64_t s = rc->stripe_cursor;
        if (!next_touched_stripe(g, e.gblock, e.gblock + e.blocks, &s)) {
            if (++rc->ext_cursor < rc->pb_ext_end) {
                const NsExtent& n = rc->ext[rc->ext_cursor];
                rc->stripe_cursor = (n.gblock / (uint64_t{g.D} << g.k)) << g.k;
            }
            if (bn != 0) break;
            continue;
        }
        rc->stripe_cursor = s + 1;
        BatchStripe& b = jb->bs[bn];
        b.s = s;
        b.x = static_cast<uint8_t>(raid_rotation(g, s >> g.k, dg.lo, dg.lo_nr));
        b.T = touched_positions(g, s, e.gblock, e.gblock + e.blocks);
        b.Z = 0;
        b.bad = 0;
        b.ure_parity = 0;
        b.ext = static_cast<uint8_t>(rc->ext_cursor);
        if (rc->bop == BOP_RECON) {
            uint32_t targets = 0;
            for (unsigned j = 0; j < g.D; ++j)
                if ((b.T & bit(j)) && recon_marked(rc, extent_page(e, raid_group_block(g, s, j)))) targets |= bit(j);
            if (targets == 0) continue;
        }
        ++bn;
    }
    return bn;
}

// Builds round A (reads into buffers) or B (writes and deallocations) of the current batch.
__device__ inline void batch_runs(Rcmd* rc, Job* jb, RunBuilder& rb, bool round_a) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    for (uint32_t i = 0; i < rc->batch_nr; ++i) {
        const BatchStripe& b = jb->bs[i];
        const uint32_t mask = round_a ? b.rd : b.wr;
        for (unsigned pos = 0; pos < g.n; ++pos) {
            if (!(mask & bit(pos))) continue;
            // The counting pass runs before the buffers are taken: their table entries are not ours yet.
            const uint64_t phys = rb.dry ? 0
                                  : round_a ? gpu_page_phys(jb->gpu[b.buf[pos]])
                                            : batch_write_phys(rc, jb, b, pos);
            rb.add(pos, b.s, phys, 0);
            const unsigned d = round_a ? MAX_POSITIONS : copyback_dest(dg, pos);
            if (d < MAX_POSITIONS && member_present(dg, d)) rb.add(d, b.s, phys, 0);
        }
    }
}

// Deallocation commands of round B: per position, runs of consecutive stripes, one range list
// page each (ranges cut at dsm_max_nlb). Counts them when `build` is false.
__device__ inline uint32_t batch_dsm(Rcmd* rc, Job* jb, bool build, uint32_t first_page) {
    const EngDG& dg = rcmd_dg(rc);
    uint32_t made = 0;
    for (unsigned pos = 0; pos < dg.positions; ++pos) {
        unsigned src = pos;
        if (pos >= dg.geom.n) {  // the copyback destination follows its source
            if (dg.cb_src == DGMAP_NO_COPYBACK || !member_present(dg, pos)) continue;
            src = dg.cb_src;
        }
        uint32_t i = 0;
        while (i < rc->batch_nr) {
            if (!(jb->bs[i].dz & bit(src))) {
                ++i;
                continue;
            }
            uint32_t k = i + 1;
            while (k < rc->batch_nr && (jb->bs[k].dz & bit(src)) && jb->bs[k].s == jb->bs[k - 1].s + 1) ++k;
            if (build) {
                Mcmd* mc = mcmd_new(rc, jb, pos, NVME_OP_DSM, jb->bs[i].s);
                const uint32_t page = first_page + made;
                mc->slot = static_cast<uint16_t>(page);
                mc->prp1 = gpu_page_phys(jb->gpu[page]);
                uint8_t* r = reinterpret_cast<uint8_t*>(gpu_page_dev(jb->gpu[page]));
                const unsigned lshift = PAGE_SHIFT - dg.m[pos].lba_shift;
                const uint64_t max = dg.dsm_max_nlb != 0 ? dg.dsm_max_nlb : k - i;
                for (uint64_t at = jb->bs[i].s, left = k - i; left != 0;) {
                    const uint64_t n = left < max ? left : max;
                    uint8_t* e = r + mc->nblk * DSM_RANGE_BYTES;
                    le_put<uint32_t>(e, 0);
                    le_put<uint32_t>(e + DSM_RANGE_NLB, static_cast<uint32_t>(n << lshift));
                    le_put<uint64_t>(e + DSM_RANGE_SLBA, at << lshift);
                    ++mc->nblk;
                    at += n;
                    left -= n;
                }
            }
            ++made;
            i = k;
        }
    }
    return made;
}

// Stripes whose parity could not be read from the medium and was written anew: event 7 with
// the stripe's first group block.
__device__ inline void batch_report_parity_repairs(Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    for (uint32_t i = 0; i < rc->batch_nr; ++i) {
        const BatchStripe& b = jb->bs[i];
        if (!b.ure_parity) continue;
        bool written = false;
        for (uint32_t k = 0; k < rc->mcmd_nr; ++k) {
            const Mcmd& mc = jb->mcmd[k];
            if (mc.pos < g.n && raid_member_role(g, b.x, mc.pos) < 0 && b.s >= mc.blk && b.s < mc.blk + mc.nblk)
                written = mcmd_ok(mc);
        }
        if (written) ure_event(static_cast<uint8_t>(GEVT_STRIPE_REPAIRED), rc, raid_p_member(g, b.x), b.s * g.D);
    }
}

// Builds round B of the batch (in-place writes and deallocations); true when it has commands.
__device__ inline bool batch_round_b(Rcmd* rc, Job* jb, bool fua) {
    RunBuilder rb;
    rc->mcmd_nr = 0;
    rb.start(rc, jb, false, NVME_OP_WRITE, fua);
    batch_runs(rc, jb, rb, false);
    batch_dsm(rc, jb, true, rc->dsm_first);
    rc->phase = PB_B;
    if (rc->mcmd_nr == 0) return false;
    rc->state = RS_SUBMIT;
    return true;
}

__device__ inline void flow_parity(K2Ctx& w, Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    const BatchOp op = static_cast<BatchOp>(rc->bop);
    const bool jrnl = (op == BOP_WRITE || op == BOP_DSM) && jrnl_active(dg);
    // A journaled batch writes through a volatile cache: the retire must not pass the data.
    const bool fua = jrnl || (op == BOP_WRITE && (NvmeCmd::parse(rc->sqe).cdw12 & RW_FUA) != 0);
    switch (rc->phase) {
    case PB_NEXT: {
        rc->batch_nr = batch_collect(rc, jb);
        rc->replans = 0;
        rc->jrnl_members = 0;
        if (rc->batch_nr == 0) return batches_end(rc, jb);
        rc->phase = PB_PLAN;
    }
        [[fallthrough]];
    case PB_PLAN: {
        uint32_t nbuf = 0;
        for (uint32_t i = 0; i < rc->batch_nr; ++i) {
            BatchStripe& b = jb->bs[i];
            const NsExtent& e = rc->ext[b.ext];
            uint32_t targets = 0;
            if (op == BOP_RECON)
                for (unsigned j = 0; j < g.D; ++j)
                    if ((b.T & bit(j)) && recon_marked(rc, extent_page(e, raid_group_block(g, b.s, j)))) targets |= bit(j);
            uint32_t bufs = 0;
            if (!plan_stripe(dg, op, b, targets, &bufs)) {
                if (op == BOP_RECON) ure_mark_lost(rc, e, b.s, targets);
                ure_mark_lost_parity(rc, b);
                rcmd_fail(rc, op == BOP_RECON ? ST_UNRECOVERED_READ : ST_WRITE_FAULT);
                return batches_end(rc, jb);
            }
            for (unsigned pos = 0; pos < MAX_POSITIONS; ++pos) b.buf[pos] = (bufs & bit(pos)) ? nbuf++ : NO_SLOT;
            // The engine must reach the host pages it computes with or into.
            const bool computes = b.mode != BM_SKIP && b.mode != BM_DEALLOC_ALL && op != BOP_DSM;
            const uint32_t hosts = op == BOP_RECON ? targets : b.T;
            for (unsigned j = 0; computes && j < g.D; ++j) {
                if (!(hosts & bit(j))) continue;
                const uint32_t k = extent_page(e, raid_group_block(g, b.s, j));
                if (k == ~0u || host_page_dev(jb->pages[k]) != nullptr) continue;
                if (op == BOP_RECON) {
                    rcmd_fail(rc, ST_RETRY_WITH_POOL_PAGES);
                } else {
                    count_dma_error(dg.m[raid_data_member(g, b.x, j)].inst);
                    rcmd_fail(rc, ST_DATA_TRANSFER);
                }
                return batches_end(rc, jb);
            }
        }
        if (jrnl && op == BOP_DSM)
            jrnl_cut_dsm_batch(rc, jb);
        else if (jrnl)
            jrnl_cut_batch(rc, jb);
        RunBuilder rb;
        rb.start(rc, jb, true, NVME_OP_READ, false);
        batch_runs(rc, jb, rb, true);
        const uint32_t na = rb.count;
        rb.start(rc, jb, true, NVME_OP_WRITE, fua);
        batch_runs(rc, jb, rb, false);
        const uint32_t nb = rb.count, nd = batch_dsm(rc, jb, false, 0);
        // DSM commands use range pages, not PRP slots; the journal's rounds need one per member.
        uint32_t most = na > nb ? na : nb;
        if (jrnl && most < 2 * g.n) most = 2 * g.n;
        const uint32_t prp = prp_pages_for(most);
        if (!rcmd_take_pages(rc, jb, nbuf + prp + nd + (jrnl ? 1 : 0), true)) return;
        rc->prp_first = nbuf;
        rc->dsm_first = nbuf + prp;
        rc->jrnl_page = nbuf + prp + nd;
        rc->mcmd_nr = 0;
        rb.start(rc, jb, false, NVME_OP_READ, false);
        batch_runs(rc, jb, rb, true);
        rc->phase = PB_A;
        if (rc->mcmd_nr != 0) {
            rc->state = RS_SUBMIT;
            return;
        }
    }
        [[fallthrough]];
    case PB_A: {
        bool failed = false;
        for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
            const Mcmd& mc = jb->mcmd[i];
            if (mcmd_ok(mc)) continue;
            failed = true;
            for (uint32_t k = 0; k < rc->batch_nr; ++k) {
                BatchStripe& b = jb->bs[k];
                if (b.s < mc.blk || b.s >= mc.blk + mc.nblk) continue;
                b.bad |= bit(mc.pos);
                const int role = raid_member_role(g, b.x, mc.pos);
                if (media_error(mc.status) && role < 0) b.ure_parity |= role == ROLE_P ? 1 : 2;
            }
        }
        if (failed) {
            // Plan the batch again without what could not be read.
            rcmd_give_pages(rc, jb);
            if (++rc->replans > MAX_REPLANS) {
                rcmd_fail(rc, op == BOP_RECON ? ST_UNRECOVERED_READ : ST_WRITE_FAULT);
                return batches_end(rc, jb);
            }
            rc->phase = PB_PLAN;
            return;
        }
        rc->phase = PB_COMPUTE;
    }
        [[fallthrough]];
    case PB_COMPUTE: {
        warp_compute(w, rc);
        if (op == BOP_RECON) {
            batch_release(rc, jb);
            rc->phase = PB_NEXT;
            return;
        }
        if (jrnl && !(op == BOP_DSM && jrnl_dsm_batch_empty(rc, jb))) {
            if (op == BOP_DSM)
                jrnl_dsm_build_data(rc, jb);
            else
                jrnl_build_data(rc, jb);
            rc->phase = PB_JDATA;
            rc->state = RS_SUBMIT;
            return;
        }
        if (batch_round_b(rc, jb, fua)) return;
    }
        [[fallthrough]];
    case PB_B: {
        // The stripes keep their data while no more members are lost than they have parity.
        unsigned lost = 0;
        for (unsigned pos = 0; pos < g.n; ++pos) lost += member_present(dg, pos) ? 0 : 1;
        if (lost > g.npar) rcmd_fail(rc, ST_WRITE_FAULT);
        if (ure_repair_on(dg) && rc->status == ST_OK) batch_report_parity_repairs(rc, jb);
        if (jrnl && rc->jrnl_members != 0 && jrnl_keep_entry(rc)) {
            rcmd_fail(rc, ST_WRITE_FAULT);
            rc->jrnl_members = 0;
            batch_release(rc, jb);
            rc->phase = PB_NEXT;
            return batches_end(rc, jb);
        }
        if (jrnl && rc->jrnl_members != 0) {
            // Deallocations are durable before the entry goes.
            rc->phase = op == BOP_DSM && jrnl_build_dsm_flush(rc, jb) ? PB_JFLUSH : PB_RETIRE;
            if (rc->phase == PB_RETIRE) jrnl_build_retire(rc, jb);
            rc->state = RS_SUBMIT;
            return;
        }
        batch_release(rc, jb);
        rc->phase = PB_NEXT;
        if (rc->status != ST_OK) return batches_end(rc, jb);
        return;
    }
    case PB_JFLUSH:
        jrnl_build_retire(rc, jb);
        rc->phase = PB_RETIRE;
        rc->state = RS_SUBMIT;
        return;
    case PB_JDATA:
        // The group lost its last in-sync copy in this round (or since): the command cannot stand,
        // and a member's logged data may be missing, so the entry is not signed and nothing is
        // written in place; the stripes keep their old, whole contents.
        if (!dg_takes_writes(dg)) {
            rcmd_fail(rc, ST_WRITE_FAULT);
            batch_release(rc, jb);
            rc->phase = PB_NEXT;
            return batches_end(rc, jb);
        }
        if (op == BOP_DSM)
            jrnl_dsm_build_meta(rc, jb);
        else
            jrnl_build_meta(rc, jb);
        rc->phase = PB_JMETA;
        rc->state = RS_SUBMIT;
        return;
    case PB_JMETA:
        // Likewise, with the entry signed on the members that took it: it is retired, as no replay
        // may write what was never written in place (a copy the lost member lacks would only make
        // the replay pass it by, its stripes torn).
        if (!dg_takes_writes(dg)) {
            rcmd_fail(rc, ST_WRITE_FAULT);
            jrnl_build_retire(rc, jb);
            rc->phase = PB_RETIRE;
            rc->state = RS_SUBMIT;
            return;
        }
        if (batch_round_b(rc, jb, fua)) return;
        rc->phase = PB_B;
        return;
    case PB_RETIRE:
        batch_release(rc, jb);
        rc->jrnl_members = 0;
        rc->phase = PB_NEXT;
        if (rc->status != ST_OK) return batches_end(rc, jb);
        return;
    }
}

// ---- flows: deallocation ----

inline constexpr unsigned DSM_PIECE = MAX_EXTENTS - 1;  // the piece that batches or bulk rounds work on

// The member blocks that group blocks [g0, g1) occupy on position p (its own data, or with
// `upper` its RAID 10 partner's copy), contiguous per position; false when none. For RAID 5/6
// [g0, g1) is whole rows and every position loses the same rows. A copyback destination follows
// its source.
__device__ inline bool dsm_bulk_range(const EngDG& dg, uint64_t g0, uint64_t g1, unsigned p, bool upper,
                                      uint64_t* lo, uint64_t* hi) {
    const RaidGeom& g = dg.geom;
    if (p >= g.n) {
        if (dg.cb_src == DGMAP_NO_COPYBACK || p != g.n) return false;
        p = dg.cb_src;
    }
    const uint64_t S = g.S(), row = uint64_t{g.D} << g.k;
    if (g.raid == DGM_RAID1 || g.parity()) {
        if (upper) return false;
        *lo = g.parity() ? (g0 / row) * S : g0;
        *hi = g.parity() ? (g1 / row) * S : g1;
        return *lo < *hi;
    }
    if (upper && g.raid != DGM_RAID10) return false;
    const unsigned m = upper ? raid10_partner(g, p) : p;  // whose data the blocks hold
    const uint64_t r0 = g0 / row, r1 = (g1 - 1) / row;
    const uint64_t t0 = r0 * row + m * S, t1 = r1 * row + m * S;
    *lo = g0 <= t0 ? r0 * S : (g0 < t0 + S ? r0 * S + (g0 - t0) : (r0 + 1) * S);
    *hi = g1 >= t1 + S ? r1 * S + S : (g1 > t1 ? r1 * S + (g1 - t1) : r1 * S);
    if (*lo >= *hi) return false;
    if (upper) {
        *lo += g.stripes;
        *hi += g.stripes;
    }
    return true;
}

__device__ __forceinline__ uint64_t dsm_range_max(const EngDG& dg) {
    return dg.dsm_max_nlb < 0x1fffffffu ? dg.dsm_max_nlb : 0x1fffffffu;  // fits 32-bit LBA counts
}

// Member blocks one bulk round deallocates per position; a journaled round's count fits the
// entry's 32 bits (a multiple of every strip: 256 ranges, or 2^31).
__device__ __forceinline__ uint64_t dsm_bulk_chunk(const EngDG& dg) {
    const uint64_t chunk = dsm_range_max(dg) * DSM_RANGES_PER_CMD;
    return jrnl_active(dg) && chunk > (1ull << 31) ? 1ull << 31 : chunk;
}

// One round of deallocations over the bulk piece, from `dsm_member_done` on: per position one
// command of up to 256 ranges. Counts when `build` is false. A RAID 5/6 piece is whole rows, the
// same member blocks on every position: *first and *nlb, and the members in *members.
__device__ inline uint32_t dsm_bulk_round(Rcmd* rc, Job* jb, bool build, uint64_t* first = nullptr,
                                          uint64_t* nlb = nullptr, uint32_t* members = nullptr) {
    const EngDG& dg = rcmd_dg(rc);
    const NsExtent& piece = rc->ext[DSM_PIECE];
    const uint64_t max = dsm_range_max(dg), chunk = dsm_bulk_chunk(dg);
    uint32_t made = 0;
    for (unsigned i = 0; i < 2u * dg.positions; ++i) {
        const unsigned pos = i / 2;
        uint64_t lo, hi;
        if (!dsm_bulk_range(dg, piece.gblock, piece.gblock + piece.blocks, pos, i % 2 == 1, &lo, &hi)) continue;
        if (!member_present(dg, pos) || (dg.m[pos].flags & PDMAP_NOTSUPP_DEALLOC)) continue;
        uint64_t at = lo + rc->dsm_member_done;
        if (at >= hi) continue;
        const uint64_t end = umin64(hi, at + chunk);
        if (members != nullptr && pos < dg.geom.n) {
            *first = at;
            *nlb = end - at;
            *members |= bit(pos);
        }
        if (build) {
            Mcmd* mc = mcmd_new(rc, jb, pos, NVME_OP_DSM, at);
            const uint32_t page = rc->dsm_first + made;
            mc->slot = static_cast<uint16_t>(page);
            mc->prp1 = gpu_page_phys(jb->gpu[page]);
            uint8_t* list = reinterpret_cast<uint8_t*>(gpu_page_dev(jb->gpu[page]));
            const unsigned lshift = PAGE_SHIFT - dg.m[pos].lba_shift;
            for (; at < end; ++mc->nblk) {
                const uint64_t n = umin64(end - at, max);
                uint8_t* e = list + mc->nblk * DSM_RANGE_BYTES;
                le_put<uint32_t>(e, 0);
                le_put<uint32_t>(e + DSM_RANGE_NLB, static_cast<uint32_t>(n << lshift));
                le_put<uint64_t>(e + DSM_RANGE_SLBA, at << lshift);
                at += n;
            }
        }
        ++made;
    }
    return made;
}

// Narrows a RAID 5/6 extent to the whole strips it covers (a journal entry deallocates whole
// strips; blocks of a strip the range only touches keep their data); false when none is left.
__device__ inline bool dsm_whole_strips(const RaidGeom& g, NsExtent* e) {
    const uint64_t S = g.S();
    const uint64_t g0 = (e->gblock + S - 1) / S * S, g1 = (e->gblock + e->blocks) / S * S;
    if (g0 >= g1) return false;
    e->page += static_cast<uint32_t>(g0 - e->gblock);
    e->gblock = g0;
    e->blocks = static_cast<uint32_t>(g1 - g0);
    return true;
}

__device__ inline void dsm_start_batches(Rcmd* rc, uint64_t g0, uint64_t g1, uint8_t ret) {
    const RaidGeom& g = rcmd_dg(rc).geom;
    rc->ext[DSM_PIECE] = NsExtent{g0, 0, static_cast<uint32_t>(g1 - g0)};
    rc->flow = FLOW_PARITY;
    rc->bop = BOP_DSM;
    rc->phase = PB_NEXT;
    rc->ext_cursor = DSM_PIECE;
    rc->pb_ext_end = DSM_PIECE + 1;
    rc->stripe_cursor = (g0 / (uint64_t{g.D} << g.k)) << g.k;
    rc->ret_phase = ret;
}

__device__ inline void dsm_start_bulk(Rcmd* rc, uint64_t g0, uint64_t g1, uint8_t ret) {
    rc->ext[DSM_PIECE] = NsExtent{g0, 0, static_cast<uint32_t>(g1 - g0)};
    rc->dsm_member_done = 0;
    rc->ret_phase = ret;
    rc->phase = DS_BULK_PLAN;
}

__device__ inline void flow_dsm(K2Ctx&, Rcmd* rc, Job* jb) {
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    const uint64_t row = uint64_t{g.D} << g.k;
    for (;;) {
        switch (rc->phase) {
        case DS_NEXT: {
            if (rc->dsm_ext < rc->n_ext) {
                const NsExtent& e = rc->ext[rc->dsm_ext];
                if (g.parity())
                    rc->phase = DS_HEAD;
                else
                    dsm_start_bulk(rc, e.gblock, e.gblock + e.blocks, DS_TAIL);
                continue;
            }
            const NvmeCmd c = NvmeCmd::parse(rc->sqe);
            const NSRangeList* ns = &L2PTable[rc->dg][c.nsid - 1];
            const uint32_t* flat = reinterpret_cast<const uint32_t*>(gpu_load_volatile(&L2PFlat[rc->dg][c.nsid - 1]));
            while (rc->dsm_range < rc->dsm_nr && rc->dsm_done >= jb->dsm[rc->dsm_range].nlb) {
                ++rc->dsm_range;
                rc->dsm_done = 0;
            }
            if (rc->dsm_range >= rc->dsm_nr) {
                rc->state = RS_DONE;
                return;
            }
            const DsmRange& r = jb->dsm[rc->dsm_range];
            uint64_t covered = 0;
            const int n = ns_translate(ns, flat, ns_kind(ns, flat), g.D, r.slba + rc->dsm_done, r.nlb - rc->dsm_done,
                                       rc->ext, DSM_PIECE, &covered);
            if (n <= 0) {
                rcmd_fail(rc, ST_LBA_RANGE);
                rc->state = RS_DONE;
                return;
            }
            rc->dsm_done += covered;
            rc->n_ext = static_cast<uint32_t>(n);
            rc->dsm_ext = 0;
            continue;
        }
        case DS_HEAD: {
            NsExtent& e = rc->ext[rc->dsm_ext];
            if (jrnl_active(dg) && !dsm_whole_strips(g, &e)) {
                ++rc->dsm_ext;
                rc->phase = DS_NEXT;
                continue;
            }
            const uint64_t g0 = e.gblock, g1 = g0 + e.blocks;
            const uint64_t a = (g0 + row - 1) / row * row, b = g1 / row * row;
            if (a >= b) {  // no whole row: every stripe keeps its parity right
                dsm_start_batches(rc, g0, g1, DS_TAIL);
                return;
            }
            rc->phase = DS_MID;
            if (g0 < a) {
                dsm_start_batches(rc, g0, a, DS_MID);
                return;
            }
            continue;
        }
        case DS_MID: {
            const NsExtent& e = rc->ext[rc->dsm_ext];
            const uint64_t g0 = e.gblock, g1 = g0 + e.blocks;
            const uint64_t a = (g0 + row - 1) / row * row, b = g1 / row * row;
            bool all = a < b;
            for (unsigned p = 0; all && p < dg.positions; ++p)
                if (member_present(dg, p) && (dg.m[p].flags & PDMAP_NOTSUPP_DEALLOC)) all = false;
            if (a >= b) {
                rc->phase = DS_TAIL;
                continue;
            }
            if (all) {
                dsm_start_bulk(rc, a, b, DS_TAIL);
                continue;
            }
            dsm_start_batches(rc, a, b, DS_TAIL);
            return;
        }
        case DS_TAIL: {
            const NsExtent& e = rc->ext[rc->dsm_ext];
            const uint64_t g0 = e.gblock, g1 = g0 + e.blocks;
            const uint64_t a = (g0 + row - 1) / row * row, b = g1 / row * row;
            ++rc->dsm_ext;
            rc->phase = DS_NEXT;
            if (g.parity() && a < b && b < g1) {
                dsm_start_batches(rc, b, g1, DS_NEXT);
                return;
            }
            continue;
        }
        case DS_BULK_PLAN: {
            uint64_t first = 0, nlb = 0;
            uint32_t members = 0;
            const uint32_t n = dsm_bulk_round(rc, jb, false, &first, &nlb, &members);
            if (n == 0) {
                rc->phase = rc->ret_phase;
                continue;
            }
            // A RAID 5/6 round is logged first: one entry of whole rows, no data.
            const bool jrnl = jrnl_active(dg) && members != 0;
            rc->dsm_first = rc->gpu_nr;
            if (!rcmd_take_pages(rc, jb, n + (jrnl ? 1 : 0))) return;
            rc->jrnl_members = 0;
            if (jrnl) {
                rc->jrnl_page = rc->dsm_first + n;
                jrnl_large_dsm_sign(rc, jb, first, static_cast<uint32_t>(nlb), members);
                rc->phase = DS_BULK_SIGNED;
                rc->state = RS_SUBMIT;
                return;
            }
        }
            [[fallthrough]];
        case DS_BULK_SIGNED:
            rc->mcmd_nr = 0;
            dsm_bulk_round(rc, jb, true);
            rc->phase = DS_BULK_EVAL;
            rc->state = RS_SUBMIT;
            return;
        case DS_BULK_EVAL:
            for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
                if (!mcmd_ok(jb->mcmd[i]) && g.raid == DGM_RAID0) rcmd_fail(rc, ST_WRITE_FAULT);
            if (rc->jrnl_members != 0 && jrnl_keep_entry(rc)) {
                rcmd_fail(rc, ST_WRITE_FAULT);
            } else if (rc->jrnl_members != 0) {
                rc->phase = jrnl_build_dsm_flush(rc, jb) ? DS_BULK_FLUSHED : DS_BULK_RETIRED;
                if (rc->phase == DS_BULK_RETIRED) jrnl_build_retire(rc, jb);
                rc->state = RS_SUBMIT;
                return;
            }
            [[fallthrough]];
        case DS_BULK_RETIRED: {
            rcmd_give_pages(rc, jb);
            rc->jrnl_members = 0;
            if (rc->status != ST_OK) {
                rc->state = RS_DONE;
                return;
            }
            rc->dsm_member_done += dsm_bulk_chunk(dg);
            rc->phase = DS_BULK_PLAN;
            continue;
        }
        case DS_BULK_FLUSHED:
            jrnl_build_retire(rc, jb);
            rc->phase = DS_BULK_RETIRED;
            rc->state = RS_SUBMIT;
            return;
        default: rc->state = RS_DONE; return;
        }
    }
}

// ---- consumption ----

// Checks a consumed command and picks its flow; refused commands go straight to DONE.
__device__ inline void rcmd_check(Rcmd* rc, Job* jb) {
    const NvmeCmd c = NvmeCmd::parse(rc->sqe);
    const EngDG& dg = rcmd_dg(rc);
    const RaidGeom& g = dg.geom;
    rc->opcode = c.opcode;
    rc->cid = c.cid;
    rc->state = RS_DONE;
    if (c.opcode != NVME_OP_FLUSH && c.opcode != NVME_OP_WRITE && c.opcode != NVME_OP_READ && c.opcode != NVME_OP_DSM)
        return rcmd_fail(rc, ST_INVALID_OPCODE);
    if ((c.flags & 0xc3) != 0) return rcmd_fail(rc, ST_INVALID_FIELD);  // fused commands and SGLs are not served
    if (!dg.valid) return rcmd_fail(rc, ST_INTERNAL);
    const bool all_ns = c.opcode == NVME_OP_FLUSH && c.nsid == 0xffffffffu;
    const NSRangeList* ns = nullptr;
    const uint32_t* flat = nullptr;
    NsKind kind = NS_ABSENT;
    if (!all_ns) {
        if (c.nsid == 0 || c.nsid > QORIN_NS_PER_DG) return rcmd_fail(rc, ST_INVALID_NS);
        ns = &L2PTable[rc->dg][c.nsid - 1];
        flat = reinterpret_cast<const uint32_t*>(gpu_load_volatile(&L2PFlat[rc->dg][c.nsid - 1]));
        kind = ns_kind(ns, flat);
        if (kind == NS_ABSENT) return rcmd_fail(rc, ST_INVALID_NS);
    }
    if ((c.opcode == NVME_OP_WRITE || c.opcode == NVME_OP_DSM) && dg.readonly) return rcmd_fail(rc, ST_WRITE_PROTECTED);
    // Nothing of a write that cannot stand reaches the members.
    if ((c.opcode == NVME_OP_WRITE || c.opcode == NVME_OP_DSM) && !dg_takes_writes(dg)) return rcmd_fail(rc, ST_WRITE_FAULT);
    const uint64_t vd_blocks = all_ns ? 0 : gpu_load_volatile(&ns->block_num);
    rc->phase = 0;
    rc->state = RS_PLAN;
    if (c.opcode == NVME_OP_FLUSH) {
        rc->flow = FLOW_FLUSH;
        return;
    }
    if (c.opcode == NVME_OP_DSM) {
        rc->state = RS_DONE;
        // Without deallocation on the members a deallocate changes nothing; hints alone neither.
        if (!(c.cdw11 & DSM_ATTR_DEALLOCATE) || dg.dsm_max_nlb == 0) return;
        if ((c.prp1 & (PAGE_BYTES - 1)) != 0) return rcmd_fail(rc, ST_PRP_OFFSET);
        const uint8_t* list = reinterpret_cast<const uint8_t*>(host_page_dev(c.prp1));
        if (list == nullptr) return rcmd_fail(rc, ST_DATA_TRANSFER);
        rc->dsm_nr = (c.cdw10 & 0xff) + 1;
        for (uint32_t i = 0; i < rc->dsm_nr; ++i) {
            DsmRange& r = jb->dsm[i];
            const uint8_t* e = list + DSM_RANGE_BYTES * i;
            r.attr = le_get<uint32_t>(e);
            r.nlb = le_get<uint32_t>(e + DSM_RANGE_NLB);
            r.slba = le_get<uint64_t>(e + DSM_RANGE_SLBA);
            if (r.slba > vd_blocks || r.nlb > vd_blocks - r.slba) return rcmd_fail(rc, ST_LBA_RANGE);
        }
        rc->flow = FLOW_DSM;
        rc->phase = DS_NEXT;
        rc->dsm_range = rc->dsm_ext = rc->n_ext = 0;
        rc->dsm_done = 0;
        rc->lock_nr = 1;
        rc->locks[0] = LockRange{0, ~uint64_t{0}};  // the whole group: deallocations are rare
        rc->state = g.raid == DGM_RAID0 ? RS_PLAN : RS_LOCK;
        return;
    }
    const uint64_t slba = c.slba();
    const uint32_t nlb = c.nlb();
    rc->state = RS_DONE;
    if (slba > vd_blocks || nlb > vd_blocks - slba) return rcmd_fail(rc, ST_LBA_RANGE);
    const uint16_t st = dg_prp_pages(
        c.prp1, c.prp2, nlb, [](uint64_t phys) { return static_cast<const uint64_t*>(host_page_dev(phys)); },
        jb->pages);
    if (st != ST_OK) return rcmd_fail(rc, st);
    uint64_t covered = 0;
    const int n = ns_translate(ns, flat, kind, g.D, slba, nlb, rc->ext, MAX_EXTENTS, &covered);
    if (n <= 0 || covered != nlb) return rcmd_fail(rc, ST_LBA_RANGE);
    rc->n_ext = static_cast<uint32_t>(n);
    rc->state = RS_PLAN;
    if (c.opcode == NVME_OP_READ) {
        rc->flow = FLOW_READ;
        // A relocation moves blocks between members: a read must not meet a row half moved.
        bool moving = false;
        if (g.parity() && eng_dg[rc->dg].transforming)
            for (uint32_t i = 0; i < rc->n_ext && !moving; ++i)
                moving = tf_read_may_meet(eng_dg[rc->dg], rc->ext[i].gblock, rc->ext[i].gblock + rc->ext[i].blocks);
        if (moving) {
            lock_ranges_of_extents(rc);
            rc->state = RS_LOCK;
        }
        return;
    }
    if (g.parity()) {
        rc->flow = FLOW_PARITY;
        rc->bop = BOP_WRITE;
        rc->phase = PB_NEXT;
        rc->ext_cursor = 0;
        rc->pb_ext_end = rc->n_ext;
        rc->stripe_cursor = (rc->ext[0].gblock / (uint64_t{g.D} << g.k)) << g.k;
    } else {
        rc->flow = FLOW_WRITE_COPIES;
    }
    if (g.raid != DGM_RAID0) {
        lock_ranges_of_extents(rc);
        rc->state = RS_LOCK;
    }
}

// ---- one step of one command ----

__device__ inline void rcmd_run_flow(K2Ctx& w, Rcmd* rc, Job* jb) {
    switch (rc->flow) {
    case FLOW_FLUSH: flow_flush(w, rc, jb); break;
    case FLOW_READ: flow_read(w, rc, jb); break;
    case FLOW_WRITE_COPIES: flow_write_copies(w, rc, jb); break;
    case FLOW_PARITY: flow_parity(w, rc, jb); break;
    case FLOW_DSM: flow_dsm(w, rc, jb); break;
    case FLOW_REPAIR: flow_repair(w, rc, jb); break;
    case FLOW_FIX: flow_fix(rc, jb); break;
    default: rc->state = RS_DONE; break;
    }
}

// Moves a command on as far as it can go now; true when something happened.
__device__ inline bool rcmd_step(K2Ctx& w, Rcmd* rc, Job* jb) {
    bool moved = false;
    for (int guard = 0; guard < 64; ++guard) {
        const uint8_t before = rc->state;
        const uint8_t phase = rc->phase, flow = rc->flow;
        switch (rc->state) {
        case RS_LOCK:
            if (rc->ticket == 0 && !lock_enter(rc)) return moved;
            if (!lock_granted(rc)) return moved;
            rc->state = RS_PLAN;
            break;
        case RS_PLAN: rcmd_run_flow(w, rc, jb); break;
        case RS_SUBMIT:
            if (!round_submit(w, rc, jb)) return moved;
            rc->state = RS_WAIT;
            break;
        case RS_WAIT:
            if (gpu_load_acquire(&rc->pending) != 0) return moved;
            rc->state = round_retry(rc, jb) ? RS_SUBMIT : RS_PLAN;
            break;
        default: return moved;
        }
        if (rc->state == before && rc->phase == phase && rc->flow == flow) return moved;  // waits for pages
        moved = true;
    }
    return moved;
}
