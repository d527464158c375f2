// Little-endian field access inside the records the engine reads and writes (NVMe entries,
// journal blocks). Pure code.
#pragma once

#include "gpu/gpu_compat.h"

#include <cstdint>

// Little-endian field access inside entries (the engine only runs on little-endian machines).
template <typename T>
__host__ __device__ inline T le_get(const uint8_t* p) {
    T v{};
    for (unsigned i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
    return v;
}
template <typename T>
__host__ __device__ inline void le_put(uint8_t* p, T v) {
    for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
