/*
 * A Log collects its prefix and the streamed values and writes one line when it is destroyed.
 */
#include "common/base/log_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace {

TEST(LogLine, WritesPrefixAndTextAtItsLevelWhenEnabled) {
    LogCapture log;
    { Log(spdlog::level::debug, "SymlinkResourceDestruct: ") << "port " << 3 << " gone"; }
    // Debug is now below the logger's level, so of the next two only the warning arrives.
    spdlog::default_logger()->set_level(spdlog::level::info);
    { Log(spdlog::level::debug, "hidden: ") << "x"; }
    { Log(spdlog::level::warn, "") << "plain"; }
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{{spdlog::level::debug, "SymlinkResourceDestruct: port 3 gone"},
                                                      {spdlog::level::warn, "plain"}}));
}

}  // namespace
