// The consistency-check requests over the daemon's server: the stored settings with their checks,
// the exclusion list, a manual check started, refused and stopped, and the described state.
#include "server/dg/cc_manager.h"
#include "server/dg/qorin_drive_group.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;

// Groups 0 and 2 RAID 1, group 1 RAID 0 on controller 1, group 3 RAID 1; both controllers online.
class CCHandlersTest : public ApiServerTest {
protected:
    CCHandlersTest() {
        // The restart test replaces the service, which the asynchronous API would keep alive.
        async_api = false;
    }
    void SetUp() override {
        ApiServerTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so its failure has
        // to be tested here before anything builds on it.
        if (HasFatalFailure()) return;
        bring_online();
        if (HasFatalFailure()) return;
        auto drives = add_drives(8);
        const qrapi::DriveGroupMode modes[] = {qrapi::DGM_RAID1, qrapi::DGM_RAID0, qrapi::DGM_RAID1, qrapi::DGM_RAID1};
        // Each group takes the next pair of drives: group 1 gets drives[2] and drives[3] and is
        // the one placed on controller 1, while the others go to controller 0.
        for (int i = 0; i < 4; ++i) {
            auto dg = create_group(modes[i], {drives[2 * i], drives[2 * i + 1]}, i == 1 ? 1 : 0);
            ASSERT_TRUE(dg);
            // The tests name groups by the literal ids 0 to 3, so creation order must yield
            // exactly these ids.
            ASSERT_EQ(dg->dg_id, i);
        }
        commit();
        // Lines logged while the groups are built are dropped, so that the log checks of a test
        // see only what its own requests wrote.
        log.clear();
    }

    // The ids are sent as given, unsorted and with duplicates, which leaves ordering and
    // deduplication to the handler.
    grpc::Status set_excluded(const std::vector<uint32_t>& ids) {
        qrapi::CCSetExcludedDGsRequest req;
        for (uint32_t id : ids) req.add_dg_ids(id);
        qrapi::Void rep;
        return call(&Public::CCSetExcludedDGs, req, &rep);
    }
    // The mode is a plain int so that a test can send values outside the enum, such as 6 or -1;
    // set_policy and start take their policy the same way.
    grpc::Status set_mode(int mode, uint64_t base_epoch) {
        qrapi::CCSetScheduleModeRequest req;
        req.set_mode(static_cast<qrapi::CCScheduleMode>(mode));
        req.set_base_epoch(base_epoch);
        qrapi::Void rep;
        return call(&Public::CCSetScheduleMode, req, &rep);
    }
    grpc::Status set_policy(int policy) {
        qrapi::CCSetPolicyRequest req;
        req.set_policy(static_cast<qrapi::CCPolicy>(policy));
        qrapi::Void rep;
        return call(&Public::CCSetPolicy, req, &rep);
    }
    // An empty list leaves the choice of groups to the service, and the default CCP_NONE leaves
    // the policy to the stored setting.
    grpc::Status start(const std::vector<uint32_t>& ids, int policy = qrapi::CCP_NONE) {
        qrapi::CCStartManualTaskRequest req;
        for (uint32_t id : ids) req.add_dg_ids(id);
        req.set_policy(static_cast<qrapi::CCPolicy>(policy));
        qrapi::Void rep;
        return call(&Public::CCStartManualTask, req, &rep);
    }
    grpc::Status stop() {
        qrapi::Void req, rep;
        return call(&Public::CCStopCurrentTask, req, &rep);
    }
    // A failed call is recorded without ending the test, and the reply is returned even then.
    qrapi::CCDescribeReply describe() {
        qrapi::Void req;
        qrapi::CCDescribeReply rep;
        EXPECT_TRUE(call(&Public::CCDescribe, req, &rep).ok());
        return rep;
    }
    // Reads the configuration directly instead of through CCDescribe. The result is a copy built
    // while the lock is held, so the caller can use it after the lock is released.
    std::vector<uint32_t> stored_excluded() {
        std::lock_guard lock(service->state_lock.plain());
        const auto& ex = service->cc_mgr->conf.excluded_dgs();
        return {ex.begin(), ex.end()};
    }
    // The whole text must match at error level. The search covers everything since the last
    // log.clear(), so a test that expects the same line twice has to clear in between.
    bool logged_error(const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == spdlog::level::err && line.text == text) return true;
        return false;
    }
    // Matches a part of a line at any level, which makes it the stricter choice for showing that
    // something was not logged.
    bool logged_anything_with(const std::string& part) const {
        for (const auto& line : log.lines())
            if (line.text.find(part) != std::string::npos) return true;
        return false;
    }
    uint64_t dg_uuid(int id) { return service->dgs.at(id)->uuid; }
};

TEST_F(CCHandlersTest, ExcludedGroupsAreStoredAscendingOnceAndCheckedFirst) {
    ASSERT_TRUE(set_excluded({3, 3, 1}).ok());
    EXPECT_EQ(stored_excluded(), (std::vector<uint32_t>{1, 3}));

    // Group 1 exists, but one unknown id refuses the whole list: the earlier {1, 3} stays instead
    // of shrinking to {1}.
    expect_status(set_excluded({1, 99}), grpc::FAILED_PRECONDITION, "DG:99 not found");
    EXPECT_EQ(stored_excluded(), (std::vector<uint32_t>{1, 3}));
    // This refusal reaches the client only, unlike refused settings, which also leave an error
    // line.
    EXPECT_FALSE(logged_anything_with("DG:99"));

    const qrapi::CCDescribeReply d = describe();
    EXPECT_EQ(std::vector<uint32_t>(d.excluded_dgs().begin(), d.excluded_dgs().end()), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(std::vector<uint64_t>(d.excluded_dg_uuids().begin(), d.excluded_dg_uuids().end()),
              (std::vector<uint64_t>{dg_uuid(1), dg_uuid(3)}));

    // An empty list replaces the stored one and so clears the exclusions; it does not mean "no
    // change".
    ASSERT_TRUE(set_excluded({}).ok());
    EXPECT_TRUE(stored_excluded().empty());
}

TEST_F(CCHandlersTest, DescribeKeepsTheIdOfADeletedExcludedGroupWithoutItsUuid) {
    ASSERT_TRUE(set_excluded({3, 0}).ok());
    qrapi::DriveGroupDeleteRequest del;
    del.add_dg_ids(3);
    qrapi::DriveGroupDeleteReply del_rep;
    ASSERT_TRUE(call(&Public::DriveGroupDelete, del, &del_rep).ok());
    // The reply carries failures per group beside the call's status, so both are checked before
    // the group counts as deleted.
    ASSERT_EQ(del_rep.failed_dgs_size(), 0);

    const qrapi::CCDescribeReply d = describe();
    EXPECT_EQ(std::vector<uint32_t>(d.excluded_dgs().begin(), d.excluded_dgs().end()), (std::vector<uint32_t>{0, 3}));
    // With ids {0, 3} and a single uuid, the two lists differ in length, so a reader of the reply
    // cannot pair them by index.
    EXPECT_EQ(std::vector<uint64_t>(d.excluded_dg_uuids().begin(), d.excluded_dg_uuids().end()),
              (std::vector<uint64_t>{dg_uuid(0)}));
}

// Refused settings store nothing and are logged under the request's name.
TEST_F(CCHandlersTest, SettingsOutsideTheSchemaAreRefused) {
    // Known values are stored first, so that a refused request that still wrote something would
    // show up in the description below.
    ASSERT_TRUE(set_mode(qrapi::CCS_DAILY, 1000).ok());
    ASSERT_TRUE(set_policy(qrapi::CCP_AUTO_FIX).ok());
    // The request is held as a function so that it runs inside the loop, after the log is cleared
    // and under the case's trace.
    struct Case {
        const char* what;
        std::function<grpc::Status()> request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"mode past monthly", [&] { return set_mode(6, 0); }, "CCSetScheduleMode: Invalid schedule mode 6"},
        {"negative mode", [&] { return set_mode(-1, 0); }, "CCSetScheduleMode: Invalid schedule mode -1"},
        {"base epoch after 9999", [&] { return set_mode(qrapi::CCS_HOURLY, 253402300800ull); },
         "CCSetScheduleMode: Invalid base epoch 253402300800: after year 9999"},
        {"policy none", [&] { return set_policy(qrapi::CCP_NONE); }, "CCSetPolicy: Invalid policy 0"},
        {"policy past auto fix", [&] { return set_policy(3); }, "CCSetPolicy: Invalid policy 3"},
        {"start with policy 3", [&] { return start({0}, 3); }, "CCStartManualTask: Invalid policy 3"},
        {"start with a negative policy", [&] { return start({0}, -1); }, "CCStartManualTask: Invalid policy -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_EQ(c.request().error_code(), grpc::INVALID_ARGUMENT);
        EXPECT_TRUE(logged_error(c.logged));
        // The full state is compared after every case, whichever request was refused; the empty
        // task map shows that a refused start launched nothing.
        const qrapi::CCDescribeReply d = describe();
        EXPECT_EQ(d.schedule_mode(), qrapi::CCS_DAILY);
        EXPECT_EQ(d.schedule_base_epoch(), 1000);
        EXPECT_EQ(d.cc_policy(), qrapi::CCP_AUTO_FIX);
        EXPECT_TRUE(d.cur_tasks().empty());
    }
    // The last second of year 9999 is still a base epoch.
    EXPECT_TRUE(set_mode(qrapi::CCS_MONTHLY, 253402300799ull).ok());
}

TEST_F(CCHandlersTest, ManualTaskRunsOnceWithTheStoredPolicyAndStops) {
    ASSERT_TRUE(set_policy(qrapi::CCP_AUTO_FIX).ok());
    // The request names neither groups nor a policy. CCP_NONE is refused by CCSetPolicy but
    // accepted here, where the task takes the stored CCP_AUTO_FIX.
    ASSERT_TRUE(start({}, qrapi::CCP_NONE).ok());

    qrapi::CCDescribeReply d = describe();
    // Tasks are keyed by controller id. The assertion is fatal because at(0) below needs the entry
    // to exist.
    ASSERT_EQ(d.cur_tasks().count(0), 1u);
    const qrapi::CCTask& task = d.cur_tasks().at(0);
    EXPECT_TRUE(task.running());
    EXPECT_TRUE(task.manual());
    EXPECT_EQ(task.policy(), qrapi::CCP_AUTO_FIX);
    std::vector<std::pair<uint32_t, uint64_t>> subs;
    for (const auto& sub : task.sub_tasks()) subs.emplace_back(sub.dg_id(), sub.dg_uuid());
    // The empty selection became the RAID 1 groups of controller 0 in ascending order; group 1 is
    // left out as RAID 0.
    EXPECT_EQ(subs, (std::vector<std::pair<uint32_t, uint64_t>>{{0, dg_uuid(0)}, {2, dg_uuid(2)}, {3, dg_uuid(3)}}));
    EXPECT_EQ(d.cur_tasks().count(1), 0u);  // controller 1 runs only the RAID 0 group

    expect_status(start({0}), grpc::ALREADY_EXISTS, "Failed to start manual CC: Another CC task is running.");
    EXPECT_TRUE(logged_error("Failed to start manual CC: Another CC task is running."));

    ASSERT_TRUE(stop().ok());
    // A stopped task keeps its entry in the map and only its running flag drops, so a present
    // entry does not mean a check is in progress.
    EXPECT_FALSE(describe().cur_tasks().at(0).running());
    expect_status(stop(), grpc::NOT_FOUND, "Failed to stop current CC: No running CC task.");
    EXPECT_TRUE(logged_error("Failed to stop current CC: No running CC task."));
}

TEST_F(CCHandlersTest, ManualTaskRefusals) {
    // Group 1 is RAID 0, so naming it alone leaves nothing to check.
    expect_status(start({1}), grpc::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC.");
    EXPECT_TRUE(logged_error("Failed to start manual CC: No suitable DGs for CC."));

    {
        // The state is changed under the lock because the server's handlers share it, and the
        // inner block releases the lock before the next request is sent.
        std::lock_guard lock(service->state_lock.plain());
        QorinDriveGroup& dg = *service->dgs.at(2);
        // Both obstacles are set together to fix their order: the transform job is reported first,
        // and the copyback job shows only once this flag is cleared.
        dg.flags |= qrapi::DGF_NEED_TRANSFORM;
        dg.copyback.running = true;
    }
    // Group 2 is selected by name, and by an empty selection while it is not excluded.
    for (const std::vector<uint32_t>& ids : {std::vector<uint32_t>{2}, std::vector<uint32_t>{}}) {
        expect_status(start(ids), grpc::FAILED_PRECONDITION, "Failed to start manual CC: Has transform job.");
    }
    {
        std::lock_guard lock(service->state_lock.plain());
        service->dgs.at(2)->flags &= ~static_cast<uint32_t>(qrapi::DGF_NEED_TRANSFORM);
    }
    expect_status(start({2}), grpc::FAILED_PRECONDITION, "Failed to start manual CC: Has copyback job.");
    EXPECT_TRUE(logged_error("Failed to start manual CC: Has copyback job."));
    {
        std::lock_guard lock(service->state_lock.plain());
        service->dgs.at(2)->copyback.running = false;
    }
    // None of the refused starts may leave a task entry behind.
    EXPECT_TRUE(describe().cur_tasks().empty());

    {
        std::lock_guard lock(service->state_lock.plain());
        // Every controller goes offline, since the refusal is expected only when none is online.
        for (auto& [id, c] : service->ctlrs) c->state = qrapi::CTS_OFFLINE;
    }
    log.clear();
    expect_status(start({}), grpc::UNAVAILABLE, "There is no available online controller");
    EXPECT_TRUE(logged_error("CCStartManualTask: There is no available online controller"));
    // The controller test comes before the policy's.
    expect_status(start({}, 99), grpc::UNAVAILABLE, "There is no available online controller");
}

TEST_F(CCHandlersTest, EveryRequestNeedsTheInitialisedService) {
    service->initialized = false;
    qrapi::Void v;
    qrapi::CCDescribeReply d;
    // All six requests are sent while this list is being built, with the flag still false; the
    // loop afterwards only inspects the collected answers and the log.
    const std::vector<std::pair<std::string, grpc::Status>> answers = {
        {"CCSetScheduleMode", set_mode(qrapi::CCS_OFF, 0)},
        {"CCSetPolicy", set_policy(qrapi::CCP_AUTO_FIX)},
        {"CCSetExcludedDGs", set_excluded({})},
        {"CCStartManualTask", start({})},
        {"CCStopCurrentTask", stop()},
        {"CCDescribe", call(&Public::CCDescribe, v, &d)},
    };
    for (const auto& [rpc, st] : answers) {
        SCOPED_TRACE(rpc);
        expect_status(st, grpc::UNAVAILABLE, "Service not activated");
        EXPECT_TRUE(logged_error(rpc + ": Service not activated"));
    }
    // The checks above are non-fatal, so this line is reached even when one of them fails.
    service->initialized = true;
}

TEST_F(CCHandlersTest, SettingsSurviveARestart) {
    ASSERT_TRUE(set_mode(qrapi::CCS_WEEKLY, 7200).ok());
    ASSERT_TRUE(set_policy(qrapi::CCP_AUTO_FIX).ok());
    ASSERT_TRUE(set_excluded({2, 0}).ok());

    // The service object is replaced here, so the values read below must come from what was
    // stored, not from memory.
    restart_service();
    service->initialized = true;
    qrapi::Void req;
    qrapi::CCDescribeReply d;
    // The handler is called directly on the new service, without the server and with no context.
    ASSERT_TRUE(service->CCDescribe(nullptr, &req, &d).ok());
    service->initialized = false;
    EXPECT_EQ(d.schedule_mode(), qrapi::CCS_WEEKLY);
    EXPECT_EQ(d.schedule_base_epoch(), 7200);
    EXPECT_EQ(d.cc_policy(), qrapi::CCP_AUTO_FIX);
    // The list was sent as {2, 0} and comes back ascending after the restart too.
    EXPECT_EQ(std::vector<uint32_t>(d.excluded_dgs().begin(), d.excluded_dgs().end()), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
