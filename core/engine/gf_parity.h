// RAID 5 and 6 parity over 4-KiB pages: P = XOR of the data, Q = sum of 2^j D_j over GF(2^8)
// (polynomial 0x11d, generator 2), byte for byte what the kernel routines qorin_xor and qorin_pq
// compute; and the reconstruction of one lost block from P or Q and of two from P and Q.
// Pages are arrays of 512 words; a null page stands for zeros. Pure code: host tests include it.
//
// Every operation is written once, over a lane word W and a run of RUN lane words taken together
// (GfLanes). On the GPU a lane works on 64-bit words (GfWords). On the host, where one CPU thread
// runs every lane, W is a 16- or 32-byte vector picked by the CPU's features (gf_parity_host.h).
// Lane words go through GfLane<W> by reference: a host vector never crosses a call, so the
// instantiations compiled for AVX2 keep the default ABI.
#pragma once

#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr unsigned GF_PAGE_WORDS = 512;
// What doubling folds back into a byte whose top bit carried out: the field polynomial 0x11d less x^8.
inline constexpr uint8_t GF_POLY_LOW = 0x1d;

// 2 * each byte of v: shift, and fold the carried-out top bits back with the polynomial.
__host__ __device__ __forceinline__ uint64_t gf_x2(uint64_t v) {
    const uint64_t hi = v & 0x8080808080808080ull;
    // 0xff in every byte whose top bit was set, without a multiply (which vector units lack).
    const uint64_t mask = (hi << 1) - (hi >> 7);
    return ((v << 1) & 0xfefefefefefefefeull) ^ (mask & (GF_POLY_LOW * 0x0101010101010101ull));
}

template <class W>
struct GfHornerScale;

// How a lane word is loaded, stored, doubled bytewise and multiplied by a constant (Scale, made
// once per page and applied to runs); WORDS is its size in 64-bit words.
template <class W>
struct GfLane;

template <>
struct GfLane<uint64_t> {
    static constexpr unsigned WORDS = 1;
    using Scale = GfHornerScale<uint64_t>;
    __host__ __device__ static __forceinline__ void load(uint64_t& v, const uint64_t* page, unsigned w) { v = page[w]; }
    __host__ __device__ static __forceinline__ void store(uint64_t* page, unsigned w, const uint64_t& v) { page[w] = v; }
    __host__ __device__ static __forceinline__ void twice(uint64_t& v) { v = gf_x2(v); }
};

// c * each byte of a run's words, by Horner's rule over the bits of c from its top set bit (so
// c = 2^j costs j doublings and nothing else).
template <class W>
struct GfHornerScale {
    uint8_t c;
    __host__ __device__ explicit GfHornerScale(uint8_t by) : c(by) {}
    template <unsigned RUN>
    __host__ __device__ __forceinline__ void operator()(W (&v)[RUN]) const {
        int bit = 7;
        while (bit >= 0 && ((c >> bit) & 1) == 0) --bit;
        if (bit < 0) {
            for (unsigned k = 0; k < RUN; ++k) v[k] = W{};
            return;
        }
        W r[RUN];
        for (unsigned k = 0; k < RUN; ++k) r[k] = v[k];
        for (--bit; bit >= 0; --bit) {
            const bool add = ((c >> bit) & 1) != 0;
            for (unsigned k = 0; k < RUN; ++k) {
                GfLane<W>::twice(r[k]);
                if (add) r[k] ^= v[k];
            }
        }
        for (unsigned k = 0; k < RUN; ++k) v[k] = r[k];
    }
};

// c * each byte of v.
__host__ __device__ __forceinline__ uint64_t gf_mul_word(uint64_t v, uint8_t c) {
    uint64_t r[1] = {v};
    GfHornerScale<uint64_t>{c}(r);
    return r[0];
}

__host__ __device__ inline uint8_t gf_mul(uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(gf_mul_word(a, b) & 0xff);
}
__host__ __device__ inline uint8_t gf_pow2(unsigned e) {
    uint8_t r = 1;
    for (unsigned i = 0; i < e % 255; ++i) r = gf_mul(r, 2);
    return r;
}
// a^254 = a^-1 (a != 0).
__host__ __device__ inline uint8_t gf_inv(uint8_t a) {
    uint8_t r = 1, base = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1) r = gf_mul(r, base);
        base = gf_mul(base, base);
    }
    return r;
}

// Every parity operation over one lane word type. A run's words are independent, which vector units
// (and a GPU's memory system) take several at a time; every source page is visited once per run.
template <class W, unsigned RUN>
struct GfLanes {
    using L = GfLane<W>;
    static constexpr unsigned STEP = RUN * L::WORDS;  // 64-bit words per run
    static_assert(GF_PAGE_WORDS % STEP == 0);

    __host__ __device__ static __forceinline__ void load_run(W (&v)[RUN], const uint64_t* page, unsigned w) {
        for (unsigned k = 0; k < RUN; ++k) {
            if (page == nullptr)
                v[k] = W{};
            else
                L::load(v[k], page, w + k * L::WORDS);
        }
    }
    __host__ __device__ static __forceinline__ void store_run(uint64_t* page, unsigned w, const W (&v)[RUN]) {
        for (unsigned k = 0; k < RUN; ++k) L::store(page, w + k * L::WORDS, v[k]);
    }

    // The run at word w of P (XOR) and of Q (Horner from the top position) over data pages
    // 0..count-1; null pages and the positions set in skip count as zeros.
    template <bool WITH_P, bool WITH_Q>
    __host__ __device__ static __forceinline__ void sums(W (&pw)[RUN], W (&qw)[RUN], const uint64_t* const* data,
                                                         int count, uint32_t skip, unsigned w) {
        for (unsigned k = 0; k < RUN; ++k) pw[k] = qw[k] = W{};
        for (int j = count - 1; j >= 0; --j) {
            const uint64_t* d = data[j];
            if (d == nullptr || ((skip >> j) & 1) != 0) {
                if constexpr (WITH_Q)
                    for (unsigned k = 0; k < RUN; ++k) L::twice(qw[k]);
                continue;
            }
            for (unsigned k = 0; k < RUN; ++k) {
                W v;
                L::load(v, d, w + k * L::WORDS);
                if constexpr (WITH_P) pw[k] ^= v;
                if constexpr (WITH_Q) {
                    L::twice(qw[k]);
                    qw[k] ^= v;
                }
            }
        }
    }

    template <bool WITH_P, bool WITH_Q>
    __host__ __device__ static __forceinline__ void pq_pass(uint64_t* p, uint64_t* q, const uint64_t* const* data,
                                                            int count) {
        for (unsigned w = 0; w < GF_PAGE_WORDS; w += STEP) {
            W pw[RUN], qw[RUN];
            sums<WITH_P, WITH_Q>(pw, qw, data, count, 0, w);
            if constexpr (WITH_P) store_run(p, w, pw);
            if constexpr (WITH_Q) store_run(q, w, qw);
        }
    }

    // P (and Q when q is not null) of data pages 0..count-1. P alone needs no Q arithmetic: that
    // is every RAID 5 write.
    __host__ __device__ static __forceinline__ void pq(uint64_t* p, uint64_t* q, const uint64_t* const* data,
                                                       int count) {
        if (q == nullptr) {
            if (p != nullptr) pq_pass<true, false>(p, q, data, count);
        } else if (p == nullptr) {
            pq_pass<false, true>(p, q, data, count);
        } else {
            pq_pass<true, true>(p, q, data, count);
        }
    }

    // Read-modify-write of one data position j: P ^= old ^ new, Q ^= 2^j (old ^ new).
    __host__ __device__ static __forceinline__ void update(uint64_t* p, uint64_t* q, const uint64_t* old_data,
                                                           const uint64_t* new_data, unsigned j) {
        const typename L::Scale by_c(gf_pow2(j));
        for (unsigned w = 0; w < GF_PAGE_WORDS; w += STEP) {
            W delta[RUN], v[RUN];
            load_run(delta, old_data, w);
            load_run(v, new_data, w);
            for (unsigned k = 0; k < RUN; ++k) delta[k] ^= v[k];
            if (p != nullptr) {
                load_run(v, p, w);
                for (unsigned k = 0; k < RUN; ++k) v[k] ^= delta[k];
                store_run(p, w, v);
            }
            if (q != nullptr) {
                by_c(delta);
                load_run(v, q, w);
                for (unsigned k = 0; k < RUN; ++k) v[k] ^= delta[k];
                store_run(q, w, v);
            }
        }
    }

    // Data position x from P and the other data positions (data[x] is not read).
    __host__ __device__ static __forceinline__ void recon_p(uint64_t* dst, const uint64_t* const* data, int count,
                                                            int x, const uint64_t* p) {
        for (unsigned w = 0; w < GF_PAGE_WORDS; w += STEP) {
            W v[RUN], pw[RUN], unused[RUN];
            sums<true, false>(pw, unused, data, count, 1u << x, w);
            load_run(v, p, w);
            for (unsigned k = 0; k < RUN; ++k) v[k] ^= pw[k];
            store_run(dst, w, v);
        }
    }

    // Data position x from Q alone (P lost): D_x = (Q ^ Q_x) * 2^-x, Q_x the Q of the others.
    __host__ __device__ static __forceinline__ void recon_q(uint64_t* dst, const uint64_t* const* data, int count,
                                                            int x, const uint64_t* q) {
        const typename L::Scale by_inv(gf_inv(gf_pow2(static_cast<unsigned>(x))));
        for (unsigned w = 0; w < GF_PAGE_WORDS; w += STEP) {
            W v[RUN], qx[RUN], unused[RUN];
            sums<false, true>(unused, qx, data, count, 1u << x, w);
            load_run(v, q, w);
            for (unsigned k = 0; k < RUN; ++k) v[k] ^= qx[k];
            by_inv(v);
            store_run(dst, w, v);
        }
    }

    // Data positions x < y from P and Q: with A = 2^x, B = 2^y, Pxy = D_x ^ D_y and
    // Qxy = A D_x ^ B D_y: D_x = (Qxy ^ B Pxy) / (A ^ B), D_y = Pxy ^ D_x.
    __host__ __device__ static __forceinline__ void recon_pq(uint64_t* dx, uint64_t* dy, const uint64_t* const* data,
                                                             int count, int x, int y, const uint64_t* p,
                                                             const uint64_t* q) {
        const uint8_t a = gf_pow2(static_cast<unsigned>(x)), b = gf_pow2(static_cast<unsigned>(y));
        const typename L::Scale by_b(b), by_inv(gf_inv(static_cast<uint8_t>(a ^ b)));
        for (unsigned w = 0; w < GF_PAGE_WORDS; w += STEP) {
            W pxy[RUN], qxy[RUN], v[RUN];
            sums<true, true>(pxy, qxy, data, count, (1u << x) | (1u << y), w);
            load_run(v, p, w);
            for (unsigned k = 0; k < RUN; ++k) pxy[k] ^= v[k];
            load_run(v, q, w);
            for (unsigned k = 0; k < RUN; ++k) qxy[k] ^= v[k];
            for (unsigned k = 0; k < RUN; ++k) v[k] = pxy[k];
            by_b(v);
            for (unsigned k = 0; k < RUN; ++k) v[k] ^= qxy[k];
            by_inv(v);
            if (dx != nullptr) store_run(dx, w, v);
            for (unsigned k = 0; k < RUN; ++k) v[k] ^= pxy[k];
            if (dy != nullptr) store_run(dy, w, v);
        }
    }
};

// The GPU's lanes: P and Q over runs of 8 words, the rest (which holds three runs at once) a word
// at a time, within the registers a lane of the engine's warps has.
struct GfWords : GfLanes<uint64_t, 1> {
    __host__ __device__ static __forceinline__ void pq(uint64_t* p, uint64_t* q, const uint64_t* const* data,
                                                       int count) {
        GfLanes<uint64_t, 8>::pq(p, q, data, count);
    }
};

// nvcc compiles both sides of the CUDA build with the words; host compilers get the vectors.
#if !defined(__CUDACC__)
#include "core/engine/gf_parity_host.h"
using GfPath = GfHost;
#else
using GfPath = GfWords;
#endif

__host__ __device__ inline void gf_pq(uint64_t* p, uint64_t* q, const uint64_t* const* data, int count) {
    GfPath::pq(p, q, data, count);
}
__host__ __device__ inline void gf_update(uint64_t* p, uint64_t* q, const uint64_t* old_data, const uint64_t* new_data,
                                          unsigned j) {
    GfPath::update(p, q, old_data, new_data, j);
}
__host__ __device__ inline void gf_recon_p(uint64_t* dst, const uint64_t* const* data, int count, int x,
                                           const uint64_t* p) {
    GfPath::recon_p(dst, data, count, x, p);
}
__host__ __device__ inline void gf_recon_q(uint64_t* dst, const uint64_t* const* data, int count, int x,
                                           const uint64_t* q) {
    GfPath::recon_q(dst, data, count, x, q);
}
__host__ __device__ inline void gf_recon_pq(uint64_t* dx, uint64_t* dy, const uint64_t* const* data, int count, int x,
                                            int y, const uint64_t* p, const uint64_t* q) {
    GfPath::recon_pq(dx, dy, data, count, x, y, p, q);
}
