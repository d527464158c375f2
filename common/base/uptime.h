// Whole seconds of the monotonic clock: heartbeats and fetch times that the wall clock must not move.
#pragma once

#include <cstdint>

namespace qorinutils {

uint32_t get_uptime();

}  // namespace qorinutils
