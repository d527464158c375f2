/*
 * Pins the serialized bytes of DGAllocInfo and the range of its map key, so that a changed field
 * number or type fails here.
 */
#include <gtest/gtest.h>

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

namespace {

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, so a byte such as ac shifts down to 10 and cannot become a negative index.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(DGAllocInfo, EmptyGroupIsTwoBytes) {
    qrapi::DGAllocInfo info;
    info.set_version(1);
    EXPECT_EQ(hex(info.SerializeAsString()), "10 01");
}

// A single map entry keeps the bytes fixed, since protobuf promises no order among several. 300 is
// written ac 02: its low seven bits, 2c, with the continuation bit set, then 2. The lengths 05, 09
// and 0d cover the range, the map value and the whole entry.
TEST(DGAllocInfo, StoredBytesAreStable) {
    qrapi::DGAllocInfo info;
    info.set_version(1);
    auto& vd = (*info.mutable_vd_ranges())[3];
    auto* r = vd.add_ranges();
    r->set_offset(1);
    r->set_len(300);
    vd.set_need_transform(true);
    // vd_ranges entry (1): key 3 (08 03), value (12) = AllocRanges{ranges{offset 1, len 300}, need_transform}
    EXPECT_EQ(hex(info.SerializeAsString()), "0a 0d 08 03 12 09 0a 05 08 01 10 ac 02 10 01 10 01");

    qrapi::DGAllocInfo back;
    ASSERT_TRUE(back.ParseFromString(info.SerializeAsString()));
    ASSERT_EQ(back.vd_ranges().count(3), 1u);
    EXPECT_EQ(back.vd_ranges().at(3).ranges(0).len(), 300u);
    EXPECT_TRUE(back.vd_ranges().at(3).need_transform());
}

TEST(DGAllocInfo, KeysAreUnsigned64OnTheWire) {
    qrapi::DGAllocInfo info;
    (*info.mutable_vd_ranges())[0xFFFFFFFFFFFFFFFFull];
    qrapi::DGAllocInfo back;
    ASSERT_TRUE(back.ParseFromString(info.SerializeAsString()));
    EXPECT_EQ(back.vd_ranges().count(0xFFFFFFFFFFFFFFFFull), 1u);
    EXPECT_EQ(back.version(), 0u) << "0 marks the older layout";
}

}  // namespace
