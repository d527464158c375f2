/* Completion polling of the drive-group module: each DG channel's poller, which on the queue's
 * owner channel publishes the commands that any thread wrote by the SQ tail doorbell, walks the CQ
 * and turns each completion entry into the completion, retry or failure of its I/O, and on every
 * channel re-submits the I/Os whose retry time has come; the aborting of a channel's I/O. */
#ifndef QORIN_BDEV_QORIN_POLL_H
#define QORIN_BDEV_QORIN_POLL_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_MAX_ERROR_RETRIES 5

/* SPDK poller of a DG channel: 1 when it handled a completion, re-submitted or delivered an I/O. */
int qorin_poll(void *channel);
/* One completion entry, on the owner channel's thread, under cq_lock: true when it answered a
 * command in flight, false when it named none (dropped with a rate-limited error line). */
bool qorin_handle_cqe(struct qorin_nvmeq *nvmeq, const struct qorin_nvme_cpl *cqe);

/* The DG's queues are in use: taken over, or handed over and still draining. */
bool qorin_dg_serving(const struct qorin_dg_cfg *dg);

/* How long a queue's commands in flight may go without any answer on it, once the daemon is seen
 * gone, before the engine is taken for stopped with it and they are aborted. The core daemon stops
 * itself within a second of the daemon's end, and its engine then waits up to its drain time-out
 * (30 s) for a slow member before it answers or fails a command: until then it may still copy read
 * data into the command's buffer, which an abort would have handed back to the application. */
#define QORIN_SERVER_GONE_DRAIN_US 32000000
/* The SPDK tick at which the daemon was seen gone; 0 while it runs. */
extern uint64_t g_server_gone_tick;
/* The daemon is gone and the queue has had no answer for the whole grace, counted from its last
 * answer or from the daemon's end, whichever is later. */
bool qorin_server_gone_abandons(const struct qorin_nvmeq *nvmeq);
/* Message that re-submits one I/O (a bdev I/O) on its thread. */
void retry_submit_request(void *bdev_io);
/* Completes every retrying and in-flight I/O of the channel as ABORTED; on the channel's thread.
 * I/Os that the queue's owner has reaped already are left to the owner's message. */
void abort_ios(struct qorin_dg_channel *channel);

/* Takes back into `taken` the channel's in-flight I/Os that the queue's owner has not reaped, giving
 * back their trackers; on the channel's thread. The number taken. */
uint32_t qorin_take_back_inflight(struct qorin_dg_channel *channel, struct qorin_bdev_io_list *taken);

/* Marks an in-flight I/O as taken: true for the one caller that gets it. */
bool qorin_claim_io(struct qorin_io *io);
/* The queue's cq_lock: the CQ walk with its handling, and the taking back of in-flight I/Os. */
void qorin_cq_lock(struct qorin_nvmeq *nvmeq);
void qorin_cq_unlock(struct qorin_nvmeq *nvmeq);

#ifdef __cplusplus
}
#endif

#endif
