// The tracer rule on status texts as /proc/<pid>/status shows them: it decides whether a companion
// process may be killed and whether the daemon takes SIGINT.
#include "server/controller/core_process_pin.h"

#include <gtest/gtest.h>

namespace {

TEST(TracerRuleTest, TracedOnlyWhenTheTracerPidStartsWithADigitOneToNine) {
    const struct {
        const char* status;
        bool traced;
    } cases[] = {
        {"Name:\tqorin_server\nState:\tS (sleeping)\nTracerPid:\t0\nUid:\t0\t0\t0\t0\n", false},
        {"Name:\tqorin_server\nTracerPid:\t4711\nUid:\t0\n", true},
        {"TracerPid:   9", true},
        {"TracerPid:\n\t12\n", true},  // any white space, also a line break
        {"TracerPid:\t01\n", false},
        {"TracerPid:\t-1\n", false},
        {"TracerPid:", false},
        {"Name:\tqorin_server\nUid:\t0\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tracer_attached(c.status), c.traced) << c.status;
}

}  // namespace
