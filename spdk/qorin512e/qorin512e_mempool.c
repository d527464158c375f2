/* The bounce-buffer pool: a 256 MiB DMA area cut into 4 KiB buffers, their addresses kept in a
 * bounded pool. */
#include "spdk/qorin512e/qorin512e_mempool.h"

#include "kernel/qbpool.h"

#include <errno.h>
#include <stdint.h>

#include <spdk/env.h>

void *qorin512e_mempool_va;
static struct qbpool *qorin512e_mempool;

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
    qorin512e_mempool_va = area;
    qorin512e_mempool = pool;
    return 0;
}

int qorin512e_mempool_alloc(struct iovec *iovs, int n)
{
    uint64_t bufs[QORIN512E_MEMPOOL_MAX_TAKE];
    if (n < 0 || n > QORIN512E_MEMPOOL_MAX_TAKE)
        return -EINVAL;
    int rc = qbpool_alloc_multi(qorin512e_mempool, (uint32_t)n, bufs);
    if (rc != 0)
        return rc;
    for (int i = 0; i < n; i++) {
        iovs[i].iov_base = (void *)(uintptr_t)bufs[i];
        iovs[i].iov_len = QORIN512E_MEMPOOL_BUF_SIZE;
    }
    return 0;
}

void qorin512e_mempool_free(struct iovec *iovs, int n)
{
    for (int i = 0; i < n; i++)
        qbpool_free(qorin512e_mempool, (uint64_t)(uintptr_t)iovs[i].iov_base);
}

void qorin512e_mempool_finish(void)
{
    if (qorin512e_mempool)
        qbpool_destroy(qorin512e_mempool);
    spdk_dma_free(qorin512e_mempool_va);
    qorin512e_mempool = NULL;
    qorin512e_mempool_va = NULL;
}
