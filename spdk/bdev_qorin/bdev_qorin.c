/* Virtual-drive bdevs of the drive-group module. */
#include "spdk/bdev_qorin/bdev_qorin.h"

#include "spdk/bdev_qorin/bdev_qorin_cmd.h"
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_module.h"
#include "spdk/bdev_qorin/bdev_qorin_submit.h"

#include <stdlib.h>
#include <string.h>

#include <spdk/string.h>
#include <spdk/thread.h>

/* Exposes the virtual drives of a drive group as SPDK bdevs. register_vd fills the bdev embedded
   in a drive's record and registers the record as an I/O device, then the bdev; SPDK afterwards
   calls back through the function table with that record as context. Removal has two stages:
   unregister_vd starts it, and bdev_qorin_destruct completes it by zeroing the record. The
   registered and unregistering flags keep a record from being reused between the two. */
#define QORIN_VD_PRODUCT_NAME "QORIN Virtual Drive"
#define QORIN_VD_REQUIRED_ALIGNMENT 12 /* data buffers aligned to 4 KiB */
#define QORIN_VD_MAX_SEGMENT_SIZE (2u << 20)

/* SPDK reserves this many bytes in each bdev_io for the module's own per-I/O state. */
int qorin_get_ctx_size(void) { return (int)sizeof(struct qorin_io); }

/* With async_fini, SPDK waits for the module to report the end of its shutdown and does not take
   the return of module_fini for it. */
struct spdk_bdev_module qorin_if = {
    .name = "qorin",
    .module_init = qorin_library_init,
    .module_fini = qorin_library_fini,
    .config_json = qorin_config_json,
    .get_ctx_size = qorin_get_ctx_size,
    .async_fini = true,
};
SPDK_BDEV_MODULE_REGISTER(qorin, &qorin_if)

const struct spdk_bdev_fn_table qorin_disk_fn_table = {
    .destruct = bdev_qorin_destruct,
    .submit_request = bdev_qorin_submit_request,
    .io_type_supported = bdev_qorin_io_type_supported,
    .get_io_channel = bdev_qorin_get_io_channel,
    .dump_info_json = bdev_qorin_dump_info_json,
    .get_module_ctx = bdev_qorin_get_module_ctx,
};

void qorin_vd_uuid(uint64_t serial, struct spdk_uuid *uuid)
{
    static const uint8_t fixed[16] = {0x00, 0xab, 0xcd, 0xef, 0x00, 0, 0, 0, 0x65, 0xa1, 0xd3, 0, 0, 0, 0, 0};
    uint8_t *raw = uuid->u.raw;
    memcpy(raw, fixed, sizeof(fixed));
    /* The serial is stored high byte first around the fixed bytes: its top three bytes go to
       raw[5] to raw[7], the low five to raw[11] to raw[15]. For 0x0102030405060708 these are 01 02
       03 and 04 05 06 07 08. The same serial gives the same UUID at each registration. */
    raw[5] = (uint8_t)(serial >> 56);
    raw[6] = (uint8_t)(serial >> 48);
    raw[7] = (uint8_t)(serial >> 40);
    for (int i = 0; i < 5; i++)
        raw[11 + i] = (uint8_t)(serial >> (8 * (4 - i)));
}

const char *qorin_raid_mode_name(int32_t raid_mode)
{
    static const char *const names[] = {"RAID_UNKNOWN", "RAID0", "RAID1", "RAID10", "RAID5", "RAID6"};
    /* Values outside 0 to 5, negative ones included, give UNKNOWN, while 0 gives RAID_UNKNOWN. */
    return raid_mode >= 0 && raid_mode < (int32_t)(sizeof(names) / sizeof(names[0])) ? names[raid_mode] : "UNKNOWN";
}

int register_vd(struct qorin_disk *vd)
{
    struct qorin_dg_cfg *dg = vd->dg;
    /* The figure counts 4 KiB blocks: 262144 of them shifted by 8 are 1024 MiB, printed as 1.0000. */
    QORIN_INFOLOG("[DG%d] register VD%d : size=%.4lf GiB\n", (int)dg->dg_id, (int)vd->vd_id,
                  (double)(vd->size >> 8) / 1024);
    /* Both flags are tested before the memset below, which would otherwise wipe a bdev that SPDK
       still uses. */
    if (vd->unregistering) {
        /* SPDK destructs the previous bdev once its last descriptor is closed; the next RESUME of
         * the DG registers the VD again. */
        QORIN_ERRLOG("[DG%d] VD%d: its previous bdev %s is still being removed\n", (int)dg->dg_id, (int)vd->vd_id,
                     vd->bdev.name);
        /* The results are negated Linux errno values: 16 is EBUSY, 17 EEXIST and 12 ENOMEM. */
        return -16;
    }
    if (vd->registered) {
        QORIN_ERRLOG("[DG%d] VD%d: already registered as bdev %s\n", (int)dg->dg_id, (int)vd->vd_id, vd->bdev.name);
        return -17;
    }
    struct spdk_bdev *bdev = &vd->bdev;
    memset(bdev, 0, sizeof(*bdev));
    bdev->product_name = (char *)QORIN_VD_PRODUCT_NAME;
    /* Numbering in the name starts at 1: a group named g1 with vd_id 0 gives g1n1. The string
       belongs to the record until the destruct or the failure path below frees it. */
    bdev->name = spdk_sprintf_alloc("%sn%d", dg->name, (int)vd->vd_id + 1);
    if (bdev->name == NULL) {
        QORIN_ERRLOG("[DG%d] VD%d: failed to alloc bdev name\n", (int)dg->dg_id, (int)vd->vd_id);
        return -12;
    }
    bdev->blocklen = QORIN_BLOCK_LEN;
    bdev->phys_blocklen = QORIN_BLOCK_LEN;
    bdev->blockcnt = vd->size;
    bdev->write_unit_size = 1;
    bdev->required_alignment = QORIN_VD_REQUIRED_ALIGNMENT;
    bdev->max_segment_size = QORIN_VD_MAX_SEGMENT_SIZE;
    /* Every I/O that SPDK hands the module then fits in one command (at most 513 pages) whose pages
     * the DG's share of the DMA pool can hold: a larger one would wait for pages for ever. */
    bdev->optimal_io_boundary = qorin_dma_dg_command_blocks[dg->dg_id];
    bdev->split_on_optimal_io_boundary = true;
    bdev->module = &qorin_if;
    bdev->fn_table = &qorin_disk_fn_table;
    bdev->ctxt = vd;
    qorin_vd_uuid(vd->serial, &bdev->uuid);

    char uuid[SPDK_UUID_STRING_LEN];
    spdk_uuid_fmt_lower(uuid, sizeof(uuid), &bdev->uuid);
    /* The address of vd is the key of the I/O device, so both unregister calls pass the same
       pointer. The device has to exist before the bdev does, because channels may be requested
       during registration. */
    spdk_io_device_register(vd, qorin_create_bdev_channel_cb, qorin_destroy_bdev_channel_cb,
                            sizeof(struct qorin_bdev_channel), bdev->name);
    /* Set ahead of the call, so code that runs during registration already sees the VD as
       registered; a failure takes it back. */
    vd->registered = true;
    int rc = spdk_bdev_register(bdev);
    if (rc != 0) {
        vd->registered = false;
        QORIN_ERRLOG("[DG%d] VD%d: spdk_bdev_register failed: rc=%d\n", (int)dg->dg_id, (int)vd->vd_id, rc);
        /* No destruct follows a failed registration, so the device and the name are released here. */
        spdk_io_device_unregister(vd, NULL);
        free(bdev->name);
        bdev->name = NULL;
        return rc;
    }
    QORIN_NOTICELOG("[DG%d] VD%d is registered as bdev %s (%s)\n", (int)dg->dg_id, (int)vd->vd_id, bdev->name, uuid);
    return 0;
}

int unregister_vd(struct qorin_disk *vd)
{
    QORIN_NOTICELOG("[DG%d] unregister VD%d (%s)\n", (int)vd->dg->dg_id, (int)vd->vd_id, vd->bdev.name);
    vd->registered = false;
    /* Set before the call: SPDK may destruct the bdev, and zero the record, before it returns. */
    vd->unregistering = true;
    /* Zero means that the removal has begun, not that it is over; with no callback passed, the
       destruct marks its end. */
    int rc = spdk_bdev_unregister_by_name(vd->bdev.name, &qorin_if, NULL, NULL);
    if (rc != 0) {
        /* SPDK does not know the bdev: no destruct follows. */
        vd->unregistering = false;
        QORIN_ERRLOG("unregister_vd failed: %d", rc);
        return rc;
    }
    return 0;
}

int bdev_qorin_destruct(void *ctx)
{
    struct qorin_disk *vd = ctx;
    QORIN_INFOLOG("[DG%d/VD%d] destruct VD%d\n", (int)vd->dg->dg_id, (int)vd->vd_id, (int)vd->vd_id);
    spdk_io_device_unregister(vd, NULL);
    free(vd->bdev.name);
    /* The slot reads as empty until the next reload of its DG fills it again. */
    memset(vd, 0, sizeof(*vd));
    /* Zero tells SPDK that the destruction is complete; a positive value would announce a later
       completion. */
    return 0;
}

int bdev_qorin_dump_info_json(void *ctx, struct spdk_json_write_ctx *w)
{
    const struct qorin_disk *vd = ctx;
    const struct qorin_dg_cfg *dg = vd->dg;
    /* Adds a named member to an object the caller has already opened, with the group nested inside
       the drive. */
    spdk_json_write_name(w, "qorin_vd");
    spdk_json_write_object_begin(w);
    spdk_json_write_named_uint32(w, "vdid", vd->vd_id);
    spdk_json_write_name(w, "qorin_dg");
    spdk_json_write_object_begin(w);
    spdk_json_write_named_uint32(w, "dgid", dg->dg_id);
    spdk_json_write_named_string(w, "raid_mode", qorin_raid_mode_name(dg->raid_mode));
    spdk_json_write_named_uint32(w, "ctlr_id", (uint32_t)dg->ctlr_id);
    spdk_json_write_named_uint32(w, "ctlr_socket_idx", (uint32_t)dg->ctlr_socket_idx);
    spdk_json_write_named_string_fmt(w, "flags", "0x%x", dg->flags);
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
    return 0;
}

bool bdev_qorin_io_type_supported(void *ctx, enum spdk_bdev_io_type io_type)
{
    (void)ctx;
    /* The answer is the same for each VD, as ctx is not consulted. */
    switch (io_type) {
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_FLUSH:
        return true;
    default:
        return false;
    }
}

void *bdev_qorin_get_module_ctx(void *ctx)
{
    struct qorin_disk *vd = ctx;
    /* A slot zeroed by the destruct has a null module, so it yields NULL and not a stale record. */
    return vd != NULL && vd->bdev.module == &qorin_if ? vd : NULL;
}
