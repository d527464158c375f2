/* The routines behind the parity entry points. Private to the raid_parity object (hidden in the
 * linked object); tests and benchmarks call them directly to compare every variant. */
#ifndef QORIN_RAID_PARITY_ROUTINES_H
#define QORIN_RAID_PARITY_ROUTINES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void qorin_xor_fn(void **srcs, void *dst, int32_t count);
typedef void qorin_pq_fn(void **srcs, void *p, void *q, int32_t count, int32_t shift);
typedef int32_t qorin_popc_fn(uint32_t value);

/* Every byte is 0x1d, the low byte of the field polynomial 0x11d. */
extern const uint8_t r6const[32];

int32_t qorin_popc_builtin(uint32_t value);
int32_t qorin_popc_asm(uint32_t value);

void qorin_xor_simple_compat(void **srcs, void *dst, int32_t count);
void qorin_xor_syndrome_compat(void **srcs, void *p, void *q, int32_t count, int32_t shift);

void qorin_xor_simple_sse(void **srcs, void *dst, int32_t count);
void qorin_xor_syndrome_sse(void **srcs, void *p, void *q, int32_t count, int32_t shift);

void qorin_xor_blocks_avx(void **srcs, void *dst, int32_t count);
void qorin_r6_blocks_avx(void **srcs, void *p, void *q, int32_t count, int32_t shift);

/* Longest run of sources one AVX2 chunk routine takes. */
#define QORIN_AVX_CHUNK_MAX 11
#define QORIN_AVX_COUNT_MAX 31

#ifdef __cplusplus
}
#endif

#endif
