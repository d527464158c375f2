// The write-hole journal of RAID 5/6 groups: before a batch writes in place, each member's new
// blocks go to the member's data slot, then a signed metadata block to the slot's copy set and to
// every member written; after the in-place writes the signature is cleared on the same members.
// The command's stripe lock is held throughout, so no later overlapping command finds a signed
// slot. With a volatile cache each of these writes is FUA: the order holds on the media. User
// commands log in the main journal here; background tasks build their entries in task_write.h and
// share the slot geometry, signing and retiring. Device code.
#pragma once

#include "core/engine/engine_plan.h"
#include "core/engine/journal_meta.h"

// The batches of a RAID 5/6 user write or deallocation are journaled.
__device__ __forceinline__ bool jrnl_active(const EngDG& dg) { return dg.jrnl_area != 0 && dg.geom.parity(); }

// Which area a journal write lands in (Mcmd::jrnl): the group's main journal, or the member's
// transform-journal area that holds the rebuild journal.
inline constexpr uint8_t JRNL_IN_MAIN = 1;
inline constexpr uint8_t JRNL_IN_REBUILD = 2;

// A slot is the RCMD's index: user commands log in the main journal, background tasks in the
// rebuild journal of each member.
__device__ __forceinline__ uint8_t jrnl_in(uint32_t slot) { return slot >= JRNL_REBUILD_FIRST ? JRNL_IN_REBUILD : JRNL_IN_MAIN; }
__device__ __forceinline__ uint64_t jrnl_area_of(const EngDG& dg, unsigned pos, uint8_t in) {
    return in == JRNL_IN_REBUILD ? dg.m[pos].tj_area : dg.jrnl_area;
}
__device__ __forceinline__ uint64_t jrnl_area_blocks(uint8_t in) {
    return in == JRNL_IN_REBUILD ? JRNL_REBUILD_AREA_BLOCKS : JRNL_MAIN_AREA_BLOCKS;
}

// A journal write of member `pos` into slot `slot`'s data (`meta` false) or metadata block.
__device__ inline Mcmd* jrnl_mcmd(Rcmd* rc, Job* jb, unsigned pos, uint32_t slot, bool meta) {
    const EngDG& dg = eng_dg[rc->dg];
    const uint8_t in = jrnl_in(slot);
    const uint64_t area = jrnl_area_of(dg, pos, in);
    Mcmd* mc = mcmd_new(rc, jb, pos, NVME_OP_WRITE, meta ? jrnl_meta_block(area, slot) : jrnl_data_block(area, slot));
    mc->jrnl = in;
    mc->fua = (dg.m[pos].flags & PDMAP_VWC_ON) != 0 ? 1 : 0;
    return mc;
}

__device__ __forceinline__ uint32_t member_bits(const RaidGeom& g) { return g.n >= 32 ? ~0u : bit(g.n) - 1; }

// The page position `pos` writes in stripe b of a batch: the host's page for touched data of a
// write, else the stripe's buffer (parity, deallocation's recomputed parity).
__device__ inline uint64_t batch_write_phys(const Rcmd* rc, Job* jb, const BatchStripe& b, unsigned pos) {
    const RaidGeom& g = eng_dg[rc->dg].geom;
    const int role = raid_member_role(g, b.x, pos);
    if (role >= 0 && rc->bop == BOP_WRITE && (b.T & bit(static_cast<unsigned>(role))))
        return jb->pages[extent_page(rc->ext[b.ext], raid_group_block(g, b.s, static_cast<unsigned>(role)))];
    return gpu_page_phys(jb->gpu[b.buf[pos]]);
}

// An entry holds one run of blocks per member: the batch ends before a stripe that is not the
// next one, or that writes a member again after a stripe that left it out. The rest goes into
// the next batch (every stripe of a batch comes from one extent).
__device__ inline void jrnl_cut_batch(Rcmd* rc, Job* jb) {
    const uint32_t members = member_bits(eng_dg[rc->dg].geom);
    uint32_t seen = 0, open = 0;
    for (uint32_t i = 0; i < rc->batch_nr; ++i) {
        const BatchStripe& b = jb->bs[i];
        const uint32_t w = b.wr & members;
        if (i > 0 && (b.s != jb->bs[i - 1].s + 1 || (w & seen & ~open) != 0)) {
            rc->batch_nr = i;
            rc->ext_cursor = b.ext;
            rc->stripe_cursor = b.s;
            return;
        }
        open = w;
        seen |= w;
    }
}

// Members the batch writes in place (a copyback destination is not journaled).
__device__ inline uint32_t jrnl_written(const Rcmd* rc, const Job* jb) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < rc->batch_nr; ++i) w |= jb->bs[i].wr;
    return w & member_bits(eng_dg[rc->dg].geom);
}

// Round 1: every written member's new blocks into its data slot, in stripe order.
__device__ inline void jrnl_build_data(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    const uint32_t slot = rcmd_index(rc);
    const uint32_t w = jrnl_written(rc, jb);
    rc->mcmd_nr = 0;
    for (unsigned pos = 0; pos < dg.geom.n; ++pos) {
        if (!(w & bit(pos))) continue;
        const unsigned k = rc->mcmd_nr;
        Mcmd* mc = jrnl_mcmd(rc, jb, pos, slot, false);
        for (uint32_t i = 0; i < rc->batch_nr; ++i)
            if (jb->bs[i].wr & bit(pos)) mcmd_add_page(rc, jb, k, mc, batch_write_phys(rc, jb, jb->bs[i], pos));
    }
}

// The entry of the batch: per written member its first block and count, the parity members of
// their first block with their check bytes.
__device__ inline void jrnl_entry(const Rcmd* rc, Job* jb, JournalEntry* e) {
    const EngDG& dg = eng_dg[rc->dg];
    const RaidGeom& g = dg.geom;
    const uint32_t w = jrnl_written(rc, jb);
    uint64_t first[JRNL_MEMBERS] = {};
    uint32_t first_i[JRNL_MEMBERS] = {};
    *e = JournalEntry{};
    e->op = rc->bop == BOP_DSM ? JRNL_OP_DSM : JRNL_OP_WRITE;
    e->slba = ~uint64_t{0};
    for (unsigned pos = 0; pos < g.n; ++pos) {
        if (!(w & bit(pos))) continue;
        for (uint32_t i = 0; i < rc->batch_nr; ++i) {
            if (!(jb->bs[i].wr & bit(pos))) continue;
            if (e->pd_nlb[pos] == 0) {
                first[pos] = jb->bs[i].s;
                first_i[pos] = i;
            }
            ++e->pd_nlb[pos];
        }
        e->slba = umin64(e->slba, first[pos]);
    }
    for (unsigned pos = 0; pos < g.n; ++pos) {
        if (!(w & bit(pos))) continue;
        e->pd_lba_off[pos] = static_cast<uint8_t>(first[pos] - e->slba);
        e->pd_idx[e->pdnr++] = static_cast<uint8_t>(pos);
        const BatchStripe& b = jb->bs[first_i[pos]];
        if (raid_member_role(g, b.x, pos) >= 0) continue;
        e->parity_msk |= bit(pos);
        e->pd_csum[pos] = jrnl_csum(reinterpret_cast<const uint8_t*>(stripe_buf(jb, b, pos)));
    }
}

// Members that hold the slot's metadata block: its copy set and every member written.
__device__ inline uint32_t jrnl_meta_members(const EngDG& dg, uint32_t slot, uint64_t slba, uint32_t written) {
    const RaidGeom& g = dg.geom;
    uint32_t m = (jrnl_copy_set(slot, slba, g.n, g.npar) | written) & member_bits(g);
    for (unsigned pos = 0; pos < g.n; ++pos)
        if ((m & bit(pos)) && !member_present(dg, pos)) m &= ~bit(pos);
    return m;
}

__device__ inline void jrnl_meta_round(Rcmd* rc, Job* jb) {
    const EngDG& dg = eng_dg[rc->dg];
    const uint32_t slot = rcmd_index(rc);
    const uint64_t phys = gpu_page_phys(jb->gpu[rc->jrnl_page]);
    rc->mcmd_nr = 0;
    for (unsigned pos = 0; pos < dg.geom.n; ++pos) {
        if (!(rc->jrnl_members & bit(pos))) continue;
        Mcmd* mc = jrnl_mcmd(rc, jb, pos, slot, true);
        mcmd_add_page(rc, jb, rc->mcmd_nr - 1, mc, phys);
    }
}

// The positions of group d failed in this launch that a block records (`open_only`: only those the
// host has not confirmed). Once the group cannot take writes, an unconfirmed failure is left out:
// such a member missed no write that stands and keeps its records, so a replay must not fail it.
__device__ inline uint32_t jrnl_failed_positions(unsigned d, bool open_only) {
    const EngDG& dg = eng_dg[d];
    uint64_t since = 0;
    const uint32_t open = unconfirmed_failures(d, &since);
    const bool takes_writes = dg_takes_writes(dg);
    uint32_t failed = 0;
    for (unsigned pos = 0; pos < dg.geom.n; ++pos) {
        const EngMember& m = dg.m[pos];
        if (!m.usable || !inst_failed(m.inst)) continue;
        const bool unconfirmed = (open >> m.inst & 1) != 0;
        if ((open_only && !unconfirmed) || (unconfirmed && !takes_writes)) continue;
        failed |= bit(pos);
    }
    return failed;
}

// Whether a journaled write's entry stays signed rather than retired: one cut short by the loss of
// the group's last in-sync copy may have reached some of its members only, and only the replay once
// the lost members are back makes its stripes whole again. The group takes no other write in this
// launch, so nothing else writes into the slot.
__device__ inline bool jrnl_keep_entry(const Rcmd* rc) { return !dg_takes_writes(eng_dg[rc->dg]); }

// The signed metadata block of entry `e` (members `written` logged data) into the RCMD's held
// page, and the round that writes it to the slot's copy set and to every member written.
__device__ inline void jrnl_sign(Rcmd* rc, Job* jb, const JournalEntry& e, uint32_t written) {
    const uint32_t failed = jrnl_failed_positions(rc->dg, false);
    uint8_t* blk = reinterpret_cast<uint8_t*>(gpu_page_dev(jb->gpu[rc->jrnl_page]));
    jrnl_meta_fill(blk, e, failed, 0);
    rc->jrnl_members = jrnl_meta_members(eng_dg[rc->dg], rcmd_index(rc), e.slba, written);
    jrnl_meta_round(rc, jb);
}

// Round 2: the signed metadata block, once the logged data is on every member.
__device__ inline void jrnl_build_meta(Rcmd* rc, Job* jb) {
    JournalEntry e;
    jrnl_entry(rc, jb, &e);
    jrnl_sign(rc, jb, e, jrnl_written(rc, jb));
}

// Round 4: the signature cleared on every member that got it. While the group has a failed member
// the host has not confirmed durable, the slot keeps a record of that failure instead: signed, with
// the failed members and no command (the same copy set, so it passes the replay's checks), which a
// replay after a crash fails the members by. The host wipes the journal once it took the failure.
__device__ inline void jrnl_build_retire(Rcmd* rc, Job* jb) {
    uint64_t* blk = gpu_page_dev(jb->gpu[rc->jrnl_page]);
    const uint32_t failed = jrnl_failed_positions(rc->dg, true);
    if (failed != 0) {
        JournalEntry e{};
        e.slba = le_get<uint64_t>(reinterpret_cast<const uint8_t*>(blk) + JM_SLBA);
        jrnl_meta_fill(reinterpret_cast<uint8_t*>(blk), e, failed, 0);
    } else {
        for (unsigned i = 0; i < PAGE_BYTES / 8; ++i) blk[i] = 0;
    }
    jrnl_meta_round(rc, jb);
}
