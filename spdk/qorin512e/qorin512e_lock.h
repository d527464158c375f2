/* The LBA range lock of one 512-byte emulating device: writes lock the base blocks they touch, one
 * queue per slot of the table, served first in first out, with no mutex, allocation or system call.
 * A slot's queue is its holder (named in the slot) followed by the waiters, each named in the
 * waiting slot of the one before it. */
#ifndef QORIN512E_LOCK_H
#define QORIN512E_LOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "kernel/qbpool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_bdev_io;
struct spdk_io_channel;
struct qorin512e_node;

#define QORIN512E_LOCK_SLOTS (1u << 22)      /* base blocks 16 GiB apart share a slot */
#define QORIN512E_LOCK_HASH_MASK 0x3FFFFFu
#define QORIN512E_LOCK_CTXS 4096u
#define QORIN512E_MAX_BASE_BLOCKS 512u       /* base blocks of one I/O, and waiting slots per context */

/* Bits of a slot or waiting slot; bits 63..32 name the slot concerned, in every value but empty. */
#define QORIN512E_LOCK_FREE 0x80000000ull    /* free (slot) or end of queue (waiting slot) */
#define QORIN512E_LOCK_EMPTY 0x40000000ull   /* a waiting slot of nobody */
/* The element of the slot itself in the queue-check message. */
#define QORIN512E_LOCK_SLOT_ELEM 0x3FFFFFFFull

static inline uint64_t qorin512e_lock_free_val(uint32_t h) { return (uint64_t)h << 32 | QORIN512E_LOCK_FREE; }
/* Block j of context c, for slot h: a slot's holder or a waiting slot's successor. */
static inline uint64_t qorin512e_lock_elem(uint32_t h, uint32_t j, uint32_t c)
{
    return (uint64_t)h << 32 | (uint64_t)j << 16 | c;
}
static inline uint32_t qorin512e_lock_val_hash(uint64_t v) { return (uint32_t)(v >> 32); }
static inline uint32_t qorin512e_lock_val_block(uint64_t v) { return (uint32_t)(v >> 16) & 0x3FFFu; }
static inline uint32_t qorin512e_lock_val_ctx(uint64_t v) { return (uint32_t)v & 0xFFFFu; }

/* Run always on the write's channel thread. */
struct qorin512e_lock_ctx {
    uint32_t id;
    struct qorin512e_node *node;
    struct spdk_io_channel *ch;
    uint32_t start;   /* slot of the first base block */
    uint32_t count;   /* base blocks to lock */
    uint32_t locked;  /* blocks held, or the last one queued for */
    void (*cb)(void *cb_arg);
    void *cb_arg;     /* the emulated I/O */
};

struct qorin512e_lock_table {
    uint64_t hash[QORIN512E_LOCK_SLOTS];
    uint64_t wait[QORIN512E_LOCK_CTXS][QORIN512E_MAX_BASE_BLOCKS];
    struct qorin512e_lock_ctx ctxs[QORIN512E_LOCK_CTXS];
    struct qbpool *pool;  /* addresses of ctxs, in context order */
};

enum qorin512e_lock_walk_result { QORIN512E_LOCK_QUEUED, QORIN512E_LOCK_RETRY };

/* The lock's steps on the table alone, without SPDK. claim takes ctx's blocks from `locked` on,
 * in ascending order: true once every block is held, false when ctx queued behind another write,
 * whose release hands the slot over. release frees or hands over every block that ctx claimed;
 * handover(next, arg) is called for each waiter that now holds its slot. */
bool qorin512e_lock_claim(struct qorin512e_lock_table *t, struct qorin512e_lock_ctx *ctx);
void qorin512e_lock_release(struct qorin512e_lock_table *t, struct qorin512e_lock_ctx *ctx,
                            void (*handover)(struct qorin512e_lock_ctx *next, void *arg), void *arg);
/* Appends element g to the queue of slot h, whose holder was read from the slot as `holder`:
 * QUEUED, or RETRY when the queue changed meanwhile and the slot must be read again. */
enum qorin512e_lock_walk_result qorin512e_lock_walk(struct qorin512e_lock_table *t, uint32_t h, uint64_t holder,
                                                    uint64_t g);
/* Every slot free, every waiting slot empty, each context's id set. */
void qorin512e_lock_table_init(struct qorin512e_lock_table *t);

/* Sets up the table of a node; the pool of lock contexts, or null. */
struct qbpool *bdev_qorin512e_lock_init(struct qorin512e_node *node);
void bdev_qorin512e_lock_finish(struct qorin512e_node *node);
/* Locks the base range of a write whose context (lk_ctx, base_offset, base_num, ch) is filled;
 * cb(bdev_io) runs once every block is held: within the call, or later by a message to the
 * write's channel thread. */
void qorin512e_lock_lba_range(struct spdk_bdev_io *bdev_io, void (*cb)(void *bdev_io));
/* Releases the blocks of lk_ctx, handing each to its next waiter. */
void qorin512e_unlock_lba_range(struct qorin512e_lock_ctx *lk_ctx);

#ifdef __cplusplus
}
#endif

#endif
