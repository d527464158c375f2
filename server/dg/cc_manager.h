// The consistency-check manager: decides when and on which drive groups the GPU engine checks data
// against redundancy, follows the checks' progress and findings, and keeps the settings, the tasks
// and the per-group "inconsistencies found" marks in the stored configuration (`cc_conf`).
//
// One task per controller, each with one sub-task per drive group of that controller, in ascending
// group id. A task is idle (not running), waiting (running, `cur_idx` -1) or checking the sub-task
// at `cur_idx`. Nothing is sent to the core from here: starting or ending a sub-task requests the
// group's revalidation, and the group's next update record asks the core for the check while the
// task names the group (QorinDriveGroup::is_cc_running).
//
// One object per process, created under g_singleton_lock. No lock of its own: every operation runs
// under the service's state lock. Times are wall-clock seconds of the process clock; schedules
// match the host's local calendar time.
#pragma once

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QorinConfig;
class QorinController;
class QorinDriveGroup;
class ResourceUpdateNotifier;

class CCManager {
public:
    using DGMap = std::map<int, std::shared_ptr<QorinDriveGroup>>;
    using EventCounts = std::map<qrapi::GdevEventType, uint32_t>;
    using Keys = std::map<std::string, std::string>;

    // A sub-task ends on a policy limit once more than this many check events were counted.
    static constexpr uint32_t MAX_CC_EVENTS = 64;

    // Empty until the first successful get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<CCManager> instance;
    // The manager, created on the first call; empty when no configuration can be had.
    static std::shared_ptr<CCManager> get_instance();

    // Takes the stored settings and tasks; a missing policy becomes CCP_STOP_ON_ERROR (persisted).
    explicit CCManager(std::shared_ptr<QorinConfig> config);
    CCManager(const CCManager&) = delete;
    CCManager& operator=(const CCManager&) = delete;

    // Settings; each is persisted.
    void set_schedule_mode(qrapi::CCScheduleMode mode, uint64_t base_epoch);
    void set_policy(qrapi::CCPolicy policy);
    void set_excluded_dgs(const std::set<int>& dg_ids);
    bool is_dg_excluded(uint32_t dg_id) const;

    // The group's "inconsistencies found" mark; set and clear are persisted.
    void set_cc_error(int dg_id);
    void clear_cc_error(int dg_id);
    bool has_cc_error(int dg_id) const;

    // Whether a running task is checking this group now.
    bool is_dg_running_cc(int dg_id) const;
    // The next scheduled start in seconds since the epoch (always on a full hour), the base epoch
    // while it lies ahead, 0 for CCS_OFF and CCS_CONTINUOUSLY, -1 for an unknown mode.
    int64_t get_next_schedule() const;

    // Starts the scheduled tasks when due and no task runs; a timed schedule once in its minute.
    void check_schedule(const DGMap& dgs);
    // The first background-task bit (get_current_task) of a selected group, else 0; an empty
    // selection stands for every group not excluded.
    int check_valid_tasks(const std::set<int>& selection, const DGMap& dgs) const;
    // 0, -16 while a task runs, -2 when no group qualifies. CCP_NONE stands for the configured policy.
    int start_manual_task(const std::set<int>& selection, qrapi::CCPolicy policy, const DGMap& dgs);
    // Ends every running task; the sub-task in progress is logged as aborted, the others dropped.
    void stop_task(const DGMap& dgs);
    // Follows the controller's task: takes its group's progress out of the controller's status.
    // Non-zero when the task moved on (the caller commits again).
    int update_status(const std::shared_ptr<QorinController>& ctlr, const DGMap& dgs);
    // Applies the core's check-event counters to the sub-task in progress on `dg`.
    void handle_events(const std::shared_ptr<QorinController>& ctlr, const std::shared_ptr<QorinDriveGroup>& dg,
                       const EventCounts& counts);

    // The steps of the operations above.
    // Discards every task and builds one per controller from the qualifying groups; not persisted.
    void add_sub_tasks(const std::set<int>& selection, const DGMap& dgs);
    // Moves `task` to its next valid sub-task, ending the invalid ones on the way (not on a dry
    // run). True when one was found or, not on a dry run, when the task finished.
    bool advance_cur_task(qrapi::CCTask& task, const DGMap& dgs, bool dry_run);
    // Whether a check may run on the group; else the event code and keys that end its sub-task.
    bool check_dg_valid(int ctlr_id, int dg_id, const std::shared_ptr<QorinDriveGroup>& dg, uint64_t& code,
                        Keys& keys) const;
    // Counts the events into `sub` and applies the policy limits: the sub-task's event count, or 0
    // when it ended here. Not persisted.
    uint32_t check_events(const std::shared_ptr<QorinController>& ctlr, qrapi::CCSubTask* sub, qrapi::CCPolicy policy,
                          const std::shared_ptr<QorinDriveGroup>& dg, const EventCounts& counts);
    void start_task(qrapi::CCTask& task, qrapi::CCPolicy policy, bool manual);
    // Ends `sub` (its group, when it still exists, is revalidated and its task type reset) and
    // logs `code` with `keys`, or with the sub-task's "dg_id". Not persisted.
    void end_sub_task(bool aborted, qrapi::CCSubTask* sub, const std::shared_ptr<QorinDriveGroup>& dg, uint64_t code,
                      const std::optional<Keys>& keys = std::nullopt);
    static std::shared_ptr<QorinDriveGroup> get_subtask_dg(const qrapi::CCSubTask* sub, const DGMap& dgs);
    // Writes the working copy, tasks included, into the configuration.
    void update_conf();

    std::shared_ptr<QorinConfig> config;
    qrapi::CCConfig conf;                 // working copy of the stored settings
    std::map<int, qrapi::CCTask> tasks;   // by controller id
    std::shared_ptr<ResourceUpdateNotifier> notifier;

private:
    bool any_task_running() const;
    // Starts every task, in ascending controller id.
    void start_all(qrapi::CCPolicy policy, bool manual);
};
