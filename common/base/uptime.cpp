/*
 * Reads CLOCK_MONOTONIC and drops the fraction: 12.9 seconds gives 12.
 */
#include "common/base/uptime.h"

#include <time.h>

namespace qorinutils {

uint32_t get_uptime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

}  // namespace qorinutils
