/*
 * Works out which pattern a slot shows from what its drive reports, and translates patterns into
 * the LED library's own values. Both functions depend on their argument alone and share no state.
 */
#include "server/led/led_pattern.h"

qrapi::LedPattern get_pattern_by_pd_state(const pd_info_for_led& info) {
    if (info.is_locating) return qrapi::LP_LOCATE;
    switch (info.state) {
    case qrapi::PDS_FAILED:
    case qrapi::PDS_UNCONFIGURED_BAD: return qrapi::LP_FAILURE;
    case qrapi::PDS_REBUILD: return qrapi::LP_REBUILD;
    case qrapi::PDS_MISSING: return qrapi::LP_MISSING;
    default: break;
    }
    // The hotspare role counts only when no case above returned, so a hotspare that is rebuilding
    // shows REBUILD.
    return info.is_hotspare ? qrapi::LP_HOTSPARE : qrapi::LP_NORMAL;
}

led_ibpi_pattern LedPatternToIBPIPattern(qrapi::LedPattern pattern) {
    switch (pattern) {
    case qrapi::LP_NORMAL: return LED_IBPI_PATTERN_NORMAL;
    case qrapi::LP_FAILURE: return LED_IBPI_PATTERN_FAILED_DRIVE;
    case qrapi::LP_REBUILD: return LED_IBPI_PATTERN_REBUILD;
    case qrapi::LP_LOCATE: return LED_IBPI_PATTERN_LOCATE;
    case qrapi::LP_HOTSPARE: return LED_IBPI_PATTERN_HOTSPARE;
    case qrapi::LP_NONE: return LED_IBPI_PATTERN_NONE;
    case qrapi::LP_MISSING: return LED_IBPI_PATTERN_NORMAL;
    default: return LED_IBPI_PATTERN_NONE;
    }
}
