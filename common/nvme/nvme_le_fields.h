// Little-endian fields read out of NVMe data buffers (log pages, reports) at any alignment.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

inline uint16_t nvme_le16_at(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return le16toh(v);
}

inline uint32_t nvme_le32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return le32toh(v);
}

inline uint64_t nvme_le64_at(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return le64toh(v);
}
