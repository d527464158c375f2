// The event-type catalogue: the built-in types as listed, the localisation file that replaces
// them, rendering of message templates, and the mappings from states to event codes.
#include "server/config/event_catalogue.h"
#include "server/config/event_message.h"
#include "server/config/event_types.h"

#include "common/domain/enum_conversions.h"
#include "common/base/qorin_os_files.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Keys = std::map<std::string, std::string>;

// One expected catalogue entry. EveryTypeAsListed looks the row up by key and by code and compares
// it with what the loader produced. The order of names matters because it is compared as a vector:
// the spare-threshold row starts with avail_spare, since its text mentions the capacity before the
// drive.
struct TypeRow {
    uint64_t code;
    const char* key;
    const char* severity;
    bool once;
    std::vector<std::string> names;  // placeholders in order of first appearance
    const char* message;             // the text every release uses; empty where the wording is free
};

// The built-in types: code, key, severity, once flag, placeholders and the fixed texts.
const std::vector<TypeRow> s_types = {
    {TQ_RAID_LEGACY, "tq.raid.legacy", "info", false, {}, ""},
    {TQ_RAID_PD_STATE_UNCONFIGURED_BAD, "tq.raid.pd.state_unconfigured_bad", "warning", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
    {TQ_RAID_PD_STATE_FAILED, "tq.raid.pd.state_failed", "critical", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},
    {TQ_RAID_PD_STATE_OFFLINE, "tq.raid.pd.state_offline", "warning", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."},
    {TQ_RAID_PD_STATE_MISSING, "tq.raid.pd.state_missing", "critical", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."},
    {TQ_RAID_PD_STATE_ONLINE, "tq.raid.pd.state_online", "info", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."},
    {TQ_RAID_PD_STATE_REBUILD, "tq.raid.pd.state_rebuild", "info", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."},
    {TQ_RAID_PD_STATE_UNCONFIGURED_GOOD, "tq.raid.pd.state_unconfigured_good", "info", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."},
    {TQ_RAID_PD_CREATED, "tq.raid.pd.created", "info", false, {"pd_id"},
     "Physical Drive ${pd_id} has been successfully created."},
    {TQ_RAID_PD_DELETED, "tq.raid.pd.deleted", "info", false, {"pd_id"}, ""},
    {TQ_RAID_PD_HOT_PLUGGED, "tq.raid.pd.hot_plugged", "info", false, {"pd_id"}, ""},
    {TQ_RAID_PD_HOT_REMOVED, "tq.raid.pd.hot_removed", "warning", false, {"pd_id"}, ""},
    {TQ_RAID_PD_SMART_TEMPERATURE_WARNING, "tq.raid.pd.smart_temperature_warning", "warning", false,
     {"pd_id", "curr_temp", "threshold_temp", "error_code"},
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning "
     "threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
    {TQ_RAID_PD_SMART_TEMPERATURE_CRITICAL, "tq.raid.pd.smart_temperature_critical", "critical", false,
     {"pd_id", "curr_temp", "threshold_temp", "error_code"},
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical "
     "threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
    {TQ_RAID_PD_SMART_FALLS_BELOW_SPARE_THRESHOLD, "tq.raid.pd.smart_falls_below_spare_threshold", "critical", true,
     {"avail_spare", "pd_id", "spare_thresh", "error_code"},
     "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold "
     "${spare_thresh}%. Critical Warning error code: ${error_code}."},
    {TQ_RAID_PD_SMART_DEGRADED, "tq.raid.pd.smart_degraded", "critical", true, {"pd_id", "error_code"}, ""},
    {TQ_RAID_PD_SMART_READ_ONLY, "tq.raid.pd.smart_read_only", "critical", true, {"pd_id", "error_code"}, ""},
    {TQ_RAID_PD_SMART_BACKUP_DEVICE_FAILED, "tq.raid.pd.smart_backup_device_failed", "critical", true,
     {"pd_id", "error_code"}, ""},
    {TQ_RAID_PD_SMART_PERSISTENT_MEMORY_REGION_READ_ONLY, "tq.raid.pd.smart_persistent_memory_region_read_only",
     "critical", true, {"pd_id", "error_code"}, ""},
    {TQ_RAID_PD_SMART_WEAROUT_WARNING, "tq.raid.pd.smart_wearout_warning", "warning", true,
     {"pd_id", "wearout", "threshold_wearout"},
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning "
     "threshold of ${threshold_wearout}."},
    {TQ_RAID_PD_SMART_WEAROUT_CRITICAL, "tq.raid.pd.smart_wearout_critical", "critical", true,
     {"pd_id", "wearout", "threshold_wearout"},
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical "
     "threshold of ${threshold_wearout}."},
    {TQ_RAID_PD_LBA_STATUS_ALERT, "tq.raid.pd.lba_status_alert", "warning", true, {"pd_id", "lba_ranges"},
     "Physical Drive ${pd_id} notices LBA status alert. LBA ranges: ${lba_ranges}."},
    {TQ_RAID_PD_CMD_ERROR, "tq.raid.pd.cmd_error", "warning", true,
     {"pd_id", "dg_id", "op", "dnr", "more", "crd", "sct", "sc", "nlb", "slba"},
     "Physical Drive ${pd_id} in DG${dg_id} returns error command status code. OP:${op}, DNR:${dnr}, "
     "More:${more}, CRD:${crd}, SCT:${sct}, SC:${sc}, NLB:${nlb}, SLBA:${slba}."},
    {TQ_RAID_PD_CMD_UNEXPECTED, "tq.raid.pd.cmd_unexpected", "warning", true,
     {"pd_id", "dnr", "more", "crd", "sct", "sc"},
     "Physical Drive ${pd_id} received unexpected command. DNR:${dnr}, More:${more}, CRD:${crd}, SCT:${sct}, "
     "SC:${sc}."},
    {TQ_RAID_PD_UNSAFE_ACTION, "tq.raid.pd.unsafe_action", "warning", true, {"pd_id", "action"},
     "Physical Drive ${pd_id} executed unsafe action '${action}' which can cause data inconsistent or loss."},
    {TQ_RAID_PD_STATE_FOREIGN, "tq.raid.pd.state_foreign", "warning", false, {"pd_id", "st_old"},
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to foreign."},
    {TQ_RAID_PD_HOTSPARE_EXPORTED, "tq.raid.pd.hotspare_exported", "info", false, {"pd_id"}, ""},
    {TQ_RAID_PD_HOTSPARE_IMPORTED, "tq.raid.pd.hotspare_imported", "info", false, {"pd_id"}, ""},
    {TQ_RAID_DG_STATE_FAILED, "tq.raid.dg.state_failed", "fatal", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
    {TQ_RAID_DG_STATE_OFFLINE, "tq.raid.dg.state_offline", "critical", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to offline."},
    {TQ_RAID_DG_STATE_DEGRADED, "tq.raid.dg.state_degraded", "critical", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."},
    {TQ_RAID_DG_STATE_RESCUE, "tq.raid.dg.state_rescue", "warning", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."},
    {TQ_RAID_DG_STATE_PARTIALLY_DEGRADED, "tq.raid.dg.state_partially_degraded", "warning", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},
    {TQ_RAID_DG_STATE_OPTIMAL, "tq.raid.dg.state_optimal", "info", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."},
    {TQ_RAID_DG_STATE_RECOVERY, "tq.raid.dg.state_recovery", "info", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."},
    {TQ_RAID_DG_STATE_INIT, "tq.raid.dg.state_init", "info", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to init."},
    {TQ_RAID_DG_STATE_RESYNC, "tq.raid.dg.state_resync", "info", false, {"dg_id", "st_old"},
     "Drive Group ${dg_id} state has transitioned from ${st_old} to resync."},
    {TQ_RAID_DG_CREATED, "tq.raid.dg.created", "info", false, {"dg_id"},
     "Drive Group ${dg_id} has been successfully created."},
    {TQ_RAID_DG_DELETED, "tq.raid.dg.deleted", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_ABORTED_MANUALLY, "tq.raid.dg.cc_aborted_manually", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_ABORTED_DG_DELETION, "tq.raid.dg.cc_aborted_dg_deletion", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_ABORTED_CX_MIGRATION, "tq.raid.dg.cc_aborted_cx_migration", "info", false,
     {"dg_id", "cx_old", "cx_new"},
     "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller "
     "${cx_old} to ${cx_new}."},
    {TQ_RAID_DG_CC_ABORTED_DG_INACTIVE, "tq.raid.dg.cc_aborted_dg_inactive", "info", false, {"dg_id", "dg_st"},
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to "
     "${dg_st}."},
    {TQ_RAID_DG_CC_COMPLETED_MANUAL, "tq.raid.dg.cc_completed_manual", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_COMPLETED_SCHEDULED, "tq.raid.dg.cc_completed_scheduled", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_STARTED_MANUAL, "tq.raid.dg.cc_started_manual", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_STARTED_SCHEDULED, "tq.raid.dg.cc_started_scheduled", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_INCONSIST_FIXED, "tq.raid.dg.cc_inconsist_fixed", "info", false, {"dg_id", "dg_inters"}, ""},
    {TQ_RAID_DG_CC_INCONSIST_FOUND, "tq.raid.dg.cc_inconsist_found", "critical", false, {"dg_id", "dg_inters"},
     "Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {TQ_RAID_DG_CC_ABORTED_STOP_ON_ERROR, "tq.raid.dg.cc_aborted_stop_on_error", "critical", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_ABORTED_INCONSIST, "tq.raid.dg.cc_aborted_inconsist", "critical", false, {"dg_id"}, ""},
    {TQ_RAID_DG_JR_STARTED, "tq.raid.dg.jr_started", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_JR_DONE, "tq.raid.dg.jr_done", "info", false, {"dg_id", "replaynr"},
     "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."},
    {TQ_RAID_DG_JR_WAITED, "tq.raid.dg.jr_waited", "critical", false, {"dg_id", "pd_ids"},
     "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."},
    {TQ_RAID_DG_JR_CORRUPTED, "tq.raid.dg.jr_corrupted", "critical", false, {"dg_id"}, ""},
    {TQ_RAID_DG_URE_FAILED, "tq.raid.dg.ure_failed", "critical", false, {"dg_id", "dg_inters"},
     "URE failed for Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {TQ_RAID_DG_URE_REPAIRED, "tq.raid.dg.ure_repaired", "info", false, {"dg_id", "dg_inters"},
     "URE repaired for Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {TQ_RAID_DG_URE_ZEROED, "tq.raid.dg.ure_zeroed", "critical", false, {"dg_id", "dg_inters"},
     "URE failed(zeroed) for Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {TQ_RAID_DG_COPYBACK_STARTED, "tq.raid.dg.copyback_started", "info", false, {"dg_id", "src_pd", "dst_pd"},
     "Copyback task started on Drive Group ${dg_id} from Physical Drive ${src_pd} to ${dst_pd}."},
    {TQ_RAID_DG_COPYBACK_ABORTED, "tq.raid.dg.copyback_aborted", "info", false, {"dg_id", "src_pd", "dst_pd"},
     "Copyback task aborted on Drive Group ${dg_id} from Physical Drive ${src_pd} to ${dst_pd}."},
    {TQ_RAID_DG_COPYBACK_SPARED, "tq.raid.dg.copyback_spared", "info", false, {"dg_id", "src_pd", "dst_pd"},
     "Copyback task aborted on Drive Group ${dg_id} and Physical Drive ${src_pd} is replaced by ${dst_pd}."},
    {TQ_RAID_DG_COPYBACK_CMPLTED, "tq.raid.dg.copyback_cmplted", "info", false, {"dg_id", "src_pd", "dst_pd"},
     "Copyback task completed on Drive Group ${dg_id} from Physical Drive ${src_pd} to ${dst_pd}."},
    {TQ_RAID_DG_MIGRATED, "tq.raid.dg.migrated", "info", false, {"dg_id", "src_ctlr_id", "dst_ctlr_id"},
     "Drive Group ${dg_id} has been migrated from controller ${src_ctlr_id} to controller ${dst_ctlr_id}."},
    {TQ_RAID_DG_SET_READONLY, "tq.raid.dg.set_readonly", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_UNSET_READONLY, "tq.raid.dg.unset_readonly", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_ABORTED_DG_TRANSFORM, "tq.raid.dg.cc_aborted_dg_transform", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_CC_ABORTED_DG_COPYBACK, "tq.raid.dg.cc_aborted_dg_copyback", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_HAS_NO_TRANSFORM_JOURNAL_SPACE, "tq.raid.dg.has_no_transform_journal_space", "warning", false,
     {"dg_id"}, ""},
    {TQ_RAID_DG_FORCED_ONLINE, "tq.raid.dg.forced_online", "warning", false, {"dg_id"}, ""},
    {TQ_RAID_DG_IGNORE_WRITE_HOLE, "tq.raid.dg.ignore_write_hole", "warning", false, {"dg_id"}, ""},
    {TQ_RAID_DG_UNSAFE_ACTION, "tq.raid.dg.unsafe_action", "warning", false, {"dg_id", "action"},
     "Drive Group ${dg_id} executed unsafe action '${action}' which can cause data inconsistent or loss."},
    {TQ_RAID_DG_EXPORTED, "tq.raid.dg.exported", "info", false, {"dg_id"}, ""},
    {TQ_RAID_DG_IMPORTED, "tq.raid.dg.imported", "info", false, {"dg_id", "dg_uuid"},
     "Drive Group ${dg_id} (UUID: ${dg_uuid}) has been successfully imported."},
    {TQ_RAID_VD_INCONSIST_FIXED, "tq.raid.vd.inconsist_fixed", "info", false,
     {"vd_id", "dg_id", "vd_offsets", "dg_offsets"}, ""},
    {TQ_RAID_VD_INCONSIST_FOUND, "tq.raid.vd.inconsist_found", "critical", false,
     {"vd_id", "dg_id", "vd_offsets", "dg_offsets"}, ""},
    {TQ_RAID_VD_CREATED, "tq.raid.vd.created", "info", false, {"vd_id", "dg_id"},
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
    {TQ_RAID_VD_DELETED, "tq.raid.vd.deleted", "info", false, {"vd_id", "dg_id"}, ""},
    {TQ_RAID_VD_STRIPE_CACHE_DELETED, "tq.raid.vd.stripe_cache_deleted", "info", false, {"vd_id", "dg_id"}, ""},
    {TQ_RAID_VD_STRIPE_CACHE_CREATED, "tq.raid.vd.stripe_cache_created", "info", false, {"vd_id", "dg_id"}, ""},
    {TQ_RAID_VD_URE_FAILED, "tq.raid.vd.ure_failed", "critical", false, {"vd_id", "dg_id", "vd_offsets", "dg_offsets"},
     "URE failed for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}, "
     "Drive Group block range: ${dg_offsets}."},
    {TQ_RAID_VD_URE_REPAIRED, "tq.raid.vd.ure_repaired", "info", false, {"vd_id", "dg_id", "vd_offsets", "dg_offsets"},
     "URE repaired for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: "
     "${vd_offsets}, Drive Group block range: ${dg_offsets}."},
    {TQ_RAID_VD_URE_ZEROED, "tq.raid.vd.ure_zeroed", "critical", false, {"vd_id", "dg_id", "vd_offsets", "dg_offsets"},
     "URE failed(zeroed) for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: "
     "${vd_offsets}, Drive Group block range: ${dg_offsets}."},
    {TQ_RAID_CTLR_TEMPERATURE_OVER_GPU_MAX, "tq.raid.ctlr.temperature_over_gpu_max", "warning", false,
     {"ctlr_id", "curr_temp", "threshold_temp"},
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold "
     "of ${threshold_temp} degrees."},
    {TQ_RAID_CTLR_TEMPERATURE_OVER_MEM_MAX, "tq.raid.ctlr.temperature_over_mem_max", "warning", false,
     {"ctlr_id", "curr_temp", "threshold_temp"},
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory "
     "threshold of ${threshold_temp} degrees."},
    {TQ_RAID_CTLR_TEMPERATURE_OVER_SLOWDOWN, "tq.raid.ctlr.temperature_over_slowdown", "warning", false,
     {"ctlr_id", "curr_temp"}, ""},
    {TQ_RAID_CTLR_TEMPERATURE_OVER_SHUTDOWN, "tq.raid.ctlr.temperature_over_shutdown", "critical", false,
     {"ctlr_id", "curr_temp"}, ""},
    {TQ_RAID_CTLR_THROTTLE_APPLICATION_CLOCK_SETTING, "tq.raid.ctlr.throttle_application_clock_setting", "warning",
     false, {"ctlr_id", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_DISPLAY_CLOCK_SETTING, "tq.raid.ctlr.throttle_display_clock_setting", "warning", false,
     {"ctlr_id", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_HW_POWER_BRAKE_SLOWDOWN, "tq.raid.ctlr.throttle_hw_power_brake_slowdown", "warning", false,
     {"ctlr_id", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_HW_SLOWDOWN, "tq.raid.ctlr.throttle_hw_slowdown", "warning", false,
     {"ctlr_id", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_HW_THERMAL_SLOWDOWN, "tq.raid.ctlr.throttle_hw_thermal_slowdown", "warning", false,
     {"ctlr_id", "curr_temp", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_SW_POWER_CAP, "tq.raid.ctlr.throttle_sw_power_cap", "warning", false,
     {"ctlr_id", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_SW_THERMAL_SLOWDOWN, "tq.raid.ctlr.throttle_sw_thermal_slowdown", "warning", false,
     {"ctlr_id", "curr_temp", "error_code"}, ""},
    {TQ_RAID_CTLR_THROTTLE_SYNC_BOOST, "tq.raid.ctlr.throttle_sync_boost", "warning", false, {"ctlr_id", "error_code"},
     "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle "
     "error code: ${error_code}."},
    {TQ_RAID_CTLR_FAN_SHUTDOWN, "tq.raid.ctlr.fan_shutdown", "warning", false, {"ctlr_id"}, ""},
    {TQ_RAID_CTLR_ADJUST_CLOCK_AND_THROTTLE_REASON, "tq.raid.ctlr.adjust_clock_and_throttle_reason", "info", false,
     {"ctlr_id", "from_mhz", "to_mhz", "error_code"},
     "Controller ${ctlr_id} frequency change from ${from_mhz} to ${to_mhz} with throttle code: ${error_code}."},
    {TQ_RAID_CTLR_LBA_EVENT_DROPPED, "tq.raid.ctlr.lba_event_dropped", "warning", false, {"ctlr_id", "nr_events"},
     "Controller ${ctlr_id} has ${nr_events} LBA events dropped."},
};

// Collects the distinct names between "${" and "}" in order of first appearance, so "${a}${b}${a}"
// gives a, b. It expects well-formed text: after an unclosed "${" the length wraps to a huge count
// and substr takes everything up to the end of the message.
std::vector<std::string> placeholder_names(const std::string& message) {
    std::vector<std::string> names;
    for (size_t at = message.find("${"); at != std::string::npos; at = message.find("${", at + 1)) {
        // In "DG${dg_id}" the "$" is at 2 and the "}" at 9, so the name starts at 4 and is 9 - 2 -
        // 2 = 5 characters long.
        const std::string name = message.substr(at + 2, message.find('}', at) - at - 2);
        // A linear search instead of a set, because a set would lose the order that the rows are
        // compared in.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

// The object a type's message names, by the key's object part.
std::string object_phrase(const std::string& key) {
    static const std::map<std::string, std::string> phrases = {{"pd", "Physical Drive ${pd_id}"},
                                                               {"dg", "Drive Group ${dg_id}"},
                                                               {"vd", "Virtual Drive ${vd_id}"},
                                                               {"ctlr", "Controller ${ctlr_id}"}};
    // For "tq.raid.pd.created" the next dot is at 10, so two characters from 8 give "pd". A key
    // with no further dot, such as "tq.raid.legacy", yields its whole rest, "legacy".
    const std::string object = key.substr(8, key.find('.', 8) - 8);  // after "tq.raid."
    // at() throws for an object that is not in the map, so the caller has to skip the legacy type
    // before asking for its phrase. A new object kind in the catalogue needs an entry here first.
    return phrases.at(object);
}

// The size test must come first: with a tail longer than the text, the unsigned subtraction would
// wrap and compare() would throw for a position past the end.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Shared state of the catalogue tests: a temporary root under which the loader looks for the
// localisation file, the captured log, and the two maps that a load fills. GoogleTest builds a new
// fixture for each test, so the maps start empty and a file put by one test is not left in the
// fixture of another.
class CatalogueTest : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running. With an empty root path, put_l10n
    // would write to the real /usr/share/qorin/l10n of the machine.
    void SetUp() override { ASSERT_FALSE(root.path().empty()); }

    // Puts a localisation file where the loader looks for it, so it has to run before
    // load_event_catalogue. The ASSERT needs a void function and, when it fails, returns from this
    // helper only; the calling test goes on.
    void put_l10n(const std::string& text) const {
        std::filesystem::create_directories(root.path() + "/usr/share/qorin/l10n");
        ASSERT_EQ(qorin_os_write(root.path() + QORIN_L10N_PATH, text, false, true, 0644), 0);
    }
    // A catalogue of one type "tq.raid.x" with the given code and messages.
    static std::string one_type(uint64_t code, const std::string& messages) {
        // The messages argument is pasted in as raw JSON, not quoted, so a case can pass a wrong
        // type such as {"0":5}. one_type(7, {"0":"a"}) gives
        // {"tq.raid.x":{"code":7,"severity":"info","messages":{"0":"a"}}}.
        return R"({"tq.raid.x":{"code":)" + std::to_string(code) + R"(,"severity":"info","messages":)" + messages + "}}";
    }

    TempPlatformRoot root;
    LogCapture log;
    // Keyed by numeric code and holding just the chosen message of a type, so two types with one
    // code share a single entry.
    EventTypeMap types;
    // Keyed by the type's string key and holding the entry as parsed, with its severity word and
    // its stored message versions. Types that share a code stay apart here.
    EventJsonMap entities;
};

// No localisation file is put under the root, so the load falls back to the built-in text and
// still returns 0.
TEST_F(CatalogueTest, BuiltInHasTheListedTypesAndCounts) {
    ASSERT_EQ(load_event_catalogue(types, entities), 0);
    EXPECT_TRUE(log.contains("No L10N file found, using built-in EN-US"));
    EXPECT_EQ(types.size(), 97u);
    EXPECT_EQ(entities.size(), 97u);

    std::map<qrapi::EventSeverity, int> severities;
    std::set<uint64_t> once;
    for (const auto& [code, content] : types) {
        severities[content.severity]++;
        if (content.once_event) once.insert(code);
    }
    // Whole maps are compared, so a type with any other severity adds a key and fails the test.
    // The counts add up to the total: 45 + 29 + 22 + 1 = 97. Adding a type means changing the
    // total, one of these counts and the table of rows.
    EXPECT_EQ(severities, (std::map<qrapi::EventSeverity, int>{
                              {qrapi::EVS_INFO, 45}, {qrapi::EVS_WARN, 29}, {qrapi::EVS_CRITICAL, 22}, {qrapi::EVS_FATAL, 1}}));
    std::set<uint64_t> expected_once;
    // Both ends are included, which makes eleven codes. Comparing sets catches a missing flag as
    // well as one that is set on a type outside the range.
    for (uint64_t code = 10013; code <= 10023; ++code) expected_once.insert(code);
    EXPECT_EQ(once, expected_once);

    // One compact text: re-written compactly it keeps its length, so there is no blank outside strings.
    const std::string text(qorin_builtin_event_catalogue());
    const auto parsed = nlohmann::json::parse(text);
    // An indent of -1 writes everything on one line without blanks, and ensure_ascii = false
    // leaves non-ASCII characters as they are instead of lengthening them into escapes. Lengths
    // are compared and not the texts, because the parsed object is sorted by key and may be
    // written in another order.
    EXPECT_EQ(parsed.dump(-1, ' ', false).size(), text.size());
    int described = 0;
    for (const auto& [key, entry] : parsed.items()) described += entry.contains("description") ? 1 : 0;
    // A lower bound: up to seven of the 97 types may go without a description.
    EXPECT_GE(described, 90);
}

// Checks the loaded catalogue row by row against the table above, in both maps. The previous test
// fixes the catalogue at 97 types, so 97 distinct rows that are all found leave no room for a type
// that is not listed.
TEST_F(CatalogueTest, EveryTypeAsListed) {
    ASSERT_EQ(load_event_catalogue(types, entities), 0);
    // The table's own size is checked too, since a row dropped from it would otherwise just go
    // untested.
    ASSERT_EQ(s_types.size(), 97u);
    for (const TypeRow& row : s_types) {
        SCOPED_TRACE(row.key);
        // Looked up with count() first, so a missing type is reported as a test failure with its
        // key in the trace, where at() would throw.
        ASSERT_TRUE(entities.count(row.key));
        const qrapi::EventJsonEntity& entity = entities.at(row.key);
        EXPECT_EQ(entity.code(), row.code);
        EXPECT_EQ(entity.severity(), row.severity);
        // With a single stored message and version 0 expected below, the text has to be under the
        // name "0", which the later at("0") relies on.
        ASSERT_EQ(entity.messages().size(), 1u);
        ASSERT_TRUE(types.count(row.code));
        const EventTypeContent& content = types.at(row.code);
        // The entity keeps the severity as the word in the JSON, while the content holds the enum
        // value, so each side is checked in its own form.
        EXPECT_EQ(content.severity, SeverityStringToEventSeverity(row.severity));
        EXPECT_EQ(content.message_version, 0u);
        EXPECT_EQ(content.once_event, row.once);
        EXPECT_EQ(content.message, entity.messages().at("0"));

        const std::string& message = content.message;
        // Applies to free wording as well: the text may change, but the placeholders and the order
        // in which they first appear may not.
        EXPECT_EQ(placeholder_names(message), row.names);
        // The legacy type has no text and no object part in its key. Leaving the loop here also
        // keeps object_phrase from throwing on "legacy".
        if (row.code == TQ_RAID_LEGACY) {
            EXPECT_EQ(message, "");
            continue;
        }
        // An empty message in the row means that the wording is not fixed. Such a type is held
        // only to its placeholders and the general rules below.
        if (*row.message != '\0') {
            EXPECT_EQ(message, row.message);
        } else {
            // Free wording still names its object first and lists only the type's placeholders.
            EXPECT_EQ(row.names.front(), placeholder_names(object_phrase(row.key)).front());
        }
        // The phrase may stand anywhere in the text, as in "Consistency Check for Drive Group
        // ${dg_id} ...", but it must be spelled exactly so, with its placeholder. This holds for
        // fixed texts too.
        EXPECT_NE(message.find(object_phrase(row.key)), std::string::npos);
        EXPECT_TRUE(ends_with(message, "."));
        // The range ends before 10018, the wearout warning, whose text carries no error code. The
        // leading blank in the tail makes sure that it is a separate sentence after other text.
        if (row.code >= 10011 && row.code <= 10017) {
            EXPECT_TRUE(ends_with(message, " Critical Warning error code: ${error_code}."));
        }
        // 40012, the sync boost type, ends the same way, but its row gives the full text, which
        // has already been compared.
        if (row.code >= 40005 && row.code <= 40011) {
            EXPECT_TRUE(ends_with(message, " Throttle error code: ${error_code}."));
        }
    }
}

// The file replaces the catalogue as a whole and is not merged into it: after loading a file with
// one type, one type is left. The unknown field "extra" does not stop the load.
TEST_F(CatalogueTest, LocalisationFileReplacesTheBuiltInTypes) {
    // Code and key are those of a built-in type, but severity, once flag and text differ from it,
    // so a value taken from the built-in entry would show.
    put_l10n(R"({"tq.raid.pd.created":{"code":10007,"severity":"warning","messages":{"0":"PD ${pd_id} is new."},
                 "once_event":true,"extra":[1,2]}})");
    ASSERT_EQ(load_event_catalogue(types, entities), 0);
    EXPECT_FALSE(log.contains("No L10N file found, using built-in EN-US"));
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types.at(10007).message, "PD ${pd_id} is new.");
    EXPECT_EQ(types.at(10007).severity, qrapi::EVS_WARN);
    EXPECT_TRUE(types.at(10007).once_event);
    EXPECT_EQ(entities.at("tq.raid.pd.created").severity(), "warning");
}

// The highest version number supplies the type's text, and the stored names are normalised to
// plain decimal, so "02" is stored as "2".
TEST_F(CatalogueTest, MessageVersions) {
    struct Case {
        const char* messages;
        bool loads;
        uint64_t version;
        const char* message;
        // Expected content of the entity's message map after loading, under the normalised names.
        // It stays empty for cases that do not load, where it is not looked at.
        std::map<std::string, std::string> stored;
    };
    // Names are read as a leading number: " 5x" counts as 5, and "5", later in byte order, then
    // replaces its text. In the rows that load, the highest version also appears in its plain
    // spelling; {"01":"a"} has no "1" and is refused. A name without a number spoils the catalogue
    // even beside a valid "0", and twenty nines exceed the 64-bit maximum of about 1.8e19. A
    // message that is not a string and an empty object are refused as well.
    const Case cases[] = {
        {R"({"0":"a","2":"b"})", true, 2, "b", {{"0", "a"}, {"2", "b"}}},
        {R"({"02":"b","3":"c"})", true, 3, "c", {{"2", "b"}, {"3", "c"}}},
        // "02" and "2" are one version: the later name in byte order stays.
        {R"({"0":"a","02":"b","2":"c"})", true, 2, "c", {{"0", "a"}, {"2", "c"}}},
        {R"({" 5x":"a","5":"b"})", true, 5, "b", {{"5", "b"}}},
        {R"({"01":"a"})", false, 0, "", {}},
        {R"({"x":"a","0":"b"})", false, 0, "", {}},
        {R"({"99999999999999999999":"a"})", false, 0, "", {}},
        {R"({"0":5})", false, 0, "", {}},
        {R"({})", false, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messages);
        // New maps for each case, so nothing that an earlier case loaded can satisfy a later one.
        EventTypeMap t;
        EventJsonMap j;
        std::string error;
        // Fatal on a mismatch, because the lookups below would throw if a catalogue expected to
        // load had not. The parser's error is printed to show why.
        ASSERT_EQ(parse_event_catalogue(one_type(7, c.messages), t, j, error), c.loads) << error;
        if (!c.loads) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(t.at(7).message_version, c.version);
        EXPECT_EQ(t.at(7).message, c.message);
        const auto& messages = j.at("tq.raid.x").messages();
        // Copied into an ordered std::map so that the comparison does not depend on the type or
        // iteration order of the entity's own container.
        const std::map<std::string, std::string> stored(messages.begin(), messages.end());
        EXPECT_EQ(stored, c.stored);
    }
}

// Most cases break one rule of an otherwise valid entry: a code that is missing, quoted, negative
// or fractional, a severity that is missing, numeric, capitalised or unknown, messages that are an
// array or absent, and a once flag that is not a boolean. The first ones are not a JSON object of
// types at all.
TEST_F(CatalogueTest, MalformedCataloguesFailAndChangeNothing) {
    const char* cases[] = {
        "",
        "{",
        "[1]",
        R"({"t":5})",
        R"({"t":{"severity":"info","messages":{"0":""}}})",
        R"({"t":{"code":"1","severity":"info","messages":{"0":""}}})",
        R"({"t":{"code":-1,"severity":"info","messages":{"0":""}}})",
        R"({"t":{"code":1.5,"severity":"info","messages":{"0":""}}})",
        R"({"t":{"code":1,"messages":{"0":""}}})",
        R"({"t":{"code":1,"severity":10,"messages":{"0":""}}})",
        R"({"t":{"code":1,"severity":"Info","messages":{"0":""}}})",
        R"({"t":{"code":1,"severity":"notice","messages":{"0":""}}})",
        R"({"t":{"code":1,"severity":"info","messages":["a"]}})",
        R"({"t":{"code":1,"severity":"info"}})",
        R"({"t":{"code":1,"severity":"info","messages":{"0":""},"once_event":"yes"}})",
        // One bad type spoils the whole text.
        R"({"a":{"code":1,"severity":"info","messages":{"0":""}},"b":{"code":2,"severity":"bad","messages":{"0":""}}})",
    };
    // Both maps are filled beforehand. Starting from empty maps, a parser that cleared its outputs
    // before failing would go unnoticed.
    ASSERT_EQ(load_event_catalogue(types, entities), 0);
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Declared inside the loop, so a non-empty text must come from this call and not from the
        // case before.
        std::string error;
        EXPECT_FALSE(parse_event_catalogue(text, types, entities, error));
        EXPECT_FALSE(error.empty());
        // The sizes show that the maps were neither cleared nor replaced. In the last case they
        // also show that the valid type "a" was not taken over before "b" failed.
        EXPECT_EQ(types.size(), 97u);
        EXPECT_EQ(entities.size(), 97u);
    }
}

TEST_F(CatalogueTest, LoaderFailures) {
    // A severity word outside the five fails the load with the parser's message: the text is a
    // file on disk, not our own data.
    put_l10n(R"({"tq.raid.x":{"code":5,"severity":"loud","messages":{"0":"m"}}})");
    // Drops what was logged so far, because the next check compares the complete list of texts.
    log.clear();
    // A file that is present but invalid makes the load fail. It does not fall back to the
    // built-in types, which is why the map is still empty below.
    EXPECT_EQ(load_event_catalogue(types, entities), -1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Parsing L10N json file failed: type tq.raid.x: unknown severity 'loud'"});
    EXPECT_TRUE(types.empty());

    // A file that exists but cannot be read.
    std::filesystem::remove(root.path() + QORIN_L10N_PATH);
    // The earlier file had to be removed first, as a directory cannot be created over it. A
    // directory fails to read for root as well, whereas a file mode without read permission would
    // not stop a test run as root.
    std::filesystem::create_directories(root.path() + QORIN_L10N_PATH);
    log.clear();
    EXPECT_EQ(load_event_catalogue(types, entities), -1);
    // Just the last line is compared, so other lines may come before it. The reason at its end is
    // the system's text for EISDIR.
    EXPECT_EQ(log.lines().back(), (CapturedLine{spdlog::level::err, "Failed to open file " + root.path() +
                                                                         QORIN_L10N_PATH + ": Is a directory"}));
}

// When two types share a code, the one with the later key wins in the map by code: "tq.b" comes
// first in the text, yet its message and severity stay. The map by key keeps both types.
TEST_F(CatalogueTest, TwoTypesWithOneCode) {
    std::string error;
    ASSERT_TRUE(parse_event_catalogue(R"({"tq.b":{"code":3,"severity":"fatal","messages":{"0":"from b"}},
                                          "tq.a":{"code":3,"severity":"info","messages":{"0":"from a"}}})",
                                      types, entities, error));
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types.at(3).message, "from b");
    EXPECT_EQ(types.at(3).severity, qrapi::EVS_FATAL);
    EXPECT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities.at("tq.a").messages().at("0"), "from a");
}

// Checks the replacement of "${name}" by values, including values that contain placeholders
// themselves. The flag tells whether expansion was stopped by the limit and not because nothing
// was left to replace.
TEST(EventMessage, Rendering) {
    struct Case {
        const char* message;
        Keys keys;
        const char* rendered;
        bool capped;
    };
    const Case cases[] = {
        {"Drive ${a} and ${b}.", {{"a", "1"}}, "Drive 1 and ???.", false},
        {"${a}${a} ${A}", {{"a", "1"}, {"unused", "x"}}, "11 ???", false},
        {"X ${a}.", {{"a", "<${b}>"}, {"b", "2"}}, "X <2>.", false},
        {"${} ${a ${x} $a {a} $ {a}", {{"x", "1"}}, "${} ??? $a {a} $ {a}", false},
        {"${a}}", {{"a", "1"}}, "1}", false},
        {"${a", {{"a", "1"}}, "${a", false},
        {"", {{"a", "1"}}, "", false},
        // Values that name themselves, each other, or grow: expansion ends, the rest stays.
        {"X ${a}.", {{"a", "${a}"}}, "X ${a}.", true},
        {"X ${a}.", {{"a", "${b}"}, {"b", "${a}"}}, "X ${a}.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Starts as false for each case, so a true value must have been set by this call.
        bool capped = false;
        EXPECT_EQ(parse_and_replace_message(c.message, c.keys, &capped), c.rendered);
        EXPECT_EQ(capped, c.capped);
    }
    bool capped = false;
    // Every round puts one more x in front and leaves the placeholder, so a limit of 3 would give
    // "xxx${a}". This fixes the exact number of substitutions. The pair a and b above depends on
    // it too: an even number ends on "${a}", while an odd limit would leave "${b}".
    const std::string grown = parse_and_replace_message("${a}", {{"a", "x${a}"}}, &capped);
    EXPECT_TRUE(capped);
    EXPECT_EQ(grown, std::string(EVENT_MESSAGE_MAX_SUBSTITUTIONS, 'x') + "${a}");
}

// The codes are written as plain numbers instead of the TQ_ constants, so a constant that gets
// renumbered fails here even though the mapping still uses it consistently.
TEST(EventTypes, StateAndReasonMappings) {
    // The codes do not follow the order of the states in this list, so each pair is checked on its
    // own. The state is streamed to name the failing one.
    const std::pair<qrapi::DriveGroupState, uint64_t> groups[] = {
        {qrapi::DGS_OFFLINE, 20001}, {qrapi::DGS_OPTIMAL, 20005},  {qrapi::DGS_DEGRADED, 20002},
        {qrapi::DGS_PARTIALLY_DEGRADED, 20004}, {qrapi::DGS_RECOVERY, 20006}, {qrapi::DGS_FAILED, 20000},
        {qrapi::DGS_INIT, 20007},    {qrapi::DGS_RESYNC, 20008},   {qrapi::DGS_RESCUE, 20003}};
    for (const auto& [state, code] : groups) EXPECT_EQ(DGStateToEventType(state), code) << state;
    // PDS_FOREIGN maps to 10024, apart from the run 10000 to 10006 that covers the other states.
    const std::pair<qrapi::PhysicalDriveState, uint64_t> drives[] = {
        {qrapi::PDS_ONLINE, 10004},  {qrapi::PDS_FAILED, 10001},  {qrapi::PDS_OFFLINE, 10002},
        {qrapi::PDS_REBUILD, 10005}, {qrapi::PDS_MISSING, 10003}, {qrapi::PDS_UNCONFIGURED_GOOD, 10006},
        {qrapi::PDS_UNCONFIGURED_BAD, 10000}, {qrapi::PDS_FOREIGN, 10024}};
    for (const auto& [state, code] : drives) EXPECT_EQ(PDStateToEventType(state), code) << state;
    // These reasons map to 40005 through 40012 in the order listed. Idle and none are reasons too,
    // but have no event type and are checked further down.
    const std::pair<qrapi::ThrottleReason, uint64_t> reasons[] = {
        {qrapi::GDEV_THROTTLE_APPLICATION_CLOCK_SETTING, 40005}, {qrapi::GDEV_THROTTLE_DISPLAY_CLOCK_SETTING, 40006},
        {qrapi::GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN, 40007},   {qrapi::GDEV_THROTTLE_HW_SLOWDOWN, 40008},
        {qrapi::GDEV_THROTTLE_HW_THERMAL_SLOWDOWN, 40009},       {qrapi::GDEV_THROTTLE_SW_POWER_CAP, 40010},
        {qrapi::GDEV_THROTTLE_SW_THERMAL_SLOWDOWN, 40011},       {qrapi::GDEV_THROTTLE_SYNC_BOOST, 40012}};
    for (const auto& [reason, code] : reasons) EXPECT_EQ(ThrottleToEventType(reason), code) << reason;

    // Created after the loops above, so the list compared at the end holds just what the four
    // calls below log.
    LogCapture log;
    // A state without an event type yields code 1 and an error line instead of ending the process,
    // so callers get a number back in this case as well.
    EXPECT_EQ(DGStateToEventType(qrapi::DGS_UNKNOWN), 1u);
    EXPECT_EQ(PDStateToEventType(qrapi::PDS_UNKNOWN), 1u);
    EXPECT_EQ(ThrottleToEventType(qrapi::GDEV_THROTTLE_GPU_IDLE), 1u);
    EXPECT_EQ(ThrottleToEventType(qrapi::GDEV_THROTTLE_NONE), 1u);
    // The lines are compared in call order and as a whole, so a missing or additional one fails.
    // The number in the text is the numeric enum value: idle is 3, the others are 0.
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{
                               {spdlog::level::err, "Event type not found. Event will NOT be logged. (DG State: 0)"},
                               {spdlog::level::err, "Event type not found. Event will NOT be logged. (PD State: 0)"},
                               {spdlog::level::err, "Event type not found. Event will NOT be logged. (Throttle Reason: 3)"},
                               {spdlog::level::err, "Event type not found. Event will NOT be logged. (Throttle Reason: 0)"}}));
}

// Six event codes have a matching occurred-event value on the physical drive. 10016 is left out of
// the list, although its neighbours 10015 and 10017 are in it.
TEST(EventTypes, OccurredEventBits) {
    const std::pair<uint64_t, qrapi::PhysicalDriveOccurredEvent> bits[] = {
        {10013, qrapi::PDOE_SMART_FALLS_BELOW_SPARE_THRESHOLD},
        {10014, qrapi::PDOE_SMART_DEGRADED},
        {10015, qrapi::PDOE_SMART_READ_ONLY},
        {10017, qrapi::PDOE_SMART_PERSISTENT_MEMORY_REGION_READ_ONLY},
        {10018, qrapi::PDOE_SMART_WEAROUT_WARNING},
        {10019, qrapi::PDOE_SMART_WEAROUT_CRITICAL}};
    for (const auto& [code, bit] : bits) EXPECT_EQ(EventTypeToPhysicalDriveOccurredEvent(code), bit) << code;
    // A code without such a value ends the process with status 231, unlike the state mappings,
    // which log and return 1. EXPECT_EXIT runs the call in a child process, so the test program
    // itself goes on, and a death by signal would not count as a match.
    EXPECT_EXIT(EventTypeToPhysicalDriveOccurredEvent(10016), testing::ExitedWithCode(231), "");
    // 10020 is the first code after the mapped ones. Together with 10016 it covers a gap inside
    // the range and a code beyond its end.
    EXPECT_EXIT(EventTypeToPhysicalDriveOccurredEvent(10020), testing::ExitedWithCode(231), "");
}

}  // namespace
