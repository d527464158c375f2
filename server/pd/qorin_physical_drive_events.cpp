// Command errors and unexpected completions that the GPU engine reports for a drive, recorded as
// events with the NVMe status decoded. Neither changes the drive.
#include "server/pd/qorin_physical_drive.h"

#include "server/config/event_types.h"

#include <map>
#include <string>

namespace {

// The NVMe completion status field (without the phase bit) in its named parts.
void add_status_keys(uint32_t status, std::map<std::string, std::string>& keys) {
    keys["sc"] = std::to_string(status & 0xFF);
    keys["sct"] = std::to_string((status >> 8) & 0x7);
    keys["crd"] = std::to_string((status >> 11) & 0x3);
    keys["more"] = std::to_string((status >> 13) & 0x1);
    keys["dnr"] = std::to_string((status >> 14) & 0x1);
}

constexpr uint32_t NLB_NOT_APPLICABLE = 0xFFFF;
constexpr uint64_t SLBA_NOT_APPLICABLE = ~uint64_t{0};

}  // namespace

void QorinPhysicalDrive::log_cmd_error_event(const qrapi::GdevPDEvent& event) {
    std::map<std::string, std::string> keys{
        {"pd_id", pdid_str},
        {"dg_id", std::to_string(event.dg_id())},
        {"op", std::to_string(event.op())},
        {"nlb", event.nlb() == NLB_NOT_APPLICABLE ? "N/A" : std::to_string(event.nlb())},
        {"slba", event.slba() == SLBA_NOT_APPLICABLE ? "N/A" : std::to_string(event.slba())},
    };
    add_status_keys(event.status_field(), keys);
    log_event(TQ_RAID_PD_CMD_ERROR, keys);
}

void QorinPhysicalDrive::log_cmd_unexpected_event(const qrapi::GdevPDEvent& event) {
    std::map<std::string, std::string> keys{{"pd_id", pdid_str}};
    add_status_keys(event.status_field(), keys);
    log_event(TQ_RAID_PD_CMD_UNEXPECTED, keys);
}
