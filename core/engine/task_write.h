// The one place where a background task's writes become member commands. Every write of a
// rebuild, copyback, zeroing, initialisation, resync or repair is planned here, and so is what
// must accompany it: while the group's rebuild journal is on, each section of a unit's writes is
// logged in the unit's rebuild-journal slot (4096 + unit) of every member first, signed, written
// in place and retired, as the main journal does for user writes (engine_journal.h).
// Device code, run by lane 0 of the task warp.
#pragma once

#include "core/engine/engine_journal.h"

// Member command `idx` of background RCMD `rc`: `nblk` blocks at member block `blk` of position
// `pos`, its pages given by `page(i)` (a GPU pool page index per block); PRP lists go in the
// command's slot of the unit's list pages.
template <typename PageOf>
__device__ inline void task_member_cmd(Mcmd* mc, uint8_t opc, unsigned pos, uint64_t blk, uint32_t nblk, uint32_t tag,
                                       PageOf page, uint64_t list_phys, uint64_t* list_dev) {
    *mc = Mcmd{};
    mc->opc = opc;
    mc->pos = static_cast<uint8_t>(pos);
    mc->blk = blk;
    mc->nblk = nblk;
    mc->tag = tag;
    mc->state = MS_NEW;
    mc->prp1 = gpu_page_phys(page(0));
    for (uint32_t i = 1; i < nblk; ++i)
        qorin_nvme_prp_place(&mc->prp1, &mc->prp2, list_dev, PRP_SLOT_BYTES / 8, i, gpu_page_phys(page(i)));
    qorin_nvme_prp_finish(&mc->prp2, list_dev, list_phys, nblk);
}

// A task's in-place write of `nblk` blocks to member position `pos` from the given pages; FUA
// when journaled, so the retire never reaches the medium before the data.
template <typename PageOf>
__device__ inline void task_write(Mcmd* mc, unsigned pos, uint64_t blk, uint32_t nblk, uint32_t tag, PageOf page,
                                  uint64_t list_phys, uint64_t* list_dev, bool fua) {
    task_member_cmd(mc, NVME_OP_WRITE, pos, blk, nblk, tag, page, list_phys, list_dev);
    mc->fua = fua ? 1 : 0;
}

// ---- the rebuild journal ----

// What one member logs for a section: `nblk` blocks written from member block `blk`, from the
// job's held pages `page0`, `page0 + step`, ... (step 0: one page stands for every block).
struct TaskLogRun {
    uint64_t blk;
    uint32_t page0;
    uint8_t nblk;
    uint8_t step;
};

__device__ __forceinline__ uint32_t task_log_page(const Job* jb, const TaskLogRun& r, uint32_t i) {
    return jb->gpu[r.page0 + r.step * i];
}

// Round 1: each member of `written` gets its run's new blocks in its data slot. The RCMD's
// prp_first names its held PRP list pages.
__device__ inline void task_jrnl_data(Rcmd* rc, Job* jb, const TaskLogRun* runs, uint32_t written) {
    const uint32_t slot = rcmd_index(rc);
    rc->mcmd_nr = 0;
    for (unsigned pos = 0; pos < JRNL_MEMBERS; ++pos) {
        if (!(written & bit(pos))) continue;
        const unsigned k = rc->mcmd_nr;
        Mcmd* mc = jrnl_mcmd(rc, jb, pos, slot, false);
        for (uint32_t i = 0; i < runs[pos].nblk; ++i) mcmd_add_page(rc, jb, k, mc, gpu_page_phys(task_log_page(jb, runs[pos], i)));
    }
}

// Round 2: the signed entry. Op 2: the replay applies it without the transform's range check;
// members whose first logged block is parity carry their check byte. A transform's relocation
// passes op 1, the range's delta (so slba - vd_base_lba is the VD stripe) and `current` (its
// blocks land in the current rotation, whatever the legacy table still says).
__device__ inline void task_jrnl_meta(Rcmd* rc, Job* jb, const TaskLogRun* runs, uint32_t written,
                                      uint8_t op = JRNL_OP_EXEMPT, uint64_t vd_base_lba = 0, bool current = false) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    JournalEntry e;
    e.op = op;
    e.vd_base_lba = vd_base_lba;
    e.slba = ~uint64_t{0};
    for (unsigned pos = 0; pos < g.n; ++pos)
        if (written & bit(pos)) e.slba = umin64(e.slba, runs[pos].blk);
    for (unsigned pos = 0; pos < g.n; ++pos) {
        if (!(written & bit(pos))) continue;
        const TaskLogRun& r = runs[pos];
        e.pd_lba_off[pos] = static_cast<uint8_t>(r.blk - e.slba);
        e.pd_nlb[pos] = r.nblk;
        e.pd_idx[e.pdnr++] = static_cast<uint8_t>(pos);
        const unsigned x = current ? raid_rotation(g, r.blk >> g.k, nullptr, 0) : raid_rotation(g, r.blk >> g.k, dg.lo, dg.lo_nr);
        if (raid_member_role(g, x, pos) >= 0) continue;
        e.parity_msk |= bit(pos);
        e.pd_csum[pos] = jrnl_csum(reinterpret_cast<const uint8_t*>(gpu_page_dev(task_log_page(jb, r, 0))));
    }
    jrnl_sign(rc, jb, e, written);
}

// The transform block (slot 4128) with the VD stripe the relocation has reached, on members
// 0..P, from the RCMD's held metadata page (its entry is on the media by now; the retire zeroes
// the page again).
__device__ inline void task_jrnl_transform_pos(Rcmd* rc, Job* jb, uint64_t vd_stripe) {
    const EngDG& dg = eng_dg[rc->dg];
    uint8_t* blk = reinterpret_cast<uint8_t*>(gpu_page_dev(jb->gpu[rc->jrnl_page]));
    jrnl_transform_fill(blk, vd_stripe);
    const uint64_t phys = gpu_page_phys(jb->gpu[rc->jrnl_page]);
    rc->mcmd_nr = 0;
    const uint32_t set = jrnl_copy_set(JRNL_TRANSFORM_SLOT, 0, dg.geom.n, dg.geom.npar);
    for (unsigned pos = 0; pos < dg.geom.n; ++pos) {
        if (!(set & bit(pos)) || !member_present(dg, pos)) continue;
        Mcmd* mc = jrnl_mcmd(rc, jb, pos, JRNL_TRANSFORM_SLOT, true);
        mcmd_add_page(rc, jb, rc->mcmd_nr - 1, mc, phys);
    }
}
