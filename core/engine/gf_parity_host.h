// The parity operations on the host: the lanes' code over 16-byte vectors (SSE2, which every
// x86-64 has) or 32-byte vectors (AVX2, compiled for it alone and chosen when the CPU has it), the
// same split as the kernel's parity routines. Included by gf_parity.h only.
#pragma once

#include <cstdint>
#include <cstring>

typedef int8_t gf_v16 __attribute__((vector_size(16)));
typedef int8_t gf_v32 __attribute__((vector_size(32)));
typedef uint8_t gf_u16 __attribute__((vector_size(16)));
typedef uint8_t gf_u32 __attribute__((vector_size(32)));

// Bytes as signed lanes: a byte's top bit is its sign, so doubling is an add, a compare with zero
// and the polynomial where the compare held. The add is done unsigned (U: the same bits), where it
// wraps by definition. Loads and stores take any alignment.
template <class V, class U>
struct GfVectorLane {
    static constexpr unsigned WORDS = sizeof(V) / 8;
    using Scale = GfHornerScale<V>;
    static inline __attribute__((always_inline)) void load(V& v, const uint64_t* page, unsigned w) {
        std::memcpy(&v, page + w, sizeof v);
    }
    static inline __attribute__((always_inline)) void store(uint64_t* page, unsigned w, const V& v) {
        std::memcpy(page + w, &v, sizeof v);
    }
    static inline __attribute__((always_inline)) void twice(V& v) {
        const U u = __builtin_convertvector(v, U);
        v = __builtin_convertvector(u + u, V) ^ ((v < 0) & static_cast<int8_t>(GF_POLY_LOW));
    }
};
// c * each byte of 32-byte vectors, by two 16-entry tables (c times the low nibble, c times the high
// nibble) looked up with one byte shuffle each. The shuffle is written as the instruction itself:
// its intrinsic cannot be inlined through the lanes' code, which is compiled for any x86-64, into
// the AVX2 functions that run it.
struct GfShuffleScale {
    gf_v32 low, high;
    explicit GfShuffleScale(uint8_t c) {
        // Bytes 0..15 and 0x00..0xf0 by 16, times c: a word of eight bytes at a time.
        const uint64_t t[4] = {gf_mul_word(0x0706050403020100ull, c), gf_mul_word(0x0f0e0d0c0b0a0908ull, c),
                               gf_mul_word(0x7060504030201000ull, c), gf_mul_word(0xf0e0d0c0b0a09080ull, c)};
        // The shuffle looks up within each 16-byte half: both halves hold the table.
        const uint64_t lo[4] = {t[0], t[1], t[0], t[1]}, hi[4] = {t[2], t[3], t[2], t[3]};
        std::memcpy(&low, lo, sizeof low);
        std::memcpy(&high, hi, sizeof high);
    }
    template <unsigned RUN>
    inline __attribute__((always_inline)) void operator()(gf_v32 (&v)[RUN]) const {
        const gf_v32 lo = low, hi = high;
        for (unsigned k = 0; k < RUN; ++k) {
            const gf_u32 u = __builtin_convertvector(v[k], gf_u32);  // the same bits, shifted unsigned
            const gf_u32 ln = u & 0x0f, hn = u >> 4;
            gf_v32 a, b;
            asm("vpshufb %2, %1, %0" : "=x"(a) : "x"(lo), "x"(ln));
            asm("vpshufb %2, %1, %0" : "=x"(b) : "x"(hi), "x"(hn));
            v[k] = a ^ b;
        }
    }
};

template <>
struct GfLane<gf_v16> : GfVectorLane<gf_v16, gf_u16> {};
template <>
struct GfLane<gf_v32> : GfVectorLane<gf_v32, gf_u32> {
    using Scale = GfShuffleScale;
};

// Runs of four vectors: P and Q of a run stay in registers beside the constants.
#define GF_HOST_OPS(ATTR, W)                                                                                       \
    ATTR static void pq(uint64_t* p, uint64_t* q, const uint64_t* const* data, int count) {                        \
        GfLanes<W, 4>::pq(p, q, data, count);                                                                       \
    }                                                                                                               \
    ATTR static void update(uint64_t* p, uint64_t* q, const uint64_t* old_data, const uint64_t* new_data,          \
                            unsigned j) {                                                                           \
        GfLanes<W, 4>::update(p, q, old_data, new_data, j);                                                         \
    }                                                                                                               \
    ATTR static void recon_p(uint64_t* dst, const uint64_t* const* data, int count, int x, const uint64_t* p) {    \
        GfLanes<W, 4>::recon_p(dst, data, count, x, p);                                                             \
    }                                                                                                               \
    ATTR static void recon_q(uint64_t* dst, const uint64_t* const* data, int count, int x, const uint64_t* q) {    \
        GfLanes<W, 4>::recon_q(dst, data, count, x, q);                                                             \
    }                                                                                                               \
    ATTR static void recon_pq(uint64_t* dx, uint64_t* dy, const uint64_t* const* data, int count, int x, int y,    \
                              const uint64_t* p, const uint64_t* q) {                                               \
        GfLanes<W, 4>::recon_pq(dx, dy, data, count, x, y, p, q);                                                   \
    }

struct GfSse2 {
    GF_HOST_OPS(__attribute__((noinline)), gf_v16)
};
struct GfAvx2 {
    GF_HOST_OPS(__attribute__((noinline, target("avx2"))), gf_v32)
};
#undef GF_HOST_OPS

inline bool gf_host_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

struct GfHost {
    static void pq(uint64_t* p, uint64_t* q, const uint64_t* const* data, int count) {
        gf_host_avx2() ? GfAvx2::pq(p, q, data, count) : GfSse2::pq(p, q, data, count);
    }
    static void update(uint64_t* p, uint64_t* q, const uint64_t* old_data, const uint64_t* new_data, unsigned j) {
        gf_host_avx2() ? GfAvx2::update(p, q, old_data, new_data, j) : GfSse2::update(p, q, old_data, new_data, j);
    }
    static void recon_p(uint64_t* dst, const uint64_t* const* data, int count, int x, const uint64_t* p) {
        gf_host_avx2() ? GfAvx2::recon_p(dst, data, count, x, p) : GfSse2::recon_p(dst, data, count, x, p);
    }
    static void recon_q(uint64_t* dst, const uint64_t* const* data, int count, int x, const uint64_t* q) {
        gf_host_avx2() ? GfAvx2::recon_q(dst, data, count, x, q) : GfSse2::recon_q(dst, data, count, x, q);
    }
    static void recon_pq(uint64_t* dx, uint64_t* dy, const uint64_t* const* data, int count, int x, int y,
                         const uint64_t* p, const uint64_t* q) {
        gf_host_avx2() ? GfAvx2::recon_pq(dx, dy, data, count, x, y, p, q)
                       : GfSse2::recon_pq(dx, dy, data, count, x, y, p, q);
    }
};
