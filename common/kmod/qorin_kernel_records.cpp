/*
 * Turns drive-group modes, states and member entries into the codes, counts and bit masks the
 * module's records carry, and moves text in and out of their fixed-width fields. Nothing here
 * keeps state, and only the text functions report failure.
 */
#include "common/kmod/qorin_kernel_records.h"

#include <cerrno>
#include <cstring>

int32_t qorin_dg_state_code(qrapi::DriveGroupState state, qrapi::DriveGroupState members_state) {
    switch (state) {
    case qrapi::DGS_OPTIMAL:
        return 1;
    case qrapi::DGS_OFFLINE:
    case qrapi::DGS_FAILED:
        return 3;
    case qrapi::DGS_INIT:
    case qrapi::DGS_RESYNC:
        return members_state == qrapi::DGS_OPTIMAL ? 4 : 5;
    default:
        return 2;
    }
}

uint8_t qorin_dg_parity_nr(qrapi::DriveGroupMode mode) {
    switch (mode) {
    case qrapi::DGM_RAID5:
        return 1;
    case qrapi::DGM_RAID6:
        return 2;
    default:
        return 0;
    }
}

int32_t qorin_dg_data_drives(qrapi::DriveGroupMode mode, int members) {
    uint8_t parity = qorin_dg_parity_nr(mode);
    return parity == 0 ? 0 : members - 1 - parity;
}

uint32_t qorin_dg_member_insts(const uint32_t* members, uint32_t nr) {
    uint32_t insts = 0;
    for (uint32_t i = 0; i < nr && i < static_cast<uint32_t>(QORIN_MAX_DG_MEMBERS); ++i) {
        // The signed cast turns an upper half of 0xffff into -1, which the range check drops
        // before it can reach the shift; an online entry with instance 3 sets bit 3, adding 0x8.
        const auto inst = static_cast<int16_t>(members[i] >> 16);
        const auto state = static_cast<int>(members[i] & 0xffff);
        if (inst >= 0 && inst < QORIN_MAX_PD && (state == qrapi::PDS_ONLINE || state == qrapi::PDS_REBUILD))
            insts |= 1u << inst;
    }
    return insts;
}

int qorin_record_set_text(char* field, size_t width, std::string_view text, bool blank_pad) {
    size_t limit = blank_pad ? width : width - 1;
    // An embedded NUL would cut the text short for a reader that stops at the first one.
    if (text.size() > limit || text.find('\0') != std::string_view::npos) return -EINVAL;
    std::memset(field, blank_pad ? ' ' : '\0', width);
    std::memcpy(field, text.data(), text.size());
    return 0;
}

// The view points into the field itself, so the record must outlive it.
int qorin_record_get_text(const char* field, size_t width, std::string_view* out) {
    const void* nul = std::memchr(field, '\0', width);
    if (nul == nullptr) return -EINVAL;
    *out = std::string_view(field, static_cast<const char*>(nul) - field);
    return 0;
}
