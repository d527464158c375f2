/*
 * Checks how ids, version numbers, hashes and serials are built, by comparing generated values
 * with known bit layouts, ranges and reference numbers. Time-dependent tests create a FakeClock,
 * set it, and only then call the generators, so that stamps and sleeps can be predicted exactly.
 * The last uuid stamp outlives a single test, which is why the uuid tests compare against earlier
 * uuids or move the clock far ahead. The version tests also read the captured log, since a clamped
 * or rejected input shows up there as well as in the return value.
 */
#include "server/config/murmur_hash.h"
#include "server/config/qorin_version.h"
#include "server/config/resource_serial.h"
#include "server/config/resource_uuid.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace {

using L = spdlog::level::level_enum;
using std::chrono::milliseconds;

// Mask 0x3FC000: the eight bits directly below the time field, which starts at bit 22. They must
// be zero in each generated uuid.
constexpr uint64_t BITS_14_TO_21 = 0xFFull << 14;

void expect_uuid_form(uint64_t uuid, qorin_resource_type type) {
    EXPECT_EQ(uuid & BITS_14_TO_21, 0u);
    EXPECT_EQ(get_resource_type(uuid), type);
}

TEST(ResourceUuid, BackToBackUuidsWaitForTheNextMillisecond) {
    // With the real clock: every uuid of the process has its own time field.
    uint64_t last = generate_uuid(RES_PD);
    for (int i = 0; i < 5; ++i) {
        uint64_t next = generate_uuid(RES_VD);
        expect_uuid_form(next, RES_VD);
        // At least one, not exactly one: on the real clock more than a millisecond may pass
        // between two calls.
        EXPECT_GE(get_time_epoch(next), get_time_epoch(last) + 1);
        last = next;
    }
    // With the fake one, ahead of every stamp issued so far: the second uuid sleeps 1 ms.
    FakeClock clock;
    clock.set_wall(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    uint64_t first = generate_uuid(RES_DG);
    uint64_t second = generate_uuid(RES_REMOTE_TARGET);
    expect_uuid_form(first, RES_DG);
    expect_uuid_form(second, RES_REMOTE_TARGET);
    // The sleep of the second call moved the fake clock on by 1 ms, so the clock now reads one
    // more than the stamp of the first uuid.
    EXPECT_EQ(get_time_epoch(first), static_cast<uint64_t>(get_time_since_base_time()) - 1);
    EXPECT_EQ(get_time_epoch(second), get_time_epoch(first) + 1);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{milliseconds(1)}));
}

// The wall clock set back (by an administrator or NTP) must not repeat an earlier time field.
TEST(ResourceUuid, AClockSetBackNeverRepeatsATimeField) {
    FakeClock clock;
    // Must lie beyond the 365 days used above, or the stamp left by that test would still be ahead
    // of this clock.
    clock.set_wall(std::chrono::system_clock::now() + std::chrono::hours(24 * 400));
    uint64_t before = generate_uuid(RES_CONTROLLER);
    clock.set_wall(clock.wall_now() - std::chrono::seconds(10));
    uint64_t after = generate_uuid(RES_CONTROLLER);
    uint64_t later = generate_uuid(RES_EXPORTED_TARGET);
    EXPECT_EQ(get_time_epoch(after), get_time_epoch(before) + 1);
    // The clock still stands 10 s back, so the stamp keeps counting up from the last one issued:
    // +1, then +2.
    EXPECT_EQ(get_time_epoch(later), get_time_epoch(before) + 2);
    EXPECT_TRUE(clock.sleeps().empty()) << "behind the last stamp there is nothing to wait for";
}

TEST(ResourceUuid, MillisecondsSinceTheBaseDateInLocalTime) {
    FakeClock clock;
    // Zeroed fields mean January and midnight, but the day of the month counts from 1 and has to
    // be set. The result is 1 January 2021, 00:00:01 local time; one second plus 250 ms gives
    // 1250.
    tm date{};
    date.tm_year = 2021 - 1900;
    date.tm_mday = 1;
    date.tm_sec = 1;
    date.tm_isdst = 0;
    clock.set_wall(std::chrono::system_clock::from_time_t(mktime(&date)) + milliseconds(250));
    EXPECT_EQ(get_time_since_base_time(), 1250);
    // The 64-bit operand is needed because 1000 << 22 does not fit in a 32-bit int. The lower 22
    // bits must not leak into the time field.
    EXPECT_EQ(get_time_epoch((uint64_t{1000} << 22) | (7u << 6) | RES_VD), 1000u);
}

TEST(ResourceUuid, RandomSystemUuidHalvesStayInTheirRange) {
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = gen_random_64();
        // Both ends are allowed: 2^61 up to and including 2^62. ASSERT ends the test at the first
        // bad value instead of reporting up to 1000.
        ASSERT_GE(v, 1ull << 61);
        ASSERT_LE(v, 1ull << 62);
    }
}

TEST(QorinVersion, PackingTextsAndTheRunningVersion) {
    struct Case {
        const char* version;
        const char* build;
        uint64_t packed;
        // Null for input that fails to parse, where there is no text to compare.
        const char* text;
        std::vector<CapturedLine> lines;  // warnings and errors
    };
    // Major starts at bit 40, minor at bit 32, the third number at bit 16 and build at bit 0:
    // 1.7.2 build 37 is 0x1'07'0002'0025. A build above 65535 is clamped with a warning, while
    // malformed text gives the invalid version and an error.
    const Case cases[] = {
        {"1.5.0", "678", 0x105000002A6, "1.5.0-678", {}},
        {"1.7.2", "37", 0x10700020025, "1.7.2-37", {}},
        {"255.255.65535", "65535", 0xFFFFFFFFFFFF, "255.255.65535-65535", {}},
        {"1.7.2", "70000", 0x1070002FFFF, "1.7.2-65535",
         {{L::warn, "Local build number 70000 detected; Build number set to 65535"}}},
        {"1.7", "1", QORIN_INVALID_VERSION, nullptr, {{L::err, "Failed to parse Qorin version string: 1.7"}}},
        {"1.7.2", "3x", QORIN_INVALID_VERSION, nullptr, {{L::err, "Failed to parse Qorin version string: 1.7.2"}}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so lines from an earlier one cannot be counted here.
        LogCapture logs;
        EXPECT_EQ(qorin_version(c.version, c.build), c.packed) << c.version << "-" << c.build;
        if (c.text != nullptr) {
            EXPECT_EQ(qorin_version_string(c.packed), c.text);
        }
        std::vector<CapturedLine> lines;
        for (auto& line : logs.lines()) {
            if (line.level >= L::warn) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines) << c.version << "-" << c.build;
    }
    LogCapture logs;
    EXPECT_EQ(qorin_running_version(), 0x10700020025u) << "this release is 1.7.2 build 37";
    EXPECT_TRUE(logs.contains("Qorin running version: 1.7.2-37"));
}

TEST(QorinVersionDeathTest, AMajorAbove255IsAViolatedInvariant) {
    // Exit status 999 reaches the parent as 999 & 0xff.
    EXPECT_EXIT(qorin_version("256.0.0", "1"), testing::ExitedWithCode(231), "");
    // 65536 is one more than the 16 bits of the third number can hold. Unlike the build number, it
    // ends the process instead of being clamped.
    EXPECT_EXIT(qorin_version("1.0.65536", "1"), testing::ExitedWithCode(231), "");
}

// Reference values from another build of the published code, at every tail length around a block.
TEST(MurmurHash64A, MatchesTheReferenceAtEveryTailLength) {
    const std::string text = "0123456789abcdef";
    // The hash takes 8 bytes at a time, so these lengths cover zero, one and two whole blocks,
    // with 0, 1 or 7 bytes left over.
    const std::pair<size_t, uint64_t> cases[] = {
        {0, 0x553e93901e462a6e},  {1, 0x1fe2f4e72b63d536},  {7, 0x56bc3c5604731717},  {8, 0xf3f0cdb8cc0b5038},
        {9, 0x80ec2df2473772bb},  {15, 0x83c59a3f62a3e14b}, {16, 0x934b0d760642ed86},
    };
    for (auto [len, expected] : cases) EXPECT_EQ(murmur_hash64a(text.data(), len, 0xC70F6907), expected) << len;
}

TEST(ResourceSerial, SixteenUpperCaseHexDigitsFixedWithinASecond) {
    FakeClock clock;
    const std::vector<std::string> members = {"nqn.2014-08.org.example:a", "nqn.2014-08.org.example:b"};
    std::string serial = generate_serial(3, qrapi::DGM_RAID5, 1000, members);
    EXPECT_TRUE(std::regex_match(serial, std::regex("[0-9A-F]{16}"))) << serial;
    EXPECT_EQ(generate_serial(3, qrapi::DGM_RAID5, 1000, members), serial) << "same second, same arguments";
    EXPECT_NE(generate_serial(3, qrapi::DGM_RAID5, 1000, {members[1], members[0]}), serial) << "member order counts";
    // The fake clock stands still until this call, which keeps the serials above within one
    // second. One second later the same arguments must give another serial.
    clock.advance(std::chrono::seconds(1));
    EXPECT_NE(generate_serial(3, qrapi::DGM_RAID5, 1000, members), serial);
}

}  // namespace
