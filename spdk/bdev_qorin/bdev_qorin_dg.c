/* Drive-group records and DG channels of the drive-group module. */
#include "spdk/bdev_qorin/bdev_qorin_dg.h"

#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"
#include "spdk/bdev_qorin/bdev_qorin_poll.h"
#include "spdk/bdev_qorin/bdev_qorin_submit.h"

#include <stddef.h>
#include <string.h>

#include <spdk/thread.h>

/* The doorbell page of a DG is one 4 KiB page: queue qid's pair lies at qid x stride x 8. */
#define QORIN_DB_PAGE_LEN 0x1000u

/* Tests the record against the module's own limits first, then against the served DG, and stops at
   the first mismatch. The stride test multiplies in 64 bits so that a huge stride cannot wrap into
   range: with one queue, stride 341 ends exactly at 4096 and passes, while 342 gives 4108 and is
   refused. */
const char *qorin_dg_record_refusal(const spdk_dg_info *info, uint32_t d, const struct qorin_dg_cfg *served,
                                    enum qorin_dg_reload how)
{
    if (info->dg_id != d)
        return "dg_id";
    if (info->max_qid < 1 || info->max_qid > QORIN_MAX_DG_QUEUES)
        return "max_qid";
    if (info->ctlr_id < 0 || info->ctlr_id >= QORIN_MAX_CTLR)
        return "ctlr_id";
    /* The last queue's CQ head doorbell ends within the page. */
    if (info->db_stride < 1 ||
        ((uint64_t)info->max_qid * 8 + 4) * info->db_stride + 4 > QORIN_DB_PAGE_LEN)
        return "db_stride";
    /* A takeover passes NULL here, so values left in the slot by an earlier service do not count
       against the new record. */
    if (served == NULL)
        return NULL;
    /* The queues were set up for the old count when the DG was registered, and a reset walks all
       queues up to max_qid; a larger count would reach queues that were never initialised. */
    if (info->max_qid != served->max_qid)
        return "max_qid";
    if (info->db_stride != served->db_stride)
        return "db_stride";
    /* Only a RESET looks up the doorbell page again; after any other reload a changed controller
       would leave dg->dbs on the old controller's page. */
    if (how != QORIN_RELOAD_RESET && info->ctlr_id != served->ctlr_id)
        return "ctlr_id";
    return NULL;
}

int reload_dg_info(uint32_t d, enum qorin_dg_reload how)
{
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    BUGCHECK_ON(page == NULL || d >= QORIN_MAX_DG);
    const spdk_dg_info *info = &page->dg_info[d];
    struct qorin_dg_cfg *dg = &g_dg_cfgs[d];
    /* The page is the daemon's to write at any time: the values checked are the values used.
     * Static: reloads run on the initialising thread only. */
    static spdk_dg_info head;
    /* Copies only the fields in front of vd_size; the VD arrays in head are never filled and must
       not be read from it. */
    memcpy(&head, info, offsetof(spdk_dg_info, vd_size));
    const char *refused = qorin_dg_record_refusal(&head, d, how == QORIN_RELOAD_TAKEOVER ? NULL : dg, how);
    if (refused != NULL) {
        QORIN_ERRLOG("[DG%d] DG record refused (%s): dg_id=%u, max_qid=%u, ctlr_id=%d, db_stride=%u\n", (int)d, refused,
                     (unsigned)head.dg_id, (unsigned)head.max_qid, (int)head.ctlr_id, (unsigned)head.db_stride);
        return -22;
    }
    /* From here info names the checked copy, so the assignments below cannot pick up a value that
       the daemon changed after the check. */
    info = &head;
    /* The lookup comes before the first field is copied, so a missing page leaves the DG's
       configuration as it was. A takeover sets dbs later, in qorin_register_dg_done. */
    if (how == QORIN_RELOAD_RESET) {
        void *dbs = qorin_vir_get_dbs_vaddr((uint32_t)info->ctlr_id, d);
        if (dbs == NULL) {
            QORIN_ERRLOG("[DG%d] no doorbell page for controller %d\n", (int)d, (int)info->ctlr_id);
            return -22;
        }
        dg->dbs = dbs;
    }
    dg->block_num = info->block_num;
    dg->db_stride = info->db_stride;
    dg->max_qid = info->max_qid;
    dg->ctlr_id = info->ctlr_id;
    dg->ctlr_socket_idx = info->ctlr_socket_idx;
    dg->raid_mode = info->raid_mode;
    dg->flags = info->flags;
    /* Blocks are 4 KiB, so the shift by 8 gives MiB: 262144 blocks become 1024 MiB, printed as 1
       GiB. */
    QORIN_DEBUGLOG(
        "[DG%d] load dg info: block_num=%ld, db_stride=%d, max_qid=%d, ctlr_id=%d, ctlr_socket_idx=%d, "
        "raid_mode=%d, size=%.4lf GiB, flags=0x%x, vdnr=%d\n",
        (int)d, (long)dg->block_num, (int)dg->db_stride, (int)dg->max_qid, dg->ctlr_id, dg->ctlr_socket_idx,
        dg->raid_mode, (double)(dg->block_num >> 8) / 1024, dg->flags, (int)info->vdnr);
    /* Fills every slot, including those without a VD, whose size is 0; the callers register only
       slots with a size. The registered flag is left alone, as it follows the bdev and not the
       page. */
    for (uint32_t i = 0; i < QORIN_DG_MAX_VDS; i++) {
        /* A registered bdev keeps the block count that it was registered with. */
        struct qorin_disk *vd = &dg->vds[i];
        vd->vd_id = i;
        vd->dg = dg;
        vd->size = page->dg_info[d].vd_size[i];
        vd->serial = page->dg_info[d].vd_serial[i];
    }
    return 0;
}

int qorin_create_dg_io_channel_cb(void *io_device, void *ctx)
{
    struct qorin_dg_cfg *dg = io_device;
    struct qorin_dg_channel *c = ctx;
    c->dg = dg;
    c->nvmeq = get_nvmeq(dg);
    if (c->nvmeq == NULL)
        return -1;
    struct qorin_nvmeq *q = c->nvmeq;
    TAILQ_INIT(&c->inflight_ios);
    TAILQ_INIT(&c->pending_retry_ios);
    TAILQ_INIT(&c->retry_ios);
    __atomic_exchange_n(&c->queued_ios, 0, __ATOMIC_SEQ_CST);
    QORIN_DEBUGLOG("[DG%d] assign nvmeq Q%d to this io channel: %p (Thread: %s (T%ld))\n", (int)dg->dg_id, q->qid,
                   (void *)c, qorin_thread_name(), (long)curr_thread_id());
    /* Period 0 runs the poller at each iteration of this thread. It cannot run before this
       callback returns, so the fields set below are ready for its first run. */
    c->poller = spdk_poller_register_named(qorin_poll, c, 0, "qorin_poll");
    if (c->poller == NULL) {
        QORIN_ERRLOG("[DG%d] failed to register poller\n", (int)dg->dg_id);
        return -1;
    }
    /* A channel created while the server holds the DG paused stays out of its queues as well. */
    c->paused = __atomic_load_n(&dg->paused, __ATOMIC_ACQUIRE);
    c->thread = spdk_get_thread();
    /* Channels of several threads may share the queue, so choosing the owner and joining the list
       happen under its mutex. This comes last: a channel whose creation failed above is never in
       the list or named as poller_ch. */
    pthread_mutex_lock(&q->mutex);
    if (q->poller_ch == NULL) {
        __atomic_store_n(&q->poller_ch, c, __ATOMIC_RELEASE);
        QORIN_DEBUGLOG("[DG%d] this is the poller thread for DG%d/Q%d\n", (int)dg->dg_id, (int)dg->dg_id, q->qid);
    }
    /* Inserting at the tail keeps the list in order of joining, which lets the destructor find the
       oldest channel at its head. */
    TAILQ_INSERT_TAIL(&q->channels, c, link);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

void qorin_destroy_dg_io_channel_cb(void *io_device, void *ctx)
{
    (void)io_device; /* the channel's DG */
    struct qorin_dg_channel *c = ctx;
    struct qorin_nvmeq *q = c->nvmeq;
    QORIN_DEBUGLOG("[DG%d] destroy io channel (using Q%d)\n", (int)c->dg->dg_id, q->qid);
    BUGCHECK_ON(c->thread != spdk_get_thread());
    abort_ios(c);
    pthread_mutex_lock(&q->mutex);
    /* Must come before the successor is picked, or a leaving owner at the head of the list would
       choose itself. */
    TAILQ_REMOVE(&q->channels, c, link);
    struct qorin_dg_channel *owner = q->poller_ch;
    BUGCHECK_ON(owner == NULL);
    /* With channels A, B and C joined in that order, A leaving makes B the owner, while C leaving
       changes nothing. When the last one leaves, poller_ch becomes NULL, and the next channel
       created on the queue takes the role. */
    if (owner == c) {
        /* The oldest remaining channel of the queue takes over its doorbells and completions. */
        __atomic_store_n(&q->poller_ch, TAILQ_FIRST(&q->channels), __ATOMIC_RELEASE);
        if (q->poller_ch == NULL)
            QORIN_DEBUGLOG("[DG%d/Q%d] destroying last channel: ios=%lu submit=%lu retry_ios=%lu\n", (int)c->dg->dg_id,
                           q->qid, (unsigned long)__atomic_load_n(&q->ios, __ATOMIC_RELAXED),
                           (unsigned long)__atomic_load_n(&q->submit, __ATOMIC_RELAXED),
                           (unsigned long)__atomic_load_n(&c->queued_ios, __ATOMIC_RELAXED));
    } else {
        /* Reading owner->thread is sound under the mutex, since the owner needs the same mutex to
           leave the queue. */
        QORIN_DEBUGLOG("[DG%d/Q%d] I am not poller thread of DG%d/Q%d, which is T%ld\n", (int)c->dg->dg_id, q->qid,
                       (int)c->dg->dg_id, q->qid, (long)spdk_thread_get_id(owner->thread));
    }
    pthread_mutex_unlock(&q->mutex);
    /* The poller's argument is the channel context, which SPDK frees after this callback, so it
       must be unregistered before returning. It runs on this same thread and so cannot fire
       between the steps above. */
    spdk_poller_unregister(&c->poller);
}
