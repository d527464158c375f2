/* Stand-in: the subset of SPDK's block-device API (the user side of bdevs) that Qorin's SPDK
 * modules use. */
#ifndef QORIN_SIM_SPDK_BDEV_H
#define QORIN_SIM_SPDK_BDEV_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "spdk/queue.h"
#include "spdk/uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_bdev;
struct spdk_bdev_desc;
struct spdk_bdev_io;
struct spdk_io_channel;
struct spdk_json_write_ctx;

enum spdk_bdev_io_type {
    SPDK_BDEV_IO_TYPE_INVALID = 0,
    SPDK_BDEV_IO_TYPE_READ,
    SPDK_BDEV_IO_TYPE_WRITE,
    SPDK_BDEV_IO_TYPE_UNMAP,
    SPDK_BDEV_IO_TYPE_FLUSH,
    SPDK_BDEV_IO_TYPE_RESET,
    SPDK_BDEV_IO_TYPE_NVME_ADMIN,
    SPDK_BDEV_IO_TYPE_NVME_IO,
    SPDK_BDEV_IO_TYPE_NVME_IO_MD,
    SPDK_BDEV_IO_TYPE_WRITE_ZEROES,
    SPDK_BDEV_IO_TYPE_ZCOPY,
    SPDK_BDEV_IO_TYPE_GET_ZONE_INFO,
    SPDK_BDEV_IO_TYPE_ZONE_MANAGEMENT,
    SPDK_BDEV_IO_TYPE_ZONE_APPEND,
    SPDK_BDEV_IO_TYPE_COMPARE,
    SPDK_BDEV_IO_TYPE_COMPARE_AND_WRITE,
    SPDK_BDEV_IO_TYPE_ABORT,
    SPDK_BDEV_IO_TYPE_SEEK_HOLE,
    SPDK_BDEV_IO_TYPE_SEEK_DATA,
    SPDK_BDEV_IO_TYPE_COPY,
    SPDK_BDEV_NUM_IO_TYPES
};

enum spdk_bdev_event_type {
    SPDK_BDEV_EVENT_REMOVE,
    SPDK_BDEV_EVENT_RESIZE,
    SPDK_BDEV_EVENT_MEDIA_MANAGEMENT,
};

typedef void (*spdk_bdev_event_cb_t)(enum spdk_bdev_event_type type, struct spdk_bdev *bdev, void *event_ctx);
typedef void (*spdk_bdev_io_completion_cb)(struct spdk_bdev_io *bdev_io, bool success, void *cb_arg);
typedef void (*spdk_bdev_io_wait_cb)(void *cb_arg);

/* What a submitter queues after -ENOMEM, to be called back once a bdev_io can be had. */
struct spdk_bdev_io_wait_entry {
    struct spdk_bdev *bdev;
    spdk_bdev_io_wait_cb cb_fn;
    void *cb_arg;
    TAILQ_ENTRY(spdk_bdev_io_wait_entry) link;
};

/* Opens the bdev of that name (or UUID alias) on the current thread: 0, -ENODEV when there is none
 * or it is being removed, -EPERM for writing to a bdev that a module claimed, -EINVAL without
 * event_cb. event_cb runs on this thread. */
int spdk_bdev_open_ext(const char *bdev_name, bool write, spdk_bdev_event_cb_t event_cb, void *event_ctx,
                       struct spdk_bdev_desc **desc);
/* On the thread that opened desc. */
void spdk_bdev_close(struct spdk_bdev_desc *desc);
struct spdk_bdev *spdk_bdev_desc_get_bdev(struct spdk_bdev_desc *desc);
struct spdk_io_channel *spdk_bdev_get_io_channel(struct spdk_bdev_desc *desc);

const char *spdk_bdev_get_name(const struct spdk_bdev *bdev);
uint32_t spdk_bdev_get_block_size(const struct spdk_bdev *bdev);
uint64_t spdk_bdev_get_num_blocks(const struct spdk_bdev *bdev);
uint32_t spdk_bdev_get_optimal_io_boundary(const struct spdk_bdev *bdev);
bool spdk_bdev_has_write_cache(const struct spdk_bdev *bdev);
const struct spdk_uuid *spdk_bdev_get_uuid(const struct spdk_bdev *bdev);

/* I/O on the channel's thread. 0 when submitted (cb follows, never within the call), -ENOMEM when
 * no bdev_io can be had (see spdk_bdev_queue_io_wait), -EINVAL for a range outside the bdev, -EBADF
 * for a change through a read-only descriptor. */
int spdk_bdev_read_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf, uint64_t offset_blocks,
                          uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_readv_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov, int iovcnt,
                           uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_write_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf, uint64_t offset_blocks,
                           uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_writev_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov, int iovcnt,
                            uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_unmap_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, uint64_t offset_blocks,
                           uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_flush_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, uint64_t offset_blocks,
                           uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);

/* Queues entry on ch's thread after a submission gave -ENOMEM; its callback runs when a bdev_io is
 * freed there. 0, or -EINVAL while a bdev_io could be had. */
int spdk_bdev_queue_io_wait(struct spdk_bdev *bdev, struct spdk_io_channel *ch, struct spdk_bdev_io_wait_entry *entry);
/* Gives back a completed bdev_io (its completion callback's duty). */
void spdk_bdev_free_io(struct spdk_bdev_io *bdev_io);

#ifdef __cplusplus
}
#endif

#endif
