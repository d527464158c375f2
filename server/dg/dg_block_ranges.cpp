#include "server/dg/dg_block_ranges.h"

BlockRanges to_block_ranges(const BlockRanges& stripes, uint64_t factor) {
    BlockRanges out;
    for (const auto& [start, len] : stripes) out.union_insert(start * factor, len * factor);
    return out;
}

BlockRanges convert_to_vd_offsets(const BlockRanges& inters, const BlockRanges& vd) {
    BlockRanges out;
    auto v = vd.begin();
    uint64_t offset = 0;  // VD blocks in the ranges of `vd` before `v`
    for (auto i = inters.begin(); i != inters.end() && v != vd.end();) {
        const auto [a, len] = *i;
        if (a >= v->first && a - v->first < v->second) {
            // Not cut at the end of the VD range: the caller passes ranges that lie inside it.
            out.union_insert(offset + a - v->first, len);
            ++i;
        } else {
            offset += v->second;
            ++v;
        }
    }
    return out;
}
