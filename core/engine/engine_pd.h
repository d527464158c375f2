// Member side: submission to and completion from the members' I/O queues, member failure for the
// launch, abandoned commands and their quarantine, and the event channel. Device code.
#pragma once

#include "core/engine/engine_diag.h"
#include "core/engine/engine_inject.h"
#include "core/engine/engine_state.h"

// Descriptor indexes as core/nvme_qp.h lays the table out.
__device__ __forceinline__ NVMeQP& pd_qp(unsigned inst, unsigned qid) { return nvme_qps[inst * PD_QUEUES + qid - 1]; }
__device__ __forceinline__ NVMeQP& dg_qp(unsigned dg, unsigned qid) {
    return nvme_qps[QORIN_PD_QP_NR + dg * DG_QUEUES + qid - 1];
}

// A descriptor the host initialised with real queue and doorbell addresses.
__device__ __forceinline__ bool qp_usable(const NVMeQP& qp) {
    return qp.sq_db_h != ~uint64_t{0} && qp.sq_addr_d >= PAGE_BYTES && qp.cq_addr_d >= PAGE_BYTES &&
           qp.sq_db_d >= PAGE_BYTES && qp.cq_db_d >= PAGE_BYTES;
}

// ---- events ----

__device__ __forceinline__ LBAEvent* event_slots() { return reinterpret_cast<LBAEvent*>(lba_event_queue); }

__device__ inline void event_add(uint8_t type, uint8_t dg, uint8_t pos, uint8_t op, uint16_t status, uint16_t nlb,
                                 uint64_t slba) {
    LBAEvent e;
    e.type = type;
    e.dg_id = dg;
    e.pd_idx = pos;
    e.op = op;
    e.status_field = status;
    e.nlb = nlb;
    e.slba_or_pos = slba;
    spin_lock(&eng_events.lock);
    event_ring_add(&eng_events, event_slots(), e);
    spin_unlock(&eng_events.lock);
}

// Hands the host what is new once it took the last descriptor; true when something went out.
__device__ inline bool events_publish() {
    if (!event_ring_has_news(&eng_events) && gpu_load_volatile(&eng_events.outstanding) == 0) return false;
    PrivateIPC* priv = eng.priv;
    spin_lock(&eng_events.lock);
    const bool sent = event_ring_publish(&eng_events, &lba_event_desc, gpu_load_acquire(&priv->gpu_update) == 0);
    if (sent) {
        __threadfence_system();  // descriptor and events before the flag
        gpu_store_release(&priv->gpu_update, static_cast<uint16_t>(1));
    }
    spin_unlock(&eng_events.lock);
    return sent;
}

// ---- member failure ----

// A removed device answers every read with all ones. What a live device answers to a doorbell read
// is its own business (some answer all ones), so an all-ones admin submission doorbell (the word at
// the start of the page, which the engine never writes) is only the hint: the removal is confirmed
// from CSTS (BAR0 + 0x1C), defined to be read and all ones only once the device is gone, which the
// launcher maps right before the doorbell page. A forwarded device's doorbell page is the kernel
// module's memory, which the module itself fills with all ones when the device goes.
__device__ inline bool member_gone(const EngMember& m, unsigned qid) {
    const NVMeQP& qp = pd_qp(m.inst, qid);
    if (!qp_usable(qp)) return false;
    const uint64_t page = qp.sq_db_d & ~uint64_t{QORIN_DOORBELL_PAGE_LEN - 1};
    if (gpu_load_volatile(reinterpret_cast<const uint32_t*>(page)) != 0xffffffffu) return false;
    if (m.flags & PDMAP_FAKE_DBL) return true;
    if (!(m.flags & PDMAP_REGS_MAPPED)) return false;
    const uint64_t csts = page - QORIN_DOORBELL_PAGE_LEN + NVME_REG_CSTS;
    return gpu_load_volatile(reinterpret_cast<const uint32_t*>(csts)) == 0xffffffffu;
}

// Records that instance `i` failed under report number `seq` at `now`: a warp that sees the
// failure before this knows it as not yet confirmed.
__device__ inline void fail_note(unsigned i, int32_t seq, uint64_t now) {
    eng_l.fail_seq[i] = seq;
    eng_l.fail_ns[i] = now;
    __threadfence();
    atomicOr(&eng_l.fail_known, 1u << i);
}

// Fails members (instance bits) for the rest of the launch in one step, so that no warp sees some of
// them failed and the rest not; each state word is written once (the host acts on it and clears it),
// after a new report number, which the host's confirmation names.
__device__ inline void members_fail(uint32_t insts, bool gone) {
    uint32_t fresh = insts & ~atomicOr(&eng_l.failed, insts);
    if (fresh == 0) return;
    __threadfence_system();
    if (eng.shared == nullptr) return;
    const uint64_t now = gpu_globaltimer_ns();
    for (; fresh != 0; fresh &= fresh - 1) {
        const unsigned i = static_cast<unsigned>(__ffs(static_cast<int>(fresh)) - 1);
        const int32_t seq = static_cast<int32_t>(static_cast<uint32_t>(gpu_load_volatile(&eng.shared->pd_fail_seq[i])) + 1);
        fail_note(i, seq, now);
        gpu_store_release(&eng.shared->pd_fail_seq[i], seq);
        __threadfence_system();
        gpu_store_release(&eng.shared->pd_state[i], gone ? PD_STATE_MISSING : PD_STATE_FAILED);
    }
}
__device__ inline void member_fail(unsigned inst, bool gone) { members_fail(1u << inst, gone); }

// The members of group d failed in this launch whose failure the host has not confirmed; the
// earliest of those failures in `*since` (~0 while one is still being recorded).
__device__ inline uint32_t unconfirmed_failures(unsigned d, uint64_t* since) {
    const uint32_t failed = gpu_load_volatile(&eng_l.failed) & eng_dg[d].listed;
    if (failed == 0 || eng.shared == nullptr) return 0;
    const uint32_t known = gpu_load_acquire(&eng_l.fail_known);
    uint32_t open = 0;
    uint64_t first = ~uint64_t{0};
    bool fresh = false;
    for (uint32_t m = failed; m != 0; m &= m - 1) {
        const unsigned i = static_cast<unsigned>(__ffs(static_cast<int>(m)) - 1);
        if ((known >> i & 1) && gpu_load_acquire(&eng.shared->pd_fail_ack[i]) == eng_l.fail_seq[i]) continue;
        open |= 1u << i;
        if (!(known >> i & 1))
            fresh = true;  // too fresh to have a deadline
        else if (eng_l.fail_ns[i] < first)
            first = eng_l.fail_ns[i];
    }
    *since = fresh ? ~uint64_t{0} : first;
    return open;
}

__device__ __forceinline__ bool inst_failed(unsigned inst) {
    return (gpu_load_volatile(&eng_l.failed) & (1u << inst)) != 0;
}

// ---- submission ----

__device__ __forceinline__ uint32_t mcmd_owner_word(unsigned rcmd, unsigned mcmd) { return rcmd << 10 | mcmd; }

__device__ inline void pd_complete(unsigned dg, unsigned inst, Rcmd* rc, Mcmd* mc, uint16_t status);

// The submission entry of a member command.
__device__ inline void mcmd_sqe(const EngMember& m, const Mcmd* mc, uint16_t cid, uint8_t* e) {
    for (unsigned i = 0; i < NVME_SQE_BYTES; ++i) e[i] = 0;
    e[0] = mc->opc;
    le_put<uint16_t>(e + SQE_CID, cid);
    le_put<uint32_t>(e + SQE_NSID, m.nsid);
    le_put<uint64_t>(e + SQE_PRP1, mc->prp1);
    le_put<uint64_t>(e + SQE_PRP2, mc->prp2);
    const unsigned lshift = PAGE_SHIFT - m.lba_shift;
    if (mc->opc == NVME_OP_READ || mc->opc == NVME_OP_WRITE || mc->opc == NVME_OP_WRITE_UNCOR) {
        le_put<uint64_t>(e + SQE_CDW10, mc->blk << lshift);
        le_put<uint32_t>(e + SQE_CDW12, ((mc->nblk << lshift) - 1) | (mc->fua ? RW_FUA : 0u));
    } else if (mc->opc == NVME_OP_DSM) {
        le_put<uint32_t>(e + SQE_CDW10, mc->nblk - 1);
        le_put<uint32_t>(e + SQE_CDW11, DSM_ATTR_DEALLOCATE);
    }
}

// Puts one member command into member queue `qid` of `m` and rings its doorbell; false when the
// queue has no room now (`waiting` commands, this one included, wait for it). A command an armed
// injection takes is completed here instead.
__device__ inline bool pd_submit(const EngMember& m, unsigned qid, unsigned rcmd, unsigned idx, Mcmd* mc,
                                 unsigned waiting) {
    PdQueue& pq = eng_pdq[m.inst][qid - 1];
    NVMeQP& qp = pd_qp(m.inst, qid);
    spin_lock(&pq.lock);
    const uint32_t n = pq.entries;
    const uint32_t tail = qp.sq_index[0];
    if (pq.free_top == 0 || (tail + 1) % n == qp.sq_index[1]) {
        const bool say = !pq.full_said;
        pq.full_said = 1;
        const uint32_t head = qp.sq_index[1], free_nr = pq.free_top;
        spin_unlock(&pq.lock);
        if (say) diag_queue_full(waiting, free_nr, tail, head);
        return false;
    }
    pq.full_said = 0;
    const uint16_t cid = pq.free_cid[--pq.free_top];
    pq.owner[cid] = mcmd_owner_word(rcmd, idx);
    const uint64_t now = gpu_globaltimer_ns();
    if (pq.outstanding == 0) gpu_store_volatile(&pq.progress_ns, now);
    gpu_store_volatile(&pq.outstanding, static_cast<uint16_t>(pq.outstanding + 1));
    uint8_t e[NVME_SQE_BYTES];
    mcmd_sqe(m, mc, cid, e);
    uint16_t injected = 0;
    uint32_t left = 0;
    if (inject_take(m.inst, e[0], le_get<uint64_t>(e + SQE_CDW10), le_get<uint32_t>(e + SQE_CDW12) & 0xffff, &injected, &left)) {
        pq.owner[cid] = ~0u;
        pq.free_cid[pq.free_top++] = cid;
        gpu_store_volatile(&pq.outstanding, static_cast<uint16_t>(pq.outstanding - 1));
        spin_unlock(&pq.lock);
        mc->cid = cid;
        mc->t_submit = now;
        mc->state = MS_SUB;
        diag_injected(m.inst, eng_l.inst_dg[m.inst], eng_l.inst_pos[m.inst], rcmd, rcmd_at(rcmd)->state, cid, e,
                      injected, left);
        pd_complete(eng_l.inst_dg[m.inst], m.inst, rcmd_at(rcmd), mc, injected);
        return true;
    }
    uint64_t* dst = reinterpret_cast<uint64_t*>(qp.sq_addr_d + uint64_t{tail} * NVME_SQE_BYTES);
    for (unsigned i = 0; i < NVME_SQE_BYTES / 8; ++i) gpu_store_volatile(&dst[i], le_get<uint64_t>(e + 8 * i));
    const uint32_t next = (tail + 1) % n;
    qp.sq_index[0] = next;
    mc->cid = cid;
    mc->t_submit = now;
    mc->state = MS_SUB;
    // The entry is visible to the drive before the tail that announces it.
    __threadfence_system();
    gpu_store_volatile(reinterpret_cast<uint32_t*>(qp.sq_db_d), next);
    spin_unlock(&pq.lock);
    gpu_ring(GPU_RING_PD_SQ, m.inst);
    return true;
}

// The CID of a flush that only asks whether the member answers: past every queue's own CIDs, so an
// answer that comes after the launch ended is never taken for another command's. While it is out it
// holds one of the queue's CID slots, which keeps the completions within the queue's room.
inline constexpr uint16_t PROBE_CID = 0xfffe;
static_assert(PROBE_CID >= PD_QUEUE_MAX_ENTRIES);

// Puts such a flush into member queue `qid` of `m`; false when the queue has no room now. A flush
// still out on the queue from an earlier question is the question instead: the member answered
// other commands since, but not that flush, so from now on the member counts as asked, and one
// that answers nothing more for the whole time-out has left that flush unanswered for longer.
__device__ inline bool pd_probe(const EngMember& m, unsigned qid) {
    PdQueue& pq = eng_pdq[m.inst][qid - 1];
    NVMeQP& qp = pd_qp(m.inst, qid);
    if (!pq.ready) return false;
    spin_lock(&pq.lock);
    const uint32_t n = pq.entries;
    const uint32_t tail = qp.sq_index[0];
    if (pq.probe_slot != NO_SLOT) {
        if (gpu_load_volatile(&eng_l.probed_ns[m.inst]) <= gpu_load_volatile(&eng_l.answered_ns[m.inst]))
            gpu_store_volatile(&eng_l.probed_ns[m.inst], gpu_globaltimer_ns());
        spin_unlock(&pq.lock);
        return true;
    }
    if (pq.free_top == 0 || (tail + 1) % n == qp.sq_index[1]) {
        spin_unlock(&pq.lock);
        return false;
    }
    pq.probe_slot = pq.free_cid[--pq.free_top];
    const uint64_t now = gpu_globaltimer_ns();
    uint8_t e[NVME_SQE_BYTES] = {};
    e[0] = NVME_OP_FLUSH;
    le_put<uint16_t>(e + SQE_CID, PROBE_CID);
    le_put<uint32_t>(e + SQE_NSID, m.nsid);
    uint64_t* dst = reinterpret_cast<uint64_t*>(qp.sq_addr_d + uint64_t{tail} * NVME_SQE_BYTES);
    for (unsigned i = 0; i < NVME_SQE_BYTES / 8; ++i) gpu_store_volatile(&dst[i], le_get<uint64_t>(e + 8 * i));
    const uint32_t next = (tail + 1) % n;
    qp.sq_index[0] = next;
    gpu_store_volatile(&eng_l.probed_ns[m.inst], now);
    __threadfence_system();
    gpu_store_volatile(reinterpret_cast<uint32_t*>(qp.sq_db_d), next);
    spin_unlock(&pq.lock);
    gpu_ring(GPU_RING_PD_SQ, m.inst);
    return true;
}

// ---- completion ----

__device__ __forceinline__ void count_dma_error(unsigned inst) { atomicAdd(&eng.priv->pd_dma_errors[inst], 1u); }

// Hands a member command its completion status (a drive's, or an injected one): an error gives
// event 9, a data transfer error counts for the instance; then its RCMD stops waiting for it.
__device__ inline void pd_complete(unsigned dg, unsigned inst, Rcmd* rc, Mcmd* mc, uint16_t status) {
    mc->status = status;
    gpu_store_volatile(&mc->state, static_cast<decltype(mc->state)>(MS_DONE));  // the owner's time-out scan peeks
    if (status != 0) {
        const bool io = mc->opc == NVME_OP_READ || mc->opc == NVME_OP_WRITE;
        const unsigned lshift = PAGE_SHIFT - eng_dg[dg].m[mc->pos].lba_shift;
        event_add(static_cast<uint8_t>(GEVT_PD_CMD_ERROR), static_cast<uint8_t>(dg), mc->pos, mc->opc,
                  static_cast<uint16_t>(status >> 1), io ? static_cast<uint16_t>((mc->nblk << lshift) - 1) : 0xffff,
                  io ? mc->blk << lshift : ~uint64_t{0});
        if (nvme_status_sct(status) == 0 && nvme_status_sc(status) == SC_DATA_TRANSFER_ERROR) count_dma_error(inst);
    }
    __threadfence();
    atomicSub(&rc->pending, 1u);
}

// Takes new completions of member queue `qid` of PD instance `inst`: each goes to its member
// command, or is reported unexpected (another SQ id, a CID nobody waits for, a failed member).
// An entry naming SQ 0 was never posted (an I/O queue's completions name SQ 1 and up): it is a
// zeroed entry of a queue created again under this launch, as the module does when the host stops
// a failed member. Its phase tag 0 matches only where the queue had come to expect phase 0 after a
// wrap. Both sides of the queue then start over as a new queue does: reaping at entry 0 expecting
// phase 1, submitting at entry 0.
__device__ inline unsigned pd_reap(unsigned inst, unsigned qid) {
    PdQueue& pq = eng_pdq[inst][qid - 1];
    if (!pq.ready) return 0;
    NVMeQP& qp = pd_qp(inst, qid);
    const uint8_t* cq = reinterpret_cast<const uint8_t*>(qp.cq_addr_d);
    {
        // An unlocked peek: the reaping warp writes head and phase as whole words.
        const uint32_t at = gpu_load_volatile(&qp.cq_index[0]);
        const uint16_t st = gpu_load_volatile(reinterpret_cast<const uint16_t*>(cq + uint64_t{at} * NVME_CQE_BYTES + CQE_STATUS));
        if ((st & 1) != gpu_load_volatile(&qp.phase)) return 0;
    }
    const uint8_t dg = eng_l.inst_dg[inst], pos = eng_l.inst_pos[inst];
    const bool failed = inst_failed(inst);
    unsigned taken = 0;
    spin_lock(&pq.lock);
    uint32_t head = qp.cq_index[0];
    uint8_t phase = qp.phase;
    bool recreated = false;
    const uint32_t n = pq.entries;
    while (taken < n) {
        const uint8_t* e = cq + uint64_t{head} * NVME_CQE_BYTES;
        const uint32_t dw3 = gpu_load_acquire(reinterpret_cast<const uint32_t*>(e + CQE_DW3));
        if (((dw3 >> 16) & 1) != phase) break;
        const uint32_t dw2 = gpu_load_volatile(reinterpret_cast<const uint32_t*>(e + CQE_DW2));
        const uint16_t sqhd = static_cast<uint16_t>(dw2 & 0xffff), sqid = static_cast<uint16_t>(dw2 >> 16);
        if (sqid == 0) {
            if (recreated) break;
            recreated = true;
            head = 0;
            phase = 1;
            qp.sq_index[0] = qp.sq_index[1] = 0;
            continue;
        }
        ++taken;
        if (++head == n) {
            head = 0;
            phase ^= 1;
        }
        const uint16_t cid = static_cast<uint16_t>(dw3 & 0xffff);
        const uint16_t status = static_cast<uint16_t>((dw3 >> 16) & 0xfffe);
        if (sqhd < n) qp.sq_index[1] = sqhd;
        const uint32_t word = cid < n ? pq.owner[cid] : ~0u;
        if (cid == PROBE_CID && sqid == qid) {
            if (pq.probe_slot != NO_SLOT) pq.free_cid[pq.free_top++] = pq.probe_slot;
            pq.probe_slot = NO_SLOT;
            continue;
        }
        if (failed || sqid != qid || word == ~0u) {
            diag_unexpected(dg, inst, pos, qid, head, gpu_load_volatile(&eng_l.failed),
                            gpu_load_volatile(reinterpret_cast<const uint32_t*>(e)), dw2, dw3);
            event_add(static_cast<uint8_t>(GEVT_PD_CMD_UNEXPECTED), dg, pos, 0, static_cast<uint16_t>(status >> 1), 0xffff, ~uint64_t{0});
            continue;
        }
        pq.owner[cid] = ~0u;
        pq.free_cid[pq.free_top++] = cid;
        gpu_store_volatile(&pq.outstanding, static_cast<uint16_t>(pq.outstanding - 1));
        Rcmd* rc = rcmd_at(word >> 10);
        Mcmd* mc = &job_at(word >> 10)->mcmd[word & 0x3ff];
        if (status != 0)
            diag_error_completion(inst, dg, mc->pos, word >> 10, gpu_load_volatile(reinterpret_cast<const uint32_t*>(e)),
                                  dw2, dw3);
        pd_complete(dg, inst, rc, mc, status);
    }
    if (taken != 0) {
        const uint64_t now = gpu_globaltimer_ns();
        gpu_store_volatile(&pq.progress_ns, now);
        gpu_store_volatile(&eng_l.answered_ns[inst], now);
    }
    if (taken != 0 || recreated) {
        gpu_store_volatile(&qp.cq_index[0], head);
        gpu_store_volatile(&qp.phase, phase);
        gpu_store_volatile(reinterpret_cast<uint32_t*>(qp.cq_db_d), head);
    }
    spin_unlock(&pq.lock);
    return taken;
}

// Quarantines the GPU pages a member command points the drive at: its buffers and its PRP list.
// True when the page is not the GPU pool's (the host's, which only the host can hold back).
__device__ inline bool quarantine_phys(uint64_t phys, unsigned inst) {
    const uint32_t p = gpu_page_of(phys);
    if (p == ~0u) return true;
    gpu_store_volatile(&eng_quarantine[p], static_cast<uint8_t>(inst + 1));
    return false;
}
// True when the command is a read that may land in pages outside the GPU pool.
__device__ inline bool quarantine_mcmd(const Mcmd* mc, unsigned inst) {
    const bool read = mc->opc == NVME_OP_READ;
    bool host = quarantine_phys(mc->prp1, inst);
    if (mc->opc == NVME_OP_DSM || mc->nblk < 2) return read && host;
    if (quarantine_phys(mc->prp2, inst)) return read;  // a list the engine cannot walk: anywhere
    if (mc->nblk == 2) return read && host;
    const uint64_t* list = reinterpret_cast<const uint64_t*>(mc->prp2 + eng_l.gpu_dev_off);
    for (uint32_t k = 0; k + 1 < mc->nblk; ++k) host = quarantine_phys(list[k], inst) || host;
    return read && host;
}

// Gives up a submitted member command of a failed member: its CID is forgotten (a late completion
// is unexpected), its GPU pages stay out of use until the member's queues are re-initialised, and a
// read into the host's pages marks its RCMD, whose completion tells the host to hold those pages
// back the same way. True when it was still in flight (the caller drops it from `pending`).
__device__ inline bool pd_abandon(const EngMember& m, unsigned qid, unsigned rcmd, unsigned idx, Mcmd* mc) {
    PdQueue& pq = eng_pdq[m.inst][qid - 1];
    bool was = false;
    spin_lock(&pq.lock);
    if (mc->state == MS_SUB) {
        if (mc->cid < PD_QUEUE_MAX_ENTRIES && pq.owner[mc->cid] == mcmd_owner_word(rcmd, idx)) {
            pq.owner[mc->cid] = ~0u;
            gpu_store_volatile(&pq.outstanding, static_cast<uint16_t>(pq.outstanding - 1));
        }
        pd_qp(m.inst, qid).cq_index[1] = QUARANTINE_MARK;
        gpu_store_volatile(&mc->state, static_cast<decltype(mc->state)>(MS_ABANDONED));
        mc->status = ST_ABANDONED;
        if (quarantine_mcmd(mc, m.inst)) rcmd_at(rcmd)->strays |= 1u << m.inst;
        was = true;
    }
    spin_unlock(&pq.lock);
    return was;
}
