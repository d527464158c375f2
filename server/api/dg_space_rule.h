// Whether the smallest member of a new drive group leaves room for a group, kept apart from the
// handler so that its boundaries can be checked without drives of odd sizes.
#pragma once

#include <cstdint>

// The metadata reserve: 8 KiB for every started 512 MiB of the drive.
inline constexpr uint64_t DG_META_RESERVE_BYTES = 8192;
inline constexpr uint64_t DG_META_RESERVE_UNIT_MIB = 512;
// The write-hole journal: 532 MiB plus 128 KiB.
inline constexpr uint64_t DG_JOURNAL_BYTES = 557973504;
// What must remain for data.
inline constexpr uint64_t DG_MIN_DATA_BYTES = 32ull << 20;

enum class DGSpaceCheck { FITS, NO_SPACE, NO_SPACE_FOR_JOURNAL };

// `min_pd_bytes`: the smallest raw size of the members in bytes; `journal`: a journal is asked for.
// A refusal with a journal asked is always NO_SPACE_FOR_JOURNAL.
DGSpaceCheck dg_check_space(uint64_t min_pd_bytes, bool journal);
