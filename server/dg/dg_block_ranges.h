// Conversions between the units of a drive group's address space: stripes of the allocator, group
// blocks (4 KiB, stripe s covering blocks s·D .. s·D + D − 1 with D data members) and a VD's own
// blocks (its group-block ranges laid end to end in ascending order).
#pragma once

#include "common/base/interval_set.h"

#include <cstdint>

using BlockRanges = interval_set<unsigned long>;

// Every stripe range [s, s + l) becomes [k·s, k·s + k·l).
BlockRanges to_block_ranges(const BlockRanges& stripes, uint64_t factor);

// Group-block ranges `inters` (each inside one range of `vd`) as blocks of the VD whose group-block
// ranges are `vd`. A range that lies in no range of `vd` ends the conversion.
BlockRanges convert_to_vd_offsets(const BlockRanges& inters, const BlockRanges& vd);
