/*
 * Builds journal blocks as byte strings and writes them into the members' drive images. A command
 * first stores each member's data and derives check bytes from it, then encodes one metadata block
 * and puts the same block on parity + 1 members. Slots below 4096 lie in the main journal at one
 * offset common to the members; later slots lie in each member's own transform-journal area. Slot
 * numbers are not range-checked, while a member index beyond the group throws wherever a drive is
 * looked up.
 */
#include "tests/support/journal_builder.h"

namespace {

constexpr uint64_t BLOCK = 4096;
constexpr uint64_t SLOT_DATA = 0x20000;
constexpr uint32_t MAIN_SLOTS = 4096;

void put_le(std::string& out, size_t at, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_bytes(std::string& out, size_t at, const std::array<uint8_t, 32>& a) {
    for (size_t i = 0; i < a.size(); ++i) out[at + i] = static_cast<char>(a[i]);
}

// sizeof counts the terminating NUL, so 14 bytes are written; the next field starts at 16.
void put_signature(std::string& out) {
    const char text[] = "Qorin Journal";
    for (size_t i = 0; i < sizeof(text); ++i) out[i] = text[i];
}

}  // namespace

// Entries keep the order of the calls: entry(3, 8).entry(1, 8) gives pd_idx {3, 1} and pdnr 2,
// with the lengths at pd_nlb[3] and pd_nlb[1]. Both the member and the number of entries must stay
// within the arrays' 32 places.
JournalCommand& JournalCommand::entry(uint8_t member, uint8_t nlb, uint8_t lba_off) {
    pd_idx[pdnr++] = member;
    pd_nlb[member] = nlb;
    pd_lba_off[member] = lba_off;
    return *this;
}

std::string journal_meta_block(const JournalCommand& cmd) {
    std::string b(BLOCK, '\0');
    put_signature(b);
    put_le(b, 16, cmd.ver, 8);
    put_le(b, 24, cmd.failed_pd_mask, 4);
    put_le(b, 28, cmd.incomplete_pd_mask, 4);
    // Version 1 has no transform position: every command field lies 16 bytes earlier.
    size_t c = 48;
    if (cmd.ver == 1) {
        c = 32;
    } else {
        put_le(b, 32, cmd.transform_pos, 8);
    }
    put_le(b, c + 0, cmd.slba, 8);
    put_bytes(b, c + 8, cmd.pd_lba_off);
    put_bytes(b, c + 40, cmd.pd_nlb);
    // Must follow the pd_nlb copy, whose first four bytes it replaces.
    if (cmd.large_dsm) put_le(b, c + 40, cmd.large_nlb, 4);
    put_bytes(b, c + 72, cmd.pd_idx);
    put_le(b, c + 104, cmd.pdnr, 4);
    put_le(b, c + 108, cmd.parity_msk, 4);
    put_bytes(b, c + 112, cmd.pd_csum);
    b[c + 144] = static_cast<char>(cmd.op);
    b[c + 145] = static_cast<char>(cmd.s0_pidx);
    b[c + 146] = static_cast<char>(cmd.sl_pidx);
    b[c + 147] = static_cast<char>(cmd.large_dsm);
    put_le(b, c + 148, cmd.uncor_mask, 4);
    put_le(b, c + 152, cmd.vd_base_lba, 8);
    return b;
}

std::string journal_transform_block(uint64_t pos) {
    std::string b(BLOCK, '\0');
    put_signature(b);
    put_le(b, 16, 2, 8);
    put_le(b, 32, pos, 8);
    return b;
}

// The head is written even when it is 0, so the default gives check byte 0 whatever the fill. Head
// 0x01020304 is stored as 04 03 02 01, whose XOR is 04.
std::string journal_data(uint32_t nlb, uint8_t fill, uint32_t head) {
    std::string d(nlb * BLOCK, static_cast<char>(fill));
    if (!d.empty()) put_le(d, 0, head, 4);
    return d;
}

JournalBuilder::JournalBuilder(std::vector<std::shared_ptr<MemoryDrive>> pds, uint64_t off, unsigned p)
    : members(std::move(pds)), journal_offset(off), parity(p) {}

// Slot 2 is at journal_offset + 0x20402000, slot 4097 at the member's transform area + 0x401000.
// That area has room for 32 slots: slot 4128 would land on the transform block at 0x420000.
uint64_t JournalBuilder::meta_offset(uint32_t member, uint32_t slot) const {
    if (slot < MAIN_SLOTS) return journal_offset + 0x20400000 + slot * BLOCK;
    return members.at(member)->transform_journal_offset + 0x400000 + (slot - MAIN_SLOTS) * BLOCK;
}

uint64_t JournalBuilder::data_offset(uint32_t member, uint32_t slot) const {
    if (slot < MAIN_SLOTS) return journal_offset + slot * SLOT_DATA;
    return members.at(member)->transform_journal_offset + (slot - MAIN_SLOTS) * SLOT_DATA;
}

// Takes parity + 1 consecutive members, wrapping at the group's end: with 5 members, parity 2 and
// slba 7 the start is 9 % 5 = 4, giving 4, 0, 1. Transform slots start at member 0 whatever the
// slba. The group must not be empty, and parity must be below its size for the members to differ.
std::vector<uint32_t> JournalBuilder::copy_set(uint32_t slot, uint64_t slba) const {
    const uint64_t n = members.size();
    const uint64_t s = slot < MAIN_SLOTS ? (parity + slba) % n : 0;
    std::vector<uint32_t> out;
    for (uint64_t i = 0; i <= parity; ++i) out.push_back(static_cast<uint32_t>((s + i) % n));
    return out;
}

void JournalBuilder::put_meta(uint32_t member, uint32_t slot, const std::string& block) {
    members.at(member)->write_image(meta_offset(member, slot), block);
}

void JournalBuilder::put_data(uint32_t member, uint32_t slot, const std::string& bytes) {
    members.at(member)->write_image(data_offset(member, slot), bytes);
}

void JournalBuilder::put_transform(uint32_t member, uint64_t pos) {
    members.at(member)->write_image(members.at(member)->transform_journal_offset + 0x420000,
                                    journal_transform_block(pos));
}

// The command is taken by value, so the check bytes filled in here do not reach the caller's copy.
// Members without data, or outside parity_msk, keep the pd_csum they came with.
void JournalBuilder::command(uint32_t slot, JournalCommand cmd, const std::map<uint32_t, std::string>& data) {
    for (const auto& [m, bytes] : data) {
        put_data(m, slot, bytes);
        if (((cmd.parity_msk >> m) & 1) && bytes.size() >= 4)
            cmd.pd_csum[m] = static_cast<uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]);
    }
    // Encoded only after the loop, since the block carries the check bytes set there.
    const std::string block = journal_meta_block(cmd);
    for (uint32_t m : copy_set(slot, cmd.slba)) put_meta(m, slot, block);
}
