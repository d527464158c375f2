/* Stand-in: the subset of SPDK's environment API that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_ENV_H
#define QORIN_SIM_SPDK_ENV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPDK_ENV_SOCKET_ID_ANY (-1)
#define SPDK_ENV_NUMA_ID_ANY (-1)
#define SPDK_ENV_LCORE_ID_ANY (UINT32_MAX)
#define SPDK_MALLOC_DMA 0x01
#define SPDK_MALLOC_SHARE 0x02
#define SPDK_VTOPHYS_ERROR (0xFFFFFFFFFFFFFFFFULL)

/* Zeroed (zmalloc) or plain memory that devices can reach, aligned to align (a power of two; 0: a
 * cache line), null on failure. `unused`, when given, receives the buffer's physical address. */
void *spdk_malloc(size_t size, size_t align, uint64_t *unused, int numa_id, uint32_t flags);
void *spdk_zmalloc(size_t size, size_t align, uint64_t *unused, int numa_id, uint32_t flags);
/* A block of size bytes with buf's contents (buf null: a new block), buf given back; null on
 * failure, with buf kept. Size 0 gives buf back and returns null. */
void *spdk_realloc(void *buf, size_t size, size_t align);
void spdk_free(void *buf);
void *spdk_dma_malloc(size_t size, size_t align, uint64_t *unused);
void *spdk_dma_malloc_socket(size_t size, size_t align, uint64_t *unused, int numa_id);
void *spdk_dma_zmalloc(size_t size, size_t align, uint64_t *unused);
void *spdk_dma_zmalloc_socket(size_t size, size_t align, uint64_t *unused, int numa_id);
void *spdk_dma_realloc(void *buf, size_t size, size_t align, uint64_t *unused);
void spdk_dma_free(void *buf);

/* Physical address of buf, or SPDK_VTOPHYS_ERROR when it is no registered memory. size, when
 * given, is lowered to the number of bytes from buf that are physically contiguous. */
uint64_t spdk_vtophys(const void *buf, uint64_t *size);

uint64_t spdk_get_ticks(void);
uint64_t spdk_get_ticks_hz(void);

/* The application's cores in ascending order; UINT32_MAX after the last. */
uint32_t spdk_env_get_first_core(void);
uint32_t spdk_env_get_next_core(uint32_t prev_core);
uint32_t spdk_env_get_core_count(void);
/* The core the caller runs on, or SPDK_ENV_LCORE_ID_ANY off the application's cores. */
uint32_t spdk_env_get_current_core(void);

#ifdef __cplusplus
}
#endif

#endif
