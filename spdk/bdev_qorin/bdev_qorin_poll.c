/* Completion polling and retry of the drive-group module. A poll with nothing new compares the
 * ready tail with the last doorbell value, looks at the phase tag of the next CQ entry and at the
 * head of the retry list; doorbells are written at most once per poll. */
#include "spdk/bdev_qorin/bdev_qorin_poll.h"

#include "spdk/bdev_qorin/bdev_qorin_cmd.h"
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"
#include "spdk/bdev_qorin/bdev_qorin_submit.h"

#include <string.h>

#include <spdk/env.h>
#include <spdk/thread.h>

bool qorin_claim_io(struct qorin_io *io)
{
    uint32_t expected = 0;
    return __atomic_compare_exchange_n(&io->claim, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void qorin_cq_lock(struct qorin_nvmeq *q)
{
    while (__atomic_exchange_n(&q->cq_lock, 1, __ATOMIC_ACQUIRE) != 0)
        while (__atomic_load_n(&q->cq_lock, __ATOMIC_RELAXED) != 0)
            __builtin_ia32_pause();
}

void qorin_cq_unlock(struct qorin_nvmeq *q) { __atomic_exchange_n(&q->cq_lock, 0, __ATOMIC_RELEASE); }

static volatile uint32_t *cq_head_doorbell(const struct qorin_nvmeq *q)
{
    return (volatile uint32_t *)((volatile uint8_t *)q->sq_db + (size_t)q->dg->db_stride * 4);
}

static bool cq_entry_new(const struct qorin_nvmeq *q)
{
    uint16_t status = __atomic_load_n(&q->cq[q->cq_head].status, __ATOMIC_ACQUIRE);
    return (status & 1u) == (q->phase & QORIN_PHASE_TAG);
}

/* Publishes every entry that writers have finished since the last poll. */
static void try_ring_sq_doorbell(struct qorin_nvmeq *q)
{
    uint16_t ready = qorin_sq_ready_tail(__atomic_load_n(&q->sq_state, __ATOMIC_ACQUIRE));
    if (ready == q->sq_tail_db)
        return;
    QORIN_DEBUGLOG("[DG%d/Q%d] ring sq doorbell: %d -> %d\n", (int)q->dg->dg_id, q->qid, q->sq_tail_db, ready);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(q->sq_db, ready, __ATOMIC_RELEASE);
    q->sq_tail_db = ready;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static void log_send_failure(const struct qorin_io *io, bool retry)
{
    if (retry)
        QORIN_WARNLOG("[DG%d/Q%d] [VD%d] failed to send queue-retry for %s(0x%lx,0x%x,retry=%d)\n", QORIN_IO_DG(io),
                      QORIN_IO_Q(io), QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks,
                      (int)io->retry);
    else
        QORIN_WARNLOG("[DG%d/Q%d] [VD%d] failed to send io-complete for %s(0x%lx,0x%x,retry=%d)\n", QORIN_IO_DG(io),
                      QORIN_IO_Q(io), QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks,
                      (int)io->retry);
}

/* Sends a reaped I/O's completion or retry queueing to its thread; false when the message could
 * not be sent. A completion on the current thread needs no message. */
static bool send_reaped(struct qorin_io *io, bool retry)
{
    struct spdk_thread *thread = spdk_bdev_io_get_thread(io->bdev_io);
    if (!retry && thread == spdk_get_thread()) {
        _io_complete(io);
        return true;
    }
    if (spdk_thread_send_msg(thread, retry ? qorin_queue_retry_msg : _io_complete, io) == 0)
        return true;
    log_send_failure(io, retry);
    return false;
}

/* Under cq_lock: an undelivered I/O waits on the queue for the owner's next poll; a poller never
 * sleeps. */
static void deliver_reaped(struct qorin_nvmeq *q, struct qorin_io *io, bool retry)
{
    if (send_reaped(io, retry))
        return;
    io->park_retry = retry;
    TAILQ_INSERT_TAIL(&q->undelivered, io, park_link);
    __atomic_fetch_add(&q->parked, 1, __ATOMIC_RELAXED);
}

static int deliver_parked(struct qorin_nvmeq *q)
{
    if (__atomic_load_n(&q->parked, __ATOMIC_RELAXED) == 0)
        return 0;
    int sent = 0;
    qorin_cq_lock(q);
    struct qorin_io *io;
    while ((io = TAILQ_FIRST(&q->undelivered)) != NULL) {
        /* Off the list before it is sent: its thread may complete it, and clear it, at once. */
        TAILQ_REMOVE(&q->undelivered, io, park_link);
        bool retry = io->park_retry;
        if (!send_reaped(io, retry)) {
            TAILQ_INSERT_HEAD(&q->undelivered, io, park_link);
            break;
        }
        __atomic_fetch_sub(&q->parked, 1, __ATOMIC_RELAXED);
        sent++;
    }
    qorin_cq_unlock(q);
    return sent;
}

/* The kernel side's epoch of PD instance i, from the SPDK page. */
static uint32_t pd_epoch(const spdk_ipc_page *page, int i)
{
    return __atomic_load_n(&page->pd_queue_epoch[i], __ATOMIC_ACQUIRE);
}

/* The instances of `mask` that stopped since the queue's kept trackers named them: their epoch is
 * even, or no longer the one noted. */
static uint32_t stopped_instances(const struct qorin_nvmeq *q, const spdk_ipc_page *page, uint32_t mask)
{
    uint32_t stopped = 0;
    for (uint32_t m = mask; m != 0; m &= m - 1) {
        int i = __builtin_ctz(m);
        uint32_t e = pd_epoch(page, i);
        if (qorin_epoch_stopped(q->stray_epochs[i], e))
            stopped |= 1u << i;
    }
    return stopped;
}

/* Under cq_lock: the kept trackers no longer wait for `stopped`; those that wait for nothing more
 * are given back, and their I/Os delivered. The number given back. */
static uint32_t give_back_kept(struct qorin_nvmeq *q, uint32_t stopped)
{
    uint32_t given = 0;
    struct qorin_tracker *t, *next;
    TAILQ_FOREACH_SAFE (t, &q->kept, kept_link, next) {
        t->strays &= ~stopped;
        if (t->strays != 0)
            continue;
        TAILQ_REMOVE(&q->kept, t, kept_link);
        __atomic_fetch_sub(&q->kept_nr, 1, __ATOMIC_RELAXED);
        struct qorin_io *io = t->io;
        release_tracker(t);
        if (io != NULL) {
            io->tracker = NULL;
            deliver_reaped(q, io, io->park_retry);
        }
        given++;
    }
    if (given > 0)
        QORIN_NOTICELOG("[DG%d/Q%d] %u commands kept back for stopped PD instances given back\n", (int)q->dg->dg_id,
                        q->qid, given);
    return given;
}

/* Under cq_lock: keeps the tracker (and its pages) back while any PD instance of `strays` (bit
 * each) runs the queues it runs now; false when every one of them has stopped already. */
static bool keep_tracker(struct qorin_nvmeq *q, struct qorin_tracker *t, uint32_t strays)
{
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    /* Kept trackers whose note of a named instance is out of date are settled first, so that the
     * note can become the epoch now. */
    if (q->kept_nr != 0)
        give_back_kept(q, stopped_instances(q, page, strays));
    uint32_t live = 0;
    for (uint32_t m = strays; m != 0; m &= m - 1) {
        int i = __builtin_ctz(m);
        uint32_t e = pd_epoch(page, i);
        if (e & 1u) {
            live |= 1u << i;
            q->stray_epochs[i] = e;
        }
    }
    if (live == 0)
        return false;
    if (TAILQ_EMPTY(&q->kept))
        QORIN_WARNLOG("[DG%d/Q%d] commands kept back while PD instances 0x%x may still write into their pages\n",
                      (int)q->dg->dg_id, q->qid, live);
    t->strays = live;
    TAILQ_INSERT_TAIL(&q->kept, t, kept_link);
    __atomic_fetch_add(&q->kept_nr, 1, __ATOMIC_RELAXED);
    return true;
}

/* An I/O whose data lies in the application's buffers: a drive may write into them for as long as
 * its command's tracker is kept. A flush moves no data. */
static bool zero_copy(const struct qorin_tracker *t, const struct qorin_io *io)
{
    return t->dma_buffers == NULL && io->bdev_io->type != SPDK_BDEV_IO_TYPE_FLUSH;
}

/* Under cq_lock, on a completion whose dword 1 names PD instances (bit each) whose abandoned member
 * commands may still write into its pages: while any of them runs the queues it had, the tracker
 * keeps the pages, and an I/O whose data lies in the application's buffers waits with it (`retry`:
 * for its retry, else for its completion). One that went through bounce pages, whose data was
 * copied out already, or that moves no data, is delivered at once. False when every named
 * instance has stopped already. */
static bool keep_for_strays(struct qorin_nvmeq *q, struct qorin_tracker *t, struct qorin_io *io, bool retry,
                            uint32_t strays)
{
    if (!keep_tracker(q, t, strays))
        return false;
    if (!zero_copy(t, io)) {
        t->io = NULL;
        io->tracker = NULL;
        deliver_reaped(q, io, retry);
    } else {
        io->park_retry = retry;
    }
    return true;
}

/* The tracker of a reaped command goes back and its I/O on to its thread, unless dword 1 keeps
 * them. */
static void give_back(struct qorin_nvmeq *q, struct qorin_tracker *t, struct qorin_io *io, bool retry, uint32_t strays)
{
    if (__builtin_expect(strays != 0, 0) && keep_for_strays(q, t, io, retry, strays))
        return;
    release_tracker(t);
    io->tracker = NULL;
    deliver_reaped(q, io, retry);
}

int qorin_release_kept(struct qorin_nvmeq *q)
{
    if (__atomic_load_n(&q->kept_nr, __ATOMIC_RELAXED) == 0)
        return 0;
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    /* Epochs only grow: while their sum stays, none moved since the last look. */
    uint64_t sum = 0;
    for (int i = 0; i < QORIN_MAX_PD; i++)
        sum += pd_epoch(page, i);
    qorin_cq_lock(q);
    uint32_t given = 0;
    if (sum != q->epochs_seen) {
        q->epochs_seen = sum;
        given = give_back_kept(q, stopped_instances(q, page, UINT32_MAX));
    }
    qorin_cq_unlock(q);
    return (int)given;
}

bool qorin_handle_cqe(struct qorin_nvmeq *q, const struct qorin_nvme_cpl *cqe)
{
    CHECK_IS_NVMEQ_POLLER(q);
    uint16_t cid = cqe->cid;
    struct qorin_tracker *t = cid < QORIN_TRACKERS_PER_QUEUE ? &q->trackers[cid] : NULL;
    /* The engine writes the CQ: an entry for a command this queue does not have in flight (one of a
     * gone application's, one answered and kept already, or a damaged entry) is the peer's fault and
     * must not end the application nor touch another I/O. */
    if (t == NULL || t->nvmeq != q || t->io == NULL || t->strays != 0) {
        QORIN_ERRLOG_LIMITED(QORIN_LOG_CPL_STALE,
                             "[DG%d/Q%d] CID=%d status=0x%x sqhd=%d: no command in flight, completion dropped\n",
                             (int)q->dg->dg_id, q->qid, (int)cid, cqe->status, cqe->sqhd);
        return false;
    }
    struct qorin_io *io = t->io;
    CHECK_QORIN_IO(io);
    /* The I/O's own thread takes in-flight I/Os back only under cq_lock, which the caller holds. */
    BUGCHECK_ON(!qorin_claim_io(io));
    struct spdk_bdev_io *bdev_io = io->bdev_io;
    /* Dword 1: the PD instances whose abandoned member commands may still write into its pages. */
    uint32_t strays = cqe->rsvd1;
    __atomic_store_n(&q->sq_head, cqe->sqhd, __ATOMIC_RELAXED);
    if (bdev_io->type == SPDK_BDEV_IO_TYPE_READ && t->dma_buffers != NULL)
        qorin_copy_buf_iov(t->dma_buffers, io->num_blocks, io->iovs, io->iovcnt, true);

    uint16_t status = cqe->status;
    uint16_t error = qorin_cpl_error(status);
    struct qorin_dg_cfg *dg = io->disk->dg;
    /* The first answer "retry with pool pages" of a read switches it to pool pages; that retry is
     * not one of its error retries, so no read fails while the group can serve it. */
    bool to_pool = bdev_io->type == SPDK_BDEV_IO_TYPE_READ && error == QORIN_CPL_RETRY_WITH_POOL_PAGES &&
                   !io->pool_pages;
    bool can_retry = dg->active && io->disk->registered && !(dg->flags & SPDK_DG_FLAG_FAILED) &&
                     error != QORIN_CPL_ABORT_REQUESTED;
    if (error == 0) {
        if (io->retry > 0)
            QORIN_DEBUGLOG("[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x), retry=%d> io success\n", QORIN_IO_DG(io), q->qid,
                           QORIN_IO_VD(io), cid, qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks,
                           (int)io->retry);
        else
            QORIN_DEBUGLOG("[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x)> io success\n", QORIN_IO_DG(io), q->qid,
                           QORIN_IO_VD(io), cid, qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks);
    } else if (!to_pool && (qorin_cpl_dnr(status) || io->retry >= QORIN_MAX_ERROR_RETRIES)) {
        if (io->retry > 0)
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FINAL,
                                 "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x), retry=%d> io no more retry, status=0x%x\n",
                                 QORIN_IO_DG(io), q->qid, QORIN_IO_VD(io), cid, qorin_io_type_name(io),
                                 QORIN_IO_OFFSET(io), io->num_blocks, (int)io->retry, status);
        else
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FINAL,
                                 "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x)> io no more retry, status=0x%x\n",
                                 QORIN_IO_DG(io), q->qid, QORIN_IO_VD(io), cid, qorin_io_type_name(io),
                                 QORIN_IO_OFFSET(io), io->num_blocks, status);
    } else if (can_retry) {
        uint64_t delay = qorin_retry_delay_us(dg->crdt, qorin_cpl_crd(status));
        QORIN_ERRLOG_LIMITED(
            QORIN_LOG_IO_RETRY,
            "[DG%d/Q%d] [VD%d] io error (will retry) : %s(0x%lx,0x%x) CID=%d status=0x%x(p %x sc %x sct %x "
            "crd %x m %x dnr %x) retried=%d delay=%lu\n",
            QORIN_IO_DG(io), q->qid, QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks, cid,
            status, status & 1u, qorin_cpl_sc(status), qorin_cpl_sct(status), qorin_cpl_crd(status),
            qorin_cpl_more(status), qorin_cpl_dnr(status), (int)io->retry, (unsigned long)delay);
        if (to_pool)
            io->pool_pages = true;
        else
            io->retry++;
        CHECK_IS_NVMEQ_POLLER(io->ch->nvmeq);
        io->delay = delay;
        give_back(q, t, io, true, strays);
        return true;
    } else {
        if (io->retry > 0)
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FINAL, "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x), retry=%d> abort IO\n",
                                 QORIN_IO_DG(io), q->qid, QORIN_IO_VD(io), cid, qorin_io_type_name(io),
                                 QORIN_IO_OFFSET(io), io->num_blocks, (int)io->retry);
        else
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FINAL, "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x)> abort IO\n",
                                 QORIN_IO_DG(io), q->qid, QORIN_IO_VD(io), cid, qorin_io_type_name(io),
                                 QORIN_IO_OFFSET(io), io->num_blocks);
    }
    io->status = qorin_cpl_io_status(status);
    /* SPDK keeps the NVMe status with the I/O when it is completed on its own thread. */
    io->nvme_cpl = true;
    io->cdw0 = cqe->cdw0;
    io->cpl_status = status;
    give_back(q, t, io, false, strays);
    return true;
}

/* The owner channel's work on its queue; the number of completion entries handled. */
static int poll_queue(struct qorin_nvmeq *q)
{
    try_ring_sq_doorbell(q);
    if (!cq_entry_new(q))
        return 0;
    qorin_cq_lock(q);
    /* An abort of in-flight I/Os (DG failed) may have run while this poll was on its way here; its
     * commands must not be handled. */
    if (q->dg->flags & SPDK_DG_FLAG_FAILED) {
        qorin_cq_unlock(q);
        return 0;
    }
    uint16_t first, last;
    int count = qorin_process_cq(q, &first, &last, -1);
    uint32_t handled = 0;
    for (int i = 0; i < count; i++)
        handled += qorin_handle_cqe(q, &q->cq[(first + i) % q->depth]);
    q->phase &= (uint8_t)~QORIN_PHASE_WALKED;
    __atomic_fetch_sub(&q->inflight, handled, __ATOMIC_RELAXED);
    if (count > 0)
        __atomic_store_n(cq_head_doorbell(q), q->cq_head, __ATOMIC_RELEASE);
    qorin_cq_unlock(q);
    return count;
}

/* Re-submits the channel's due retries; the number sent. */
static int do_retry_ios(struct qorin_dg_channel *c)
{
    uint64_t now = spdk_get_ticks();
    TAILQ_CONCAT(&c->retry_ios, &c->pending_retry_ios, link);
    int sent = 0;
    struct qorin_io *io;
    struct qorin_io *next;
    for (io = TAILQ_FIRST(&c->retry_ios); io != NULL; io = next) {
        next = TAILQ_NEXT(io, link);
        struct spdk_bdev_io *bdev_io = io->bdev_io;
        CHECK_QORIN_IO(io);
        CHECK_IS_IO_THREAD(io);
        /* In deadline order behind what earlier polls left: the walk stops at the first I/O that
         * is not due. One short of DMA pages is due once its pool holds them, and is passed over
         * until then. */
        if (now < io->retry_at) {
            if (io->page_need == 0)
                break;
            if (!qorin_io_pages_back(io))
                continue;
        }
        TAILQ_REMOVE(&c->retry_ios, io, link);
        __atomic_fetch_sub(&c->queued_ios, 1, __ATOMIC_RELAXED);
        QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d][%d] submit retrying for %s(0x%lx,0x%x,retry=%d) g=%p p=%p queued_ios=%lu\n",
                       QORIN_IO_DG(io), QORIN_IO_Q(io), QORIN_IO_VD(io), sent, qorin_io_type_name(io),
                       QORIN_IO_OFFSET(io), io->num_blocks, (int)io->retry, (void *)io, (void *)bdev_io,
                       (unsigned long)__atomic_load_n(&c->queued_ios, __ATOMIC_RELAXED));
        if (spdk_thread_send_msg(spdk_get_thread(), retry_submit_request, bdev_io) != 0) {
            QORIN_WARNLOG("[DG%d/Q%d] [VD%d] failed to send retrying for %s(0x%lx,0x%x,retry=%d)\n", QORIN_IO_DG(io),
                          QORIN_IO_Q(io), QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks,
                          (int)io->retry);
            TAILQ_INSERT_HEAD(&c->pending_retry_ios, io, link);
            __atomic_fetch_add(&c->queued_ios, 1, __ATOMIC_RELAXED);
            break;
        }
        sent++;
    }
    return sent;
}

static void complete_aborted(struct qorin_io *io)
{
    struct spdk_bdev_io *bdev_io = io->bdev_io;
    memset(io, 0, sizeof(*io));
    spdk_bdev_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_ABORTED);
}

bool qorin_dg_serving(const struct qorin_dg_cfg *dg)
{
    return __atomic_load_n(&dg->active, __ATOMIC_ACQUIRE) || __atomic_load_n(&dg->draining, __ATOMIC_ACQUIRE);
}

uint64_t g_gone_core_epochs[QORIN_MAX_CTLR];

void qorin_note_server_gone(void)
{
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    for (int c = 0; c < QORIN_MAX_CTLR; c++)
        __atomic_store_n(&g_gone_core_epochs[c],
                         (1ull << 32) | __atomic_load_n(&page->core_epoch[c], __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
}

bool qorin_core_ended(const struct qorin_dg_cfg *dg)
{
    uint32_t c = (uint32_t)dg->ctlr_id;
    if (c >= QORIN_MAX_CTLR)
        return true; /* no core serves a controller that does not exist */
    uint64_t noted = __atomic_load_n(&g_gone_core_epochs[c], __ATOMIC_ACQUIRE);
    if (noted == 0)
        return false; /* not noted yet: the core counts as running */
    /* A core that a later daemon started counts for nothing: its epoch moved past the one noted. */
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    uint32_t e = __atomic_load_n(&page->core_epoch[c], __ATOMIC_ACQUIRE);
    return qorin_epoch_stopped((uint32_t)noted, e);
}

/* The controller's core epoch now; 0 (ended) for a controller that does not exist. */
static uint32_t core_epoch_now(const struct qorin_dg_cfg *dg)
{
    uint32_t c = (uint32_t)dg->ctlr_id;
    if (c >= QORIN_MAX_CTLR)
        return 0;
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    return __atomic_load_n(&page->core_epoch[c], __ATOMIC_ACQUIRE);
}

void qorin_note_core(struct qorin_dg_cfg *dg)
{
    dg->core_epoch_seen = core_epoch_now(dg);
    for (uint32_t qid = 1; qid <= dg->max_qid && qid <= QORIN_MAX_DG_QUEUES; qid++)
        __atomic_store_n(&dg->nvmeqs[qid - 1].end_walked, false, __ATOMIC_RELEASE);
}

/* The core noted for the DG ended since: what it still holds in flight it left unanswered. */
static bool core_left(const struct qorin_dg_cfg *dg)
{
    uint32_t e = core_epoch_now(dg);
    return qorin_epoch_stopped(dg->core_epoch_seen, e);
}

/* The engine took the tracker's command from the SQ: its entry carries the engine's mark, or holds
 * another command already, which the queue writes only once the engine has moved past the entry. */
static bool fetched(const struct qorin_nvmeq *q, const struct qorin_tracker *t)
{
    const uint8_t *e = (const uint8_t *)q->sq + ((size_t)t->sq_slot << q->sqes);
    uint32_t dw2 = __atomic_load_n((const uint32_t *)(e + 8), __ATOMIC_ACQUIRE);
    uint16_t cid = __atomic_load_n((const uint16_t *)(e + 2), __ATOMIC_RELAXED);
    return (dw2 & QORIN_DG_SQE_FETCHED) != 0 || cid != t->command_id;
}

/* Ends the I/Os that have not reached the engine: they fail at once, since nothing would ever be
 * sent again. */
static void abort_retrying(struct qorin_dg_channel *c)
{
    TAILQ_CONCAT(&c->retry_ios, &c->pending_retry_ios, link);
    struct qorin_io *io;
    while ((io = TAILQ_FIRST(&c->retry_ios)) != NULL) {
        CHECK_QORIN_IO(io);
        CHECK_IS_IO_THREAD(io);
        TAILQ_REMOVE(&c->retry_ios, io, link);
        __atomic_fetch_sub(&c->queued_ios, 1, __ATOMIC_RELAXED);
        complete_aborted(io);
    }
}

/* Takes back the in-flight I/Os that the owner has not reaped and completes them as ABORTED, but
 * for those that wait for members (*waiting counts them); the number aborted now. */
static uint32_t abort_inflight(struct qorin_dg_channel *c, uint32_t *waiting)
{
    /* Completed after they were taken back, since a completion callback may submit again. */
    struct qorin_bdev_io_list taken = TAILQ_HEAD_INITIALIZER(taken);
    uint32_t count = qorin_take_back_inflight(c, &taken, false);
    uint32_t aborted = 0;
    struct qorin_io *io;
    while ((io = TAILQ_FIRST(&taken)) != NULL) {
        TAILQ_REMOVE(&taken, io, link);
        complete_aborted(io);
        aborted++;
    }
    if (waiting != NULL)
        *waiting = count - aborted;
    return aborted;
}

int qorin_poll(void *arg)
{
    struct qorin_dg_channel *c = arg;
    struct qorin_nvmeq *q = c->nvmeq;
    struct qorin_dg_cfg *dg = c->dg;
    bool owner = __atomic_load_n(&q->poller_ch, __ATOMIC_ACQUIRE) == c;
    int work = owner ? deliver_parked(q) + qorin_release_kept(q) : 0;
    bool serving = qorin_dg_serving(dg) && q->tracker_pool != NULL;
    if (g_qorinserver_pid == -1) {
        BUGCHECK_ON(spdk_get_thread() != c->thread);
        /* The engine may still run the commands in flight and write their buffers: they complete
         * with its answers, until its core has ended. */
        if (!TAILQ_EMPTY(&c->retry_ios) || !TAILQ_EMPTY(&c->pending_retry_ios)) {
            QORIN_DEBUGLOG("qorinserver is down, abort retrying IOs\n");
            abort_retrying(c);
        }
        /* Answers waiting on the queue first: they are the engine's, however late. */
        bool walk = owner && serving && !(dg->flags & SPDK_DG_FLAG_FAILED);
        if (walk)
            work += poll_queue(q);
        if (!qorin_core_ended(dg))
            return work > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
        /* Once more after the end was seen: every answer the engine posted before it is handled,
         * and only what it left unanswered is taken back, by this channel and then the others. */
        if (owner && !__atomic_load_n(&q->end_walked, __ATOMIC_ACQUIRE)) {
            if (walk)
                work += poll_queue(q);
            __atomic_store_n(&q->end_walked, true, __ATOMIC_RELEASE);
        }
        if (!TAILQ_EMPTY(&c->inflight_ios) && __atomic_load_n(&q->end_walked, __ATOMIC_ACQUIRE)) {
            uint32_t waiting = 0;
            uint32_t aborted = abort_inflight(c, &waiting);
            if (aborted > 0)
                QORIN_WARNLOG("[DG%d/Q%d] qorinserver is down and its core has ended: %u IOs aborted\n",
                              (int)dg->dg_id, q->qid, aborted);
            if (waiting > 0)
                QORIN_WARNLOG("[DG%d/Q%d] qorinserver is down and its core ended without answering: %u IOs end "
                              "once the PD instances they may have reached stopped\n",
                              (int)dg->dg_id, q->qid, waiting);
        }
        return work > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
    }
    if (owner && !c->paused && serving && !(dg->flags & SPDK_DG_FLAG_FAILED))
        work += poll_queue(q);
    /* Also once the DG is handed over: its retries then fail, and so complete. */
    work += do_retry_ios(c);
    return work > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

void retry_submit_request(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin_io *io = qorin_io_of(bdev_io);
    CHECK_QORIN_IO(io);
    CHECK_IS_IO_THREAD(io);
    QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d][%s] retry request: %s(0x%lx,0x%x,retry=%d) g=%p p=%p\n", QORIN_IO_DG(io),
                   QORIN_IO_Q(io), QORIN_IO_VD(io), qorin_thread_name(), qorin_io_type_name(io), QORIN_IO_OFFSET(io),
                   io->num_blocks, (int)io->retry, (void *)io, (void *)bdev_io);
    _submit_request(io);
}

/* Under cq_lock: sets in `answered` (a bit per command id) the commands whose answers wait in the CQ,
 * not handled yet (a paused queue's owner walks none), but for answers that name PD instances in
 * dword 1: those still wait for members. */
static void answers_waiting(const struct qorin_nvmeq *q, uint64_t *answered)
{
    uint16_t head = q->cq_head;
    uint16_t phase = q->phase & QORIN_PHASE_TAG;
    for (uint32_t n = 0; n < q->depth; n++) {
        const struct qorin_nvme_cpl *e = &q->cq[head];
        if ((__atomic_load_n(&e->status, __ATOMIC_ACQUIRE) & 1u) != phase)
            break;
        uint16_t cid = e->cid;
        if (cid < QORIN_TRACKERS_PER_QUEUE && e->rsvd1 == 0)
            answered[cid / 64] |= 1ull << (cid % 64);
        if (++head == q->depth) {
            head = 0;
            phase ^= 1u;
        }
    }
}

uint32_t qorin_take_back_inflight(struct qorin_dg_channel *c, struct qorin_bdev_io_list *taken, bool retry)
{
    struct qorin_nvmeq *q = c->nvmeq;
    /* The drives a core that ended without answering may have sent member commands to. */
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    uint32_t members =
        core_left(c->dg) ? __atomic_load_n(&page->dg_member_insts[c->dg->dg_id], __ATOMIC_ACQUIRE) : 0;
    struct qorin_io *io, *next;
    uint32_t count = 0;
    /* Under cq_lock, so that the owner's CQ walk never meets a tracker being released. */
    qorin_cq_lock(q);
    /* A command answered already reached its end, whoever completes it. */
    uint64_t answered[QORIN_TRACKERS_PER_QUEUE / 64] = {0};
    if (__builtin_expect(members != 0, 0))
        answers_waiting(q, answered);
    TAILQ_FOREACH_SAFE (io, &c->inflight_ios, link, next) {
        CHECK_QORIN_IO(io);
        CHECK_IS_IO_THREAD(io);
        if (!qorin_claim_io(io))
            continue; /* reaped: the owner's message completes or retries it here */
        TAILQ_REMOVE(&c->inflight_ios, io, link);
        io->inflight = false;
        count++;
        struct qorin_tracker *t = io->tracker;
        if (__builtin_expect(members != 0, 0) && !(answered[t->command_id / 64] & (1ull << (t->command_id % 64))) &&
            fetched(q, t) && keep_tracker(q, t, members)) {
            if (zero_copy(t, io)) {
                /* Delivered with the tracker, once the members stopped. */
                io->park_retry = retry;
                io->status = SPDK_BDEV_IO_STATUS_ABORTED;
                io->nvme_cpl = false;
                continue;
            }
            t->io = NULL;
        } else {
            release_tracker(t);
        }
        io->tracker = NULL;
        TAILQ_INSERT_TAIL(taken, io, link);
    }
    qorin_cq_unlock(q);
    return count;
}

void abort_ios(struct qorin_dg_channel *c)
{
    QORIN_DEBUGLOG("[DG%d/Q%d] io-thread abort retrying IOs\n", (int)c->dg->dg_id, c->nvmeq->qid);
    abort_retrying(c);
    QORIN_DEBUGLOG("[DG%d/Q%d] io-thread abort inflight IOs\n", (int)c->dg->dg_id, c->nvmeq->qid);
    abort_inflight(c, NULL);
}
