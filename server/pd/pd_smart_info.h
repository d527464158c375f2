// One snapshot of a drive's SMART / Health Information log page, as the SMART worker keeps it and
// the drive's checks and the API read it, with the test-event file's overrides applied.
#pragma once

#include "common/nvme/nvme_admin.h"

#include <cstdint>
#include <map>

struct PDSMARTInfo {
    qorin_nvme_smart_log log{};
    bool valid = false;
    int16_t temperature = 0;  // composite temperature, degrees Celsius

    // Takes over a fetched page for drive `pd_id`, then the test-event file's values for that drive.
    void update(const qorin_nvme_smart_log& page, int pd_id);
};

// True when the two pages are byte for byte the same.
bool cmp_smart_info(const PDSMARTInfo& a, const PDSMARTInfo& b);

// The health events of the drives.
inline constexpr uint64_t SMART_EVENT_TEMP_WARNING = 10011;
inline constexpr uint64_t SMART_EVENT_TEMP_CRITICAL = 10012;
inline constexpr uint64_t SMART_EVENT_WEAROUT_WARNING = 10018;
inline constexpr uint64_t SMART_EVENT_WEAROUT_CRITICAL = 10019;

// Critical-warning bits and the once-events they raise (the temperature bit 0x02 has latches of its
// own).
extern const std::map<uint8_t, uint64_t> SMART_EVENT_TYPE_MAP;

// Byte offsets of the page's health fields (NVMe SMART / Health Information log).
inline constexpr size_t SMART_CRITICAL_WARNING = 0;
inline constexpr size_t SMART_TEMPERATURE = 1;  // 2 bytes, kelvin, little endian
inline constexpr size_t SMART_AVAIL_SPARE = 3;
inline constexpr size_t SMART_SPARE_THRESH = 4;
inline constexpr size_t SMART_PERCENT_USED = 5;
