// Writes a drive-group journal, as the GPU engine leaves it, into the images of memory-backed
// member drives: metadata blocks and logged data at the geometry's offsets, and the transform
// block. The blocks are laid out byte by byte from the format's table, independently of the
// replay's own records, so that the two can be checked against each other.
#pragma once

#include "tests/support/memory_drive.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The fields of one metadata block. `pd_*` arrays are by member, `pd_idx` by entry.
struct JournalCommand {
    uint64_t ver = 2;
    uint32_t failed_pd_mask = 0;
    uint32_t incomplete_pd_mask = 0;
    uint64_t transform_pos = 0;  // version 2 only
    uint64_t slba = 0;
    std::array<uint8_t, 32> pd_lba_off{};
    std::array<uint8_t, 32> pd_nlb{};
    std::array<uint8_t, 32> pd_idx{};
    uint32_t pdnr = 0;
    uint32_t parity_msk = 0;
    std::array<uint8_t, 32> pd_csum{};
    uint8_t op = 1;
    uint8_t s0_pidx = 0xFF;
    uint8_t sl_pidx = 0xFF;
    uint8_t large_dsm = 0;
    uint32_t large_nlb = 0;  // with `large_dsm`: written over the first four bytes of `pd_nlb`
    uint32_t uncor_mask = 0;
    uint64_t vd_base_lba = 0;

    // Adds entry `member` with `nlb` blocks at `slba` + `lba_off`.
    JournalCommand& entry(uint8_t member, uint8_t nlb, uint8_t lba_off = 0);
};

// The 4096-byte metadata block of `cmd` in its layout (`cmd.ver` 1: version 1, else version 2).
std::string journal_meta_block(const JournalCommand& cmd);
// The transform block holding `pos`.
std::string journal_transform_block(uint64_t pos);
// Logged data of `nlb` blocks whose every byte is `fill`, except the first four bytes, which are
// `head` (so the check byte is the XOR of `head`'s bytes).
std::string journal_data(uint32_t nlb, uint8_t fill, uint32_t head = 0);

class JournalBuilder {
public:
    // The group's members, its journal offset (bytes) and its parity count. Each member's
    // transform-journal area is at its `transform_journal_offset`.
    JournalBuilder(std::vector<std::shared_ptr<MemoryDrive>> members, uint64_t journal_offset, unsigned parity);

    uint64_t meta_offset(uint32_t member, uint32_t slot) const;
    uint64_t data_offset(uint32_t member, uint32_t slot) const;
    // The members that hold slot `slot`'s block for a command at `slba`.
    std::vector<uint32_t> copy_set(uint32_t slot, uint64_t slba) const;

    void put_meta(uint32_t member, uint32_t slot, const std::string& block);
    void put_data(uint32_t member, uint32_t slot, const std::string& bytes);
    void put_transform(uint32_t member, uint64_t pos);
    // Logs a command as the engine does: each member's data from `data`, the check byte of every
    // member of `cmd.parity_msk` that has data, and the block on every member of the copy set.
    void command(uint32_t slot, JournalCommand cmd, const std::map<uint32_t, std::string>& data);

    std::vector<std::shared_ptr<MemoryDrive>> members;
    uint64_t journal_offset;
    unsigned parity;
};
