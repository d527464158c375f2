/* The drive-group module's side of the SPDK page that it shares with the management daemon: the
 * poller that checks the daemon's pid, completes the module's own takeovers and hand-overs once the
 * daemon has acknowledged them and carries out the daemon's operations on each DG (pause, reset,
 * requeue, resume, create and delete VD); the posting of the module's own operations; and the pass
 * over a DG's channels with which PAUSE, REQUEUE and RESUME reach every I/O thread. Everything but
 * the per-channel step runs on the module's initialising thread. */
#ifndef QORIN_BDEV_QORIN_IPC_H
#define QORIN_BDEV_QORIN_IPC_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdint.h>

#include <spdk/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_IPC_POLL_PERIOD_US 100000
/* An own operation that finds its slot busy tries it again at every iteration of the thread, until
 * it is posted. */
#define QORIN_POST_RETRY_PERIOD_US 0

/* The context of a pass over a DG's channels: one per DG slot, since the daemon has at most one
 * operation per DG outstanding. */
struct qorin_dg_op_ctx {
    struct qorin_dg_cfg *dg;
    int32_t op;   /* SPDK_DG_OP_PAUSE, _REQUEUE or _RESUME */
};

/* The poller "qorin_poll_ipc": SPDK_POLLER_BUSY at every tick in which it ran, SPDK_POLLER_IDLE once
 * the daemon is gone. */
int qorin_poll_ipc(void *arg);

/* Makes SPDK_DG_OP_TAKEOVER or _HANDOVER the module's own operation on DG dg_id (checked by the
 * caller, with no own operation pending) and posts it; while another application's request holds
 * the DG's slot, the poller "qorin_post_ops" posts it as soon as the slot is free (a takeover of a
 * DG that another running application holds by then is answered -114 without a posting). Never
 * dropped: the daemon's answer, or the daemon's end, completes it. */
void qorin_exec_server_command_async(uint32_t dg_id, uint32_t op);

/* Whether DG dg_id's own operation still waits for its posting or the daemon's acknowledgement. */
bool qorin_own_op_unacked(uint32_t dg_id);

/* Whether the daemon's holder record of DG dg_id names another application of this PID namespace
 * that still runs, so that a takeover is refused here (logged). The daemon refuses every takeover
 * while its record names a holder (-114), and clears it with the hand-over or once nothing of a
 * holder that ended runs any more. A holder of another PID namespace cannot be looked at from here
 * (false: the daemon answers). */
bool qorin_takeover_held_elsewhere(uint32_t dg_id);

/* A pass over a DG's channels: the step on each channel's thread, and its completion, which
 * acknowledges the daemon's operation. */
void qorin_dg_channel_handle_op(struct spdk_io_channel_iter *i);
void qorin_notify_all_dg_channels_done(struct spdk_io_channel_iter *i, int status);

/* Moves every in-flight I/O of the channel back to its retry queue (delay 0), giving back the
 * trackers; on the channel's thread. I/Os that the queue's owner has reaped already are left to
 * the owner's message. */
void requeue_ios(struct qorin_dg_channel *channel);

/* The daemon's liveness: watch takes the daemon's liveness lock file when a process holds its lock
 * now, else pins `pid` with a pidfd (where the system has none, exited falls back to asking for the
 * pid); exited is true once the lock is free, or the pinned process, or with neither the pid, no
 * longer exists. The lock holds across PID namespaces, where the page's pid means nothing. Where
 * the lock is not seen and the page says that the daemon's PID namespace is not ours, nothing can
 * be watched: exited stays false (said once in the log), and the daemon's end is seen only by its
 * pid word. On the initialising thread. */
void qorin_server_watch(int32_t pid);
void qorin_server_unwatch(void);
bool qorin_server_exited(int32_t pid);

/* Answers every own operation still waiting for the daemon with `status`, logging `why`. */
void qorin_fail_pending_own_ops(int32_t status, const char *why);

/* Plain-value part: the name of a daemon operation code as logged ("UNKOWN" for others). */
const char *qorin_server_op_name(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
