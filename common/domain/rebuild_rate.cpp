/*
 * Keeps a smoothed speed from spaced progress reports and derives the remaining time from it. The
 * first accepted report only sets a baseline that later ones are measured against. A report that
 * contradicts the stored state wipes everything, and the next one starts a new baseline.
 */
#include "common/domain/rebuild_rate.h"

#include <spdlog/spdlog.h>

#include <ctime>

namespace qorinutils {

namespace {
constexpr int64_t MIN_SAMPLE_INTERVAL_SECONDS = 4;
constexpr uint8_t AVERAGED_SAMPLES = 16;
constexpr float SMOOTHING = 0.1333f;
}  // namespace

void RebuildRate::reset() { *this = RebuildRate{}; }

void RebuildRate::update_progress(uint64_t pos, uint64_t new_end) {
    update_progress(pos, new_end, static_cast<int64_t>(std::time(nullptr)));
}

void RebuildRate::update_progress(uint64_t pos, uint64_t new_end, int64_t now) {
    if (now < last_time) {
        spdlog::warn("calculate_estimate_time: System clock going back in time: now({}) < latest_timestamp({})", now,
                     last_time);
        reset();
        return;
    }
    if (now - last_time < MIN_SAMPLE_INTERVAL_SECONDS) return;
    if (pos < last_pos) {
        spdlog::warn("calculate_estimate_time: Rebuild position going backward: cur({}) < prev({})", pos, last_pos);
        reset();
        return;
    }
    // Position 0 also counts as no baseline, so time spent before the job moves does not pull the
    // mean down.
    if (last_time != 0 && last_pos != 0 && end != 0) {
        if (end != new_end) {
            spdlog::warn("calculate_estimate_time: Rebuild end changed");
            reset();
            return;
        }
        const float sample = static_cast<float>(pos - last_pos) / static_cast<float>(now - last_time);
        if (samples < AVERAGED_SAMPLES) {
            ++samples;
            // Samples of 100 and then 200 give 100, then 100 + 100 / 2 = 150.
            rate += (sample - rate) / samples;  // running mean of the first samples
        } else {
            // A sample of 200 moves a rate of 100 to about 113.
            rate += SMOOTHING * (sample - rate);
        }
    } else {
        end = new_end;
    }
    last_time = now;
    last_pos = pos;
}

float RebuildRate::estimate_time() const {
    if (rate <= 0) return 0;
    return static_cast<float>(end - last_pos) / rate;
}

}  // namespace qorinutils
