/* SSE2 and AVX2 XOR routines. Vector code lives only in the *_body functions, which run strictly
 * between qorin_fpu_begin and qorin_fpu_end. */
#include <immintrin.h>

#include "kernel/kernel_defs.h"
#include "kernel/kernel_glue.h"
#include "kernel/parity_avx_runs.h"
#include "kernel/raid_parity.h"
#include "kernel/raid_parity_copy.h"
#include "kernel/raid_parity_routines.h"

/* XORs 4096-byte source pages into one destination page with SSE2 or AVX2. Both entry points
   handle a single source as a plain page copy and otherwise enter FPU sections around bodies that
   accumulate in registers and write dst with non-temporal stores, so a store fence must follow
   before others rely on the page. The SSE2 path folds all sources in one pass. The AVX2 path
   splits them into runs, each later run reading back the partial XOR that dst holds. */
#define SSE_BLOCK 256
#define SSE_REGS (SSE_BLOCK / 16)
#define AVX_STEP 512
#define AVX_REGS (AVX_STEP / 32)
#define AVX_GROUP_REGS 4

/* The last argument 0 asks for the non-temporal hint. The step of 32 bytes gives eight prefetches
   per 256-byte block. */
static inline void prefetch_nta_block(const char *block)
{
    for (int off = 0; off < SSE_BLOCK; off += 32)
        __builtin_prefetch(block + off, 0, 0);
}

/* Folds 256 bytes of each source per pass, last source first, giving 16 passes per page. Sources
   and dst must be 16-byte aligned, since the aligned loads and streaming stores fault otherwise.
   Kept out of line so vector instructions stay inside the caller's FPU section. */
__attribute__((target("sse2"), noinline)) static void xor_sse_body(void **srcs, void *dst, int32_t count)
{
    for (int o = 0; o < QORIN_PARITY_PAGE_SIZE; o += SSE_BLOCK) {
        __m128i r[SSE_REGS];
        /* Prefetching runs one source ahead of the XOR. With count 4, srcs[2] is hinted here and
           srcs[1] at z = 2; srcs[0] gets no hint, and neither does any source when count is below
           4. */
        if (count >= 4)
            prefetch_nta_block((const char *)srcs[count - 2] + o);
        const __m128i *top = (const __m128i *)((const char *)srcs[count - 1] + o);
#pragma GCC unroll 16
        for (int k = 0; k < SSE_REGS; k++)
            r[k] = _mm_load_si128(top + k);
        for (int32_t z = count - 2; z >= 0; z--) {
            if (z >= 2)
                prefetch_nta_block((const char *)srcs[z - 1] + o);
            const __m128i *s = (const __m128i *)((const char *)srcs[z] + o);
#pragma GCC unroll 16
            for (int k = 0; k < SSE_REGS; k++)
                r[k] = _mm_xor_si128(r[k], _mm_load_si128(s + k));
        }
        __m128i *out = (__m128i *)((char *)dst + o);
#pragma GCC unroll 16
        for (int k = 0; k < SSE_REGS; k++)
            _mm_stream_si128(out + k, r[k]);
    }
}

void qorin_xor_simple_sse(void **srcs, void *dst, int32_t count)
{
    /* A count of 0 would make the body read srcs[-1]. The refusal is only logged: dst keeps its
       old content and the caller gets no error code. */
    if (count == 0) {
        qorin_pr_err("Invalid source page number\n");
        return;
    }
    if (count == 1) {
        qorin_parity_page_copy(dst, srcs[0]);
        return;
    }
    qorin_fpu_begin();
    xor_sse_body(srcs, dst, count);
    /* Streaming stores are weakly ordered, so without the fence a later flag store could become
       visible before the parity data. */
    qorin_store_fence();
    qorin_fpu_end();
}

/* One AVX2 chunk over n sources; n is a constant in every caller, so the source loops unroll
 * completely. A _first chunk starts from source 0, a _cont chunk from what dst holds. */
__attribute__((target("avx2"), always_inline)) static inline void xor_avx_chunk(void **srcs, void *dst,
                                                                               const int n,
                                                                               const bool cont)
{
    for (int o = 0; o < QORIN_PARITY_PAGE_SIZE; o += AVX_STEP) {
        __m256i r[AVX_REGS];
#pragma GCC unroll 4
        for (int g = 0; g < AVX_REGS; g += AVX_GROUP_REGS) {
            /* o counts bytes while g counts 32-byte vectors: o = 512 and g = 4 start at byte 640.
               This load is aligned, so srcs[0] or dst must be 32-byte aligned. */
            const __m256i *start = (const __m256i *)((const char *)(cont ? dst : srcs[0]) + o) + g;
#pragma GCC unroll 4
            for (int k = 0; k < AVX_GROUP_REGS; k++)
                r[g + k] = _mm256_load_si256(start + k);
#pragma GCC unroll 11
            /* A first chunk has already loaded srcs[0]; starting at 0 again would cancel it out,
               as x ^ x is 0. */
            for (int z = cont ? 0 : 1; z < n; z++) {
                const __m256i *s = (const __m256i *)((const char *)srcs[z] + o) + g;
#pragma GCC unroll 4
                for (int k = 0; k < AVX_GROUP_REGS; k++)
                    r[g + k] = _mm256_xor_si256(r[g + k], _mm256_loadu_si256(s + k));
            }
        }
        /* Written only after all 16 registers are complete, so a cont chunk has read these 512
           bytes of dst before replacing them. */
        __m256i *out = (__m256i *)((char *)dst + o);
#pragma GCC unroll 16
        for (int k = 0; k < AVX_REGS; k++)
            _mm256_stream_si256(out + k, r[k]);
    }
}

typedef void xor_chunk_fn(void **srcs, void *dst);

/* Generates a pair per length: an out-of-line AVX2 body and a wrapper without the AVX2 target that
   opens and closes the FPU section. Each section thus covers one chunk, not the whole source list. */
#define DEFINE_XOR_AVX_CHUNK(n, kind, cont)                                                             \
    __attribute__((target("avx2"), noinline)) static void xor_avx_##n##_##kind##_body(void **srcs,      \
                                                                                      void *dst)        \
    {                                                                                                   \
        xor_avx_chunk(srcs, dst, n, cont);                                                              \
    }                                                                                                   \
    static void xor_avx_##n##_##kind(void **srcs, void *dst)                                            \
    {                                                                                                   \
        qorin_fpu_begin();                                                                              \
        xor_avx_##n##_##kind##_body(srcs, dst);                                                         \
        qorin_fpu_end();                                                                                \
    }
#define DEFINE_XOR_AVX_CHUNKS(n) DEFINE_XOR_AVX_CHUNK(n, first, 0) DEFINE_XOR_AVX_CHUNK(n, cont, 1)
QORIN_FOR_EACH_AVX_CHUNK(DEFINE_XOR_AVX_CHUNKS)

#define XOR_FIRST_ENTRY(n) [n] = xor_avx_##n##_first,
#define XOR_CONT_ENTRY(n) [n] = xor_avx_##n##_cont,
static xor_chunk_fn *const xor_avx_first[QORIN_AVX_CHUNK_MAX + 1] = {QORIN_FOR_EACH_AVX_CHUNK(XOR_FIRST_ENTRY)};
/* Indexed directly by run length. A length missing from the chunk list leaves a null entry, so
   qorin_avx_run_length must return only listed lengths. */
static xor_chunk_fn *const xor_avx_cont[QORIN_AVX_CHUNK_MAX + 1] = {QORIN_FOR_EACH_AVX_CHUNK(XOR_CONT_ENTRY)};

void qorin_xor_blocks_avx(void **srcs, void *dst, int32_t count)
{
    if (count < 1 || count > QORIN_AVX_COUNT_MAX) {
        qorin_pr_err("XORAVX: Invalid source count: %d\n", count);
        return;
    }
    if (count == 1) {
        qorin_parity_page_copy(dst, srcs[0]);
        return;
    }
    /* Before each pass after the first, dst holds the XOR of srcs[0] to srcs[done - 1]. Only the
       first run may ignore the old content of dst. */
    for (int32_t done = 0; done < count;) {
        int32_t len = qorin_avx_run_length(count - done);
        (done == 0 ? xor_avx_first : xor_avx_cont)[len](srcs + done, dst);
        done += len;
    }
    /* The chunks store non-temporally; the caller may ring a doorbell or set a flag next. */
    qorin_store_fence();
}
