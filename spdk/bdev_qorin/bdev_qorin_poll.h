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

/* With the daemon gone its core daemon stops too, but its engine first drains: it may still copy
 * read data into the buffers of commands in flight for as long as it waits for slow members (up to
 * its member time-out, and its judgement of a lost path up to 75 s after a command's start). The
 * kernel side publishes in the SPDK page when a controller's core ended (its control device
 * closed); only from then on does nothing of the engine write, and the commands still in flight are
 * aborted. qorin_note_server_gone notes each controller's core epoch when the daemon is seen gone
 * (before g_qorinserver_pid becomes -1); g_gone_core_epochs holds them, bit 32 set once noted. */
void qorin_note_server_gone(void);
extern uint64_t g_gone_core_epochs[QORIN_MAX_CTLR];
/* The DG's core has ended since the daemon was seen gone, or had ended before. */
bool qorin_core_ended(const struct qorin_dg_cfg *dg);
/* At takeover and RESET, on the initialising thread: notes the DG's core epoch, by which a later
 * take-back tells whether the core ended without answering. */
void qorin_note_core(struct qorin_dg_cfg *dg);

/* Gives back the queue's trackers kept for PD instances that have stopped since, completing the
 * zero-copy I/Os kept with them; any thread. The number given back. */
int qorin_release_kept(struct qorin_nvmeq *nvmeq);

/* Message that re-submits one I/O (a bdev I/O) on its thread. */
void retry_submit_request(void *bdev_io);
/* Completes every retrying and in-flight I/O of the channel as ABORTED; on the channel's thread.
 * I/Os that the queue's owner has reaped already are left to the owner's message, and those that
 * wait for members (qorin_take_back_inflight) end once the members stopped. */
void abort_ios(struct qorin_dg_channel *channel);

/* Takes back the channel's in-flight I/Os that the queue's owner has not reaped; on the channel's
 * thread. The number taken back. A command the engine never took from the SQ gives its tracker back
 * and its I/O goes into `taken` at once. So does every command while the DG's core runs: it
 * answers or drains what it took. A core that ended without answering may have left member reads
 * into the command's pages in the drives it was told to use, though: such a command's tracker is
 * kept until each of those drives has stopped; an I/O that went through pool pages goes into
 * `taken`, a zero-copy one (the application's buffers) stays with its tracker and is delivered
 * then, as a retry (`retry`) or ABORTED. */
uint32_t qorin_take_back_inflight(struct qorin_dg_channel *channel, struct qorin_bdev_io_list *taken, bool retry);

/* Marks an in-flight I/O as taken: true for the one caller that gets it. */
bool qorin_claim_io(struct qorin_io *io);
/* The queue's cq_lock: the CQ walk with its handling, and the taking back of in-flight I/Os. */
void qorin_cq_lock(struct qorin_nvmeq *nvmeq);
void qorin_cq_unlock(struct qorin_nvmeq *nvmeq);

#ifdef __cplusplus
}
#endif

#endif
