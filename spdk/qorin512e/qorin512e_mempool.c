/* The bounce-buffer pool: a 256 MiB DMA area cut into 4 KiB buffers, their addresses kept in a
 * bounded pool. */
#include "spdk/qorin512e/qorin512e_mempool.h"

#include "kernel/qbpool.h"

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include <spdk/env.h>

/* Start of the DMA area, kept so that it can be freed; null until qorin512e_mempool_init has
   succeeded. */
void *qorin512e_mempool_va;
static struct qbpool *qorin512e_mempool;

/* The iovec arrays: the small ones first, then the large ones, in one area. */
static struct iovec *g_iovs_area;
static struct qbpool *g_iovs_small;
static struct qbpool *g_iovs_large;
/* Also the offset, in iovecs, at which the large arrays begin in g_iovs_area. */
#define IOVS_SMALL_ENTRIES ((size_t)QORIN512E_IOVS_SMALL * QORIN512E_IOVS_SMALL_ARRAYS)
#define IOVS_LARGE_ENTRIES ((size_t)QORIN512E_MEMPOOL_MAX_TAKE * QORIN512E_IOVS_LARGE_ARRAYS)

/* Where the next array starts, and the number of iovecs in each array of that size. */
struct iovs_cursor {
    struct iovec *next;
    size_t stride;
};

/* Called by the pool's creation for each entry: returns the current array and steps on by its
   length, so arrays of stride s start at entries 0, s, 2s and so on. */
static uint64_t next_iovs(void *user_data)
{
    struct iovs_cursor *cursor = user_data;
    struct iovec *iovs = cursor->next;
    cursor->next += cursor->stride;
    return (uint64_t)(uintptr_t)iovs;
}

/* Also undoes an iovs_init that failed halfway, hence the null checks and the resetting of the
   pointers. */
static void iovs_finish(void)
{
    if (g_iovs_small)
        qbpool_destroy(g_iovs_small);
    if (g_iovs_large)
        qbpool_destroy(g_iovs_large);
    free(g_iovs_area);
    g_iovs_small = NULL;
    g_iovs_large = NULL;
    g_iovs_area = NULL;
}

static int iovs_init(void)
{
    g_iovs_area = calloc(IOVS_SMALL_ENTRIES + IOVS_LARGE_ENTRIES, sizeof(struct iovec));
    if (!g_iovs_area)
        return -ENOMEM;
    struct iovs_cursor small = {g_iovs_area, QORIN512E_IOVS_SMALL};
    struct iovs_cursor large = {g_iovs_area + IOVS_SMALL_ENTRIES, QORIN512E_MEMPOOL_MAX_TAKE};
    g_iovs_small = qbpool_create_node(QORIN512E_IOVS_SMALL_ARRAYS, next_iovs, &small, -1);
    g_iovs_large = qbpool_create_node(QORIN512E_IOVS_LARGE_ARRAYS, next_iovs, &large, -1);
    if (!g_iovs_small || !g_iovs_large) {
        iovs_finish();
        return -ENOMEM;
    }
    return 0;
}

/* A small request falls back to a large array when the small ones run out. A large request cannot
   do the reverse, as a small array would be too short for it. Null means n is out of range or
   nothing is left. */
struct iovec *qorin512e_iovs_get(int n)
{
    uint64_t iovs;
    if (n < 1 || n > QORIN512E_MEMPOOL_MAX_TAKE)
        return NULL;
    if (n <= (int)QORIN512E_IOVS_SMALL && qbpool_alloc_multi(g_iovs_small, 1, &iovs) == 0)
        return (struct iovec *)(uintptr_t)iovs;
    if (qbpool_alloc_multi(g_iovs_large, 1, &iovs) == 0)
        return (struct iovec *)(uintptr_t)iovs;
    return NULL;
}

/* Takes the pointer exactly as qorin512e_iovs_get returned it. The first large array starts right
   at the boundary, so the comparison must be strict. */
void qorin512e_iovs_put(struct iovec *iovs)
{
    /* The address tells the array's size. */
    bool small = iovs < g_iovs_area + IOVS_SMALL_ENTRIES;
    qbpool_free(small ? g_iovs_small : g_iovs_large, (uint64_t)(uintptr_t)iovs);
}

/* Hands out the buffers in ascending order. */
static uint64_t __init_mempool(void *user_data)
{
    uintptr_t *cursor = user_data;
    uint64_t buf = *cursor;
    *cursor += QORIN512E_MEMPOOL_BUF_SIZE;
    return buf;
}

int qorin512e_mempool_init(void)
{
    /* Aligning the area to the buffer size aligns every buffer cut from it as well. */
    void *area = spdk_dma_malloc((size_t)QORIN512E_MEMPOOL_BUFS * QORIN512E_MEMPOOL_BUF_SIZE,
                                 QORIN512E_MEMPOOL_BUF_SIZE, NULL);
    if (!area)
        return -ENOMEM;
    uintptr_t cursor = (uintptr_t)area;
    struct qbpool *pool = qbpool_create_node(QORIN512E_MEMPOOL_BUFS, __init_mempool, &cursor, -1);
    if (!pool) {
        spdk_dma_free(area);
        return -ENOMEM;
    }
    if (iovs_init() != 0) {
        qbpool_destroy(pool);
        spdk_dma_free(area);
        return -ENOMEM;
    }
    /* The globals are set only once everything exists; each failure above frees what it had
       obtained and leaves them untouched. */
    qorin512e_mempool_va = area;
    qorin512e_mempool = pool;
    return 0;
}

int qorin512e_mempool_alloc(struct iovec *iovs, int n)
{
    uint64_t bufs[QORIN512E_MEMPOOL_MAX_TAKE];
    /* Bounds n by the size of bufs before the pool writes into it. */
    if (n < 0 || n > QORIN512E_MEMPOOL_MAX_TAKE)
        return -EINVAL;
    /* On a shortage the pool's error is passed on and iovs is left unwritten. */
    int rc = qbpool_alloc_multi(qorin512e_mempool, (uint32_t)n, bufs);
    if (rc != 0)
        return rc;
    for (int i = 0; i < n; i++) {
        iovs[i].iov_base = (void *)(uintptr_t)bufs[i];
        iovs[i].iov_len = QORIN512E_MEMPOOL_BUF_SIZE;
    }
    return 0;
}

/* Each iov_base must be the address that was handed out, which is why qorin512e_copy_sectors
   restores the iovec it shifts. */
void qorin512e_mempool_free(struct iovec *iovs, int n)
{
    for (int i = 0; i < n; i++)
        qbpool_free(qorin512e_mempool, (uint64_t)(uintptr_t)iovs[i].iov_base);
}

void qorin512e_mempool_finish(void)
{
    /* Every buffer and iovec array must be back before this call, since the memory behind them is
       freed here. */
    iovs_finish();
    if (qorin512e_mempool)
        qbpool_destroy(qorin512e_mempool);
    spdk_dma_free(qorin512e_mempool_va);
    qorin512e_mempool = NULL;
    qorin512e_mempool_va = NULL;
}
