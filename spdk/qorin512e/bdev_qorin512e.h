/* The 512-byte emulation module: a virtual bdev of 512-byte blocks over a base bdev of 4,096-byte
 * blocks, eight to each base block. The module's lists are touched only on the one SPDK thread that
 * serves JSON-RPC and the bdev-module callbacks. */
#ifndef BDEV_QORIN512E_H
#define BDEV_QORIN512E_H

#include <stdint.h>

#include <spdk/bdev_module.h>
#include <spdk/queue.h>

#include "spdk/qorin512e/qorin512e_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN512E_BLOCK_SIZE 512u
#define QORIN512E_BASE_BLOCK_SIZE 4096u
#define QORIN512E_BLOCKS_PER_BASE 8u
#define QORIN512E_MAX_SEGMENT_SIZE (2u << 20)

/* A standing creation request, from create until delete, also while its base is missing. */
struct bdev_names {
    char *base_bdev_name;
    char *bdev_name;
    TAILQ_ENTRY(bdev_names) link;
};

/* One registered emulating device; the SPDK bdev's context and its I/O device. */
struct qorin512e_node {
    struct spdk_bdev *base_bdev;
    struct spdk_bdev_desc *base_desc;
    struct spdk_bdev bdev;
    struct spdk_thread *thread;  /* where it was registered; the base descriptor closes there */
    struct qorin512e_lock_table lock;
    TAILQ_ENTRY(qorin512e_node) link;
};

/* The per-thread channel of a device: the base's channel on the same thread. */
struct qorin512e_channel {
    struct spdk_io_channel *base_ch;
};

extern struct spdk_bdev_module qorin512e_if;

/* 0 (registered, or deferred until the base arrives), -17 for a name in use, -12, or the
 * registration's error. */
int bdev_qorin512e_create(const char *base_bdev_name, const char *name);
/* cb_fn(cb_arg, rc) follows: 0 once the device is gone, or at once the refusal's error. */
void bdev_qorin512e_delete(const char *name, spdk_bdev_unregister_cb cb_fn, void *cb_arg);

/* The optimal I/O boundary in 512-byte blocks: eight times the base's, or 4,096 (512 base blocks)
 * when that is 0 or larger, so that the bdev layer's split keeps every read and write within the
 * 512 base blocks that one I/O's bounce buffers and lock context hold. */
static inline uint32_t qorin512e_optimal_io_boundary(uint32_t base_boundary)
{
    uint64_t b = (uint64_t)base_boundary * QORIN512E_BLOCKS_PER_BASE;
    uint64_t limit = (uint64_t)QORIN512E_MAX_BASE_BLOCKS * QORIN512E_BLOCKS_PER_BASE;
    return (uint32_t)(b >= 1 && b <= limit ? b : limit);
}

#ifdef __cplusplus
}
#endif

#endif
