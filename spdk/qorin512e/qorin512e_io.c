/* The I/O path of the 512-byte emulating devices. All steps of one I/O run on its channel's thread:
 * SPDK completes base I/Os on the submitting thread, and the range lock hands a block to a waiting
 * write by a message to that write's thread. Bounce buffers and lock contexts come from
 * preallocated lock-free pools; shortages complete with NOMEM or wait for the base to have room. */
#include "spdk/qorin512e/qorin512e_io.h"

#include "spdk/qorin512e/bdev_qorin512e.h"
#include "spdk/qorin512e/qorin512e_bugcheck.h"
#include "spdk/qorin512e/qorin512e_mempool.h"

#include <errno.h>

#include <spdk/log.h>
#include <spdk/thread.h>
#include <spdk/util.h>

/* The arguments of the I/O messages after the step's name (and rc). */
#define IO_FMT "p=%p IO(0x%lx,0x%lx) lk_ctx=%p\n"
/* The arguments must keep the order of IO_FMT's conversions. `io` is evaluated more than once, so
   pass it a plain variable or a call without side effects. */
#define IO_ARGS(bdev_io, io) (void *)(bdev_io), (io)->base_offset, (io)->base_num, (void *)(io)->lk_ctx

/* The context lives inside the request itself, in the space that bdev_qorin512e_get_ctx_size asks
   for. It is therefore gone once the request is completed. */
static inline struct qorin512e_io *io_of(struct spdk_bdev_io *bdev_io)
{
    return (struct qorin512e_io *)bdev_io->driver_ctx;
}

/* Works only after bdev_qorin512e_submit_request has stored the channel in io->ch. */
static inline struct qorin512e_node *node_of(struct qorin512e_io *io) { return spdk_io_channel_get_io_device(io->ch); }

static inline struct spdk_io_channel *base_ch_of(struct qorin512e_io *io)
{
    return ((struct qorin512e_channel *)spdk_io_channel_get_ctx(io->ch))->base_ch;
}

/* Recomputes head and tail from the request, since the context keeps only the base offset and
   count. For an unmap the context's range is narrower than this one. */
static inline struct qorin512e_range range_of(struct spdk_bdev_io *bdev_io)
{
    return qorin512e_calc_range(bdev_io->u.bdev.offset_blocks, bdev_io->u.bdev.num_blocks);
}

size_t qorin512e_copy_sectors(struct iovec *req, int reqcnt, struct iovec *blocks, int nblocks, uint32_t head,
                              bool to_blocks)
{
    /* The first iovec is shifted past the head sectors for the copy only. With head 3 it starts
       1,536 bytes in and has 2,560 bytes left, so a 10-sector request puts 5 sectors in the first
       block and 5 in the second. */
    struct iovec first = blocks[0];
    size_t skip = (size_t)head * QORIN512E_BLOCK_SIZE;
    blocks[0].iov_base = (uint8_t *)first.iov_base + skip;
    blocks[0].iov_len = first.iov_len - skip;
    size_t copied = to_blocks ? spdk_iovcpy(req, (size_t)reqcnt, blocks, (size_t)nblocks)
                              : spdk_iovcpy(blocks, (size_t)nblocks, req, (size_t)reqcnt);
    /* The full iovec has to come back: the base write sends whole blocks from it, and its iov_base
       is the address that returns to the buffer pool. */
    blocks[0] = first;
    return copied;
}

int bdev_qorin512e_get_ctx_size(void) { return sizeof(struct qorin512e_io); }

/* Ends the emulated I/O: a write's range goes to its next waiters first. */
static void qorin512e_io_complete(struct spdk_bdev_io *bdev_io, enum spdk_bdev_io_status status)
{
    struct qorin512e_io *io = io_of(bdev_io);
    /* Only a write that got its lock context has one here; reads, unmaps and flushes leave it null
       and skip this step. */
    if (io->lk_ctx) {
        /* The context goes back to the pool only after the release, since the release still reads
           its start, id and count, and another write may take it as soon as it is in the pool. */
        qorin512e_unlock_lba_range(io->lk_ctx);
        qbpool_free(node_of(io)->lock.pool, (uint64_t)(uintptr_t)io->lk_ctx);
        io->lk_ctx = NULL;
    }
    /* Catches a second completion of the same I/O. Nothing may touch bdev_io or io after the call
       below, because the request may be reused by then. */
    QORIN512E_BUGCHECK_ON(bdev_io->internal.status != SPDK_BDEV_IO_STATUS_PENDING);
    spdk_bdev_io_complete(bdev_io, status);
}

/* True between take_bounce and put_bounce. An aligned I/O has iovs pointing at the request's own
   array and bounce null. */
static bool bounced(const struct qorin512e_io *io) { return io->bounce != NULL && io->iovs == io->bounce; }

/* May be called for an aligned I/O too, where it only forgets the request's iovecs. */
static void put_bounce(struct qorin512e_io *io)
{
    if (bounced(io)) {
        /* While bounced, iovcnt equals the number of buffers taken. The buffers go back before the
           array, as the array holds their addresses. */
        qorin512e_mempool_free(io->bounce, io->iovcnt);
        qorin512e_iovs_put(io->bounce);
        io->bounce = NULL;
    }
    io->iovs = NULL;
}

static void __dma_alloc_failed(uint64_t bytes) { SPDK_ERRLOG("Alloc spdk_dma failed (%lu Bytes).\n", bytes); }

/* Takes a bounce buffer per base block; false (logged) on a shortage. */
static bool take_bounce(struct qorin512e_io *io)
{
    /* The casts to int fit because bdev_qorin512e_submit_request has already refused reads and
       writes above QORIN512E_MAX_BASE_BLOCKS. */
    struct iovec *iovs = qorin512e_iovs_get((int)io->base_num);
    if (iovs == NULL || qorin512e_mempool_alloc(iovs, (int)io->base_num) != 0) {
        /* When the buffers were short, only the array was obtained and has to be returned; io is
           left unchanged, so a later completion finds no bounce to free. */
        if (iovs != NULL)
            qorin512e_iovs_put(iovs);
        __dma_alloc_failed(io->base_num * QORIN512E_BASE_BLOCK_SIZE);
        return false;
    }
    io->bounce = iovs;
    io->iovs = io->bounce;
    io->iovcnt = (int)io->base_num;
    return true;
}

/* Queues `step` to run again when the base channel has room; 0, or the queuing's error (logged). */
static int qorin512e_wait_submit_res(struct spdk_bdev_io *bdev_io, spdk_bdev_io_wait_cb step)
{
    struct qorin512e_io *io = io_of(bdev_io);
    struct qorin512e_node *node = node_of(io);
    /* SPDK calls cb_fn with cb_arg once a base I/O becomes available on this channel. The entry is
       part of io and holds one waiter, so the I/O must stay alive and must not queue a second step
       until this one has run. */
    io->bdev_io_wait.bdev = node->base_bdev;
    io->bdev_io_wait.cb_fn = step;
    io->bdev_io_wait.cb_arg = bdev_io;
    int rc = spdk_bdev_queue_io_wait(node->base_bdev, base_ch_of(io), &io->bdev_io_wait);
    if (rc != 0)
        SPDK_ERRLOG("Queue sub failed, rc=%d.\n", rc);
    return rc;
}

/* A base read or write refused with rc: true when the step waits for a retry; otherwise the
 * refusal is logged and the caller fails the I/O. */
static bool retry_queued(struct spdk_bdev_io *bdev_io, int rc, spdk_bdev_io_wait_cb step, const char *name)
{
    /* -ENOMEM is a passing shortage of base I/Os, so the same step is tried again later with its
       buffers kept. If even the queuing fails, false makes the caller fail the I/O, as for any
       other error. */
    if (rc == -ENOMEM)
        return qorin512e_wait_submit_res(bdev_io, step) == 0;
    SPDK_ERRLOG("%s rc=%d FAILED " IO_FMT, name, rc, IO_ARGS(bdev_io, io_of(bdev_io)));
    return false;
}

static void fail_with_bounce(struct spdk_bdev_io *bdev_io)
{
    /* Buffers are returned before the completion, because io may no longer be used after it. */
    put_bounce(io_of(bdev_io));
    qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_FAILED);
}

/* Read */

static void _qorin512e_read_cb_copy_back(struct spdk_bdev_io *bdev_io)
{
    struct qorin512e_io *io = io_of(bdev_io);
    /* The request must have a data buffer by now; bdev_qorin512e_read_get_buf is reached only
       through spdk_bdev_io_get_buf, which supplies one if the caller gave none. */
    QORIN512E_BUGCHECK_ON(bdev_io->u.bdev.iovcnt < 1 || bdev_io->u.bdev.iovs[0].iov_base == NULL);
    /* The request is the shorter side, so the copy ends with its last sector and the rest of the
       last base block is not delivered. */
    qorin512e_copy_sectors(bdev_io->u.bdev.iovs, bdev_io->u.bdev.iovcnt, io->bounce, io->iovcnt,
                           range_of(bdev_io).head, false);
}

static void bdev_qorin512e_read_cb(struct spdk_bdev_io *child, bool success, void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    /* An aligned read already has its data in the request's buffers, and a failed one has nothing
       worth copying. The copy must come before put_bounce, which gives the source buffers away. */
    if (success && bounced(io))
        _qorin512e_read_cb_copy_back(bdev_io);
    put_bounce(io);
    spdk_bdev_free_io(child);
    qorin512e_io_complete(bdev_io, success ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
}

/* Takes a void pointer because it is also the callback of the wait entry; a retry starts here
   again with the same iovs. */
static void __qorin512e_read_submit(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    int rc = spdk_bdev_readv_blocks(node_of(io)->base_desc, base_ch_of(io), io->iovs, io->iovcnt, io->base_offset,
                                    io->base_num, bdev_qorin512e_read_cb, bdev_io);
    /* With rc 0 the callback now owns the I/O, and with a queued retry the wait entry does, so
       nothing more may be done with it here. */
    if (rc == 0 || retry_queued(bdev_io, rc, __qorin512e_read_submit, __func__))
        return;
    fail_with_bounce(bdev_io);
}

static void bdev_qorin512e_read_get_buf(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io, bool success)
{
    (void)ch;
    struct qorin512e_io *io = io_of(bdev_io);
    /* No bounce buffers or lock are held yet, so there is nothing to undo. */
    if (!success) {
        SPDK_ERRLOG("%s FAIL " IO_FMT, __func__, IO_ARGS(bdev_io, io));
        qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    struct qorin512e_range r = range_of(bdev_io);
    if (qorin512e_range_aligned(&r)) {
        /* The request's iovecs are picked up only here, since spdk_bdev_io_get_buf may just have
           filled them in. */
        io->iovs = bdev_io->u.bdev.iovs;
        io->iovcnt = bdev_io->u.bdev.iovcnt;
    } else if (!take_bounce(io)) {
        /* NOMEM makes the bdev layer submit the request again later, which starts over in
           bdev_qorin512e_submit_request. */
        qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_NOMEM);
        return;
    }
    __qorin512e_read_submit(bdev_io);
}

/* Write */

static void bdev_qorin512e_write_cb(struct spdk_bdev_io *child, bool success, void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    /* The base reads from the bounce buffers until this callback, so this is the earliest point at
       which a submitted write can return them. The completion then releases the range lock. */
    put_bounce(io_of(bdev_io));
    spdk_bdev_free_io(child);
    qorin512e_io_complete(bdev_io, success ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
}

static void __qorin512e_write_submit(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    /* A bounced write sends whole base blocks, with the neighbouring sectors as they were
       pre-read. The range stays locked throughout, also while a retry waits. */
    int rc = spdk_bdev_writev_blocks(node_of(io)->base_desc, base_ch_of(io), io->iovs, io->iovcnt, io->base_offset,
                                     io->base_num, bdev_qorin512e_write_cb, bdev_io);
    if (rc == 0 || retry_queued(bdev_io, rc, __qorin512e_write_submit, __func__))
        return;
    fail_with_bounce(bdev_io);
}

/* `n` pre-reads of the write failed or will never be submitted. The write completes only once no
 * pre-read of it is outstanding, since a late one would land in returned bounce buffers. */
static void pre_reads_failed(struct spdk_bdev_io *bdev_io, uint16_t n)
{
    struct qorin512e_io *io = io_of(bdev_io);
    /* Set before the count drops, so that whichever pre-read comes back last sees it. If the tail
       is refused while the head is under way, pending goes from 2 to 1 here, and the head's
       callback then fails the write even though its own read succeeded. */
    io->failed = true;
    if (__atomic_sub_fetch(&io->pending, n, __ATOMIC_ACQ_REL) == 0)
        fail_with_bounce(bdev_io);
}

static void bdev_qorin512e_write_after_read(struct spdk_bdev_io *child, bool success, void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    spdk_bdev_free_io(child);
    /* The bounce buffers and the I/O stay until the last pre-read is back. */
    QORIN512E_BUGCHECK_ON(!bounced(io) || bdev_io->internal.status != SPDK_BDEV_IO_STATUS_PENDING);
    if (!success) {
        pre_reads_failed(bdev_io, 1);
        return;
    }
    /* The merge has to wait for both pre-reads: one that arrived later would overwrite the
       request's sectors with old data. */
    if (__atomic_sub_fetch(&io->pending, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    /* This pre-read succeeded but the other did not, so one partial block lacks its old sectors
       and must not be written. */
    if (io->failed) {
        fail_with_bounce(bdev_io);
        return;
    }
    /* Lays the new sectors over the pre-read blocks; whatever the request does not cover keeps the
       contents just read. */
    qorin512e_copy_sectors(bdev_io->u.bdev.iovs, bdev_io->u.bdev.iovcnt, io->bounce, io->iovcnt,
                           range_of(bdev_io).head, true);
    __qorin512e_write_submit(bdev_io);
}

static void qorin512e_pre_read_submit_tail(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    /* Reads the last base block into the last bounce buffer. For a request with head 0 and a
       single base block, that is also the first buffer. */
    int rc = spdk_bdev_read_blocks(node_of(io)->base_desc, base_ch_of(io), io->bounce[io->base_num - 1].iov_base,
                                   io->base_offset + io->base_num - 1, 1, bdev_qorin512e_write_after_read, bdev_io);
    if (rc == 0 || retry_queued(bdev_io, rc, qorin512e_pre_read_submit_tail, __func__))
        return;
    /* Only the tail itself is given up; a head already submitted still counts in pending and ends
       the write when it returns. */
    pre_reads_failed(bdev_io, 1);
}

/* A partial last base block is pre-read unless it is the first, which the head's pre-read reads. */
static bool needs_tail_pre_read(const struct qorin512e_range *r)
{
    /* Sectors 2 to 4 give head 2, tail 5 and one base block, so the head's read serves both ends.
       Sectors 5 to 18 give head 5, tail 3 and three base blocks, so the tail needs its own read. */
    return r->tail != 0 && (r->head == 0 || r->base_num > 1);
}

/* The tail's pre-read follows the head's submission, so that the I/O's one wait entry is never
 * queued twice. */
static void qorin512e_pre_read_submit_head(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    struct qorin512e_range r = range_of(bdev_io);
    bool tail = needs_tail_pre_read(&r);
    int rc = spdk_bdev_read_blocks(node_of(io)->base_desc, base_ch_of(io), io->bounce[0].iov_base, io->base_offset, 1,
                                   bdev_qorin512e_write_after_read, bdev_io);
    /* pending still counts the tail here, so the head's completion alone cannot finish the write
       before the tail is submitted. */
    if (rc == 0) {
        if (tail)
            qorin512e_pre_read_submit_tail(bdev_io);
        return;
    }
    if (retry_queued(bdev_io, rc, qorin512e_pre_read_submit_head, __func__))
        return;
    /* The tail was counted in pending but will not be submitted now, so it is taken off together
       with the head; the count reaches 0 and the write fails at once. */
    pre_reads_failed(bdev_io, tail ? 2 : 1);
}

static void bdev_qorin512e_write_get_buf(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io, bool success)
{
    (void)ch;
    struct qorin512e_io *io = io_of(bdev_io);
    if (!success) {
        SPDK_ERRLOG("%s FAILED " IO_FMT, __func__, IO_ARGS(bdev_io, io));
        qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    /* Read after the buffer callback for the same reason as in the read path. bounce stays null,
       so the completion returns no buffers. */
    io->iovs = bdev_io->u.bdev.iovs;
    io->iovcnt = bdev_io->u.bdev.iovcnt;
    __qorin512e_write_submit(bdev_io);
}

/* The write's base blocks are locked. */
static void _qorin512e_start_write(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    struct qorin512e_range r = range_of(bdev_io);
    /* An aligned write needs no merge but holds the lock all the same; otherwise a partial write
       of the same block could pre-read the old data and write it back over this one. */
    if (qorin512e_range_aligned(&r)) {
        spdk_bdev_io_get_buf(bdev_io, bdev_qorin512e_write_get_buf,
                             bdev_io->u.bdev.num_blocks * QORIN512E_BLOCK_SIZE);
        return;
    }
    if (!take_bounce(io)) {
        /* The completion also releases the range, so other writes are not held up while this one
           waits to be submitted again. */
        qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_NOMEM);
        return;
    }
    /* Must be set before the first submission, as the callbacks count it down. Sectors 5 to 18
       give 2: blocks 0 and 2 are read, while block 1 is not, since the request overwrites all of
       it. The result is at least 1 here, because an unaligned range has a head or a tail. */
    io->pending = (uint16_t)((r.head != 0) + needs_tail_pre_read(&r));
    io->failed = false;
    if (r.head != 0)
        qorin512e_pre_read_submit_head(bdev_io);
    else
        qorin512e_pre_read_submit_tail(bdev_io);
}

/* Takes a lock context and then the range lock before any data moves. Without the lock, two writes
   to different sectors of one base block could both merge into the same old contents, and the
   later one would undo the earlier. */
static void bdev_qorin512e_write(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io)
{
    struct qorin512e_io *io = io_of(bdev_io);
    struct qorin512e_node *node = spdk_io_channel_get_io_device(ch);
    if (bdev_io->u.bdev.md_buf)
        SPDK_WARNLOG("qorin512e does not support MD.\n");
    uint64_t ctx;
    if (qbpool_alloc_multi(node->lock.pool, 1, &ctx) != 0) {
        SPDK_ERRLOG("%s FAILED " IO_FMT, __func__, IO_ARGS(bdev_io, io));
        /* lk_ctx is still null, so the completion does not try to release a lock. */
        qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_NOMEM);
        return;
    }
    io->lk_ctx = (struct qorin512e_lock_ctx *)(uintptr_t)ctx;
    /* _qorin512e_start_write may run within this call, and may even have completed the I/O on
       return, or it may run later by message. Nothing may follow that uses io. */
    qorin512e_lock_lba_range(bdev_io, _qorin512e_start_write);
}

/* Unmap and flush */

static void bdev_qorin512e_simple_cb(struct spdk_bdev_io *child, bool success, void *arg)
{
    spdk_bdev_free_io(child);
    qorin512e_io_complete(arg, success ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
}

/* Called only with a nonzero rc. The I/O ends as failed unless the step was queued; there are no
   bounce buffers or locks to return on this path. */
static void pass_through_refused(struct spdk_bdev_io *bdev_io, int rc, spdk_bdev_io_wait_cb step, const char *name)
{
    if (rc == -ENOMEM) {
        SPDK_ERRLOG("No memory, start to queue io.\n");
        if (qorin512e_wait_submit_res(bdev_io, step) == 0)
            return;
    } else {
        SPDK_ERRLOG("%s FAILED rc=%d " IO_FMT, name, rc, IO_ARGS(bdev_io, io_of(bdev_io)));
    }
    qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_FAILED);
}

static void bdev_qorin512e_unmap(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    /* The range is the inward-rounded one set in bdev_qorin512e_submit_request, which is why a
       retry must not recompute it with range_of. */
    int rc = spdk_bdev_unmap_blocks(node_of(io)->base_desc, base_ch_of(io), io->base_offset, io->base_num,
                                    bdev_qorin512e_simple_cb, bdev_io);
    if (rc != 0)
        pass_through_refused(bdev_io, rc, bdev_qorin512e_unmap, __func__);
}

static void bdev_qorin512e_flush(void *arg)
{
    struct spdk_bdev_io *bdev_io = arg;
    struct qorin512e_io *io = io_of(bdev_io);
    int rc = spdk_bdev_flush_blocks(node_of(io)->base_desc, base_ch_of(io), io->base_offset, io->base_num,
                                    bdev_qorin512e_simple_cb, bdev_io);
    if (rc != 0)
        pass_through_refused(bdev_io, rc, bdev_qorin512e_flush, __func__);
}

void bdev_qorin512e_submit_request(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io)
{
    struct qorin512e_io *io = io_of(bdev_io);
    struct qorin512e_range r = range_of(bdev_io);
    /* Clears what an earlier use of this request left behind. The completion and put_bounce decide
       by these pointers what to release, so a stale one would be released twice. */
    io->lk_ctx = NULL;
    io->iovs = NULL;
    io->bounce = NULL;
    io->iovcnt = 0;
    io->ch = ch;
    io->base_offset = r.base_offset;
    io->base_num = r.base_num;

    /* The limit on base blocks applies to reads and writes only, as unmaps and flushes use neither
       the bounce array nor the waiting slots. */
    switch (bdev_io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
        /* The optimal I/O boundary keeps reads and writes within this; a bdev layer that does not
         * split at it must not overrun the bounce array and the lock context. */
        if (r.base_num > QORIN512E_MAX_BASE_BLOCKS) {
            SPDK_ERRLOG("qorin512e: I/O of %lu base blocks exceeds the limit of %u " IO_FMT, r.base_num,
                        QORIN512E_MAX_BASE_BLOCKS, IO_ARGS(bdev_io, io));
            qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_FAILED);
        } else if (bdev_io->type == SPDK_BDEV_IO_TYPE_READ) {
            spdk_bdev_io_get_buf(bdev_io, bdev_qorin512e_read_get_buf,
                                 bdev_io->u.bdev.num_blocks * QORIN512E_BLOCK_SIZE);
        } else {
            bdev_qorin512e_write(ch, bdev_io);
        }
        break;
    case SPDK_BDEV_IO_TYPE_UNMAP:
        /* Replaces the outward-rounded range from above. Sectors 5 to 20 touch blocks 0 to 2 but
           cover only block 1 wholly, so only block 1 is unmapped. */
        r = qorin512e_unmap_range(bdev_io->u.bdev.offset_blocks, bdev_io->u.bdev.num_blocks);
        io->base_offset = r.base_offset;
        io->base_num = r.base_num;
        /* Sectors 1 to 8 cover no base block wholly: first and end are both 1. The request then
           succeeds without a base I/O. */
        if (r.base_num == 0)
            qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_SUCCESS);
        else
            bdev_qorin512e_unmap(bdev_io);
        break;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        /* Keeps the outward-rounded range, so partly covered base blocks are flushed too: sectors
           5 to 20 flush blocks 0 to 2. */
        bdev_qorin512e_flush(bdev_io);
        break;
    default:
        SPDK_ERRLOG("qorin512e: unknown I/O type %d\n", bdev_io->type);
        qorin512e_io_complete(bdev_io, SPDK_BDEV_IO_STATUS_FAILED);
        break;
    }
}
