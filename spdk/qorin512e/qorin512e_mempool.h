/* The 512-byte emulation module's bounce buffers: one module-wide pool of 65,536 DMA buffers of
 * 4,096 bytes, taken many at once as iovecs and given back one by one, without a lock. */
#ifndef QORIN512E_MEMPOOL_H
#define QORIN512E_MEMPOOL_H

#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN512E_MEMPOOL_BUFS 65536u
#define QORIN512E_MEMPOOL_BUF_SIZE 4096u
#define QORIN512E_MEMPOOL_MAX_TAKE 512

/* Base of the DMA area while the pool exists. */
extern void *qorin512e_mempool_va;

/* 0, or -12 when the area or the pool cannot be had. */
int qorin512e_mempool_init(void);
/* Fills iovs[0..n-1] with n buffers of 4,096 bytes: 0, or -12 with nothing taken; -22 for n above
 * 512 or negative. */
int qorin512e_mempool_alloc(struct iovec *iovs, int n);
/* Gives back the buffers of iovs[0..n-1]; nothing for n of 0 or less. */
void qorin512e_mempool_free(struct iovec *iovs, int n);
/* Releases the pool (kept, with its message, while buffers are out) and the area. */
void qorin512e_mempool_finish(void);

#ifdef __cplusplus
}
#endif

#endif
