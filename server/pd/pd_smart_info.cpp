#include "server/pd/pd_smart_info.h"

#include "server/config/test_event_path.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

using json = nlohmann::json;

const std::map<uint8_t, uint64_t> SMART_EVENT_TYPE_MAP = {
    {0x01, 10013},  // available spare below its threshold
    {0x04, 10014},  // NVM subsystem reliability degraded
    {0x08, 10015},  // media placed in read-only mode
    {0x10, 10016},  // volatile memory backup device failed
    {0x20, 10017},  // persistent memory region read-only or unreliable
};

namespace {

// The number under `key` of `element` when it lies in [lo, hi]; false with `error` set when it is
// not a number or lies outside the field it replaces; false without error when absent.
bool number_of(const json& element, const char* key, double lo, double hi, int64_t& out, std::string& error) {
    const auto it = element.find(key);
    if (it == element.end()) return false;
    if (!it->is_number()) {
        error = fmt::format("\"{}\" must be a number, but is {}", key, it->type_name());
        return false;
    }
    const double v = it->get<double>();
    if (!(v >= lo && v <= hi)) {
        error = fmt::format("\"{}\" value {} is outside [{}, {}]", key, it->dump(), lo, hi);
        return false;
    }
    out = static_cast<int64_t>(v);
    return true;
}

// The first element of the document that names drive `pd_id`, or nullptr; `error` set when the
// document is not made of objects with numeric ids.
const json* element_of(const json& document, int pd_id, std::string& error) {
    if (!document.is_array() && !document.is_object()) {
        error = fmt::format("the document is {}, not an array or an object", document.type_name());
        return nullptr;
    }
    for (const auto& element : document) {
        if (!element.is_object()) {
            error = fmt::format("an element is {}, not an object", element.type_name());
            return nullptr;
        }
        double id = -1;
        if (const auto it = element.find("pd_id"); it != element.end()) {
            if (!it->is_number()) {
                error = fmt::format("\"pd_id\" must be a number, but is {}", it->type_name());
                return nullptr;
            }
            id = it->get<double>();
        }
        if (id == static_cast<double>(pd_id)) return &element;
    }
    return nullptr;
}

// The test-event file's values for drive `pd_id` replace the fetched ones; the values applied
// before a problem in the file stay.
void apply_test_event(PDSMARTInfo& info, int pd_id) {
    const std::string path = qorin_platform_path(QORIN_TEST_EVENT_JSON_PATH);
    std::string text;
    if (const int rc = qorin_os_read(path, text, true, false); rc == -ENOENT) {
        spdlog::trace("No {} file found, skip the test event data", path);
        return;
    } else if (rc != 0) {
        spdlog::trace("Failed to open file {}: {}", path, std::strerror(-rc));
        return;
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        spdlog::warn("Parsing {} json file failed: {}", path, e.what());
        return;
    }
    std::string error;
    const json* element = element_of(document, pd_id, error);
    if (element != nullptr) {
        uint8_t* log = info.log.bytes;
        int64_t v = 0;
        if (number_of(*element, "curr_temp", std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max(),
                      v, error))
            info.temperature = static_cast<int16_t>(v);
        const std::pair<const char*, size_t> bytes[] = {{"critical_warning", SMART_CRITICAL_WARNING},
                                                         {"avail_spare", SMART_AVAIL_SPARE},
                                                         {"spare_thresh", SMART_SPARE_THRESH},
                                                         {"percent_used", SMART_PERCENT_USED}};
        for (const auto& [key, offset] : bytes) {
            if (!error.empty()) break;
            if (number_of(*element, key, 0, 255, v, error)) log[offset] = static_cast<uint8_t>(v);
        }
        if (error.empty())
            spdlog::debug(
                "Using test event data for PD{}, curr_temp={}, avail_spare={}, spare_thresh={}, percent_used={}, "
                "critical_warning={}",
                pd_id, info.temperature, log[SMART_AVAIL_SPARE], log[SMART_SPARE_THRESH], log[SMART_PERCENT_USED],
                log[SMART_CRITICAL_WARNING]);
    }
    if (!error.empty()) spdlog::warn("Parsing {} json file failed: {}", path, error);
}

}  // namespace

void PDSMARTInfo::update(const qorin_nvme_smart_log& page, int pd_id) {
    log = page;
    const unsigned kelvin = log.bytes[SMART_TEMPERATURE] | unsigned{log.bytes[SMART_TEMPERATURE + 1]} << 8;
    temperature = static_cast<int16_t>(static_cast<int>(kelvin) - 273);
    apply_test_event(*this, pd_id);
    valid = true;
}

bool cmp_smart_info(const PDSMARTInfo& a, const PDSMARTInfo& b) {
    return std::memcmp(a.log.bytes, b.log.bytes, sizeof(a.log.bytes)) == 0;
}
