/* SSE2 and AVX2 RAID-6 P+Q routines. Vector code lives only in the *_body functions, which run
 * strictly between qorin_fpu_begin and qorin_fpu_end. Q is built by Horner's rule from the highest
 * source down; each multiplication by 2 is: mask of bytes with the top bit set, double bytewise,
 * XOR 0x1d where the mask is set. */
#include <immintrin.h>

#include "kernel/kernel_defs.h"
#include "kernel/kernel_glue.h"
#include "kernel/parity_avx_runs.h"
#include "kernel/raid_parity.h"
#include "kernel/raid_parity_routines.h"

#define SSE_BLOCK 64
#define SSE_REGS (SSE_BLOCK / 16)
#define AVX_STEP 128
#define AVX_HALF 64
#define AVX_HALF_REGS (AVX_HALF / 32)

__attribute__((target("sse2"), always_inline)) static inline __m128i gf_mul2_sse(__m128i v, __m128i zero,
                                                                                __m128i poly)
{
    __m128i mask = _mm_cmpgt_epi8(zero, v);
    return _mm_xor_si128(_mm_add_epi8(v, v), _mm_and_si128(mask, poly));
}

__attribute__((target("avx2"), always_inline)) static inline __m256i gf_mul2_avx(__m256i v, __m256i zero,
                                                                                __m256i poly)
{
    __m256i mask = _mm256_cmpgt_epi8(zero, v);
    return _mm256_xor_si256(_mm256_add_epi8(v, v), _mm256_and_si256(mask, poly));
}

__attribute__((target("sse2"), noinline)) static void pq_sse_body(void **srcs, void *p, void *q, int32_t count,
                                                                  int32_t shift)
{
    const __m128i poly = _mm_load_si128((const __m128i *)r6const);
    const __m128i zero = _mm_setzero_si128();
    for (int o = 0; o < QORIN_PARITY_PAGE_SIZE; o += SSE_BLOCK) {
        __m128i vq[SSE_REGS], vp[SSE_REGS];
        const __m128i *top = (const __m128i *)((const char *)srcs[count - 1] + o);
#pragma GCC unroll 4
        for (int k = 0; k < SSE_REGS; k++)
            vp[k] = vq[k] = _mm_load_si128(top + k);
        for (int32_t z = count - 2; z >= 0; z--) {
            const char *block = (const char *)srcs[z] + o;
            __builtin_prefetch(block, 0, 0);
            __builtin_prefetch(block + 32, 0, 0);
#pragma GCC unroll 4
            for (int k = 0; k < SSE_REGS; k++) {
                __m128i d = _mm_load_si128((const __m128i *)block + k);
                vq[k] = _mm_xor_si128(gf_mul2_sse(vq[k], zero, poly), d);
                vp[k] = _mm_xor_si128(vp[k], d);
            }
        }
        for (int32_t s = 0; s < shift; s++) {
#pragma GCC unroll 4
            for (int k = 0; k < SSE_REGS; k++)
                vq[k] = gf_mul2_sse(vq[k], zero, poly);
        }
#pragma GCC unroll 4
        for (int k = 0; k < SSE_REGS; k++)
            _mm_stream_si128((__m128i *)((char *)p + o) + k, vp[k]);
#pragma GCC unroll 4
        for (int k = 0; k < SSE_REGS; k++)
            _mm_stream_si128((__m128i *)((char *)q + o) + k, vq[k]);
    }
}

void qorin_xor_syndrome_sse(void **srcs, void *p, void *q, int32_t count, int32_t shift)
{
    qorin_fpu_begin();
    pq_sse_body(srcs, p, q, count, shift);
    qorin_store_fence();
    qorin_fpu_end();
}

/* One AVX2 chunk over n sources (a constant in every caller, so the source loop unrolls
 * completely). A _first chunk starts from source n-1, a _cont chunk from the P and Q pages and
 * folds in every source, multiplying the Q so far by 2 once per source. */
__attribute__((target("avx2"), always_inline)) static inline void pq_avx_chunk(void **srcs, void *p, void *q,
                                                                              int32_t shift, const int n,
                                                                              const bool cont)
{
    const __m256i poly = _mm256_load_si256((const __m256i *)r6const);
    const __m256i zero = _mm256_setzero_si256();
    for (int o = 0; o < QORIN_PARITY_PAGE_SIZE; o += AVX_STEP) {
        __m256i vq[2][AVX_HALF_REGS], vp[2][AVX_HALF_REGS];
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            const int off = o + h * AVX_HALF;
            const __m256i *qs = (const __m256i *)((const char *)(cont ? q : srcs[n - 1]) + off);
            const __m256i *ps = (const __m256i *)((const char *)(cont ? p : srcs[n - 1]) + off);
#pragma GCC unroll 2
            for (int k = 0; k < AVX_HALF_REGS; k++) {
                vq[h][k] = _mm256_load_si256(qs + k);
                vp[h][k] = _mm256_load_si256(ps + k);
            }
#pragma GCC unroll 11
            for (int z = cont ? n - 1 : n - 2; z >= 0; z--) {
                const char *half = (const char *)srcs[z] + off;
                __builtin_prefetch(half, 0, 0);
                __builtin_prefetch(half + 32, 0, 0);
#pragma GCC unroll 2
                for (int k = 0; k < AVX_HALF_REGS; k++) {
                    __m256i d = _mm256_load_si256((const __m256i *)half + k);
                    vq[h][k] = _mm256_xor_si256(gf_mul2_avx(vq[h][k], zero, poly), d);
                    vp[h][k] = _mm256_xor_si256(vp[h][k], d);
                }
            }
        }
        for (int32_t s = 0; s < shift; s++) {
#pragma GCC unroll 2
            for (int h = 0; h < 2; h++)
#pragma GCC unroll 2
                for (int k = 0; k < AVX_HALF_REGS; k++)
                    vq[h][k] = gf_mul2_avx(vq[h][k], zero, poly);
        }
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            __m256i *pd = (__m256i *)((char *)p + o + h * AVX_HALF);
            __m256i *qd = (__m256i *)((char *)q + o + h * AVX_HALF);
#pragma GCC unroll 2
            for (int k = 0; k < AVX_HALF_REGS; k++)
                _mm256_stream_si256(pd + k, vp[h][k]);
#pragma GCC unroll 2
            for (int k = 0; k < AVX_HALF_REGS; k++)
                _mm256_stream_si256(qd + k, vq[h][k]);
        }
    }
}

typedef void pq_chunk_fn(void **srcs, void *p, void *q, int32_t shift);

#define DEFINE_PQ_AVX_CHUNK(n, kind, cont)                                                              \
    __attribute__((target("avx2"), noinline)) static void r6_avx_##n##_##kind##_body(                   \
        void **srcs, void *p, void *q, int32_t shift)                                                   \
    {                                                                                                   \
        pq_avx_chunk(srcs, p, q, shift, n, cont);                                                       \
    }                                                                                                   \
    static void r6_avx_##n##_##kind(void **srcs, void *p, void *q, int32_t shift)                       \
    {                                                                                                   \
        qorin_fpu_begin();                                                                              \
        r6_avx_##n##_##kind##_body(srcs, p, q, shift);                                                  \
        qorin_fpu_end();                                                                                \
    }
#define DEFINE_PQ_AVX_CHUNKS(n) DEFINE_PQ_AVX_CHUNK(n, first, 0) DEFINE_PQ_AVX_CHUNK(n, cont, 1)
QORIN_FOR_EACH_AVX_CHUNK(DEFINE_PQ_AVX_CHUNKS)
/* A single source: Q and P start from it and no Horner step runs. */
DEFINE_PQ_AVX_CHUNK(1, first_list, 0)

static void r6_avx_1_first(void *src, void *p, void *q, int32_t shift)
{
    void *list[1] = {src};
    r6_avx_1_first_list(list, p, q, shift);
}

#define PQ_FIRST_ENTRY(n) [n] = r6_avx_##n##_first,
#define PQ_CONT_ENTRY(n) [n] = r6_avx_##n##_cont,
static pq_chunk_fn *const r6_avx_first[QORIN_AVX_CHUNK_MAX + 1] = {QORIN_FOR_EACH_AVX_CHUNK(PQ_FIRST_ENTRY)};
static pq_chunk_fn *const r6_avx_cont[QORIN_AVX_CHUNK_MAX + 1] = {QORIN_FOR_EACH_AVX_CHUNK(PQ_CONT_ENTRY)};

void qorin_r6_blocks_avx(void **srcs, void *p, void *q, int32_t count, int32_t shift)
{
    if (count < 1 || count > QORIN_AVX_COUNT_MAX) {
        qorin_pr_err("R6AVX: Invalid source count: %d\n", count);
        return;
    }
    if (count == 1) {
        r6_avx_1_first(srcs[0], p, q, shift);
    } else {
        /* Runs go from the highest source down; only the run that holds source 0 applies the
         * shift, so Horner's rule across the chunks yields the whole sum times 2^shift. */
        for (int32_t top = count; top > 0;) {
            int32_t len = qorin_avx_run_length(top);
            int32_t start = top - len;
            (top == count ? r6_avx_first : r6_avx_cont)[len](srcs + start, p, q, start == 0 ? shift : 0);
            top = start;
        }
    }
    /* The chunks store non-temporally; the caller may ring a doorbell or set a flag next. */
    qorin_store_fence();
}
