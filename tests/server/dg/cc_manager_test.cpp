// The consistency-check manager: settings, schedules in local time, tasks over groups of two
// controllers, progress and findings taken from the controllers' core status, stopping, and a
// restart from the stored configuration. Groups live on in-memory drives; controllers have no core
// (their status is filled by the test); the wall clock is a fake one; local time is UTC+3.
#include "tests/server/dg/dg_fixture.h"

#include "server/dg/cc_manager.h"

#include "server/controller/qorin_controller.h"

#include "server/config/event_types.h"

#include "common/domain/enum_conversions.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dg_test {
namespace {

using Events = std::vector<std::pair<uint64_t, Keys>>;

// Counts the consistency-check announcements each broadcast carries.
class CCAnnouncements final : public ResourceUpdateListener {
public:
    // One broadcast can carry several types, so each QORIN_CC entry in it adds one. The lock pairs
    // with the one in cc_announcements_seen, which reads and resets the counter.
    void notify_change(qrapi::ResourceChangeInfo info) override {
        std::lock_guard<std::mutex> g(mutex);
        for (int t : info.types()) cc += t == qrapi::QORIN_CC;
    }
    void pre_shutdown() override {}
    std::mutex mutex;
    int cc = 0;
};

// Fixture for the manager without a real core. A test adds groups, starts a task on the manager,
// puts progress into a controller's core status with report, and calls update so that the manager
// reads it. The groups in dgs and the calls to update share the controllers kept in ctlrs, which
// is how a report reaches the right task.
class CCTest : public DGTest {
protected:
    // The zone is switched before the base set-up, so whatever that creates already sees UTC+3.
    // The listener is added last because it needs the notifier.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_tz = tz;
        // POSIX offsets count hours west of Greenwich, hence the minus sign for a zone east of it.
        // The string has no daylight rule, so expected times need no seasonal correction.
        setenv("TZ", "QST-3", 1);  // UTC+3 all year: local and UTC calendars differ
        tzset();
        DGTest::SetUp();
        notifier->add_listener(&cc_announcements);
    }
    // The listener is a member of this fixture and registered by address, so it is removed before
    // the fixture goes away. The groups are dropped before the base tears down what they were
    // built on.
    void TearDown() override {
        notifier->remove_listener(&cc_announcements);
        dgs.clear();
        DGTest::TearDown();
        // An empty optional means TZ was not set at all, which differs from an empty value.
        // Without this, later tests in the same process would run at UTC+3.
        if (saved_tz)
            setenv("TZ", saved_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Asks for the instance on every call instead of keeping it, so the helpers below also work
    // after restart_daemon has replaced the manager.
    std::shared_ptr<CCManager> cc() {
        auto m = CCManager::get_instance();
        EXPECT_TRUE(m);
        return m;
    }
    // Creates the controller on first use and then returns the same object for the same id. A
    // group and update must see one object, or reported progress would never be found.
    std::shared_ptr<QorinController> ctlr(uint32_t id) {
        auto& c = ctlrs[id];
        if (!c) c = bare_controller(id, qrapi::CTS_ONLINE);
        return c;
    }
    // Group `id` of `mode` on controller `ctlr_id`, in `state`.
    QorinDriveGroup& add(int id, qrapi::DriveGroupMode mode = qrapi::DGM_RAID5, uint32_t ctlr_id = 0,
                         qrapi::DriveGroupState state = qrapi::DGS_OPTIMAL) {
        // Adding an id that is already in dgs replaces the group, so a reference returned earlier
        // must not be used after that.
        qrapi::DriveGroupConfig cfg = record(mode);
        cfg.set_dg_id(id);
        cfg.set_nqn("nqn.test:dg" + std::to_string(id));
        cfg.set_prefer_controller(static_cast<int32_t>(ctlr_id));
        auto pds = make_members({ON, ON, ON, ON});
        PDList list(pds.begin(), pds.end());
        auto dg = std::make_shared<QorinDriveGroup>(cfg, list, CopybackTask{}, ctlr(ctlr_id), nullptr, 0, 0);
        // The state is set directly rather than worked out from the members, which lets a test put
        // a group in any state. Clearing the revalidation flag makes later requests the only ones
        // that revalidation_requested sees.
        dg->state = state;
        dg->need_revalidate = false;
        dgs[id] = dg;
        return *dg;
    }
    // Local calendar time to epoch seconds.
    static int64_t local(int year, int mon, int day, int hour, int min, int sec = 0) {
        // Reads the fields in the zone set by SetUp. For example, 2024-01-01 02:00 here is
        // 2023-12-31 23:00 UTC, so a schedule matched in UTC would get the hour, weekday, month
        // and year wrong.
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = min;
        tm.tm_sec = sec;
        // A negative value lets mktime decide about daylight time from the zone instead of from
        // the caller.
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm));
    }
    void at(int64_t epoch) { clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(epoch))); }
    int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    }
    // The core of controller `ctlr_id` reports check progress of group `dg_id`.
    void report(uint32_t ctlr_id, int dg_id, uint64_t pos, uint64_t end, uint32_t type = qrapi::RBT_CC) {
        // Only fills the controller's core status; the manager learns of it at the next update for
        // that controller. A position equal to the end position reports a finished check.
        qrcore::GdevRebuildStatus st;
        st.set_dg_id(static_cast<uint32_t>(dg_id));
        st.set_rebuild_type(type);
        st.set_rebuild_pos(pos);
        st.set_end_pos(end);
        ctlr(ctlr_id)->core_status.update_rebuild_status(st);
    }
    // One status pass for one controller. The result is 1 when the task moved on, by starting or
    // ending a sub-task or finishing, and 0 when nothing changed or only the position advanced.
    int update(uint32_t ctlr_id) { return cc()->update_status(ctlr(ctlr_id), dgs); }
    // The manager's live copy; stored_task reads the copy in the configuration. Tests compare both
    // to see that a change was also kept. Both throw when the controller has no task.
    const qrapi::CCTask& task(int ctlr_id) { return cc()->tasks.at(ctlr_id); }
    const qrapi::CCTask& stored_task(uint32_t ctlr_id) { return config->stored().cc_conf().cur_tasks().at(ctlr_id); }
    // Whether the group asked for revalidation since the last call.
    bool revalidation_requested(int id) {
        // A request counts only when the group's flag and its controller's pending flag are both
        // set. Both are reset here, so a call whose result is ignored serves to discard earlier
        // requests.
        QorinDriveGroup& dg = *dgs.at(id);
        const bool asked = dg.need_revalidate && dg.ctlr->update_pending;
        dg.need_revalidate = false;
        dg.ctlr->update_pending = false;
        return asked;
    }
    static Keys dg_key(int id) { return {{"dg_id", std::to_string(id)}}; }
    // A daemon restart: the singletons again, from the written configuration; no group yet.
    void restart_daemon() {
        // A test that holds its own pointer to the manager must release it before calling this, or
        // the old instance stays alive. Groups and controllers are dropped too, so the test has to
        // add its groups again.
        dgs.clear();
        cleaner.restart();
        config = QorinConfig::get_instance();
        // A failed assertion leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(config);
        notifier = ResourceUpdateNotifier::get_instance();
        ctlrs.clear();
    }
    int cc_announcements_seen() {
        // Broadcasts what is pending first, then takes the count and sets it to zero, so each call
        // returns the announcements since the previous one.
        notifier->try_broadcast();
        std::lock_guard<std::mutex> g(cc_announcements.mutex);
        return std::exchange(cc_announcements.cc, 0);
    }

    FakeClock clock;
    std::optional<std::string> saved_tz;
    std::map<uint32_t, std::shared_ptr<QorinController>> ctlrs;
    CCManager::DGMap dgs;
    CCAnnouncements cc_announcements;
};

// ---- Settings ----

TEST_F(CCTest, ConstructionWithoutStoredSettingsPersistsStopOnErrorAndNeverSchedules) {
    // The defaults below mean something only if no settings were stored before the manager is
    // first created.
    ASSERT_FALSE(config->stored().has_cc_conf());
    add(1);
    auto m = cc();
    EXPECT_EQ(m->conf.schedule_mode(), qrapi::CCS_OFF);
    EXPECT_EQ(m->conf.policy(), qrapi::CCP_STOP_ON_ERROR);
    EXPECT_EQ(config->stored().cc_conf().policy(), qrapi::CCP_STOP_ON_ERROR);
    EXPECT_TRUE(config->changed);
    EXPECT_TRUE(m->tasks.empty());
    EXPECT_EQ(m->get_next_schedule(), 0);
    // Tries every full hour of a day, since a schedule that is off must not match any of them.
    for (int hour = 0; hour < 24; ++hour) {
        at(local(2024, 3, 5, hour, 0));
        m->check_schedule(dgs);
    }
    EXPECT_TRUE(m->tasks.empty());
    EXPECT_TRUE(log.contains("CCManager initialized"));
}

TEST_F(CCTest, SettingsAndMarksArePersisted) {
    auto m = cc();
    m->set_schedule_mode(qrapi::CCS_WEEKLY, 1234);
    m->set_policy(qrapi::CCP_AUTO_FIX);
    // Given out of order on purpose: the stored list is expected in ascending order.
    m->set_excluded_dgs({9, 1, 4});
    m->set_cc_error(4);
    m->set_cc_error(7);
    m->clear_cc_error(7);
    // Group 8 never had a mark. Clearing it still leaves an entry with the value false, as the
    // size check below shows.
    m->clear_cc_error(8);

    const qrapi::CCConfig& s = config->stored().cc_conf();
    EXPECT_EQ(s.schedule_mode(), qrapi::CCS_WEEKLY);
    EXPECT_EQ(s.base_epoch(), 1234u);
    EXPECT_EQ(s.policy(), qrapi::CCP_AUTO_FIX);
    EXPECT_EQ(std::vector<uint32_t>(s.excluded_dgs().begin(), s.excluded_dgs().end()),
              (std::vector<uint32_t>{1, 4, 9}));
    EXPECT_TRUE(m->is_dg_excluded(4));
    EXPECT_FALSE(m->is_dg_excluded(5));
    // Clearing writes false instead of erasing: 4 is true, and 7 and 8 are false, which makes
    // three entries. A missing entry, such as group 3, reads as no error.
    EXPECT_EQ(s.dg_cc_error().size(), 3u);
    EXPECT_TRUE(s.dg_cc_error().at(4));
    EXPECT_FALSE(s.dg_cc_error().at(7));
    EXPECT_TRUE(m->has_cc_error(4));
    EXPECT_FALSE(m->has_cc_error(7));
    EXPECT_FALSE(m->has_cc_error(3));  // no entry
}

// ---- Schedules ----

struct ScheduleCase {
    const char* name;
    int mode;
    // Epoch seconds whose local calendar parts give the schedule: the minute for hourly, with the
    // hour for daily, the weekday for weekly, or the day of the month for monthly.
    int64_t base;
    int64_t now;
    // Whether check_schedule must start a task at that time.
    bool due;
    // Epoch seconds of the next run, cut to the full hour; 0 when there is no timed run to report,
    // and -1 for a mode that is not known.
    int64_t next;  // get_next_schedule
};

// Each row checks two separate answers for one moment: the reported next time and whether a task
// starts now. The next time is read first, before a start can change the manager's state.
TEST_F(CCTest, SchedulesMatchLocalTimeAndReportTheNextFullHour) {
    add(1);
    // Local 02:00 on Monday is still 23:00 on Sunday in UTC, so the daily rows fail if the hour is
    // taken from UTC.
    const int64_t daily = local(2024, 1, 1, 2, 0);      // a Monday
    // The minute counts for the start but is dropped from the reported time: at 01:00 the next run
    // reads 02:00 the same day, yet the task starts at 02:30.
    const int64_t half_past = local(2024, 1, 1, 2, 30);
    const int64_t quarter = local(2024, 1, 1, 0, 15);
    // The weekday comes from the base. From Wednesday 6 March or Sunday 10 March the next run is
    // Monday 11 March, and 03:00 on a Tuesday does not match.
    const int64_t weekly = local(2024, 1, 1, 3, 0);     // Monday 03:00
    // Months without a day 31 are skipped, not shortened: from April the next run is 31 May, and
    // from 31 May it is 31 July. Passing 31 June to mktime would silently turn it into 1 July.
    const int64_t monthly = local(2024, 1, 31, 4, 0);   // day 31, 04:00
    // A base that has not been reached yet blocks every start. The daily schedule then reports the
    // base itself, while the continuous one still reports 0.
    const int64_t future = local(2025, 1, 1, 2, 0);
    // Starts match by the minute, not the second: 02:00:40 is due for a 02:00 schedule and
    // 02:01:00 is not. The rows that are due fall in different minutes, so a start remembered from
    // one row cannot suppress the start of another.
    const std::vector<ScheduleCase> cases = {
        {"daily before the hour", qrapi::CCS_DAILY, daily, local(2024, 3, 5, 1, 0), false, local(2024, 3, 5, 2, 0)},
        {"daily at the hour", qrapi::CCS_DAILY, daily, local(2024, 3, 5, 2, 0, 40), true, local(2024, 3, 6, 2, 0)},
        {"daily a minute late", qrapi::CCS_DAILY, daily, local(2024, 3, 5, 2, 1), false, local(2024, 3, 6, 2, 0)},
        {"daily later that day", qrapi::CCS_DAILY, daily, local(2024, 3, 5, 14, 20), false, local(2024, 3, 6, 2, 0)},
        {"daily 02:30 at 01:00", qrapi::CCS_DAILY, half_past, local(2024, 3, 5, 1, 0), false, local(2024, 3, 5, 2, 0)},
        {"daily 02:30 at 02:00", qrapi::CCS_DAILY, half_past, local(2024, 3, 5, 2, 0), false, local(2024, 3, 6, 2, 0)},
        {"daily 02:30 at 02:30", qrapi::CCS_DAILY, half_past, local(2024, 3, 5, 2, 30), true, local(2024, 3, 6, 2, 0)},
        {"hourly at :15", qrapi::CCS_HOURLY, quarter, local(2024, 3, 5, 10, 15), true, local(2024, 3, 5, 11, 0)},
        {"hourly at :14", qrapi::CCS_HOURLY, quarter, local(2024, 3, 5, 10, 14), false, local(2024, 3, 5, 11, 0)},
        {"hourly before midnight", qrapi::CCS_HOURLY, quarter, local(2024, 12, 31, 23, 50), false,
         local(2025, 1, 1, 0, 0)},
        {"weekly on Wednesday", qrapi::CCS_WEEKLY, weekly, local(2024, 3, 6, 10, 0), false, local(2024, 3, 11, 3, 0)},
        {"weekly on Sunday", qrapi::CCS_WEEKLY, weekly, local(2024, 3, 10, 10, 0), false, local(2024, 3, 11, 3, 0)},
        {"weekly Monday before", qrapi::CCS_WEEKLY, weekly, local(2024, 3, 4, 2, 0), false, local(2024, 3, 4, 3, 0)},
        {"weekly Monday at", qrapi::CCS_WEEKLY, weekly, local(2024, 3, 4, 3, 0), true, local(2024, 3, 11, 3, 0)},
        {"weekly Tuesday at the hour", qrapi::CCS_WEEKLY, weekly, local(2024, 3, 5, 3, 0), false,
         local(2024, 3, 11, 3, 0)},
        {"monthly from 10 April", qrapi::CCS_MONTHLY, monthly, local(2024, 4, 10, 12, 0), false,
         local(2024, 5, 31, 4, 0)},
        {"monthly on 30 April", qrapi::CCS_MONTHLY, monthly, local(2024, 4, 30, 4, 0), false, local(2024, 5, 31, 4, 0)},
        {"monthly on 31 May", qrapi::CCS_MONTHLY, monthly, local(2024, 5, 31, 4, 0), true, local(2024, 7, 31, 4, 0)},
        {"monthly in December", qrapi::CCS_MONTHLY, monthly, local(2024, 12, 31, 5, 0), false,
         local(2025, 1, 31, 4, 0)},
        {"base ahead, daily", qrapi::CCS_DAILY, future, local(2024, 3, 5, 2, 0), false, future},
        {"base ahead, continuously", qrapi::CCS_CONTINUOUSLY, future, local(2024, 3, 5, 2, 0), false, 0},
        {"continuously", qrapi::CCS_CONTINUOUSLY, daily, local(2024, 3, 5, 17, 43), true, 0},
        {"off", qrapi::CCS_OFF, daily, local(2024, 3, 5, 2, 0), false, 0},
        {"unknown mode", 9, daily, local(2024, 3, 5, 2, 0), false, -1},
    };
    auto m = cc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A task left running by the previous row would keep the schedule from starting a new one.
        m->tasks.clear();
        log.clear();
        m->set_schedule_mode(static_cast<qrapi::CCScheduleMode>(c.mode), static_cast<uint64_t>(c.base));
        at(c.now);
        EXPECT_EQ(m->get_next_schedule(), c.next);
        m->check_schedule(dgs);
        // Stops the test on a mismatch, because the lines below look up the task with at.
        ASSERT_EQ(m->tasks.size(), c.due ? 1u : 0u);
        if (c.due) {
            const qrapi::CCTask& t = m->tasks.at(0);
            EXPECT_TRUE(t.running());
            EXPECT_FALSE(t.manual());
            // A scheduled task takes the configured policy, which here is the default set on
            // construction.
            EXPECT_EQ(t.policy(), qrapi::CCP_STOP_ON_ERROR);
            // Starting a task only builds its list. The index stays at -1 until a status pass
            // picks the first group that can be checked.
            EXPECT_EQ(t.cur_idx(), -1);
            EXPECT_EQ(t.started_epoch(), c.now);
        }
        EXPECT_EQ(log.contains("Not expected schedule mode"), c.mode == 9);
    }
}

// The commit flow's check step: the schedule, then the task's progress, again while the task moved
// on (as a change restarts the flow). Returns how many times the step ran.
int commit_steps(const std::function<void()>& step, const std::function<int()>& moved) {
    // An offline group takes two runs: the first starts the task and ends it at once, which counts
    // as movement, and the second finds nothing to do. The limit of 100 keeps a task that restarts
    // endlessly from hanging the test; it then shows up as extra starts.
    int runs = 0;
    do {
        step();
        ++runs;
    } while (moved() != 0 && runs < 100);
    return runs;
}

// A timed schedule starts one check in its minute, whether the check ends at once (an offline
// group) or runs and completes within the minute; while one runs, nothing new is scheduled.
TEST_F(CCTest, AScheduledTaskStartsOncePerMatchingMinute) {
    struct Case {
        const char* name;
        qrapi::DriveGroupState state;
        Events events;
    };
    const std::vector<Case> cases = {
        {"offline", qrapi::DGS_OFFLINE,
         {{TQ_RAID_DG_CC_ABORTED_DG_INACTIVE, {{"dg_id", "1"}, {"dg_st", DGStateToString(qrapi::DGS_OFFLINE)}}}}},
        {"healthy", qrapi::DGS_OPTIMAL,
         {{TQ_RAID_DG_CC_STARTED_SCHEDULED, dg_key(1)}, {TQ_RAID_DG_CC_COMPLETED_SCHEDULED, dg_key(1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one manager and the same group id, so groups, tasks and the remembered
        // start are all reset here.
        dgs.clear();
        add(1, qrapi::DGM_RAID5, 0, c.state);
        auto m = cc();
        m->tasks.clear();
        // Both cases use the same minute, 07:30. With the start of the first case still
        // remembered, the second would never begin.
        m->conf.clear_last_scheduled_epoch();
        m->set_schedule_mode(qrapi::CCS_HOURLY, static_cast<uint64_t>(local(2024, 1, 1, 2, 30)));
        // One second before the matching minute. The 62 steps below cover 07:29:59 to 07:31:00, so
        // the seconds just outside the minute are tried as well.
        at(local(2024, 3, 5, 7, 29, 59));
        // Discards the events logged so far, so that the later comparison sees only those from
        // this point on.
        settle();
        int starts = 0;
        int64_t started = 0;
        for (int sec = 0; sec < 62; ++sec) {  // the minute before, all of 07:30, and the minute after
            // Starts are counted by a change of the start time, not by the running flag, because a
            // task that starts and ends within one commit would never be seen running. The value
            // -1 stands for no task yet.
            const int64_t before = m->tasks.empty() ? -1 : task(0).started_epoch();
            commit_steps([&] { m->check_schedule(dgs); }, [&] {
                // A healthy group's check runs a few seconds and reports its end.
                if (c.state == qrapi::DGS_OPTIMAL && m->is_dg_running_cc(1) && now() >= started + 5) report(0, 1, 9, 9);
                return update(0);
            });
            if (!m->tasks.empty() && task(0).started_epoch() != before) {
                ++starts;
                started = task(0).started_epoch();
            }
            clock.advance(std::chrono::seconds(1));
        }
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(started, local(2024, 3, 5, 7, 30));
        EXPECT_FALSE(task(0).running());
        EXPECT_EQ(events(), c.events);
        // The remembered start is the time of the scheduled run. It is kept with the settings,
        // which is what blocks a second start in the same minute.
        EXPECT_EQ(config->stored().cc_conf().last_scheduled_epoch(), static_cast<uint64_t>(started));
        // The next hour's minute starts the next one.
        at(local(2024, 3, 5, 8, 30, 40));
        m->check_schedule(dgs);
        EXPECT_TRUE(task(0).running());
        EXPECT_EQ(task(0).started_epoch(), now());
        // Leaves no running task behind for the next case.
        m->stop_task(dgs);
    }
}

// The start of the minute's check is kept with the settings: a daemon restarted within the minute
// does not start another; one restarted in the next period does. Settings stored before the start
// was kept load as never started.
TEST_F(CCTest, AScheduledStartSurvivesARestartWithinItsMinute) {
    add(1, qrapi::DGM_RAID5, 0, qrapi::DGS_OFFLINE);
    auto m = cc();
    m->set_schedule_mode(qrapi::CCS_DAILY, static_cast<uint64_t>(local(2024, 1, 1, 2, 0)));
    // Zero is what a missing value reads as, so settings without it count as never started and do
    // not block the first run.
    EXPECT_EQ(config->stored().cc_conf().last_scheduled_epoch(), 0u);  // old settings: never
    at(local(2024, 3, 5, 2, 0, 10));
    settle();
    m->check_schedule(dgs);
    EXPECT_EQ(update(0), 1);  // the offline group ends the task at once
    EXPECT_FALSE(task(0).running());
    // The restart reads the written configuration, so a start kept only in memory would be lost
    // here.
    ASSERT_EQ(config->write(nullptr, false), 0);

    // The test's own pointer would otherwise keep the old manager alive across the restart.
    m.reset();
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    add(1, qrapi::DGM_RAID5, 0, qrapi::DGS_OFFLINE);
    m = cc();
    settle();
    // Forty seconds after the first start but still in the 02:00 minute, so the schedule matches
    // and only the stored start holds it back.
    at(local(2024, 3, 5, 2, 0, 50));
    m->check_schedule(dgs);
    EXPECT_FALSE(task(0).running());
    EXPECT_EQ(update(0), 0);
    EXPECT_TRUE(events().empty());

    // The next day's 02:00 is a new period, so the stored start no longer blocks and is replaced
    // by the current time.
    at(local(2024, 3, 6, 2, 0, 0));
    m->check_schedule(dgs);
    EXPECT_TRUE(task(0).running());
    EXPECT_EQ(config->stored().cc_conf().last_scheduled_epoch(), static_cast<uint64_t>(now()));
}

// ---- Tasks ----

TEST_F(CCTest, ManualSelectionBuildsTasksPerControllerAndIgnoresTheExclusions) {
    add(3, qrapi::DGM_RAID0, 0);
    QorinDriveGroup& five = add(5, qrapi::DGM_RAID5, 1);
    add(4, qrapi::DGM_RAID6, 0);
    add(6, qrapi::DGM_RAID10, 0);
    auto m = cc();
    m->set_policy(qrapi::CCP_AUTO_FIX);
    // Exclusions apply to scheduled runs only. Group 5 is excluded here and still gets checked
    // below because it is named in a manual request.
    m->set_excluded_dgs({5, 6});

    // RAID 0 has no redundancy to compare, so group 3 is dropped from the selection. A selection
    // with nothing left is refused with -ENOENT and creates no task.
    EXPECT_EQ(m->start_manual_task({3}, qrapi::CCP_NONE, dgs), -ENOENT);  // RAID 0 only
    EXPECT_TRUE(log.contains("DG3: CC cannot run on RAID0"));
    // Dropping group 3 is not an error while another group remains. Group 5 is on controller 1, so
    // that controller gets a task and controller 0 gets none.
    EXPECT_EQ(m->start_manual_task({3, 5}, qrapi::CCP_NONE, dgs), 0);
    ASSERT_EQ(m->tasks.size(), 1u);
    const qrapi::CCTask& t = task(1);
    EXPECT_EQ(t.ctlr_id(), 1);
    EXPECT_TRUE(t.running());
    EXPECT_TRUE(t.manual());
    EXPECT_EQ(t.policy(), qrapi::CCP_AUTO_FIX);  // CCP_NONE is the configured policy
    ASSERT_EQ(t.sub_tasks_size(), 1);
    EXPECT_EQ(t.sub_tasks(0).dg_id(), 5u);
    EXPECT_EQ(t.sub_tasks(0).end_pos(), five.get_sync_end_pos());
    EXPECT_EQ(stored_task(1).sub_tasks_size(), 1);
    EXPECT_TRUE(log.contains("Start manual CC task"));
    EXPECT_TRUE(log.contains("DG4: not included in manual CC"));

    // Group 4 is on controller 0, while the running task is on controller 1. The request is still
    // refused: a manual run cannot begin while a task runs on another controller.
    EXPECT_EQ(m->start_manual_task({4}, qrapi::CCP_STOP_ON_ERROR, dgs), -EBUSY);
    m->stop_task(dgs);

    // A scheduled run takes every group not excluded.
    m->set_schedule_mode(qrapi::CCS_CONTINUOUSLY, 0);
    // Of the four groups, 3 is RAID 0 and 5 and 6 are excluded, which leaves only group 4. The new
    // run replaces the live tasks, so controller 1 no longer has one there.
    m->check_schedule(dgs);
    ASSERT_EQ(m->tasks.size(), 1u);
    ASSERT_EQ(task(0).sub_tasks_size(), 1);
    EXPECT_EQ(task(0).sub_tasks(0).dg_id(), 4u);
    EXPECT_TRUE(log.contains("DG5: excluded from CC"));
    // The stopped task of controller 1 stays in the stored history.
    EXPECT_EQ(config->stored().cc_conf().cur_tasks().size(), 2u);
    EXPECT_FALSE(stored_task(1).running());

    // The request handlers' check of the selected groups' running tasks.
    dgs.at(6)->copyback.running = true;
    // An empty selection means all groups and respects the exclusions, so the copyback on group 6
    // is not reported. Naming group 6 in the next call makes it count.
    EXPECT_EQ(m->check_valid_tasks({}, dgs), 0);  // 6 is excluded
    EXPECT_EQ(m->check_valid_tasks({3, 6}, dgs), static_cast<int>(qrapi::RBT_COPYBACK));
    // With a copyback on group 6 and a transform on group 3, the transform is the one returned.
    dgs.at(3)->flags |= qrapi::DGF_NEED_TRANSFORM;  // RAID 0 counts here
    EXPECT_EQ(m->check_valid_tasks({3, 6}, dgs), static_cast<int>(qrapi::RBT_TRANSFORM));
}

// Every group copies back: under a continuous schedule the task waits silently and starts once a
// group can be checked; under the others it ends at once, each sub-task with 20038.
TEST_F(CCTest, NoValidGroupWaitsOnlyUnderAContinuousSchedule) {
    for (const bool continuous : {true, false}) {
        SCOPED_TRACE(continuous);
        dgs.clear();
        add(1).copyback.running = true;
        add(2).copyback.running = true;
        auto m = cc();
        m->tasks.clear();
        // The continuous case uses a base of 0, which has long passed, so the base cannot hold
        // anything back.
        m->set_schedule_mode(continuous ? qrapi::CCS_CONTINUOUSLY : qrapi::CCS_DAILY, 0);
        ASSERT_EQ(m->start_manual_task({}, qrapi::CCP_NONE, dgs), 0);
        settle();
        if (continuous) {
            // The pass must return 0 while it waits: a result of 1 would make the commit flow run
            // again and again with nothing to check.
            EXPECT_EQ(update(0), 0);
            EXPECT_TRUE(task(0).running());
            EXPECT_EQ(task(0).cur_idx(), -1);
            EXPECT_TRUE(events().empty());
            // With group 2 free, one pass ends the sub-task of group 1 as aborted and starts group
            // 2. The event for group 1 appears only now, not on each pass spent waiting.
            dgs.at(2)->copyback.running = false;
            EXPECT_EQ(update(0), 1);
            EXPECT_EQ(task(0).cur_idx(), 1);
            EXPECT_EQ(events(), (Events{{TQ_RAID_DG_CC_ABORTED_DG_COPYBACK, dg_key(1)},
                                        {TQ_RAID_DG_CC_STARTED_MANUAL, dg_key(2)}}));
        } else {
            // A single pass goes through all sub-tasks, ends each with its own event and finishes
            // the task.
            EXPECT_EQ(update(0), 1);
            EXPECT_FALSE(task(0).running());
            EXPECT_EQ(task(0).end_epoch(), now());
            for (const auto& sub : task(0).sub_tasks()) {
                EXPECT_TRUE(sub.aborted());
                EXPECT_EQ(sub.end_epoch(), now());
            }
            EXPECT_EQ(events(), (Events{{TQ_RAID_DG_CC_ABORTED_DG_COPYBACK, dg_key(1)},
                                        {TQ_RAID_DG_CC_ABORTED_DG_COPYBACK, dg_key(2)}}));
            EXPECT_TRUE(log.contains("CC task finished"));
        }
    }
}

// Several rows break two rules at once, so the returned code shows which test comes first. The
// order is unknown state, which passes without further tests, then a changed controller, the
// group's state, a transform and last a copyback.
TEST_F(CCTest, GroupValidityTestsInOrder) {
    add(1, qrapi::DGM_RAID5, 0);
    auto m = cc();
    struct Case {
        const char* name;
        std::function<void(QorinDriveGroup&)> set;
        bool valid;
        uint64_t code;
        Keys keys;
    };
    const std::vector<Case> cases = {
        {"optimal", [](QorinDriveGroup&) {}, true, 0, {}},
        {"partially degraded", [](QorinDriveGroup& g) { g.state = qrapi::DGS_PARTIALLY_DEGRADED; }, true, 0, {}},
        {"unknown state skips the rest",
         [&](QorinDriveGroup& g) {
             g.state = qrapi::DGS_UNKNOWN;
             // The task belongs to controller 0, so this would count as a migration if the unknown
             // state did not end the tests first.
             g.ctlr = ctlr(1);
             g.copyback.running = true;
         },
         true, 0, {}},
        {"moved, and degraded",
         [&](QorinDriveGroup& g) {
             g.ctlr = ctlr(1);
             g.state = qrapi::DGS_DEGRADED;
         },
         false, TQ_RAID_DG_CC_ABORTED_CX_MIGRATION, {{"dg_id", "1"}, {"cx_old", "0"}, {"cx_new", "1"}}},
        {"degraded, needing a transform",
         [](QorinDriveGroup& g) {
             g.state = qrapi::DGS_DEGRADED;
             g.flags |= qrapi::DGF_NEED_TRANSFORM;
         },
         false, TQ_RAID_DG_CC_ABORTED_DG_INACTIVE, {{"dg_id", "1"}, {"dg_st", DGStateToString(qrapi::DGS_DEGRADED)}}},
        {"transform, and copyback",
         [](QorinDriveGroup& g) {
             g.flags |= qrapi::DGF_NEED_TRANSFORM;
             g.copyback.running = true;
         },
         false, TQ_RAID_DG_CC_ABORTED_DG_TRANSFORM, {{"dg_id", "1"}}},
        {"copyback", [](QorinDriveGroup& g) { g.copyback.running = true; }, false, TQ_RAID_DG_CC_ABORTED_DG_COPYBACK,
         {{"dg_id", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QorinDriveGroup& g = *dgs.at(1);
        // Restores all four properties the rows may change, so that each row breaks only the rules
        // it names.
        g.state = qrapi::DGS_OPTIMAL;
        g.ctlr = ctlr(0);
        g.flags = 0;
        g.copyback.running = false;
        c.set(g);
        uint64_t code = 0;
        // A leftover key that must be gone afterwards: a refusal replaces the keys instead of
        // adding to them. For a valid group the outputs are not compared.
        Keys keys{{"stale", "x"}};
        EXPECT_EQ(m->check_dg_valid(0, 1, dgs.at(1), code, keys), c.valid);
        if (!c.valid) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(keys, c.keys);
        }
    }
    uint64_t code = 0;
    Keys keys;
    // A null group stands for a deleted one. Its id is still passed in, because the event needs it
    // and there is no group left to ask.
    EXPECT_FALSE(m->check_dg_valid(0, 8, nullptr, code, keys));
    EXPECT_EQ(code, TQ_RAID_DG_CC_ABORTED_DG_DELETION);
    EXPECT_EQ(keys, dg_key(8));
    dgs.at(1)->copyback.running = false;
}

// ---- Progress and findings ----

TEST_F(CCTest, ProgressIsKeptAndCompletionClearsTheMark) {
    QorinDriveGroup& g = add(1);
    auto m = cc();
    // A mark from an earlier check. It must stay while the new check is in progress and go only
    // when that check completes without findings.
    m->set_cc_error(1);
    ASSERT_EQ(m->start_manual_task({1}, qrapi::CCP_AUTO_FIX, dgs), 0);
    settle();
    EXPECT_EQ(update(0), 1);
    EXPECT_EQ(task(0).cur_idx(), 0);
    EXPECT_EQ(task(0).sub_tasks(0).started_epoch(), now());
    // The start asks for revalidation, since the core learns of the check through the group's next
    // update record.
    EXPECT_TRUE(revalidation_requested(1));
    EXPECT_EQ(update(0), 0);  // no report yet
    // Discards the announcements caused by the start, so the count further down covers only the
    // progress.
    cc_announcements_seen();

    // A report of another type than the group holds is logged and then taken over, so a leftover
    // value does not block the progress.
    g.rebuild_type = qrapi::RBT_RESYNC;  // a leftover of another task
    report(0, 1, 100, 1000);
    EXPECT_EQ(update(0), 0);
    EXPECT_TRUE(log.contains("DG1: Rebuild type changed unexpectedly 2=>16"));
    EXPECT_EQ(g.rebuild_type, static_cast<uint32_t>(qrapi::RBT_CC));
    // The estimate needs two reports at different times. From 100 to 200 in 10 seconds is 10 per
    // second, and the remaining 800 then take 80 seconds.
    clock.advance(std::chrono::seconds(10));
    report(0, 1, 200, 1000);
    EXPECT_EQ(update(0), 0);
    EXPECT_EQ(task(0).sub_tasks(0).cur_pos(), 200u);
    EXPECT_EQ(task(0).sub_tasks(0).estimate_time(), 80u);  // 800 left at 10 per second
    EXPECT_EQ(stored_task(0).sub_tasks(0).cur_pos(), 200u);
    EXPECT_EQ(cc_announcements_seen(), 1);
    // Progress does not change what the core was asked to do, so it must not cause a new commit.
    EXPECT_FALSE(revalidation_requested(1));
    EXPECT_TRUE(m->has_cc_error(1));
    EXPECT_TRUE(log.contains("DG1: CC progress 200/1000"));

    // Reaching the end position completes the sub-task. It is the only one, so the same pass
    // finishes the task.
    report(0, 1, 1000, 1000);
    EXPECT_EQ(update(0), 1);
    EXPECT_FALSE(m->has_cc_error(1));
    const qrapi::CCSubTask& sub = task(0).sub_tasks(0);
    EXPECT_FALSE(sub.aborted());
    EXPECT_EQ(sub.end_epoch(), now());
    EXPECT_FALSE(task(0).running());
    // The type is cleared together with a new request for revalidation, so that the next update
    // record no longer asks for the check.
    EXPECT_EQ(g.rebuild_type, 0u);
    EXPECT_TRUE(revalidation_requested(1));
    EXPECT_EQ(events(),
              (Events{{TQ_RAID_DG_CC_STARTED_MANUAL, dg_key(1)}, {TQ_RAID_DG_CC_COMPLETED_MANUAL, dg_key(1)}}));
}

TEST_F(CCTest, InconsistenciesFoundKeepTheMarkAndAreCounted) {
    add(1);
    auto m = cc();
    ASSERT_EQ(m->start_manual_task({1}, qrapi::CCP_AUTO_FIX, dgs), 0);
    ASSERT_EQ(update(0), 1);
    // Two inconsistencies and three repairs: the inconsistency counter becomes 2, and the counter
    // over all check events becomes 2 + 3 = 5. The call with an empty map after it changes
    // neither.
    m->handle_events(ctlr(0), dgs.at(1),
                     {{qrapi::GEVT_CC_FOUND_INCONSISTENT, 2}, {qrapi::GEVT_CC_REPAIRED, 3}});
    m->handle_events(ctlr(0), dgs.at(1), {});
    EXPECT_EQ(task(0).sub_tasks(0).nr_ic_errors(), 2u);
    EXPECT_EQ(task(0).sub_tasks(0).nr_cc_errors(), 5u);
    EXPECT_EQ(stored_task(0).sub_tasks(0).nr_cc_errors(), 5u);
    EXPECT_TRUE(m->has_cc_error(1));
    report(0, 1, 70, 70);
    EXPECT_EQ(update(0), 1);
    EXPECT_FALSE(task(0).sub_tasks(0).aborted());
    // The check ran to its end and is not aborted, but a completed check clears the mark only when
    // it found nothing.
    EXPECT_TRUE(m->has_cc_error(1));
}

// Findings reported in the same fetch as the end position belong to the sub-task that ends: they
// are counted and keep the mark, and under stop-on-error they end it as aborted.
TEST_F(CCTest, FindingsThatComeWithTheEndPositionAreCounted) {
    add(1);
    for (const qrapi::CCPolicy policy : {qrapi::CCP_AUTO_FIX, qrapi::CCP_STOP_ON_ERROR}) {
        SCOPED_TRACE(policy);
        auto m = cc();
        // The second policy reuses the manager, so the finished task of the first is removed.
        m->tasks.clear();
        ASSERT_EQ(m->start_manual_task({1}, policy, dgs), 0);
        ASSERT_EQ(update(0), 1);
        qrapi::GdevDGEvent found;
        found.set_dg_id(1);
        found.set_event_type(qrapi::GEVT_CC_FOUND_INCONSISTENT);
        // The finding and the end position are both waiting when the next pass begins. The pass
        // must count the finding before it handles the end, or the group would complete as
        // consistent and lose its mark.
        ctlr(0)->core_status.append_dg_event(found);
        report(0, 1, 70, 70);
        EXPECT_EQ(update(0), 1);
        const qrapi::CCSubTask& sub = task(0).sub_tasks(0);
        EXPECT_EQ(sub.nr_ic_errors(), 1u);
        EXPECT_EQ(sub.nr_cc_errors(), 1u);
        EXPECT_EQ(sub.aborted(), policy == qrapi::CCP_STOP_ON_ERROR);
        EXPECT_FALSE(task(0).running());
        EXPECT_TRUE(m->has_cc_error(1));
        // The counters are taken out when read; left in place, they would be counted again for the
        // next sub-task.
        EXPECT_TRUE(ctlr(0)->core_status.pop_cc_event_counter().empty());
        m->clear_cc_error(1);
    }
}

// Stop-on-error ends the sub-task at the first counter of any check type, and the task goes on
// with the next group.
TEST_F(CCTest, StopOnErrorEndsTheSubTaskAndTheTaskGoesOn) {
    add(1);
    add(2);
    auto m = cc();
    ASSERT_EQ(m->start_manual_task({}, qrapi::CCP_STOP_ON_ERROR, dgs), 0);
    ASSERT_EQ(update(0), 1);
    // Called only to discard the request made by the start, so the later check sees the one made
    // by the abort.
    revalidation_requested(1);
    settle();
    // A forced resync is not an inconsistency found, so that counter stays 0, but it does count
    // among all check events. Under stop-on-error one such event is enough to end the sub-task and
    // mark the group. The result 0 tells that the sub-task has ended.
    EXPECT_EQ(m->check_events(ctlr(0), m->tasks.at(0).mutable_sub_tasks(0), qrapi::CCP_STOP_ON_ERROR, dgs.at(1),
                              {{qrapi::GEVT_CC_FORCE_RESYNCED, 1}}),
              0u);
    const qrapi::CCSubTask& first = task(0).sub_tasks(0);
    EXPECT_TRUE(first.aborted());
    EXPECT_EQ(first.nr_ic_errors(), 0u);
    EXPECT_EQ(first.nr_cc_errors(), 1u);
    EXPECT_TRUE(m->has_cc_error(1));
    EXPECT_TRUE(revalidation_requested(1));
    // Ending a sub-task does not move the index. Only the next status pass does, and it starts
    // group 2 in the same step.
    EXPECT_TRUE(m->is_dg_running_cc(1));  // until the next status pass moves on
    EXPECT_EQ(update(0), 1);
    EXPECT_EQ(task(0).cur_idx(), 1);
    EXPECT_TRUE(m->is_dg_running_cc(2));
    EXPECT_EQ(events(), (Events{{TQ_RAID_DG_CC_ABORTED_STOP_ON_ERROR, dg_key(1)},
                                {TQ_RAID_DG_CC_STARTED_MANUAL, dg_key(2)}}));
}

TEST_F(CCTest, SixtyFourEventsAreAllowedAndTheSixtyFifthEnds) {
    add(1);
    auto m = cc();
    ASSERT_EQ(m->start_manual_task({1}, qrapi::CCP_AUTO_FIX, dgs), 0);
    ASSERT_EQ(update(0), 1);
    settle();
    qrapi::CCSubTask* sub = m->tasks.at(0).mutable_sub_tasks(0);
    // The result is the total so far, not the number just added: exactly 64 is still allowed, and
    // an empty map afterwards returns 64 again.
    EXPECT_EQ(m->check_events(ctlr(0), sub, qrapi::CCP_AUTO_FIX, dgs.at(1), {{qrapi::GEVT_CC_REPAIRED, 64}}), 64u);
    EXPECT_FALSE(sub->aborted());
    EXPECT_EQ(m->check_events(ctlr(0), sub, qrapi::CCP_AUTO_FIX, dgs.at(1), {}), 64u);
    EXPECT_FALSE(m->has_cc_error(1));  // repairs alone are no inconsistency found
    // 64 + 1 = 65 exceeds the limit, so the sub-task is aborted even under the repairing policy,
    // and the result drops to 0. This also sets the mark, which the repairs alone had not done.
    EXPECT_EQ(m->check_events(ctlr(0), sub, qrapi::CCP_AUTO_FIX, dgs.at(1), {{qrapi::GEVT_CC_REPAIRED, 1}}), 0u);
    EXPECT_TRUE(sub->aborted());
    EXPECT_TRUE(m->has_cc_error(1));
    EXPECT_EQ(events(), (Events{{TQ_RAID_DG_CC_ABORTED_INCONSIST, dg_key(1)}}));
    EXPECT_EQ(update(0), 1);  // the ended sub-task is left; the task finishes
    EXPECT_FALSE(task(0).running());
}

// A checked group that moves, leaves the good states or is deleted ends its sub-task with the code.
TEST_F(CCTest, AChangedGroupEndsItsSubTaskWithTheMatchingCode) {
    add(1);
    add(2);
    add(3);
    auto m = cc();
    ASSERT_EQ(m->start_manual_task({}, qrapi::CCP_AUTO_FIX, dgs), 0);
    ASSERT_EQ(update(0), 1);
    settle();
    // From here each pass ends the current sub-task and, while groups remain, starts the next one,
    // as the order of the events shows.
    dgs.at(1)->ctlr = ctlr(1);
    EXPECT_EQ(update(0), 1);
    // The moved group is not taken up by its new controller; its check simply ends.
    EXPECT_EQ(update(1), 0);  // no task there
    dgs.at(2)->state = qrapi::DGS_OFFLINE;
    EXPECT_EQ(update(0), 1);
    // Group 3 was started by the previous pass, so its start is logged before the deletion ends
    // it.
    dgs.erase(3);
    EXPECT_EQ(update(0), 1);
    EXPECT_FALSE(task(0).running());
    const Keys moved{{"dg_id", "1"}, {"cx_old", "0"}, {"cx_new", "1"}};
    EXPECT_EQ(events(), (Events{{TQ_RAID_DG_CC_ABORTED_CX_MIGRATION, moved},
                                {TQ_RAID_DG_CC_STARTED_MANUAL, dg_key(2)},
                                {TQ_RAID_DG_CC_ABORTED_DG_INACTIVE, {{"dg_id", "2"}, {"dg_st", "offline"}}},
                                {TQ_RAID_DG_CC_STARTED_MANUAL, dg_key(3)},
                                {TQ_RAID_DG_CC_ABORTED_DG_DELETION, dg_key(3)}}));
    for (const auto& sub : task(0).sub_tasks()) EXPECT_TRUE(sub.aborted());
}

TEST_F(CCTest, StopLogsOnlyTheSubTaskInProgress) {
    add(1);
    add(2);
    add(3);
    add(4, qrapi::DGM_RAID1, 1);
    auto m = cc();
    ASSERT_EQ(m->start_manual_task({}, qrapi::CCP_AUTO_FIX, dgs), 0);
    ASSERT_EQ(update(0), 1);
    // One pass completes group 1 and starts group 2, which leaves group 3 waiting and the task of
    // controller 1 without a first pass.
    report(0, 1, 9, 9);
    ASSERT_EQ(update(0), 1);  // group 1 done, group 2 in progress
    clock.advance(std::chrono::seconds(5));
    revalidation_requested(2);
    settle();
    m->stop_task(dgs);
    for (int c : {0, 1}) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(task(c).running());
        // Stopping empties the list of sub-tasks, so positions and counters of a stopped task
        // cannot be read afterwards.
        EXPECT_EQ(task(c).sub_tasks_size(), 0);
        EXPECT_EQ(task(c).end_epoch(), now());
        EXPECT_FALSE(stored_task(static_cast<uint32_t>(c)).running());
    }
    // Only group 2 had begun its check. Group 3 and group 4 on the other controller end without an
    // event.
    EXPECT_EQ(events(), (Events{{TQ_RAID_DG_CC_ABORTED_MANUALLY, dg_key(2)}}));
    EXPECT_TRUE(revalidation_requested(2));
    EXPECT_TRUE(log.contains("Controller0: stop CC task"));
    EXPECT_FALSE(m->is_dg_running_cc(2));
    EXPECT_EQ(update(0), 0);
}

// ---- The group's side ----

TEST_F(CCTest, TheUpdateRecordAsksForTheCheckOfTheCurrentGroup) {
    QorinDriveGroup& one = add(1);
    QorinDriveGroup& two = add(2);
    auto m = cc();
    ASSERT_EQ(m->start_manual_task({}, qrapi::CCP_AUTO_FIX, dgs), 0);
    ASSERT_EQ(update(0), 1);
    report(0, 1, 300, 1000);
    ASSERT_EQ(update(0), 0);
    // The record carries the policy as the type of check and the last reported position, from
    // which the core goes on. Group 2 belongs to the same task but is not its current sub-task, so
    // its record asks for no check.
    one.build_update_info();
    EXPECT_EQ(one.update_info->cc_type(), qrapi::CCP_AUTO_FIX);
    EXPECT_EQ(one.update_info->sync_pos(), 300u);
    two.build_update_info();
    EXPECT_EQ(two.update_info->cc_type(), qrapi::CCP_NONE);
    // The check is still current for the group, yet the record leaves it out while a transform is
    // in progress.
    one.flags |= qrapi::DGF_TRANSFORMING;  // a transform wins
    one.build_update_info();
    EXPECT_EQ(one.update_info->cc_type(), qrapi::CCP_NONE);
}

TEST_F(CCTest, DeletionAndAFinishedResyncClearTheMark) {
    QorinDriveGroup& g = add(1);
    auto m = cc();
    m->set_cc_error(1);
    // A finished resync has rewritten the redundancy, so an earlier mark no longer applies.
    g.finish_sync();
    EXPECT_FALSE(m->has_cc_error(1));
    m->set_cc_error(1);
    for (const auto& pd : g.members) pd->join_dg(1, false, 0, 0);
    g.destroy();
    EXPECT_FALSE(m->has_cc_error(1));
    // The entry stays with the value false; at would throw if it had been erased.
    EXPECT_FALSE(config->stored().cc_conf().dg_cc_error().at(1));
}

// ---- Restart ----

TEST_F(CCTest, ARestartResumesTheCheckFromTheStoredPosition) {
    add(1);
    add(2);
    // The manager is used through a temporary here, so no pointer to it is left when the daemon
    // restarts.
    ASSERT_EQ(cc()->start_manual_task({}, qrapi::CCP_AUTO_FIX, dgs), 0);
    ASSERT_EQ(update(0), 1);
    report(0, 1, 10, 10);
    ASSERT_EQ(update(0), 1);
    report(0, 2, 400, 1000);
    ASSERT_EQ(update(0), 0);
    // Everything the restarted manager knows about the task, including index 1 and position 400,
    // comes from this write.
    ASSERT_EQ(config->write(nullptr, false), 0);

    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    // Group 1 is left out: its sub-task is already done, and the resumed task does not need it
    // again.
    QorinDriveGroup& two = add(2);
    auto m = cc();
    // True before any status pass, because the running flag and the index were restored with the
    // settings.
    EXPECT_TRUE(m->is_dg_running_cc(2));
    EXPECT_EQ(task(0).cur_idx(), 1);
    two.build_update_info();
    EXPECT_EQ(two.update_info->cc_type(), qrapi::CCP_AUTO_FIX);
    EXPECT_EQ(two.update_info->sync_pos(), 400u);
    report(0, 2, 1000, 1000);
    EXPECT_EQ(update(0), 1);
    EXPECT_FALSE(task(0).running());
}

// A running task whose index names no sub-task would be indexed out of range: it is ended on
// restore. A stopped task keeps its index and its end.
TEST_F(CCTest, AStoredRunningTaskWithAnInvalidIndexIsEnded) {
    qrapi::CCConfig stored;
    stored.set_policy(qrapi::CCP_AUTO_FIX);
    // Each task gets one sub-task whose group id equals the controller id, so 0 is the only index
    // that names a sub-task.
    auto add_task = [&](uint32_t ctlr_id, bool running, int32_t idx, int64_t end) {
        qrapi::CCTask& t = (*stored.mutable_cur_tasks())[ctlr_id];
        t.set_ctlr_id(static_cast<int32_t>(ctlr_id));
        t.set_running(running);
        t.set_cur_idx(idx);
        t.set_end_epoch(end);
        t.add_sub_tasks()->set_dg_id(ctlr_id);
    };
    add_task(0, true, 3, 0);
    add_task(1, false, 5, 77);
    add_task(2, true, -4, 0);
    add_task(3, true, 0, 0);
    config->update_cc_conf(stored);
    // Reset so that the flag checked at the end can only come from the manager, which must have
    // the repaired tasks written back.
    config->changed = false;

    auto m = cc();
    EXPECT_FALSE(task(0).running());
    EXPECT_EQ(task(0).end_epoch(), now());
    EXPECT_FALSE(stored_task(0).running());
    EXPECT_TRUE(log.contains("Controller0: stored CC task with invalid index 3, ended"));
    EXPECT_FALSE(task(2).running());
    EXPECT_TRUE(log.contains("Controller2: stored CC task with invalid index -4, ended"));
    // The index 5 is out of range too, but the task is not running, so nothing is looked up with
    // it and its recorded end is kept.
    EXPECT_EQ(task(1).end_epoch(), 77);
    EXPECT_EQ(task(1).cur_idx(), 5);
    // A valid index is left alone, and the task goes on with its group.
    EXPECT_TRUE(task(3).running());
    EXPECT_TRUE(m->is_dg_running_cc(3));
    EXPECT_TRUE(config->changed);
    EXPECT_EQ(m->conf.policy(), qrapi::CCP_AUTO_FIX);
}

// ---- Through the commit ----

class CCCommitTest : public DGKmodTest {};

// A started check reaches the core in the next commit's update record; the core's progress and its
// findings (delivered or dropped) go to the manager, and the check's end reaches the core again.
TEST_F(CCCommitTest, ACheckGoesToTheCoreAndItsReportsToTheManager) {
    ASSERT_EQ(create(record_over(qrapi::DGM_RAID5, make_members({ON, ON, ON, ON})), true), 0);
    mark_members_used();
    CommitDriver driver;
    driver.ctlrs = {{0u, controller()}};
    // The driver takes over the group, which the fixture must not use from here on; the reference
    // below is the way to reach it.
    driver.dgs = {{0, std::shared_ptr<QorinDriveGroup>(std::move(group))}};
    QorinDriveGroup& dg = *driver.dgs.at(0);
    const std::shared_ptr<QorinController> c = controller();
    // Brings the new group to the optimal state before the check is requested.
    driver.commit();
    ASSERT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    auto cc = CCManager::get_instance();
    ASSERT_EQ(cc->start_manual_task({}, qrapi::CCP_AUTO_FIX, driver.dgs), 0);
    const uint64_t end = cc->tasks.at(0).sub_tasks(0).end_pos();
    // Expects exactly one resume call since the calls were last cleared, so clear_calls has to
    // come before each commit whose record is read.
    auto last_record = [&] {
        const auto resumes = online->fake.calls("LauncherResume");
        EXPECT_EQ(resumes.size(), 1u);
        return resumes.empty() ? qrcore::CoreDGInfo{}
                               : resumes.back().as<qrcore::CoreResumeInfo>().dg_update_map().at(0);
    };

    online->fake.clear_calls();
    // One commit is enough: it starts the sub-task and already sends the record that asks for the
    // check.
    driver.commit();
    EXPECT_TRUE(cc->is_dg_running_cc(0));
    qrcore::CoreDGInfo rec = last_record();
    EXPECT_EQ(rec.cc_type(), qrapi::CCP_AUTO_FIX);
    EXPECT_EQ(rec.sync_pos(), 0u);
    EXPECT_FALSE(c->update_pending);

    qrcore::GdevRebuildStatus st;
    st.set_dg_id(0);
    st.set_rebuild_type(qrapi::RBT_CC);
    st.set_rebuild_pos(100);
    st.set_end_pos(end);
    c->core_status.update_rebuild_status(st);
    online->fake.clear_calls();
    driver.worker_pass();
    EXPECT_EQ(cc->tasks.at(0).sub_tasks(0).cur_pos(), 100u);
    EXPECT_EQ(dg.rebuild_type, static_cast<uint32_t>(qrapi::RBT_CC));
    EXPECT_TRUE(online->fake.calls("LauncherResume").empty());  // progress alone commits nothing

    // Findings come in two ways: as an event with its details, and as a bare count when events
    // were dropped. Both must reach the same counters.
    qrapi::GdevDGEvent found;
    found.set_event_type(qrapi::GEVT_CC_FOUND_INCONSISTENT);
    found.set_dg_id(0);
    found.set_pos(10);
    c->core_status.append_dg_event(found);
    driver.worker_pass();
    // One delivered finding plus two dropped repairs gives 3 events in total, of which only the
    // delivered one is an inconsistency.
    c->core_status.inc_dropped_event(qrapi::GEVT_CC_REPAIRED, 2);  // no event in any list
    driver.worker_pass();
    EXPECT_EQ(cc->tasks.at(0).sub_tasks(0).nr_ic_errors(), 1u);
    EXPECT_EQ(cc->tasks.at(0).sub_tasks(0).nr_cc_errors(), 3u);
    EXPECT_TRUE(cc->has_cc_error(0));

    st.set_rebuild_pos(end);
    c->core_status.update_rebuild_status(st);
    // Unlike progress, the end has to cause a resume call by itself, so that the core gets a
    // record without the check.
    online->fake.clear_calls();
    driver.worker_pass();
    EXPECT_FALSE(cc->tasks.at(0).running());
    EXPECT_FALSE(cc->tasks.at(0).sub_tasks(0).aborted());
    rec = last_record();
    EXPECT_EQ(rec.cc_type(), qrapi::CCP_NONE);
    EXPECT_EQ(dg.rebuild_type, 0u);
    // The check completed, but it had findings, so the mark stays.
    EXPECT_TRUE(cc->has_cc_error(0));
    driver.dgs.clear();
}

}  // namespace
}  // namespace dg_test
