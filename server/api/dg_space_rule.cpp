/*
 * Deducts the metadata reserve and then the optional journal from the smallest member, and
 * compares what is left with the data minimum.
 */
#include "server/api/dg_space_rule.h"

DGSpaceCheck dg_check_space(uint64_t min_pd_bytes, bool journal) {
    const uint64_t mib = min_pd_bytes >> 20;
    // Rounds up: 513 MiB starts two units and reserves 16 KiB.
    const uint64_t reserve = (mib + DG_META_RESERVE_UNIT_MIB - 1) / DG_META_RESERVE_UNIT_MIB * DG_META_RESERVE_BYTES;
    const DGSpaceCheck refusal = journal ? DGSpaceCheck::NO_SPACE_FOR_JOURNAL : DGSpaceCheck::NO_SPACE;
    if (min_pd_bytes < reserve) return refusal;
    uint64_t left = min_pd_bytes - reserve;
    if (journal) {
        // Compared before subtracting, since the unsigned `left` would wrap.
        if (left < DG_JOURNAL_BYTES) return refusal;
        left -= DG_JOURNAL_BYTES;
    }
    return left >= DG_MIN_DATA_BYTES ? DGSpaceCheck::FITS : refusal;
}
