/*
 * Hashes a byte range to 64 bits: seed and length give the start value, whole 8-byte words are
 * mixed in, then the remaining bytes, then a final scramble.
 */
#include "server/config/murmur_hash.h"

#include <cstring>

uint64_t murmur_hash64a(const void* key, size_t len, uint64_t seed) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    const auto* bytes = static_cast<const unsigned char*>(key);
    uint64_t h = seed ^ (len * m);
    const size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k;
        std::memcpy(&k, bytes + 8 * i, 8);  // little-endian words, any alignment
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = bytes + 8 * blocks;
    // With len 11, one block is done and 3 bytes remain: tail[2], tail[1] and tail[0] are folded
    // in before a single multiply. A multiple of 8 skips the switch.
    switch (len & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        h ^= uint64_t(tail[0]);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}
