/* Stand-in: the subset of SPDK's block-device module API that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_BDEV_MODULE_H
#define QORIN_SIM_SPDK_BDEV_MODULE_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "spdk/bdev.h"
#include "spdk/queue.h"
#include "spdk/uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_thread;

enum spdk_bdev_io_status {
    SPDK_BDEV_IO_STATUS_AIO_ERROR = -8,
    SPDK_BDEV_IO_STATUS_ABORTED = -7,
    SPDK_BDEV_IO_STATUS_FIRST_FUSED_FAILED = -6,
    SPDK_BDEV_IO_STATUS_MISCOMPARE = -5,
    SPDK_BDEV_IO_STATUS_NOMEM = -4,
    SPDK_BDEV_IO_STATUS_SCSI_ERROR = -3,
    SPDK_BDEV_IO_STATUS_NVME_ERROR = -2,
    SPDK_BDEV_IO_STATUS_FAILED = -1,
    SPDK_BDEV_IO_STATUS_PENDING = 0,
    SPDK_BDEV_IO_STATUS_SUCCESS = 1,
};

/* A bdev module: its hooks into the bdev subsystem's start, stop and examination of new bdevs. */
struct spdk_bdev_module {
    int (*module_init)(void);
    void (*init_complete)(void);
    void (*fini_start)(void);
    void (*module_fini)(void);
    int (*config_json)(struct spdk_json_write_ctx *w);
    const char *name;
    int (*get_ctx_size)(void);
    void (*examine_config)(struct spdk_bdev *bdev);
    void (*examine_disk)(struct spdk_bdev *bdev);
    bool async_init;
    bool async_fini;
    bool async_fini_start;
};

/* A bdev's functions, in SPDK's order of slots. */
struct spdk_bdev_fn_table {
    int (*destruct)(void *ctx);
    void (*submit_request)(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io);
    bool (*io_type_supported)(void *ctx, enum spdk_bdev_io_type io_type);
    struct spdk_io_channel *(*get_io_channel)(void *ctx);
    int (*dump_info_json)(void *ctx, struct spdk_json_write_ctx *w);
    void (*write_config_json)(struct spdk_bdev *bdev, struct spdk_json_write_ctx *w);
    uint64_t (*get_spin_time)(struct spdk_io_channel *ch);
    void *(*get_module_ctx)(void *ctx);
    void (*dump_device_stat_json)(void *ctx, struct spdk_json_write_ctx *w);
    void (*reset_device_stat)(void *ctx);
};

/* A block device as its module describes it. */
struct spdk_bdev {
    void *ctxt;
    char *name;
    char *product_name;
    uint32_t blocklen;
    uint32_t phys_blocklen;
    uint64_t blockcnt;
    int write_cache;
    uint32_t optimal_io_boundary;
    uint32_t max_segment_size;
    /* Data buffers aligned to 2^required_alignment bytes. */
    uint8_t required_alignment;
    bool split_on_optimal_io_boundary;
    uint32_t write_unit_size;
    struct spdk_uuid uuid;
    uint32_t md_len;
    bool md_interleave;
    struct spdk_bdev_module *module;
    const struct spdk_bdev_fn_table *fn_table;
};

/* One I/O; driver_ctx holds the module's per-I/O context of get_ctx_size() bytes. */
struct spdk_bdev_io {
    struct spdk_bdev *bdev;
    uint8_t type;
    struct iovec iov;
    union {
        struct {
            struct iovec *iovs;
            int iovcnt;
            void *md_buf;
            uint64_t num_blocks;
            uint64_t offset_blocks;
        } bdev;
    } u;
    struct {
        int8_t status;
        union {
            struct {
                uint32_t cdw0;
                uint8_t sct;
                uint8_t sc;
            } nvme;
        } error;
    } internal;
    uint8_t driver_ctx[0] __attribute__((aligned(8)));
};

typedef void (*spdk_bdev_unregister_cb)(void *cb_arg, int rc);
typedef void (*spdk_bdev_io_get_buf_cb)(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io, bool success);

/* 0, -EEXIST when the name or UUID is taken, -EINVAL for a bdev without name or block length.
 * Every module's examine follows, on this thread. */
int spdk_bdev_register(struct spdk_bdev *bdev);
/* Sends the remove event to every open descriptor; once the last is closed destruct runs and then
 * cb_fn (cb_arg, 0) on this thread. */
void spdk_bdev_unregister(struct spdk_bdev *bdev, spdk_bdev_unregister_cb cb_fn, void *cb_arg);
/* As spdk_bdev_unregister; -ENODEV for an unknown name or a bdev of another module. */
int spdk_bdev_unregister_by_name(const char *bdev_name, struct spdk_bdev_module *module,
                                 spdk_bdev_unregister_cb cb_fn, void *cb_arg);
/* Ends an async_fini module's fini. */
void spdk_bdev_module_fini_done(void);
/* Ends one examine_config or examine_disk call. */
void spdk_bdev_module_examine_done(struct spdk_bdev_module *module);
/* 0, or -EPERM when another claim holds the bdev. A read-only desc becomes writable. */
int spdk_bdev_module_claim_bdev(struct spdk_bdev *bdev, struct spdk_bdev_desc *desc,
                                struct spdk_bdev_module *module);
void spdk_bdev_module_release_bdev(struct spdk_bdev *bdev);
void spdk_bdev_module_list_add(struct spdk_bdev_module *bdev_module);

/* cb runs with the I/O's data buffers (at once when it has suitably aligned ones, otherwise once a
 * buffer of len bytes is free); success false when len cannot be served. */
void spdk_bdev_io_get_buf(struct spdk_bdev_io *bdev_io, spdk_bdev_io_get_buf_cb cb, uint64_t len);
/* On the I/O's own thread. SPDK_BDEV_IO_STATUS_NOMEM keeps the I/O and submits it again later. */
void spdk_bdev_io_complete(struct spdk_bdev_io *bdev_io, enum spdk_bdev_io_status status);
/* Completes with an NVMe status, kept with the I/O: success for generic/success, aborted for
 * generic/aborted by request, otherwise SPDK_BDEV_IO_STATUS_NVME_ERROR. */
void spdk_bdev_io_complete_nvme_status(struct spdk_bdev_io *bdev_io, uint32_t cdw0, int sct, int sc);
struct spdk_thread *spdk_bdev_io_get_thread(struct spdk_bdev_io *bdev_io);

#define SPDK_BDEV_MODULE_REGISTER(name, module)                                  \
    static void __attribute__((constructor)) _spdk_bdev_module_register_##name(void) \
    {                                                                            \
        spdk_bdev_module_list_add(module);                                       \
    }

#ifdef __cplusplus
}
#endif

#endif
