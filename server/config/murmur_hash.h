// MurmurHash64A, the 64-bit MurmurHash2 for 64-bit platforms, as Austin Appleby published it.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t murmur_hash64a(const void* key, size_t len, uint64_t seed);
