// Unrecoverable reads on RAID 5/6 members: a media error makes the engine rebuild the block from
// redundancy; with URE repair on (strip shift 0 only) the rebuilt block is written back to the
// member under the command's stripe lock and reported (event 5 for data; event 7 for a stripe
// whose parity a write rewrote after its parity read failed). Device code.
#pragma once

#include "core/engine/engine_plan.h"

// A member status that says the medium lost the data (media and data integrity errors).
__device__ __forceinline__ bool media_error(uint16_t status) { return status != 0 && nvme_status_sct(status) == 2; }

__device__ __forceinline__ bool ure_repair_on(const EngDG& dg) { return dg.ure_repair && dg.geom.k == 0; }

__device__ __forceinline__ void ure_mark(Rcmd* rc, uint32_t page) { rc->ure[page / 32] |= bit(page % 32); }
__device__ __forceinline__ bool ure_marked(const Rcmd* rc, uint32_t page) {
    return page < DG_MAX_PAGES && (rc->ure[page / 32] & bit(page % 32)) != 0;
}
__device__ __forceinline__ bool ure_any(const Rcmd* rc) {
    for (uint32_t v : rc->ure)
        if (v != 0) return true;
    return false;
}
__device__ __forceinline__ void ure_clear(Rcmd* rc) {
    for (uint32_t& v : rc->ure) v = 0;
}

__device__ inline void ure_event(uint8_t type, const Rcmd* rc, unsigned pos, uint64_t gb) {
    event_add(type, rc->dg, static_cast<uint8_t>(pos), NVME_OP_READ, 0, 0, gb);
}

// Calls f(group block, member position, member block, page) for every marked page.
template <typename F>
__device__ inline void ure_for_each(const Rcmd* rc, F f) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    for (uint32_t ei = 0; ei < rc->n_ext; ++ei) {
        const NsExtent& e = rc->ext[ei];
        for (uint32_t b = 0; b < e.blocks; ++b) {
            if (!ure_marked(rc, e.page + b)) continue;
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
    ure_for_each(rc, [&](uint64_t, unsigned pos, uint64_t blk, uint32_t page) {
        if (member_present(dg, pos)) rb.add(pos, blk, jb->pages[page], 0);
    });
    return rb.count;
}

// Reports every block whose write-back landed.
__device__ inline void ure_report_repaired(Rcmd* rc, Job* jb) {
    ure_for_each(rc, [&](uint64_t gb, unsigned pos, uint64_t blk, uint32_t) {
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
