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
    return info.is_hotspare ? qrapi::LP_HOTSPARE : qrapi::LP_NORMAL;
}

int LedPatternToIBPIPattern(qrapi::LedPattern pattern) {
    switch (pattern) {
    case qrapi::LP_NORMAL: return 2;
    case qrapi::LP_FAILURE: return 9;
    case qrapi::LP_REBUILD: return 6;
    case qrapi::LP_LOCATE: return 10;
    case qrapi::LP_HOTSPARE: return 5;
    case qrapi::LP_NONE: return 1;
    case qrapi::LP_MISSING: return 2;
    default: return 1;
    }
}
