/*
 * Turns a JSON catalogue of event types into two lookup maps: one by numeric code, with severity,
 * newest message version, its template and the once flag, the other by type name, with the message
 * templates by version. load_event_catalogue picks the text, a file on the platform or the
 * built-in English one, and hands it to parse_event_catalogue, which runs add_type on the types
 * one after another. Errors travel back as text, where an empty string means success. The maps
 * passed in change only after the whole catalogue has been accepted, so a failed load leaves them
 * as they were.
 */
#include "server/config/event_catalogue.h"

#include "common/domain/enum_conversions.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// One type per line; the pieces join into one compact JSON text.
constexpr std::string_view s_builtin_catalogue =
    R"({"tq.raid.legacy":{"code":0,"severity":"info","messages":{"0":""}},)"
    R"("tq.raid.pd.state_unconfigured_bad":{"code":10000,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},"description":"The physical drive is unconfigured and cannot be used."},)"
    R"("tq.raid.pd.state_failed":{"code":10001,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},"description":"The physical drive has critically failed."},)"
    R"("tq.raid.pd.state_offline":{"code":10002,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."},"description":"The physical drive has been taken offline."},)"
    R"("tq.raid.pd.state_missing":{"code":10003,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."},"description":"The physical drive can no longer be found."},)"
    R"("tq.raid.pd.state_online":{"code":10004,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to online."},"description":"The physical drive is online and in use by a drive group."},)"
    R"("tq.raid.pd.state_rebuild":{"code":10005,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."},"description":"The physical drive is being rebuilt."},)"
    R"("tq.raid.pd.state_unconfigured_good":{"code":10006,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."},"description":"The physical drive is unconfigured and ready for use."},)"
    R"("tq.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been successfully created."},"description":"A physical drive has been added to the system."},)"
    R"("tq.raid.pd.deleted":{"code":10008,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been deleted."},"description":"A physical drive has been removed from the system."},)"
    R"("tq.raid.pd.hot_plugged":{"code":10009,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been hot plugged."},"description":"A physical drive has been inserted while the system was running."},)"
    R"("tq.raid.pd.hot_removed":{"code":10010,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} has been hot removed."},"description":"A physical drive has been pulled out while the system was running."},)"
    R"("tq.raid.pd.smart_temperature_warning":{"code":10011,"severity":"warning","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},"description":"The drive temperature is above its warning threshold."},)"
    R"("tq.raid.pd.smart_temperature_critical":{"code":10012,"severity":"critical","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},"description":"The drive temperature is above its critical threshold."},)"
    R"("tq.raid.pd.smart_falls_below_spare_threshold":{"code":10013,"severity":"critical","messages":{"0":"The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},"once_event":true,"description":"The drive's available spare capacity is below its threshold."},)"
    R"("tq.raid.pd.smart_degraded":{"code":10014,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} reliability has degraded due to excessive media or internal errors. Critical Warning error code: ${error_code}."},"once_event":true,"description":"The drive reports degraded reliability."},)"
    R"("tq.raid.pd.smart_read_only":{"code":10015,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} media has been placed in read-only mode. Critical Warning error code: ${error_code}."},"once_event":true,"description":"The drive's media is read-only."},)"
    R"("tq.raid.pd.smart_backup_device_failed":{"code":10016,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} volatile memory backup device has failed. Critical Warning error code: ${error_code}."},"once_event":true,"description":"The drive's volatile memory backup device has failed."},)"
    R"("tq.raid.pd.smart_persistent_memory_region_read_only":{"code":10017,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} Persistent Memory Region has become read-only or unreliable. Critical Warning error code: ${error_code}."},"once_event":true,"description":"The drive's Persistent Memory Region is read-only or unreliable."},)"
    R"("tq.raid.pd.smart_wearout_warning":{"code":10018,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."},"once_event":true,"description":"The drive's wear is above its warning level."},)"
    R"("tq.raid.pd.smart_wearout_critical":{"code":10019,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},"once_event":true,"description":"The drive's wear is above its critical level."},)"
    R"("tq.raid.pd.lba_status_alert":{"code":10020,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} notices LBA status alert. LBA ranges: ${lba_ranges}."},"once_event":true,"description":"The drive reports LBA ranges that may be unrecoverable."},)"
    R"("tq.raid.pd.cmd_error":{"code":10021,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} in DG${dg_id} returns error command status code. OP:${op}, DNR:${dnr}, More:${more}, CRD:${crd}, SCT:${sct}, SC:${sc}, NLB:${nlb}, SLBA:${slba}."},"once_event":true,"description":"A command to the drive completed with an error status."},)"
    R"("tq.raid.pd.cmd_unexpected":{"code":10022,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} received unexpected command. DNR:${dnr}, More:${more}, CRD:${crd}, SCT:${sct}, SC:${sc}."},"once_event":true,"description":"The drive completed a command that was not expected."},)"
    R"("tq.raid.pd.unsafe_action":{"code":10023,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} executed unsafe action '${action}' which can cause data inconsistent or loss."},"once_event":true,"description":"An action that can lose data was run on the drive."},)"
    R"("tq.raid.pd.state_foreign":{"code":10024,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to foreign."},"description":"The physical drive belongs to another system."},)"
    R"("tq.raid.pd.hotspare_exported":{"code":10025,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been exported as a hotspare."},"description":"A hotspare has been exported."},)"
    R"("tq.raid.pd.hotspare_imported":{"code":10026,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been imported as a hotspare."},"description":"A hotspare has been imported."},)"
    R"("tq.raid.dg.state_failed":{"code":20000,"severity":"fatal","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},"description":"The drive group has failed and its data is lost."},)"
    R"("tq.raid.dg.state_offline":{"code":20001,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to offline."},"description":"The drive group is offline."},)"
    R"("tq.raid.dg.state_degraded":{"code":20002,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."},"description":"The drive group has lost its redundancy."},)"
    R"("tq.raid.dg.state_rescue":{"code":20003,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."},"description":"The drive group is in rescue mode."},)"
    R"("tq.raid.dg.state_partially_degraded":{"code":20004,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},"description":"The drive group has lost part of its redundancy."},)"
    R"("tq.raid.dg.state_optimal":{"code":20005,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."},"description":"The drive group is optimal."},)"
    R"("tq.raid.dg.state_recovery":{"code":20006,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."},"description":"The drive group is recovering."},)"
    R"("tq.raid.dg.state_init":{"code":20007,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to init."},"description":"The drive group is initializing."},)"
    R"("tq.raid.dg.state_resync":{"code":20008,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to resync."},"description":"The drive group is resynchronizing."},)"
    R"("tq.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been successfully created."},"description":"A drive group has been created."},)"
    R"("tq.raid.dg.deleted":{"code":20010,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been deleted."},"description":"A drive group has been deleted."},)"
    R"("tq.raid.dg.cc_aborted_manually":{"code":20011,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted manually."},"description":"A consistency check was stopped by request."},)"
    R"("tq.raid.dg.cc_aborted_dg_deletion":{"code":20012,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's deletion."},"description":"A consistency check was stopped because its drive group is being deleted."},)"
    R"("tq.raid.dg.cc_aborted_cx_migration":{"code":20013,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."},"description":"A consistency check was stopped because its drive group moved to another controller."},)"
    R"("tq.raid.dg.cc_aborted_dg_inactive":{"code":20014,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."},"description":"A consistency check was stopped because its drive group is no longer active."},)"
    R"("tq.raid.dg.cc_completed_manual":{"code":20015,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} started manually has been completed."},"description":"A consistency check started by request has finished."},)"
    R"("tq.raid.dg.cc_completed_scheduled":{"code":20016,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} started by schedule has been completed."},"description":"A scheduled consistency check has finished."},)"
    R"("tq.raid.dg.cc_started_manual":{"code":20017,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been started manually."},"description":"A consistency check has been started by request."},)"
    R"("tq.raid.dg.cc_started_scheduled":{"code":20018,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been started by schedule."},"description":"A scheduled consistency check has been started."},)"
    R"("tq.raid.dg.cc_inconsist_fixed":{"code":20019,"severity":"info","messages":{"0":"Inconsistency fixed in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},"description":"A consistency check has repaired inconsistent blocks."},)"
    R"("tq.raid.dg.cc_inconsist_found":{"code":20020,"severity":"critical","messages":{"0":"Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},"description":"A consistency check has found inconsistent blocks."},)"
    R"("tq.raid.dg.cc_aborted_stop_on_error":{"code":20021,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to an error."},"description":"A consistency check was stopped by an error, as its policy asks."},)"
    R"("tq.raid.dg.cc_aborted_inconsist":{"code":20022,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to an inconsistency."},"description":"A consistency check was stopped at the first inconsistency, as its policy asks."},)"
    R"("tq.raid.dg.jr_started":{"code":20023,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has started."},"description":"The drive group replays its write journal."},)"
    R"("tq.raid.dg.jr_done":{"code":20024,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."},"description":"The drive group has replayed its write journal."},)"
    R"("tq.raid.dg.jr_waited":{"code":20025,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."},"description":"The journal replay waits for member drives."},)"
    R"("tq.raid.dg.jr_corrupted":{"code":20026,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal."},"description":"The drive group's write journal is corrupted."},)"
    R"("tq.raid.dg.ure_failed":{"code":20027,"severity":"critical","messages":{"0":"URE failed for Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},"description":"Unrecoverable read errors could not be repaired."},)"
    R"("tq.raid.dg.ure_repaired":{"code":20028,"severity":"info","messages":{"0":"URE repaired for Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},"description":"Unrecoverable read errors have been repaired."},)"
    R"("tq.raid.dg.ure_zeroed":{"code":20029,"severity":"critical","messages":{"0":"URE failed(zeroed) for Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},"description":"Unrecoverable read errors have been replaced by zeroes."},)"
    R"("tq.raid.dg.copyback_started":{"code":20030,"severity":"info","messages":{"0":"Copyback task started on Drive Group ${dg_id} from Physical Drive ${src_pd} to ${dst_pd}."},"description":"A copyback has started."},)"
    R"("tq.raid.dg.copyback_aborted":{"code":20031,"severity":"info","messages":{"0":"Copyback task aborted on Drive Group ${dg_id} from Physical Drive ${src_pd} to ${dst_pd}."},"description":"A copyback has been stopped."},)"
    R"("tq.raid.dg.copyback_spared":{"code":20032,"severity":"info","messages":{"0":"Copyback task aborted on Drive Group ${dg_id} and Physical Drive ${src_pd} is replaced by ${dst_pd}."},"description":"A copyback has been stopped and its source drive replaced."},)"
    R"("tq.raid.dg.copyback_cmplted":{"code":20033,"severity":"info","messages":{"0":"Copyback task completed on Drive Group ${dg_id} from Physical Drive ${src_pd} to ${dst_pd}."},"description":"A copyback has finished."},)"
    R"("tq.raid.dg.migrated":{"code":20034,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been migrated from controller ${src_ctlr_id} to controller ${dst_ctlr_id}."},"description":"A drive group has moved to another controller."},)"
    R"("tq.raid.dg.set_readonly":{"code":20035,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been set to read-only mode."},"description":"A drive group has become read-only."},)"
    R"("tq.raid.dg.unset_readonly":{"code":20036,"severity":"info","messages":{"0":"Drive Group ${dg_id} has left read-only mode."},"description":"A drive group is writable again."},)"
    R"("tq.raid.dg.cc_aborted_dg_transform":{"code":20037,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's transform."},"description":"A consistency check was stopped by a transform of its drive group."},)"
    R"("tq.raid.dg.cc_aborted_dg_copyback":{"code":20038,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's copyback."},"description":"A consistency check was stopped by a copyback of its drive group."},)"
    R"("tq.raid.dg.has_no_transform_journal_space":{"code":20039,"severity":"warning","messages":{"0":"Drive Group ${dg_id} has no space for a transform journal."},"description":"The drive group cannot be transformed safely."},)"
    R"("tq.raid.dg.forced_online":{"code":20040,"severity":"warning","messages":{"0":"Drive Group ${dg_id} has been forced online."},"description":"A drive group has been brought online by force."},)"
    R"("tq.raid.dg.ignore_write_hole":{"code":20041,"severity":"warning","messages":{"0":"Drive Group ${dg_id} ignores the write hole; stripes written at the time of a crash may be inconsistent."},"description":"A drive group runs without write-hole protection."},)"
    R"("tq.raid.dg.unsafe_action":{"code":20042,"severity":"warning","messages":{"0":"Drive Group ${dg_id} executed unsafe action '${action}' which can cause data inconsistent or loss."},"description":"An action that can lose data was run on the drive group."},)"
    R"("tq.raid.dg.exported":{"code":20043,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been successfully exported."},"description":"A drive group has been exported."},)"
    R"("tq.raid.dg.imported":{"code":20044,"severity":"info","messages":{"0":"Drive Group ${dg_id} (UUID: ${dg_uuid}) has been successfully imported."},"description":"A drive group has been imported."},)"
    R"("tq.raid.vd.inconsist_fixed":{"code":30000,"severity":"info","messages":{"0":"Inconsistency fixed for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}, Drive Group block range: ${dg_offsets}."},"description":"A consistency check has repaired blocks of a virtual drive."},)"
    R"("tq.raid.vd.inconsist_found":{"code":30001,"severity":"critical","messages":{"0":"Inconsistency detected for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}, Drive Group block range: ${dg_offsets}."},"description":"A consistency check has found inconsistent blocks of a virtual drive."},)"
    R"("tq.raid.vd.created":{"code":30002,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},"description":"A virtual drive has been created."},)"
    R"("tq.raid.vd.deleted":{"code":30003,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."},"description":"A virtual drive has been deleted."},)"
    R"("tq.raid.vd.stripe_cache_deleted":{"code":30004,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has had its stripe cache deleted."},"description":"The stripe cache of a virtual drive has been removed."},)"
    R"("tq.raid.vd.stripe_cache_created":{"code":30005,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has had a stripe cache created."},"description":"A stripe cache has been added to a virtual drive."},)"
    R"("tq.raid.vd.ure_failed":{"code":30006,"severity":"critical","messages":{"0":"URE failed for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}, Drive Group block range: ${dg_offsets}."},"description":"Unrecoverable read errors of a virtual drive could not be repaired."},)"
    R"("tq.raid.vd.ure_repaired":{"code":30007,"severity":"info","messages":{"0":"URE repaired for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}, Drive Group block range: ${dg_offsets}."},"description":"Unrecoverable read errors of a virtual drive have been repaired."},)"
    R"("tq.raid.vd.ure_zeroed":{"code":30008,"severity":"critical","messages":{"0":"URE failed(zeroed) for Virtual Drive ${vd_id} on Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}, Drive Group block range: ${dg_offsets}."},"description":"Unrecoverable read errors of a virtual drive have been replaced by zeroes."},)"
    R"("tq.raid.ctlr.temperature_over_gpu_max":{"code":40001,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."},"description":"The GPU is hotter than its maximum operating temperature."},)"
    R"("tq.raid.ctlr.temperature_over_mem_max":{"code":40002,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory threshold of ${threshold_temp} degrees."},"description":"The GPU memory is hotter than its maximum operating temperature."},)"
    R"("tq.raid.ctlr.temperature_over_slowdown":{"code":40003,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU slowdown threshold."},"description":"The GPU slows down to cool off."},)"
    R"("tq.raid.ctlr.temperature_over_shutdown":{"code":40004,"severity":"critical","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU shutdown threshold."},"description":"The GPU is hot enough to shut down."},)"
    R"("tq.raid.ctlr.throttle_application_clock_setting":{"code":40005,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are limited by the application clocks setting. Throttle error code: ${error_code}."},"description":"The GPU clocks are held by the application clocks setting."},)"
    R"("tq.raid.ctlr.throttle_display_clock_setting":{"code":40006,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are limited by the display clock setting. Throttle error code: ${error_code}."},"description":"The GPU clocks are held by the display clock setting."},)"
    R"("tq.raid.ctlr.throttle_hw_power_brake_slowdown":{"code":40007,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are slowed down by an external power brake. Throttle error code: ${error_code}."},"description":"The GPU is slowed down by the power brake signal of the system."},)"
    R"("tq.raid.ctlr.throttle_hw_slowdown":{"code":40008,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are slowed down by the hardware. Throttle error code: ${error_code}."},"description":"The GPU is slowed down by its hardware protection."},)"
    R"("tq.raid.ctlr.throttle_hw_thermal_slowdown":{"code":40009,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are slowed down by the hardware at ${curr_temp} degrees. Throttle error code: ${error_code}."},"description":"The GPU is slowed down by its hardware because it is too hot."},)"
    R"("tq.raid.ctlr.throttle_sw_power_cap":{"code":40010,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are limited by the software power cap. Throttle error code: ${error_code}."},"description":"The GPU draws as much power as its power limit allows."},)"
    R"("tq.raid.ctlr.throttle_sw_thermal_slowdown":{"code":40011,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are slowed down by the driver at ${curr_temp} degrees. Throttle error code: ${error_code}."},"description":"The GPU is slowed down by its driver because it is too hot."},)"
    R"("tq.raid.ctlr.throttle_sync_boost":{"code":40012,"severity":"warning","messages":{"0":"Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."},"description":"The GPU clocks follow a sync boost group."},)"
    R"("tq.raid.ctlr.fan_shutdown":{"code":40013,"severity":"warning","messages":{"0":"Controller ${ctlr_id} has been shut down by a fan failure."},"description":"A fan failure has stopped the GPU."},)"
    R"("tq.raid.ctlr.adjust_clock_and_throttle_reason":{"code":40014,"severity":"info","messages":{"0":"Controller ${ctlr_id} frequency change from ${from_mhz} to ${to_mhz} with throttle code: ${error_code}."},"description":"The GPU clock frequency has changed."},)"
    R"("tq.raid.ctlr.lba_event_dropped":{"code":40015,"severity":"warning","messages":{"0":"Controller ${ctlr_id} has ${nr_events} LBA events dropped."},"description":"The controller has dropped LBA events it could not report."}})"
    ;

using json = nlohmann::json;

// A version name: leading blanks, then decimal digits; anything after them is ignored.
std::optional<uint64_t> parse_version_name(const std::string& name) {
    // One index serves both scans: it first passes the blanks, then walks the digits. For " 12b"
    // it skips the blank, reads 1 and 2, stops at the b and gives 12.
    size_t i = 0;
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    // At least one digit has to follow the blanks; without this test a name such as "new" or an
    // empty one would come out as version 0 and pass for a real version. A sign is not a digit, so
    // "-1" and "+1" are refused too. The cast to unsigned char is needed because isspace and
    // isdigit are undefined for negative values other than EOF, which bytes of UTF-8 text can be
    // where char is signed.
    if (i == name.size() || !std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    uint64_t value = 0;
    for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently and
        // turn a huge name into a small version. The largest value is 18446744073709551615: after
        // reading 1844674407370955161, a final 5 gives a limit of 1844674407370955161 and is
        // accepted, while a final 6 lowers the limit to 1844674407370955160 and the name is
        // refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The severity words the catalogue may use; any other is refused here, before the shared
// conversion (which treats an unknown word as our own fault) could see it.
bool is_severity_word(const std::string& word) {
    // The comparison is exact, so "Info" or "warning " is refused. The built-in table has no type
    // with "error", but a catalogue file may use it. A word added here also has to be known to
    // SeverityStringToEventSeverity, which add_type calls with whatever passes this test.
    return word == "info" || word == "warning" || word == "error" || word == "critical" || word == "fatal";
}

// Adds one type to the maps; an error text when a member is missing or wrong.
std::string add_type(const std::string& key, const json& entry, EventTypeMap& types, EventJsonMap& entities) {
    // Members are checked before they are read, so a wrong catalogue yields a text that names the
    // type rather than a bare library exception. Neither map is touched until the checks are over,
    // near the end of the function; keep new checks above that point, or a refused type would
    // leave half an entry behind. Members not looked up here, such as "description", are ignored.
    if (!entry.is_object()) return "type " + key + " is not an object";
    const auto code = entry.find("code");
    // The JSON library stores a non-negative integer as unsigned, a negative one as signed and
    // anything with a fraction or exponent as floating point. So 10000 passes, while -1, 10000.0
    // and "10000" are refused. Presence is judged by the lookup and not by the value, because 0 is
    // a valid code: the built-in tq.raid.legacy uses it.
    if (code == entry.end() || !code->is_number_unsigned()) return "type " + key + ": code must be an unsigned number";
    const auto severity = entry.find("severity");
    if (severity == entry.end() || !severity->is_string()) return "type " + key + ": severity must be a string";
    // Refers to the string inside the catalogue rather than copying it. That holds because the
    // parsed JSON outlives this call. get_ref throws on a value of another type, which the check
    // above has already ruled out.
    const std::string& word = severity->get_ref<const std::string&>();
    if (!is_severity_word(word)) return "type " + key + ": unknown severity '" + word + "'";

    // Built as a local and moved into its map at the end, so the early returns below simply drop
    // it.
    qrapi::EventJsonEntity entity;
    entity.set_code(code->get<uint64_t>());
    // The entity keeps the severity as the catalogue's word, while the map by code gets the
    // converted enum value. Both come from the same checked word, so the two maps agree.
    entity.set_severity(word);
    // Holds the highest version number seen so far. Starting from 0 means that a type without any
    // messages looks for version "0" further down and is refused there.
    uint64_t version = 0;
    const auto messages = entry.find("messages");
    // A missing "messages" member is not reported here: it falls through to the template lookup
    // below, which fails with "message 0 must be a string". A member that is present but is an
    // array or a string is refused at once.
    if (messages != entry.end()) {
        if (!messages->is_object()) return "type " + key + ": messages must be an object";
        for (const auto& [name, text] : messages->items()) {
            // Names are reduced to their number, and the entity stores the template under that
            // number's plain decimal form: "007" and " 7" both land under "7". When two names
            // reduce to the same number, the one visited later replaces the earlier text in the
            // entity.
            const auto number = parse_version_name(name);
            if (!number) return "type " + key + ": invalid message version '" + name + "'";
            // Applies to old versions as well as the newest, so one wrong text anywhere refuses
            // the type, even if that version would not have been picked.
            if (!text.is_string()) return "type " + key + ": message " + name + " must be a string";
            (*entity.mutable_messages())[std::to_string(*number)] = text.get<std::string>();
            // Versions compare as numbers because the iteration order is that of the names as
            // text. With versions 2, 9 and 10 the loop visits "10", "2", "9", so taking the last
            // one visited would pick 9; the maximum stays at 10.
            version = std::max(version, *number);
        }
    }
    // The newest template must be named exactly by its number: "01" alone does not do.
    const std::string version_name = std::to_string(version);
    // Points into the parsed catalogue and owns nothing. Null stands for "no such template", which
    // covers both an absent "messages" member and a name that is not found.
    const json* message = nullptr;
    if (messages != entry.end()) {
        // Searches the names as they are written in the catalogue, not the reduced ones stored in
        // the entity. With "1" and "02" the version is 2 but the name "2" does not exist, so the
        // type is refused instead of quietly using the template of version 1.
        const auto it = messages->find(version_name);
        // Takes the address of the JSON element, not of the iterator, so the pointer stays good
        // after the iterator goes out of scope.
        if (it != messages->end()) message = &*it;
    }
    // Reached with null when "messages" is absent or empty, or when the newest version is not
    // written in plain decimal. The loop above has already refused texts that are not strings, so
    // a template found here is normally one. The test must stay ahead of the dereference below.
    if (message == nullptr || !message->is_string()) {
        return "type " + key + ": message " + version_name + " must be a string";
    }
    // The flag is optional and defaults to false; the built-in table writes it only where it is
    // true. A present member has to be a real boolean: null, 1 or "true" refuses the type instead
    // of being read as a default.
    bool once_event = false;
    if (const auto once = entry.find("once_event"); once != entry.end()) {
        if (!once->is_boolean()) return "type " + key + ": once_event must be a boolean";
        once_event = once->get<bool>();
    }

    // Stored before the entity is moved away on the next line, because the key is read from it;
    // the other way round, the code would come from a moved-from message. For example,
    // tq.raid.pd.smart_degraded is stored under 10014 as critical, version 0, its template and
    // true. Assigning by index replaces an earlier type with the same code.
    types[entity.code()] = {SeverityStringToEventSeverity(word), version, message->get<std::string>(), once_event};
    // Keyed by name, so types that share a code all stay in this map, although the map by code
    // holds one of them. If "a" and "b" both use code 5, types[5] describes "b" while entities has
    // both. The two maps can therefore differ in size.
    entities[key] = std::move(entity);
    // An empty text is how the caller recognises success, so each refusal above has to return a
    // text that is not empty.
    return {};
}

}  // namespace

// The view covers string literals, so it stays valid for the whole run and the caller has nothing
// to free. The table gets its checks when it is parsed, not when it is compiled: a lost comma or a
// misspelt severity in it shows up as a failed load at run time. Each piece but the last ends with
// a comma, and the last one closes the outer brace, so a type appended at the end has to take over
// that brace.
std::string_view qorin_builtin_event_catalogue() { return s_builtin_catalogue; }

// Read `error` only after a false result. A run over at least one type leaves it empty on success,
// but an empty catalogue never assigns it, so it then keeps whatever the caller had in it. The
// text is needed only during the call, because the results hold copies of the strings.
bool parse_event_catalogue(std::string_view text, EventTypeMap& types, EventJsonMap& entities, std::string& error) {
    // Both maps start out empty, so a successful call replaces the old catalogue and does not
    // merge with it: a type that the new text no longer has disappears from the results.
    EventTypeMap new_types;
    EventJsonMap new_entities;
    // Covers the walk over the types as well as the parser, since the library's accessors throw
    // exceptions of the same family. Exceptions of other kinds, such as a failed allocation, pass
    // through to the caller; the output maps are still untouched at that point.
    try {
        // Throws on malformed input, which includes an empty text, a trailing comma, a comment and
        // invalid UTF-8 in a string. If one key is repeated within an object, the later value
        // stands and the earlier one never reaches add_type.
        const json catalogue = json::parse(text);
        // Valid JSON may also be an array or a plain number, which would have no type names to go
        // by. An empty object does pass and gives two empty maps, so success alone does not
        // promise that a particular code is known.
        if (!catalogue.is_object()) {
            error = "the catalogue is not an object";
            return false;
        }
        // Keys in ascending byte order: of two types with one code, the later key wins.
        for (const auto& [key, entry] : catalogue.items()) {
            // Stops at the first type that is refused, and that one type refuses the entire
            // catalogue; types already added go away with the local maps. The text therefore names
            // a single problem, and a file with several mistakes reveals them one load at a time.
            error = add_type(key, entry, new_types, new_entities);
            if (!error.empty()) return false;
        }
    } catch (const json::exception& e) {
        // Copied into the caller's string because the exception, and the text it owns, are gone
        // once the handler ends.
        error = e.what();
        return false;
    }
    // The parsed JSON has already been destroyed with the try block, which is fine because
    // add_type copied the strings it kept. Nothing after this point can refuse the catalogue, so
    // the two maps are handed over as a pair and describe the same text. Keep further checks above
    // these moves.
    types = std::move(new_types);
    entities = std::move(new_entities);
    return true;
}

// Returns 0, or -1 after logging the reason. A file takes the place of the built-in table as a
// whole and does not overlay it: a translation that lists just codes 10000 and 10001 leaves 20000
// without an entry, so a file has to carry every type the program is to know.
int load_event_catalogue(EventTypeMap& types, EventJsonMap& entities) {
    const std::string path = qorin_platform_path(QORIN_L10N_PATH);
    // Owns the bytes that `text` refers to once a file has been read. It has to live until parsing
    // is over and must not be changed in between, or the view would point at freed or different
    // data.
    std::string file;
    // Starts out as the built-in table, so the branch for an absent file has nothing to assign.
    std::string_view text = s_builtin_catalogue;
    const int rc = qorin_os_read(path, file, false, false);
    // Decided by the result alone, not by the content: an empty file that reads with 0 is still
    // used, and then fails in the parser. It does not count as an absent file.
    if (rc == 0) {
        text = file;
    } else if (rc == -ENOENT) {
        // Having no file is an ordinary setup, so this is logged as information and the load goes
        // on with the built-in texts.
        spdlog::info("No L10N file found, using built-in EN-US");
    } else {
        // A file that exists but cannot be read fails the load and does not fall back, so the
        // administrator's own texts are not silently swapped for the built-in ones. The result is
        // a negative errno, hence the sign change for strerror.
        spdlog::error("Failed to open file {}: {}", path, std::strerror(-rc));
        return -1;
    }
    std::string error;
    // The file and the built-in table go through the same checks. A file that is refused is not
    // followed by a second attempt with the built-in table: the load fails and the maps keep what
    // they held before, which on a first load is whatever the caller passed in.
    if (!parse_event_catalogue(text, types, entities, error)) {
        spdlog::error("Parsing L10N json file failed: {}", error);
        return -1;
    }
    return 0;
}
