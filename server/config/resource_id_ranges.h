// The id ranges of configuration records. Drives of the system and drives of Linux MD groups share
// one drive map; the boot-drive mirror (a Linux MD group of its own) keeps fixed ids in its own
// records, which new MD records keep clear of so that no listing or deletion by id can confuse them.
#pragma once

#include <cstdint>

inline constexpr int QORIN_MAX_PD_ID = 31;          // drives of the system: 0..31
inline constexpr int QORIN_MD_PD_ID_START = 32;     // drives of Linux MD groups: 32..62
inline constexpr int QORIN_MD_PD_ID_MAX = 62;
inline constexpr int QORIN_MD_DG_START = 8;         // the boot-drive mirror's group
inline constexpr int QORIN_MD_BOOT_PD_IDS[2] = {32, 33};  // the boot-drive mirror's two drives

// Where the searches for new Linux MD records start.
inline constexpr int QORIN_MD_DG_FIRST_FREE = QORIN_MD_DG_START + 1;
inline constexpr int QORIN_MD_PD_FIRST_FREE = QORIN_MD_BOOT_PD_IDS[1] + 1;
