#include "server/vd/vd_identifiers.h"

#include <cctype>
#include <cstdlib>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Past the leading white space and a "0x" that a hexadecimal digit follows (strtoull takes the
// prefix only then: "0x" alone reads as the digit 0).
size_t digits_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit(text[i + 2]) >= 0)
        i += 2;
    return i;
}

}  // namespace

uint64_t vd_serial_int(std::string_view serial) {
    // The C library's own reading, quirks included (a sign, a value past 64 bits giving all ones):
    // stored serials were read so, and their identifiers must not change.
    const std::string text(serial);
    return std::strtoull(text.c_str(), nullptr, 16);
}

std::array<uint8_t, 8> vd_eui64(uint64_t s) {
    return {QORIN_VD_OUI[0], QORIN_VD_OUI[1], QORIN_VD_OUI[2], static_cast<uint8_t>(s >> 32),
            static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
            static_cast<uint8_t>(s)};
}

std::array<uint8_t, 16> vd_nguid(uint64_t s) {
    std::array<uint8_t, 16> nguid = {0x00, 0xab, 0xcd, 0xef, 0x00, static_cast<uint8_t>(s >> 56),
                                     static_cast<uint8_t>(s >> 48), static_cast<uint8_t>(s >> 40)};
    std::array<uint8_t, 8> eui = vd_eui64(s);
    for (size_t i = 0; i < eui.size(); ++i) nguid[8 + i] = eui[i];
    return nguid;
}

std::string vd_display_nguid(const std::array<uint8_t, 16>& nguid) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (uint8_t b : nguid) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0xf]);
    }
    return text;
}

bool is_valid_vd_serial(std::string_view text) {
    size_t i = digits_start(text);
    size_t digits = text.size() - i;
    if (digits < 1 || digits > 16) return false;
    for (; i < text.size(); ++i)
        if (hex_digit(text[i]) < 0) return false;
    return true;
}
