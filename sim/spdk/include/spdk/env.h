/* Stand-in: the subset of SPDK's environment API that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_ENV_H
#define QORIN_SIM_SPDK_ENV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPDK_ENV_SOCKET_ID_ANY (-1)
#define SPDK_MALLOC_DMA 0x01

/* Zeroed memory aligned to align (a power of two), or null. phys_addr is not filled here. */
void *spdk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void spdk_free(void *buf);

#ifdef __cplusplus
}
#endif

#endif
