/* The bounded pool as the SPDK modules run it: memory from the SPDK environment, messages through
 * SPDK's log, locked operations from the compiler. The ring is 16 times the entry count so givers
 * practically never wait for a slot. */
#include "kernel/qbpool.h"

#include <spdk/env.h>
#include <spdk/log.h>

#define RING_FACTOR 16
#define ENOMEM_RC (-12)

static inline void spin_pause(void) { __asm__ __volatile__("pause" ::: "memory"); }

/* Free values not yet reserved; a reading made negative by a losing reservation counts as 0. */
static uint32_t read_free(struct qbpool *pool)
{
    int32_t avail = __atomic_load_n(&pool->free, __ATOMIC_RELAXED);
    return avail < 0 ? 0 : (uint32_t)avail;
}

struct qbpool *qbpool_create_node(uint32_t entries, qbpool_init_fn *init_fn, void *user_data, int node)
{
    uint32_t slots = qbpool_ring_slots(entries, RING_FACTOR);
    if (entries == 0 || slots == 0)
        return NULL;
    struct qbpool *pool = spdk_zmalloc(sizeof(*pool), QBPOOL_CACHE_LINE, NULL, node, SPDK_MALLOC_DMA);
    if (!pool)
        return NULL;
    pool->ring = spdk_zmalloc((size_t)slots * sizeof(struct qbpool_slot), QBPOOL_CACHE_LINE, NULL, node,
                              SPDK_MALLOC_DMA);
    if (!pool->ring) {
        spdk_free(pool);
        return NULL;
    }
    for (uint32_t i = 0; i < slots; i++)
        pool->ring[i].val = i < entries ? init_fn(user_data) : QBPOOL_EMPTY;
    pool->cons = 0;
    pool->ent_nr = entries;
    pool->prod = entries;
    pool->free = (int32_t)entries;
    pool->mask = slots - 1;
    return pool;
}

void qbpool_destroy(struct qbpool *pool)
{
    if (!pool)
        return;
    if (read_free(pool) == pool->ent_nr) {
        spdk_free(pool->ring);
        spdk_free(pool);
        return;
    }
    SPDK_ERRLOG("%s: Pool still in use: free=%u, ent_nr=%u\n", __func__, read_free(pool), pool->ent_nr);
}

/* Takes the value of the next consumer ticket, waiting for a giver that holds the ticket but has
 * not stored yet. The slot is read by a locked add of 0 and emptied by an exchange: a taker that
 * stalls after its read while the ring is lapped must not leave the value for a second taker of
 * the same slot, which a plain clear would. */
static uint64_t qbpool_pop_val64(struct qbpool *pool, uint32_t mask)
{
    uint32_t ticket = __atomic_fetch_add(&pool->cons, 1, __ATOMIC_SEQ_CST);
    uint64_t *slot = &pool->ring[ticket & mask].val;
    uint32_t waited = 0;
    for (;;) {
        if (__atomic_fetch_add(slot, 0, __ATOMIC_SEQ_CST) != QBPOOL_EMPTY) {
            uint64_t val = __atomic_exchange_n(slot, QBPOOL_EMPTY, __ATOMIC_SEQ_CST);
            if (val != QBPOOL_EMPTY)
                return val;
        }
        waited = qbpool_wait_count(waited);
        if (qbpool_wait_logs(waited))
            SPDK_NOTICELOG("%s: Waited %u cycles for val\n", __func__, waited);
        spin_pause();
    }
}

int qbpool_alloc_multi(struct qbpool *pool, uint32_t n, uint64_t *out)
{
    if (read_free(pool) < n)
        return ENOMEM_RC;
    if (__atomic_sub_fetch(&pool->free, (int32_t)n, __ATOMIC_SEQ_CST) < 0) {
        __atomic_add_fetch(&pool->free, (int32_t)n, __ATOMIC_SEQ_CST);
        return ENOMEM_RC;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t mask = __atomic_load_n(&pool->mask, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < n; i++)
        out[i] = qbpool_pop_val64(pool, mask);
    return 0;
}

/* Fills the slot of the next producer ticket, waiting for the taker of the previous pass over the
 * ring to clear it. */
static uint32_t qbpool_push_val64(struct qbpool *pool, uint64_t value)
{
    uint32_t ticket = __atomic_fetch_add(&pool->prod, 1, __ATOMIC_SEQ_CST);
    uint32_t index = ticket & pool->mask;
    uint32_t waited = 0;
    for (;;) {
        uint64_t expected = QBPOOL_EMPTY;
        struct qbpool_slot *ring = __atomic_load_n(&pool->ring, __ATOMIC_RELAXED);
        if (__atomic_compare_exchange_n(&ring[index].val, &expected, value, 0, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return index;
        waited = qbpool_wait_count(waited);
        if (qbpool_wait_logs(waited))
            SPDK_NOTICELOG("%s: Waited %u cycles\n", __func__, waited);
        spin_pause();
    }
}

uint32_t qbpool_free(struct qbpool *pool, uint64_t value)
{
    uint32_t index = qbpool_push_val64(pool, value);
    /* The value must be in its slot before free counts it. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_add_fetch(&pool->free, 1, __ATOMIC_SEQ_CST);
    return index;
}
