// Rate of a long job (rebuild, consistency check) from its progress, for time estimates.
#pragma once

#include <cstdint>

namespace qorinutils {

struct RebuildRate {
    int64_t last_time = 0;  // wall-clock seconds of the last accepted sample; 0 = none
    uint64_t last_pos = 0;
    uint64_t end = 0;       // end of the running job; 0 = not set yet
    float rate = 0;         // positions per second
    uint8_t samples = 0;    // samples averaged so far, at most 16

    void reset();
    // Feeds one report of the job, taken now on the wall clock.
    void update_progress(uint64_t pos, uint64_t end);
    // The same with the caller's wall-clock seconds.
    void update_progress(uint64_t pos, uint64_t end, int64_t now);
    // Remaining seconds; 0 before a rate exists.
    float estimate_time() const;
};

}  // namespace qorinutils
