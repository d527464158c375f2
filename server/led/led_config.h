// The LED manager's view of the slots and of the applied LED configuration.
#pragma once

#include "qorinapi_public.pb.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One drive slot: the PCI Express downstream port above a drive, driven through the indicator
// fields of its Slot Control register or through its NPEM control register.
struct slot_info {
    int32_t slot_id = -1;     // -1 while none is known
    bool has_reg = false;     // the PCI Express capability was found: the fields below are known
    uint32_t pwr_addr = 0;    // configuration-space byte holding the power indicator control
    uint32_t attn_addr = 0;   // configuration-space byte holding the attention indicator control
    uint32_t pwr_mask = 0;    // the field within its byte
    uint32_t attn_mask = 0;
    bool vmd = false;         // behind a Volume Management Device (domain bit 16): fixed tables only
    bool npem = false;        // driven through NPEM, whatever has_reg says
    uint32_t npem_ctrl = 0;   // configuration-space offset of the NPEM control register
};

// Indicators of a pattern: (power, attention).
using led_pair = std::pair<qrapi::LedState, qrapi::LedState>;
// One 125 ms step of a special pattern.
using led_step = std::pair<qrapi::LedType, qrapi::LedState>;

// The decoded LED configuration; the initial values hold until a configuration is applied.
struct led_config {
    bool configured = false;
    bool auto_import = false;
    std::string vendor;
    std::string product;
    std::string enabled_cmd;
    bool init_all_led = false;
    uint32_t slot_id_offset = 0;
    bool use_conf_addr = false;
    bool use_conf_pattern = false;
    std::map<uint64_t, slot_info> slots;  // by pci_bdf_t value
    // Indicator field values of each state, as written into the field's byte.
    std::map<qrapi::LedState, uint32_t> pwr_state{{qrapi::LS_OFF, 3}, {qrapi::LS_ON, 1}, {qrapi::LS_BLINK, 2}};
    std::map<qrapi::LedState, uint32_t> attn_state{
        {qrapi::LS_OFF, 0xC0}, {qrapi::LS_ON, 0x40}, {qrapi::LS_BLINK, 0x80}};
    std::map<qrapi::LedPattern, led_pair> pattern{
        {qrapi::LP_NORMAL, {qrapi::LS_OFF, qrapi::LS_OFF}},    {qrapi::LP_FAILURE, {qrapi::LS_OFF, qrapi::LS_ON}},
        {qrapi::LP_REBUILD, {qrapi::LS_ON, qrapi::LS_ON}},     {qrapi::LP_LOCATE, {qrapi::LS_ON, qrapi::LS_OFF}},
        {qrapi::LP_HOTSPARE, {qrapi::LS_BLINK, qrapi::LS_OFF}}};
    // Stepped patterns played by the lighter; complete before the lighter starts, unchanged after.
    std::map<qrapi::LedPattern, std::vector<led_step>> special_pattern;
    // Set before each pattern of a slot; LP_NONE: no reset.
    qrapi::LedPattern reset_pattern = qrapi::LP_NORMAL;
};
