// The GPU status check of a controller (temperature events under hysteresis, clock throttling, the
// fan), the test-event file that can stand in for the GPU's values, and the LBA range fix record.
#include "server/controller/qorin_controller.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "server/config/qorin_event_db.h"
#include "server/config/test_event_path.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

using json = nlohmann::json;
using EventParams = std::map<std::string, std::string>;

// Without an event database the event is dropped silently. Callers are not told, so what they
// remember about reported events moves on as if it had been written.
void log_event(uint64_t code, const EventParams& params) {
    if (auto events = QorinEventDB::get_instance()) events->log_event(code, params);
}

std::string join_reasons(const std::vector<qrapi::ThrottleReason>& reasons) {
    std::string text;
    for (const auto reason : reasons) {
        if (!text.empty()) text += ", ";
        text += std::to_string(static_cast<int>(reason));
    }
    return text;
}

// A number that is not listed hands back the caller's own baseline, so an unfamiliar "gpu_arch" in
// the test file changes nothing.
uint32_t baseline_of_arch(uint32_t arch, uint32_t baseline) {
    switch (arch) {
        case 1000:
        case 1001:
        case 1007: return GPU_CLOCK_BASELINE_ARCH_A_MHZ;
        case 1010:
        case 1011:
        case 1017:
        case 1019:
        case 1027: return GPU_CLOCK_BASELINE_ARCH_B_MHZ;
        default: return baseline;
    }
}

// True, with `error` saying why, when `value` (of `key`) is not of the expected kind.
bool wrong_kind(const json& value, bool want_number, const char* key, std::string& error) {
    if (want_number ? value.is_number() : value.is_boolean()) return false;
    error = fmt::format("\"{}\" must be a {}, but is {}", key, want_number ? "number" : "boolean", value.type_name());
    return true;
}

// The first element of the test document whose numeric "ctlr_id" is `id`; nullptr when there is
// none or, with `error` set, when the document is not made of objects with numeric ids.
const json* find_test_element(const json& document, uint32_t id, std::string& error) {
    if (!document.is_array() && !document.is_object()) {
        error = fmt::format("the document is {}, not an array or an object", document.type_name());
        return nullptr;
    }
    // Iterating over a JSON object visits its values, so the elements may sit in an array or under
    // arbitrary keys. A lone {"ctlr_id": 0} at the top fails: its value 0 is visited and refused
    // as not an object.
    for (const auto& element : document) {
        if (!element.is_object()) {
            error = fmt::format("an element is {}, not an object", element.type_name());
            return nullptr;
        }
        const auto ctlr_id = element.find("ctlr_id");
        if (ctlr_id == element.end() || ctlr_id->is_boolean()) continue;
        if (!ctlr_id->is_number()) {
            error = fmt::format("\"ctlr_id\" must be a number, but is {}", ctlr_id->type_name());
            return nullptr;
        }
        // Compared as double, which holds any uint32_t exactly: 1.0 matches controller 1, while
        // 1.5 and -1 match none. The pointer refers into `document`, so it may be used only while
        // the caller's document lives.
        if (ctlr_id->get<double>() == static_cast<double>(id)) return &element;
    }
    return nullptr;
}

}  // namespace

bool QorinController::known_throttle_reason(int64_t reason) const {
    // The range is tested on the 64-bit value first, because the cast to int could fold a large
    // number onto a valid one: 4294967297 would become 1. IsValid then rejects gaps between the
    // smallest and the largest value.
    if (reason >= qrapi::ThrottleReason_MIN && reason <= qrapi::ThrottleReason_MAX &&
        qrapi::ThrottleReason_IsValid(static_cast<int>(reason)))
        return true;
    // The reason comes from the core or the test file: its name cannot be made, so it is skipped.
    spdlog::warn("Controller{}: unknown throttle reason {} ignored", id, reason);
    return false;
}

// Returns -1 both when the controller is not online and when the core call fails; in either case
// the thresholds and their latches stay as they were.
int QorinController::fetch_status(qrapi::GdevStatus& status) {
    if (state != qrapi::CTS_ONLINE) return -1;
    if (core_client->status_fetch(status) != 0) return -1;
    const auto& thresholds = status.temp_threshold();
    // The thresholds come from the core's reply, before the test file is applied, and create the
    // map entries that handle_hysteresis_control_temperature looks up.
    update_temp_threshold(TQ_RAID_CTLR_TEMPERATURE_OVER_GPU_MAX, thresholds.temp_threshold_gpu_max());
    update_temp_threshold(TQ_RAID_CTLR_TEMPERATURE_OVER_MEM_MAX, thresholds.temp_threshold_mem_max());
    update_temp_threshold(TQ_RAID_CTLR_TEMPERATURE_OVER_SLOWDOWN, thresholds.temp_threshold_slowdown());
    update_temp_threshold(TQ_RAID_CTLR_TEMPERATURE_OVER_SHUTDOWN, thresholds.temp_threshold_shutdown());
    return 0;
}

void QorinController::update_temp_threshold(uint64_t code, uint32_t threshold) {
    auto it = control_temperature.find(code);
    // An unchanged threshold keeps its latch; resetting it on every fetch would log the same
    // overheating in each pass. A changed threshold starts unlatched: if 90 drops to 85 after an
    // event, a reading of 88 logs once more.
    if (it != control_temperature.end() && it->second.threshold == threshold) return;
    control_temperature[code] = ControlTemperature{threshold, false};
}

// Logs a code once per crossing and returns 1 only then. With a threshold of 90 and, say, a
// hysteresis of 5: a reading of 90 logs and latches, 95 and 85 stay silent, 84 clears the latch
// because 84 + 5 is below 90, and the next 90 logs again.
int QorinController::handle_hysteresis_control_temperature(uint64_t code, uint32_t temperature, EventParams& params) {
    auto it = control_temperature.find(code);
    if (it == control_temperature.end()) {
        spdlog::warn("Unknown event type {} in control temperature map.", code);
        return 0;
    }
    ControlTemperature& control = it->second;
    if (control.triggered) {
        // Added on the temperature's side so that thresholds of 0 and 1 cannot wrap.
        if (uint64_t{temperature} + TEMPERATURE_HYSTERESIS < control.threshold) control.triggered = false;
        return 0;
    }
    if (temperature < control.threshold) return 0;
    params["threshold_temp"] = std::to_string(control.threshold);
    log_event(code, params);
    control.triggered = true;
    return 1;
}

// emplace keeps an entry that is already there, so a repeated call replaces no handler. A reason
// without an entry makes handle_throttle answer -1, which ends handle_throttle_reasons.
void QorinController::register_throttle_handler() {
    for (const auto reason :
         {qrapi::GDEV_THROTTLE_APPLICATION_CLOCK_SETTING, qrapi::GDEV_THROTTLE_DISPLAY_CLOCK_SETTING,
          qrapi::GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN, qrapi::GDEV_THROTTLE_HW_SLOWDOWN,
          qrapi::GDEV_THROTTLE_HW_THERMAL_SLOWDOWN, qrapi::GDEV_THROTTLE_SW_POWER_CAP,
          qrapi::GDEV_THROTTLE_SW_THERMAL_SLOWDOWN, qrapi::GDEV_THROTTLE_SYNC_BOOST}) {
        throttle_handlers.emplace(reason, [] { return true; });
    }
    spdlog::info("Controller{}: Registered throttle handlers.", id);
}

int QorinController::handle_throttle(qrapi::ThrottleReason reason) {
    auto it = throttle_handlers.find(reason);
    if (it == throttle_handlers.end()) {
        spdlog::warn("Controller{}: Cannot find throttle handler for ThrottleReason {}.", id,
                     CtlrThrottleReasonToString(reason));
        return -1;
    }
    return it->second() ? 1 : 0;
}

// Replaces the whole set rather than merging, so an empty list leaves no current reasons.
void QorinController::update_throttle_reasons(const std::vector<int32_t>& reasons) {
    curr_throttle_reasons.clear();
    for (const int32_t reason : reasons) {
        if (known_throttle_reason(reason)) curr_throttle_reasons.insert(static_cast<qrapi::ThrottleReason>(reason));
    }
}

int QorinController::adjust_clock_mhz(uint32_t& clock) { return core_client->clock_adjust(clock); }

// Runs one pass in a fixed order: fetch from the core, overlay the test file, then judge
// temperature, throttling and fan on the combined values. The overlay must come after the fetch,
// which would overwrite it, and before the checks, which would miss it.
void QorinController::handle_controller_status() {
    if (state != qrapi::CTS_ONLINE) {
        spdlog::debug("Controller{}: Cannot {} in state {}", id, "handle_controller_status", CtlrStateToString(state));
        return;
    }
    GdevStatusData data;
    // Saved before the core is asked to adjust, because that request overwrites gpu_clock_mhz; the
    // copy is what the event later reports as "from_mhz".
    data.curr_gpu_clock_mhz = gpu_clock_mhz;
    if (fetch_status(data.status) < 0) {
        spdlog::error("Controller{}: Failed to fetch status.", id);
        return;
    }
    const auto& thresholds = data.status.temp_threshold();
    spdlog::trace("ctlr{} threshold shutdown:{} slowdown:{} memmax:{} gpumax:{} current:{}", id,
                  thresholds.temp_threshold_shutdown(), thresholds.temp_threshold_slowdown(),
                  thresholds.temp_threshold_mem_max(), thresholds.temp_threshold_gpu_max(),
                  data.status.temperature());
    mock_controller_status_data(data);

    std::vector<qrapi::ThrottleReason> reasons;
    for (const int reason : data.status.throttle_reasons()) {
        if (known_throttle_reason(reason)) reasons.push_back(static_cast<qrapi::ThrottleReason>(reason));
    }

    const uint32_t temperature = data.status.temperature();
    EventParams params{{"ctlr_id", std::to_string(id)}, {"curr_temp", std::to_string(temperature)}};
    // Each code has its own latch, so one reading can log several events: with thresholds of 80,
    // 85, 90 and 95 and no latch set, 92 logs three.
    for (const uint64_t code : {TQ_RAID_CTLR_TEMPERATURE_OVER_GPU_MAX, TQ_RAID_CTLR_TEMPERATURE_OVER_MEM_MAX,
                                TQ_RAID_CTLR_TEMPERATURE_OVER_SLOWDOWN, TQ_RAID_CTLR_TEMPERATURE_OVER_SHUTDOWN}) {
        handle_hysteresis_control_temperature(code, temperature, params);
    }

    // Without reasons the core is not asked to lower the clock. A failed request or a missing
    // handler ends the pass here, before the fan is looked at.
    if (!reasons.empty() && !handle_throttle_reasons(reasons, data, params)) return;

    if (data.status.fan_support()) {
        const uint32_t speed = data.status.fan_speed();
        // Speed 0 logs one event and sets the flag, speeds from 1 to FAN_RUNNING_SPEED change
        // nothing, and only a higher speed re-arms the report. A fan hovering around a standstill
        // thus cannot log on every pass.
        if (fan_shutdown_reported && speed > FAN_RUNNING_SPEED) {
            fan_shutdown_reported = false;
        } else if (!fan_shutdown_reported && speed == 0) {
            log_event(TQ_RAID_CTLR_FAN_SHUTDOWN, params);
            fan_shutdown_reported = true;
        }
    }
}

// Asks for one clock step however many reasons there are, then reports by the resulting clock.
// With a baseline of 1500 and two reasons, a clock of 1600 gives one combined event and 1400 gives
// one event per reason. False tells the caller to end the pass.
bool QorinController::handle_throttle_reasons(const std::vector<qrapi::ThrottleReason>& reasons,
                                              const GdevStatusData& data, EventParams& params) {
    // Each request lets the core lower its locked clock by one step.
    if (adjust_clock_mhz(gpu_clock_mhz) != 0) {
        spdlog::error("Controller{}: Failed to adjust clock.", id);
        return false;
    }
    for (const auto reason : reasons) {
        spdlog::debug("throttle reasons size = {} handle tr = {}", reasons.size(), CtlrThrottleReasonToString(reason));
        if (handle_throttle(reason) < 0) {
            spdlog::error("Handle controller {} throttle {} failed", id, CtlrThrottleReasonToString(reason));
            return false;
        }
        // A test value replaces the clock the core just returned; GPU_CLOCK_NONE or a value equal
        // to the current clock leaves the core's answer in place. The inputs do not change in the
        // loop, so all reasons of a pass take the same branch below.
        if (data.adjusted_gpu_clock_mhz != GPU_CLOCK_NONE && data.adjusted_gpu_clock_mhz != data.curr_gpu_clock_mhz)
            gpu_clock_mhz = data.adjusted_gpu_clock_mhz;
        if (gpu_clock_mhz >= data.clock_baseline_mhz) {
            // One report of the adjustment for all reasons of the pass.
            const std::string codes = join_reasons(reasons);
            params["error_code"] = codes;
            params["from_mhz"] = std::to_string(data.curr_gpu_clock_mhz);
            params["to_mhz"] = std::to_string(gpu_clock_mhz);
            log_event(TQ_RAID_CTLR_ADJUST_CLOCK_AND_THROTTLE_REASON, params);
            spdlog::debug("Controller{}: adjust clock from {} to {}, baseline {}, throttle reason {}", id,
                          data.curr_gpu_clock_mhz, gpu_clock_mhz, data.clock_baseline_mhz, codes);
            break;
        }
        params["error_code"] = std::to_string(static_cast<int>(reason));
        log_event(ThrottleToEventType(reason), params);
        spdlog::debug("Controller{}: adjust clock from {} to {}, baseline {}, throttle reason {}", id,
                      data.curr_gpu_clock_mhz, gpu_clock_mhz, data.clock_baseline_mhz,
                      CtlrThrottleReasonToString(reason));
    }
    return true;
}

// Returns nothing, because a missing, unreadable or malformed file does not stop the status check:
// it goes on with the core's values for whatever was not applied.
void QorinController::mock_controller_status_data(GdevStatusData& data) {
    const std::string path = qorin_platform_path(QORIN_TEST_EVENT_JSON_PATH);
    std::string text;
    if (const int rc = qorin_os_read(path, text, true, false); rc == -2) {
        spdlog::trace("No {} file found, skip the test event data", path);
        return;
    } else if (rc != 0) {
        spdlog::trace("Failed to open file {}: {}", path, std::strerror(-rc));
        return;
    }

    std::string error;
    try {
        const json document = json::parse(text);
        const json* found = find_test_element(document, id, error);
        if (found != nullptr) {
            const json& element = *found;
            // A missing key leaves the core's value. The first value of the wrong kind sets
            // `error`, which turns the remaining calls into no-ops; keys applied before it stay
            // applied.
            auto apply_key = [&](const char* key, bool number, auto apply) {
                if (!error.empty()) return;
                const auto it = element.find(key);
                if (it == element.end() || wrong_kind(*it, number, key, error)) return;
                apply(*it);
            };
            apply_key("temp_support", false, [&](const json& v) { data.status.set_temp_support(v.get<bool>()); });
            apply_key("curr_temp", true, [&](const json& v) { data.status.set_temperature(v.get<uint32_t>()); });
            apply_key("fan_support", false, [&](const json& v) { data.status.set_fan_support(v.get<bool>()); });
            apply_key("curr_fan_speed", true, [&](const json& v) { data.status.set_fan_speed(v.get<uint32_t>()); });
            apply_key("curr_gpu_clock_mhz", true, [&](const json& v) { data.curr_gpu_clock_mhz = v.get<uint32_t>(); });
            if (error.empty()) data.adjusted_gpu_clock_mhz = GPU_CLOCK_NONE;
            // Must follow "curr_gpu_clock_mhz", which it is compared with. An adjusted 1800
            // against a current 1500 is cut to 1500, and since equal clocks count as no
            // adjustment, handle_throttle_reasons then keeps the core's clock.
            apply_key("adjusted_gpu_clock_mhz", true, [&](const json& v) {
                data.adjusted_gpu_clock_mhz = v.get<uint32_t>();
                if (data.adjusted_gpu_clock_mhz != GPU_CLOCK_NONE &&
                    data.adjusted_gpu_clock_mhz > data.curr_gpu_clock_mhz) {
                    spdlog::warn(
                        "Test data of Controller{}: Adjusted GPU clock frequency is higher than current GPU clock "
                        "frequency.",
                        id);
                    data.adjusted_gpu_clock_mhz = data.curr_gpu_clock_mhz;
                }
            });
            uint32_t arch = 0;
            apply_key("gpu_arch", true, [&](const json& v) {
                arch = v.get<uint32_t>();
                data.clock_baseline_mhz = baseline_of_arch(arch, data.clock_baseline_mhz);
            });
            if (const auto it = element.find("throttle_reasons"); error.empty() && it != element.end()) {
                // Gathered here first, so that the member and the status are replaced only by a
                // complete list. An unknown number is just left out, but one entry that is not a
                // number discards the whole list.
                std::vector<int32_t> reasons;
                if (!it->is_array()) error = fmt::format("\"throttle_reasons\" must be an array, but is {}", it->type_name());
                for (size_t i = 0; error.empty() && i < it->size(); ++i) {
                    const json& reason = (*it)[i];
                    if (wrong_kind(reason, true, "throttle_reasons[]", error)) break;
                    // Range-checked before narrowing, so that no large number aliases a reason.
                    if (known_throttle_reason(reason.get<int64_t>())) reasons.push_back(reason.get<int32_t>());
                }
                if (error.empty()) {
                    update_throttle_reasons(reasons);
                    // add_throttle_reasons appends, so without this the core's reasons would
                    // remain beside the file's. An empty array therefore removes all reasons, and
                    // with them the throttle handling of the pass.
                    data.status.clear_throttle_reasons();
                    for (const int32_t reason : reasons)
                        data.status.add_throttle_reasons(static_cast<qrapi::ThrottleReason>(reason));
                }
            }
            if (error.empty()) {
                spdlog::debug(
                    "Using test event data for ctlr{}, curr_temp={}, curr_fan_speed={}, throttle size={}, "
                    "gpu_clock_mhz={}, adjusted_gpu_clock_mhz={}, gpu_arch={} clock_baseline={}",
                    id, data.status.temperature(), data.status.fan_speed(), curr_throttle_reasons.size(),
                    data.curr_gpu_clock_mhz, data.adjusted_gpu_clock_mhz, arch, data.clock_baseline_mhz);
            }
        }
    } catch (const json::exception& e) {
        // Malformed text, an empty file included, makes parse() throw before any value is applied.
        error = e.what();
    }
    if (!error.empty()) spdlog::debug("Parsing {} json file failed: {}", path, error);
}

int QorinController::set_lba_alert(std::shared_ptr<QorinPhysicalDrive> pd, uint32_t pd_qp_id, uint64_t slba,
                                   uint32_t nlb) {
    // The service core starts a fix only on an online controller.
    if (state != qrapi::CTS_ONLINE) BUGCHECK();
    // The record is complete before the core is asked, and the shared pointer keeps the drive
    // object alive until unset_lba_alert drops it. A non-zero result takes the record back, so a
    // failed request leaves the stage idle.
    lba_alert_pd = std::move(pd);
    lba_alert_slba = slba;
    lba_alert_nlb = nlb;
    lba_alert_stage = qrapi::LBA_ALERT_START;
    const int rc = check_forwarded(core_client->lba_alert_set(pd_qp_id, slba, nlb), "set_lba_alert");
    if (rc != 0) unset_lba_alert();
    return rc;
}

// The range fields keep their last values, so they mean something only while the stage is not
// idle.
void QorinController::unset_lba_alert() {
    lba_alert_pd.reset();
    lba_alert_stage = qrapi::LBA_ALERT_IDLE;
}

grpc::Status QorinController::inject_pd_error(const qrapi::InjectPDErrorRequest& req) {
    return core_client->inject_pd_error(req);
}
