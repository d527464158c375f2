/* Bounded pool: a fixed-capacity, lock-free pool of 64-bit values, filled once at creation and
 * then taken n at a time and given back one at a time by any number of threads. Two builds share
 * this interface: qbpool_user (SPDK modules) and qbpool_kernel (kernel module). */
#ifndef QORIN_QBPOOL_H
#define QORIN_QBPOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QBPOOL_CACHE_LINE 64
/* A slot holding this holds nothing; such a value can never be kept in a pool. */
#define QBPOOL_EMPTY UINT64_MAX

struct qbpool_slot {
    uint64_t val;
} __attribute__((aligned(QBPOOL_CACHE_LINE)));

/* Takers, givers and the reservation count each own a cache line. */
struct qbpool {
    struct qbpool_slot *ring __attribute__((aligned(QBPOOL_CACHE_LINE)));
    uint32_t cons __attribute__((aligned(QBPOOL_CACHE_LINE)));
    uint32_t prod __attribute__((aligned(QBPOOL_CACHE_LINE)));
    int32_t free __attribute__((aligned(QBPOOL_CACHE_LINE)));
    uint32_t mask __attribute__((aligned(QBPOOL_CACHE_LINE)));
    uint32_t ent_nr;
};

/* Returns the next value to put in the pool; called once per entry with the same user_data. */
typedef uint64_t qbpool_init_fn(void *user_data);

/* node: NUMA node of both allocations, -1 for any. Null for 0 entries, too many entries or no
 * memory. */
struct qbpool *qbpool_create_node(uint32_t entries, qbpool_init_fn *init_fn, void *user_data, int node);
/* Takes n values into out: 0 with all n written, or -12 with none taken. */
int qbpool_alloc_multi(struct qbpool *pool, uint32_t n, uint64_t *out);
/* Gives back one value that was taken; returns the ring index that received it. */
uint32_t qbpool_free(struct qbpool *pool, uint64_t value);
/* Frees the pool if every value is back; otherwise logs and keeps it. */
void qbpool_destroy(struct qbpool *pool);

/* Ring slots for entries values when the ring is `factor` (a power of two) times larger, rounded
 * up to a power of two; 0 when that exceeds 2^31 slots, where the 32-bit tickets stop mapping
 * onto the ring. */
static inline uint32_t qbpool_ring_slots(uint32_t entries, uint32_t factor)
{
    uint64_t slots = (uint64_t)entries * factor;
    uint64_t size = 1;
    while (size < slots)
        size <<= 1;
    return size > (1ull << 31) ? 0 : (uint32_t)size;
}

/* A spin for a slot counts its tries with qbpool_wait_count and logs when qbpool_wait_logs says so:
 * at 1,024 tries and then at each doubling, so that a wait that never ends (a peer that stalls for
 * good holding its ticket) writes a few dozen lines, not one every 1,024 tries. The count stops at
 * its largest value, after which nothing more is logged. */
#define QBPOOL_WAIT_LOG_FIRST 1024u

static inline uint32_t qbpool_wait_count(uint32_t waited) { return waited == UINT32_MAX ? waited : waited + 1; }

static inline int qbpool_wait_logs(uint32_t waited)
{
    return waited >= QBPOOL_WAIT_LOG_FIRST && (waited & (waited - 1)) == 0;
}

#ifdef __cplusplus
}
#endif

#endif
