// The LBA-alert fix: the host names member blocks of one PD instance (`lba_alert_pd_qp_id`, a PD
// instance despite its name; `lba_alert_slba`, and `lba_alert_nlb` as a zero-based count) and
// sets `lba_alert_stage` to 1. The serving warp of queue 1 moves the stage to 2, rebuilds those
// blocks from the group's redundancy under their stripe lock, rewrites them on that member, and
// ends with 0 (fixed) or 4 (failed). Only redundant levels with strip shift 0 are fixed. A launch
// that finds stage 1 or 2 starts the fix again while the member is still in an active group.
// Device code.
#pragma once

#include "core/engine/engine_plan.h"

inline constexpr uint32_t LBA_ALERT_IDLE = 0;
inline constexpr uint32_t LBA_ALERT_START = 1;
inline constexpr uint32_t LBA_ALERT_INPROG = 2;
inline constexpr uint32_t LBA_ALERT_FAILED = 4;
inline constexpr uint32_t FIX_CHUNK = 16;  // member blocks rebuilt per round

enum FixPhase : uint8_t { FX_NEXT = 0, FX_READ, FX_WRITE };

// The group and position of a PD instance that can be fixed, or false.
__device__ inline bool fix_target(unsigned inst, unsigned* dg, unsigned* pos) {
    if (inst >= QORIN_IPC_PD_INSTANCES || eng_l.inst_dg[inst] == 0xff) return false;
    *dg = eng_l.inst_dg[inst];
    *pos = eng_l.inst_pos[inst];
    const EngDG& g = eng_dg[*dg];
    return g.active && g.valid && g.geom.k == 0 && g.geom.raid != DGM_RAID0 && *pos < g.geom.n &&
           member_present(g, *pos);
}

// At launch: an unfinished fix starts again, or fails when its member is no longer served.
__device__ inline void fix_launch_check() {
    PrivateIPC* priv = eng.priv;
    const uint32_t st = gpu_load_volatile(&priv->lba_alert_stage);
    if (st != LBA_ALERT_START && st != LBA_ALERT_INPROG) return;
    unsigned dg, pos;
    const bool ok = fix_target(gpu_load_volatile(&lba_alert_pd_qp_id), &dg, &pos);
    gpu_store_release(&priv->lba_alert_stage, ok ? LBA_ALERT_START : LBA_ALERT_FAILED);
}

__device__ __forceinline__ void fix_end(uint32_t stage) {
    __threadfence_system();
    gpu_store_release(&eng.priv->lba_alert_stage, stage);
}

// Member block b of position `pos`, seen from the group: its lock row and the copy it mirrors.
__device__ inline uint64_t fix_row(const RaidGeom& g, uint64_t b) {
    return g.raid == DGM_RAID10 && b >= g.stripes ? b - g.stripes : b;
}

// Starts a fix in RCMD `rc` (taken by the caller): false when there is nothing to fix with.
__device__ inline bool fix_start(Rcmd* rc) {
    unsigned dg, pos;
    if (!fix_target(gpu_load_volatile(&lba_alert_pd_qp_id), &dg, &pos)) return false;
    const RaidGeom& g = eng_dg[dg].geom;
    const uint64_t first = gpu_load_volatile(&lba_alert_slba);
    const uint64_t n = uint64_t{gpu_load_volatile(&lba_alert_nlb)} + 1;
    if (first >= g.B || n > g.B - first) return false;
    rc->dg = static_cast<uint8_t>(dg);
    rc->internal = 1;
    rc->fix_pos = static_cast<uint8_t>(pos);
    rc->fix_next = first;
    rc->fix_end = first + n;
    rc->flow = FLOW_FIX;
    rc->phase = FX_NEXT;
    // One lock over every row the blocks lie in (RAID 10 mirror halves fold onto their rows).
    const uint64_t r0 = fix_row(g, first), r1 = fix_row(g, first + n - 1);
    rc->lock_nr = 1;
    rc->locks[0] = g.raid == DGM_RAID10 && r1 < r0 ? LockRange{0, g.stripes} : LockRange{r0, r1 + 1};
    rc->state = RS_LOCK;
    return true;
}

// Pages of a round: RAID 5/6 one per member and block, mirrors one per block.
__device__ __forceinline__ uint32_t fix_width(const RaidGeom& g) { return g.parity() ? g.n : 1u; }

// The reads of the chunk [fix_next, fix_next + batch_nr): every other readable member of each
// stripe, or another copy. Counts when `dry`.
__device__ inline uint32_t fix_reads(Rcmd* rc, Job* jb, bool dry) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    const unsigned pos = rc->fix_pos, W = fix_width(g);
    RunBuilder rb;
    rb.start(rc, jb, dry, NVME_OP_READ, false);
    for (uint32_t i = 0; i < rc->batch_nr; ++i) {
        const uint64_t b = rc->fix_next + i;
        if (g.parity()) {
            for (unsigned p = 0; p < g.n; ++p)
                if (p != pos && member_readable(dg, p, b)) rb.add(p, b, dry ? 0 : gpu_page_phys(jb->gpu[i * W + p]), 0);
        } else if (g.raid == DGM_RAID1) {
            for (unsigned p = 0; p < g.n; ++p)
                if (p != pos && member_readable(dg, p, b)) {
                    rb.add(p, b, dry ? 0 : gpu_page_phys(jb->gpu[i]), 0);
                    break;
                }
        } else {
            const unsigned p = raid10_partner(g, pos);
            const uint64_t c = b >= g.stripes ? b - g.stripes : b + g.stripes;
            if (member_readable(dg, p, c)) rb.add(p, c, dry ? 0 : gpu_page_phys(jb->gpu[i]), 0, 0, c >= g.stripes);
        }
    }
    return rb.count;
}

// Whether block b of position p was read in the last round.
__device__ inline bool fix_read_ok(const Rcmd* rc, const Job* jb, unsigned p, uint64_t b) {
    for (uint32_t k = 0; k < rc->mcmd_nr; ++k) {
        const Mcmd& mc = jb->mcmd[k];
        if (mc.pos == p && b >= mc.blk && b < mc.blk + mc.nblk) return mc.state == MS_DONE && nvme_status_ok(mc.status);
    }
    return false;
}

// Rebuilds the target blocks of the chunk into their pages (RAID 5/6: page i W + fix_pos); false
// when a block cannot be rebuilt.
__device__ inline bool fix_compute(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    const unsigned pos = rc->fix_pos, W = fix_width(g);
    for (uint32_t i = 0; i < rc->batch_nr; ++i) {
        const uint64_t b = rc->fix_next + i;
        if (!g.parity()) {
            if (g.raid == DGM_RAID10) {
                const uint64_t c = b >= g.stripes ? b - g.stripes : b + g.stripes;
                if (!fix_read_ok(rc, jb, raid10_partner(g, pos), c)) return false;
                continue;
            }
            bool any = false;
            for (unsigned p = 0; p < g.n && !any; ++p) any = p != pos && fix_read_ok(rc, jb, p, b);
            if (!any) return false;
            continue;
        }
        const unsigned x = raid_rotation(g, b, dg.lo, dg.lo_nr);
        auto page = [&](unsigned p) { return gpu_page_dev(jb->gpu[i * W + p]); };
        const unsigned pm = raid_p_member(g, x), qm = g.npar == 2 ? raid_q_member(g, x) : MAX_POSITIONS;
        const uint64_t* src[RAID_MAX_MEMBERS] = {};
        int missing[2] = {-1, -1};
        int nm = 0;
        const int role = raid_member_role(g, x, pos);
        for (unsigned j = 0; j < g.D; ++j) {
            const unsigned m = raid_data_member(g, x, j);
            const bool ok = m != pos && fix_read_ok(rc, jb, m, b);
            src[j] = ok ? page(m) : nullptr;
            if (!ok) {
                if (nm == 2) return false;
                missing[nm++] = static_cast<int>(j);
            }
        }
        const bool p_ok = pm != pos && fix_read_ok(rc, jb, pm, b);
        const bool q_ok = qm < MAX_POSITIONS && qm != pos && fix_read_ok(rc, jb, qm, b);
        uint64_t* out = page(pos);
        if (role < 0) {  // parity: from every data block, a lost one first rebuilt from the other parity
            if (nm > 1) return false;
            if (nm == 1) {
                uint64_t* lost = page(raid_data_member(g, x, static_cast<unsigned>(missing[0])));
                if (role == ROLE_P && q_ok)
                    gf_recon_q(lost, src, g.D, missing[0], page(qm));
                else if (role == ROLE_Q && p_ok)
                    gf_recon_p(lost, src, g.D, missing[0], page(pm));
                else
                    return false;
                src[missing[0]] = lost;
            }
            gf_pq(role == ROLE_P ? out : nullptr, role == ROLE_Q ? out : nullptr, src, g.D);
            continue;
        }
        if (nm == 1 && p_ok) {
            gf_recon_p(out, src, g.D, missing[0], page(pm));
        } else if (nm == 1 && q_ok) {
            gf_recon_q(out, src, g.D, missing[0], page(qm));
        } else if (nm == 2 && p_ok && q_ok) {
            // The other lost block goes into its own (unread) page.
            const int other = missing[0] == role ? missing[1] : missing[0];
            uint64_t* o = page(raid_data_member(g, x, static_cast<unsigned>(other)));
            const bool first = missing[0] == role;
            gf_recon_pq(first ? out : o, first ? o : out, src, g.D, missing[0], missing[1], page(pm), page(qm));
        } else {
            return false;
        }
    }
    return true;
}

__device__ inline void fix_writes(Rcmd* rc, Job* jb) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    const unsigned W = fix_width(g);
    RunBuilder rb;
    rc->mcmd_nr = 0;
    rb.start(rc, jb, false, NVME_OP_WRITE, false);
    for (uint32_t i = 0; i < rc->batch_nr; ++i)
        rb.add(rc->fix_pos, rc->fix_next + i, gpu_page_phys(jb->gpu[i * W + (g.parity() ? rc->fix_pos : 0)]), 0, 0,
               g.raid == DGM_RAID10 && rc->fix_next + i >= g.stripes);
}

__device__ inline void flow_fix(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    auto fail = [&] {
        rcmd_give_pages(rc, jb);
        rc->status = ST_INTERNAL;
        rc->state = RS_DONE;
    };
    switch (rc->phase) {
    case FX_NEXT: {
        if (rc->fix_next >= rc->fix_end) {
            rc->state = RS_DONE;
            return;
        }
        if (!member_present(dg, rc->fix_pos)) return fail();
        // A chunk never crosses into the RAID 10 mirror half: its runs are built per half.
        uint64_t end = umin64(rc->fix_end, rc->fix_next + FIX_CHUNK);
        if (g.raid == DGM_RAID10 && rc->fix_next < g.stripes) end = umin64(end, g.stripes);
        rc->batch_nr = static_cast<uint32_t>(end - rc->fix_next);
        const uint32_t need = rc->batch_nr * fix_width(g);
        const uint32_t reads = fix_reads(rc, jb, true);
        const uint32_t prp = prp_pages_for(reads > rc->batch_nr ? reads : rc->batch_nr);
        if (!rcmd_take_pages(rc, jb, need + prp)) return;
        rc->prp_first = need;
        rc->mcmd_nr = 0;
        fix_reads(rc, jb, false);
        rc->phase = FX_READ;
        rc->state = RS_SUBMIT;
        return;
    }
    case FX_READ:
        if (!fix_compute(rc, jb)) return fail();
        fix_writes(rc, jb);
        rc->phase = FX_WRITE;
        rc->state = RS_SUBMIT;
        return;
    case FX_WRITE:
        for (uint32_t k = 0; k < rc->mcmd_nr; ++k)
            if (jb->mcmd[k].state != MS_DONE || !nvme_status_ok(jb->mcmd[k].status)) return fail();
        rcmd_give_pages(rc, jb);
        rc->fix_next += rc->batch_nr;
        rc->phase = FX_NEXT;
        return;
    default: return fail();
    }
}
