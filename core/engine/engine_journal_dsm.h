// Deallocations of RAID 5/6 groups in the main journal. A batch of partial rows (or of rows some
// member cannot deallocate) logs the new parity of its first and last row and an entry in whole
// strips; a round over whole rows that every member deallocates logs an entry without data and one
// count for all members. Each entry is signed before anything changes in place, and retired once
// the parity writes (FUA) and the deallocations are durable: members with a volatile cache are
// flushed first. Device code.
#pragma once

#include "core/engine/engine_journal.h"

// The rows of the batch, from the first stripe of each: a journaled deallocation works on whole
// strips, so each row is S stripes with equal masks.
__device__ inline unsigned jrnl_dsm_rows(const Rcmd* rc, const Job* jb, JrnlDsmRow* rows, uint32_t* ends) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    const uint32_t members = member_bits(g);
    unsigned nr = 0;
    for (uint32_t i = 0; i < rc->batch_nr; ++i) {
        const BatchStripe& b = jb->bs[i];
        const uint64_t row = b.s >> g.k;
        if (nr != 0 && rows[nr - 1].row == row) {
            ends[nr - 1] = i + 1;
            continue;
        }
        rows[nr] = JrnlDsmRow{row, static_cast<uint8_t>(raid_p_member(g, b.x)), b.wr & members, b.dz & members};
        ends[nr++] = i + 1;
    }
    return nr;
}

// Cuts the batch to the longest run of rows that one entry holds (one row always fits); the rest
// goes into the next batch.
__device__ inline void jrnl_cut_dsm_batch(Rcmd* rc, Job* jb) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    JrnlDsmRow rows[BATCH_STRIPES];
    uint32_t ends[BATCH_STRIPES];
    const unsigned nr = jrnl_dsm_rows(rc, jb, rows, ends);
    JournalEntry e;
    unsigned fit = 1;
    while (fit < nr && jrnl_dsm_entry(rows, fit + 1, g.n, g.npar, g.S(), &e)) ++fit;
    if (fit == nr) return;
    const uint32_t cut = ends[fit - 1];
    rc->batch_nr = cut;
    rc->ext_cursor = jb->bs[cut].ext;
    rc->stripe_cursor = jb->bs[cut].s;
}

// A batch that changes nothing (its members keep their data, or are gone) logs nothing.
__device__ inline bool jrnl_dsm_batch_empty(const Rcmd* rc, const Job* jb) {
    const uint32_t members = member_bits(eng_dg[rc->dg].geom);
    for (uint32_t i = 0; i < rc->batch_nr; ++i)
        if ((jb->bs[i].wr | jb->bs[i].dz) & members) return false;
    return true;
}

__device__ inline void jrnl_dsm_batch_entry(const Rcmd* rc, Job* jb, JournalEntry* e) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    JrnlDsmRow rows[BATCH_STRIPES];
    uint32_t ends[BATCH_STRIPES];
    const unsigned nr = jrnl_dsm_rows(rc, jb, rows, ends);
    if (!jrnl_dsm_entry(rows, nr, g.n, g.npar, g.S(), e)) engine_assert(ASSERT_JOURNAL_ENTRY, nr);
    // The check bytes cover the parity logged first: the first row's.
    for (unsigned pos = 0; pos < g.n; ++pos) {
        if (!(rows[0].wr & bit(pos))) continue;
        e->parity_msk |= bit(pos);
        e->pd_csum[pos] = jrnl_csum(reinterpret_cast<const uint8_t*>(stripe_buf(jb, jb->bs[0], pos)));
    }
}

// Round 1: the new parity of the first row at the start of each member's data slot, of the last
// row at its run's last strip.
__device__ inline void jrnl_dsm_build_data(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    const uint32_t slot = rcmd_index(rc);
    JournalEntry e;
    jrnl_dsm_batch_entry(rc, jb, &e);
    rc->mcmd_nr = 0;
    for (unsigned pos = 0; pos < g.n; ++pos) {
        for (int last = 0; last < 2; ++last) {
            const uint32_t i0 = last ? rc->batch_nr - g.S() : 0, i1 = last ? rc->batch_nr : g.S();
            if (last && (e.sl_pidx == JRNL_NO_PIDX || !(jb->bs[i0].wr & bit(pos)))) continue;
            if (!last && !(jb->bs[0].wr & bit(pos))) continue;
            const unsigned k = rc->mcmd_nr;
            Mcmd* mc = jrnl_mcmd(rc, jb, pos, slot, false);
            if (last) mc->blk += e.pd_nlb[pos] - g.S();
            for (uint32_t i = i0; i < i1; ++i) mcmd_add_page(rc, jb, k, mc, gpu_page_phys(jb->gpu[jb->bs[i].buf[pos]]));
        }
    }
}

// Members an entry lists.
__device__ inline uint32_t jrnl_entry_members(const JournalEntry& e) {
    uint32_t m = 0;
    for (uint32_t j = 0; j < e.pdnr; ++j) m |= bit(e.pd_idx[j]);
    return m;
}

// Round 2: the signed entry.
__device__ inline void jrnl_dsm_build_meta(Rcmd* rc, Job* jb) {
    JournalEntry e;
    jrnl_dsm_batch_entry(rc, jb, &e);
    jrnl_sign(rc, jb, e, jrnl_entry_members(e));
}

// Flushes of the members with a volatile cache that the round deallocated on: a deallocation has
// no FUA. False when none is needed.
__device__ inline bool jrnl_build_dsm_flush(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    uint32_t dsm = 0;
    for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
        if (jb->mcmd[i].opc == NVME_OP_DSM && jb->mcmd[i].state == MS_DONE && nvme_status_ok(jb->mcmd[i].status)) dsm |= bit(jb->mcmd[i].pos);
    rc->mcmd_nr = 0;
    for (unsigned pos = 0; pos < dg.positions; ++pos)
        if ((dsm & bit(pos)) && (dg.m[pos].flags & PDMAP_VWC_ON)) mcmd_new(rc, jb, pos, NVME_OP_FLUSH, 0);
    return rc->mcmd_nr != 0;
}

// The signed entry of a round that deallocates whole rows on `members`.
__device__ inline void jrnl_large_dsm_sign(Rcmd* rc, Job* jb, uint64_t slba, uint32_t nlb, uint32_t members) {
    JournalEntry e;
    jrnl_large_dsm_entry(slba, nlb, members, &e);
    jrnl_sign(rc, jb, e, members);
}
