/* The bounded pool as the kernel module runs it: memory and atomics through the module's glue, a
 * ring twice the entry count, and interrupts and preemption off around each slot access so a
 * ticket holder is never stalled while peers spin on its slot. */
#include "kernel/kernel_defs.h"
#include "kernel/kernel_glue.h"
#include "kernel/qbpool.h"

#define RING_FACTOR 2

static uint32_t read_free(struct qbpool *pool)
{
    int32_t avail = qorin_atomic_read_s32(&pool->free);
    return avail < 0 ? 0 : (uint32_t)avail;
}

static inline void spin_pause(void) { __asm__ __volatile__("pause" ::: "memory"); }

QORIN_KERNEL_EXPORT struct qbpool *qbpool_create_node(uint32_t entries, qbpool_init_fn *init_fn, void *user_data,
                                                      int node)
{
    uint32_t slots = qbpool_ring_slots(entries, RING_FACTOR);
    if (entries == 0 || slots == 0)
        return NULL;
    struct qbpool *pool = qorin_kmalloc_node(sizeof(*pool), node);
    if (!pool)
        return NULL;
    pool->ring = qorin_vmalloc_node((uint64_t)slots * sizeof(struct qbpool_slot), node);
    if (!pool->ring) {
        qorin_kfree(pool);
        return NULL;
    }
    for (uint32_t i = 0; i < slots; i++)
        qorin_atomic_set_u64(&pool->ring[i].val, i < entries ? init_fn(user_data) : QBPOOL_EMPTY);
    qorin_atomic_set_u32(&pool->cons, 0);
    qorin_atomic_set_u32(&pool->prod, entries);
    qorin_atomic_set_s32(&pool->free, (int32_t)entries);
    pool->mask = slots - 1;
    pool->ent_nr = entries;
    return pool;
}

QORIN_KERNEL_EXPORT void qbpool_destroy(struct qbpool *pool)
{
    if (!pool)
        return;
    if (read_free(pool) == pool->ent_nr) {
        qorin_vfree(pool->ring);
        qorin_kfree(pool);
        return;
    }
    qorin_pr_err("%s: Pool still in use: free=%u, ent_nr=%u\n", __func__, read_free(pool), pool->ent_nr);
}

/* Takes the value of the next consumer ticket, waiting for a giver that holds the ticket but has
 * not stored yet. The slot is emptied by compare-and-swap from the value read: a taker delayed
 * after its read while the ring is lapped (an NMI, a preempted virtual CPU) must not leave the
 * value for a second taker of the same slot, which a plain clear would. */
static uint64_t qbpool_pop_val64(struct qbpool *pool, uint32_t mask)
{
    uint64_t flags;
    qorin_irq_save(&flags);
    qorin_preempt_disable();
    uint32_t ticket = qorin_atomic_inc_return_u32(&pool->cons) - 1;
    uint64_t *slot = &pool->ring[ticket & mask].val;
    uint64_t val;
    uint32_t waited = 0;
    for (;;) {
        val = qorin_atomic_read_u64(slot);
        if (val != QBPOOL_EMPTY && qorin_atomic_cmpxchg_u64(slot, val, QBPOOL_EMPTY))
            break;
        waited = qbpool_wait_count(waited);
        if (qbpool_wait_logs(waited))
            qorin_pr_info("%s: Waited %u cycles for val\n", __func__, waited);
        spin_pause();
    }
    qorin_irq_restore(&flags);
    qorin_preempt_enable();
    return val;
}

QORIN_KERNEL_EXPORT int qbpool_alloc_multi(struct qbpool *pool, uint32_t n, uint64_t *out)
{
    if (n > read_free(pool))
        return -QORIN_ENOMEM;
    if (!qorin_atomic_sub_test(&pool->free, (int32_t)n))
        return -QORIN_ENOMEM;
    qorin_full_fence();
    uint32_t mask = pool->mask;
    for (uint32_t i = 0; i < n; i++)
        out[i] = qbpool_pop_val64(pool, mask);
    return 0;
}

/* Fills the slot of the next producer ticket, waiting for the taker of the previous pass over the
 * ring to clear it. */
static uint32_t qbpool_push_val64(struct qbpool *pool, uint64_t value)
{
    uint64_t flags;
    qorin_irq_save(&flags);
    qorin_preempt_disable();
    uint32_t index = (qorin_atomic_inc_return_u32(&pool->prod) - 1) & pool->mask;
    uint32_t waited = 0;
    while (!qorin_atomic_cmpxchg_u64(&pool->ring[index].val, QBPOOL_EMPTY, value)) {
        waited = qbpool_wait_count(waited);
        if (qbpool_wait_logs(waited))
            qorin_pr_info("%s: Waited %u cycles\n", __func__, waited);
        spin_pause();
    }
    qorin_irq_restore(&flags);
    qorin_preempt_enable();
    return index;
}

QORIN_KERNEL_EXPORT uint32_t qbpool_free(struct qbpool *pool, uint64_t value)
{
    uint32_t index = qbpool_push_val64(pool, value);
    /* The value must be in its slot before free counts it. */
    qorin_store_fence();
    qorin_atomic_inc_s32(&pool->free);
    return index;
}
