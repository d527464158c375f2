// What a drive tells the LED manager about itself, and the pattern its slot shows.
#pragma once

#include "server/led/library/led_library.h"

#include "common/pci/pci_access.h"

#include "qorinapi_public.pb.h"

#include <cstdint>
#include <string>

inline constexpr uint64_t LED_NO_SLOT = ~uint64_t{0};

// Built by the drive for every request to the LED manager.
struct pd_info_for_led {
    pci_bdf_t slot_bdf = pci_bdf_t::from_value(LED_NO_SLOT);  // the port above the drive; all ones: none
    std::string dev_path;  // as the LED library is to find the drive
    qrapi::PhysicalDriveState state = qrapi::PDS_UNKNOWN;
    bool is_hotspare = false;
    bool is_locating = false;
};

// Locating first, then failure, rebuild and missing, then the hotspare role; otherwise normal.
qrapi::LedPattern get_pattern_by_pd_state(const pd_info_for_led& info);

// The LED library's pattern of a pattern; missing shows normal, any other value none.
led_ibpi_pattern LedPatternToIBPIPattern(qrapi::LedPattern pattern);
