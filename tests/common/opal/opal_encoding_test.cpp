/*
 * Checks the bytes written by the Opal append and frame builders against hand-worked sequences,
 * then tests the decoding side. Encoding tests go from single atoms to whole requests, where
 * FramedIo owns the I/O state and lengths are read back from the request header. Decoding tests
 * pass raw payloads through Parsed, whose tokens and count feed opal_method_status, so parsing has
 * to come first. The last test feeds seeded random and cut payloads to both steps and checks
 * bounds, not values.
 */
#include "common/opal/opal_encoding.h"
#include "common/opal/opal_parser.h"
#include "common/opal/opal_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes u64_atom(uint64_t v) {
    uint8_t buf[16];
    const size_t n = append_u64(buf, sizeof(buf), v);
    return Bytes(buf, buf + n);
}

// Returns the header alone: append_bytes reports header plus data, so n - len is the header's
// size. The 8 spare bytes cover the four-byte header of a long atom.
Bytes bytes_atom_header(size_t len) {
    std::vector<uint8_t> data(len, 0x5A), buf(len + 8);
    const size_t n = append_bytes(buf.data(), buf.size(), data.data(), len);
    EXPECT_GT(n, len) << len;
    return Bytes(buf.begin(), buf.begin() + static_cast<long>(n - len));
}

TEST(OpalAtoms, UnsignedIntegersTakeTheSmallestForm) {
    EXPECT_EQ(u64_atom(0), Bytes({0x00}));
    EXPECT_EQ(u64_atom(63), Bytes({0x3F}));
    // 63 is the last value that fits the six data bits of a tiny atom. From 64 on, the first byte
    // gives the number of value bytes, which follow big-endian without leading zeros, so 0x060000
    // needs three.
    EXPECT_EQ(u64_atom(64), Bytes({0x81, 0x40}));
    EXPECT_EQ(u64_atom(256), Bytes({0x82, 0x01, 0x00}));
    EXPECT_EQ(u64_atom(0x060000), Bytes({0x83, 0x06, 0x00, 0x00}));
    EXPECT_EQ(u64_atom(UINT64_MAX), Bytes({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(OpalAtoms, ByteStringHeadersShortMediumLong) {
    EXPECT_EQ(bytes_atom_header(0), Bytes({0xA0}));
    EXPECT_EQ(bytes_atom_header(15), Bytes({0xAF}));
    EXPECT_EQ(bytes_atom_header(16), Bytes({0xD0, 0x10}));
    // A medium header has 11 length bits, three of them in its first byte, so 2047 (0x7FF) becomes
    // D7 FF. At 2048 the long form takes over, with a three-byte length.
    EXPECT_EQ(bytes_atom_header(2047), Bytes({0xD7, 0xFF}));
    EXPECT_EQ(bytes_atom_header(2048), Bytes({0xE2, 0x00, 0x08, 0x00}));
}

TEST(OpalAtoms, NothingIsWrittenPastTheRoom) {
    uint8_t buf[8] = {};
    EXPECT_EQ(append_u8(buf, 0, 0xF0), 0u);
    EXPECT_EQ(append_u64(buf, 1, 64), 0u);
    const uint8_t data[15] = {};
    EXPECT_EQ(append_bytes(buf, 8, data, 15), 0u);
    EXPECT_EQ(buf[0], 0);
    // The length passed is larger than the 15-byte array, so the refusal has to come before any
    // data is read.
    EXPECT_EQ(append_bytes(buf, 8, data, MAX_LONG_ATOM_DATA_LEN), 0u);
}

struct FramedIo {
    opal_io_state io;
    FramedIo(uint32_t size = 2048) { EXPECT_EQ(resize_io_buf(io, size), 0); }
    uint32_t be32(size_t off) const { return opal_get_be32(io.req + off); }
};

TEST(OpalFrame, ThirteenBytePayloadPadsToSeventyTwo) {
    FramedIo f;
    f.io.comid = 0x07FE;
    f.io.tsn = 0x1001;
    f.io.hsn = 65;
    const uint8_t payload[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    ASSERT_EQ(prepare_raw_payload(f.io, payload, sizeof(payload)), 0);
    EXPECT_EQ(f.io.req[4], 0x07);
    EXPECT_EQ(f.io.req[5], 0xFE);
    // The frame is 56 header bytes plus 13 payload bytes padded to 16, 72 in all. Each outer
    // length counts what follows its own header: 72 - 20 = 52 for the ComPacket and 72 - 44 = 28
    // for the packet. The subpacket length stays at the unpadded 13.
    EXPECT_EQ(f.be32(OPAL_COMPACKET_LENGTH), 52u);
    EXPECT_EQ(f.be32(OPAL_PACKET_TSN), 0x1001u);
    EXPECT_EQ(f.be32(OPAL_PACKET_HSN), 65u);
    EXPECT_EQ(f.be32(OPAL_PACKET_LENGTH), 28u);
    EXPECT_EQ(f.be32(OPAL_SUBPACKET_LENGTH), 13u);
    for (size_t k = 56 + 13; k < 72; ++k) EXPECT_EQ(f.io.req[k], 0) << k;
}

TEST(OpalFrame, MethodCallGoldenBytes) {
    FramedIo f;
    f.io.comid = 0x07FE;
    const uint8_t invoking[8] = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x02};
    const uint8_t method[8] = {0, 0, 0, 6, 0, 0, 0, 0x16};
    // Get [startColumn = 3, endColumn = 3]
    const opal_token_desc descs[] = {opal_raw(0xF0), opal_raw(0xF2), opal_raw(3), opal_uint(3), opal_raw(0xF3),
                                     opal_raw(0xF2), opal_raw(4),    opal_uint(3), opal_raw(0xF3), opal_raw(0xF1),
                                     {99, 0, 0}};
    ASSERT_EQ(prepare_req_buf(f.io, descs, std::size(descs), invoking, method), 0);
    // The builder adds what descs lacks: the call token F8, both UIDs behind an A8 header, F0 and
    // F1 around the arguments, then F9 and the status list. The {99, 0, 0} entry adds nothing.
    // That makes 37 bytes, padded to 40 for the two outer lengths.
    const Bytes expected = {0xF8, 0xA8, 0, 0, 0, 0x0B, 0, 0, 0x84, 0x02, 0xA8, 0, 0, 0, 6, 0, 0, 0, 0x16, 0xF0,
                            0xF0, 0xF2, 3, 3, 0xF3, 0xF2, 4, 3, 0xF3, 0xF1, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
    EXPECT_EQ(Bytes(f.io.req + 56, f.io.req + 56 + expected.size()), expected);
    EXPECT_EQ(f.be32(OPAL_SUBPACKET_LENGTH), expected.size());
    EXPECT_EQ(f.be32(OPAL_PACKET_LENGTH), 56 + 40 - 44u);
    EXPECT_EQ(f.be32(OPAL_COMPACKET_LENGTH), 56 + 40 - 20u);
}

TEST(OpalFrame, CallThatDoesNotFitIsRefused) {
    FramedIo f(128);
    const uint8_t uid[8] = {};
    std::vector<uint8_t> big(100, 1);
    const opal_token_desc descs[] = {opal_bytes(big.data(), big.size())};
    EXPECT_EQ(prepare_req_buf(f.io, descs, 1, uid, uid), -22);
    const uint8_t payload[80] = {};
    EXPECT_EQ(prepare_raw_payload(f.io, payload, 80), -22);  // fits the room, not the padded frame
}

// Holds one parse result: rc is the token count on success and negative on failure. Tokens locate
// their data by position in the payload, so the payload must still exist when opal_token_bytes is
// called.
struct Parsed {
    std::vector<opal_token> tokens = std::vector<opal_token>(64);
    uint32_t count = 0;
    int rc = 0;
    explicit Parsed(const Bytes& payload) {
        rc = opal_parse_data_payload(payload.data(), static_cast<int64_t>(payload.size()), tokens.data(), 64, count);
    }
};

TEST(OpalParser, AtomsWidthsTypesAndValues) {
    const Bytes payload = {0x05, 0x45, 0x82, 0x01, 0x00, 0x91, 0x7F, 0xA2, 'h', 'i', 0xD0, 0x01, 'x',
                           0xC8, 0x01, 0x22, 0xE2, 0x00, 0x00, 0x01, 'y', 0xF0};
    Parsed p(payload);
    ASSERT_EQ(p.rc, 9);
    // The width is 0 for tiny, 1 for short, 2 for medium and 3 for long atoms, and 4 for control
    // tokens. len includes the header, so E2 00 00 01 'y' counts as 5. The zero values in signed
    // and byte-string rows are placeholders, as the loop compares value only for unsigned integers
    // and tokens.
    const struct {
        uint8_t width, type;
        uint32_t len;
        uint64_t value;
    } want[] = {{0, OPAL_DTA_UINT, 1, 5},       {0, OPAL_DTA_SINT, 1, 0},       {1, OPAL_DTA_UINT, 3, 256},
                {1, OPAL_DTA_SINT, 2, 0},       {1, OPAL_DTA_BYTESTRING, 3, 0}, {2, OPAL_DTA_BYTESTRING, 3, 0},
                {2, OPAL_DTA_SINT, 3, 0},       {3, OPAL_DTA_BYTESTRING, 5, 0}, {4, OPAL_DTA_TOKENID, 1, 0xF0}};
    for (uint32_t k = 0; k < 9; ++k) {
        EXPECT_EQ(p.tokens[k].width, want[k].width) << k;
        EXPECT_EQ(p.tokens[k].type, want[k].type) << k;
        EXPECT_EQ(p.tokens[k].len, want[k].len) << k;
        if (want[k].type == OPAL_DTA_UINT || want[k].type == OPAL_DTA_TOKENID) {
            EXPECT_EQ(p.tokens[k].value, want[k].value) << k;
        }
    }
    const uint8_t* data;
    size_t len;
    ASSERT_TRUE(opal_token_bytes(payload.data(), p.tokens[7], data, len));
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(data[0], 'y');
}

TEST(OpalParser, MalformedAtomsAreRefused) {
    const Bytes cases[] = {
        {},                                  // empty
        {0xA3, 'a', 'b'},                    // short string past the end
        {0xD0},                              // medium header cut
        {0xD0, 0x05, 1},                     // medium data past the end
        {0xE2, 0x00, 0x01},                  // long header cut
        {0xE2, 0xFF, 0xFF, 0xFF, 0x00},      // long length far past the end
        {0x8F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},  // unsigned wider than 64 bits
    };
    for (const Bytes& c : cases) EXPECT_EQ(Parsed(c).rc, -22) << c.size();
}

int status_of(const Bytes& payload) {
    Parsed p(payload);
    EXPECT_GE(p.rc, 0);
    return opal_method_status(p.tokens.data(), p.count);
}

// A usual response ends in F9 F0 status 00 00 F1, and the first of the three numbers is the
// result. 137 comes back when no such list is found, so a malformed answer can't pass for success,
// which is 0.
TEST(OpalParser, MethodStatus) {
    EXPECT_EQ(status_of({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}), 0);
    EXPECT_EQ(status_of({0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}), 1);
    EXPECT_EQ(status_of({0xF0, 0xF1, 0xF9, 0xF0, 0x12, 0x00, 0x00, 0xF1, 0xFF, 0xFF}), 0x12);  // empty atoms after
    EXPECT_EQ(status_of({0xFA, 0x01, 0x02}), 0);             // EndOfSession first, whatever follows
    EXPECT_EQ(status_of({0xFB, 0x00}), 0);                   // StartTransaction
    EXPECT_EQ(status_of({0xFC, 0x05, 0xF0, 0xF1, 0x07, 0xFF}), 7);  // EndTransaction: last before empty atoms
    EXPECT_EQ(status_of({0xF0, 0x00, 0x00, 0xF1}), 137);     // four tokens
    EXPECT_EQ(status_of({0xF0, 0xF1, 0xF9, 0xF1, 0x00, 0x00, 0x00, 0xF1}), 137);  // no StartList
    // A1 00 is a one-byte string where the status number belongs. Its content is zero, but a byte
    // string doesn't count as a status.
    EXPECT_EQ(status_of({0xF0, 0xF1, 0xF9, 0xF0, 0xA1, 0x00, 0x00, 0x00, 0xF1}), 137);
}

// Random and truncated responses: the parser and the status finder stay inside the payload (run
// under ASan, an overread fails the test).
TEST(OpalParser, RandomAndTruncatedPayloadsStayInBounds) {
    // The fixed seed gives the same payloads in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const Bytes good = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 3, 0xF0, 0x41, 0x82,
                        0x10, 0x01, 0xD0, 0x02, 'a', 'b', 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
    std::vector<opal_token> tokens(16);
    // Even rounds are noise of up to 63 bytes, which can hold more atoms than the 16-entry table.
    // Odd rounds take a prefix of a valid response, from empty to complete, and overwrite one
    // byte.
    for (int round = 0; round < 20000; ++round) {
        Bytes payload;
        if (round % 2 == 0) {
            payload.resize(rng() % 64);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        } else {
            payload.assign(good.begin(), good.begin() + static_cast<long>(rng() % (good.size() + 1)));
            if (!payload.empty()) payload[rng() % payload.size()] = static_cast<uint8_t>(rng());
        }
        // An exact-size heap copy so any read past the end is caught (an empty payload gets a block
        // of no bytes, which any read overruns).
        std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
        std::copy(payload.begin(), payload.end(), exact.get());
        uint32_t count = 0;
        const int rc = opal_parse_data_payload(exact.get(), static_cast<int64_t>(payload.size()), tokens.data(),
                                               static_cast<uint32_t>(tokens.size()), count);
        ASSERT_LE(count, tokens.size());
        if (rc < 0) continue;
        for (uint32_t k = 0; k < count; ++k) ASSERT_LE(tokens[k].pos + tokens[k].len, payload.size());
        const int st = opal_method_status(tokens.data(), count);
        ASSERT_TRUE(st >= 0 && st <= 255);
    }
}

}  // namespace
