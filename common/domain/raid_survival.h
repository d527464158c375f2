// Whether a drive group keeps every block of its data with a set of its members out: the one rule
// by which the GPU engine decides whether a write may stand acknowledged without members it lost,
// and by which the management daemon decides whether those members missed writes (and must be
// rebuilt) or keep their records. Header only, for host and device code.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define QORIN_RAID_RULE_FN __host__ __device__ inline constexpr
#else
#define QORIN_RAID_RULE_FN inline constexpr
#endif

namespace raid_rule {

// The drive-group modes as the schema numbers them.
inline constexpr unsigned MODE_RAID1 = 2;
inline constexpr unsigned MODE_RAID10 = 3;

// `lost`: bit per member position (a copyback destination past the `n` members does not count).
// RAID 0 loses none, RAID 1 all but one, RAID 10 never both of a pair (position w and n - 1 - w),
// RAID 5 and 6 up to their parity count `npar`.
QORIN_RAID_RULE_FN bool survives(unsigned mode, unsigned n, unsigned npar, uint32_t lost) {
    if (n < 32) lost &= (1u << n) - 1;
    switch (mode) {
    case MODE_RAID1: return lost != (n < 32 ? (1u << n) - 1 : ~0u);
    case MODE_RAID10:
        for (unsigned w = 0; w < n / 2u; ++w)
            if ((lost >> w & 1) && (lost >> (n - 1u - w) & 1)) return false;
        return true;
    default: {
        unsigned out = 0;
        for (; lost != 0; lost &= lost - 1) ++out;
        return out <= npar;
    }
    }
}

}  // namespace raid_rule
