// The daemon's values fixed before main: the epoch of resource uuids follows the time zone that the
// process started in.
#include "server/config/resource_uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(StaticValuesTest, BaseTimeIsTheBaseDateInTheZoneTheProcessStartedIn) {
    // Each case runs in a fresh process started with its TZ, as the daemon starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved == nullptr ? "" : saved;
    const struct {
        const char* zone;
        time_t base_time;
    } cases[] = {
        {"UTC", 1609459200},
        {"QST-9", 1609459200 - 9 * 3600},  // nine hours east of UTC all year
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        EXPECT_EXIT(std::exit(BASE_TIME == c.base_time ? 0 : 1), testing::ExitedWithCode(0), "") << c.zone;
    }
    if (saved == nullptr) unsetenv("TZ");
    else setenv("TZ", saved_tz.c_str(), 1);
}

}  // namespace
