/* A taken-over drive group as its I/O threads use it: the reload of its record from the SPDK page
 * and the DG io_device's per-thread channel, which chooses the thread's queue and runs its poller. */
#ifndef QORIN_BDEV_QORIN_DG_H
#define QORIN_BDEV_QORIN_DG_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies DG slot d's record of the SPDK page into g_dg_cfgs[d] and its VD records (id, DG, size,
 * serial). On the initialising thread. */
void reload_dg_info(uint32_t d);

/* The DG io_device's channel constructor and destructor (context: one qorin_dg_channel). */
int qorin_create_dg_io_channel_cb(void *io_device, void *ctx);
void qorin_destroy_dg_io_channel_cb(void *io_device, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
