/* The drive-group module's virtual-drive bdevs: the module descriptor that they name, their
 * function table, registration and unregistration of a VD, the destruct callback with which SPDK
 * ends a bdev's life, and the VD's part of SPDK's JSON dumps. Everything here runs on the module's
 * initialising thread. */
#ifndef QORIN_BDEV_QORIN_H
#define QORIN_BDEV_QORIN_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdbool.h>
#include <stdint.h>

#include <spdk/bdev_module.h>
#include <spdk/json.h>
#include <spdk/uuid.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module "qorin". */
extern struct spdk_bdev_module qorin_if;
extern const struct spdk_bdev_fn_table qorin_disk_fn_table;

/* The driver context of every bdev I/O of the module's bdevs: one qorin_io. */
int qorin_get_ctx_size(void);

/* Registers the VD (filled by a reload of its DG, size not 0) as the bdev "qdg<dg>n<vd + 1>":
 * 0, -12 (no name), -16 while SPDK still holds the VD's previous bdev, -17 when the VD is
 * registered already, or the result of spdk_bdev_register. */
int register_vd(struct qorin_disk *vd);
/* Refuses new I/O to the VD and asks SPDK to remove its bdev, which ends in bdev_qorin_destruct:
 * 0 or the result of spdk_bdev_unregister_by_name. */
int unregister_vd(struct qorin_disk *vd);

int bdev_qorin_destruct(void *ctx);
int bdev_qorin_dump_info_json(void *ctx, struct spdk_json_write_ctx *w);
bool bdev_qorin_io_type_supported(void *ctx, enum spdk_bdev_io_type io_type);
void *bdev_qorin_get_module_ctx(void *ctx);

/* Plain-value parts. */

/* The bdev UUID of a VD serial: 00abcdef-00S7-S6S5-65a1-d3S4S3S2S1S0 by bytes, S7 the most
 * significant. */
void qorin_vd_uuid(uint64_t serial, struct spdk_uuid *uuid);
/* The name of a RAID mode in the JSON dump. */
const char *qorin_raid_mode_name(int32_t raid_mode);

#ifdef __cplusplus
}
#endif

#endif
