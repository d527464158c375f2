/*
 * Pins the exact bytes of simple_encrypt, so that data written by one build can be read by
 * another. The seed goes through random64 to give the first state, and that state gives the next.
 * Full eight-byte words take a state from its low byte up, while a shorter tail takes it from the
 * top byte down.
 */
#include "common/domain/simple_encrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Random64, XorshiftStep) {
    // 1 -> x ^= x<<13: 0x2001; x ^= x>>7: 0x2041; x ^= x<<17: 0x40822041.
    EXPECT_EQ(qorinutils::random64(1), 0x40822041ull);
}

TEST(SimpleEncrypt, WordsLittleEndianTailFromTheTop) {
    const uint64_t seed = 1;
    const uint64_t s1 = qorinutils::random64(seed);
    const uint64_t s2 = qorinutils::random64(s1);
    // Zero bytes come out as the keystream itself. Eleven bytes make one full word from s1 and a
    // tail of three from s2, at shifts 56, 48 and 40.
    std::string buf(11, '\0');
    qorinutils::simple_encrypt(buf.data(), buf.size(), seed);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(static_cast<uint8_t>(buf[k]), static_cast<uint8_t>(s1 >> (8 * k))) << k;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(static_cast<uint8_t>(buf[8 + k]), static_cast<uint8_t>(s2 >> (56 - 8 * k))) << k;
}

TEST(SimpleEncrypt, ShortBufferUsesTopBytesOfFirstState) {
    const uint64_t s1 = qorinutils::random64(0x1234);
    char buf[3] = {0, 0, 0};
    qorinutils::simple_encrypt(buf, 3, 0x1234);
    EXPECT_EQ(static_cast<uint8_t>(buf[0]), static_cast<uint8_t>(s1 >> 56));
    EXPECT_EQ(static_cast<uint8_t>(buf[1]), static_cast<uint8_t>(s1 >> 48));
    EXPECT_EQ(static_cast<uint8_t>(buf[2]), static_cast<uint8_t>(s1 >> 40));
}

TEST(SimpleEncrypt, TwiceRestores) {
    // The length is no multiple of eight, so both the word path and the tail path have to undo
    // themselves.
    const std::string original = "diagnostic report, 29 bytes.";
    std::string buf = original;
    qorinutils::simple_encrypt(buf.data(), buf.size(), 0xfeedface);
    EXPECT_NE(buf, original);
    qorinutils::simple_encrypt(buf.data(), buf.size(), 0xfeedface);
    EXPECT_EQ(buf, original);
}

}  // namespace
