/*
 * Plans consistency checks for drive groups and follows them to their end, holding one task per
 * controller in `tasks`. A scheduled or manual start rebuilds that map with add_sub_tasks and
 * marks its tasks running at index -1; a later update_status for the controller picks the first
 * group through advance_cur_task. From then on update_status follows progress while handle_events
 * passes findings to check_events, which can end a sub-task but leaves the index for update_status
 * to move. Changes are made in memory first and reach the stored configuration only through
 * update_conf.
 */
#include "server/dg/cc_manager.h"

#include "server/dg/qorin_drive_group.h"

#include "server/controller/qorin_controller.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

namespace {

int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(qorin_wall_now().time_since_epoch()).count();
}

// localtime_r fills the caller's own struct instead of a shared static buffer, so concurrent calls
// cannot overwrite each other's result.
std::tm local_time(int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Without an event database the event is dropped and the caller carries on, so no state change
// depends on logging.
void log_event(uint64_t code, const CCManager::Keys& keys) {
    if (auto db = QorinEventDB::get_instance()) db->log_event(code, keys);
}

// The -1 matches no real controller id, so check_dg_valid treats a group that lost its controller
// like one that moved to another.
int ctlr_id_of(const QorinDriveGroup& dg) { return dg.ctlr ? static_cast<int>(dg.ctlr->id) : -1; }

// Counts come from the core; a sum past 32 bits must not wrap into a small one.
uint32_t saturated(uint64_t v) {
    // For example 4294967290 + 10 gives 4294967295 here, where a plain cast would give 4.
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::shared_ptr<CCManager> CCManager::instance;

std::shared_ptr<CCManager> CCManager::get_instance() {
    {
        std::lock_guard<std::mutex> g(g_singleton_lock);
        if (instance) return instance;
    }
    // Outside g_singleton_lock, which the configuration's own accessor takes.
    std::shared_ptr<QorinConfig> config = QorinConfig::get_instance();
    if (!config) return {};
    std::lock_guard<std::mutex> g(g_singleton_lock);
    // The lock was free while the configuration was fetched, so another thread may have created
    // the manager meanwhile; without this second look there could be two.
    if (instance) return instance;
    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any singleton
    instance = std::make_shared<CCManager>(std::move(config));
    // This drops only the static reference; the object lives on while a caller still holds the
    // pointer it was given.
    g_shutdown_cleaner->add([] { instance.reset(); });
    return instance;
}

CCManager::CCManager(std::shared_ptr<QorinConfig> config_)
    : config(std::move(config_)), notifier(ResourceUpdateNotifier::get_instance()) {
    // Read through the member, because the parameter has already been moved from.
    conf = config->stored().cc_conf();
    bool changed = false;
    // start_manual_task falls back on this value when it is given CCP_NONE, so a real policy has
    // to stand here.
    if (conf.policy() == qrapi::CCP_NONE) {
        conf.set_policy(qrapi::CCP_STOP_ON_ERROR);
        changed = true;
    }
    const int64_t now = now_epoch();
    for (const auto& [ctlr_id, stored] : conf.cur_tasks()) {
        // A reference into the map, so the repair below changes the kept task and not a copy.
        qrapi::CCTask& task = tasks[static_cast<int>(ctlr_id)] = stored;
        // A running task is indexed by cur_idx from here on; one naming no sub-task cannot go on.
        const int32_t idx = task.cur_idx();
        // With three sub-tasks, -1 (waiting) and 0 to 2 are accepted, while 3 or -2 ends the task.
        // A task that is not running keeps whatever index it has, since the index is used only
        // while it runs.
        if (task.running() && idx != -1 && (idx < 0 || idx >= task.sub_tasks_size())) {
            spdlog::warn("Controller{}: stored CC task with invalid index {}, ended", ctlr_id, idx);
            task.set_running(false);
            task.set_end_epoch(now);
            changed = true;
        }
    }
    if (changed) update_conf();
    spdlog::debug("CCManager initialized");
}

// ---- Settings and marks ----

void CCManager::update_conf() {
    // Entries are overwritten by controller id and none is erased, so a controller without a
    // current task keeps its last stored one.
    auto& stored = *conf.mutable_cur_tasks();
    for (const auto& [ctlr_id, task] : tasks) stored[static_cast<uint32_t>(ctlr_id)] = task;
    config->update_cc_conf(conf);
}

// The last scheduled start is left as it is, so changing the mode within a minute that already had
// a timed start does not cause a second one.
void CCManager::set_schedule_mode(qrapi::CCScheduleMode mode, uint64_t base_epoch) {
    conf.set_schedule_mode(mode);
    conf.set_base_epoch(base_epoch);
    update_conf();
}

// A running task keeps the policy that start_task copied into it; the new one counts from the next
// start.
void CCManager::set_policy(qrapi::CCPolicy policy) {
    conf.set_policy(policy);
    update_conf();
}

// Replaces the whole list, and an empty set clears it. The list is consulted when tasks are built,
// so a check already under way is not stopped.
void CCManager::set_excluded_dgs(const std::set<int>& dg_ids) {
    conf.clear_excluded_dgs();
    for (int id : dg_ids) conf.add_excluded_dgs(static_cast<uint32_t>(id));
    update_conf();
}

bool CCManager::is_dg_excluded(uint32_t dg_id) const {
    const auto& ex = conf.excluded_dgs();
    return std::find(ex.begin(), ex.end(), dg_id) != ex.end();
}

void CCManager::set_cc_error(int dg_id) {
    (*conf.mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = true;
    update_conf();
}

// Stores false instead of erasing the entry; has_cc_error reads both a false and a missing entry
// as no mark.
void CCManager::clear_cc_error(int dg_id) {
    (*conf.mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = false;
    update_conf();
}

bool CCManager::has_cc_error(int dg_id) const {
    auto it = conf.dg_cc_error().find(static_cast<uint32_t>(dg_id));
    return it != conf.dg_cc_error().end() && it->second;
}

bool CCManager::is_dg_running_cc(int dg_id) const {
    for (const auto& [ctlr_id, task] : tasks) {
        const int32_t idx = task.cur_idx();
        // The running test matters because a finished or stopped task keeps its old index. A
        // sub-task ended by a policy limit still counts as being checked until update_status moves
        // the index on.
        if (task.running() && idx >= 0 && idx < task.sub_tasks_size() &&
            task.sub_tasks(idx).dg_id() == static_cast<uint32_t>(dg_id))
            return true;
    }
    return false;
}

// A task waiting at index -1 counts as running too, so it holds back both scheduled and manual
// starts.
bool CCManager::any_task_running() const {
    return std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.second.running(); });
}

// ---- Schedule ----

int64_t CCManager::get_next_schedule() const {
    const qrapi::CCScheduleMode mode = conf.schedule_mode();
    if (mode == qrapi::CCS_OFF || mode == qrapi::CCS_CONTINUOUSLY) return 0;
    const int64_t now = now_epoch();
    const auto base_epoch = static_cast<int64_t>(conf.base_epoch());
    if (now < base_epoch) return base_epoch;

    // The answer is built by editing the calendar fields of the current time; mktime carries
    // overflow, so hour 24 becomes hour 0 of the next day and month 12 becomes January.
    std::tm next = local_time(now);
    const std::tm base = local_time(base_epoch);
    next.tm_min = 0;
    next.tm_sec = 0;
    switch (mode) {
    case qrapi::CCS_HOURLY:
        next.tm_hour += 1;
        break;
    case qrapi::CCS_DAILY:
        // The slot is the start of the base hour, so once that hour has begun today's slot is
        // past. With a base hour of 3, 02:50 gives today 03:00 and 03:20 gives tomorrow 03:00.
        if (next.tm_hour >= base.tm_hour) next.tm_mday += 1;
        next.tm_hour = base.tm_hour;
        break;
    case qrapi::CCS_WEEKLY: {
        // With a base on Wednesday (3), Friday (5) gives d = 2 and adds 5 days, while Monday (1)
        // gives d = -2 and subtracting it adds 2. On the weekday itself the hour decides between
        // today and a week later.
        const int d = next.tm_wday - base.tm_wday;
        if (d > 0)
            next.tm_mday += 7 - d;
        else if (d < 0)
            next.tm_mday -= d;
        else if (next.tm_hour >= base.tm_hour)
            next.tm_mday += 7;
        next.tm_hour = base.tm_hour;
        break;
    }
    case qrapi::CCS_MONTHLY: {
        // This month's slot is past once its day and hour have been reached, by the same rule as
        // in the daily case.
        if (next.tm_mday > base.tm_mday || (next.tm_mday == base.tm_mday && next.tm_hour >= base.tm_hour))
            next.tm_mon += 1;
        next.tm_mday = base.tm_mday;
        next.tm_hour = base.tm_hour;
        // Months counted from year 1900, so that December + 1 compares as later.
        const int asked = next.tm_year * 12 + next.tm_mon;
        // mktime rewrites an impossible date, so it is tried on a copy. With base day 31, a
        // January slot already past asks for 31 February; that normalizes into March, a later
        // month than asked, so the month moves on and the result is 31 March. One extra step is
        // enough, because no two months in a row lack the same day.
        std::tm probe = next;
        probe.tm_isdst = -1;
        std::mktime(&probe);
        if (probe.tm_year * 12 + probe.tm_mon > asked) next.tm_mon += 1;  // base's day is missing in that month
        break;
    }
    default:
        return -1;
    }
    // Lets mktime work out whether daylight saving time applies on the target date. The flag
    // copied from the current time could shift the result by an hour across a change.
    next.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&next));
}

// A timed start needs a call that falls within the matching minute; a minute without a call is not
// made up for later.
void CCManager::check_schedule(const DGMap& dgs) {
    if (any_task_running()) {
        spdlog::debug("There is CC tasks running, skip schedule CC tasks");
        return;
    }
    const int64_t now = now_epoch();
    const auto base_epoch = static_cast<int64_t>(conf.base_epoch());
    // Before the base epoch nothing starts, not even under the continuous mode.
    if (now < base_epoch) return;
    const std::tm n = local_time(now);
    const std::tm b = local_time(base_epoch);
    bool due = false;
    switch (conf.schedule_mode()) {
    case qrapi::CCS_OFF:
        return;
    case qrapi::CCS_CONTINUOUSLY:
        due = true;
        break;
    case qrapi::CCS_HOURLY:
        due = n.tm_min == b.tm_min;
        break;
    case qrapi::CCS_DAILY:
        due = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour;
        break;
    case qrapi::CCS_WEEKLY:
        due = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_wday == b.tm_wday;
        break;
    case qrapi::CCS_MONTHLY:
        // A month without the base day never matches and is passed over, in line with
        // get_next_schedule.
        due = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_mday == b.tm_mday;
        break;
    default:
        spdlog::error("Not expected schedule mode");
        return;
    }
    if (!due || dgs.empty()) return;
    // A timed schedule matches a whole minute, and a check may end within it (a group that cannot be
    // checked ends at once): one start per matching minute, remembered across a restart.
    const bool timed = conf.schedule_mode() != qrapi::CCS_CONTINUOUSLY;
    const int64_t minute_start = now - n.tm_sec;
    const auto last = static_cast<int64_t>(conf.last_scheduled_epoch());
    // At 10:05:40 the minute began at 10:05:00, so a start at 10:05:10 blocks this one and a start
    // at 09:05:10 does not. A remembered time later than now, as after the clock was set back, is
    // ignored, or it would hold up the schedule.
    if (timed && last >= minute_start && last <= now) return;
    add_sub_tasks({}, dgs);
    // Leaving before the start time is remembered lets a later call in the same minute try again.
    if (tasks.empty()) return;
    // Has to come before start_all, whose start_task calls write `conf` out and so store this
    // value along with the tasks.
    if (timed) conf.set_last_scheduled_epoch(static_cast<uint64_t>(now));
    start_all(conf.policy(), false);
}

// ---- Tasks ----

int CCManager::check_valid_tasks(const std::set<int>& selection, const DGMap& dgs) const {
    for (const auto& [id, dg] : dgs) {
        // The same rule as in add_sub_tasks: naming a group explicitly overrides the exclusion
        // list, which counts only for an empty selection.
        const bool selected = selection.empty() ? !is_dg_excluded(static_cast<uint32_t>(id)) : selection.count(id) != 0;
        if (!selected || !dg) continue;
        if (const uint32_t bit = dg->get_current_task()) return static_cast<int>(bit);
    }
    return 0;
}

int CCManager::start_manual_task(const std::set<int>& selection, qrapi::CCPolicy policy, const DGMap& dgs) {
    // Must come first, because add_sub_tasks discards the existing tasks, running ones included.
    if (any_task_running()) return -EBUSY;
    if (policy == qrapi::CCP_NONE) policy = conf.policy();
    add_sub_tasks(selection, dgs);
    if (tasks.empty()) return -ENOENT;
    spdlog::info("Start manual CC task");
    start_all(policy, true);
    return 0;
}

void CCManager::start_all(qrapi::CCPolicy policy, bool manual) {
    for (auto& [ctlr_id, task] : tasks) start_task(task, policy, manual);
}

void CCManager::start_task(qrapi::CCTask& task, qrapi::CCPolicy policy, bool manual) {
    spdlog::debug("Controller{}: start CC task", task.ctlr_id());
    task.set_running(true);
    task.set_policy(policy);
    task.set_manual(manual);
    task.set_started_epoch(now_epoch());
    task.set_end_epoch(0);
    // advance_cur_task begins at the index plus one, so -1 makes sub-task 0 the first candidate.
    // No group is touched until update_status gets there.
    task.set_cur_idx(-1);
    update_conf();
}

void CCManager::add_sub_tasks(const std::set<int>& selection, const DGMap& dgs) {
    tasks.clear();
    for (const auto& [id, dg] : dgs) {
        if (!dg) continue;
        // RAID0 holds no redundancy, so there is nothing to compare its data with.
        if (dg->mode == qrapi::DGM_RAID0) {
            spdlog::debug("DG{}: CC cannot run on RAID0", id);
            continue;
        }
        if (!selection.empty() && selection.count(id) == 0) {
            spdlog::debug("DG{}: not included in manual CC", id);
            continue;
        }
        if (selection.empty() && is_dg_excluded(static_cast<uint32_t>(id))) {
            spdlog::debug("DG{}: excluded from CC", id);
            continue;
        }
        // A check runs on the group's controller; a group without one has nowhere to run it.
        if (!dg->ctlr) continue;
        const int ctlr_id = ctlr_id_of(*dg);
        // Reuses the controller's task or creates it at its first group. Groups 0 and 2 on
        // controller 0 and group 1 on controller 1 give task 0 the sub-tasks 0, 2 and task 1 the
        // sub-task 1.
        auto [it, fresh] = tasks.try_emplace(ctlr_id);
        if (fresh) it->second.set_ctlr_id(ctlr_id);
        qrapi::CCSubTask* sub = it->second.add_sub_tasks();
        sub->set_dg_id(static_cast<uint32_t>(id));
        sub->set_cur_pos(0);
        sub->set_end_pos(dg->get_sync_end_pos());
        // A zero start time marks a sub-task as not begun; stop_task relies on it to tell which
        // one is in progress.
        sub->set_started_epoch(0);
        sub->set_end_epoch(0);
        sub->set_aborted(false);
        sub->set_nr_cc_errors(0);
    }
}

void CCManager::stop_task(const DGMap& dgs) {
    const int64_t now = now_epoch();
    for (auto& [ctlr_id, task] : tasks) {
        spdlog::debug("Controller{}: stop CC task", ctlr_id);
        if (!task.running()) continue;
        task.set_running(false);
        for (auto& sub : *task.mutable_sub_tasks()) {
            // Started but not ended picks out the check in progress. Sub-tasks still waiting are
            // dropped without an event, and finished ones have had theirs.
            if (sub.started_epoch() > 0 && sub.end_epoch() == 0)
                end_sub_task(true, &sub, get_subtask_dg(&sub, dgs), TQ_RAID_DG_CC_ABORTED_MANUALLY);
        }
        task.clear_sub_tasks();
        task.set_end_epoch(now);
    }
    update_conf();
}

// A group that is gone yields null, which check_dg_valid reports as a deletion.
std::shared_ptr<QorinDriveGroup> CCManager::get_subtask_dg(const qrapi::CCSubTask* sub, const DGMap& dgs) {
    auto it = dgs.find(static_cast<int>(sub->dg_id()));
    return it == dgs.end() ? nullptr : it->second;
}

// The tests run in a fixed order and the first failure names the event, so a group that is both
// inactive and in a copyback is logged as inactive. On success `code` and `keys` stay untouched.
bool CCManager::check_dg_valid(int ctlr_id, int dg_id, const std::shared_ptr<QorinDriveGroup>& dg, uint64_t& code,
                               Keys& keys) const {
    const std::string id = std::to_string(dg_id);
    if (!dg) {
        code = TQ_RAID_DG_CC_ABORTED_DG_DELETION;
        keys = {{"dg_id", id}};
        return false;
    }
    // Accepted before the controller and the other conditions are looked at, so a group in the
    // unknown state does not lose its sub-task over them.
    if (dg->state == qrapi::DGS_UNKNOWN) return true;
    if (ctlr_id_of(*dg) != ctlr_id) {
        code = TQ_RAID_DG_CC_ABORTED_CX_MIGRATION;
        keys = {{"dg_id", id}, {"cx_old", std::to_string(ctlr_id)}, {"cx_new", std::to_string(ctlr_id_of(*dg))}};
        return false;
    }
    if (dg->state != qrapi::DGS_OPTIMAL && dg->state != qrapi::DGS_PARTIALLY_DEGRADED) {
        code = TQ_RAID_DG_CC_ABORTED_DG_INACTIVE;
        keys = {{"dg_id", id}, {"dg_st", DGStateToString(dg->state)}};
        return false;
    }
    if (dg->flags & qrapi::DGF_NEED_TRANSFORM) {
        code = TQ_RAID_DG_CC_ABORTED_DG_TRANSFORM;
        keys = {{"dg_id", id}};
        return false;
    }
    if (dg->copyback.running) {
        code = TQ_RAID_DG_CC_ABORTED_DG_COPYBACK;
        keys = {{"dg_id", id}};
        return false;
    }
    return true;
}

bool CCManager::advance_cur_task(qrapi::CCTask& task, const DGMap& dgs, bool dry_run) {
    // If group 1 at index 0 has just ended and group 2 at index 1 was deleted, the loop ends
    // sub-task 1 with the deletion event and stops at index 2. A dry run walks the same way but
    // changes and logs nothing.
    int i = task.cur_idx() + 1;
    std::shared_ptr<QorinDriveGroup> dg;
    for (; i < task.sub_tasks_size(); ++i) {
        qrapi::CCSubTask* sub = task.mutable_sub_tasks(i);
        dg = get_subtask_dg(sub, dgs);
        uint64_t code = 0;
        Keys keys;
        if (check_dg_valid(task.ctlr_id(), static_cast<int>(sub->dg_id()), dg, code, keys)) break;
        if (!dry_run) end_sub_task(true, sub, dg, code, keys);
    }
    if (i < task.sub_tasks_size()) {
        if (dry_run) return true;
        qrapi::CCSubTask* sub = task.mutable_sub_tasks(i);
        sub->set_started_epoch(now_epoch());
        task.set_running(true);
        task.set_cur_idx(i);
        log_event(task.manual() ? TQ_RAID_DG_CC_STARTED_MANUAL : TQ_RAID_DG_CC_STARTED_SCHEDULED,
                  {{"dg_id", std::to_string(sub->dg_id())}});
        // `dg` is still the group the loop stopped at, and it is not null because check_dg_valid
        // rejects null. The index is set before this request, since the group asks the core for a
        // check only while the task names it.
        dg->request_revalidate();
        update_conf();
        return true;
    }
    if (dry_run) return false;
    // Reached when no valid sub-task is left. The index keeps its old value, so readers must test
    // running() first.
    task.set_running(false);
    task.set_end_epoch(now_epoch());
    update_conf();
    spdlog::info("CC task finished");
    return true;
}

// Does not move the task's index; going on to the next group is left to advance_cur_task.
void CCManager::end_sub_task(bool aborted, qrapi::CCSubTask* sub, const std::shared_ptr<QorinDriveGroup>& dg,
                             uint64_t code, const std::optional<Keys>& keys) {
    // A deleted group has nothing to reset, but its sub-task is still closed and logged below.
    if (dg) {
        dg->request_revalidate();
        dg->reset_rebuild();
    }
    sub->set_end_epoch(now_epoch());
    sub->set_aborted(aborted);
    log_event(code, keys ? *keys : Keys{{"dg_id", std::to_string(sub->dg_id())}});
}

// ---- Progress and findings ----

int CCManager::update_status(const std::shared_ptr<QorinController>& ctlr, const DGMap& dgs) {
    auto it = tasks.find(static_cast<int>(ctlr->id));
    if (it == tasks.end() || !it->second.running()) return 0;
    qrapi::CCTask& task = it->second;
    if (task.cur_idx() < 0) {
        // Under a continuous schedule the task waits until some group can be checked.
        if (conf.schedule_mode() == qrapi::CCS_CONTINUOUSLY && !advance_cur_task(task, dgs, true)) return 0;
        return advance_cur_task(task, dgs, false);
    }
    qrapi::CCSubTask* sub = task.mutable_sub_tasks(task.cur_idx());
    const std::shared_ptr<QorinDriveGroup> dg = get_subtask_dg(sub, dgs);
    uint64_t code = 0;
    Keys keys;
    // Tested again at each call, because the group may have been deleted, moved or become inactive
    // since its check began.
    if (!check_dg_valid(static_cast<int>(ctlr->id), static_cast<int>(sub->dg_id()), dg, code, keys)) {
        end_sub_task(true, sub, dg, code, keys);
        return advance_cur_task(task, dgs, false);
    }
    if (sub->aborted()) return advance_cur_task(task, dgs, false);  // a policy limit ended it

    qrcore::GdevRebuildStatus st;
    if (ctlr->core_status.pop_rebuild_status(sub->dg_id(), qrapi::RBT_CC, st) != 0) return 0;
    if (dg->set_rebuild_type(st.rebuild_type()) != 0) {
        // Logged before the reset, while the group still holds the old type; after the reset the
        // new type is applied again.
        spdlog::error("DG{}: Rebuild type changed unexpectedly {}=>{}", dg->dg_id, dg->rebuild_type, st.rebuild_type());
        dg->reset_rebuild();
        dg->set_rebuild_type(st.rebuild_type());
    }
    sub->set_cur_pos(st.rebuild_pos());
    spdlog::debug("DG{}: CC progress {}/{}", st.dg_id(), st.rebuild_pos(), st.end_pos());
    if (st.rebuild_pos() == st.end_pos()) {
        // The check's last findings can come in the same fetch as its end position, and the
        // commit takes the counters only after this step: they are this sub-task's, count them now.
        const CoreStatus::EventCounts last = ctlr->core_status.pop_cc_event_counter();
        if (!last.empty()) {
            check_events(ctlr, sub, task.policy(), dg, last);
            if (sub->aborted()) return advance_cur_task(task, dgs, false);  // a policy limit ended it
        }
        // A full pass without inconsistencies removes a mark left by an earlier check. Repaired or
        // resynced events alone do not prevent this, as they raise only nr_cc_errors.
        if (sub->nr_ic_errors() == 0) clear_cc_error(static_cast<int>(sub->dg_id()));
        end_sub_task(false, sub, dg,
                     task.manual() ? TQ_RAID_DG_CC_COMPLETED_MANUAL : TQ_RAID_DG_CC_COMPLETED_SCHEDULED);
        // end_sub_task does not persist, but a real advance calls update_conf on both of its
        // paths, so the finished state is stored here.
        return advance_cur_task(task, dgs, false);
    }
    dg->rebuild_rate.update_progress(st.rebuild_pos(), st.end_pos(), now_epoch());
    sub->set_estimate_time(static_cast<uint64_t>(dg->rebuild_rate.estimate_time()));
    // Kept with the task, so that a restarted daemon resumes the check from here.
    update_conf();
    notifier->push_change(ResourceType::QORIN_CC);
    return 0;
}

void CCManager::handle_events(const std::shared_ptr<QorinController>& ctlr, const std::shared_ptr<QorinDriveGroup>& dg,
                              const EventCounts& counts) {
    auto it = tasks.find(static_cast<int>(ctlr->id));
    if (it == tasks.end() || !it->second.running() || it->second.cur_idx() < 0) return;
    qrapi::CCTask& task = it->second;
    qrapi::CCSubTask* sub = task.mutable_sub_tasks(task.cur_idx());
    // The caller asked is_dg_running_cc, and this commit's update_status has already ended a
    // sub-task whose group moved away.
    if (sub->dg_id() != static_cast<uint32_t>(dg->dg_id)) BUGCHECK();
    // If a limit ends the sub-task here, the index stays and the next update_status sees aborted()
    // and advances.
    check_events(ctlr, sub, task.policy(), dg, counts);
    update_conf();
}

uint32_t CCManager::check_events(const std::shared_ptr<QorinController>& /*ctlr*/, qrapi::CCSubTask* sub,
                                 qrapi::CCPolicy policy, const std::shared_ptr<QorinDriveGroup>& dg,
                                 const EventCounts& counts) {
    // `found` counts inconsistencies alone and `all` every event: 2 inconsistent and 3 repaired
    // give 2 and 5. Both are 64 bits wide so that adding several 32-bit counts does not wrap.
    uint64_t found = 0, all = 0;
    for (const auto& [type, count] : counts) {
        switch (type) {
        case qrapi::GEVT_CC_FOUND_INCONSISTENT:
            found += count;
            all += count;
            break;
        case qrapi::GEVT_CC_FORCE_RESYNCED:
        case qrapi::GEVT_CC_REPAIRED:
            all += count;
            break;
        default:
            BUGCHECK();  // CoreStatus counts only the consistency-check types
        }
    }
    if (found > 0) {
        sub->set_nr_ic_errors(saturated(sub->nr_ic_errors() + found));
        set_cc_error(dg->dg_id);
    }
    // Counted before the limits are applied, so an aborted sub-task shows the events that ended
    // it.
    sub->set_nr_cc_errors(saturated(sub->nr_cc_errors() + all));
    // Any event is enough here, a repaired one included, and the group is then marked even when
    // `found` is 0.
    if (policy == qrapi::CCP_STOP_ON_ERROR && all > 0) {
        end_sub_task(true, sub, dg, TQ_RAID_DG_CC_ABORTED_STOP_ON_ERROR);
        set_cc_error(dg->dg_id);
        return 0;
    }
    // The total runs over the whole sub-task: with 60 events counted before, 4 more let the check
    // go on and 5 more end it.
    if (sub->nr_cc_errors() > MAX_CC_EVENTS) {
        end_sub_task(true, sub, dg, TQ_RAID_DG_CC_ABORTED_INCONSIST);
        set_cc_error(dg->dg_id);
        return 0;
    }
    return sub->nr_cc_errors();
}
