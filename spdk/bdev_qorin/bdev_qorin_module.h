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
/* Takes every DG down locally (the daemon is not told), releases the kernel resources and reports
 * the end with spdk_bdev_module_fini_done. */
void qorin_library_fini(void);
/* One "bdev_qorin_register_dg" call per DG taken over, in DG id order. */
int qorin_config_json(struct spdk_json_write_ctx *w);

/* Posts the takeover of DG dg_id; cb (arg, status) follows once from the mailbox poller, after the
 * DG's bdevs were registered. 0, -22 (no such DG), -17 (taken over already), -107 (the daemon is
 * gone) or -16 (the DG's previous operation is not acknowledged yet). */
int qorin_register_dg(uint32_t dg_id, qorin_dg_op_cb cb, void *arg);
/* Takes DG dg_id down locally (bdevs, io_device, queues) and, with cb given, posts the hand-over;
 * cb (arg, status) follows once from the mailbox poller. 0, -22 (no such DG), -2 (not taken over),
 * or -107 after the local take-down when cb is given and the daemon is gone. */
int qorin_unregister_dg(uint32_t dg_id, qorin_dg_op_cb cb, void *arg);

#ifdef __cplusplus
}
#endif

#endif
