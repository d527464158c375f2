/*
 * Checks the text helpers against fixed inputs and exact outputs: UUID formatting, number lists,
 * splitting, trailing trims and the length cap on peer text for the log. The splitting and
 * trimming cases include empty input and input made up of nothing but delimiters or trimmed
 * characters.
 */
#include "common/base/text_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UuidString, BytesFromLeastSignificantUp) {
    // The first argument gives the first eight bytes, lowest byte first, so 0x...0201 starts the
    // text with "0102"; the second argument follows in the same way.
    EXPECT_EQ(qorinutils::uuid_string(0x0807060504030201ull, 0x100f0e0d0c0b0a09ull),
              "01020304-0506-0708-090a-0b0c0d0e0f10");
    EXPECT_EQ(qorinutils::uuid_string(0, 0), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(qorinutils::uuid_string(~0ull, 0xab), "ffffffff-ffff-ffff-ab00-000000000000");
}

TEST(DgsToString, AscendingEachAfterABlank) {
    EXPECT_EQ(qorinutils::dgs_to_string({3, 1}), " 1 3");
    EXPECT_EQ(qorinutils::dgs_to_string({}), "");
}

TEST(StringSplit, RunsOfDelimitersAndNoToken) {
    struct Row {
        const char* text;
        const char* delimiters;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"1, 2 ,,3", ", ", {"1", "2", "3"}},
        {"  a", " ", {"a"}},
        {"abc", ",", {"abc"}},
        {", ,", ", ", {", ,"}},  // no token: the whole text once
        {"", ",", {""}},
    };
    for (const auto& row : rows) {
        // The "kept" entry shows that the split appends to the vector and does not clear it.
        std::vector<std::string> out{"kept"};
        qorinutils::string_split(row.text, row.delimiters, out);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), row.want.begin(), row.want.end());
        EXPECT_EQ(out, want) << '"' << row.text << '"';
    }
}

TEST(StringTrim, TrailingOnly) {
    EXPECT_EQ(qorin_string_trim_tail("abc \r\n"), "abc");
    EXPECT_EQ(qorin_string_trim_tail(" \t"), "");
    EXPECT_EQ(qorin_string_trim_tail(" a b\t"), " a b");
    std::string s = "x/./";
    // The second argument is a set of characters, not a suffix: "/", "." and "/" are each stripped
    // until "x" stops the trim.
    qorin_string_trim(s, "/.");
    EXPECT_EQ(s, "x");
    s = "///";
    qorin_string_trim(s, "/");
    EXPECT_EQ(s, "");
}

TEST(LogPeerText, LongTextIsCutAtACharacterBoundary) {
    EXPECT_EQ(qorin_log_peer_text("GPU-1234"), "GPU-1234");
    const std::string exact(256, 'a');
    EXPECT_EQ(qorin_log_peer_text(exact), exact);
    // 3 << 20 is 3145728; the suffix gives the full size in bytes, not the number cut off.
    EXPECT_EQ(qorin_log_peer_text(std::string(3 << 20, 'u')), std::string(256, 'u') + "...(3145728 bytes)");
    // A two-byte character across the cut is left out whole.
    const std::string split = std::string(255, 'b') + "\xc3\xa9" + "tail";
    // 255 + 2 + 4 makes 261 bytes. A cut at 256 would fall inside the two-byte character, so 255
    // bytes are kept.
    EXPECT_EQ(qorin_log_peer_text(split), std::string(255, 'b') + "...(261 bytes)");
}

}  // namespace
