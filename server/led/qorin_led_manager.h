// The daemon's one owner of the drive-slot LEDs. A drive hands over its slot address, device path,
// state and marks; the manager turns them into a pattern and drives the slot: through the indicator
// fields of the port's Slot Control register or its NPEM control register (by slot address), or
// through the LED library (by device path). Stepped special patterns are played by the lighter
// thread. Requests never fail towards the drive: every failure is logged and the next slot goes on.
//
// The configuration (which slots, indicator values, patterns, stepped patterns) is chosen and applied
// once, by the constructor: the stored one, or the one the LED configuration files give for this
// machine.
//
// Locks: `mutex` (the manager's) before `lighter_mutex`, and before `devpath_mutex`.
#pragma once

#include "server/led/led_config.h"
#include "server/led/led_pattern.h"

#include "common/pci/pci_access.h"

#include "qorinapi_public.pb.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class QorinConfig;

class QorinLedManager {
public:
    // Empty until the first get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<QorinLedManager> instance;
    static std::shared_ptr<QorinLedManager> get_instance();

    // Builds the tables, then applies the stored LED configuration or the one assembled from the
    // configuration files (load_conf). `config` may be empty: no stored configuration.
    explicit QorinLedManager(std::shared_ptr<QorinConfig> config);
    // Stops the lighter, then turns every slot and path it has set back to normal.
    ~QorinLedManager();
    QorinLedManager(const QorinLedManager&) = delete;
    QorinLedManager& operator=(const QorinLedManager&) = delete;

    // The drive's own pattern, or the one given.
    void set_led(const pd_info_for_led& info);
    void set_led(const pd_info_for_led& info, qrapi::LedPattern pattern);
    // The drive is gone: its slot or path shows normal and is forgotten; a slot's record stays.
    void delete_led(const pd_info_for_led& info);

    // Whether the port's indicators can be driven; an NPEM port is recorded and set to normal.
    bool is_led_supported(pci_bdf_t bdf);
    // Records the slot and its indicator fields; a slot id of -1 keeps the known one.
    void update_slot_info(pci_bdf_t bdf, int slot_id);
    // 0 and the slot's id; -2 when the slot is not registered (`slot_id` untouched).
    int get_slot_id_by_slot_bdf(pci_bdf_t bdf, int& slot_id);

    // The stored configuration when it is not to be imported (auto_import false), else the one
    // assembled from the configuration files when there is one; applied with set_conf.
    void load_conf();
    // Reads the vendor's default file (quietly) and the model file of this machine into `conf`.
    // 0, or a negative errno; `conf` must then not be applied.
    static int query_conf(qrapi::LedConfig& conf);
    // Reads one configuration file into `conf`, on top of what it holds; missing keys are warned
    // unless `quiet`. 0, or -5 when the file cannot be read or a value does not convert.
    static int _read_conf_val(qrapi::LedConfig& conf, const std::string& path, bool quiet);
    // Applies a configuration: tables, slots, special patterns (and the lighter), AMD blink tables,
    // reset pattern, then the enabling command. Once per manager, before it is handed out.
    void set_conf(const qrapi::LedConfig& c);
    // Runs the configured enabling command, split at blanks, without a shell; "null" runs nothing.
    void enable_led();
    // Forgets the stored configuration (the store is marked changed); the tables stay as applied
    // until the daemon starts again.
    void clear_conf();
    // One pass through the LED library for `dev_path`, or for every recorded path when empty.
    // Callers hold `mutex`.
    void _apply_devpath(const std::string& dev_path);

    // Starts the lighter thread, which plays conf.special_pattern; the patterns must be complete.
    void _start_lighter();

    // Register level; no lock of their own: callers hold `mutex`, or the lighter `lighter_mutex`.
    void _set_bdf_led_state(uint64_t bdf, const slot_info& slot, qrapi::LedState pwr, qrapi::LedState attn);
    void _set_bdf_npem_state(uint64_t bdf, const slot_info& slot, qrapi::LedPattern pattern);
    // One read-modify-write of `width` bytes; only the bits of `mask` change.
    void _set_pci_reg(uint64_t bdf, uint32_t offset, uint32_t mask, uint32_t value, int width);
    // The lighter's tasks; callers hold `mutex`.
    void _add_lighter_task(uint64_t bdf, qrapi::LedPattern pattern, const slot_info& slot);
    void _del_lighter_task(uint64_t bdf);
    void lighter_func();

    std::thread lighter;
    std::atomic<bool> lighter_running{false};
    std::shared_ptr<QorinConfig> config;
    led_config conf;
    std::mutex mutex;  // guards conf (slots included), bdf_patterns and path_patterns
    std::map<uint64_t, qrapi::LedPattern> bdf_patterns;      // last pattern asked for each slot
    std::map<std::string, qrapi::LedPattern> path_patterns;  // last pattern asked for each path
    // Guards the lighter's maps; only a holder of `mutex` changes them.
    std::mutex lighter_mutex;
    std::map<uint64_t, qrapi::LedPattern> lighter_tasks;  // slots playing a special pattern
    std::map<uint64_t, slot_info> lighter_slots;          // the lighter's copies of their records
    qrapi::LedConfig applied_conf;
    uint32_t led_bdf_count = 0;
    std::mutex devpath_mutex;  // one pass through the LED library at a time
    static constexpr uint32_t MAX_LED_BDF = 32;

    // Fixed tables, whatever the configuration says: the indicators of slots behind a Volume
    // Management Device, and the NPEM control values.
    const std::map<qrapi::LedPattern, led_pair> default_patterns{
        {qrapi::LP_NORMAL, {qrapi::LS_OFF, qrapi::LS_OFF}},    {qrapi::LP_FAILURE, {qrapi::LS_OFF, qrapi::LS_ON}},
        {qrapi::LP_LOCATE, {qrapi::LS_ON, qrapi::LS_OFF}},     {qrapi::LP_REBUILD, {qrapi::LS_ON, qrapi::LS_ON}},
        {qrapi::LP_HOTSPARE, {qrapi::LS_BLINK, qrapi::LS_OFF}}, {qrapi::LP_MISSING, {qrapi::LS_OFF, qrapi::LS_OFF}}};
    const std::map<qrapi::LedType, std::map<qrapi::LedState, uint32_t>> default_reg_values{
        {qrapi::LT_PWR, {{qrapi::LS_ON, 1}, {qrapi::LS_BLINK, 2}, {qrapi::LS_OFF, 3}}},
        {qrapi::LT_ATTN, {{qrapi::LS_ON, 0x40}, {qrapi::LS_BLINK, 0x80}, {qrapi::LS_OFF, 0xC0}}}};
    // NPEM Enable with OK, Locate, Fail, Rebuild or Hot Spare.
    const std::map<qrapi::LedPattern, uint8_t> npem_values{
        {qrapi::LP_NORMAL, 0x05}, {qrapi::LP_FAILURE, 0x11},  {qrapi::LP_LOCATE, 0x09},
        {qrapi::LP_REBUILD, 0x21}, {qrapi::LP_HOTSPARE, 0x81}, {qrapi::LP_MISSING, 0x01}};

private:
    void route(const pd_info_for_led& info, qrapi::LedPattern pattern);
    // The slot route: reset pattern first, then every known slot again in ascending order.
    void _update_led(pci_bdf_t bdf, qrapi::LedPattern pattern);
    // The path route.
    void _update_led(const std::string& dev_path, qrapi::LedPattern pattern);
    void _delete_led(const std::string& dev_path);
    // Every slot and path set so far takes the pattern.
    void _set_all(qrapi::LedPattern pattern);
    // The callers hold `mutex`.
    void _set_led(uint64_t bdf, qrapi::LedPattern pattern);
    void _apply_all_bdf();
};

// The written form of a slot address ("%.4x:%.2x:%.2x.%.1x", domain masked with 0x1FFFF).
std::string led_slot_text(uint64_t bdf);
