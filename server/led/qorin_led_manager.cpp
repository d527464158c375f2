/*
 * Carries a drive's request to its slot and remembers the last pattern asked for. A request goes
 * either by device path, through a pass of the LED library, or by slot address, where _set_led
 * chooses between NPEM, the lighter and plain indicator values. Both routes record the pattern
 * first and then apply from the records, so a slot request also refreshes the other recorded
 * slots. The public entry points lock the mutex themselves, while _set_led and _apply_all_bdf
 * expect it to be held.
 */
#include "server/led/qorin_led_manager.h"

#include "server/config/qorin_config.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

std::shared_ptr<QorinLedManager> QorinLedManager::instance;

namespace {

// Dell servers light their slots through the BMC, which the LED library reaches by device path.
bool is_dell(const led_config& conf) { return conf.vendor == "Dell Inc."; }

}  // namespace

std::string led_slot_text(uint64_t bdf) {
    pci_bdf_t b = pci_bdf_t::from_value(bdf);
    // The mask keeps 17 bits, so a domain of 0x10000, just past the 16-bit range, is still written
    // in full.
    return qorin_os_pci_dev_addr(static_cast<int>(b.domain & 0x1FFFF), b.bus, b.device, b.function);
}

std::shared_ptr<QorinLedManager> QorinLedManager::get_instance() {
    {
        std::lock_guard<std::mutex> g(g_singleton_lock);
        if (instance) return instance;
    }
    // Outside g_singleton_lock, which the configuration's own accessor takes.
    std::shared_ptr<QorinConfig> config = QorinConfig::get_instance();
    std::lock_guard<std::mutex> g(g_singleton_lock);
    // Another thread may have built the manager while the lock was released to fetch the
    // configuration.
    if (instance) return instance;
    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any singleton
    // The constructor runs under g_singleton_lock, which is not recursive, so nothing it reaches
    // may call get_instance.
    instance = std::make_shared<QorinLedManager>(std::move(config));
    // Runs at shutdown, when no first get_instance can race with it.
    g_shutdown_cleaner->add([] { instance.reset(); });
    return instance;
}

// The fixed tables and the built-in values are in place before load_conf runs, because members are
// initialised ahead of the constructor's body.
QorinLedManager::QorinLedManager(std::shared_ptr<QorinConfig> config) : config(std::move(config)) { load_conf(); }

QorinLedManager::~QorinLedManager() {
    if (lighter_running) {
        lighter_running = false;
        // Joined before the reset below, so the lighter cannot write another step over the normal
        // pattern.
        lighter.join();
    }
    _set_all(qrapi::LP_NORMAL);
}

void QorinLedManager::set_led(const pd_info_for_led& info) { route(info, get_pattern_by_pd_state(info)); }

void QorinLedManager::set_led(const pd_info_for_led& info, qrapi::LedPattern pattern) { route(info, pattern); }

void QorinLedManager::route(const pd_info_for_led& info, qrapi::LedPattern pattern) {
    bool by_path;
    {
        std::lock_guard<std::mutex> g(mutex);
        // A Dell machine goes by path even when the drive has a slot address; elsewhere only a
        // drive without one does. The lock ends with this block because the update functions take
        // the same mutex.
        by_path = is_dell(conf) || info.slot_bdf.value() == LED_NO_SLOT;
    }
    if (by_path) _update_led(info.dev_path, pattern);
    else _update_led(info.slot_bdf, pattern);
}

void QorinLedManager::delete_led(const pd_info_for_led& info) {
    bool by_path;
    {
        std::lock_guard<std::mutex> g(mutex);
        by_path = is_dell(conf) || info.slot_bdf.value() == LED_NO_SLOT;
    }
    if (by_path) {
        // Normal is applied while the path is still recorded, since the pass works from
        // path_patterns; erasing it first would leave nothing to set.
        _update_led(info.dev_path, qrapi::LP_NORMAL);
        _delete_led(info.dev_path);
        return;
    }
    _update_led(info.slot_bdf, qrapi::LP_NORMAL);
    std::lock_guard<std::mutex> g(mutex);
    _del_lighter_task(info.slot_bdf.value());
    // Once erased, the slot is no longer rewritten when another slot changes.
    bdf_patterns.erase(info.slot_bdf.value());
}

void QorinLedManager::_update_led(pci_bdf_t bdf, qrapi::LedPattern pattern) {
    const uint64_t addr = bdf.value();
    if (addr == LED_NO_SLOT) return;
    std::lock_guard<std::mutex> g(mutex);
    // Only the requested slot gets the reset pattern; its new pattern follows in the pass over the
    // recorded slots.
    if (conf.reset_pattern != qrapi::LP_NONE) _set_led(addr, conf.reset_pattern);
    bdf_patterns[addr] = pattern;
    _apply_all_bdf();
    auto slot = conf.slots.find(addr);
    std::string id = slot == conf.slots.end() || slot->second.slot_id == -1 ? "N/A" : std::to_string(slot->second.slot_id);
    spdlog::info("Set slot {} LED ({}) to pattern {}", id, led_slot_text(addr), LedPatternToString(pattern));
}

void QorinLedManager::_update_led(const std::string& dev_path, qrapi::LedPattern pattern) {
    std::lock_guard<std::mutex> g(mutex);
    path_patterns[dev_path] = pattern;
    // Each pass scans afresh, so a drive that appeared since the last request is found.
    _apply_devpath(is_dell(conf) ? dev_path : std::string());
    spdlog::info("Set slot N/A LED ({}) to pattern {}", dev_path, LedPatternToString(pattern));
}

void QorinLedManager::_delete_led(const std::string& dev_path) {
    std::lock_guard<std::mutex> g(mutex);
    path_patterns.erase(dev_path);
}

void QorinLedManager::_set_all(qrapi::LedPattern pattern) {
    std::lock_guard<std::mutex> g(mutex);
    // The remembered patterns are overwritten, so the earlier ones cannot be restored from here.
    for (auto& [addr, p] : bdf_patterns) p = pattern;
    _apply_all_bdf();
    for (auto& [path, p] : path_patterns) p = pattern;
    _apply_devpath(std::string());
    spdlog::info("Set all drive to pattern {}", LedPatternToString(pattern));
}

void QorinLedManager::_apply_all_bdf() {
    for (const auto& [addr, pattern] : bdf_patterns) _set_led(addr, pattern);
}

void QorinLedManager::_set_led(uint64_t addr, qrapi::LedPattern pattern) {
    auto it = conf.slots.find(addr);
    if (it == conf.slots.end()) {
        spdlog::warn("BDF ({}) not found in map, skip set led state with {}", led_slot_text(addr),
                     LedPatternToString(pattern));
        return;
    }
    const slot_info& slot = it->second;
    // Checked ahead of has_reg, so an NPEM slot needs no indicator fields, and it returns before
    // the lighter is considered.
    if (slot.npem) {
        _set_bdf_npem_state(addr, slot, pattern);
        return;
    }
    if (!slot.has_reg) {
        spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", led_slot_text(addr),
                     LedPatternToString(pattern));
        return;
    }
    // Only holders of `mutex` change the lighter's tasks, so reading them here needs no lighter lock.
    auto task = lighter_tasks.find(addr);
    // A task playing another pattern has to go first, or the lighter would keep overwriting the
    // steady indicators written below.
    if (task != lighter_tasks.end() && task->second != pattern) _del_lighter_task(addr);
    if (conf.special_pattern.count(pattern) != 0) {
        _add_lighter_task(addr, pattern, slot);
        return;
    }
    led_pair pair;
    if (slot.vmd) {
        // Slots behind a VMD ignore the configured pairs: LP_LOCATE means power on and attention
        // off here, whatever conf.pattern holds.
        auto fixed = default_patterns.find(pattern);
        if (fixed == default_patterns.end()) {
            spdlog::debug("Set ({}) LED state with {}: no fixed indicators, nothing written", led_slot_text(addr),
                          LedPatternToString(pattern));
            return;
        }
        pair = fixed->second;
    } else {
        // An existing pair is used unchanged; a pattern without one gets both indicators off, and
        // that pair stays in conf.pattern.
        pair = conf.pattern.try_emplace(pattern, qrapi::LS_OFF, qrapi::LS_OFF).first->second;
    }
    _set_bdf_led_state(addr, slot, pair.first, pair.second);
}

int QorinLedManager::get_slot_id_by_slot_bdf(pci_bdf_t bdf, int& slot_id) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = conf.slots.find(bdf.value());
    if (it == conf.slots.end()) return -2;
    // Success can still deliver -1, the id of a registered slot whose number is not known.
    slot_id = it->second.slot_id;
    return 0;
}
