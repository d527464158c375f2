// RAID 5 and 6 parity over 4-KiB pages: P = XOR of the data, Q = sum of 2^j D_j over GF(2^8)
// (polynomial 0x11d, generator 2), byte for byte what the kernel routines qorin_xor and qorin_pq
// compute; and the reconstruction of one lost block from P or Q and of two from P and Q.
// Pages are arrays of 512 words; a null page stands for zeros. Pure code: host tests include it.
#pragma once

#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr unsigned GF_PAGE_WORDS = 512;

// 2 * each byte of v: shift, and fold the carried-out top bits back with 0x1d.
__host__ __device__ __forceinline__ uint64_t gf_x2(uint64_t v) {
    const uint64_t hi = v & 0x8080808080808080ull;
    // 0xff in every byte whose top bit was set, without a multiply (which vector units lack).
    const uint64_t mask = (hi << 1) - (hi >> 7);
    return ((v << 1) & 0xfefefefefefefefeull) ^ (mask & 0x1d1d1d1d1d1d1d1dull);
}

// c * each byte of v (Horner over the bits of c).
__host__ __device__ __forceinline__ uint64_t gf_mul_word(uint64_t v, uint8_t c) {
    uint64_t r = 0;
    for (int bit = 7; bit >= 0; --bit) {
        r = gf_x2(r);
        if ((c >> bit) & 1) r ^= v;
    }
    return r;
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

__host__ __device__ __forceinline__ uint64_t gf_word(const uint64_t* page, unsigned w) {
    return page == nullptr ? 0 : page[w];
}

// P (and Q when q is not null) of data pages 0..count-1.
__host__ __device__ inline void gf_pq(uint64_t* p, uint64_t* q, const uint64_t* const* data, int count) {
    // Without zero pages the inner loops need no test per word, and P alone needs no Q arithmetic:
    // these are the loops that every RAID 5/6 write runs.
    bool zeros = false;
    for (int j = 0; j < count; ++j) zeros = zeros || data[j] == nullptr;
    if (!zeros && q == nullptr) {
        if (p == nullptr) return;
        for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) {
            uint64_t pw = 0;
            for (int j = 0; j < count; ++j) pw ^= data[j][w];
            p[w] = pw;
        }
        return;
    }
    if (!zeros) {
        // A run of words at a time, every data page once per run: the run's words are independent,
        // which vector units (and a GPU's memory system) take several at a time.
        constexpr unsigned RUN = 8;
        for (unsigned w = 0; w < GF_PAGE_WORDS; w += RUN) {
            uint64_t pw[RUN] = {}, qw[RUN] = {};
            for (int j = count - 1; j >= 0; --j) {
                const uint64_t* d = data[j] + w;
                for (unsigned k = 0; k < RUN; ++k) {
                    pw[k] ^= d[k];
                    qw[k] = gf_x2(qw[k]) ^ d[k];
                }
            }
            for (unsigned k = 0; k < RUN; ++k) {
                if (p != nullptr) p[w + k] = pw[k];
                q[w + k] = qw[k];
            }
        }
        return;
    }
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) {
        uint64_t pw = 0, qw = 0;
        for (int j = count - 1; j >= 0; --j) {  // Horner from the top position
            const uint64_t d = gf_word(data[j], w);
            pw ^= d;
            qw = gf_x2(qw) ^ d;
        }
        if (p != nullptr) p[w] = pw;
        if (q != nullptr) q[w] = qw;
    }
}

// Read-modify-write of one data position j: P ^= old ^ new, Q ^= 2^j (old ^ new).
__host__ __device__ inline void gf_update(uint64_t* p, uint64_t* q, const uint64_t* old_data, const uint64_t* new_data,
                                          unsigned j) {
    if (q == nullptr && old_data != nullptr && new_data != nullptr) {
        if (p == nullptr) return;
        for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) p[w] ^= old_data[w] ^ new_data[w];
        return;
    }
    const uint8_t c = gf_pow2(j);
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) {
        const uint64_t delta = gf_word(old_data, w) ^ gf_word(new_data, w);
        if (p != nullptr) p[w] ^= delta;
        if (q != nullptr) {
            // 2^j * delta: below 8 positions j doublings cost less than the general product.
            uint64_t m = delta;
            if (j < 8)
                for (unsigned k = 0; k < j; ++k) m = gf_x2(m);
            else
                m = gf_mul_word(delta, c);
            q[w] ^= m;
        }
    }
}

// Data position x from P and the other data positions (data[x] is not read).
__host__ __device__ inline void gf_recon_p(uint64_t* dst, const uint64_t* const* data, int count, int x,
                                           const uint64_t* p) {
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) {
        uint64_t v = gf_word(p, w);
        for (int j = 0; j < count; ++j)
            if (j != x) v ^= gf_word(data[j], w);
        dst[w] = v;
    }
}

// Data position x from Q alone (P lost): D_x = (Q ^ Q_x) * 2^-x, Q_x the Q of the others.
__host__ __device__ inline void gf_recon_q(uint64_t* dst, const uint64_t* const* data, int count, int x,
                                           const uint64_t* q) {
    const uint8_t inv = gf_inv(gf_pow2(static_cast<unsigned>(x)));
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) {
        uint64_t qx = 0;
        for (int j = count - 1; j >= 0; --j) qx = gf_x2(qx) ^ (j == x ? 0 : gf_word(data[j], w));
        dst[w] = gf_mul_word(gf_word(q, w) ^ qx, inv);
    }
}

// Data positions x < y from P and Q: with A = 2^x, B = 2^y, Pxy = D_x ^ D_y and
// Qxy = A D_x ^ B D_y: D_x = (Qxy ^ B Pxy) / (A ^ B), D_y = Pxy ^ D_x.
__host__ __device__ inline void gf_recon_pq(uint64_t* dx, uint64_t* dy, const uint64_t* const* data, int count, int x,
                                            int y, const uint64_t* p, const uint64_t* q) {
    const uint8_t a = gf_pow2(static_cast<unsigned>(x)), b = gf_pow2(static_cast<unsigned>(y));
    const uint8_t inv = gf_inv(static_cast<uint8_t>(a ^ b));
    for (unsigned w = 0; w < GF_PAGE_WORDS; ++w) {
        uint64_t pxy = gf_word(p, w), qxy = 0;
        for (int j = count - 1; j >= 0; --j) {
            const uint64_t d = (j == x || j == y) ? 0 : gf_word(data[j], w);
            pxy ^= d;
            qxy = gf_x2(qxy) ^ d;
        }
        qxy ^= gf_word(q, w);
        const uint64_t vx = gf_mul_word(qxy ^ gf_mul_word(pxy, b), inv);
        if (dx != nullptr) dx[w] = vx;
        if (dy != nullptr) dy[w] = pxy ^ vx;
    }
}
