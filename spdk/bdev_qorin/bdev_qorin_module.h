/* The drive-group module's frame: its start-up and shut-down as a module of SPDK's bdev subsystem,
 * its part of the saved configuration, and the takeover and hand-over of a DG that the JSON-RPC
 * methods ask for. Everything here runs on the module's initialising thread. */
#ifndef QORIN_BDEV_QORIN_MODULE_H
#define QORIN_BDEV_QORIN_MODULE_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdint.h>

#include <spdk/json.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Maps the kernel resources, builds the core tables, reads the daemon's pid and starts the mailbox
 * poller: 0, the set-up's negative errno, or -22 when no daemon runs. */
int qorin_library_init(void);
/* Takes every DG down locally (the daemon is not told) and, once their commands in flight are
 * answered and SPDK has released their io_devices, releases the kernel resources and reports the
 * end with spdk_bdev_module_fini_done. */
void qorin_library_fini(void);
/* One "bdev_qorin_register_dg" call per DG taken over, in DG id order. */
int qorin_config_json(struct spdk_json_write_ctx *w);

/* Posts the takeover of DG dg_id; cb (arg, status) follows once from the mailbox poller, after the
 * DG's bdevs were registered. 0, -22 (no such DG), -17 (taken over already), -107 (the daemon is
 * gone), -16 (the DG's previous operation is not acknowledged yet) or -114 (another running
 * application of this PID namespace holds it, as the daemon's record says: nothing is posted). */
int qorin_register_dg(uint32_t dg_id, qorin_dg_op_cb cb, void *arg);
/* Starts the hand-over of DG dg_id: submissions stop and its VD bdevs are unregistered; once the
 * engine has answered every command in flight (qorin_handover_progress), the DG io_device is
 * unregistered (its queues are cleaned up when SPDK has released it) and, with cb given, the
 * hand-over is posted; cb (arg, status) follows once from the mailbox poller, or at once with 0
 * when the daemon is gone. 0, -22 (no such DG), -115 (its hand-over is under way already) or -2 (not
 * taken over). */
int qorin_unregister_dg(uint32_t dg_id, qorin_dg_op_cb cb, void *arg);

/* Every tracker of the DG's queues is back in its pool: no command of the module is in the engine,
 * nor kept back for a member that may still write into its pages. */
bool qorin_dg_drained(const struct qorin_dg_cfg *dg);
/* Carries a draining DG on once it has drained (see qorin_unregister_dg), giving back meanwhile
 * what was kept for members that have stopped since; on the initialising thread, at each mailbox
 * poller tick and during fini. */
void qorin_handover_progress(struct qorin_dg_cfg *dg);
void qorin_handovers_progress(void);

/* Fini waits on every iteration of its thread: nothing else is left to do there. */
#define QORIN_FINI_POLL_PERIOD_US 0

#ifdef __cplusplus
}
#endif

#endif
