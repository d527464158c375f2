/* Stand-in: the subset of SPDK's thread API (threads, messages, pollers, I/O devices and channels)
 * that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_THREAD_H
#define QORIN_SIM_SPDK_THREAD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_thread;
struct spdk_poller;
struct spdk_io_channel;
struct spdk_io_channel_iter;

enum spdk_thread_poller_rc {
    SPDK_POLLER_IDLE,
    SPDK_POLLER_BUSY,
};

typedef void (*spdk_msg_fn)(void *ctx);
/* SPDK_POLLER_BUSY when the call did work, SPDK_POLLER_IDLE otherwise. */
typedef int (*spdk_poller_fn)(void *ctx);
typedef int (*spdk_io_channel_create_cb)(void *io_device, void *ctx_buf);
typedef void (*spdk_io_channel_destroy_cb)(void *io_device, void *ctx_buf);
typedef void (*spdk_io_device_unregister_cb)(void *io_device);
typedef void (*spdk_channel_msg)(struct spdk_io_channel_iter *i);
typedef void (*spdk_channel_for_each_cpl)(struct spdk_io_channel_iter *i, int status);

/* The SPDK thread the caller runs on, or null off SPDK threads. */
struct spdk_thread *spdk_get_thread(void);
uint64_t spdk_thread_get_id(const struct spdk_thread *thread);
const char *spdk_thread_get_name(const struct spdk_thread *thread);
/* Queues fn(ctx) to run on thread, in order with the thread's other messages: 0, -ENOMEM when no
 * message can be had, -EIO when the thread has exited. */
int spdk_thread_send_msg(const struct spdk_thread *thread, spdk_msg_fn fn, void *ctx);

/* A poller of the current thread: every iteration (period 0) or once per period. */
struct spdk_poller *spdk_poller_register(spdk_poller_fn fn, void *arg, uint64_t period_microseconds);
struct spdk_poller *spdk_poller_register_named(spdk_poller_fn fn, void *arg, uint64_t period_microseconds,
                                               const char *name);
/* Stops *ppoller (on its own thread, also from inside its function) and clears *ppoller. */
void spdk_poller_unregister(struct spdk_poller **ppoller);

void spdk_io_device_register(void *io_device, spdk_io_channel_create_cb create_cb,
                             spdk_io_channel_destroy_cb destroy_cb, uint32_t ctx_size, const char *name);
/* The callback runs on the calling thread once the device's last channel is gone. */
void spdk_io_device_unregister(void *io_device, spdk_io_device_unregister_cb unregister_cb);
/* The current thread's channel of io_device (one per device and thread, reference-counted), or null. */
struct spdk_io_channel *spdk_get_io_channel(void *io_device);
/* Drops a reference; the last one destroys the channel later, on its thread. */
void spdk_put_io_channel(struct spdk_io_channel *ch);
/* The size of a channel's own record; the channel's context follows it. */
#define SPDK_IO_CHANNEL_STRUCT_SIZE 96
static inline void *spdk_io_channel_get_ctx(struct spdk_io_channel *ch)
{
    return (uint8_t *)ch + SPDK_IO_CHANNEL_STRUCT_SIZE;
}
struct spdk_io_channel *spdk_io_channel_from_ctx(void *ctx);
struct spdk_thread *spdk_io_channel_get_thread(struct spdk_io_channel *ch);
void *spdk_io_channel_get_io_device(struct spdk_io_channel *ch);

/* Calls fn on each channel of io_device, on the channel's thread, one after the other; each step
 * ends with spdk_for_each_channel_continue. cpl runs on the calling thread at the end, with the
 * first non-zero status given to continue, or 0. */
void spdk_for_each_channel(void *io_device, spdk_channel_msg fn, void *ctx, spdk_channel_for_each_cpl cpl);
void spdk_for_each_channel_continue(struct spdk_io_channel_iter *i, int status);
void *spdk_io_channel_iter_get_io_device(struct spdk_io_channel_iter *i);
struct spdk_io_channel *spdk_io_channel_iter_get_channel(struct spdk_io_channel_iter *i);
void *spdk_io_channel_iter_get_ctx(struct spdk_io_channel_iter *i);

#ifdef __cplusplus
}
#endif

#endif
