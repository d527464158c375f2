/* The parity library that the kernel module links: XOR and RAID-6 P+Q over 4096-byte pages,
 * routed once by CPU feature. Pages are 32-byte aligned; destinations never alias sources. */
#ifndef QORIN_RAID_PARITY_H
#define QORIN_RAID_PARITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_PARITY_PAGE_SIZE 4096

/* Chooses the routines; must run before any other entry point. */
void qorin_cpu_arch_init(void);
/* dst = srcs[0] ^ ... ^ srcs[count-1]; count 1 to 31. */
void qorin_xor(void **srcs, void *dst, int32_t count);
/* P = XOR of the sources, Q = sum of 2^(max(shift,0)+i) * srcs[i] over GF(2^8) mod 0x11d. */
void qorin_pq(void **srcs, void *p, void *q, int32_t count, int32_t shift);
int32_t qorin_popc(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
