// The device-event channel's records: what can be carried, and records taken whole off a stream.
#include "common/base/uevent_channel.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(UeventChannelTest, RecordsRoundTripAndWhatALineCannotCarryIsRefused) {
    // An empty value and a '=' inside a value are allowed, since the first '=' in a line ends the
    // key.
    const UeventProperties event{{"ACTION", "add"}, {"DEVNAME", "/dev/nvme0n1"}, {"EMPTY", ""}, {"X", "a=b c"}};
    std::string stream = uevent_encode(event) + uevent_encode({{"ACTION", "remove"}});
    UeventProperties taken;
    // Each take removes one record from the front of the stream and replaces the contents of
    // taken, so nothing of the first event is left in the second.
    ASSERT_TRUE(uevent_take_record(stream, taken));
    EXPECT_EQ(taken, event);
    ASSERT_TRUE(uevent_take_record(stream, taken));
    EXPECT_EQ(taken, (UeventProperties{{"ACTION", "remove"}}));
    EXPECT_TRUE(stream.empty());
    EXPECT_FALSE(uevent_take_record(stream, taken));

    // A value of PIPE_BUF bytes plus "A=" is already over the limit. POSIX keeps pipe writes
    // atomic only up to PIPE_BUF bytes, so a longer record could be interleaved with another.
    const struct {
        const char* what;
        UeventProperties event;
    } refused[] = {
        {"no property", {}},
        {"empty key", {{"", "v"}}},
        {"'=' in a key", {{"A=B", "v"}}},
        {"line feed in a value", {{"A", "x\ny"}}},
        {"NUL in a value", {{"A", std::string("x\0y", 3)}}},
        {"beyond one pipe write", {{"A", std::string(PIPE_BUF, 'v')}}},
    };
    for (const auto& c : refused) EXPECT_EQ(uevent_encode(c.event), "") << c.what;
}

TEST(UeventChannelTest, PartialRecordWaitsAndAMalformedOneIsTakenEmpty) {
    const std::string whole = uevent_encode({{"ACTION", "add"}, {"SUBSYSTEM", "block"}});
    // Twelve bytes stop short of the blank line that ends a record. The stream must stay as it is,
    // so that the rest can be appended.
    std::string stream = whole.substr(0, 12);
    UeventProperties taken{{"OLD", "1"}};
    EXPECT_FALSE(uevent_take_record(stream, taken));
    EXPECT_EQ(stream, whole.substr(0, 12));

    // "junk" has no '='. The record is consumed up to its blank line and reported as taken but
    // empty, so the reader gets back in step with the next one.
    stream = "junk\n\n" + whole;
    ASSERT_TRUE(uevent_take_record(stream, taken));
    EXPECT_TRUE(taken.empty());
    ASSERT_TRUE(uevent_take_record(stream, taken));
    EXPECT_EQ(taken.at("SUBSYSTEM"), "block");

    stream = "\n" + whole;  // a stray empty line is an empty record, and the next one is whole
    ASSERT_TRUE(uevent_take_record(stream, taken));
    EXPECT_TRUE(taken.empty());
    ASSERT_TRUE(uevent_take_record(stream, taken));
    EXPECT_EQ(taken.at("ACTION"), "add");
}

}  // namespace
