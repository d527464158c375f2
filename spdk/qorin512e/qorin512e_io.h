/* The 512-byte emulation module's I/O path. Requests count in 512-byte blocks, the base in
 * 4,096-byte blocks. Reads and writes on base-block boundaries go to the base on the request's own
 * buffers; others go through 4 KiB bounce buffers, and a write merges its sectors into pre-read
 * base blocks under the device's range lock. */
#ifndef QORIN512E_IO_H
#define QORIN512E_IO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <spdk/bdev.h>
#include <spdk/bdev_module.h>

#include "spdk/qorin512e/qorin512e_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The base blocks that a request of `count` sectors at sector `offset` touches; head is the
 * sectors before it in its first base block, tail its sectors in a partial last base block (0 when
 * the last block is whole). */
struct qorin512e_range {
    uint64_t base_offset;
    uint64_t base_num;
    uint32_t head;
    uint32_t tail;
};

static inline struct qorin512e_range qorin512e_calc_range(uint64_t offset, uint64_t count)
{
    struct qorin512e_range r;
    r.base_offset = offset / 8;
    r.base_num = (offset + count + 7) / 8 - r.base_offset;
    r.head = (uint32_t)(offset % 8);
    r.tail = (uint32_t)((offset + count) % 8);
    return r;
}

static inline bool qorin512e_range_aligned(const struct qorin512e_range *r) { return r->head == 0 && r->tail == 0; }

/* The base blocks that the sectors cover wholly. An unmap leaves partial base blocks alone: the
 * sectors of them outside the request keep their data. */
static inline struct qorin512e_range qorin512e_unmap_range(uint64_t offset, uint64_t count)
{
    struct qorin512e_range r = {0, 0, 0, 0};
    uint64_t first = (offset + 7) / 8, end = (offset + count) / 8;
    if (end > first) {
        r.base_offset = first;
        r.base_num = end - first;
    }
    return r;
}

/* Copies between a request's buffers and base blocks' buffers in which the request's sectors begin
 * `head` sectors into the first: into the blocks for a write's merge, out of them for a read. As
 * many bytes as the shorter side holds, so a partial last block keeps the rest of its pre-read. */
size_t qorin512e_copy_sectors(struct iovec *req, int reqcnt, struct iovec *blocks, int nblocks, uint32_t head,
                              bool to_blocks);

/* The driver context of each I/O of an emulating device. */
struct qorin512e_io {
    struct spdk_io_channel *ch;  /* the device's channel the request came on */
    struct spdk_bdev_io_wait_entry bdev_io_wait;
    struct iovec *iovs;          /* the base I/O's: the request's, or bounce; null when none */
    int iovcnt;
    struct iovec *bounce;        /* the bounce buffers' iovecs, from the module's pool; null when none */
    uint64_t base_offset;
    uint64_t base_num;
    struct qorin512e_lock_ctx *lk_ctx;  /* held by a write */
    uint16_t pending;                   /* a write's pre-reads still outstanding */
    bool failed;                        /* one of them failed or could not be submitted */
};

int bdev_qorin512e_get_ctx_size(void);
void bdev_qorin512e_submit_request(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io);

#ifdef __cplusplus
}
#endif

#endif
