// The parity operations on the host: the lanes' code over 16-byte vectors (SSE2, which every
// x86-64 has) or 32-byte vectors (AVX2, compiled for it alone and chosen when the CPU has it), the
// same split as the kernel's parity routines. Included by gf_parity.h only.
#pragma once

#include <cstdint>
#include <cstring>

typedef int8_t gf_v16 __attribute__((vector_size(16)));
typedef int8_t gf_v32 __attribute__((vector_size(32)));

// Bytes as signed lanes: a byte's top bit is its sign, so doubling is an add, a compare with zero
// and the polynomial where the compare held. Loads and stores take any alignment.
template <class V>
struct GfVectorLane {
    static constexpr unsigned WORDS = sizeof(V) / 8;
    static inline __attribute__((always_inline)) void load(V& v, const uint64_t* page, unsigned w) {
        std::memcpy(&v, page + w, sizeof v);
    }
    static inline __attribute__((always_inline)) void store(uint64_t* page, unsigned w, const V& v) {
        std::memcpy(page + w, &v, sizeof v);
    }
    static inline __attribute__((always_inline)) void twice(V& v) {
        v = (v + v) ^ ((v < 0) & static_cast<int8_t>(GF_POLY_LOW));
    }
};
template <>
struct GfLane<gf_v16> : GfVectorLane<gf_v16> {};
template <>
struct GfLane<gf_v32> : GfVectorLane<gf_v32> {};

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
