// The worker on the service fixture: which steps a pass runs for its number, the early commit, the
// event-log trim, the MD checks, and the loop around the passes stepped one sleep at a time.
#include "tests/support/service_fixture.h"

#include "server/config/event_types.h"
#include "server/config/qorin_event_db.h"
#include "server/config/member_losses.h"
#include "server/config/metadata_layout.h"
#include "server/md/qorin_md_drive.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_internal_io.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/domain/enum_conversions.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_daemon_process.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/support/fake_clock.h"
#include "tests/support/logged_events.h"
#include "tests/support/stored_config.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using Pass = QorinService::WorkerPassEnd;

const std::string COMMIT_LINE = "-------- Commit flow start (Automatically) --------";

// While alive, sleeps wait for the test (FakeClock's held sleeps); the fixture's clock comes back after.
class HeldSleeps {
public:
    explicit HeldSleeps(QorinClock& back) : back(back) {
        fake.emplace();
        fake->hold_sleeps();
    }
    ~HeldSleeps() {
        fake.reset();
        qorin_set_clock(&back);
    }
    FakeClock& operator*() { return *fake; }
    FakeClock* operator->() { return &*fake; }

private:
    QorinClock& back;
    std::optional<FakeClock> fake;
};

class WorkerTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Every 8th pass reads the cluster store: by default it holds no MD groups.
        pcs.answer("resource", R"({"primitives":[]})");
    }
    void TearDown() override {
        // A failed test may leave the worker running: it must be joined before the service goes.
        if (service && service->worker.joinable()) {
            service->worker_running = false;
            if (held) (*held)->release_all();
            service->worker.join();
        }
        held.reset();
        ServiceTest::TearDown();
    }

    Pass pass(uint64_t number) {
        service->pass_count = number;
        return service->worker_pass();
    }
    // The drive kind's record of calls (MemoryDrive's own `calls` counts its I/O).
    static std::vector<std::string>& recorded(const std::shared_ptr<MemoryDrive>& pd) { return pd->TestDrive::calls; }
    static int count(const std::shared_ptr<MemoryDrive>& pd, const std::string& call) {
        return static_cast<int>(std::count(recorded(pd).begin(), recorded(pd).end(), call));
    }
    int status_fetches(int ctlr) {
        int n = 0;
        for (const auto& call : core(ctlr).calls()) n += call.rpc == "GdevStatusFetch";
        return n;
    }
    // A drive under a record of the given id, as start-up builds it from the configuration.
    std::shared_ptr<MemoryDrive> drive_with_id(int id, const std::string& guid) {
        config->create_pd_conf(id, 7000 + static_cast<uint64_t>(id), guid, qrapi::PDT_NVME_PCI, 0, 0, 20000);
        auto pd = std::make_shared<MemoryDrive>(nullptr, config->get_pd_conf(id));
        pd->state = qrapi::PDS_UNCONFIGURED_GOOD;
        service->pds[guid] = pd;
        return pd;
    }
    void write(const std::string& abs, const std::string& content) {
        const std::filesystem::path path(machine.root + abs);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    void symlink(const std::string& target_abs, const std::string& abs) {
        const std::filesystem::path link(abs);
        std::filesystem::create_directories(machine.root + link.parent_path().string());
        std::filesystem::remove(machine.root + abs);
        std::filesystem::create_symlink(std::filesystem::path(target_abs).lexically_relative(link.parent_path()),
                                        machine.root + abs);
    }

    FixtureFakeCommand pcs{machine.root + "/fake/pcs", "pcs"};
    std::optional<HeldSleeps> held;
};

// The periodic steps follow the pass number alone: pass 0 runs them all, drive reservations every
// 8th pass, SMART and the controllers' status every 32nd.
TEST_F(WorkerTest, PeriodicStepsFollowThePassNumber) {
    load_controllers();
    commit();
    auto drives = add_drives(2);
    struct Case {
        uint64_t pass;
        int resv;
        int smart;
        int status;
    };
    for (const Case& c : {Case{0, 1, 1, 1}, Case{8, 1, 0, 0}, Case{32, 1, 1, 1}, Case{5, 0, 0, 0}, Case{40, 1, 0, 0}}) {
        SCOPED_TRACE(c.pass);
        for (auto& pd : drives) recorded(pd).clear();
        clear_calls();
        EXPECT_EQ(pass(c.pass), Pass::DONE);
        EXPECT_EQ(service->pass_count, c.pass) << "only the loop advances the number";
        for (auto& pd : drives) {
            EXPECT_EQ(count(pd, "check_resv_status"), c.resv);
            EXPECT_EQ(count(pd, "check_smart_status"), c.smart);
        }
        EXPECT_EQ(status_fetches(0), c.status);
        EXPECT_EQ(status_fetches(1), c.status);
    }
}

// A change found by the core sync or by one of the early checks commits at once; the checks after
// the first that found one, and the rest of the pass, wait for the repeated pass.
TEST_F(WorkerTest, AnEarlyChangeCommitsAtOnceAndTheSamePassRunsAgain) {
    load_controllers();
    commit();
    auto drives = add_drives(1);
    auto& pd = drives[0];
    struct Case {
        const char* what;
        std::function<void()> change;
        int resv_calls;  // in the early pass
    };
    const Case cases[] = {
        {"a queued device event", [&] { service->queue_pd_removed("nqn.test:nowhere"); }, 0},
        {"a drive whose reservation was taken", [&] { pd->resv_result = 1; }, 1},
        // Last: the controller stays kicked out.
        {"a controller kicked out by the core sync", [&] { page->kern_error[0] = 1; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        recorded(pd).clear();
        log.clear();
        EXPECT_EQ(pass(8), Pass::COMMITTED_EARLY);
        EXPECT_EQ(count(pd, "check_resv_status"), c.resv_calls);
        EXPECT_EQ(count_lines(COMMIT_LINE), 1u);
        pd->resv_result = 0;
        recorded(pd).clear();
        EXPECT_EQ(service->worker_pass(), Pass::DONE);
        EXPECT_EQ(service->pass_count, 8u);
        EXPECT_EQ(count(pd, "check_resv_status"), 1);
    }
    EXPECT_EQ(service->ctlrs.at(0)->state, qrapi::CTS_MISSING) << "the early commit applied the kick-out";
    EXPECT_EQ(service->ctlrs.at(1)->state, qrapi::CTS_ONLINE);
}

// Every 8th pass trims the event log to its newest 1,000 events (by epoch); at 1,000 or on other
// passes it is left alone.
TEST_F(WorkerTest, TheEventLogIsTrimmedToTheNewestThousandOnEighthPasses) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((machine.root + QORIN_EVENTDB_PATH).c_str(), &db), SQLITE_OK);
    struct Case {
        int stored;
        uint64_t pass;
        int kept;
    };
    for (const Case& c : {Case{1001, 9, 1001}, Case{1000, 8, 1000}, Case{1001, 8, 1000}}) {
        SCOPED_TRACE(std::to_string(c.stored) + " events, pass " + std::to_string(c.pass));
        ASSERT_EQ(service->event_db->purge(0, 0), 0);
        // Inserted newest first, so that the oldest by epoch is not the one of the lowest id.
        std::string sql = "BEGIN;";
        for (int i = c.stored - 1; i >= 0; --i)
            sql += "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
                   std::to_string(1700000000 + i) + ", 10, 0, 10007, '{}');";
        ASSERT_EQ(sqlite3_exec(db, (sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(pass(c.pass), Pass::DONE);
        std::vector<QorinEvent> rows;
        ASSERT_EQ(service->event_db->list_events(0, ~0ull, qrapi::EVS_ALL, {}, rows), 0);
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.kept));
        uint64_t oldest = ~0ull;
        for (const auto& row : rows) oldest = std::min(oldest, row.epoch);
        EXPECT_EQ(oldest, 1700000000u + static_cast<uint64_t>(c.stored - c.kept));
    }
    sqlite3_close(db);
}

// Drives that another node records as its MD members leave this node: a system drive (id 31) goes
// with its record and its hotspare registration; an MD member id (32) and a member of one of our
// groups stay. A store that does not answer JSON ends the check and the pass goes on.
TEST_F(WorkerTest, DrivesTakenIntoAnotherNodesMDGroupsLeave) {
    load_controllers();
    commit();
    auto members = add_drives(2);
    auto dg = create_group(qrapi::DGM_RAID1, members, 0);
    ASSERT_TRUE(dg);
    commit();
    auto spare = drive_with_id(31, "nqn.test:spare31");
    auto md_member = drive_with_id(32, "nqn.test:md32");
    service->hotspare_mgr->set_hotspare(spare, {-1});
    commit();

    pcs.answer("resource", "this is not JSON");
    log.clear();
    EXPECT_EQ(pass(0), Pass::DONE);
    EXPECT_TRUE(log.contains("Failed to get MD DG's slaves from pcs config"));
    EXPECT_EQ(service->pds.size(), 4u);

    const nlohmann::json md_dgs = {{"uuid-a", {"nqn.test:spare31", members[0]->guid}},
                                   {"uuid-b", {"nqn.test:md32", "nqn.test:elsewhere"}}};
    const nlohmann::json doc = {
        {"primitives",
         {{{"id", "qorin-kv"},
           {"meta_attributes", {{{"nvpairs", {{{"name", "md_dgs"}, {"value", md_dgs.dump()}}}}}}}}}}};
    pcs.answer("resource", doc.dump());
    log.clear();
    EXPECT_EQ(pass(0), Pass::DONE);
    EXPECT_EQ(service->pds.count("nqn.test:spare31"), 0u);
    std::string guid;
    EXPECT_EQ(config->pd_get_guid_by_id(31, guid), -2);
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare("nqn.test:spare31"));
    EXPECT_TRUE(log.contains("Found PD" + spare->pdid_str + " is spared to MD on the other node, start delete it"));

    EXPECT_EQ(service->pds.count("nqn.test:md32"), 1u);
    EXPECT_EQ(service->pds.count(members[0]->guid), 1u);
    EXPECT_TRUE(log.contains("PD" + members[0]->pdid_str + " is spared to MD on the other node but used by DG" +
                             std::to_string(dg->dg_id) + ", keep it"));
    EXPECT_EQ(config->pd_get_guid_by_id(members[0]->pd_id, guid), 0);
    EXPECT_TRUE(dg->active_on_ctlr(0));
}

// The boot-drive mirror: a state change is logged once, as drive and group events, and stored; a
// member's change alone is stored too, so that the next passes log nothing more.
TEST_F(WorkerTest, TheBootMirrorsChangesAreLoggedOnceAndStored) {
    const std::string nqn = "nqn.2014-08.org.example:boot0";
    const std::string wwid = "naa.5000c500a1b2c3d4";
    write("/sys/block/nvme0n1/device/subsysnqn", nqn + "\n");
    write("/sys/block/sda/device/wwid", wwid + "\n");
    const std::string uuids[] = {"11111111:22222222:33333333:44444444", "55555555:66666666:77777777:88888888"};
    auto member = [&](const std::string& array, int slot, const std::string& part, const std::string& state) {
        const std::string dev = "/sys/devices/virtual/block/" + array + "/md/dev-" + part;
        write(dev + "/state", state + "\n");
        write(dev + "/recovery_start", "none\n");
        symlink(dev, "/sys/devices/virtual/block/" + array + "/md/rd" + std::to_string(slot));
    };
    for (int vd = 0; vd < 2; ++vd) {
        const std::string array = vd == 0 ? "md126" : "md127";
        const std::string md = "/sys/devices/virtual/block/" + array + "/md/";
        write(md + "array_state", "clean\n");
        write(md + "degraded", "0\n");
        write(md + "sync_completed", "none\n");
        write("/sys/devices/virtual/block/" + array + "/size", "2\n");
        write("/dev/" + array, "");
        symlink("/dev/" + array, "/dev/disk/by-id/md-uuid-" + uuids[vd]);
        member(array, 0, "nvme0n1p" + std::to_string(vd + 1), "in_sync");
        member(array, 1, "sda" + std::to_string(vd + 1), "in_sync");
    }

    service->md_drive = std::make_shared<QorinMDDrive>();
    QorinMDDrive& md = *service->md_drive;
    qrapi::MDDriveGroup& group = md.dg_map[QORIN_MD_DG_START];
    group.set_id(QORIN_MD_DG_START);
    group.set_state(qrapi::DGS_OPTIMAL);
    for (int vd = 0; vd < 2; ++vd) {
        qrapi::MDVirtualDrive& record = (*group.mutable_vds())[vd];
        record.set_id(vd);
        record.set_dg_id(QORIN_MD_DG_START);
        record.set_md_uuid(uuids[vd]);
    }
    for (int id : QORIN_MD_BOOT_PD_IDS) {
        qrapi::MDPhysicalDrive& pd = md.pd_map[static_cast<uint32_t>(id)];
        pd.set_id(id);
        pd.set_guid(id == 32 ? nqn : wwid);
        pd.set_state(qrapi::PDS_ONLINE);
        (*group.mutable_pds())[id] = pd.guid();
    }
    md.member_count = 2;
    md.persist();
    commit();
    new_event_codes();

    using Keys = std::map<std::string, std::string>;
    auto stored_pd = [&](uint32_t id) { return config->stored().mdconfig().pd_map().at(id).state(); };
    auto stored_dg = [&] { return config->stored().mdconfig().dg_map().at(QORIN_MD_DG_START).state(); };

    EXPECT_EQ(pass(1), Pass::DONE);
    EXPECT_EQ(logged_events(events_from), std::vector<LoggedEvent>{}) << "nothing changed";

    member("md126", 1, "sda1", "faulty");
    EXPECT_EQ(pass(2), Pass::DONE);
    EXPECT_EQ(logged_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_PD_STATE_FAILED, Keys{{"pd_id", "33"}, {"st_old", "online"}}},
                                        {TQ_RAID_DG_STATE_DEGRADED, Keys{{"dg_id", "8"}, {"st_old", "optimal"}}}}));
    new_event_codes();
    EXPECT_EQ(stored_pd(33), qrapi::PDS_FAILED);
    EXPECT_EQ(stored_dg(), qrapi::DGS_DEGRADED);
    EXPECT_FALSE(config->changed) << "the pass's commit wrote it";
    EXPECT_EQ(pass(3), Pass::DONE);
    EXPECT_EQ(logged_events(events_from), std::vector<LoggedEvent>{});

    // The drive goes missing while the group stays degraded: one drive event, stored, then quiet.
    std::filesystem::remove_all(machine.root + "/sys/block/sda");
    EXPECT_EQ(pass(4), Pass::DONE);
    EXPECT_EQ(logged_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_PD_STATE_MISSING, Keys{{"pd_id", "33"}, {"st_old", "failed"}}}}));
    new_event_codes();
    EXPECT_EQ(stored_pd(33), qrapi::PDS_MISSING);
    EXPECT_EQ(stored_dg(), qrapi::DGS_DEGRADED);
    for (uint64_t n : {5, 6}) {
        EXPECT_EQ(pass(n), Pass::DONE);
        EXPECT_EQ(logged_events(events_from), std::vector<LoggedEvent>{});
    }
}

// The loop, one held sleep at a time: a busy mutex only advances the pass number; an early commit
// repeats the pass at once, without a sleep; clearing `worker_running` during a sleep ends the
// thread after it, without another pass.
TEST_F(WorkerTest, TheLoopSleepsBetweenPassesAndStopsAfterItsSleep) {
    held.emplace(clock);
    {
        std::lock_guard<std::mutex> busy(service->state_lock.plain());
        service->start_worker();
        for (size_t n = 1; n <= 3; ++n) {
            (*held)->wait_sleeps(n);
            EXPECT_EQ(service->pass_count, n - 1);
            (*held)->release_sleeps();
        }
        (*held)->wait_sleeps(4);
        service->worker_running = false;
        (*held)->release_sleeps();
        service->worker.join();
    }
    EXPECT_EQ(service->pass_count, 4u);
    EXPECT_EQ(count_lines(COMMIT_LINE), 0u) << "no pass got the mutex";
    EXPECT_EQ(count_lines("Worker thread: started"), 1u);

    log.clear();
    service->pass_count = 0;
    service->queue_pd_removed("nqn.test:nowhere");
    service->start_worker();
    (*held)->wait_sleeps(5);
    EXPECT_EQ(count_lines(COMMIT_LINE), 2u) << "the early commit and the repeated pass, then the sleep";
    EXPECT_EQ(service->pass_count, 0u);
    service->worker_running = false;
    (*held)->release_sleeps();
    service->worker.join();
    EXPECT_EQ(service->pass_count, 1u);
    EXPECT_EQ(count_lines(COMMIT_LINE), 2u) << "no pass after the sleep";
    for (auto d : (*held)->sleeps()) EXPECT_EQ(d, std::chrono::seconds(1));
}

// Member `i` of group 0, taken under the service mutex.
std::shared_ptr<QorinPhysicalDrive> group_member(QorinService& service, size_t i) {
    std::lock_guard<std::mutex> plain(service.state_lock.plain());
    return service.dgs.at(0)->members.at(i);
}

// Whether report `seq` of instance `inst` is confirmed within `limit` (a guard: the tests expect it
// within milliseconds, or not at all).
bool confirmed_within(SharedIPC* page, int inst, int32_t seq, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (qorin_ipc_pd_fail_ack(page, inst) != seq && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return qorin_ipc_pd_fail_ack(page, inst) == seq;
}

// The persisted flags of the drive `guid` in `conf`; 0 when it has no record.
uint32_t stored_flags(const qrapi::QorinConfig& conf, const std::string& guid) {
    for (const auto& [key, rec] : conf.pd_map_v3())
        if (rec.guid() == guid) return rec.flags();
    return 0;
}

// The engine's report of a member failure is taken up within milliseconds, beside the worker's
// one-second passes: the member is failed, the configuration written, and only then the report's
// number confirmed, which releases the engine's held writes.
using WorkerFourDrivesTest = ServiceDrivesTest<4>;
using WorkerFiveDrivesTest = ServiceDrivesTest<5>;
QORIN_TEST_DISK("WorkerFourDrivesTest.*", 4 * SERVICE_DRIVE_BYTES);
QORIN_TEST_DISK("WorkerFiveDrivesTest.*", 5 * SERVICE_DRIVE_BYTES);

TEST_F(WorkerFourDrivesTest, AnEngineReportIsMadeDurableBeforeItIsConfirmed) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    int inst = -1;
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        inst = service->dgs.at(0)->members.at(1)->instance;
    }
    ASSERT_GE(inst, 0);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_FAILED);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq);
    // Guards a hang only: a watcher polls every few milliseconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (qorin_ipc_pd_fail_ack(page, inst) != seq && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(qorin_ipc_pd_fail_ack(page, inst), seq);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    const auto& pd = service->dgs.at(0)->members.at(1);
    EXPECT_EQ(pd->state, qrapi::PDS_FAILED);
    EXPECT_TRUE(pd->flags & qrapi::PDF_ERROR);
    EXPECT_FALSE(config->changed) << "written before the confirmation";
    for (const auto& [key, rec] : config->stored().pd_map_v3()) {
        if (rec.guid() == pd->guid) {
            EXPECT_TRUE(rec.flags() & qrapi::PDF_ERROR);
        }
    }
}

// A member reported gone or failed is confirmed only by the write that records it missed writes:
// where the group's ONLINE members left keep every block it is marked for a rebuild, stored, and
// confirmed (also when its removal was handled before the report came); where they do not (beside
// a rebuilding member, which is no in-sync copy), it keeps its records, nothing is confirmed, and
// the group goes offline, so that the member comes back as it was: a gone one as it is found
// again, a failed one (stored as failed, not to be rebuilt) by the operator's plain good, which
// brings the group back to its rebuild (a RAID 1 written without a journal resyncs beside it; a
// RAID 5's rebuild starts over, making every stripe whole).
struct LossReportCase {
    const char* name;
    int32_t word;  // the engine's report
    qrapi::DriveGroupMode mode;
    int members;
    int rebuilding;  // member index, -1: none
    size_t removed;
    bool removed_first;  // the daemon set the drive missing before the engine's report came
    bool confirmed;
    qrapi::DriveGroupState dg_state;
    qrapi::DriveGroupState after_good = qrapi::DGS_UNKNOWN;  // UNKNOWN: not marked
};

class WorkerLossReportTest : public ServiceDrivesTest<4>, public testing::WithParamInterface<LossReportCase> {};
QORIN_TEST_DISK("*/WorkerLossReportTest.*", 4 * SERVICE_DRIVE_BYTES);

TEST_P(WorkerLossReportTest, ALostMemberIsConfirmedOnlyOnceItsMissedWritesAreRecorded) {
    const LossReportCase& c = GetParam();
    const bool failed = c.word == qrapi::PDS_FAILED;
    ASSERT_EQ(store_group(c.mode, c.members, 1), 0);
    ASSERT_EQ(initialize(), 0);
    if (c.rebuilding >= 0) {
        std::unique_lock<StateLock> lock(service->state_lock);
        auto& dg = *service->dgs.at(0);
        dg.members.at(static_cast<size_t>(c.rebuilding))->mark_degrade();
        dg.request_revalidate();
    }
    std::shared_ptr<QorinPhysicalDrive> pd;
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        const auto& dg = *service->dgs.at(0);
        if (c.rebuilding >= 0) {
            ASSERT_EQ(dg.members.at(static_cast<size_t>(c.rebuilding))->state, qrapi::PDS_REBUILD);
            ASSERT_EQ(dg.state, qrapi::DGS_RECOVERY);
        }
        pd = dg.members.at(c.removed);
        if (c.removed_first) pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
    const int inst = pd->instance >= 0 ? pd->instance : pd->prev_instance;
    ASSERT_GE(inst, 0);
    const uint32_t flags_before = pd->flags;
    qorin_ipc_report_pd_state(page, inst, c.word);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    // The word is cleared by the commit that took the report. Guards a hang only.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((qorin_ipc_pd_state(page, inst) != 0 || (c.confirmed && qorin_ipc_pd_fail_ack(page, inst) != seq)) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(qorin_ipc_pd_state(page, inst), 0);
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(qorin_ipc_pd_fail_ack(page, inst) == seq, c.confirmed);
        EXPECT_EQ(pd->state, failed ? qrapi::PDS_FAILED : qrapi::PDS_MISSING);
        if (c.confirmed)
            EXPECT_TRUE(pd->flags & qrapi::PDF_DEGRADED);
        else
            EXPECT_EQ(pd->flags, flags_before | (failed ? qrapi::PDF_ERROR : 0)) << "its records stay as they were";
        EXPECT_EQ(stored_flags(config->stored(), pd->guid), pd->flags) << "as stored";
        EXPECT_EQ(service->dgs.at(0)->state, c.dg_state);
    }
    if (c.after_good == qrapi::DGS_UNKNOWN) return;
    qrapi::PhysicalDriveEditRequest good;
    good.set_pd_id(pd->pd_id);
    good.set_attr("marker");
    good.set_val("good");
    qrapi::PhysicalDriveEditReply rep;
    ASSERT_TRUE(service->PhysicalDriveEdit(nullptr, &good, &rep).ok());
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
    EXPECT_EQ(pd->flags, flags_before);
    EXPECT_EQ(stored_flags(config->stored(), pd->guid), flags_before);
    EXPECT_EQ(service->dgs.at(0)->state, c.after_good);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, WorkerLossReportTest,
    testing::Values(
        LossReportCase{"raid5_bears_it", qrapi::PDS_MISSING, qrapi::DGM_RAID5, 4, -1, 1, false, true,
                       qrapi::DGS_DEGRADED},
        LossReportCase{"raid5_set_missing_first", qrapi::PDS_MISSING, qrapi::DGM_RAID5, 4, -1, 1, true, true,
                       qrapi::DGS_DEGRADED},
        LossReportCase{"raid1_source_of_a_rebuild", qrapi::PDS_MISSING, qrapi::DGM_RAID1, 2, 1, 0, false, false,
                       qrapi::DGS_OFFLINE},
        LossReportCase{"raid5_beside_a_rebuild", qrapi::PDS_MISSING, qrapi::DGM_RAID5, 4, 3, 0, false, false,
                       qrapi::DGS_OFFLINE},
        LossReportCase{"raid5_failed_bears_it", qrapi::PDS_FAILED, qrapi::DGM_RAID5, 4, -1, 1, false, true,
                       qrapi::DGS_DEGRADED},
        LossReportCase{"raid6_failed_beside_a_rebuild", qrapi::PDS_FAILED, qrapi::DGM_RAID6, 4, 3, 0, false, true,
                       qrapi::DGS_RECOVERY},
        LossReportCase{"raid1_failed_source_of_a_rebuild", qrapi::PDS_FAILED, qrapi::DGM_RAID1, 2, 1, 0, false,
                       false, qrapi::DGS_OFFLINE, qrapi::DGS_RESYNC},
        LossReportCase{"raid5_failed_beside_a_rebuild", qrapi::PDS_FAILED, qrapi::DGM_RAID5, 4, 3, 0, false, false,
                       qrapi::DGS_OFFLINE, qrapi::DGS_RECOVERY}),
    [](const testing::TestParamInfo<LossReportCase>& i) { return std::string(i.param.name); });

// A member that fails a write of the daemon's own (its configuration copy) is failed as by the
// engine's word and judged by the same rule before the commit goes on: rebuilt where its group does
// without it, kept (failed, group offline) beside a rebuilding member. The engine's report of the
// same member that follows is judged again, and confirmed only where the group does without it.
struct OwnWriteCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    int rebuilding;  // member index, -1: none
    bool rebuilt;
    qrapi::DriveGroupState dg_state;
};

class WorkerOwnWriteFailureTest : public ServiceDrivesTest<4>, public testing::WithParamInterface<OwnWriteCase> {};
QORIN_TEST_DISK("*/WorkerOwnWriteFailureTest.*", 4 * SERVICE_DRIVE_BYTES);

TEST_P(WorkerOwnWriteFailureTest, AMemberFailedByTheDaemonsOwnWriteIsJudgedByItsGroup) {
    const OwnWriteCase& c = GetParam();
    ASSERT_EQ(store_group(c.mode, c.members, 1), 0);
    ASSERT_EQ(initialize(), 0);
    std::shared_ptr<QorinPhysicalDrive> pd;
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        auto& dg = *service->dgs.at(0);
        if (c.rebuilding >= 0) {
            dg.members.at(static_cast<size_t>(c.rebuilding))->mark_degrade();
            dg.request_revalidate();
        }
        pd = dg.members.at(0);
    }
    const uint32_t flags_before = pd->flags;
    machine.drives->drive(0).faults().fail_always(0x01, 0x4280);  // every write: write fault, DNR
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;  // the commit writes the configuration copies
    }
    machine.drives->drive(0).faults().fail_always(0x01, 0);
    const uint32_t rebuilt = qrapi::PDF_DEGRADED | qrapi::PDF_WIPE_JOURNAL;
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(pd->state, qrapi::PDS_FAILED);
        EXPECT_EQ(pd->flags, flags_before | qrapi::PDF_ERROR | (c.rebuilt ? rebuilt : 0));
        EXPECT_EQ(stored_flags(config->stored(), pd->guid), pd->flags) << "as stored";
        EXPECT_EQ(service->dgs.at(0)->state, c.dg_state);
    }

    // The engine's own report of the member follows: it is confirmed (the engine then acknowledges
    // writes without the member) only where the group does without it; a member kept in sync must
    // miss no acknowledged write.
    const int inst = pd->instance;
    ASSERT_GE(inst, 0);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_FAILED);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;  // a later write, which would carry a confirmation
    }
    // The word is cleared by the commit that took the report. Guards a hang only.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((qorin_ipc_pd_state(page, inst) != 0 || (c.rebuilt && qorin_ipc_pd_fail_ack(page, inst) != seq)) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(qorin_ipc_pd_state(page, inst), 0);
    EXPECT_EQ(qorin_ipc_pd_fail_ack(page, inst) == seq, c.rebuilt);
    EXPECT_EQ(pd->flags, flags_before | qrapi::PDF_ERROR | (c.rebuilt ? rebuilt : 0)) << "judged as before";
    EXPECT_EQ(stored_flags(config->stored(), pd->guid), pd->flags) << "as stored";
    EXPECT_EQ(service->dgs.at(0)->state, c.dg_state);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, WorkerOwnWriteFailureTest,
    testing::Values(OwnWriteCase{"raid5_bears_it", qrapi::DGM_RAID5, 4, -1, true, qrapi::DGS_DEGRADED},
                    OwnWriteCase{"raid1_source_of_a_rebuild", qrapi::DGM_RAID1, 2, 1, false, qrapi::DGS_OFFLINE}),
    [](const testing::TestParamInfo<OwnWriteCase>& i) { return std::string(i.param.name); });

// A copyback destination reported gone is no member: its report is taken up with the members' (and
// confirmed), and nothing of it stays with the drive. Put back and made a member of another group,
// it is not counted lost when a member of that group goes: that member is marked for a rebuild and
// its report confirmed, the destination left in sync.
TEST_F(WorkerFiveDrivesTest, AGoneCopybackDestinationCarriesNoReportIntoItsNextGroup) {
    store_drives(5);
    ASSERT_EQ(initialize(), 0);
    std::vector<std::shared_ptr<QorinPhysicalDrive>> pd;
    int mirror = -1;
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        for (size_t i = 0; i < 5; ++i) pd.push_back(service->pds.at(machine.drives->drive(i).nqn()));
        mirror = add_group(qrapi::DGM_RAID1, {pd[0]->conf_view(), pd[1]->conf_view()});
        ASSERT_GE(mirror, 0);
    }
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        ASSERT_EQ(service->dgs.at(mirror)->set_copyback(pd[2], pd[0], false), 0);
    }
    const int dst_inst = pd[2]->instance;
    ASSERT_GE(dst_inst, 0);
    qorin_ipc_report_pd_state(page, dst_inst, qrapi::PDS_MISSING);
    EXPECT_TRUE(confirmed_within(page, dst_inst, qorin_ipc_pd_fail_seq(page, dst_inst), std::chrono::seconds(15)));

    int raid5 = -1;
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        ASSERT_EQ(pd[2]->state, qrapi::PDS_MISSING);
        EXPECT_FALSE(service->dgs.at(mirror)->copyback.running) << "the copy ended with its destination";
        pd[2]->hot_plugged();
        ASSERT_EQ(pd[2]->state, qrapi::PDS_UNCONFIGURED_GOOD);
        raid5 = add_group(qrapi::DGM_RAID5, {pd[2]->conf_view(), pd[3]->conf_view(), pd[4]->conf_view()});
        ASSERT_GE(raid5, 0);
    }
    const int inst = pd[3]->instance;
    ASSERT_GE(inst, 0);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    EXPECT_TRUE(confirmed_within(page, inst, qorin_ipc_pd_fail_seq(page, inst), std::chrono::seconds(15)))
        << "the member's report was dropped as if the group had lost two";
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_TRUE(pd[3]->flags & qrapi::PDF_DEGRADED);
    EXPECT_FALSE(pd[2]->flags & qrapi::PDF_DEGRADED) << "an in-sync member marked for a rebuild";
    EXPECT_EQ(service->dgs.at(raid5)->state, qrapi::DGS_DEGRADED);
}

// A report is confirmed as soon as its record is durable, also while a commit's pause of another
// controller waits for that core's drain (a slow member may hold it for its time-out): otherwise
// the confirmation would wait past the engine's bound, and a group that bears the failure would
// answer its writes with an error.
TEST_F(WorkerFourDrivesTest, AReportIsConfirmedWhileACommitWaitsForAnotherCoresDrain) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto pd = group_member(*service, 1);
    const int inst = pd->instance;
    ASSERT_GE(inst, 0);
    clear_calls();
    core(1).hold("LauncherPause");
    std::thread committer([&] {
        std::unique_lock<StateLock> lock(service->state_lock);
        service->ctlrs.at(1)->update_pending = true;
    });
    ASSERT_TRUE(core(1).wait_calls("LauncherPause", 1));
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    // The engine gives up on a held write 20 s after the failure.
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15))) << "confirmed while the drain goes on";
    EXPECT_TRUE(stored_flags(config->stored(), pd->guid) & qrapi::PDF_DEGRADED) << "the confirmation follows the record";
    core(1).release("LauncherPause");
    committer.join();
}

// A member reported gone while the configuration file cannot be written: the failed write records
// nothing, so no later write, with or without anything new to write, confirms the report; the daemon
// is told to stop. Once the file can be written again, the next write records the member's loss and
// confirms it.
TEST_F(WorkerFourDrivesTest, AReportIsNotConfirmedByWritesAfterAFailedFileWrite) {
    std::atomic<int> stops{0};
    qorin_set_stop_service_hook([&] { ++stops; });
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto pd = group_member(*service, 1);
    const int inst = pd->instance;
    ASSERT_GE(inst, 0);
    const std::string etc = machine.root + "/etc";
    std::filesystem::rename(etc, etc + ".away");
    std::ofstream(etc) << "not a directory";

    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    // Guards a hang only: the watcher takes the report within milliseconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stops.load() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(stops.load(), 3) << "the writes after the report kept failing";
    // Worker passes commit meanwhile: none may confirm what the file does not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq) << "confirmed, while the file holds the member in sync";

    std::filesystem::remove(etc);
    std::filesystem::rename(etc + ".away", etc);
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(30)));
    qrapi::QorinConfig stored;
    ASSERT_TRUE(read_stored_config(machine.root, &stored));
    EXPECT_TRUE(stored_flags(stored, pd->guid) & qrapi::PDF_DEGRADED) << "the file holds what was confirmed";
    qorin_set_stop_service_hook(nullptr);
}

// Holds the daemon's own writes to one drive (the first `holds` of them), as a hung drive holds the
// module's request (and only the thread that made it), until released; released and gone with the
// scope.
class HeldDriveWrites {
public:
    explicit HeldDriveWrites(int32_t pd_id, int holds = std::numeric_limits<int>::max()) {
        qorin_pd_set_kmod_io_observer([this, pd_id, holds](int32_t id, const qorin_internal_req& req) {
            if (id != pd_id || req.type != QORIN_IIO_WRITE) return 0;
            std::unique_lock<std::mutex> g(mutex);
            if (++arrived <= holds) cond.wait(g, [&] { return !held; });
            return 0;
        });
    }
    ~HeldDriveWrites() {
        release();
        qorin_pd_set_kmod_io_observer({});
    }
    void release() {
        std::lock_guard<std::mutex> g(mutex);
        held = false;
        cond.notify_all();
    }
    int writes_held() {
        std::lock_guard<std::mutex> g(mutex);
        return arrived;
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool held = true;
    int arrived = 0;
};

// A member whose configuration copy hangs holds the confirmation of a report once, for
// COPY_DURABLE_WAIT: its copy goes on alone, and the next report, taken and confirmed by writes that
// leave that drive out, waits for nothing. Once the drive answers it gets the current copy. With the
// copy waited for under the state lock, the second report would wait for the drive.
TEST_F(WorkerFourDrivesTest, ReportsAreConfirmedWhileAnotherMembersCopyHangs) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID6, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    std::vector<std::shared_ptr<QorinPhysicalDrive>> m;
    for (size_t i = 0; i < 4; ++i) m.push_back(group_member(*service, i));
    HeldDriveWrites hung(m[3]->pd_id);

    for (size_t gone : {1u, 2u}) {
        SCOPED_TRACE(gone);
        const int inst = m[gone]->instance;
        ASSERT_GE(inst, 0);
        qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
        const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
        // Well inside the engine's 20-s bound for a held write.
        EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15))) << "confirmed while member 3's copy hangs";
    }
    EXPECT_EQ(hung.writes_held(), 1) << "member 3's first copy hung, and no later write went to it";
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(service->dgs.at(0)->state, qrapi::DGS_DEGRADED);
        for (size_t gone : {1u, 2u})
            EXPECT_TRUE(stored_flags(config->stored(), m[gone]->guid) & qrapi::PDF_DEGRADED) << gone;
    }

    hung.release();
    // The late copy comes back, and a later write gives the drive the current epoch.
    bool current = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!current && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::unique_lock<StateLock> lock(service->state_lock);  // its release commits
        qorin_meta_config_hdr hdr;
        current = m[3]->internal_read_meta_hdr(hdr, 0) == 0 && hdr.epoch == config->stored().config_epoch();
    }
    EXPECT_TRUE(current) << "member 3's copy holds the file's epoch";
}

// Fails the daemon's own writes to one drive with `rc` before they reach the module, as the module
// answers a request it cannot take; counts them. Gone with the scope.
class RefusedDriveWrites {
public:
    RefusedDriveWrites(int32_t pd_id, int rc) {
        qorin_pd_set_kmod_io_observer([this, pd_id, rc](int32_t id, const qorin_internal_req& req) {
            if (id != pd_id || req.type != QORIN_IIO_WRITE) return 0;
            ++refused;
            return rc;
        });
    }
    ~RefusedDriveWrites() { qorin_pd_set_kmod_io_observer({}); }
    std::atomic<int> refused{0};
};

// Waits, under the service mutex the caller holds, until every copy of an earlier write answered;
// false after 30 s (a hang).
bool copies_answered(const QorinConfig& config) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (config.copies_still_out() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return config.copies_still_out() == 0;
}

// The epoch of the configuration copy on `pd`; 0 when it cannot be read.
uint64_t copy_epoch(QorinPhysicalDrive& pd) {
    qorin_meta_config_hdr hdr;
    return pd.internal_read_meta_hdr(hdr, 0) == 0 ? hdr.epoch : 0;
}

// A copy that outlasts its write is settled only on the life of its drive it was written for. Member
// 3's copy hangs; the drive leaves (the module lets go of its number) and comes back before any
// write looks at the copy, which meanwhile answered. What it answered says nothing of the drive that
// came back: that drive stays in its group.
TEST_F(WorkerFourDrivesTest, ALateCopyOfADriveThatLeftSaysNothingOfItsReturn) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID6, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto m3 = group_member(*service, 3);
    HeldDriveWrites hung(m3->pd_id, 1);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;  // its commit's copy to member 3 hangs, and goes on alone
    }
    ASSERT_EQ(hung.writes_held(), 1);
    size_t slot = 0;
    while (machine.drives->drive(slot).nqn() != m3->guid) ++slot;
    machine.drives->remove_drive(slot);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        m3->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
    {
        // Held across the copy's end and the drive's return, so that no write settles between them.
        std::unique_lock<StateLock> lock(service->state_lock);
        hung.release();
        ASSERT_TRUE(copies_answered(*config));
        ASSERT_TRUE(machine.drives->insert_drive(slot));
        machine.drives->settle();
        // As the device events come: the subsystem back, then its drive node under the module.
        service->queue_nvme_subsys_added(m3->guid);
        service->queue_pd_added(m3->guid, false);
        service->process_pd_change_event();
        ASSERT_TRUE(ExistedPDState(m3->state));
    }  // the release's commit settles the late copy
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_TRUE(ExistedPDState(m3->state)) << PDStateToString(m3->state, false);
    EXPECT_EQ(count_lines("internal io error, do hot removed"), 0u);
    EXPECT_EQ(copy_epoch(*m3), config->stored().config_epoch());
}

// PhysicalDriveDelete hands the device back before it answers, whatever copy of the drive is still
// out, and the same device can be created again at once. The old copy, let go, sends nothing to the
// drive that now has its number.
TEST_F(WorkerFourDrivesTest, ADriveDeletedWithItsCopyOutIsTornDownAtOnceAndCanBeCreatedAgain) {
    ASSERT_EQ(initialize(), 0);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        ASSERT_EQ(claim_drives(2).size(), 2u);
    }
    const std::string nqn = machine.drives->drive(1).nqn();
    std::shared_ptr<QorinPhysicalDrive> pd;
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        pd = service->pds.at(nqn);
    }
    const int pd_id = pd->pd_id;
    HeldDriveWrites hung(pd_id, 1);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;
    }
    ASSERT_EQ(hung.writes_held(), 1);
    const std::weak_ptr<QorinPhysicalDrive> old = pd;
    pd.reset();

    qrapi::PhysicalDriveDeleteRequest del;
    del.add_pd_ids(static_cast<uint32_t>(pd_id));
    qrapi::PhysicalDriveDeleteReply deleted;
    ASSERT_TRUE(service->PhysicalDriveDelete(nullptr, &del, &deleted).ok());
    EXPECT_TRUE(old.expired()) << "torn down before the answer";
    qrapi::PhysicalDriveCreateRequest create;
    create.add_nvme_devs(nqn);
    qrapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &create, &created).ok());
    ASSERT_EQ(created.pds_size(), 1);
    EXPECT_EQ(created.pds(0).code(), grpc::StatusCode::OK) << created.pds(0).error_message();

    hung.release();
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    ASSERT_TRUE(copies_answered(*config));
    const auto again = service->pds.at(nqn);
    EXPECT_EQ(again->state, qrapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(copy_epoch(*again), config->stored().config_epoch()) << "its own copy, not the old one";
}

// A stop, and the daemon's objects made again in this process, hand back every drive and drop the
// configuration object while a copy is still out. The old copy, let go, lands on nothing: the new
// objects' copy of the drive stays.
TEST_F(WorkerFourDrivesTest, AStopWithACopyOutLeavesNoOldDriveOrConfigurationBehind) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    std::shared_ptr<QorinPhysicalDrive> m3 = group_member(*service, 3);
    HeldDriveWrites hung(m3->pd_id, 1);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;
    }
    ASSERT_EQ(hung.writes_held(), 1);
    const std::weak_ptr<QorinPhysicalDrive> old_drive = m3;
    const std::weak_ptr<QorinConfig> old_config = config;
    m3.reset();
    shutdown();
    restart_service();
    EXPECT_TRUE(old_drive.expired());
    EXPECT_TRUE(old_config.expired());

    ASSERT_EQ(initialize(), 0);
    m3 = group_member(*service, 3);
    hung.release();
    // The old copy would land within milliseconds; a while without it shows none comes.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(ServiceClock::PACE);
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        ASSERT_EQ(copy_epoch(*m3), config->stored().config_epoch()) << i;
    }
}

// A drive whose copy keeps failing while it stays in service (the daemon's own -12 or -22, which do
// not take a drive out) holds no report back: another group's member loss is confirmed once the file
// and the other copies hold it, and the failing drive's copy is tried again once its pause is over.
class WorkerFailingCopyTest : public ServiceDrivesTest<5>, public testing::WithParamInterface<int> {};
QORIN_TEST_DISK("*/WorkerFailingCopyTest.*", 5 * SERVICE_DRIVE_BYTES);

TEST_P(WorkerFailingCopyTest, ADriveWhoseCopyKeepsFailingHoldsNoReportBack) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto other = claim_drive(4);
    ASSERT_TRUE(other);
    RefusedDriveWrites refused(other->pd_id, GetParam());
    const auto m1 = group_member(*service, 1);
    const int inst = m1->instance;
    ASSERT_GE(inst, 0);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    // Well inside the engine's 20-s bound for a held write.
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
    clock.advance(QorinConfig::COPY_RETRY_PAUSE);
    EXPECT_TRUE(wait_until([&] { return refused.refused.load() >= 2; })) << "tried again once its pause is over";
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(other->state, qrapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_TRUE(stored_flags(config->stored(), m1->guid) & qrapi::PDF_DEGRADED);
    EXPECT_EQ(service->dgs.at(0)->state, qrapi::DGS_DEGRADED);
}

INSTANTIATE_TEST_SUITE_P(OwnFailures, WorkerFailingCopyTest, testing::Values(-ENOMEM, -EINVAL),
                         [](const testing::TestParamInfo<int>& i) { return i.param == -ENOMEM ? "ENOMEM" : "EINVAL"; });

// `passes` passes of the idle worker, a second of the daemon's time before each; false when the
// worker stalls (a hang).
bool idle_passes(QorinService& service, ServiceClock& clock, int passes) {
    for (int i = 0; i < passes; ++i) {
        clock.advance(std::chrono::seconds(1));
        // Two increments: a whole pass ran after the clock moved.
        const uint64_t at = service.pass_count;
        if (!wait_until([&] { return service.pass_count >= at + 2; })) return false;
    }
    return true;
}

// Fails the configuration copies (the writes from S + 4 KiB to S + 2 MiB of the metadata area) of
// some drives with `rc` before they reach the module, as the module answers a request it cannot take
// (the daemon's own -12 or -22, which leave a drive in service); their other writes go through.
// Counts the refusals; lifted by `lift` or with the scope.
class RefusedCopies {
public:
    RefusedCopies(const std::vector<std::shared_ptr<QorinPhysicalDrive>>& drives, int rc) {
        for (const auto& pd : drives) add(*pd, rc, false);
        qorin_pd_set_kmod_io_observer([this](int32_t id, const qorin_internal_req& req) {
            if (lifted.load() || req.type != QORIN_IIO_WRITE) return 0;
            std::lock_guard<std::mutex> g(mutex);
            const auto it = refusals.find(id);
            if (it == refusals.end() || req.offset < it->second.from || req.offset >= it->second.end) return 0;
            ++refused;
            return it->second.rc;
        });
    }
    ~RefusedCopies() { qorin_pd_set_kmod_io_observer({}); }
    // `pd`'s copies fail too: at their first write, or (`broken`) past it, once the copy's header is
    // written, which leaves the copy it held broken.
    void add(const QorinPhysicalDrive& pd, int rc, bool broken) {
        const uint64_t start = qorin_meta_start(pd.nr_sects);
        std::lock_guard<std::mutex> g(mutex);
        refusals[pd.pd_id] = Refusal{start + (broken ? QORIN_META_CONFIG_PAYLOAD_OFFSET : QORIN_META_CONFIG_HDR_OFFSET),
                                     start + QORIN_META_CONFIG_RANGE_SIZE, rc};
    }
    void lift() { lifted = true; }
    void impose() { lifted = false; }
    std::atomic<int> refused{0};

private:
    struct Refusal {
        uint64_t from = 0;  // the first offset refused
        uint64_t end = 0;
        int rc = 0;
    };
    std::mutex mutex;
    std::map<int32_t, Refusal> refusals;  // by PD id
    std::atomic<bool> lifted{false};
};

// Every drive of group `dg_id`, under the service mutex.
std::vector<std::shared_ptr<QorinPhysicalDrive>> members_of(QorinService& service, int dg_id) {
    std::lock_guard<std::mutex> plain(service.state_lock.plain());
    return service.dgs.at(dg_id)->members;
}

// A member lost while every drive that keeps a configuration copy refuses it (the daemon's own -12
// or -22, drives in service): the file holds the loss, no copy does, and nothing is confirmed; the
// engine keeps holding the writes that left the member out (no pause of its controller), while the
// copies are tried again at every pass. Once a copy takes it, the loss is confirmed and the
// survivors hold the file's epoch. A start without the file then finds the lost member marked on the
// survivors' copies, and refuses the import: the lost member is never trusted.
struct UnrecordedLossCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    int rc;
};
void PrintTo(const UnrecordedLossCase& c, std::ostream* os) { *os << c.name; }

class WorkerUnrecordedLossTest : public ServiceDrivesTest<4>, public testing::WithParamInterface<UnrecordedLossCase> {};
QORIN_TEST_DISK("*/WorkerUnrecordedLossTest.*", 4 * SERVICE_DRIVE_BYTES);

TEST_P(WorkerUnrecordedLossTest, ALossIsConfirmedOnlyOnceADrivesCopyHoldsIt) {
    const UnrecordedLossCase& c = GetParam();
    ASSERT_EQ(store_group(c.mode, c.members, 1), 0);
    ASSERT_EQ(initialize(), 0);
    auto members = members_of(*service, 0);
    auto lost = members.at(1);
    const int inst = lost->instance;
    ASSERT_GE(inst, 0);
    RefusedCopies refused(members, c.rc);
    clear_calls();
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    ASSERT_TRUE(wait_until([&] { return qorin_ipc_pd_state(page, inst) == 0; })) << "the report is taken up";
    // Five seconds of the daemon's time, well inside the engine's bound for a held write.
    ASSERT_TRUE(idle_passes(*service, clock, 5));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq) << "confirmed while no copy holds the loss";
        qrapi::QorinConfig file;
        ASSERT_TRUE(read_stored_config(machine.root, &file));
        EXPECT_TRUE(stored_flags(file, lost->guid) & qrapi::PDF_DEGRADED) << "the file holds the loss";
        for (const auto& pd : members) {
            if (pd != lost) {
                EXPECT_LT(copy_epoch(*pd), config->stored().config_epoch()) << pd->pd_id;
            }
        }
    }
    EXPECT_GE(refused.refused.load(), 5) << "tried again";
    const auto paused = rpcs(0);
    EXPECT_EQ(std::count(paused.begin(), paused.end(), "LauncherPause"), 0) << "the engine's held writes were let go";

    refused.lift();
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        for (const auto& pd : members) {
            if (pd != lost) {
                EXPECT_EQ(copy_epoch(*pd), config->stored().config_epoch()) << pd->pd_id;
            }
        }
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        return service->dgs.at(0)->state == qrapi::DGS_DEGRADED && !service->dgs.at(0)->paused;
    })) << "the group serves on without the member";

    // A start without the file, the drives claimed again: the drive objects go with the stop.
    const int lost_id = lost->pd_id;
    const uint64_t dg_uuid = service->dgs.at(0)->uuid;
    members.clear();
    lost.reset();
    shutdown();
    forget_configuration();
    ASSERT_EQ(initialize(), 0);
    qrapi::PhysicalDriveCreateRequest create;
    for (int i = 0; i < c.members; ++i) create.add_nvme_devs(machine.drives->drive(static_cast<size_t>(i)).nqn());
    qrapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &create, &created).ok());
    for (const auto& pd : created.pds()) EXPECT_EQ(pd.code(), 0) << pd.error_message();
    qrapi::ForeignDGScanReply scan;
    ASSERT_TRUE(service->ForeignDGScan(nullptr, nullptr, &scan).ok());
    const std::string reason = "PD" + std::to_string(lost_id) + " is marked degraded in foregin config.";
    ASSERT_EQ(scan.foreign_dgs_size(), 1);
    EXPECT_FALSE(scan.foreign_dgs(0).importable());
    EXPECT_NE(scan.foreign_dgs(0).notes().find(reason), std::string::npos) << scan.foreign_dgs(0).notes();
    qrapi::ForeignDGImportRequest import;
    import.set_dg_uuid(dg_uuid);
    qrapi::ForeignDGImportReply imported;
    const grpc::Status st = service->ForeignDGImport(nullptr, &import, &imported);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
}

INSTANTIATE_TEST_SUITE_P(
    Groups, WorkerUnrecordedLossTest,
    testing::Values(UnrecordedLossCase{"raid1_EINVAL", qrapi::DGM_RAID1, 2, -EINVAL},
                    UnrecordedLossCase{"raid1_ENOMEM", qrapi::DGM_RAID1, 2, -ENOMEM},
                    UnrecordedLossCase{"raid5_ENOMEM", qrapi::DGM_RAID5, 4, -ENOMEM}),
    [](const testing::TestParamInfo<UnrecordedLossCase>& i) { return std::string(i.param.name); });

// While no copy takes the loss, the group fails closed: past the engine's bound (whose held writes
// have ended in an error by then) it goes offline, nothing confirmed, its reason logged once with the
// drives and their error, and its controller's engine starts again for the other group, which keeps
// serving. Once a copy takes the loss, it is confirmed and the group comes back.
TEST_F(WorkerFourDrivesTest, ALossNoCopyTakesFailsClosedWhileAnotherGroupServes) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID1, 2, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const int other = claim_group(qrapi::DGM_RAID1, 2, 2);
    ASSERT_GE(other, 0);
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives = members_of(*service, 0);
    for (const auto& pd : members_of(*service, other)) drives.push_back(pd);
    const auto lost = drives.at(1);
    const int inst = lost->instance;
    ASSERT_GE(inst, 0);
    RefusedCopies refused(drives, -ENOMEM);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    ASSERT_TRUE(wait_until([&] { return qorin_ipc_pd_state(page, inst) == 0; }));
    ASSERT_TRUE(idle_passes(*service, clock, static_cast<int>(LOSS_RECORD_BOUND.count()) + 5));
    const auto reason = [&] {
        size_t n = 0;
        for (const auto& line : log.lines())
            n += line.level == spdlog::level::err && line.text.rfind("DG0: the loss of", 0) == 0;
        return n;
    };
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq);
        EXPECT_EQ(service->dgs.at(0)->state, qrapi::DGS_OFFLINE);
        EXPECT_EQ(service->dgs.at(other)->state, qrapi::DGS_OPTIMAL);
        EXPECT_FALSE(service->dgs.at(other)->paused);
        EXPECT_FALSE(service->ctlrs.at(0)->paused) << "its engine runs for the other group";
        EXPECT_EQ(reason(), 1u);
        for (const auto& line : log.lines()) {
            if (line.level != spdlog::level::err || line.text.rfind("DG0: the loss of", 0) != 0) continue;
            for (const auto& pd : drives) {
                if (pd != lost) {
                    EXPECT_NE(line.text.find("PD" + std::to_string(pd->pd_id) + " -12"), std::string::npos) << line.text;
                }
            }
        }
    }
    ASSERT_TRUE(idle_passes(*service, clock, 5));
    EXPECT_EQ(reason(), 1u) << "said once";

    refused.lift();
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        return service->dgs.at(0)->state == qrapi::DGS_DEGRADED && !service->dgs.at(0)->paused;
    })) << "the group comes back once a copy holds its loss";
}

// A survivor inside the pause of its last failed copy gets the loss's write at once: the loss is
// confirmed with the survivor's copy holding it, not on the file alone.
TEST_F(WorkerFourDrivesTest, ALossReachesASurvivorInItsRetryPauseAtOnce) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID1, 2, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto members = members_of(*service, 0);
    {
        RefusedCopies refused({members[0]}, -ENOMEM);
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;  // its commit's copy to the survivor fails, and its pause begins
    }
    const int inst = members[1]->instance;
    ASSERT_GE(inst, 0);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    ASSERT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(copy_epoch(*members[0]), config->stored().config_epoch()) << "confirmed on the file alone";
}

// A member's removal that reaches the daemon before the engine's report of it: the controller is not
// paused until that report is taken up and confirmed (the engine holds the writes that leave the
// member out until then, and a pause would hold them, with every group of the controller, through
// its drain), or, with no report, until REMOVAL_REPORT_WAIT has passed; the group is listed by its
// members meanwhile, and the other group never pauses for it.
class RemovalBeforeReportTest : public ServiceDrivesTest<4>, public testing::WithParamInterface<bool> {};
QORIN_TEST_DISK("*/RemovalBeforeReportTest.*", 4 * SERVICE_DRIVE_BYTES);

TEST_P(RemovalBeforeReportTest, TheControllerIsPausedOnlyOnceTheEngineReportedTheMember) {
    const bool reported = GetParam();
    ASSERT_EQ(store_group(qrapi::DGM_RAID1, 2, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const int other = claim_group(qrapi::DGM_RAID1, 2, 2);
    ASSERT_GE(other, 0);
    const auto removed = members_of(*service, 0).at(1);
    const int inst = removed->instance;
    ASSERT_GE(inst, 0);
    const auto pauses = [&] {
        const auto names = rpcs(0);
        return std::count(names.begin(), names.end(), "LauncherPause");
    };
    clear_calls();
    dg_requests.clear();
    service->queue_pd_removed(removed->guid);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        return removed->state == qrapi::PDS_MISSING && service->dgs.at(0)->state == qrapi::DGS_DEGRADED;
    })) << "listed by its members";
    const uint64_t at = service->pass_count;
    ASSERT_TRUE(wait_until([&] { return service->pass_count >= at + 4; }));
    EXPECT_EQ(pauses(), 0) << "paused before the engine's report";

    if (reported) {
        qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
        ASSERT_TRUE(confirmed_within(page, inst, qorin_ipc_pd_fail_seq(page, inst), std::chrono::seconds(15)));
    } else {
        clock.advance(REMOVAL_REPORT_WAIT);
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        return pauses() > 0 && !service->ctlrs.at(0)->paused && !service->dgs.at(0)->paused &&
               service->unreported_removals.empty();
    })) << "paused and resumed for the group's change";
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(service->dgs.at(0)->state, qrapi::DGS_DEGRADED);
    EXPECT_EQ(service->dgs.at(other)->state, qrapi::DGS_OPTIMAL);
    EXPECT_TRUE(dg_requests.ops(other).empty()) << "a steady neighbour rides through";
}

INSTANTIATE_TEST_SUITE_P(Report, RemovalBeforeReportTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "reported" : "never_reported");
                         });

// Whether the configuration copy on `pd` holds member `guid` of group `dg_uuid` in sync: a start
// without the file that reads it would trust the member. False when the copy cannot be read.
bool copy_trusts(QorinPhysicalDrive& pd, uint64_t dg_uuid, const std::string& guid) {
    qorin_meta_config_hdr hdr;
    std::string payload;
    qrapi::QorinConfig copy;
    if (pd.internal_read_meta_hdr(hdr, 0) != 0 || pd.internal_read_meta(hdr, payload) != 0 ||
        !copy.ParseFromString(payload))
        return false;
    const InSyncMembers in_sync = in_sync_members(copy);
    const auto group = in_sync.find(dg_uuid);
    return group != in_sync.end() && group->second.count(guid) != 0;
}

// The loss-record tests: a machine of six drives, and a start without the file at their end.
class LossRecordTest : public ServiceDrivesTest<6> {
protected:
    // Waits for `ready` under the service mutex; false after 30 s (a hang).
    bool settles(const std::function<bool()>& ready) {
        return wait_until([&] {
            std::lock_guard<std::mutex> plain(service->state_lock.plain());
            return ready();
        });
    }
    QorinDriveGroup& group(int dg_id) { return *service->dgs.at(dg_id); }
    // The error lines that take a group offline for a loss no copy holds, naming `why`.
    size_t offline_lines(int dg_id, const std::string& why) {
        size_t n = 0;
        const std::string head = "DG" + std::to_string(dg_id) + ": the loss of";
        for (const auto& line : log.lines())
            n += line.level == spdlog::level::err && line.text.rfind(head, 0) == 0 &&
                 line.text.find("; " + why + ": the group goes offline until a copy holds it") != std::string::npos;
        return n;
    }
    // A RAID 5 of drives 0 to 3 with drive 4 claimed beside it, member 1 lost while every member
    // refuses its copy (`refused`, made here): the loss is recorded on drive 4's copy alone, and the
    // group serves without the member.
    struct HeldByOneCopy {
        std::vector<std::shared_ptr<QorinPhysicalDrive>> members;
        std::shared_ptr<QorinPhysicalDrive> holder;
        uint64_t dg_uuid = 0;
        std::string lost;
    };
    void hold_loss_on_one_copy(HeldByOneCopy& h, std::optional<RefusedCopies>& refused) {
        ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
        ASSERT_EQ(initialize(), 0);
        h.holder = claim_drive(4);
        ASSERT_TRUE(h.holder);
        h.members = members_of(*service, 0);
        h.dg_uuid = group(0).uuid;
        h.lost = h.members.at(1)->guid;
        refused.emplace(h.members, -ENOMEM);
        const int inst = h.members.at(1)->instance;
        ASSERT_GE(inst, 0);
        qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
        ASSERT_TRUE(confirmed_within(page, inst, qorin_ipc_pd_fail_seq(page, inst), std::chrono::seconds(15)))
            << "recorded on the holder's copy";
        ASSERT_TRUE(settles([&] { return group(0).state == qrapi::DGS_DEGRADED && !group(0).paused; }));
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_TRUE(copy_trusts(*h.members.at(0), h.dg_uuid, h.lost)) << "the survivors' copies are refused";
        EXPECT_FALSE(copy_trusts(*h.holder, h.dg_uuid, h.lost));
    }
    // A start without the file on the first `n` drives, claimed again: the group's import is refused,
    // so no such start trusts the member that was lost.
    void expect_no_fileless_start_trusts(uint64_t dg_uuid, int n) {
        shutdown();
        forget_configuration();
        ASSERT_EQ(initialize(), 0);
        qrapi::PhysicalDriveCreateRequest create;
        for (int i = 0; i < n; ++i) create.add_nvme_devs(machine.drives->drive(static_cast<size_t>(i)).nqn());
        qrapi::PhysicalDriveCreateReply created;
        ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &create, &created).ok());
        qrapi::ForeignDGImportRequest import;
        import.set_dg_uuid(dg_uuid);
        qrapi::ForeignDGImportReply imported;
        const grpc::Status st = service->ForeignDGImport(nullptr, &import, &imported);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
    }
};
QORIN_TEST_DISK("LossRecordTest.*", 6 * SERVICE_DRIVE_BYTES);
QORIN_TEST_DISK("*/LossRecordRestartTest.*", 6 * SERVICE_DRIVE_BYTES);

// A member lost while every copy refuses it, then the daemon stopped and started again with the file
// (the drives and the file as a kill leaves them: the stop's own write fails its copies the same
// way), in the hold or once the group went offline: the start finds the loss in the file and on no
// copy, and the group stays OFFLINE, said once, while every survivor's copy still holds the member
// in sync. Once a copy takes the loss the group comes back by itself, and a start without the file
// never trusts the member.
struct LossRestartCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    bool past_bound;  // stopped once the group went offline, else in the hold
    bool rebuilding = false;  // onto a hotspare, which took member 0's place: its journal names member 1
};
void PrintTo(const LossRestartCase& c, std::ostream* os) { *os << c.name; }

class LossRecordRestartTest : public LossRecordTest, public testing::WithParamInterface<LossRestartCase> {};

TEST_P(LossRecordRestartTest, ARestartWithTheFileKeepsTheGroupOfflineUntilACopyHoldsTheLoss) {
    const LossRestartCase& c = GetParam();
    ASSERT_EQ(store_group(c.mode, c.members, 1), 0);
    ASSERT_EQ(initialize(), 0);
    // Every drive that keeps a copy refuses it: the member a hotspare replaced too.
    std::vector<std::shared_ptr<QorinPhysicalDrive>> refusing = members_of(*service, 0);
    if (c.rebuilding) {
        const auto spare = claim_drive(c.members);
        refusing.push_back(spare);
        ASSERT_TRUE(spare);
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            service->hotspare_mgr->set_hotspare(spare, {-1});
        }
        const int first = members_of(*service, 0).at(0)->instance;
        qorin_ipc_report_pd_state(page, first, qrapi::PDS_MISSING);
        ASSERT_TRUE(confirmed_within(page, first, qorin_ipc_pd_fail_seq(page, first), std::chrono::seconds(15)));
        ASSERT_TRUE(settles([&] { return group(0).members.at(0) == spare && spare->state == qrapi::PDS_REBUILD; }));
    }
    auto members = members_of(*service, 0);
    const std::string lost = members.at(1)->guid;
    const int inst = members.at(1)->instance;
    ASSERT_GE(inst, 0);
    const uint64_t dg_uuid = group(0).uuid;
    RefusedCopies refused(refusing, -ENOMEM);
    refusing.clear();
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    ASSERT_TRUE(wait_until([&] { return qorin_ipc_pd_state(page, inst) == 0; }));
    ASSERT_TRUE(idle_passes(*service, clock, c.past_bound ? static_cast<int>(LOSS_RECORD_BOUND.count()) + 2 : 5));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq);
        const qrapi::DriveGroupState held = c.rebuilding ? qrapi::DGS_RECOVERY : qrapi::DGS_DEGRADED;
        EXPECT_EQ(group(0).state, c.past_bound ? qrapi::DGS_OFFLINE : held)
            << "listed by its members while its writes are held";
        for (size_t i = 0; i < members.size(); ++i) {
            if (i != 1) {
                EXPECT_TRUE(copy_trusts(*members[i], dg_uuid, lost)) << i;
            }
        }
    }
    members.clear();
    shutdown();
    restart_service();
    log.clear();
    ASSERT_EQ(initialize(), 0);
    ASSERT_TRUE(idle_passes(*service, clock, 3));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE);
        EXPECT_TRUE(group(0).offline_for_loss_record);
        EXPECT_FALSE(service->unrecorded_losses(group(0)).empty());
        for (size_t i = 0; i < group(0).members.size(); ++i) {
            if (i != 1) {
                EXPECT_TRUE(copy_trusts(*group(0).members[i], dg_uuid, lost)) << i;
            }
        }
    }
    EXPECT_EQ(offline_lines(0, "the server starts"), 1u);

    refused.lift();
    ASSERT_TRUE(settles([&] { return ActiveDGState(group(0).state) && !group(0).paused; }))
        << "back by itself once a copy holds the loss";
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_NE(group(0).state, qrapi::DGS_OPTIMAL);
        for (size_t i = 0; i < group(0).members.size(); ++i) {
            if (i != 1) {
                EXPECT_FALSE(copy_trusts(*group(0).members[i], dg_uuid, lost)) << i;
            }
        }
    }
    EXPECT_EQ(offline_lines(0, "the server starts"), 1u) << "said once";

    // Recorded, the loss is recorded after a restart too: the group starts serving.
    shutdown();
    restart_service();
    log.clear();
    ASSERT_EQ(initialize(), 0);
    ASSERT_TRUE(settles([&] { return ActiveDGState(group(0).state) && !group(0).paused; }));
    EXPECT_EQ(offline_lines(0, "the server starts"), 0u);
    expect_no_fileless_start_trusts(dg_uuid, c.members);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, LossRecordRestartTest,
    testing::Values(LossRestartCase{"raid1_in_the_hold", qrapi::DGM_RAID1, 2, false},
                    LossRestartCase{"raid5_in_the_hold", qrapi::DGM_RAID5, 4, false},
                    LossRestartCase{"raid5_offline", qrapi::DGM_RAID5, 4, true},
                    LossRestartCase{"raid6_rebuilding_in_the_hold", qrapi::DGM_RAID6, 4, false, true}),
    [](const testing::TestParamInfo<LossRestartCase>& i) { return std::string(i.param.name); });

// A RAID 6 rebuilding onto a first hotspare loses a second member while every copy refuses it, a
// second hotspare standing by: the hotspare does not take the member's place, so the group's engine
// is not started again without it, and nothing is confirmed, until a copy holds the loss. Then the
// report is confirmed and the second hotspare takes over.
TEST_F(LossRecordTest, AHotspareWaitsForTheLossOfTheMemberItReplacesToBeRecorded) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID6, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto spare1 = claim_drive(4), spare2 = claim_drive(5);
    ASSERT_TRUE(spare1 && spare2);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        service->hotspare_mgr->set_hotspare(spare1, {-1});
    }
    auto members = members_of(*service, 0);
    const uint64_t dg_uuid = group(0).uuid;
    const int first = members.at(0)->instance;
    qorin_ipc_report_pd_state(page, first, qrapi::PDS_MISSING);
    ASSERT_TRUE(confirmed_within(page, first, qorin_ipc_pd_fail_seq(page, first), std::chrono::seconds(15)));
    ASSERT_TRUE(settles([&] { return group(0).members.at(0) == spare1 && spare1->state == qrapi::PDS_REBUILD; }));
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        service->hotspare_mgr->set_hotspare(spare2, {-1});
    }

    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives = members_of(*service, 0);
    drives.push_back(spare2);
    RefusedCopies refused(drives, -EINVAL);
    const auto lost = members.at(1);
    const int inst = lost->instance;
    clear_calls();
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    ASSERT_TRUE(wait_until([&] { return qorin_ipc_pd_state(page, inst) == 0; }));
    ASSERT_TRUE(idle_passes(*service, clock, 5));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq);
        EXPECT_EQ(group(0).members.at(1), lost) << "replaced while its loss is on no copy";
        EXPECT_TRUE(service->hotspare_mgr->is_hotspare(spare2->guid));
        EXPECT_TRUE(copy_trusts(*group(0).members.at(2), dg_uuid, lost->guid));
    }
    const auto paused = rpcs(0);
    EXPECT_EQ(std::count(paused.begin(), paused.end(), "LauncherPause"), 0) << "the engine's held writes were let go";

    refused.lift();
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
    ASSERT_TRUE(settles([&] { return group(0).members.at(1) == spare2; })) << "the spare takes over once recorded";
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_FALSE(copy_trusts(*group(0).members.at(2), dg_uuid, lost->guid));
}

// Two RAID 1 groups on one controller: group 0 loses a member while every copy refuses it, which
// holds the controller's pause, so group 1, whose member is removed meanwhile (the daemon's own
// finding), is not revalidated and its removal not yet in the file. The copies of one epoch, which
// hold group 0's loss and not group 1's, are let through: group 0's loss is recorded, but group 1's
// still waits, so the controller's engine, started again, does not serve group 1 until a copy holds
// its loss too.
TEST_F(LossRecordTest, OnlyACopyThatHoldsALossEndsItsWait) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID1, 2, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const int other = claim_group(qrapi::DGM_RAID1, 2, 2);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(settles([&] { return group(other).state == qrapi::DGS_OPTIMAL; }));
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives = members_of(*service, 0);
    for (const auto& pd : members_of(*service, other)) drives.push_back(pd);
    const uint64_t other_uuid = group(other).uuid;
    RefusedCopies refused(drives, -ENOMEM);
    const int inst = drives.at(1)->instance;
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    ASSERT_TRUE(wait_until([&] { return qorin_ipc_pd_state(page, inst) == 0; }));
    ASSERT_TRUE(idle_passes(*service, clock, 2));
    const auto removed = drives.at(3);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        removed->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq);
        EXPECT_FALSE(stored_flags(config->stored(), removed->guid) & qrapi::PDF_DEGRADED) << "not revalidated yet";
        EXPECT_EQ(group(other).state, qrapi::DGS_DEGRADED) << "listed by its members";
        // One epoch's copies go through.
        refused.lift();
        ASSERT_GE(service->write_config(true), 0);
        refused.impose();
        EXPECT_TRUE(copy_trusts(*drives.at(2), other_uuid, removed->guid));
        EXPECT_EQ(service->unrecorded_losses(group(other)), std::vector<std::string>{removed->guid});
    }
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15))) << "group 0's loss is recorded";
    ASSERT_TRUE(settles([&] { return group(other).state == qrapi::DGS_OFFLINE; }));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_DEGRADED);
        EXPECT_TRUE(group(other).offline_for_loss_record);
        EXPECT_TRUE(stored_flags(config->stored(), removed->guid) & qrapi::PDF_DEGRADED) << "in the file";
        EXPECT_TRUE(copy_trusts(*drives.at(2), other_uuid, removed->guid)) << "and on no copy";
    }
    EXPECT_EQ(offline_lines(other, "its controller starts again"), 1u);

    refused.lift();
    ASSERT_TRUE(settles([&] { return group(other).state == qrapi::DGS_DEGRADED && !group(other).paused; }));
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_FALSE(copy_trusts(*drives.at(2), other_uuid, removed->guid));
}

// A loss recorded only on a drive outside the group (the survivors refuse their copies), that drive
// then pulled (found by the daemon, or its removal event handled), or its next copy failing past its
// first write (which breaks the copy it held): the loss is on no copy again while the engine serves
// the group without the member, so the group goes offline in the commit that finds it, said once
// with the drive and why; a removal event's own records are stored only after that. Once the
// survivors take the loss it comes back by itself, and a start without the file (that drive absent)
// never trusts the member.
struct CopyGoneCase {
    const char* name;
    enum How { PULLED, REMOVAL_EVENT, DELETED, COPY_BROKEN } how;
};
void PrintTo(const CopyGoneCase& c, std::ostream* os) { *os << c.name; }

class LossCopyGoneTest : public LossRecordTest, public testing::WithParamInterface<CopyGoneCase> {};
QORIN_TEST_DISK("*/LossCopyGoneTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_P(LossCopyGoneTest, TheGroupStopsAtOnceAndComesBackOnceACopyHoldsTheLossAgain) {
    const CopyGoneCase& c = GetParam();
    HeldByOneCopy held;
    std::optional<RefusedCopies> refused;
    ASSERT_NO_FATAL_FAILURE(hold_loss_on_one_copy(held, refused));
    auto& members = held.members;
    const auto holder = held.holder;
    const uint64_t dg_uuid = held.dg_uuid;
    const std::string lost = held.lost;
    const std::string why = "no copy that held it counts any more (PD" + holder->pdid_str +
                            (c.how == CopyGoneCase::COPY_BROKEN ? ": its copy failed (-12))"
                             : c.how == CopyGoneCase::DELETED   ? " is deleted)"
                                                                : " is missing)");
    // The removal's events as stored, read on a connection of the test's own (the log's own would
    // log): none yet when the reason is logged.
    const auto removals_stored = [&]() -> size_t {
        sqlite3* db = nullptr;
        size_t n = ~size_t{0};
        if (sqlite3_open_v2((machine.root + QORIN_EVENTDB_PATH).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_exec(
                db, ("SELECT COUNT(*) FROM events_v2 WHERE event_type = " + std::to_string(TQ_RAID_PD_HOT_REMOVED)).c_str(),
                [](void* out, int, char** values, char**) {
                    *static_cast<size_t*>(out) = std::stoul(values[0]);
                    return 0;
                },
                &n, nullptr);
        }
        sqlite3_close(db);
        return n;
    };
    const size_t stored_before = removals_stored();
    std::optional<size_t> stored_at_reason;
    log.on_line([&](const CapturedLine& line) {
        if (line.text.find(why) != std::string::npos) stored_at_reason = removals_stored();
    });
    if (c.how == CopyGoneCase::DELETED) {
        qrapi::PhysicalDriveDeleteRequest del;
        del.add_pd_ids(static_cast<uint32_t>(holder->pd_id));
        qrapi::PhysicalDriveDeleteReply deleted;
        ASSERT_TRUE(service->PhysicalDriveDelete(nullptr, &del, &deleted).ok());
    } else {
        std::unique_lock<StateLock> lock(service->state_lock);
        if (c.how == CopyGoneCase::PULLED) {
            holder->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
        } else if (c.how == CopyGoneCase::REMOVAL_EVENT) {
            machine.drives->remove_drive(4);
            service->queue_pd_removed(holder->guid);
            service->process_pd_change_event();
        } else {
            refused->add(*holder, -ENOMEM, true);
            config->changed = true;  // the next epoch's copy breaks the one the holder held
        }
    }
    log.on_line({});
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE) << "out of service in the commit that found it";
        EXPECT_TRUE(group(0).offline_for_loss_record);
    }
    EXPECT_EQ(offline_lines(0, why), 1u);
    if (c.how == CopyGoneCase::REMOVAL_EVENT) {
        EXPECT_EQ(stored_at_reason, std::optional<size_t>(stored_before)) << "the removal's records wait for the check";
        EXPECT_EQ(removals_stored(), stored_before + 1) << "and are stored in the same commit";
    }
    ASSERT_TRUE(idle_passes(*service, clock, 3));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE);
    }
    EXPECT_EQ(offline_lines(0, why), 1u) << "said once";

    refused->lift();
    ASSERT_TRUE(settles([&] { return group(0).state == qrapi::DGS_DEGRADED && !group(0).paused; }))
        << "back by itself once a copy holds the loss";
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        for (size_t i : {0u, 2u, 3u}) EXPECT_FALSE(copy_trusts(*members.at(i), dg_uuid, lost)) << i;
    }
    members.clear();
    expect_no_fileless_start_trusts(dg_uuid, 4);
}

INSTANTIATE_TEST_SUITE_P(Holders, LossCopyGoneTest,
                         testing::Values(CopyGoneCase{"pulled", CopyGoneCase::PULLED},
                                         CopyGoneCase{"removal_event", CopyGoneCase::REMOVAL_EVENT},
                                         CopyGoneCase{"deleted", CopyGoneCase::DELETED},
                                         CopyGoneCase{"copy_broken", CopyGoneCase::COPY_BROKEN}),
                         [](const testing::TestParamInfo<CopyGoneCase>& i) { return std::string(i.param.name); });

// A lost member's place taken by another drive (a hotspare, an operator's replacement, a copyback's
// spare) while the survivors refuse their copies: the loss is recorded only on the copy of one drive,
// the newcomer itself or a drive outside the group. Once that drive is pulled, every copy a start
// without the file could read holds the lost member in sync again, so the group stops serving in the
// commit that finds it, said once, and comes back by itself once the survivors take the loss.
struct ReplacedLossCase {
    const char* name;
    enum By { HOTSPARE, REPLACE, COPYBACK } by;
    bool newcomer_holds;  // the newcomer's own copy holds the loss, else an unconfigured drive's
};
void PrintTo(const ReplacedLossCase& c, std::ostream* os) { *os << c.name; }

class ReplacedLossTest : public LossRecordTest, public testing::WithParamInterface<ReplacedLossCase> {};
QORIN_TEST_DISK("*/ReplacedLossTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_P(ReplacedLossTest, TheLossStaysWatchedAfterAnotherDriveTakesTheMembersPlace) {
    const ReplacedLossCase& c = GetParam();
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    auto members = members_of(*service, 0);
    const uint64_t dg_uuid = group(0).uuid;
    const auto lost = members.at(1);
    std::vector<std::shared_ptr<QorinPhysicalDrive>> refusing = members;
    std::shared_ptr<QorinPhysicalDrive> holder, newcomer;
    if (!c.newcomer_holds) {
        holder = claim_drive(4);
        ASSERT_TRUE(holder);
    }
    if (c.by != ReplacedLossCase::REPLACE) {
        newcomer = claim_drive(c.newcomer_holds ? 4 : 5);
        ASSERT_TRUE(newcomer);
        if (c.newcomer_holds) holder = newcomer;
    }
    if (c.by == ReplacedLossCase::HOTSPARE) {
        std::unique_lock<StateLock> lock(service->state_lock);
        service->hotspare_mgr->set_hotspare(newcomer, {-1});
    } else if (c.by == ReplacedLossCase::COPYBACK) {
        qrapi::DGCopybackRequest req;
        req.set_src_pdid(members.at(0)->pd_id);
        req.set_dst_pdid(newcomer->pd_id);
        req.set_spare(true);
        qrapi::DGCopybackReply rep;
        const grpc::Status st = service->DGStartCopyback(nullptr, &req, &rep);
        ASSERT_TRUE(st.ok()) << st.error_message();
        ASSERT_TRUE(settles([&] { return group(0).copyback.running && newcomer->state == qrapi::PDS_REBUILD; }));
    }
    if (newcomer && !c.newcomer_holds) refusing.push_back(newcomer);
    RefusedCopies refused(refusing, -ENOMEM);
    refusing.clear();

    if (c.by == ReplacedLossCase::COPYBACK) {
        std::unique_lock<StateLock> lock(service->state_lock);
        lost->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    } else if (c.by == ReplacedLossCase::REPLACE) {
        // Pulled, so that the replacement can take its place in the module too. No engine reports
        // the member here: its controller's pause waits that report out.
        machine.drives->remove_drive(1);
        service->queue_pd_removed(lost->guid);
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            service->process_pd_change_event();
        }
        clock.advance(REMOVAL_REPORT_WAIT);
        std::unique_lock<StateLock> lock(service->state_lock);
    } else {
        const int inst = lost->instance;
        qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
        ASSERT_TRUE(confirmed_within(page, inst, qorin_ipc_pd_fail_seq(page, inst), std::chrono::seconds(15)))
            << "recorded on the holder's copy";
    }
    if (c.by == ReplacedLossCase::REPLACE) {
        ASSERT_TRUE(settles([&] {
            return group(0).state == qrapi::DGS_DEGRADED && !group(0).paused &&
                   service->unrecorded_losses(group(0)).empty();
        })) << "recorded on the holder's copy";
        qrapi::PhysicalDriveReplaceRequest req;
        req.set_old_pd_id(lost->pd_id);
        req.set_new_dev(machine.drives->drive(5).nqn());
        qrapi::PhysicalDriveReplaceReply rep;
        const grpc::Status st = service->PhysicalDriveReplace(nullptr, &req, &rep);
        ASSERT_TRUE(st.ok()) << st.error_message();
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        newcomer = group(0).members.at(1);
    }
    ASSERT_TRUE(settles([&] {
        return group(0).members.at(1) != lost && group(0).state == qrapi::DGS_RECOVERY && !group(0).paused;
    })) << "the newcomer takes the place once a copy holds the loss";
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        if (!c.newcomer_holds) {
            ASSERT_NE(group(0).members.at(1), holder);
        }
        for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(copy_trusts(*members.at(i), dg_uuid, lost->guid)) << i;
    }

    const std::string why = "no copy that held it counts any more (PD" + holder->pdid_str + " is missing)";
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        holder->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE) << "out of service in the commit that found it";
        EXPECT_TRUE(group(0).offline_for_loss_record);
    }
    EXPECT_EQ(offline_lines(0, why), 1u);
    ASSERT_TRUE(idle_passes(*service, clock, 3));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE);
    }
    EXPECT_EQ(offline_lines(0, why), 1u) << "said once";

    refused.lift();
    ASSERT_TRUE(settles([&] { return ActiveDGState(group(0).state) && !group(0).paused; }))
        << "back by itself once a copy holds the loss";
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        for (size_t i : {0u, 2u, 3u}) EXPECT_FALSE(copy_trusts(*members.at(i), dg_uuid, lost->guid)) << i;
    }
    members.clear();
    expect_no_fileless_start_trusts(dg_uuid, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Newcomers, ReplacedLossTest,
    testing::Values(ReplacedLossCase{"hotspare_holds", ReplacedLossCase::HOTSPARE, true},
                    ReplacedLossCase{"hotspare_unconfigured_holds", ReplacedLossCase::HOTSPARE, false},
                    ReplacedLossCase{"replace_unconfigured_holds", ReplacedLossCase::REPLACE, false},
                    ReplacedLossCase{"copyback_unconfigured_holds", ReplacedLossCase::COPYBACK, false}),
    [](const testing::TestParamInfo<ReplacedLossCase>& i) { return std::string(i.param.name); });

// The holder pulled when the members' copies work again, in that commit or a commit before it with
// no configuration write between (as a transient copy fault ends): the group goes offline for the
// copy that went and comes back within the one commit, whose write records the loss on the
// members' copies. It ends as a return in a later commit leaves it: taken offline (what it had in
// flight answered, its VD stopped), paused again with its queues requeued and reset for the
// engine's new start, which the engine is told, and resumed with its VD started; later commits
// leave it serving.
class LossOutAndBackTest : public LossRecordTest, public testing::WithParamInterface<bool> {};
QORIN_TEST_DISK("*/LossOutAndBackTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_P(LossOutAndBackTest, AGroupOutAndBackWithinACommitServesAsAfterALaterReturn) {
    const bool copies_back_before = GetParam();
    HeldByOneCopy held;
    std::optional<RefusedCopies> refused;
    ASSERT_NO_FATAL_FAILURE(hold_loss_on_one_copy(held, refused));
    if (copies_back_before) {
        refused->lift();
        std::unique_lock<StateLock> lock(service->state_lock);  // a commit with nothing to write
    }
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        ASSERT_TRUE(copy_trusts(*held.members.at(0), held.dg_uuid, held.lost)) << "no write between";
    }
    dg_requests.clear();
    clear_calls();
    log.clear();
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        refused->lift();
        held.holder->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
    const uint32_t vd0 = GPUNVMeDev::make_dev_id(0, 0);
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_DEGRADED);
        EXPECT_FALSE(group(0).offline_for_loss_record);
        EXPECT_FALSE(group(0).paused);
        EXPECT_TRUE(group(0).vds.at(0).started);
        EXPECT_FALSE(copy_trusts(*held.members.at(0), held.dg_uuid, held.lost));
    }
    EXPECT_EQ(offline_lines(0, "no copy that held it counts any more (PD" + held.holder->pdid_str + " is missing)"), 1u);
    EXPECT_EQ(count_lines("the group comes back"), 1u);
    EXPECT_EQ(dg_requests.ops(0), (std::vector<std::string>{"pause", "offline", "pause", "requeue", "reset", "resume"}));
    EXPECT_EQ(dg_requests.vd_stops(), std::vector<uint32_t>{vd0});
    ASSERT_EQ(dg_requests.vd_starts().size(), 1u);
    const auto resumes = core(0).calls("LauncherResume");
    ASSERT_FALSE(resumes.empty());
    const auto info = resumes.back().as<qrcore::CoreResumeInfo>();
    EXPECT_TRUE(info.dg_active_map().at(0));
    ASSERT_EQ(info.dg_update_map().count(0), 1u);
    EXPECT_TRUE(info.dg_update_map().at(0).qp_reset()) << "the engine starts the group afresh";

    dg_requests.clear();
    ASSERT_TRUE(idle_passes(*service, clock, 3));
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(group(0).state, qrapi::DGS_DEGRADED);
    EXPECT_FALSE(group(0).paused);
    EXPECT_TRUE(dg_requests.ops(0).empty());
    EXPECT_TRUE(dg_requests.vd_stops().empty());
}

INSTANTIATE_TEST_SUITE_P(CopiesBack, LossOutAndBackTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "a_commit_before" : "in_that_commit");
                         });

// A member lost while every copy refuses it, the group in one of its states: past the engine's bound
// the group is OFFLINE, and once a copy takes the loss it comes back by itself, also where the
// journal of a background task (a rebuild onto a spare, a copyback) still names the member the
// engine stopped writing to: the replay goes on without it.
struct ComeBackCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    enum Before { WHOLE, WITHOUT_ONE, REBUILDING_ONTO_A_SPARE, IN_A_COPYBACK, INITIALISING, RESYNCING, CHECKING } before;
    qrapi::DriveGroupState back;  // a group that went offline dirty without a journal resynchronises
};
void PrintTo(const ComeBackCase& c, std::ostream* os) { *os << c.name; }

class LossComeBackTest : public LossRecordTest, public testing::WithParamInterface<ComeBackCase> {};
QORIN_TEST_DISK("*/LossComeBackTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_P(LossComeBackTest, PastTheBoundOfflineThenBackByItself) {
    const ComeBackCase& c = GetParam();
    ASSERT_EQ(store_group(c.mode, c.members, 1), 0);
    ASSERT_EQ(initialize(), 0);
    auto members = members_of(*service, 0);
    std::shared_ptr<QorinPhysicalDrive> extra;
    const auto lose = [&](const std::shared_ptr<QorinPhysicalDrive>& pd) {
        const int inst = pd->instance;
        qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
        return std::make_pair(inst, qorin_ipc_pd_fail_seq(page, inst));
    };
    switch (c.before) {
    case ComeBackCase::WITHOUT_ONE:
    case ComeBackCase::REBUILDING_ONTO_A_SPARE: {
        if (c.before == ComeBackCase::REBUILDING_ONTO_A_SPARE) {
            extra = claim_drive(c.members);
            ASSERT_TRUE(extra);
            std::unique_lock<StateLock> lock(service->state_lock);
            service->hotspare_mgr->set_hotspare(extra, {-1});
        }
        const auto [inst, seq] = lose(members.at(0));
        ASSERT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
        ASSERT_TRUE(settles([&] {
            return !group(0).paused && (extra ? group(0).members.at(0) == extra && extra->state == qrapi::PDS_REBUILD
                                              : group(0).state == qrapi::DGS_PARTIALLY_DEGRADED);
        }));
        break;
    }
    case ComeBackCase::IN_A_COPYBACK: {
        extra = claim_drive(c.members);
        ASSERT_TRUE(extra);
        qrapi::DGCopybackRequest req;
        req.set_src_pdid(members.at(0)->pd_id);
        req.set_dst_pdid(extra->pd_id);
        req.set_spare(true);
        qrapi::DGCopybackReply rep;
        const grpc::Status st = service->DGStartCopyback(nullptr, &req, &rep);
        ASSERT_TRUE(st.ok()) << st.error_message();
        ASSERT_TRUE(settles([&] { return group(0).copyback.running && extra->state == qrapi::PDS_REBUILD; }));
        break;
    }
    case ComeBackCase::INITIALISING:
    case ComeBackCase::RESYNCING: {
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            if (c.before == ComeBackCase::RESYNCING) {
                group(0).set_resync();
            } else {
                group(0).flags |= qrapi::DGF_INIT;
                group(0).persist();
            }
            group(0).request_revalidate();
        }
        const auto task = c.before == ComeBackCase::RESYNCING ? qrapi::DGS_RESYNC : qrapi::DGS_INIT;
        ASSERT_TRUE(settles([&] { return group(0).state == task && !group(0).paused; }));
        break;
    }
    case ComeBackCase::CHECKING: {
        qrapi::CCStartManualTaskRequest req;
        req.add_dg_ids(0);
        qrapi::Void rep;
        const grpc::Status st = service->CCStartManualTask(nullptr, &req, &rep);
        ASSERT_TRUE(st.ok()) << st.error_message();
        ASSERT_TRUE(settles([&] { return group(0).is_cc_running() && !group(0).paused; }));
        break;
    }
    case ComeBackCase::WHOLE: break;
    }
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives = members_of(*service, 0);
    if (extra && c.before == ComeBackCase::IN_A_COPYBACK) drives.push_back(extra);
    RefusedCopies refused(drives, -ENOMEM);
    const auto [inst, seq] = lose(members.at(1));
    ASSERT_TRUE(wait_until([&, inst = inst] { return qorin_ipc_pd_state(page, inst) == 0; }));
    ASSERT_TRUE(idle_passes(*service, clock, static_cast<int>(LOSS_RECORD_BOUND.count()) + 2));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE);
        EXPECT_TRUE(group(0).offline_for_loss_record);
        EXPECT_NE(qorin_ipc_pd_fail_ack(page, inst), seq);
    }
    EXPECT_EQ(offline_lines(0, "its writes were held too long"), 1u);

    refused.lift();
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15)));
    ASSERT_TRUE(settles([&] { return ActiveDGState(group(0).state) && !group(0).paused; }))
        << "back by itself once a copy holds the loss";
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(group(0).state, c.back);
    EXPECT_EQ(group(0).saved_journal_pdmask | group(0).saved_rebuild_journal_pdmask, 0u);
    EXPECT_FALSE(log.contains("is not active. Waiting in OFFLINE."));
    if (c.before == ComeBackCase::IN_A_COPYBACK) {
        EXPECT_EQ(group(0).members.at(1), extra) << "the copyback's spare takes the lost member's place";
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, LossComeBackTest,
    testing::Values(
        ComeBackCase{"raid6_whole", qrapi::DGM_RAID6, 4, ComeBackCase::WHOLE, qrapi::DGS_RESYNC},
        ComeBackCase{"raid6_without_one", qrapi::DGM_RAID6, 4, ComeBackCase::WITHOUT_ONE, qrapi::DGS_DEGRADED},
        ComeBackCase{"raid6_rebuilding_onto_a_spare", qrapi::DGM_RAID6, 4, ComeBackCase::REBUILDING_ONTO_A_SPARE,
                     qrapi::DGS_RECOVERY},
        ComeBackCase{"raid5_in_a_copyback", qrapi::DGM_RAID5, 4, ComeBackCase::IN_A_COPYBACK, qrapi::DGS_RECOVERY},
        ComeBackCase{"raid10_whole", qrapi::DGM_RAID10, 4, ComeBackCase::WHOLE, qrapi::DGS_RESYNC},
        ComeBackCase{"raid1_whole", qrapi::DGM_RAID1, 2, ComeBackCase::WHOLE, qrapi::DGS_DEGRADED},
        ComeBackCase{"raid5_initialising", qrapi::DGM_RAID5, 4, ComeBackCase::INITIALISING, qrapi::DGS_DEGRADED},
        ComeBackCase{"raid6_resyncing", qrapi::DGM_RAID6, 4, ComeBackCase::RESYNCING, qrapi::DGS_RESYNC},
        ComeBackCase{"raid6_checking", qrapi::DGM_RAID6, 4, ComeBackCase::CHECKING, qrapi::DGS_RESYNC}),
    [](const testing::TestParamInfo<ComeBackCase>& i) { return std::string(i.param.name); });

// A copyback with the spare flag loses a member (the daemon's own finding, with no report of the
// engine): its destination takes the member's place in the same commit once a copy takes the loss,
// with no OFFLINE on the way. While every copy refuses it, the copyback stays and the member keeps its
// place, the group offline (said once) until a copy holds the loss; then the destination takes over.
class CopybackLossTest : public LossRecordTest, public testing::WithParamInterface<bool> {};
QORIN_TEST_DISK("*/CopybackLossTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_P(CopybackLossTest, TheSpareTakesALostMembersPlaceOnlyOnceTheLossIsRecorded) {
    const bool refuse = GetParam();
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto dst = claim_drive(4);
    ASSERT_TRUE(dst);
    auto members = members_of(*service, 0);
    const uint64_t dg_uuid = group(0).uuid;
    qrapi::DGCopybackRequest req;
    req.set_src_pdid(members.at(0)->pd_id);
    req.set_dst_pdid(dst->pd_id);
    req.set_spare(true);
    qrapi::DGCopybackReply rep;
    ASSERT_TRUE(service->DGStartCopyback(nullptr, &req, &rep).ok());
    ASSERT_TRUE(settles([&] { return group(0).copyback.running && dst->state == qrapi::PDS_REBUILD; }));
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives = members;
    drives.push_back(dst);
    std::optional<RefusedCopies> refused;
    if (refuse) refused.emplace(drives, -ENOMEM);
    new_event_codes();
    const auto lost = members.at(1);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        lost->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
    const auto events = new_event_codes();
    const bool went_offline =
        std::find(events.begin(), events.end(), DGStateToEventType(qrapi::DGS_OFFLINE)) != events.end();
    if (!refuse) {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).members.at(1), dst);
        EXPECT_EQ(group(0).state, qrapi::DGS_RECOVERY);
        EXPECT_FALSE(went_offline);
        EXPECT_FALSE(copy_trusts(*members.at(2), dg_uuid, lost->guid));
        return;
    }
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_OFFLINE);
        EXPECT_TRUE(group(0).copyback.running);
        EXPECT_EQ(group(0).members.at(1), lost) << "replaced while its loss is on no copy";
        EXPECT_TRUE(copy_trusts(*members.at(2), dg_uuid, lost->guid));
    }
    EXPECT_TRUE(went_offline);
    EXPECT_EQ(offline_lines(0, "its copyback's destination waits to take its place"), 1u);
    ASSERT_TRUE(idle_passes(*service, clock, 3));
    EXPECT_EQ(offline_lines(0, "its copyback's destination waits to take its place"), 1u) << "said once";

    refused->lift();
    ASSERT_TRUE(settles([&] { return group(0).members.at(1) == dst && group(0).state == qrapi::DGS_RECOVERY; }))
        << "the spare takes over once the loss is recorded";
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_FALSE(copy_trusts(*members.at(2), dg_uuid, lost->guid));
}

INSTANTIATE_TEST_SUITE_P(Copies, CopybackLossTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "refused" : "taken"; });

// While the engine holds a group's writes for a loss no copy takes, the group is listed by its members
// from the commit that takes up the report, from OPTIMAL and from PARTIALLY_DEGRADED alike, with one
// state event for the change.
class HeldListingTest : public LossRecordTest, public testing::WithParamInterface<bool> {};
QORIN_TEST_DISK("*/HeldListingTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_P(HeldListingTest, AHeldGroupIsListedByItsMembersFromTheFirstPass) {
    const bool partially = GetParam();
    ASSERT_EQ(store_group(partially ? qrapi::DGM_RAID6 : qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    auto members = members_of(*service, 0);
    if (partially) {
        const int first = members.at(0)->instance;
        qorin_ipc_report_pd_state(page, first, qrapi::PDS_MISSING);
        ASSERT_TRUE(confirmed_within(page, first, qorin_ipc_pd_fail_seq(page, first), std::chrono::seconds(15)));
        ASSERT_TRUE(settles([&] { return group(0).state == qrapi::DGS_PARTIALLY_DEGRADED && !group(0).paused; }));
    }
    RefusedCopies refused(members, -ENOMEM);
    new_event_codes();
    const int inst = members.at(1)->instance;
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    ASSERT_TRUE(wait_until([&] { return qorin_ipc_pd_state(page, inst) == 0; }));
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(group(0).state, qrapi::DGS_DEGRADED);
    }
    ASSERT_TRUE(idle_passes(*service, clock, 3));
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(group(0).state, qrapi::DGS_DEGRADED);
    std::vector<uint64_t> group_events;
    for (uint64_t code : new_event_codes())
        if (code / 10000 == 2) group_events.push_back(code);
    EXPECT_EQ(group_events, std::vector<uint64_t>{DGStateToEventType(qrapi::DGS_DEGRADED)});
}

INSTANTIATE_TEST_SUITE_P(From, HeldListingTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "partially_degraded" : "optimal"; });

// With every copy failing and no loss waiting, the copies keep their doubling pause: an idle daemon
// tries each drive's copy a few times a minute, not at every pass.
TEST_F(LossRecordTest, CopiesThatAllFailWithNoLossWaitingKeepTheirPause) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    RefusedCopies refused(members_of(*service, 0), -ENOMEM);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;
    }
    ASSERT_EQ(refused.refused.load(), 4);
    ASSERT_TRUE(idle_passes(*service, clock, 30));
    // Tried again at 1, 3, 7, 15 and 31 s after the failure.
    EXPECT_GE(refused.refused.load(), 4 * 3);
    EXPECT_LE(refused.refused.load(), 4 * 6);
}

// A drive whose copy fails and takes it out (a write fault marks an unconfigured drive bad) holds a
// report back for no commit: the report's own writes record that loss at once, so the report is
// confirmed while the commit that follows waits for the controller's pause, which waits for the
// writes the engine holds.
TEST_F(WorkerFiveDrivesTest, AReportIsConfirmedAtOnceWhenAnotherDrivesCopyFailsAndTakesItOut) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto other = claim_drive(4);
    ASSERT_TRUE(other);
    machine.drives->drive(4).faults().fail_always(0x01, 0x4280);  // every write: write fault, DNR
    core(0).hold("LauncherPause");
    const auto m1 = group_member(*service, 1);
    const int inst = m1->instance;
    ASSERT_GE(inst, 0);
    qorin_ipc_report_pd_state(page, inst, qrapi::PDS_MISSING);
    const int32_t seq = qorin_ipc_pd_fail_seq(page, inst);
    EXPECT_TRUE(confirmed_within(page, inst, seq, std::chrono::seconds(15))) << "confirmed while the pause waits";
    core(0).release("LauncherPause");
    machine.drives->drive(4).faults().fail_always(0x01, 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(other->state, qrapi::PDS_UNCONFIGURED_BAD);
    EXPECT_TRUE(stored_flags(config->stored(), m1->guid) & qrapi::PDF_DEGRADED);
}

// Counts the replacements of the configuration file while alive. Set and removed under the state
// lock, so that no write runs meanwhile.
class FileReplacements {
public:
    explicit FileReplacements(QorinService& service) : service(service) {
        std::lock_guard<std::mutex> plain(service.state_lock.plain());
        qorin_os_set_replace_hook([this](ReplaceStep step) {
            if (step == ReplaceStep::RENAMED) ++count;
            return true;
        });
    }
    ~FileReplacements() {
        std::lock_guard<std::mutex> plain(service.state_lock.plain());
        qorin_os_set_replace_hook(nullptr);
    }
    std::atomic<int> count{0};

private:
    QorinService& service;
};


// An idle daemon writes its configuration file no more with a drive whose copy keeps failing (the
// daemon's own -12) than without: the drive's copy alone is tried again, at a pause that grows, and
// the file, which holds the epoch, is left alone. Once the drive takes its copy it holds the file's
// epoch. Its error is logged once.
TEST_F(WorkerFiveDrivesTest, AnIdleDaemonWithAFailingCopyWritesItsFileNoMoreThanWithout) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    const auto other = claim_drive(4);
    ASSERT_TRUE(other);
    constexpr int PASSES = 30;
    FileReplacements files(*service);
    ASSERT_TRUE(idle_passes(*service, clock, PASSES));
    const int without = files.count.exchange(0);

    std::optional<RefusedDriveWrites> refused(std::in_place, other->pd_id, -ENOMEM);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;  // its commit's copy to the drive fails
    }
    ASSERT_EQ(refused->refused.load(), 1);
    files.count = 0;
    ASSERT_TRUE(idle_passes(*service, clock, PASSES));
    EXPECT_LE(files.count.load(), without);
    // Tried again, at 1, 3, 7, 15 and 31 s after the failure; never at each of the commits.
    EXPECT_GE(refused->refused.load(), 3) << "tried again";
    EXPECT_LE(refused->refused.load(), 6) << "at a growing pause";

    refused.reset();
    bool current = false;
    for (int i = 0; i < 3 && !current; ++i) {
        clock.advance(QorinConfig::COPY_RETRY_PAUSE_MAX);
        ASSERT_TRUE(idle_passes(*service, clock, 1));
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        current = copy_epoch(*other) == config->stored().config_epoch();
    }
    EXPECT_TRUE(current) << "the drive holds the file's epoch once it takes its copy";
    EXPECT_LE(files.count.load(), without);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(other->state, qrapi::PDS_UNCONFIGURED_GOOD);
    const std::string failure = "Failed to update meta config: PD" + std::to_string(other->pd_id) + " -12";
    int errors = 0;
    for (const auto& line : log.lines()) errors += line.level == spdlog::level::err && line.text == failure;
    EXPECT_EQ(errors, 1);
}

// A drive handed to another host (a global hotspare exported, or a member with its group) ends its
// life there: a copy of it held across the export, let go after the export answered, sends nothing
// to the drive and says nothing of it. Imported again, the drive gets the current copy.
struct ExportCase {
    const char* name;
    bool hotspare;  // else member 3 of a RAID 5 of four, exported with its group
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class WorkerExportWithCopyOutTest : public ServiceDrivesTest<5>, public testing::WithParamInterface<ExportCase> {};
QORIN_TEST_DISK("*/WorkerExportWithCopyOutTest.*", 5 * SERVICE_DRIVE_BYTES);

TEST_P(WorkerExportWithCopyOutTest, AHeldCopyReachesNoExportedDriveAndTheImportGetsACurrentOne) {
    ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 1), 0);
    ASSERT_EQ(initialize(), 0);
    std::shared_ptr<QorinPhysicalDrive> pd;
    if (GetParam().hotspare) {
        pd = claim_drive(4);
        ASSERT_TRUE(pd);
        std::unique_lock<StateLock> lock(service->state_lock);  // its commit writes the drive's copy
        service->hotspare_mgr->set_hotspare(pd, {-1});
    } else {
        pd = group_member(*service, 3);
    }
    const uint64_t dg_uuid = service->dgs.at(0)->uuid;
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        before = copy_epoch(*pd);
        ASSERT_EQ(before, config->stored().config_epoch());
    }
    HeldDriveWrites hung(pd->pd_id, 1);
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        config->changed = true;  // its commit's copy to the drive hangs, and goes on alone
    }
    ASSERT_EQ(hung.writes_held(), 1);

    if (GetParam().hotspare) {
        qrapi::HotspareExportRequest req;
        req.set_pd_id(pd->pd_id);
        qrapi::HotspareExportReply rep;
        ASSERT_TRUE(service->HotspareExport(nullptr, &req, &rep).ok());
    } else {
        qrapi::DriveGroupExportRequest req;
        req.set_dg_id(0);
        qrapi::DriveGroupExportReply rep;
        ASSERT_TRUE(service->DriveGroupExport(nullptr, &req, &rep).ok());
    }
    hung.release();
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        ASSERT_EQ(pd->state, qrapi::PDS_FOREIGN);
        ASSERT_TRUE(copies_answered(*config));
        EXPECT_EQ(copy_epoch(*pd), before) << "the held copy reached the exported drive";
    }
    {
        std::unique_lock<StateLock> lock(service->state_lock);  // its commit settles the late copy
    }
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN) << "nothing of the held copy was settled on it";
        EXPECT_EQ(count_lines("internal io error"), 0u);
    }

    if (GetParam().hotspare) {
        qrapi::ForeignHSImportRequest req;
        req.set_guid(pd->guid);
        qrapi::ForeignHSImportReply rep;
        const grpc::Status st = service->ForeignHSImport(nullptr, &req, &rep);
        ASSERT_TRUE(st.ok()) << st.error_message();
    } else {
        qrapi::ForeignDGImportRequest req;
        req.set_dg_uuid(dg_uuid);
        qrapi::ForeignDGImportReply rep;
        const grpc::Status st = service->ForeignDGImport(nullptr, &req, &rep);
        ASSERT_TRUE(st.ok()) << st.error_message();
    }
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_TRUE(ExistedPDState(pd->state) && pd->state != qrapi::PDS_FOREIGN) << PDStateToString(pd->state, false);
    EXPECT_EQ(copy_epoch(*pd), config->stored().config_epoch()) << "the imported drive holds the current copy";
}

INSTANTIATE_TEST_SUITE_P(Exports, WorkerExportWithCopyOutTest,
                         testing::Values(ExportCase{"GlobalHotspare", true}, ExportCase{"GroupMember", false}),
                         [](const testing::TestParamInfo<ExportCase>& i) { return std::string(i.param.name); });

}  // namespace
