// The register level of the LED manager: the slot's PCI Express capability (Slot Capabilities and
// the indicator fields of Slot Control) or its NPEM extended capability, and the lighter thread that
// plays stepped patterns on the indicator fields.
#include "server/led/qorin_led_manager.h"

#include "common/domain/enum_conversions.h"
#include "common/base/qorin_clock.h"
#include "common/base/run_thread.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

namespace {

// Finds out how a slot's indicators can be driven, keeps the register offsets in conf.slots and
// writes LED states into PCI config space. is_led_supported settles on NPEM where the port offers
// it, and update_slot_info fills in the Slot Control offsets for the others. Both state writers
// end in _set_pci_reg, which changes one masked field. Stepped patterns take another path: they
// are queued under lighter_mutex, and the lighter thread replays them through _set_bdf_led_state.
// The manager mutex guards conf.slots; the lighter works from its own slot copies instead.
constexpr int PCI_CAP_ID_EXP = 0x10;
constexpr int PCI_EXT_CAP_ID_NPEM = 0x29;
constexpr unsigned PCI_EXP_SLTCAP = 0x14;
constexpr uint32_t PCI_EXP_SLTCAP_AIP = 0x08;  // Attention Indicator Present
constexpr uint32_t PCI_EXP_SLTCAP_PIP = 0x10;  // Power Indicator Present
// Slot Control, addressed byte by byte: Attention Indicator Control is bits 7:6 of its low byte,
// Power Indicator Control bits 1:0 of its high byte (bits 9:8 of the register).
constexpr unsigned PCI_EXP_SLTCTL_ATTN_BYTE = 0x18;
constexpr unsigned PCI_EXP_SLTCTL_PWR_BYTE = 0x19;
constexpr uint32_t PCI_EXP_SLTCTL_ATTN_MASK = 0xC0;
constexpr uint32_t PCI_EXP_SLTCTL_PWR_MASK = 0x03;
constexpr unsigned PCI_NPEM_CAP = 0x04;
constexpr unsigned PCI_NPEM_CAP_CAPABLE = 0x01;
constexpr unsigned PCI_NPEM_CTRL = 0x08;

// Bit 16 lies above the 16-bit range of ordinary PCI domains: 0x10002 has it set, 0x0002 does not.
constexpr int VMD_DOMAIN_BIT = 0x10000;
constexpr std::chrono::milliseconds LIGHTER_STEP{125};
// Eight steps of 125 ms make one cycle of about a second, shared by all patterns.
constexpr unsigned LIGHTER_STEPS = 8;

const char* width_name(int width) { return width == 1 ? "byte" : width == 2 ? "word" : "long"; }

}  // namespace

// More than a query: on an NPEM port it also records the slot and writes the normal pattern. The
// Dell answer comes first and touches neither the registers nor conf.slots. The mutex is taken in
// two short scopes, so the capability search runs without it.
bool QorinLedManager::is_led_supported(pci_bdf_t bdf) {
    {
        std::lock_guard<std::mutex> g(mutex);
        if (conf.vendor == "Dell Inc.") return true;
    }
    pci_config_fd h(bdf, false);
    const int cap = qorin_os_pci_find_cap(h, PCI_CAP_ID_EXP);
    if (cap == -1) return false;
    const int npem = qorin_os_pci_find_ext_cap(h, PCI_EXT_CAP_ID_NPEM);
    if (npem != -1) {
        const int npem_cap = qorin_os_pci_read_byte(h, npem + PCI_NPEM_CAP);
        // A negative result is a failed read and must be ruled out before the bit test, because -1
        // has bit 0 set.
        if (npem_cap >= 0 && (npem_cap & PCI_NPEM_CAP_CAPABLE) != 0) {
            std::lock_guard<std::mutex> g(mutex);
            slot_info& slot = conf.slots[bdf.value()];
            slot.npem = true;
            // The stored value is an offset from the start of config space: a capability at 0x200
            // gives 0x208.
            slot.npem_ctrl = static_cast<uint32_t>(npem) + PCI_NPEM_CTRL;
            _set_bdf_npem_state(bdf.value(), slot, qrapi::LP_NORMAL);
            return true;
        }
    }
    const uint32_t sltcap = qorin_os_pci_read_long(h, cap + PCI_EXP_SLTCAP);
    // All ones is a failed read (a port that went away), not a port with every capability.
    if (sltcap == 0xFFFFFFFF) return false;
    // Both indicators have to be present, so the masked value must equal 0x18; a port with only
    // the attention indicator (0x08) is refused.
    return (sltcap & (PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP)) == (PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP);
}

// Expects is_led_supported to have run before for an NPEM port, since slot.npem is what stops this
// method from filling in Slot Control offsets. The slot entry is created even when the capability
// is then not found.
void QorinLedManager::update_slot_info(pci_bdf_t bdf, int slot_id) {
    pci_config_fd h(bdf, false);
    std::lock_guard<std::mutex> g(mutex);
    slot_info& slot = conf.slots[bdf.value()];
    // A negative id means the caller has none to give, and the id stored earlier stays.
    if (slot_id >= 0) slot.slot_id = slot_id;
    if (slot.npem) return;
    const int cap = qorin_os_pci_find_cap(h, PCI_CAP_ID_EXP);
    if (cap == -1) {
        spdlog::warn("Failed to query LED reg of {}", led_slot_text(bdf.value()));
        return;
    }
    slot.has_reg = true;
    // With the capability at 0x40 the power field is at 0x59 and the attention field at 0x58.
    slot.pwr_addr = static_cast<uint32_t>(cap) + PCI_EXP_SLTCTL_PWR_BYTE;
    slot.attn_addr = static_cast<uint32_t>(cap) + PCI_EXP_SLTCTL_ATTN_BYTE;
    slot.pwr_mask = PCI_EXP_SLTCTL_PWR_MASK;
    slot.attn_mask = PCI_EXP_SLTCTL_ATTN_MASK;
    if ((bdf.domain & VMD_DOMAIN_BIT) != 0) slot.vmd = true;
}

// Writes both indicators on each call, so a caller that wants to change one must pass the other's
// state too. A state missing from its table becomes 0. VMD slots take their values from the
// built-in tables, the others from the configuration.
void QorinLedManager::_set_bdf_led_state(uint64_t bdf, const slot_info& slot, qrapi::LedState pwr,
                                         qrapi::LedState attn) {
    spdlog::debug("Set ({}) LED state with {} {}", led_slot_text(bdf), LedStateToString(pwr), LedStateToString(attn));
    uint32_t pwr_value = 0;
    uint32_t attn_value = 0;
    // Looked up, never inserted: the lighter comes here without the manager mutex.
    auto value_of = [](const std::map<qrapi::LedState, uint32_t>& table, qrapi::LedState state) {
        auto it = table.find(state);
        return it == table.end() ? 0u : it->second;
    };
    if (slot.vmd) {
        pwr_value = value_of(default_reg_values.at(qrapi::LT_PWR), pwr);
        attn_value = value_of(default_reg_values.at(qrapi::LT_ATTN), attn);
    } else {
        pwr_value = value_of(conf.pwr_state, pwr);
        attn_value = value_of(conf.attn_state, attn);
    }
    _set_pci_reg(bdf, slot.pwr_addr, slot.pwr_mask, pwr_value, 1);
    _set_pci_reg(bdf, slot.attn_addr, slot.attn_mask, attn_value, 1);
}

// A pattern without an NPEM value leaves the register as it was, so the previous pattern stays on.
void QorinLedManager::_set_bdf_npem_state(uint64_t bdf, const slot_info& slot, qrapi::LedPattern pattern) {
    spdlog::debug("Set ({}) LED state with NPEM {}", led_slot_text(bdf), LedPatternToString(pattern));
    auto value = npem_values.find(pattern);
    if (value == npem_values.end()) {
        spdlog::debug("Set ({}) LED state with NPEM {}: no NPEM value, nothing written", led_slot_text(bdf),
                      LedPatternToString(pattern));
        return;
    }
    // The mask covers the whole byte but is not 0xFFFFFFFF, so the register is still read first
    // and a failed read still stops the write.
    _set_pci_reg(bdf, slot.npem_ctrl, 0xFF, value->second, 1);
}

// Read, change and write back one field of 1, 2 or 4 bytes; mask and value are relative to offset
// at that width. Errors are logged and not returned, so callers cannot tell that a write was
// skipped.
void QorinLedManager::_set_pci_reg(uint64_t bdf, uint32_t offset, uint32_t mask, uint32_t value, int width) {
    if (width != 1 && width != 2 && width != 4) {
        spdlog::error("Not a supported width: {}", width);
        return;
    }
    pci_config_fd h(pci_bdf_t::from_value(bdf), true);
    uint32_t next = value;
    // A full 32-bit mask needs no old value and skips the read. Otherwise the bits are merged:
    // mask 0x03, value 0x0E and register 0x05 give 0x02 | 0x04 = 0x06, and the value's bits
    // outside the mask are dropped.
    if (mask != 0xFFFFFFFF) {
        uint32_t reg;
        bool failed;
        if (width == 1) {
            int b = qorin_os_pci_read_byte(h, offset);
            // All ones counts as a failed read here too, as for the wider reads below. The cast of
            // a negative result does no harm, since the method returns before reg is used.
            failed = b < 0 || b == 0xFF;
            reg = static_cast<uint32_t>(b);
        } else if (width == 2) {
            reg = qorin_os_pci_read_word(h, offset);
            failed = reg == 0xFFFF;
        } else {
            reg = qorin_os_pci_read_long(h, offset);
            failed = reg == 0xFFFFFFFF;
        }
        if (failed) {
            spdlog::error("Read PCI configure space error({}): {}", width_name(width), offset);
            return;
        }
        // Only the field changes: a value with stray bits must not reach its neighbours (Power
        // Controller Control shares the power indicator's byte and would cut the slot's power).
        next = (value & mask) | (reg & ~mask);
    }
    int rc = width == 1   ? qorin_os_pci_write_byte(h, offset, static_cast<uint8_t>(next))
             : width == 2 ? qorin_os_pci_write_word(h, offset, static_cast<uint16_t>(next))
                          : qorin_os_pci_write_long(h, offset, next);
    if (rc != 0) spdlog::error("Write PCI configure space error({}): {}", width_name(width), offset);
}

// A second pattern for the same slot replaces the first. The slot is stored as a copy, so later
// changes in conf.slots do not reach the lighter until the task is added again.
void QorinLedManager::_add_lighter_task(uint64_t bdf, qrapi::LedPattern pattern, const slot_info& slot) {
    std::lock_guard<std::mutex> g(lighter_mutex);
    spdlog::debug("Set ({}) LED {} special pettern.", led_slot_text(bdf), LedPatternToString(pattern));
    lighter_tasks[bdf] = pattern;
    lighter_slots[bdf] = slot;
}

// Once this returns the lighter writes nothing more to the slot, because it holds lighter_mutex
// through its register writes. A steady state set afterwards is therefore not overwritten.
void QorinLedManager::_del_lighter_task(uint64_t bdf) {
    std::lock_guard<std::mutex> g(lighter_mutex);
    auto task = lighter_tasks.find(bdf);
    spdlog::debug("Unset ({}) LED {} special pettern.", led_slot_text(bdf),
                  task == lighter_tasks.end() ? std::string("normal") : LedPatternToString(task->second));
    lighter_tasks.erase(bdf);
    lighter_slots.erase(bdf);
}

void QorinLedManager::_start_lighter() {
    // Set before the thread starts: the loop tests the flag first and would end at once if it were
    // still false.
    lighter_running = true;
    try {
        auto body = [this] { lighter_func(); };
        lighter = RunThread(body);
    } catch (const std::exception& e) {
        // A failed start is logged and not passed on; the flag goes back so that it does not claim
        // a running thread.
        lighter_running = false;
        spdlog::error("LED lighter thread: cannot start: {}", e.what());
    }
}

// Plays all tasks from one step counter, which keeps slots with the same pattern in phase; a new
// task joins at the current step. Clearing lighter_running ends the loop at its next test, after
// the sleep in progress.
void QorinLedManager::lighter_func() {
    spdlog::info("LED lighter thread: started");
    unsigned step = 0;
    while (lighter_running) {
        {
            std::lock_guard<std::mutex> g(lighter_mutex);
            for (const auto& [addr, pattern] : lighter_tasks) {
                auto steps = conf.special_pattern.find(pattern);
                auto slot = lighter_slots.find(addr);
                // A pattern shorter than the cycle holds its last state: with four steps it is
                // written at steps 0 to 3 and left alone at 4 to 7.
                if (steps == conf.special_pattern.end() || step >= steps->second.size() || slot == lighter_slots.end())
                    continue;
                const auto [type, state] = steps->second[step];
                // A step names one indicator, and the other is switched off with it.
                if (type == qrapi::LT_PWR) _set_bdf_led_state(addr, slot->second, state, qrapi::LS_OFF);
                else _set_bdf_led_state(addr, slot->second, qrapi::LS_OFF, state);
            }
        }
        step = (step + 1) % LIGHTER_STEPS;
        // Sleeps outside the lock, so tasks can be added and removed between steps.
        qorin_sleep_for(LIGHTER_STEP);
    }
}
