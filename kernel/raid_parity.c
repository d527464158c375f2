/* Parity entry points, the routine choice by CPU feature, the population counts and the portable
 * XOR and P+Q routines. */
#include "kernel/raid_parity.h"

#include "kernel/kernel_defs.h"
#include "kernel/kernel_glue.h"
#include "kernel/raid_parity_copy.h"
#include "kernel/raid_parity_routines.h"

/* 64-bit view of page words that may alias any other type. */
typedef uint64_t __attribute__((may_alias)) parity_word;

#define PAGE_WORDS (QORIN_PARITY_PAGE_SIZE / 8)

const uint8_t r6const[32] __attribute__((aligned(32))) = {
    0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d,
    0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d,
};

static qorin_xor_fn *qorin_xor_func;
static qorin_pq_fn *qorin_xor_syndrome;
static qorin_popc_fn *_qorin_popc;

QORIN_KERNEL_EXPORT void qorin_cpu_arch_init(void)
{
    _qorin_popc = qorin_popc_builtin;
    qorin_xor_func = qorin_xor_simple_compat;
    qorin_xor_syndrome = qorin_xor_syndrome_compat;

    if (qorin_cpu_has_popcnt())
        _qorin_popc = qorin_popc_asm;

    bool is_intel = qorin_cpu_is_intel();
    qorin_xor_func = qorin_xor_simple_sse;
    qorin_xor_syndrome = qorin_xor_syndrome_sse;
    if (is_intel)
        return;

    if (!qorin_cpu_has_avx() || !qorin_cpu_has_avx2() || !qorin_cpu_has_osxsave())
        return;
    qorin_xor_func = qorin_xor_blocks_avx;
    qorin_xor_syndrome = qorin_r6_blocks_avx;
}

QORIN_KERNEL_EXPORT void qorin_xor(void **srcs, void *dst, int32_t count)
{
    qorin_xor_func(srcs, dst, count);
}

QORIN_KERNEL_EXPORT void qorin_pq(void **srcs, void *p, void *q, int32_t count, int32_t shift)
{
    qorin_xor_syndrome(srcs, p, q, count, shift);
}

QORIN_KERNEL_EXPORT int32_t qorin_popc(uint32_t value)
{
    return _qorin_popc(value);
}

/* The bit-slicing sequence the compiler's builtin stands for. Written out because, without POPCNT,
 * the builtin becomes a call into libgcc, which a kernel module cannot resolve. */
int32_t qorin_popc_builtin(uint32_t value)
{
    value = value - ((value >> 1) & 0x55555555u);
    value = (value & 0x33333333u) + ((value >> 2) & 0x33333333u);
    value = (value + (value >> 4)) & 0x0f0f0f0fu;
    return (int32_t)((value * 0x01010101u) >> 24);
}

int32_t qorin_popc_asm(uint32_t value)
{
    uint32_t count;
    __asm__("popcnt %1, %0" : "=r"(count) : "rm"(value));
    return (int32_t)count;
}

void qorin_parity_page_copy(void *dst, const void *src)
{
    __builtin_memcpy(dst, src, QORIN_PARITY_PAGE_SIZE);
}

void qorin_xor_simple_compat(void **srcs, void *dst, int32_t count)
{
    if (count == 1) {
        qorin_parity_page_copy(dst, srcs[0]);
        return;
    }
    parity_word *out = (parity_word *)dst;
    for (int w = 0; w < PAGE_WORDS; w++) {
        parity_word v = ((const parity_word *)srcs[0])[w];
        for (int32_t i = 1; i < count; i++)
            v ^= ((const parity_word *)srcs[i])[w];
        out[w] = v;
    }
}

/* Multiplies each of the eight bytes of v by 2 in GF(2^8) mod 0x11d. */
static inline uint64_t gf_mul2_word(uint64_t v)
{
    uint64_t hb = v & 0x8080808080808080ull;
    return ((v << 1) & 0xfefefefefefefefeull) ^ (((hb << 1) - (hb >> 7)) & 0x1d1d1d1d1d1d1d1dull);
}

void qorin_xor_syndrome_compat(void **srcs, void *p, void *q, int32_t count, int32_t shift)
{
    parity_word *pw = (parity_word *)p;
    parity_word *qw = (parity_word *)q;
    for (int w = 0; w < PAGE_WORDS; w++) {
        uint64_t wp = ((const parity_word *)srcs[count - 1])[w];
        uint64_t wq = wp;
        for (int32_t i = count - 2; i >= 0; i--) {
            uint64_t d = ((const parity_word *)srcs[i])[w];
            wp ^= d;
            wq = gf_mul2_word(wq) ^ d;
        }
        for (int32_t s = 0; s < shift; s++)
            wq = gf_mul2_word(wq);
        pw[w] = wp;
        qw[w] = wq;
    }
}
