/* I/O submission of the drive-group module: the VD bdevs' submit function and channels, the checks
 * that every submission and retry passes, the building and posting of the NVMe command, the
 * queueing of an I/O for a retry and the delivery of a completion on the I/O's own thread. */
#ifndef QORIN_BDEV_QORIN_SUBMIT_H
#define QORIN_BDEV_QORIN_SUBMIT_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdbool.h>
#include <stdint.h>

#include <spdk/bdev_module.h>
#include <spdk/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Paused, no tracker, no DMA page, queue full. A retry for DMA pages is due earlier once pages
 * came back to the pool. */
#define QORIN_SHORTAGE_RETRY_US 5000

/* Whether an I/O queued for a retry waits for DMA pages that its pool now holds. */
bool qorin_io_pages_back(const struct qorin_io *io);

/* The I/O context in a bdev I/O of the module's bdevs. */
static inline struct qorin_io *qorin_io_of(struct spdk_bdev_io *bdev_io)
{
    return (struct qorin_io *)(void *)bdev_io->driver_ctx;
}

void bdev_qorin_submit_request(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io);
/* The common path of first submissions and retries; ends with the I/O posted, queued for a retry
 * or completed. */
void _submit_request(struct qorin_io *io);
void bdev_qorin_get_buf_cb(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io, bool success);
/* Builds the I/O's command and posts it: 0, -5 (DG or VD cannot serve), -11 (passing shortage:
 * the caller queues a retry) or -14 (the data cannot be described by PRPs). */
int qorin_submit_io(uint8_t opcode, struct qorin_io *io);
/* Reserves an SQ slot, writes the command and links the I/O into its DG channel's inflight_ios:
 * 0, -5 (DG not active) or -11 (queue full). */
int qorin_submit_cmd(struct qorin_nvmeq *nvmeq, struct qorin_tracker *tracker, struct qorin_io *io);

struct spdk_io_channel *bdev_qorin_get_io_channel(void *ctx);
int qorin_create_bdev_channel_cb(void *io_device, void *ctx);
void qorin_destroy_bdev_channel_cb(void *io_device, void *ctx);

/* On the I/O's thread: queues it for a retry after its `delay` microseconds. An I/O still in
 * flight (reaped by the queue's owner) leaves inflight_ios here. */
void _queue_retry_io(struct qorin_io *io);
/* Message form of _queue_retry_io and of the completion of an I/O with its `status`, on the I/O's
 * thread. */
void qorin_queue_retry_msg(void *io);
void _io_complete(void *io);

/* Naming of I/Os in messages: type, ids, first block. */
const char *qorin_io_type_name(const struct qorin_io *io);
const char *qorin_thread_name(void);
#define QORIN_IO_DG(io) ((int)(io)->disk->dg->dg_id)
#define QORIN_IO_Q(io) ((int)(io)->ch->nvmeq->qid)
#define QORIN_IO_VD(io) ((int)(io)->disk->vd_id)
#define QORIN_IO_OFFSET(io) ((unsigned long)(io)->offset_blocks)

#ifdef __cplusplus
}
#endif

#endif
