// The PCIe NVMe drive's health: capabilities and thresholds at bring-up, the SMART worker's control
// and the events of check_smart_status.
#include "server/pd/nvme_pci_drive.h"

#include "server/config/qorin_event_db.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <string>

namespace {

constexpr uint8_t CRITICAL_WARNING_BITS = 0x3f;
constexpr uint8_t CRITICAL_WARNING_TEMPERATURE = 0x02;
// The comparison is strict: with a threshold of 70 the event re-arms at 67, not at 68.
constexpr int TEMPERATURE_HYSTERESIS = 2;  // degrees below a threshold that re-arm its event
// Compared with greater-than, so 98 is the first critical value and 95 the first warning value.
// The threshold texts put into the events must change together with these two limits.
constexpr unsigned WEAROUT_CRITICAL_ABOVE = 97;
constexpr unsigned WEAROUT_WARNING_ABOVE = 94;

}  // namespace

void NVMePCIDrive::create_smart_thread() { smart.create(); }
void NVMePCIDrive::destroy_smart_thread() { smart.destroy(); }
void NVMePCIDrive::pause_smart_thread() { smart.pause(); }
void NVMePCIDrive::resume_smart_thread() { smart.resume(dev_path); }
bool NVMePCIDrive::smart_paused() { return smart.paused(); }

// Needs dev_path and active_nsid to be set already. The steps store their results as they go, so a
// failure leaves the values and flags of the earlier steps in place.
int NVMePCIDrive::get_nvme_features() {
    int rc = qorin_os_nvme_get_features(dev_path, active_nsid, nvme_features, mdts);
    if (rc < 0) {
        spdlog::error("PD{}: Failed to get nvme feature, rc = {}", pdid_str, rc);
        return rc;
    }
    if (nvme_features & QORIN_NVME_CAP_VWC) {
        change_flags(qrapi::PDF_VWC_SUPPORTED, true);
        bool always_on = false;
        if (rc = check_nvme_vwc(dev_path, vwc, always_on); rc != 0) {
            spdlog::error("PD{}: Failed to init VWC", pdid_str);
            return rc;
        }
        change_flags(qrapi::PDF_VWC_ALWAYS_ON, always_on);
    } else {
        // Both flags are cleared explicitly, so that values from an earlier bring-up do not
        // survive.
        change_flags(qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON, false);
    }
    change_flags(qrapi::PDF_WRITE_UNCOR, (nvme_features & QORIN_NVME_CAP_WRITE_UNCORRECTABLE) != 0);
    FeatureTempThreshold threshold{};
    if (rc = qorin_os_nvme_get_temp_threshold(dev_path, threshold); rc < 0) {
        spdlog::error("PD{}: Failed to get temperature threshold, rc = {}", pdid_str, rc);
        return rc;
    }
    wctemp = threshold.wctemp;
    cctemp = threshold.cctemp;
    if (rc = get_nvme_smart_info(); rc != 0) {
        spdlog::error("PD{}: Failed to get S.M.A.R.T information", pdid_str);
        // A positive result becomes -EIO, so a failed health read is reported as a negative value.
        return rc < 0 ? rc : -EIO;
    }
    return 0;
}

// Reads the page directly in the calling thread, without the worker or its snapshot. The drive's
// copy is written only after a successful read, so an error leaves the previous values.
int NVMePCIDrive::get_nvme_smart_info() {
    qorin_nvme_smart_log page{};
    if (int rc = qorin_os_nvme_get_log_smart(dev_path, page); rc != 0) return rc;
    PDSMARTInfo info;
    info.update(page, pd_id);
    smart_log = info.log;
    smart_extra.valid = info.valid;
    smart_extra.temperature = info.temperature;
    const uint8_t* log = smart_log.bytes;
    spdlog::trace(
        "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}, "
        "wctemp={}, cctemp={}",
        pdid_str, smart_extra.temperature, log[SMART_CRITICAL_WARNING], log[SMART_AVAIL_SPARE],
        log[SMART_SPARE_THRESH], log[SMART_PERCENT_USED], wctemp, cctemp);
    return 0;
}

// Maps the code to a bit of occurred_event, so 10013 uses bit 13 (0x2000). The bit is set and
// persisted before true is returned, and later calls with that code return false. Codes must lie
// between 10000 and 10063, or the shift is undefined.
bool NVMePCIDrive::smart_event_once(uint64_t code) {
    // Bits 13 to 19 for 10013 to 10019, apart from the numbering of the schema's occurred events.
    const uint64_t bit = uint64_t{1} << (code - 10000);
    if (occurred_event & bit) {
        spdlog::debug("PD{} event {} is already in config", pdid_str, code);
        return false;
    }
    occurred_event |= bit;
    state_dirty = true;
    persist();
    spdlog::debug("PD{} event {} write into config", pdid_str, code);
    return true;
}

int NVMePCIDrive::check_smart_status() {
    // Only the positive result, a removed drive, is passed on. The negative one for a drive in no
    // existing state becomes 0, and no events are evaluated.
    if (int rc = smart.check(*this); rc != 0) return rc > 0 ? rc : 0;

    // One key map for the call: keys set for an earlier event stay in the later ones.
    std::map<std::string, std::string> keys{{"pd_id", pdid_str}};
    const EventFilter once = [this](const uint64_t& code) { return smart_event_once(code); };
    auto record = [&](uint64_t code, const EventFilter& filter) {
        if (event_db) event_db->log_event(code, keys, filter);
    };
    const uint8_t* log = smart_log.bytes;
    const uint8_t warning = log[SMART_CRITICAL_WARNING];
    if (warning & CRITICAL_WARNING_BITS) {
        if (warning & CRITICAL_WARNING_TEMPERATURE) {
            const int temp = smart_extra.temperature;
            keys["curr_temp"] = std::to_string(temp);
            keys["error_code"] = std::to_string(CRITICAL_WARNING_TEMPERATURE);
            bool& crit = smart_events[SMART_EVENT_TEMP_CRITICAL].triggered;
            bool& warn = smart_events[SMART_EVENT_TEMP_WARNING].triggered;
            const int wc = get_wctemp();
            const int cc = get_cctemp();
            // Each latch reports a threshold crossing once. With wc 70 and cc 80, a reading of 80
            // records the critical event and 78 keeps the latch. A reading of 77 clears it without
            // an event in that call, and a further check at 77 then records the warning.
            if (crit) {
                if (temp < cc - TEMPERATURE_HYSTERESIS)
                    crit = false;
                else if (warn && temp < wc - TEMPERATURE_HYSTERESIS)
                    warn = false;
            } else if (temp >= cc) {
                keys["threshold_temp"] = std::to_string(cc);
                // The filter is empty because temperature events may recur; the latch alone holds
                // back repeats.
                record(SMART_EVENT_TEMP_CRITICAL, {});
                crit = true;
                // Dropping the warning latch lets the warning be recorded anew when the drive
                // cools from critical into the warning range.
                warn = false;
            } else if (warn) {
                if (temp < wc - TEMPERATURE_HYSTERESIS) warn = false;
            } else if (temp >= wc) {
                keys["threshold_temp"] = std::to_string(wc);
                record(SMART_EVENT_TEMP_WARNING, {});
                warn = true;
            }
        }
        keys["avail_spare"] = std::to_string(log[SMART_AVAIL_SPARE]);
        keys["spare_thresh"] = std::to_string(log[SMART_SPARE_THRESH]);
        // One warning byte can raise several events, and error_code is rewritten for each. A value
        // of 0x05 offers 10013 with code 1, then 10014 with code 4.
        for (const auto& [bit, code] : SMART_EVENT_TYPE_MAP) {
            if (!(warning & bit)) continue;
            keys["error_code"] = std::to_string(bit);
            record(code, once);
        }
    }
    // Wear is checked even when no critical warning bit is set. A drive first seen at 98 or more
    // records only the critical event, since the branches exclude each other.
    const unsigned used = log[SMART_PERCENT_USED];
    if (used > WEAROUT_CRITICAL_ABOVE) {
        keys["wearout"] = std::to_string(used);
        keys["threshold_wearout"] = "98";
        record(SMART_EVENT_WEAROUT_CRITICAL, once);
    } else if (used > WEAROUT_WARNING_ABOVE) {
        keys["wearout"] = std::to_string(used);
        keys["threshold_wearout"] = "95";
        record(SMART_EVENT_WEAROUT_WARNING, once);
    }
    return 0;
}
