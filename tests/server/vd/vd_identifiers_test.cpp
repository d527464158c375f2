// Identifiers derived from a VD's serial, and the check of a new serial's text.
#include "server/vd/vd_identifiers.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// Taken from the header so that the tables below follow the constant, while the display check at
// the end of the first test spells the same bytes out as 0a510e.
constexpr uint8_t O0 = QORIN_VD_OUI[0], O1 = QORIN_VD_OUI[1], O2 = QORIN_VD_OUI[2];

struct IdCase {
    const char* serial;
    uint64_t value;
    std::array<uint8_t, 8> eui64;
    std::array<uint8_t, 16> nguid;
};

TEST(VdIdentifiers, DerivedFromTheSerialValue) {
    // The low 40 bits of the value follow the OUI in the EUI-64. The top 24 bits fill bytes 5 to 7
    // of the NGUID, whose second half repeats the EUI-64. 0x123456789ABC thus splits into 0x12 for
    // NGUID byte 7 and 34 56 78 9a bc for the last five bytes of both.
    const IdCase cases[] = {
        {"123456789ABC", 0x123456789ABCull, {O0, O1, O2, 0x34, 0x56, 0x78, 0x9a, 0xbc},
         {0x00, 0xab, 0xcd, 0xef, 0x00, 0x00, 0x00, 0x12, O0, O1, O2, 0x34, 0x56, 0x78, 0x9a, 0xbc}},
        {" 0x1f", 0x1f, {O0, O1, O2, 0, 0, 0, 0, 0x1f},
         {0x00, 0xab, 0xcd, 0xef, 0x00, 0, 0, 0, O0, O1, O2, 0, 0, 0, 0, 0x1f}},
        {"ABCDEF0123456789", 0xABCDEF0123456789ull, {O0, O1, O2, 0x01, 0x23, 0x45, 0x67, 0x89},
         {0x00, 0xab, 0xcd, 0xef, 0x00, 0xab, 0xcd, 0xef, O0, O1, O2, 0x01, 0x23, 0x45, 0x67, 0x89}},
        // Stored serials keep the C library's reading: up to the first non-digit, 0 without any,
        // all ones past 64 bits.
        {"12g4", 0x12, {O0, O1, O2, 0, 0, 0, 0, 0x12}, {0x00, 0xab, 0xcd, 0xef, 0x00, 0, 0, 0, O0, O1, O2, 0, 0, 0, 0, 0x12}},
        {"xyz", 0, {O0, O1, O2, 0, 0, 0, 0, 0}, {0x00, 0xab, 0xcd, 0xef, 0x00, 0, 0, 0, O0, O1, O2, 0, 0, 0, 0, 0}},
        {"10000000000000001", ~0ull, {O0, O1, O2, 0xff, 0xff, 0xff, 0xff, 0xff},
         {0x00, 0xab, 0xcd, 0xef, 0x00, 0xff, 0xff, 0xff, O0, O1, O2, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.serial);
        uint64_t s = vd_serial_int(c.serial);
        EXPECT_EQ(s, c.value);
        EXPECT_EQ(vd_eui64(s), c.eui64);
        EXPECT_EQ(vd_nguid(s), c.nguid);
    }
    EXPECT_EQ(vd_display_nguid(vd_nguid(0x123456789ABCull)).substr(0, 16), "00abcdef00000012");
    std::string display = vd_display_nguid(vd_nguid(0xABCDEF0123456789ull));
    EXPECT_EQ(display.size(), 32u);
    EXPECT_EQ(display.substr(16), "0a510e0123456789");
}

TEST(VdIdentifiers, SerialsApartOnlyInTheTopBitsShareTheEui64) {
    // The two values agree in their low 40 bits and differ in each of the three bytes above, so
    // NGUID bytes 5, 6 and 7 must all differ and the other thirteen must match.
    uint64_t a = 0x1234560000ABCDEFull, b = 0xFEDCBA0000ABCDEFull;
    EXPECT_EQ(vd_eui64(a), vd_eui64(b));
    std::array<uint8_t, 16> na = vd_nguid(a), nb = vd_nguid(b);
    for (size_t i = 0; i < na.size(); ++i) EXPECT_EQ(na[i] != nb[i], i >= 5 && i <= 7) << "byte " << i;
}

TEST(VdIdentifiers, NewSerialMustBeReadWhole) {
    for (const char* ok : {"1", "0xABCDEF", " 0x1f", "0X1f", "\t12", "0123456789abcdef", "0xFFFFFFFFFFFFFFFF"})
        EXPECT_TRUE(is_valid_vd_serial(ok)) << ok;
    // This check is stricter than vd_serial_int, which reads "12g4" as 0x12. Leading white space
    // and one 0x may come first, then one to 16 hex digits must reach the end of the text; the
    // last entry has 17.
    for (const char* bad : {"", " ", "0x", "xyz", "1f ", "12g4", "+1", "-1", "0x 1", "0123456789abcdef0"})
        EXPECT_FALSE(is_valid_vd_serial(bad)) << bad;
}

}  // namespace
