/*
 * Feeds RebuildRate hand-made positions and times, so no real clock is involved. A sample carries
 * position, end and time in seconds; the first sets a baseline, and later ones give a rate from
 * the distance and time since the last accepted sample. The rate is a plain mean up to 16 samples
 * and a smoothed value after that. A sample that contradicts the stored state clears it all and
 * logs a warning.
 */
#include "common/domain/rebuild_rate.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace {

using qorinutils::RebuildRate;

TEST(RebuildRate, FirstSampleRecordsEndOnlyThenAveragesThenSmooths) {
    RebuildRate r;
    r.update_progress(100, 100100, 1000);
    EXPECT_EQ(r.end, 100100u);
    EXPECT_EQ(r.samples, 0);
    EXPECT_EQ(r.estimate_time(), 0.0f) << "no rate yet";

    r.update_progress(200, 100100, 1003);  // 3 s later: ignored
    // The ignored sample must not move the baseline: the next rate is (500 - 100) / (1004 - 1000)
    // = 100, measured from the first sample.
    EXPECT_EQ(r.last_pos, 100u);
    EXPECT_EQ(r.last_time, 1000);

    r.update_progress(500, 100100, 1004);  // 100/s
    EXPECT_EQ(r.samples, 1);
    EXPECT_FLOAT_EQ(r.rate, 100.0f);
    r.update_progress(1300, 100100, 1008);  // 200/s: mean 150
    EXPECT_EQ(r.samples, 2);
    EXPECT_FLOAT_EQ(r.rate, 150.0f);
    EXPECT_FLOAT_EQ(r.estimate_time(), (100100.0f - 1300.0f) / 150.0f);

    // Fill the average up to 16 samples at 150/s, then one sample of 300/s moves by 0.1333 of the gap.
    int64_t now = 1008;
    uint64_t pos = 1300;
    // Steps of 600 in 4 s are 150/s, equal to the mean so far, so the count grows from 2 to 16
    // while the rate stays put.
    for (int i = 0; i < 14; ++i) r.update_progress(pos += 600, 100100, now += 4);
    EXPECT_EQ(r.samples, 16);
    EXPECT_FLOAT_EQ(r.rate, 150.0f);
    // 1200 in 4 s is 300/s, a gap of 150, so the rate becomes about 170. A plain mean over 17
    // samples would give about 159.
    r.update_progress(pos += 1200, 100100, now += 4);
    EXPECT_EQ(r.samples, 16);
    EXPECT_NEAR(r.rate, 150.0f + 0.1333f * 150.0f, 1e-3);
}

TEST(RebuildRate, InconsistenciesResetAndWarn) {
    struct Case {
        const char* what;
        uint64_t pos;
        uint64_t end;
        int64_t now;
        const char* warning;
    };
    const Case cases[] = {
        {"clock back", 900, 5000, 999, "calculate_estimate_time: System clock going back in time: now(999) < latest_timestamp(1004)"},
        {"position back", 10, 5000, 1010, "calculate_estimate_time: Rebuild position going backward: cur(10) < prev(800)"},
        {"end changed", 900, 6000, 1010, "calculate_estimate_time: Rebuild end changed"},
    };
    for (const auto& c : cases) {
        RebuildRate r;
        // Two samples 4 s apart leave a rate of 100/s, so the cleared fields below differ from
        // what was there before.
        r.update_progress(400, 5000, 1000);
        r.update_progress(800, 5000, 1004);
        ASSERT_GT(r.rate, 0.0f);
        LogCapture log;
        r.update_progress(c.pos, c.end, c.now);
        EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{{spdlog::level::warn, c.warning}})) << c.what;
        EXPECT_EQ(r.last_time, 0) << c.what;
        EXPECT_EQ(r.last_pos, 0u) << c.what;
        EXPECT_EQ(r.end, 0u) << c.what;
        EXPECT_EQ(r.rate, 0.0f) << c.what;
        EXPECT_EQ(r.samples, 0) << c.what;
        // The next sample starts over.
        r.update_progress(c.pos, c.end, c.now + 10);
        // The rejected sample is not kept as a baseline; the one after it is, even where it
        // repeats the position or end that was refused.
        EXPECT_EQ(r.end, c.end) << c.what;
    }
}

}  // namespace
