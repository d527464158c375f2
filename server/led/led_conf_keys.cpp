// Reading one LED configuration file into a qrapi::LedConfig, key by key, on top of what the message
// already holds (a vendor's default file first, then the model file).
#include "server/led/qorin_led_manager.h"

#include "common/domain/enum_conversions.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

// The lighter plays eight slots of 125 ms: a special pattern lasts at most a second.
constexpr int64_t STEP_MS = 125;
constexpr uint32_t PERIOD_LIMIT_MS = 1000;

void warn_missing(bool quiet, const std::string& key) {
    if (!quiet) spdlog::warn("Missing LED config key \"{}\"", key);
}

void warn_missing(bool quiet, const char* a, const std::string& b, const std::string& c) {
    if (!quiet) spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", a, b, c);
}

// A top-level key: its converted value, or the type's default when absent. A value that does not
// convert throws, failing the file.
template <typename T>
T _read_yaml(const YAML::Node& node, bool quiet, const std::string& key) {
    const YAML::Node value = node[key];
    if (!value) {
        warn_missing(quiet, key);
        return T{};
    }
    return value.as<T>();
}

// node[first][a][b]: its converted value, or the type's default when any level is absent.
template <typename T>
T _read_yaml_3d(const YAML::Node& node, bool quiet, const char* first, const std::string& a, const std::string& b) {
    if (const YAML::Node top = node[first]) {
        if (const YAML::Node mid = top[a]) {
            if (const YAML::Node value = mid[b]) return value.as<T>();
        }
    }
    warn_missing(quiet, first, a, b);
    return T{};
}

// Each entry of the special_pattern mapping, in document order: a list of one-entry mappings
// {indicator: [state, duration]}, durations rounded up to 125 ms, at most 1000 ms in all. A
// malformed pattern is dropped (an earlier list for it stays); a duration that is not an integer
// fails the file.
void _read_special_pattern(qrapi::LedConfig& conf, const YAML::Node& node) {
    for (const auto& entry : node) {
        const std::string name = entry.first.as<std::string>();
        const qrapi::LedPattern pattern = StringToLedPattern(name);
        qrapi::LedPatternSteps steps;
        uint32_t total = 0;
        unsigned index = 0;
        for (const YAML::Node& element : entry.second) {
            qrapi::LedPatternStep* step = steps.add_pattern_steps();
            if (!element.IsMap() || element.size() != 1) {
                spdlog::warn("Unknown format of \"{}\" special pattern", name);
                steps.clear_pattern_steps();
                break;
            }
            const auto one = *element.begin();
            if (one.second.size() != 2) {
                spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
                steps.clear_pattern_steps();
                break;
            }
            step->set_type(StringToLedType(one.first.as<std::string>()));
            step->set_stat(StringToLedState(one.second[0].as<std::string>()));
            // Rounded up with truncating division: -1 to -248 give 0, -300 gives -125, which as an
            // unsigned total is far over the limit.
            const int64_t duration = one.second[1].as<int32_t>();
            const auto ms = static_cast<uint32_t>((duration + STEP_MS - 1) / STEP_MS * STEP_MS);
            step->set_ms(ms);
            total += ms;
            if (total > PERIOD_LIMIT_MS) {
                spdlog::warn("\"{}\" special pattern period exceed {}ms", name, PERIOD_LIMIT_MS);
                steps.clear_pattern_steps();
                break;
            }
            ++index;
        }
        if (steps.pattern_steps_size() > 0) (*conf.mutable_special_pattern())[pattern] = steps;
    }
}

const std::pair<const char*, qrapi::LedState> STATE_KEYS[] = {
    {"off", qrapi::LS_OFF}, {"on", qrapi::LS_ON}, {"blink", qrapi::LS_BLINK}};
const std::pair<const char*, qrapi::LedPattern> PATTERN_KEYS[] = {
    {"normal", qrapi::LP_NORMAL}, {"failure", qrapi::LP_FAILURE},   {"rebuild", qrapi::LP_REBUILD},
    {"locate", qrapi::LP_LOCATE}, {"hotspare", qrapi::LP_HOTSPARE}, {"missing", qrapi::LP_MISSING}};

}  // namespace

int QorinLedManager::_read_conf_val(qrapi::LedConfig& conf, const std::string& path, bool quiet) {
    try {
        const YAML::Node node = YAML::LoadFile(path);
        conf.set_auto_import(true);

        conf.set_vendor(_read_yaml<std::string>(node, quiet, "vendor"));
        conf.set_product(_read_yaml<std::string>(node, quiet, "product"));
        conf.set_enabled_cmd(_read_yaml<std::string>(node, quiet, "enabled_cmd"));
        conf.set_init_all_led(_read_yaml<bool>(node, quiet, "init_all_led"));
        conf.set_slot_id_offset(_read_yaml<uint32_t>(node, quiet, "slot_id_offset"));
        conf.set_use_conf_addr(_read_yaml<bool>(node, quiet, "use_conf_addr"));
        conf.set_use_conf_pattern(_read_yaml<bool>(node, quiet, "use_conf_pattern"));

        if (const YAML::Node bdf = node["led_bdf"]) {
            // Each value packs domain << 24 | bus << 16 | device << 8 | function.
            for (uint64_t v : bdf.as<std::vector<uint64_t>>()) {
                conf.add_led_domain(static_cast<uint32_t>(v >> 24));
                conf.add_led_bdf(static_cast<uint32_t>(v & 0xFFFFFF));
            }
        } else {
            warn_missing(quiet, "led_bdf");
        }

        if (conf.use_conf_addr()) {
            for (const auto& [key, state] : STATE_KEYS)
                (*conf.mutable_pwr_state())[state] = _read_yaml_3d<uint32_t>(node, quiet, "led_state", "pwr", key);
            for (const auto& [key, state] : STATE_KEYS)
                (*conf.mutable_attn_state())[state] = _read_yaml_3d<uint32_t>(node, quiet, "led_state", "attn", key);
        }

        if (conf.use_conf_pattern()) {
            for (const auto& [key, pattern] : PATTERN_KEYS) {
                qrapi::LedPairState pair;
                pair.set_pwr(StringToLedState(_read_yaml_3d<std::string>(node, quiet, "led_pattern", key, "pwr")));
                pair.set_attn(StringToLedState(_read_yaml_3d<std::string>(node, quiet, "led_pattern", key, "attn")));
                (*conf.mutable_pattern())[pattern] = pair;
            }
        }

        if (const YAML::Node special = node["special_pattern"]) _read_special_pattern(conf, special);

        if (const YAML::Node amd = node["amd_sgpio"]) {
            if (const YAML::Node rates = amd["blink_rate"]) {
                for (const YAML::Node& el : rates) {
                    const qrapi::LedPattern p = StringToLedPattern(el["pattern"].as<std::string>());
                    (*conf.mutable_amd_sgpio_blink_rate())[p] = el["rate"].as<uint32_t>();
                }
            }
            if (const YAML::Node patterns = amd["blink_pattern"]) {
                for (const YAML::Node& el : patterns) {
                    const qrapi::LedPattern p = StringToLedPattern(el["pattern"].as<std::string>());
                    qrapi::AMDSgpioLedPattern value;
                    value.set_error(el["error"].as<uint32_t>());
                    value.set_locate(el["locate"].as<uint32_t>());
                    value.set_activity(el["activity"].as<uint32_t>());
                    (*conf.mutable_amd_sgpio_blink_pattern())[p] = value;
                }
            }
        }

        const YAML::Node reset = node["reset_pattern_before_set"];
        conf.set_reset_pattern_before_set(reset ? reset.as<std::string>() : std::string());
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse {}: {}", path, e.what());
        return -5;
    }
    return 0;
}
