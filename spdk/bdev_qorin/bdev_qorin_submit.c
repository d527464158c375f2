/* I/O submission of the drive-group module. The common path takes a tracker from a lock-free pool,
 * translates each page and reserves its SQ slot with a compare-and-swap: no lock, no allocation,
 * no system call. Bounce pages (a heap array and pages of the node's pool) are taken only where the
 * GPU engine needs the data within its own reach. */
#include "spdk/bdev_qorin/bdev_qorin_submit.h"

#include "spdk/bdev_qorin/bdev_qorin_cmd.h"
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"

#include <stdlib.h>
#include <string.h>

#include <spdk/env.h>

/* Carries a bdev I/O from SPDK into a slot of its drive group's submission queue, and back to SPDK
   or onto a retry list. bdev_qorin_submit_request fills the context, _submit_request screens it
   and asks for data buffers, qorin_submit_io takes a tracker and builds the command, and
   qorin_submit_cmd writes it to the queue. Failures travel up as negative errno values: -11 parks
   the I/O for a retry, while the others end it. The I/O lists of a channel have no lock, so they
   are touched only on that channel's thread. */
const char *qorin_io_type_name(const struct qorin_io *io)
{
    switch (io->bdev_io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
        return "read";
    case SPDK_BDEV_IO_TYPE_WRITE:
        return "write";
    case SPDK_BDEV_IO_TYPE_FLUSH:
        return "flush";
    default:
        return "unknown";
    }
}

const char *qorin_thread_name(void)
{
    /* Off SPDK threads there is no current thread, so log lines get a fixed name instead. */
    struct spdk_thread *t = spdk_get_thread();
    return t != NULL ? spdk_thread_get_name(t) : "<PTHREAD>";
}

/* Ends an I/O that failed before or at submission. */
static void fail_io(struct qorin_io *io, int rc)
{
    struct spdk_bdev_io *bdev_io = io->bdev_io;
    /* The context lives inside bdev_io, so the pointer is saved and the context cleared before
       completion, after which SPDK may reuse the memory. With bdev_io zeroed, a late use of the
       context trips CHECK_QORIN_IO. */
    memset(io, 0, sizeof(*io));
    spdk_bdev_io_complete(bdev_io, rc == -12 ? SPDK_BDEV_IO_STATUS_NOMEM : SPDK_BDEV_IO_STATUS_FAILED);
}

/* A passing shortage: the I/O comes back after a while. */
static void retry_later(struct qorin_io *io)
{
    /* In microseconds; _queue_retry_io turns it into a deadline in ticks. */
    io->delay = QORIN_SHORTAGE_RETRY_US;
    _queue_retry_io(io);
}

void bdev_qorin_submit_request(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io)
{
    struct qorin_bdev_channel *bch = spdk_io_channel_get_ctx(ch);
    struct qorin_io *io = qorin_io_of(bdev_io);
    /* Clears what an earlier I/O may have left here: inflight, retry and pool_pages steer later
       steps and must start as 0. */
    memset(io, 0, sizeof(*io));
    io->bdev_io = bdev_io;
    io->ch = bch;
    io->disk = bch->disk;
    /* A read may have no buffers yet; bdev_qorin_get_buf_cb takes both fields again once SPDK has
       supplied them. */
    io->iovs = bdev_io->u.bdev.iovs;
    io->iovcnt = bdev_io->u.bdev.iovcnt;
    io->num_blocks = (uint32_t)bdev_io->u.bdev.num_blocks;
    io->offset_blocks = bdev_io->u.bdev.offset_blocks;
    QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d][%s] submit request: %s(0x%lx,0x%x)\n", QORIN_IO_DG(io), QORIN_IO_Q(io),
                   QORIN_IO_VD(io), qorin_thread_name(), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks);
    _submit_request(io);
}

/* Refusals made here before the type switch are final: they end the I/O through fail_io and never
   reach the retry list. They come before a tracker is taken, so there is nothing to give back. */
void _submit_request(struct qorin_io *io)
{
    struct spdk_bdev_io *bdev_io = io->bdev_io;
    struct qorin_disk *vd = io->disk;
    struct qorin_dg_cfg *dg = vd->dg;
    int rc;
    if (bdev_io->u.bdev.md_buf != NULL) {
        QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/VD%d] Qorin does not support metadata\n", QORIN_IO_DG(io), QORIN_IO_VD(io));
        rc = -95;
        goto failed;
    }
    /* Stands before the type switch, so a flush or an unmap of 0 blocks is refused as well. */
    if (io->num_blocks == 0) {
        QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/VD%d] num_blocks is 0\n", QORIN_IO_DG(io), QORIN_IO_VD(io));
        rc = -22;
        goto failed;
    }
    bool dg_failed = (dg->flags & SPDK_DG_FLAG_FAILED) != 0;
    /* A daemon that is gone or a failed DG ends the I/O with -5, whereas a paused DG makes it wait
       (-11 in qorin_submit_io). */
    if (g_qorinserver_pid == -1 || dg_failed) {
        QORIN_DEBUGLOG("[DG%d/VD%d] DG is not serving IOs: g_qorinserver_pid=%d, dg_failed=%d\n", QORIN_IO_DG(io),
                       QORIN_IO_VD(io), g_qorinserver_pid, (int)dg_failed);
        rc = -5;
        goto failed;
    }
    /* qorin_submit_io tests this again, because the buffer callback may run later, when the VD has
       begun to go. */
    if (!vd->registered) {
        QORIN_INFOLOG("[DG%d/VD%d] VD is in destruction\n", QORIN_IO_DG(io), QORIN_IO_VD(io));
        rc = -2;
        goto failed;
    }
    /* Counts I/Os that passed the checks, including those that fail further on. Channels of
       several threads may share the queue, hence the atomic add; nothing is ordered by it, so
       relaxed is enough. */
    __atomic_fetch_add(&io->ch->nvmeq->ios, 1, __ATOMIC_RELAXED);
    switch (bdev_io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
        /* The length is widened before the multiplication, since 1,048,576 blocks of 4,096 bytes
           make 2^32, which 32 bits would turn into 0. The callback may run inside this call and
           complete the I/O, so io must not be touched afterwards. */
        spdk_bdev_io_get_buf(bdev_io, bdev_qorin_get_buf_cb, (uint64_t)io->num_blocks * QORIN_BLOCK_LEN);
        return;
    case SPDK_BDEV_IO_TYPE_UNMAP:
        QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d] got SPDK_BDEV_IO_TYPE_UNMAP for IO (0x%lx,0x%x)\n", QORIN_IO_DG(io),
                       QORIN_IO_Q(io), QORIN_IO_VD(io), QORIN_IO_OFFSET(io), io->num_blocks);
        memset(io, 0, sizeof(*io));
        spdk_bdev_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_SUCCESS);
        return;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        if (io->iovcnt != 0) {
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/VD%d] iovcnt=%d is not expeced for flush command\n", QORIN_IO_DG(io), QORIN_IO_VD(io),
                         io->iovcnt);
            rc = -22;
            break;
        }
        rc = qorin_submit_io(QORIN_NVME_OPC_FLUSH, io);
        if (rc == 0)
            return;
        /* A passing shortage: the DG is paused, or trackers, memory or queue slots have run out. */
        if (rc == -11) {
            retry_later(io);
            return;
        }
        break;
    default:
        QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] unknown io type: %d\n", QORIN_IO_DG(io), QORIN_IO_Q(io), (int)bdev_io->type);
        rc = -95;
        break;
    }
/* Reached by the gotos above and by the breaks out of the switch. The line is logged first because
   fail_io clears the context that it prints. */
failed:
    QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] [VD%d] io failed: %s(0x%lx,0x%x) rc=%d g=%p p=%p\n", QORIN_IO_DG(io), QORIN_IO_Q(io),
                 QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks, rc, (void *)io,
                 (void *)bdev_io);
    fail_io(io, rc);
}

void bdev_qorin_get_buf_cb(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io, bool success)
{
    (void)ch;
    /* May run within spdk_bdev_io_get_buf or later, when a buffer becomes free. Nobody waits for a
       return value, so every outcome is settled here: submitted, queued for a retry, or failed. */
    struct qorin_io *io = qorin_io_of(bdev_io);
    CHECK_QORIN_IO(io);
    CHECK_IS_IO_THREAD(io);
    /* SPDK may have put buffers of its own in place of the I/O's. */
    io->iovs = bdev_io->u.bdev.iovs;
    io->iovcnt = bdev_io->u.bdev.iovcnt;
    int rc;
    /* Missing buffers end the I/O; only -11 from the submission leads to a retry. */
    if (!success)
        rc = -22;
    else if (bdev_io->type == SPDK_BDEV_IO_TYPE_READ)
        rc = qorin_submit_io(QORIN_NVME_OPC_READ, io);
    else if (bdev_io->type == SPDK_BDEV_IO_TYPE_WRITE)
        rc = qorin_submit_io(QORIN_NVME_OPC_WRITE, io);
    else
        rc = -95;
    if (rc == 0)
        return;
    if (rc == -11) {
        retry_later(io);
        return;
    }
    QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] [VD%d] io failed: %s(0x%lx,0x%x), rc=%d\n", QORIN_IO_DG(io), QORIN_IO_Q(io),
                 QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks, rc);
    fail_io(io, rc);
}

/* The PRP failure of a command. */
static int prp_failed(struct qorin_io *io, const struct qorin_tracker *t)
{
    /* Gives the caller one error for every PRP problem, including a page count that does not match
       and so is no errno itself. The retry number is printed only for a re-submission. */
    if (io->retry > 0)
        QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x), retry=%d> append prp failed: %d\n", QORIN_IO_DG(io),
                     QORIN_IO_Q(io), QORIN_IO_VD(io), t->command_id, qorin_io_type_name(io), QORIN_IO_OFFSET(io),
                     io->num_blocks, (int)io->retry, -14);
    else
        QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x)> append prp failed: %d\n", QORIN_IO_DG(io),
                     QORIN_IO_Q(io), QORIN_IO_VD(io), t->command_id, qorin_io_type_name(io), QORIN_IO_OFFSET(io),
                     io->num_blocks, -14);
    return -14;
}

/* Places a page of the command; false (logged) beyond what a command can carry. */
static bool place_page(struct qorin_io *io, struct qorin_tracker *t, uint32_t k, uint64_t phys)
{
    if (qorin_prp_place(&t->cmd, t->prp_list, k, phys) == 0)
        return true;
    QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] out of PRP entries\n", QORIN_IO_DG(io), QORIN_IO_Q(io));
    return false;
}

/* The PRPs of bounce pages. */
static int prp_list_append_qorin(struct qorin_io *io, struct qorin_tracker *t)
{
    for (uint32_t k = 0; k < io->num_blocks; k++) {
        void *page = (void *)(uintptr_t)t->dma_buffers[k];
        /* The address belongs to the tracker's node, not to the queue's present one, which may
           have moved since. Here 0 means no translation, unlike spdk_vtophys, which has its own
           error value. */
        uint64_t phys = qorin_dmapool_vtophys(t->node, page);
        if (phys == 0) {
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] [node%d] vtophys(%p) failed\n", QORIN_IO_DG(io), QORIN_IO_Q(io), t->node, page);
            return -14;
        }
        /* PRP entries after the first carry no offset into the page, so a page has to start on a
           page boundary. */
        if ((uintptr_t)page % QORIN_BLOCK_LEN != 0) {
            QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] virt_addr %p not dword aligned\n", QORIN_IO_DG(io), QORIN_IO_Q(io), page);
            return -14;
        }
        if (!place_page(io, t, k, phys))
            return -14;
    }
    return (int)io->num_blocks;
}

/* The PRPs of the I/O's own buffers. */
static int prp_list_append_iov(struct qorin_io *io, struct qorin_tracker *t)
{
    /* Runs on across the iovecs: buffers of 8,192 and 4,096 bytes give pages 0, 1 and 2, and the
       result 3. The caller compares that with num_blocks. An empty iovec adds nothing. */
    uint32_t k = 0;
    for (int i = 0; i < io->iovcnt; i++) {
        uint8_t *base = io->iovs[i].iov_base;
        size_t len = io->iovs[i].iov_len;
        for (size_t off = 0; off < len; off += QORIN_BLOCK_LEN, k++) {
            uint8_t *addr = base + off;
            if ((uintptr_t)addr % QORIN_BLOCK_LEN != 0) {
                QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] virt_addr %p not page aligned\n", QORIN_IO_DG(io), QORIN_IO_Q(io),
                             (void *)addr);
                return -14;
            }
            /* The remainder is the same at every page of an iovec, so an odd length is caught at
               its first page: 6,000 bytes leave 1,904 and are refused. */
            if ((len - off) % QORIN_BLOCK_LEN != 0) {
                QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] iov_len %lu not page aligned\n", QORIN_IO_DG(io), QORIN_IO_Q(io),
                             (unsigned long)(len - off));
                return -14;
            }
            /* Translated page by page, because neighbouring virtual pages need not be neighbours
               in physical memory. */
            uint64_t phys = spdk_vtophys(addr, NULL);
            if (phys == SPDK_VTOPHYS_ERROR) {
                QORIN_ERRLOG_LIMITED(QORIN_LOG_IO_FAILED, "[DG%d/Q%d] [node%d] vtophys(%p) failed\n", QORIN_IO_DG(io), QORIN_IO_Q(io), t->node,
                             (void *)addr);
                return -14;
            }
            if (!place_page(io, t, k, phys))
                return -14;
        }
    }
    return (int)k;
}

/* The I/O's command takes `need` pages of its DG's pool on node, which holds fewer now. */
static void short_of_pages(struct qorin_io *io, int node, uint32_t need)
{
    /* Noted for qorin_io_pages_back, so the retry need not wait out its full delay. */
    io->page_need = need;
    io->page_node = node;
}

bool qorin_io_pages_back(const struct qorin_io *io)
{
    /* False when the last attempt failed for another reason. True is only a hint: other I/Os can
       take the pages first, and the new attempt then ends in -11 again. */
    return io->page_need != 0 &&
           qorin_dma_free_pages(io->page_node, io->disk->dg->dg_id) >= (int64_t)io->page_need;
}

/* Returns 0 once the command is in the queue, -11 for a passing shortage, or another negative
   errno that ends the I/O. On failure the tracker has been given back and the I/O is on no
   inflight list, so the caller may queue or fail it. */
int qorin_submit_io(uint8_t opcode, struct qorin_io *io)
{
    struct qorin_nvmeq *q = io->ch->nvmeq;
    struct qorin_disk *vd = io->disk;
    struct qorin_dg_cfg *dg = vd->dg;
    /* An old shortage must not make qorin_io_pages_back answer for this attempt. */
    io->page_need = 0;
    if (dg->flags & SPDK_DG_FLAG_FAILED) {
        QORIN_DEBUGLOG("[DG%d] DG is in FAILED state\n", QORIN_IO_DG(io));
        return -5;
    }
    if (!vd->registered) {
        QORIN_DEBUGLOG("[DG%d/VD%d] VD is in destruction\n", QORIN_IO_DG(io), QORIN_IO_VD(io));
        return -5;
    }
    /* The channel's own flag, read on its own thread; -11 keeps the I/O waiting through the pause
       instead of failing it. */
    if (io->ch->dg_ch->paused) {
        QORIN_DEBUGLOG("[DG%d/Q%d] DG is paused\n", QORIN_IO_DG(io), QORIN_IO_Q(io));
        return -11;
    }
    struct qorin_tracker *t = acquire_tracker(q);
    if (t == NULL) {
        QORIN_DEBUGLOG("[DG%d/Q%d] Run out of trackers\n", QORIN_IO_DG(io), QORIN_IO_Q(io));
        return -11;
    }
    /* Bound at once: giving the tracker back returns its pages by the I/O's block count. */
    t->io = io;
    io->tracker = t;
    int rc;
    /* A flush moves no data and needs no bounce pages. pool_pages forces them for reads only;
       otherwise the opcode and the DG's flags decide. */
    bool bounce = opcode != QORIN_NVME_OPC_FLUSH &&
                  ((opcode == QORIN_NVME_OPC_READ && io->pool_pages) || qorin_use_bounce(opcode, dg->flags));
    /* The command itself holds two PRP entries, so 2 blocks need no list and 3 blocks need one
       page for it. */
    const uint32_t list_pages = io->num_blocks > 2 ? 1 : 0;
    if (list_pages != 0) {
        uint64_t page;
        if (qorin_dma_acquire_bulk(t->node, dg->dg_id, 1, &page) != 0) {
            /* Notes the whole need, not just the list page: a bounced I/O of 8 blocks waits for 1
               + 8 = 9 pages. Waiting for 1 would bring it back only to fall short at the bounce
               pages. */
            short_of_pages(io, t->node, list_pages + (bounce ? io->num_blocks : 0));
            rc = -11;
            goto release;
        }
        /* Attached to the tracker at once, so that the release path returns the page if a later
           step fails. */
        t->prp_list = (void *)(uintptr_t)page;
        memset(t->prp_list, 0, QORIN_BLOCK_LEN);
        t->prp_list_phys = qorin_dmapool_vtophys(t->node, t->prp_list);
        if (t->prp_list_phys == 0) {
            rc = prp_failed(io, t);
            goto release;
        }
    }
    if (bounce) {
        uint64_t *pages = malloc((size_t)io->num_blocks * sizeof(uint64_t));
        if (pages == NULL) {
            QORIN_DEBUGLOG("[DG%d/Q%d] Failed to alloc container of dma buffer\n", QORIN_IO_DG(io), QORIN_IO_Q(io));
            rc = -11;
            goto release;
        }
        if (qorin_dma_acquire_bulk(t->node, dg->dg_id, io->num_blocks, pages) != 0) {
            QORIN_DEBUGLOG("[DG%d/Q%d] Failed to alloc dma buffer\n", QORIN_IO_DG(io), QORIN_IO_Q(io));
            /* The list page taken above goes back with the tracker, so the next attempt needs it
               again and it is counted here. The array is not yet the tracker's and is freed by
               hand. */
            short_of_pages(io, t->node, list_pages + io->num_blocks);
            free(pages);
            rc = -11;
            goto release;
        }
        /* From here the tracker holds the array and its pages, and a failure must leave through
           release. */
        t->dma_buffers = pages;
        t->dma_count = io->num_blocks;
        /* Copying page by page needs whole pages, exactly one per block. */
        if (qorin_iov_pages(io->iovs, io->iovcnt) != (int64_t)io->num_blocks) {
            rc = prp_failed(io, t);
            goto release;
        }
        /* Write data has to be in the bounce pages before the command is visible to the engine; a
           read's data can be copied out only after its completion. */
        if (opcode == QORIN_NVME_OPC_WRITE)
            qorin_copy_buf_iov(pages, io->num_blocks, io->iovs, io->iovcnt, false);
    }
    /* The last argument counts from 1, as NVMe namespace ids do: VD 0 goes out as 1. */
    qorin_cmd_init(&t->cmd, opcode, t->command_id, vd->vd_id + 1);
    if (opcode == QORIN_NVME_OPC_FLUSH) {
        QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d] to submit flush, CID=%d\n", QORIN_IO_DG(io), QORIN_IO_Q(io), QORIN_IO_VD(io),
                       t->command_id);
    } else {
        qorin_cmd_set_range(&t->cmd, io->offset_blocks, io->num_blocks);
        int pages = bounce ? prp_list_append_qorin(io, t) : prp_list_append_iov(io, t);
        /* The engine moves num_blocks pages: buffers that hold fewer or more would send it to
         * addresses of no one's data. */
        if (pages != (int)io->num_blocks) {
            rc = prp_failed(io, t);
            goto release;
        }
        qorin_prp_finish(&t->cmd, t->prp_list, t->prp_list_phys, (uint32_t)pages);
        QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d] to submit %s(0x%lx,0x%x), CID=%d\n", QORIN_IO_DG(io), QORIN_IO_Q(io),
                       QORIN_IO_VD(io), opcode == QORIN_NVME_OPC_READ ? "read" : "write", QORIN_IO_OFFSET(io),
                       io->num_blocks, t->command_id);
    }
    /* The entry is copied out of t->cmd in this call, so the command must be complete by now.
       After a return of 0 the queue's owner may already have reaped it and released the tracker,
       so t is not touched again. */
    rc = qorin_submit_cmd(q, t, io);
    if (rc == 0)
        return 0;
release:
    /* Every failure after the tracker was taken ends here. Its pages go back with it, and io keeps
       no pointer to a tracker that another I/O may take next. */
    release_tracker(t);
    io->tracker = NULL;
    return rc;
}

/* Reserves a slot, fills it, and only then releases it, so several threads can write different
   entries at the same time. Every failure comes before the reservation succeeds, so no slot is
   left reserved but empty. */
int qorin_submit_cmd(struct qorin_nvmeq *q, struct qorin_tracker *t, struct qorin_io *io)
{
    if (!q->dg->active)
        return -5;
    uint16_t slot, next_tail;
    uint32_t pending;
    /* The owner's thread may move the head on after this read. An older value can make the queue
       look fuller than it is, which costs a retry. */
    uint16_t sq_head = __atomic_load_n(&q->sq_head, __ATOMIC_RELAXED);
    if (qorin_sq_reserve(&q->sq_state, sq_head, q->depth, &slot, &next_tail, &pending) != 0) {
        if (io->retry > 0)
            QORIN_DEBUGLOG(
                "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x), retry=%d> NVMe HW Queue too full: sq_head=%u, "
                "next_sq_tail=%u, pending_sqes=%u\n",
                QORIN_IO_DG(io), QORIN_IO_Q(io), QORIN_IO_VD(io), t->command_id, qorin_io_type_name(io),
                QORIN_IO_OFFSET(io), io->num_blocks, (int)io->retry, sq_head, next_tail, pending);
        else
            QORIN_DEBUGLOG(
                "[DG%d/Q%d/VD%d] CID=%d <%s(0x%lx, 0x%x)> NVMe HW Queue too full: sq_head=%u, "
                "next_sq_tail=%u, pending_sqes=%u\n",
                QORIN_IO_DG(io), QORIN_IO_Q(io), QORIN_IO_VD(io), t->command_id, qorin_io_type_name(io),
                QORIN_IO_OFFSET(io), io->num_blocks, sq_head, next_tail, pending);
        return -11;
    }
    /* Keeps the write of the entry behind the reservation. The slot becomes a byte offset by
       shifting: with 64-byte entries sqes is 6, and slot 5 starts at 5 << 6 = 320. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    /* Dword 2 is 0 in every command built here: the entry carries no mark of an earlier fetch. */
    memcpy((uint8_t *)q->sq + ((size_t)slot << q->sqes), &t->cmd, sizeof(t->cmd));
    t->sq_slot = slot;
    /* Linked and unclaimed before the slot is released: the owner can reap the command as soon as
     * the ready tail covers it. */
    __atomic_store_n(&io->claim, 0, __ATOMIC_RELAXED);
    /* No lock is taken, as this runs on the I/O's own thread, the one that also unlinks it. */
    TAILQ_INSERT_TAIL(&io->ch->dg_ch->inflight_ios, io, link);
    io->inflight = true;
    /* Ends this thread's turn as a writer in sq_state. Whatever the owner reads about the command,
       such as the entry, sq_slot and claim, must be stored before this. */
    qorin_sq_release(&q->sq_state);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_add(&q->inflight, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&q->submit, 1, __ATOMIC_RELAXED);
    return 0;
}

struct spdk_io_channel *bdev_qorin_get_io_channel(void *ctx)
{
    QORIN_DEBUGLOG("get IO channel, *ctx=%p\n", ctx);
    /* SPDK creates the channel on a thread's first call and hands out the same one later with one
       more reference, which the holder must put back. */
    return spdk_get_io_channel(ctx);
}

int qorin_create_bdev_channel_cb(void *io_device, void *ctx)
{
    struct qorin_disk *vd = io_device;
    struct qorin_bdev_channel *c = ctx;
    memset(c, 0, sizeof(*c));
    /* The thread's DG channel, created on its first use. */
    struct spdk_io_channel *dg_ch = spdk_get_io_channel(vd->dg);
    /* A nonzero result makes SPDK give up the channel; no reference is held yet. */
    if (dg_ch == NULL)
        return -1;
    /* The reference is kept until qorin_destroy_bdev_channel_cb, so dg_ch and nvmeq stay valid as
       long as this channel. VD channels of one DG on the same thread share one DG channel, and
       with it the queue and the I/O lists. */
    c->dg_ch = spdk_io_channel_get_ctx(dg_ch);
    c->nvmeq = c->dg_ch->nvmeq;
    QORIN_DEBUGLOG("[DG%d/VD%d/Q%d] create: bdev_ch=%p, dg_ch=%p\n", (int)vd->dg->dg_id, (int)vd->vd_id, c->nvmeq->qid,
                   (void *)c, (void *)c->dg_ch);
    /* Submission takes the queue from the channel but the DG from the VD, so the two must agree. */
    BUGCHECK_ON(c->nvmeq->dg != vd->dg);
    c->disk = vd;
    return 0;
}

void qorin_destroy_bdev_channel_cb(void *io_device, void *ctx)
{
    (void)io_device; /* the channel's VD */
    struct qorin_bdev_channel *c = ctx;
    QORIN_DEBUGLOG("[DG%d/Q%d] destroy: bdev_ch=%p, dg_ch=%p\n", (int)c->disk->dg->dg_id, c->nvmeq->qid, (void *)c,
                   (void *)c->dg_ch);
    /* Returns the reference taken at creation. It comes last, because the DG channel may go away
       with it. */
    spdk_put_io_channel(spdk_io_channel_from_ctx(c->dg_ch));
}

/* Parks an I/O until its deadline; io->delay must be set beforehand. It must run on the I/O's
   thread, since the lists have no lock. */
void _queue_retry_io(struct qorin_io *io)
{
    CHECK_IS_IO_THREAD(io);
    struct qorin_dg_channel *c = io->ch->dg_ch;
    /* One link entry serves all the lists, so the I/O has to leave inflight_ios before it joins
       another. */
    if (io->inflight) {
        TAILQ_REMOVE(&c->inflight_ios, io, link);
        io->inflight = false;
    }
    QORIN_DEBUGLOG("[DG%d/Q%d] [VD%d] queue retry-IO for %s(0x%lx,0x%x,retry=%d) g=%p p=%p\n", QORIN_IO_DG(io),
                   QORIN_IO_Q(io), QORIN_IO_VD(io), qorin_io_type_name(io), QORIN_IO_OFFSET(io), io->num_blocks,
                   (int)io->retry, (void *)io, (void *)io->bdev_io);
    /* Multiplying before dividing keeps the precision: 100 us on a 2 GHz tick clock gives 200,000
       ticks. */
    io->retry_at = spdk_get_ticks() + io->delay * spdk_get_ticks_hz() / 1000000;
    /* In deadline order; equal times keep their arrival order. */
    struct qorin_io *after = TAILQ_LAST(&c->pending_retry_ios, qorin_bdev_io_list);
    /* Searches from the tail, where a new deadline usually belongs. With 100, 200 and 300 waiting,
       a new 200 passes 300 and goes in behind the old 200. */
    while (after != NULL && after->retry_at > io->retry_at)
        after = TAILQ_PREV(after, qorin_bdev_io_list, link);
    if (after != NULL)
        TAILQ_INSERT_AFTER(&c->pending_retry_ios, after, io, link);
    else
        TAILQ_INSERT_HEAD(&c->pending_retry_ios, io, link);
    __atomic_fetch_add(&c->queued_ios, 1, __ATOMIC_RELAXED);
}

/* Has the signature of an SPDK thread message, so another thread can have the I/O queued on its
   own. */
void qorin_queue_retry_msg(void *io) { _queue_retry_io(io); }

/* Hands the result to SPDK. The fields are copied out first, because the context is cleared before
   the completion that may recycle it. */
void _io_complete(void *arg)
{
    struct qorin_io *io = arg;
    struct spdk_bdev_io *bdev_io = io->bdev_io;
    int32_t status = io->status;
    bool nvme_cpl = io->nvme_cpl;
    uint32_t cdw0 = io->cdw0;
    uint16_t cpl_status = io->cpl_status;
    /* Only a linked I/O needs the thread check and the unlinking; the memset below then clears the
       flag. */
    if (io->inflight) {
        CHECK_IS_IO_THREAD(io);
        TAILQ_REMOVE(&io->ch->dg_ch->inflight_ios, io, link);
    }
    memset(io, 0, sizeof(*io));
    /* A result from the drive keeps its NVMe status code type and code, so the submitter sees the
       drive's own error rather than a general failure. */
    if (nvme_cpl)
        spdk_bdev_io_complete_nvme_status(bdev_io, cdw0, qorin_cpl_sct(cpl_status), qorin_cpl_sc(cpl_status));
    else
        spdk_bdev_io_complete(bdev_io, (enum spdk_bdev_io_status)status);
}
