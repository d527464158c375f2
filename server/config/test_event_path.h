// The test-event file: values that replace what the GPUs and drives report, for testing the
// daemon's reactions (temperature, fan, clock throttling, SMART). Read through the platform root at
// every pass of its readers; its absence means the reported values are used.
#pragma once

inline constexpr const char* QORIN_TEST_EVENT_JSON_PATH = "/etc/qorin/qorin_test_event.json";
