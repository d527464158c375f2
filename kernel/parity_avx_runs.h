/* How the AVX2 routines cut a source list into chunks: runs of up to 11 sources, and never a run
 * of one (the run before it gives one source up). */
#ifndef QORIN_PARITY_AVX_RUNS_H
#define QORIN_PARITY_AVX_RUNS_H

#include "kernel/raid_parity_routines.h"

static inline int32_t qorin_avx_run_length(int32_t remaining)
{
    if (remaining <= QORIN_AVX_CHUNK_MAX)
        return remaining;
    return remaining - QORIN_AVX_CHUNK_MAX == 1 ? QORIN_AVX_CHUNK_MAX - 1 : QORIN_AVX_CHUNK_MAX;
}

/* Expands M(n) for every chunk length 2 to 11. */
#define QORIN_FOR_EACH_AVX_CHUNK(M) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11)

#endif
