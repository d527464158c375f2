/* The LBA range lock. Every change of a slot or waiting slot is a compare-and-swap, followed by a
 * full fence where another thread must see it before the next step; a thread that meets a queue in
 * transition reads the slot again. Ownership passes from holder to waiter directly, so no third
 * write can take a slot in between. */
#include "spdk/qorin512e/qorin512e_lock.h"

#include "spdk/qorin512e/bdev_qorin512e.h"
#include "spdk/qorin512e/qorin512e_bugcheck.h"
#include "spdk/qorin512e/qorin512e_io.h"

#include <stdlib.h>
#include <string.h>

#include <spdk/log.h>
#include <spdk/thread.h>

#define LOCK_NAME "__lock_lba"
#define UNLOCK_NAME "__unlock_lba"

static inline uint64_t load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline bool cas(uint64_t *p, uint64_t *expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
static inline void full_fence(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void spin_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#endif
}

/* A queue element that names another slot than the queue's: the table is corrupt. */
static void __attribute__((noreturn)) queue_check_failed(uint64_t elem, uint64_t read, uint32_t h, uint64_t owner)
{
    SPDK_ERRLOG("%lx's next pending %lx's hash %lx != %x (owner %lx)\n", elem, read, read >> 32, h, owner);
    abort();
}

static void check_elem(uint64_t v, const char *name)
{
    if (qorin512e_lock_val_ctx(v) >= QORIN512E_LOCK_CTXS || qorin512e_lock_val_block(v) >= QORIN512E_MAX_BASE_BLOCKS)
        QORIN512E_BUGCHECK_AS(name);
}

/* A waiting slot that is empty (its owner leaving), or an end of queue lost to another waiter,
 * sends the caller back to the slot. A link to another slot means the walk went stale: the element
 * it followed left the queue and its context was taken by another write meanwhile, which the slot,
 * changed since, shows; only with the slot unchanged is the queue corrupt. */
enum qorin512e_lock_walk_result qorin512e_lock_walk(struct qorin512e_lock_table *t, uint32_t h, uint64_t holder,
                                                    uint64_t g)
{
    uint64_t elem = holder;
    for (;;) {
        uint64_t *w = &t->wait[qorin512e_lock_val_ctx(elem)][qorin512e_lock_val_block(elem)];
        uint64_t v = load(w);
        if (v & QORIN512E_LOCK_EMPTY)
            return QORIN512E_LOCK_RETRY;
        if (qorin512e_lock_val_hash(v) != h) {
            uint64_t owner = load(&t->hash[h]);
            if (owner != holder)
                return QORIN512E_LOCK_RETRY;
            queue_check_failed(elem, v, h, owner);
        }
        if (v & QORIN512E_LOCK_FREE)
            return cas(w, &v, g) ? QORIN512E_LOCK_QUEUED : QORIN512E_LOCK_RETRY;
        check_elem(v, LOCK_NAME);
        elem = v;
    }
}

bool qorin512e_lock_claim(struct qorin512e_lock_table *t, struct qorin512e_lock_ctx *ctx)
{
    while (ctx->locked < ctx->count) {
        uint32_t j = ctx->locked;
        ctx->locked = j + 1;
        uint32_t h = (ctx->start + j) & QORIN512E_LOCK_HASH_MASK;
        uint64_t g = qorin512e_lock_elem(h, j, ctx->id);

        uint64_t *own = &t->wait[ctx->id][j];
        uint64_t expected = QORIN512E_LOCK_EMPTY;
        if (!cas(own, &expected, qorin512e_lock_free_val(h)) || !(load(own) & QORIN512E_LOCK_FREE))
            QORIN512E_BUGCHECK_AS(LOCK_NAME);
        full_fence();

        for (;;) {
            uint64_t s = load(&t->hash[h]);
            if (s & QORIN512E_LOCK_FREE) {
                if (cas(&t->hash[h], &s, g))
                    break;
                continue;
            }
            if (s & QORIN512E_LOCK_EMPTY) {
                spin_pause();
                continue;
            }
            if (qorin512e_lock_val_hash(s) != h)
                queue_check_failed((uint64_t)h << 32 | QORIN512E_LOCK_SLOT_ELEM, s, h, load(&t->hash[h]));
            check_elem(s, LOCK_NAME);
            if (qorin512e_lock_walk(t, h, s, g) == QORIN512E_LOCK_QUEUED)
                return false;
            spin_pause();
        }
    }
    return true;
}

void qorin512e_lock_release(struct qorin512e_lock_table *t, struct qorin512e_lock_ctx *ctx,
                            void (*handover)(struct qorin512e_lock_ctx *next, void *arg), void *arg)
{
    for (uint32_t i = 0; i < ctx->locked; i++) {
        if (ctx->id >= QORIN512E_LOCK_CTXS)
            QORIN512E_BUGCHECK_AS(UNLOCK_NAME);
        uint32_t h = (ctx->start + i) & QORIN512E_LOCK_HASH_MASK;
        uint64_t held = qorin512e_lock_elem(h, i, ctx->id);
        if (load(&t->hash[h]) != held)
            QORIN512E_BUGCHECK_AS(UNLOCK_NAME);

        uint64_t *own = &t->wait[ctx->id][i];
        uint64_t w = load(own);
        uint64_t seen = w;
        uint64_t next;
        if (cas(own, &seen, QORIN512E_LOCK_EMPTY)) {
            if (w & QORIN512E_LOCK_FREE) {
                uint64_t expected = held;
                if (!cas(&t->hash[h], &expected, qorin512e_lock_free_val(h)))
                    QORIN512E_BUGCHECK_AS(UNLOCK_NAME);
                full_fence();
                continue;
            }
            next = w;
        } else {
            /* A waiter queued itself behind us meanwhile. */
            if (!(w & QORIN512E_LOCK_FREE) || (seen & (QORIN512E_LOCK_FREE | QORIN512E_LOCK_EMPTY)))
                QORIN512E_BUGCHECK_AS(UNLOCK_NAME);
            uint64_t expected = seen;
            if (!cas(own, &expected, QORIN512E_LOCK_EMPTY))
                QORIN512E_BUGCHECK_AS(UNLOCK_NAME);
            full_fence();
            next = seen;
        }
        check_elem(next, UNLOCK_NAME);
        uint64_t expected = held;
        if (!cas(&t->hash[h], &expected, qorin512e_lock_elem(h, qorin512e_lock_val_block(next),
                                                            qorin512e_lock_val_ctx(next))))
            QORIN512E_BUGCHECK_AS(UNLOCK_NAME);
        full_fence();
        handover(&t->ctxs[qorin512e_lock_val_ctx(next)], arg);
    }
}

void qorin512e_lock_table_init(struct qorin512e_lock_table *t)
{
    for (uint32_t h = 0; h < QORIN512E_LOCK_SLOTS; h++)
        t->hash[h] = qorin512e_lock_free_val(h);
    memset(t->ctxs, 0, sizeof(t->ctxs));
    for (uint32_t c = 0; c < QORIN512E_LOCK_CTXS; c++) {
        t->ctxs[c].id = c;
        for (uint32_t j = 0; j < QORIN512E_MAX_BASE_BLOCKS; j++)
            t->wait[c][j] = QORIN512E_LOCK_EMPTY;
    }
}

static uint64_t init_lock_ctx(void *user_data)
{
    struct qorin512e_lock_ctx **cursor = user_data;
    return (uint64_t)(uintptr_t)(*cursor)++;
}

struct qbpool *bdev_qorin512e_lock_init(struct qorin512e_node *node)
{
    struct qorin512e_lock_table *t = &node->lock;
    qorin512e_lock_table_init(t);
    struct qorin512e_lock_ctx *cursor = t->ctxs;
    t->pool = qbpool_create_node(QORIN512E_LOCK_CTXS, init_lock_ctx, &cursor, -1);
    return t->pool;
}

void bdev_qorin512e_lock_finish(struct qorin512e_node *node)
{
    if (node->lock.pool)
        qbpool_destroy(node->lock.pool);
    node->lock.pool = NULL;
}

static void __lock_lba_range(void *arg)
{
    struct qorin512e_lock_ctx *ctx = arg;
    if (qorin512e_lock_claim(&ctx->node->lock, ctx))
        ctx->cb(ctx->cb_arg);
}

void qorin512e_lock_lba_range(struct spdk_bdev_io *bdev_io, void (*cb)(void *bdev_io))
{
    struct qorin512e_io *io = (struct qorin512e_io *)bdev_io->driver_ctx;
    struct qorin512e_lock_ctx *ctx = io->lk_ctx;
    ctx->node = spdk_io_channel_get_io_device(io->ch);
    ctx->ch = io->ch;
    ctx->start = (uint32_t)(io->base_offset & QORIN512E_LOCK_HASH_MASK);
    ctx->count = (uint32_t)io->base_num;
    ctx->locked = 0;
    ctx->cb = cb;
    ctx->cb_arg = bdev_io;
    __lock_lba_range(ctx);
}

/* The waiter goes on on its own write's thread. */
static void send_handover(struct qorin512e_lock_ctx *next, void *arg)
{
    (void)arg;
    int rc = spdk_thread_send_msg(spdk_io_channel_get_thread(next->ch), __lock_lba_range, next);
    if (rc != 0)
        SPDK_ERRLOG("qorin512e: lock hand-over to context %u not sent, rc=%d\n", next->id, rc);
}

void qorin512e_unlock_lba_range(struct qorin512e_lock_ctx *lk_ctx)
{
    qorin512e_lock_release(&lk_ctx->node->lock, lk_ctx, send_handover, NULL);
}
