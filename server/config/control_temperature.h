// One temperature threshold under hysteresis, kept per event code by drives (SMART warning and
// critical) and controllers (GPU temperature events).
#pragma once

#include <cstdint>

struct ControlTemperature {
    uint64_t threshold = 0;  // degrees Celsius, as reported
    bool triggered = false;  // the event was raised and the alarm is not re-armed yet
};
