// Unrecoverable reads on RAID 5/6 members: a media error makes the engine rebuild the block from
// redundancy; with URE repair on (strip shift 0 only) the rebuilt block is written back to the
// member under the command's stripe lock and reported (event 5 for data; event 7 for a stripe
// whose parity a write rewrote after its parity read failed). A block that cannot be rebuilt is
// reported, and with URE repair on marked on the member: Write Uncorrectable where every member
// takes it (event 4), else zeros (event 8); without repair it is left failing (event 4). The
// command fails with its unrecovered-read or write-fault status either way. Parity the medium lost
// in a stripe that could not be kept is reported as a failed stripe (event 6), and with repair on
// marked Write Uncorrectable when possible. With strips of more than one block a stripe's blocks
// are not one range of the group: its events go block by block. Device code.
#pragma once

#include "core/engine/engine_plan.h"

// A member status that says the medium lost the data (media and data integrity errors).
enum UrePhase : uint8_t { UR_REPAIR = 0, UR_REPAIR_EVAL, UR_LOST, UR_LOST_EVAL };

__device__ __forceinline__ bool media_error(uint16_t status) { return status != 0 && nvme_status_sct(status) == 2; }

__device__ __forceinline__ bool ure_repair_on(const EngDG& dg) { return dg.ure_repair && dg.geom.k == 0; }

__device__ __forceinline__ void ure_mark(Rcmd* rc, uint32_t page) { page_mark(rc->ure, page); }
__device__ __forceinline__ bool ure_any(const Rcmd* rc) { return page_marks_any(rc->ure); }
__device__ __forceinline__ bool ure_any_lost(const Rcmd* rc) { return page_marks_any(rc->ure_lost); }

// The targets of stripe s that a media error took and no redundancy can give back.
__device__ inline void ure_mark_lost(Rcmd* rc, const NsExtent& e, uint64_t s, uint32_t targets) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    for (unsigned j = 0; j < g.D; ++j) {
        if (!(targets & bit(j))) continue;
        const uint32_t page = extent_page(e, raid_group_block(g, s, j));
        if (page_marked(rc->ure, page)) page_mark(rc->ure_lost, page);
    }
}

// A stripe that could not be kept whose parity the medium lost: that parity is marked too.
__device__ inline void ure_mark_lost_parity(Rcmd* rc, const BatchStripe& b) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    uint32_t m = 0;
    if (b.ure_parity & 1) m |= bit(raid_p_member(g, b.x));
    if ((b.ure_parity & 2) && g.npar == 2) m |= bit(raid_q_member(g, b.x));
    if (m == 0) return;
    rc->lost_stripe = b.s;
    rc->lost_parity = m;
}

__device__ inline void ure_event(uint8_t type, const Rcmd* rc, unsigned pos, uint64_t gb) {
    event_add(type, rc->dg, static_cast<uint8_t>(pos), NVME_OP_READ, 0, 0, gb);
}

// A stripe's event: its range with strips of one block (event 6 or 7 at its first group block),
// else one event per block (4 or 5), as the stripe's blocks are not one range.
__device__ inline void ure_stripe_event(uint8_t stripe_type, uint8_t block_type, const Rcmd* rc, unsigned pos,
                                        uint64_t s) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    if (g.k == 0) return ure_event(stripe_type, rc, pos, s * g.D);
    for (unsigned j = 0; j < g.D; ++j) ure_event(block_type, rc, pos, raid_group_block(g, s, j));
}

// Calls f(group block, member position, member block, page) for every page marked in `marks`.
template <typename F>
__device__ inline void ure_for_each(const Rcmd* rc, const uint32_t* marks, F f) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    for (uint32_t ei = 0; ei < rc->n_ext; ++ei) {
        const NsExtent& e = rc->ext[ei];
        for (uint32_t b = 0; b < e.blocks; ++b) {
            const uint32_t page = e.page + b;
            if (!page_marked(marks, page)) continue;
            const uint64_t gb = e.gblock + b;
            const BlockLoc l = raid_locate(g, gb);
            f(gb, raid_data_member(g, raid_rotation(g, l.r, dg.lo, dg.lo_nr), l.j), l.s, e.page + b);
        }
    }
}

// The write-back round of a reconstructed read: the host's pages now hold the rebuilt blocks.
// Counts the member commands when `dry`.
__device__ inline uint32_t ure_build_repair(Rcmd* rc, Job* jb, bool dry) {
    const EngDG& dg = eng_dg[rc->dg];
    RunBuilder rb;
    rb.start(rc, jb, dry, NVME_OP_WRITE, false);
    ure_for_each(rc, rc->ure, [&](uint64_t, unsigned pos, uint64_t blk, uint32_t page) {
        if (member_present(dg, pos)) rb.add(pos, blk, jb->pages[page], 0);
    });
    return rb.count;
}

// Reports every block whose write-back landed.
__device__ inline void ure_report_repaired(Rcmd* rc, Job* jb) {
    ure_for_each(rc, rc->ure, [&](uint64_t gb, unsigned pos, uint64_t blk, uint32_t) {
        for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
            const Mcmd& mc = jb->mcmd[i];
            if (mc.pos == pos && blk >= mc.blk && blk < mc.blk + mc.nblk && mc.state == MS_DONE &&
                nvme_status_ok(mc.status)) {
                ure_event(static_cast<uint8_t>(GEVT_URE_REPAIRED), rc, pos, gb);
                return;
            }
        }
    });
}

// Marks every lost block on its member, with URE repair on (otherwise nothing is written, the
// medium goes on failing the read): Write Uncorrectable, or zeros from one zeroed pool page (held
// page 0). Lost parity is marked only with Write Uncorrectable: zeros would read as valid parity.
__device__ inline uint32_t ure_lost_pages(const EngDG& dg) { return ure_repair_on(dg) && !dg.support_wu ? 1 : 0; }

__device__ inline void ure_build_lost(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    const bool mark = ure_repair_on(dg);
    const bool wu = dg.support_wu != 0;
    if (mark && !wu) {
        uint64_t* z = gpu_page_dev(jb->gpu[0]);
        for (unsigned i = 0; i < PAGE_BYTES / 8; ++i) z[i] = 0;
    }
    rc->mcmd_nr = 0;
    ure_for_each(rc, rc->ure_lost, [&](uint64_t, unsigned pos, uint64_t blk, uint32_t) {
        if (!mark || !member_present(dg, pos)) return;
        Mcmd* mc = mcmd_new(rc, jb, pos, wu ? NVME_OP_WRITE_UNCOR : NVME_OP_WRITE, blk);
        mc->nblk = 1;
        if (!wu) mc->prp1 = gpu_page_phys(jb->gpu[0]);
    });
    for (unsigned pos = 0; mark && wu && pos < dg.geom.n; ++pos)
        if ((rc->lost_parity & bit(pos)) && member_present(dg, pos))
            mcmd_new(rc, jb, pos, NVME_OP_WRITE_UNCOR, rc->lost_stripe)->nblk = 1;
    uint32_t ure = rc->lost_parity, zero = 0, rebuild = 0, degrade = 0;
    ure_for_each(rc, rc->ure_lost, [&](uint64_t, unsigned pos, uint64_t, uint32_t) { ure |= bit(pos); });
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
        if (jb->mcmd[i].opc == NVME_OP_WRITE) zero |= bit(jb->mcmd[i].pos);
    for (unsigned pos = 0; pos < dg.geom.n; ++pos) {
        if (!member_present(dg, pos)) degrade |= bit(pos);
        if (member_present(dg, pos) && dg.m[pos].state == PDS_REBUILD) rebuild |= bit(pos);
    }
    diag_ure_state(ure, zero, rebuild, degrade, dg.geom.npar);
}

// Event 4 for each block marked uncorrectable (or left as it was), 8 for each block zeroed.
__device__ inline void ure_report_lost(Rcmd* rc, Job* jb) {
    ure_for_each(rc, rc->ure_lost, [&](uint64_t gb, unsigned pos, uint64_t blk, uint32_t) {
        bool zeroed = false;
        for (uint32_t i = 0; i < rc->mcmd_nr; ++i) {
            const Mcmd& mc = jb->mcmd[i];
            if (mc.pos == pos && mc.blk == blk)
                zeroed = mc.opc == NVME_OP_WRITE && mc.state == MS_DONE && nvme_status_ok(mc.status);
        }
        ure_event(static_cast<uint8_t>(zeroed ? GEVT_URE_ZEROED : GEVT_URE_FAIL), rc, pos, gb);
    });
    for (unsigned pos = 0; pos < eng_dg[rc->dg].geom.n; ++pos)
        if (rc->lost_parity & bit(pos)) {
            ure_stripe_event(static_cast<uint8_t>(GEVT_STRIPE_FAIL), static_cast<uint8_t>(GEVT_URE_FAIL), rc, pos,
                             rc->lost_stripe);
            break;
        }
}
