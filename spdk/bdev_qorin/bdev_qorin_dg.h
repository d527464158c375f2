/* A taken-over drive group as its I/O threads use it: the reload of its record from the SPDK page
 * and the DG io_device's per-thread channel, which chooses the thread's queue and runs its poller. */
#ifndef QORIN_BDEV_QORIN_DG_H
#define QORIN_BDEV_QORIN_DG_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a reload of a DG's record may change: a DG being taken over takes any usable record; a
 * RESET of a served DG may move it to another controller (it finds the doorbells again); any other
 * operation on a served DG keeps its queues and controller. */
enum qorin_dg_reload { QORIN_RELOAD_TAKEOVER, QORIN_RELOAD_RESET, QORIN_RELOAD_SERVED };

/* Whether DG slot d may take the page's record `info`: its values index the module's tables (the
 * queue count, the controller, the doorbell stride within the doorbell page, the DG id) and, for a
 * served DG (`served` set), keep its queue count and stride, and its controller unless `how` is
 * RESET. NULL, or a text naming the first value refused. */
const char *qorin_dg_record_refusal(const spdk_dg_info *info, uint32_t d, const struct qorin_dg_cfg *served,
                                    enum qorin_dg_reload how);

/* Checks DG slot d's record of the SPDK page and copies it into g_dg_cfgs[d] and its VD records (id,
 * DG, size, serial), for a RESET also the doorbell page of its controller: 0, or -22 (logged) with
 * nothing of the record copied. On the initialising thread. */
int reload_dg_info(uint32_t d, enum qorin_dg_reload how);

/* The DG io_device's channel constructor and destructor (context: one qorin_dg_channel). */
int qorin_create_dg_io_channel_cb(void *io_device, void *ctx);
void qorin_destroy_dg_io_channel_cb(void *io_device, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
