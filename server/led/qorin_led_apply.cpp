// Applying an LED configuration to the manager's tables, the enabling command, forgetting the stored
// configuration, and the passes through the LED library for drives addressed by device path.
#include "server/led/qorin_led_manager.h"

#include "server/config/qorin_config.h"
#include "server/led/library/led_library.h"
#include "server/led/library/led_log.h"

#include "common/base/command_runner.h"
#include "common/domain/enum_conversions.h"
#include "common/base/platform_root.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* QORIN_LED_LOG_FILE = "/var/log/qorin/qorinled.log";
// The lighter plays eight steps of 125 ms.
constexpr int32_t STEP_MS = 125;
// Eight steps of 125 ms make a cycle of one second.
constexpr size_t LIGHTER_STEPS = 8;

// The keys looked up in the configuration's maps; an entry under another key is ignored.
constexpr qrapi::LedState STATES[] = {qrapi::LS_OFF, qrapi::LS_ON, qrapi::LS_BLINK};
constexpr qrapi::LedPattern PATTERNS[] = {qrapi::LP_NORMAL, qrapi::LP_FAILURE,  qrapi::LP_REBUILD,
                                          qrapi::LP_LOCATE, qrapi::LP_HOTSPARE, qrapi::LP_MISSING};

// A configured value replaces the built-in one; a state the configuration lacks keeps the built-in
// value (0 would be a reserved indicator code).
void take_state(const google::protobuf::Map<int32_t, uint32_t>& from, std::map<qrapi::LedState, uint32_t>& to) {
    for (qrapi::LedState state : STATES) {
        auto it = from.find(state);
        if (it != from.end()) to[state] = it->second;
    }
}

// Each step repeated once per 125 ms it lasts (shorter steps give nothing), then the whole repeated
// from its start up to eight steps. Empty when no step lasts 125 ms.
std::vector<led_step> expand_steps(const qrapi::LedPatternSteps& steps) {
    std::vector<led_step> seq;
    for (const qrapi::LedPatternStep& step : steps.pattern_steps()) {
        const auto ms = static_cast<int32_t>(step.ms());
        if (ms < STEP_MS) continue;
        // Whole steps only: 300 ms gives 300 / 125 = 2 entries and the remaining 50 ms are
        // dropped.
        seq.insert(seq.end(), static_cast<size_t>(ms / STEP_MS), led_step{step.type(), step.stat()});
    }
    // The length is fixed before the loop because seq grows inside it. Steps A B C become A B C A
    // B C A B; a sequence already longer than eight is left as it is. The test for zero also keeps
    // the modulo from dividing by zero.
    const size_t played = seq.size();
    for (size_t j = played; played > 0 && j < LIGHTER_STEPS; ++j) {
        const led_step repeat = seq[j % played];
        seq.push_back(repeat);
    }
    return seq;
}

// The command line split at blanks into an argument vector.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> argv;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        // For the last word end is npos: substr then stops at the end of the text, and the next
        // search from npos finds nothing and ends the loop. Quotes have no meaning here and stay
        // part of the words.
        const size_t end = text.find_first_of(" \t", pos);
        argv.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return argv;
}

}  // namespace

void QorinLedManager::load_conf() {
    if (config && config->stored().has_led_conf() && !config->stored().led_conf().auto_import()) {
        set_conf(config->stored().led_conf());
        return;
    }
    qrapi::LedConfig fresh;
    // When the query fails, set_conf is skipped as a whole: the built-in tables stay and no
    // enabling command runs.
    if (query_conf(fresh) == 0) set_conf(fresh);
}

// Takes no lock for the tables, which holds because the constructor runs it before the manager is
// handed out. The caller must not hold the manager's mutex, since _set_all at the end locks it.
void QorinLedManager::set_conf(const qrapi::LedConfig& c) {
    applied_conf = c;
    conf.auto_import = c.auto_import();
    // Addresses beyond the first 32 are ignored.
    led_bdf_count = std::min(static_cast<uint32_t>(c.led_bdf_size()), MAX_LED_BDF);
    conf.vendor = c.vendor();
    conf.product = c.product();
    conf.enabled_cmd = c.enabled_cmd();
    conf.init_all_led = c.init_all_led();
    conf.slot_id_offset = c.slot_id_offset();
    conf.use_conf_addr = c.use_conf_addr();
    conf.use_conf_pattern = c.use_conf_pattern();

    if (conf.use_conf_addr) {
        take_state(c.pwr_state(), conf.pwr_state);
        take_state(c.attn_state(), conf.attn_state);
    }

    for (uint32_t i = 0; i < led_bdf_count; ++i) {
        const int index = static_cast<int>(i);
        const uint64_t domain = index < c.led_domain_size() ? c.led_domain(index) : 0;
        // The low 24 bits hold the address within the domain and the domain sits above them:
        // domain 1 with 0x020300 gives 0x1020300. The mask keeps stray high bits of the configured
        // value out of the domain.
        const uint64_t addr = (c.led_bdf(index) & 0xFFFFFFu) | (domain << 24);
        // Slot ids follow the position in the list: with an offset of 1 the third address, i = 2,
        // becomes slot 3.
        update_slot_info(pci_bdf_t::from_value(addr), static_cast<int>(conf.slot_id_offset + i));
    }

    if (conf.use_conf_pattern) {
        for (qrapi::LedPattern pattern : PATTERNS) {
            auto it = c.pattern().find(pattern);
            // A pattern the configuration lacks keeps its built-in pair.
            if (it != c.pattern().end()) conf.pattern[pattern] = {it->second.pwr(), it->second.attn()};
        }
    }

    // Stepped patterns are taken whatever use_conf_pattern says, and _set_led prefers them to the
    // plain indicator pairs.
    for (const auto& [key, steps] : c.special_pattern()) {
        const auto pattern = static_cast<qrapi::LedPattern>(key);
        std::vector<led_step> seq = expand_steps(steps);
        if (seq.empty()) {
            // Nothing to repeat: the lighter would have no step to play.
            spdlog::warn("LED special pattern {} has no step of 125 ms or more, left out", LedPatternToString(pattern));
            continue;
        }
        conf.special_pattern[pattern] = std::move(seq);
    }
    for (const auto& [pattern, seq] : conf.special_pattern)
        for (size_t k = 0; k < seq.size(); ++k)
            spdlog::debug("{}-{}: {}->{}", LedPatternToString(pattern), k, LedTypeToString(seq[k].first),
                          LedStateToString(seq[k].second));
    // The thread plays from conf.special_pattern, so it starts only after the map is filled. The
    // running flag prevents a second thread from being started over the first.
    if (!conf.special_pattern.empty() && !lighter_running) _start_lighter();

    // The blink settings are passed without a library context, so they are not tied to one of the
    // short-lived contexts that _apply_devpath creates.
    for (const auto& [key, rate] : c.amd_sgpio_blink_rate()) {
        const auto pattern = static_cast<qrapi::LedPattern>(key);
        spdlog::debug("led: amd sgpio set blink rate, pattern {} with {}", LedPatternToString(pattern), rate);
        led_amd_sgpio_set_blink_rate(LedPatternToIBPIPattern(pattern), rate);
    }
    for (const auto& [key, value] : c.amd_sgpio_blink_pattern()) {
        const auto pattern = static_cast<qrapi::LedPattern>(key);
        spdlog::debug("led: amd sgpio set blink pattern, pattern {} with error: {}, locate: {}, activity: {}",
                      LedPatternToString(pattern), value.error(), value.locate(), value.activity());
        led_amd_sgpio_set_blink_pattern(LedPatternToIBPIPattern(pattern), value.error(), value.locate(),
                                        value.activity());
    }

    const std::string& reset = c.reset_pattern_before_set();
    if (reset.empty()) {
        // LP_NONE makes _update_led skip the extra write before the wanted pattern.
        conf.reset_pattern = qrapi::LP_NONE;
    } else {
        conf.reset_pattern = StringToLedPattern(reset);
        spdlog::debug("led: reset parttern with {} before set", reset);
    }

    conf.configured = true;
    spdlog::info("LED config set");
    // The enabling command comes before the first patterns are written below. Its failure is only
    // logged, and the configuration stays applied.
    enable_led();
    if (conf.init_all_led) _set_all(qrapi::LP_NORMAL);
}

void QorinLedManager::enable_led() {
    const std::string& cmd = conf.enabled_cmd;
    if (cmd.empty() || cmd == "null") return;
    // No shell: the configuration holds a plain command line, run as its words.
    const std::vector<std::string> argv = split_blanks(cmd);
    std::string output;
    // A command of blanks alone has no words and counts as success. The output is captured but not
    // logged.
    const int rc = argv.empty() ? 0 : qorin_os_run_command(argv, output);
    if (rc != 0) {
        spdlog::error("Failed to enable LED: command '{}' err {}", cmd, rc);
        return;
    }
    spdlog::info("LED config enabled");
}

// The lock covers only the flag, which belongs to conf; it is released before the stored
// configuration is touched.
void QorinLedManager::clear_conf() {
    {
        std::lock_guard<std::mutex> g(mutex);
        conf.configured = false;
    }
    if (config) {
        config->mutable_stored()->clear_led_conf();
        config->changed = true;
    }
    spdlog::info("LED config cleared");
}

// Runs one complete library pass: open the log, create a context, scan, set the recorded patterns,
// flush, and release everything again. Nothing is kept between passes except path_patterns, so a
// failed pass leaves the wanted patterns recorded for the next one.
void QorinLedManager::_apply_devpath(const std::string& dev_path) {
    std::lock_guard<std::mutex> g(devpath_mutex);
    const std::string log_file = qorin_platform_path(QORIN_LED_LOG_FILE);
    // Appending keeps the output of earlier passes, and O_CLOEXEC keeps the descriptor out of
    // programs the daemon starts.
    const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        spdlog::error("led: failed to open log file {}", log_file);
        return;
    }
    led_ctx* ctx = nullptr;
    if (led_new(&ctx) != LED_STATUS_SUCCESS) {
        spdlog::error("led: failed to initialize library\n");
        ctx = nullptr;
    } else {
        led_log_fd_set(ctx, fd);
        led_log_level_set(ctx, LED_LOG_LEVEL_DEBUG);
        // The scan has to come before led_set, which works on the devices found in this context.
        const led_status_t scan = led_scan(ctx);
        if (scan != LED_STATUS_SUCCESS) {
            spdlog::error("led: led scan failed {}", static_cast<int>(scan));
        } else {
            for (const auto& [path, pattern] : path_patterns) {
                if (!dev_path.empty() && dev_path != path) continue;
                char name[LED_PATH_SIZE] = {};
                // The recorded path is first turned into the device name that led_set takes. A
                // path that fails here, for example because the drive is gone, is logged and the
                // remaining paths still get their turn.
                led_status_t st = led_device_name_lookup(path.c_str(), name);
                if (st != LED_STATUS_SUCCESS) {
                    spdlog::error("led: lookup device name failed on {}: {}", path, static_cast<int>(st));
                    continue;
                }
                st = led_set(ctx, name, LedPatternToIBPIPattern(pattern));
                if (st != LED_STATUS_SUCCESS)
                    spdlog::error("led: led set failed on path {}: {}", path, static_cast<int>(st));
            }
            // One flush after the loop covers the patterns set in this pass.
            led_flush(ctx);
        }
    }
    // The context logs to fd, so it is freed before the descriptor is closed.
    if (ctx != nullptr) led_free(ctx);
    close(fd);
}
