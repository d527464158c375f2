// What a serving warp of the secondary grid does in each pass: takes member completions, fetches
// new drive-group commands (not while stopping), moves its commands on, posts their completions,
// gives up on commands of failed members and watches member commands for the PD time-out.
// Device code, run by lane 0 (parity work goes to the lanes).
#pragma once

#include "core/engine/engine_rcmd.h"

inline constexpr unsigned WARP_CMD_WORK = 1;
inline constexpr unsigned WARP_CMD_EXIT = 2;
inline constexpr unsigned FULL_WARP = 0xffffffffu;
inline constexpr uint64_t TIMEOUT_SCAN_NS = 100ull * 1000000ull;
// Below this much parity work one lane does it: handing work to the lanes costs a warp-wide
// operation, which on the CPU backend is worth several pages of work.
inline constexpr unsigned LANE_WORK_MIN_PAGES = 8;

// The lanes' share of a batch: every 32nd stripe from the lane's own.
__device__ inline void lane_compute(unsigned wi, unsigned lane) {
    const WarpWork ww = eng_work[wi];
    Rcmd* rc = rcmd_at(ww.rcmd);
    Job* jb = job_at(ww.rcmd);
    for (uint32_t i = lane; i < ww.count; i += 32) compute_stripe(rcmd_dg(rc), rc, jb, jb->bs[i], static_cast<BatchOp>(rc->bop));
}

__device__ void warp_compute(K2Ctx& w, Rcmd* rc) {
    const EngDG& dg = rcmd_dg(rc);
    const unsigned ri = rcmd_index(rc);
    Job* jb = job_at(ri);
    if (rc->batch_nr >= 2 && rc->batch_nr * dg.geom.n >= LANE_WORK_MIN_PAGES) {
        eng_work[w.wi] = WarpWork{ri, rc->batch_nr};
        __threadfence_block();
        __shfl_sync(FULL_WARP, WARP_CMD_WORK, 0);
        lane_compute(w.wi, 0);
        __syncwarp();
        return;
    }
    for (uint32_t i = 0; i < rc->batch_nr; ++i) compute_stripe(dg, rc, jb, jb->bs[i], static_cast<BatchOp>(rc->bop));
}

// Posts a finished command's completion: dwords 0-2, a system fence, then dword 3 with the phase
// in one store. Dword 1 names the PD instances (bit each) whose abandoned reads may still write
// into the command's pages: the host holds those back until the instances' queues are reset.
// False while the host's completion queue has no room.
__device__ inline bool dg_post(const Rcmd* rc) {
    NVMeQP& qp = dg_qp(rc->dg, rc->qid);
    const uint32_t head = gpu_load_acquire(reinterpret_cast<const uint32_t*>(qp.cq_db_d));
    const uint32_t c = qp.cq_index[0] % DG_QUEUE_ENTRIES;
    if (head >= DG_QUEUE_ENTRIES || (c + 1) % DG_QUEUE_ENTRIES == head) return false;
    uint32_t* e = reinterpret_cast<uint32_t*>(qp.cq_addr_d + uint64_t{c} * NVME_CQE_BYTES);
    gpu_store_volatile(&e[0], 0u);
    gpu_store_volatile(&e[1], rc->strays);
    // The exact SQ head: every entry before it is consumed.
    gpu_store_volatile(&e[2], (qp.sq_index[0] % DG_QUEUE_ENTRIES) | uint32_t{rc->qid} << 16);
    __threadfence_system();
    gpu_store_volatile(&e[3], uint32_t{rc->cid} | static_cast<uint32_t>(rc->status | (qp.phase & 1)) << 16);
    if (c + 1 == DG_QUEUE_ENTRIES) {
        qp.cq_index[0] = 0;
        qp.phase ^= 1;
    } else {
        qp.cq_index[0] = c + 1;
    }
    return true;
}

// Consumes new entries of drive-group queue `w.qid` of group d, one RCMD each, up to the tail the
// host rang; each entry is copied when it is consumed.
__device__ inline bool dg_fetch(K2Ctx& w, unsigned d) {
    NVMeQP& qp = dg_qp(d, w.qid);
    if (!qp_usable(qp)) return false;
    const uint32_t tail = gpu_load_acquire(reinterpret_cast<const uint32_t*>(qp.sq_db_d));
    if (tail >= DG_QUEUE_ENTRIES) return false;  // no tail a host can ring
    qp.sq_index[1] = tail;
    uint32_t head = qp.sq_index[0] % DG_QUEUE_ENTRIES;
    bool any = false;
    K2Warp* kw = w.kw;
    const uint64_t now = head != tail ? gpu_globaltimer_ns() : 0;
    while (head != tail && fair_may_take(&kw->share, d, 1, kw->free_top)) {
        fair_take(&kw->share, d, 1);
        const unsigned idx = kw->free[--kw->free_top];
        Rcmd* rc = rcmd_at(idx);
        *rc = Rcmd{};
        rc->dg = static_cast<uint8_t>(d);
        rc->qid = static_cast<uint16_t>(w.qid);
        rc->owner = static_cast<uint16_t>(w.wi);
        rc->t_fetch = now;
        uint64_t* src = reinterpret_cast<uint64_t*>(qp.sq_addr_d + uint64_t{head} * NVME_SQE_BYTES);
        for (unsigned i = 0; i < NVME_SQE_BYTES / 8; ++i) le_put<uint64_t>(rc->sqe + 8 * i, gpu_load_volatile(&src[i]));
        // Taken: the host, should this engine end without answering, waits for the members before
        // it gives this command's pages back; an entry left unmarked never reached one.
        gpu_store_volatile(reinterpret_cast<uint32_t*>(src) + 2, uint32_t{QORIN_DG_SQE_FETCHED});
        head = (head + 1) % DG_QUEUE_ENTRIES;
        qp.sq_index[0] = head;
        kw->active[kw->active_nr++] = static_cast<uint16_t>(idx);
        atomicAdd(&rcmd_pool_used, 1u);
        rcmd_check(rc, job_at(idx));
        any = true;
    }
    // The marks reach the host before any member command built from these entries can: this warp
    // submits those commands itself, each behind the system fence before its member doorbell.
    return any;
}

// Calls f(RCMD index, RCMD, EngDG, MCMD index, MCMD) for every member command this warp's
// commands have in flight.
template <typename F>
__device__ inline void for_each_submitted(K2Ctx& w, F f) {
    K2Warp* kw = w.kw;
    for (uint32_t a = 0; a < kw->active_nr; ++a) {
        const unsigned idx = kw->active[a];
        Rcmd* rc = rcmd_at(idx);
        if (rc->state != RS_SUBMIT && rc->state != RS_WAIT) continue;
        Job* jb = job_at(idx);
        const EngDG& dg = rcmd_dg(rc);
        for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
            if (gpu_load_volatile(&jb->mcmd[i].state) == MS_SUB) f(idx, rc, dg, i, &jb->mcmd[i]);
    }
}

// Gives up this warp's member commands on members failed since it last looked.
__device__ inline void abandon_failed(K2Ctx& w, uint32_t newly) {
    for_each_submitted(w, [&](unsigned idx, Rcmd* rc, const EngDG& dg, uint32_t i, Mcmd* mc) {
        if ((newly & bit(dg.m[mc->pos].inst)) && pd_abandon(dg.m[mc->pos], w.mq, idx, i, mc))
            atomicSub(&rc->pending, 1u);
    });
}

// Gives up this warp's commands on members failed since it last looked; true when there were any.
__device__ inline bool take_member_failures(K2Ctx& w) {
    const uint32_t failed = gpu_load_volatile(&eng_l.failed);
    if (failed == w.kw->known_failed) return false;
    abandon_failed(w, failed & ~w.kw->known_failed);
    w.kw->known_failed = failed;
    return true;
}

// Takes the completions of this warp's member queue on every member; true when there were any.
__device__ inline bool reap_members(K2Ctx& w) {
    bool any = false;
    for (uint32_t mem = eng_l.members; mem != 0; mem &= mem - 1)
        if (pd_reap(static_cast<unsigned>(__ffs(static_cast<int>(mem)) - 1), w.mq) != 0) any = true;
    return any;
}

// Takes the completions of every member queue, whichever warp reaps it: a member is judged only by
// what it answered, and the warp that reaps the queue holding its answer may not have run since.
__device__ inline void reap_every_queue() {
    const unsigned queues = eng.pd_queue_nr > 0 ? static_cast<unsigned>(eng.pd_queue_nr) : 0u;
    for (uint32_t mem = eng_l.members; mem != 0; mem &= mem - 1)
        for (unsigned q = 1; q <= queues && q <= PD_QUEUES; ++q)
            pd_reap(static_cast<unsigned>(__ffs(static_cast<int>(mem)) - 1), q);
}

// A stretch longer than BLIND_GAP_NS without a time-out scan by any warp (a warp with commands out
// scans every TIMEOUT_SCAN_NS) is one in which the engine did not look: a preempted or stalled GPU,
// a host too loaded to run it. The drives' answers of that stretch wait in their queues, some not
// even posted yet, so the time it lasted says nothing of them: no member is judged until the engine
// has looked again for SIGHT_GRACE_NS.
inline constexpr uint64_t BLIND_GAP_NS = 2ull * 1000000000ull;
inline constexpr uint64_t SIGHT_GRACE_NS = 1ull * 1000000000ull;

// Notes a time-out scan at `now`; true while the engine is within SIGHT_GRACE_NS of coming back
// from a stretch it did not look.
__device__ inline bool engine_settling(uint64_t now) {
    const unsigned long long before = atomicMax(&eng_l.looked_ns, static_cast<unsigned long long>(now));
    if (now > before + BLIND_GAP_NS) atomicMax(&eng_l.sighted_ns, static_cast<unsigned long long>(now));
    const uint64_t sighted = gpu_load_volatile(&eng_l.sighted_ns);
    return sighted != 0 && now < sighted + SIGHT_GRACE_NS;
}

// The PD time-out: 0 means none while running and 30 s while stopping; a negative value 30 s.
__device__ inline uint64_t pd_timeout_ns(bool stopping) {
    const uint64_t t = gpu_load_volatile(&PD_Die_Timeout_sec);
    if (t > 0x7fffffffffffffffull) return DEFAULT_TIMEOUT_NS;
    if (t == 0) return stopping ? DRAIN_TIMEOUT_NS : 0;
    return t > 1000000000ull ? ~uint64_t{0} : t * 1000000000ull;
}

// Whether PD instance `inst` has had commands out for longer than `stall_ns` without answering any
// of its queues' commands meanwhile.
__device__ inline bool member_silent(unsigned inst, uint64_t now, uint64_t stall_ns) {
    for (unsigned q = 0; q < PD_QUEUES; ++q) {
        const PdQueue& pq = eng_pdq[inst][q];
        if (gpu_load_volatile(&pq.outstanding) == 0) continue;
        const uint64_t since = gpu_load_volatile(&pq.progress_ns);
        if (now > since && now - since > stall_ns) return true;
    }
    return false;
}

// Whether PD instance `inst` has commands out on any of its queues.
__device__ inline bool member_busy(unsigned inst) {
    for (unsigned q = 0; q < PD_QUEUES; ++q)
        if (gpu_load_volatile(&eng_pdq[inst][q].outstanding) != 0) return true;
    return false;
}

enum Heard : uint8_t { HEARD_ALIVE, HEARD_SILENT, HEARD_UNANSWERED, HEARD_WAITING, HEARD_UNKNOWN };

// What is known of instance `i` when another member's command timed out. Alive: it answered within
// the last half of the time-out (a working drive answers in far less, while a lost path stops every
// answer at once). Silent: it left commands, or the flush it was asked for, unanswered for as long
// as the time-out its own commands get. A slower drive is waited for while those are out; one with
// nothing out was asked nothing yet.
__device__ inline Heard member_heard(unsigned i, uint64_t now, uint64_t limit) {
    const uint64_t answered = gpu_load_volatile(&eng_l.answered_ns[i]);
    if (answered > (now > limit / 2 ? now - limit / 2 : 0)) return HEARD_ALIVE;
    if (member_silent(i, now, limit)) return HEARD_SILENT;
    // Nothing answered since the flush went out.
    const uint64_t probed = gpu_load_volatile(&eng_l.probed_ns[i]);
    if (probed > answered) return now > probed && now - probed > limit ? HEARD_UNANSWERED : HEARD_WAITING;
    return member_busy(i) ? HEARD_WAITING : HEARD_UNKNOWN;
}

// The silent members (instance bits) when together they are a lost path to the drives rather than
// failed drives: more than one, and more of group d than it can do without, or every member the
// controller serves (`serving`); else 0.
__device__ inline uint32_t path_of(unsigned d, uint32_t silent, uint32_t serving) {
    if (popc(silent) < 2) return 0;
    if (silent == serving) return silent;
    const EngDG& dg = eng_dg[d];
    uint32_t lost = 0, here = 0;
    for (unsigned p = 0; p < dg.positions; ++p) {
        const bool quiet = member_present(dg, p) && (silent >> dg.m[p].inst & 1);
        if (quiet) here |= 1u << dg.m[p].inst;
        if (quiet || !member_present(dg, p)) lost |= 1u << p;
    }
    return popc(here) >= 2 && !raid_survives(dg.geom, lost) ? here : 0;
}

// Asks members for a flush (on member queue `qid`): each of `insts`, a member of some active group.
__device__ inline void ask_members(uint32_t insts, unsigned qid) {
    for (; insts != 0; insts &= insts - 1) {
        const unsigned i = static_cast<unsigned>(__ffs(static_cast<int>(insts)) - 1);
        if (eng_l.inst_dg[i] >= QORIN_IPC_DGS) continue;
        pd_probe(eng_dg[eng_l.inst_dg[i]].m[eng_l.inst_pos[i]], qid);
    }
}

// A member is asked this fraction of the PD time-out after a neighbour's command went unanswered,
// and again at most this often while such a command is late.
inline constexpr uint64_t EARLY_ASK_DIV = 8;

// A command of instance `inst` (a member of group d) is late, not yet timed out. Members that could
// make it a lost path with `inst` and have not answered lately are asked for a flush now, well
// before the time-out: when it comes, each has answered or left the question unanswered for about
// the whole time-out, so a lost path is reported about one time-out after the answers stopped
// rather than two. A member with commands out needs no question (those are its question), nor one
// whose last question is still unanswered.
__device__ inline void ask_early(unsigned d, unsigned inst, uint64_t now, uint64_t limit, unsigned qid) {
    const uint64_t lately = limit / EARLY_ASK_DIV;
    uint32_t serving = 1u << inst, quiet = 1u << inst, idle = 0;
    for (unsigned g = 0; g < QORIN_IPC_DGS; ++g) {
        const EngDG& dg = eng_dg[g];
        if (!dg.active) continue;
        for (unsigned p = 0; p < dg.positions; ++p) {
            const unsigned i = dg.m[p].inst;
            if (!member_present(dg, p) || (serving >> i & 1)) continue;
            serving |= 1u << i;
            const uint64_t answered = gpu_load_volatile(&eng_l.answered_ns[i]);
            if (answered + lately >= now) continue;
            quiet |= 1u << i;
            if (!member_busy(i) && gpu_load_volatile(&eng_l.probed_ns[i]) <= answered) idle |= 1u << i;
        }
    }
    if (idle != 0 && path_of(d, quiet, serving) != 0) ask_members(idle, qid);
}

// How long past the PD time-out a timed-out member may be held unfailed while members that could
// make it a lost path are heard: a question asked only at the time-out gets its whole time-out, but
// the decision comes by DECIDED_BY_NS after the command's start, so that a read the other members
// can serve still reaches the host before its request time-out (90 s; the management daemon sends
// at most 60 s as the PD time-out).
inline constexpr uint64_t DECIDED_BY_NS = 75ull * 1000000000ull;
__device__ inline uint64_t judge_wait_ns(uint64_t limit) {
    const uint64_t host = DECIDED_BY_NS > limit ? DECIDED_BY_NS - limit : 0;
    const uint64_t w = host > limit / 4 ? host : limit / 4;
    return w < 2 * limit ? w : 2 * limit;
}

// A command of instance `inst` (a member of group d) timed out. Returns the members to report gone
// as a lost path; or 0 with `*wait` set while members not yet known silent or alive could make it a
// lost path (those that were asked nothing are asked for a flush, sent here on member queue `qid`),
// not past `may_wait`, or while the engine is `settling` after a stretch it did not look; or 0 to
// fail the member as a failed drive, with the members of its group in `*failed_too` that left their
// flush unanswered for the whole time-out. A member of another group counts only towards a lost
// path: its own commands' time-out judges it.
__device__ inline uint32_t judge_timeout(unsigned d, unsigned inst, uint64_t now, uint64_t limit, unsigned qid,
                                         bool may_wait, bool settling, bool* wait, uint32_t* failed_too) {
    *wait = false;
    *failed_too = 0;
    uint32_t silent = 1u << inst, undecided = 0, unknown = 0, serving = 1u << inst, unanswered = 0;
    for (unsigned g = 0; g < QORIN_IPC_DGS; ++g) {
        const EngDG& dg = eng_dg[g];
        if (!dg.active) continue;
        for (unsigned p = 0; p < dg.positions; ++p) {
            const unsigned i = dg.m[p].inst;
            if (!member_present(dg, p) || i == inst || (serving >> i & 1)) continue;
            serving |= 1u << i;
            const Heard h = member_heard(i, now, limit);
            if (h == HEARD_SILENT || h == HEARD_UNANSWERED) silent |= 1u << i;
            if (h == HEARD_UNANSWERED && g == d) unanswered |= 1u << i;
            if (h == HEARD_WAITING || h == HEARD_UNKNOWN) undecided |= 1u << i;
            if (h == HEARD_UNKNOWN) unknown |= 1u << i;
        }
    }
    // Members that could make it a lost path, or a larger one, are heard first, so a lost path is
    // reported whole.
    if (!settling && (!may_wait || undecided == 0 || path_of(d, silent | undecided, serving) == 0)) {
        if (const uint32_t path = path_of(d, silent, serving); path != 0) return path;
        *failed_too = unanswered;
        return 0;
    }
    // A member that cannot be asked holds the wait up to its bound only.
    ask_members(unknown, qid);
    *wait = true;
    return 0;
}

// A member command past the PD time-out fails its member, or, on a lost path, every member that
// stopped answering with it, as gone rather than failed: the drives may well be intact, so the group
// goes offline with its members' records as they were, and returns when the drives answer again.
// Until members that could make it a lost path were heard from, the member is not failed at all, so
// no write completes without it.
__device__ inline void scan_timeouts(K2Ctx& w, uint64_t now) {
    const bool settling = engine_settling(now);
    const uint64_t limit = pd_timeout_ns(w.stopping);
    if (limit == 0) return;
    uint32_t waiting = 0, asked = 0;
    bool reaped = false;
    for_each_submitted(w, [&](unsigned idx, Rcmd* rc, const EngDG& dg, uint32_t, Mcmd* mc) {
        const EngMember& m = dg.m[mc->pos];
        if (now - mc->t_submit <= limit) {
            if (now - mc->t_submit > limit / EARLY_ASK_DIV && !(asked >> m.inst & 1) && !inst_failed(m.inst)) {
                asked |= 1u << m.inst;
                ask_early(rc->dg, m.inst, now, limit, w.mq);
            }
            return;
        }
        if (waiting >> m.inst & 1) return;
        if (!reaped) {
            reaped = true;
            reap_every_queue();
            // Answered at last, it was only late.
            if (gpu_load_volatile(&mc->state) != MS_SUB) return;
        }
        if (!inst_failed(m.inst)) {
            // The wait for answers is bounded: a member that cannot be asked, or was asked only at
            // the time-out, holds nothing up for longer.
            const bool may_wait = now - mc->t_submit - limit <= judge_wait_ns(limit);
            bool wait = false;
            uint32_t failed_too = 0;
            const uint32_t path =
                judge_timeout(rc->dg, m.inst, now, limit, w.mq, may_wait, settling, &wait, &failed_too);
            if (wait) {
                waiting |= 1u << m.inst;
                return;
            }
            // The command's members still waited for, when this one timed out.
            const Job* jb = job_at(idx);
            uint32_t pending = 0;
            for (uint32_t i = 0; i < rc->mcmd_nr; ++i)
                if (gpu_load_volatile(&jb->mcmd[i].state) == MS_SUB) pending |= 1u << jb->mcmd[i].pos;
            diag_timeout(1u << mc->pos, pending, gpu_load_volatile(&eng_l.failed));
            if (path != 0) {
                members_fail(path, true);
                return;
            }
            members_fail(failed_too, false);
        }
        member_fail(m.inst, member_gone(m, w.mq));
    });
}

// A surprise-removed member is failed as soon as it reads all ones, with I/O or without, instead of
// after the command time-out.
__device__ inline void probe_removed(const K2Ctx& w) {
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) {
        const EngDG& g = eng_dg[d];
        if (!g.active) continue;
        for (unsigned p = 0; p < g.positions; ++p) {
            const EngMember& m = g.m[p];
            if (m.usable && !inst_failed(m.inst) && member_gone(m, w.mq)) member_fail(m.inst, true);
        }
    }
}

// A write that may have left out a member failed in this launch is acknowledged only once the host
// confirmed that failure durable (SharedIPC `pd_fail_ack` naming the failure's report number): a
// crash before that must not bring the member back as in sync while writes it missed stand
// acknowledged. Without a confirmation the write ends in an error instead, HOLD_MAX_NS after the
// failure, and never later than HOST_BOUND_NS after it was consumed, if the failure came late
// enough to allow HOLD_MIN_NS: well inside the host's request time-out (90 s).
inline constexpr uint64_t HOLD_MAX_NS = 20ull * 1000000000ull;
inline constexpr uint64_t HOLD_MIN_NS = 1ull * 1000000000ull;
inline constexpr uint64_t HOST_BOUND_NS = 80ull * 1000000000ull;

__device__ __forceinline__ bool write_class(uint8_t opc) {
    return opc == NVME_OP_WRITE || opc == NVME_OP_DSM || opc == NVME_OP_WRITE_UNCOR;
}

// When a write held since the failure at `since` ends in an error.
__device__ __forceinline__ uint64_t hold_deadline(uint64_t since, uint64_t fetched) {
    const uint64_t latest = since + HOLD_MAX_NS;
    const uint64_t host = fetched + HOST_BOUND_NS > since + HOLD_MIN_NS ? fetched + HOST_BOUND_NS : since + HOLD_MIN_NS;
    return host < latest ? host : latest;
}

// While the engine stops (the host pauses or ends it and waits for the drain), a host that waits in
// that pause cannot confirm anything before the drain is over: a held write waits only this long
// after the failure, well before the drain would be taken as frozen. It is then answered "retry
// after the restart", not acknowledged: the host sends it again, to be held until the confirmation
// that the host gives once the pause is over. Written again with the same data, it loses nothing,
// and the host sees no error for a failure its group can bear.
inline constexpr uint64_t STOP_HOLD_NS = 2ull * 1000000000ull;

// Whether a finished command's completion may be posted now; a held write past its bound is turned
// into an error, which may. Reads, flushes and failed commands never wait.
__device__ inline bool completion_may_post(Rcmd* rc, bool stopping) {
    if (rc->status != ST_OK || !write_class(rc->opcode)) return true;
    // One in flight when the group lost its last in-sync copy: no confirmation can make it stand.
    if (!dg_takes_writes(eng_dg[rc->dg])) {
        rc->status = ST_WRITE_FAULT;
        return true;
    }
    uint64_t since = ~uint64_t{0};
    if (unconfirmed_failures(rc->dg, &since) == 0) return true;
    if (since == ~uint64_t{0}) return false;
    const uint64_t bound = hold_deadline(since, rc->t_fetch), now = gpu_globaltimer_ns();
    if (stopping && since + STOP_HOLD_NS < bound && now >= since + STOP_HOLD_NS) {
        rc->status = ST_INTERNAL_RETRY;
        return true;
    }
    if (now < bound) return false;
    rc->status = ST_WRITE_FAULT;
    return true;
}

// The serving warp of queue 1 runs a requested LBA-alert fix in one of its RCMDs.
__device__ inline bool fix_take(K2Ctx& w) {
    PrivateIPC* priv = eng.priv;
    if (gpu_load_acquire(&priv->lba_alert_stage) != LBA_ALERT_START) return false;
    K2Warp* kw = w.kw;
    if (kw->free_top == 0) return false;
    const unsigned idx = kw->free[--kw->free_top];
    Rcmd* rc = rcmd_at(idx);
    *rc = Rcmd{};
    rc->owner = static_cast<uint16_t>(w.wi);
    if (!fix_start(rc)) {
        kw->free[kw->free_top++] = static_cast<uint16_t>(idx);
        fix_end(LBA_ALERT_FAILED);
        return true;
    }
    gpu_store_release(&priv->lba_alert_stage, LBA_ALERT_INPROG);
    fair_take(&kw->share, rc->dg, 1);
    kw->active[kw->active_nr++] = static_cast<uint16_t>(idx);
    atomicAdd(&rcmd_pool_used, 1u);
    return true;
}

// One pass of a serving warp; true when it did anything.
__device__ inline bool k2_serve(K2Ctx& w) {
    K2Warp* kw = w.kw;
    bool worked = take_member_failures(w);
    if (reap_members(w)) worked = true;
    if (!w.stopping)
        for (unsigned d = 0; d < QORIN_IPC_DGS; ++d)
            if (eng_dg[d].active && dg_fetch(w, d)) worked = true;
    if (w.wi == 0 && !w.stopping && fix_take(w)) worked = true;
    int posted_dg = -1;
    for (uint32_t a = 0; a < kw->active_nr;) {
        const unsigned idx = kw->active[a];
        Rcmd* rc = rcmd_at(idx);
        Job* jb = job_at(idx);
        if (rcmd_step(w, rc, jb)) worked = true;
        if (rc->state == RS_DONE) {
            lock_leave(rc);
            rcmd_give_pages(rc, jb);
            if (rc->internal) fix_end(rc->status == ST_OK ? LBA_ALERT_IDLE : LBA_ALERT_FAILED);
            if (rc->internal || (completion_may_post(rc, w.stopping) && dg_post(rc))) {
                if (!rc->internal) posted_dg = rc->dg;
                if (rc->status != ST_OK) diag_have_error(idx, rc->status);
                rc->state = RS_FREE;
                kw->active[a] = kw->active[--kw->active_nr];
                kw->free[kw->free_top++] = static_cast<uint16_t>(idx);
                fair_give(&kw->share, rc->dg, 1);
                atomicSub(&rcmd_pool_used, 1u);
                worked = true;
                continue;
            }
        }
        ++a;
    }
    // One ring for the pass's completions: the host's poller takes them all.
    if (posted_dg >= 0) gpu_ring(GPU_RING_DG_CQ, static_cast<unsigned>(posted_dg));
    const uint64_t now = gpu_globaltimer_ns();
    if (now >= kw->next_scan_ns) {
        kw->next_scan_ns = now + TIMEOUT_SCAN_NS;
        if (w.wi == 0) probe_removed(w);
        scan_timeouts(w, now);
    }
    return worked;
}

// A serving warp's RCMD slots: an equal share of the user slots, shared fairly by the groups.
__device__ inline void k2_warp_init(K2Ctx& w, int adgq_nr) {
    K2Warp* kw = w.kw;
    const uint32_t share = RCMD_USER_SLOTS / static_cast<uint32_t>(adgq_nr);
    const uint32_t base = w.wi * share;
    fair_init(&kw->share, share, active_groups());
    kw->free_top = 0;
    for (uint32_t i = share; i-- > 0;) kw->free[kw->free_top++] = static_cast<uint16_t>(base + i);
    kw->active_nr = 0;
    kw->known_failed = gpu_load_volatile(&eng_l.failed);
    kw->next_scan_ns = gpu_globaltimer_ns() + TIMEOUT_SCAN_NS;
}
