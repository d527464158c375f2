/* The 512-byte emulation module's bounce buffers: one module-wide pool of 65,536 DMA buffers of
 * 4,096 bytes, taken many at once as iovecs and given back one by one, without a lock; and the
 * iovec arrays that describe them, taken only by an I/O that bounces, so that the per-I/O context
 * that SPDK reserves for every bdev I/O of the application stays small. */
#ifndef QORIN512E_MEMPOOL_H
#define QORIN512E_MEMPOOL_H

#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN512E_MEMPOOL_BUFS 65536u
#define QORIN512E_MEMPOOL_BUF_SIZE 4096u
#define QORIN512E_MEMPOOL_MAX_TAKE 512
/* Bounce iovec arrays: small ones for I/O of up to 16 base blocks (64 KiB), large ones for the
 * rest; a small request takes a large array when no small one is left. */
#define QORIN512E_IOVS_SMALL 16u
#define QORIN512E_IOVS_SMALL_ARRAYS 4096u
#define QORIN512E_IOVS_LARGE_ARRAYS 256u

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

/* An array of at least n iovecs (1 to 512), or null when none is left or n is out of range. */
struct iovec *qorin512e_iovs_get(int n);
/* Gives back an array that qorin512e_iovs_get returned. */
void qorin512e_iovs_put(struct iovec *iovs);

#ifdef __cplusplus
}
#endif

#endif
