#include "common/domain/simple_encrypt.h"

#include <cstring>

namespace qorinutils {

uint64_t random64(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

void simple_encrypt(char* buf, size_t len, uint64_t seed) {
    uint64_t state = seed;
    size_t off = 0;
    for (; off + 8 <= len; off += 8) {
        state = random64(state);
        // Words are little-endian in the stream whatever the host's order.
        for (int k = 0; k < 8; ++k) buf[off + k] = static_cast<char>(buf[off + k] ^ (state >> (8 * k)));
    }
    if (off < len) {
        state = random64(state);
        // The tail takes the most significant bytes first.
        for (size_t k = 0; off + k < len; ++k) buf[off + k] = static_cast<char>(buf[off + k] ^ (state >> (56 - 8 * k)));
    }
}

}  // namespace qorinutils
