// The commit flow on the service fixture: what the fake cores see, what the configuration and the
// drives keep, and the bound of the loop.
#include "tests/support/service_fixture.h"

#include "server/config/qorin_config.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/base/qorin_os_files.h"
#include "common/kmod/qorin_daemon_process.h"

#include "common/domain/state_predicates.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <set>

namespace {

// Runs `fn` with the log on stderr, where a death test reads the child's last words.
template <typename F>
void on_stderr(F fn) {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("stderr", std::make_shared<spdlog::sinks::stderr_sink_st>()));
    fn();
}

const std::string START = "-------- Commit flow start (Automatically) --------";
const std::string SKIP = "Config no need to apply, skip it";

class CommitTest : public ServiceTest {};

TEST_F(CommitTest, AnEmptyServiceWritesThriceAndAnnouncesOnlyUnsavedChanges) {
    struct Case {
        bool unsaved;
        size_t skipped_writes;
        int broadcasts;
    };
    for (const Case& c : {Case{true, 2, 1}, Case{false, 3, 0}}) {
        SCOPED_TRACE(c.unsaved);
        changes.take(*notifier);
        config->changed = c.unsaved;
        log.clear();
        commit();
        EXPECT_EQ(count_lines(START), 1u);
        EXPECT_EQ(count_lines("-------- Commit flow end --------"), 1u);
        EXPECT_EQ(count_lines(SKIP), c.skipped_writes);
        EXPECT_FALSE(config->changed);
        EXPECT_EQ(changes.take(*notifier), c.broadcasts);
    }
    // Changes made by the commit itself are not announced by it.
    service->transform_dg_id = -1;
    config->set_need_transform();  // no group needs one: the commit clears the flag
    config->changed = false;
    commit();
    EXPECT_FALSE(config->need_transform());
    EXPECT_EQ(changes.take(*notifier), 0);
}

// Two groups on two controllers: each core sees its pause and then its resume, which names every
// group and carries the update record of its own active group only; the records are dropped after.
TEST_F(CommitTest, RevalidationPausesAndResumesWithFreshResumeInformation) {
    load_controllers();
    commit();  // the controllers' first binding settles
    auto drives = add_drives(5);
    auto dg0 = create_group(qrapi::DGM_RAID5, {drives[0], drives[1], drives[2]}, 0);
    auto dg1 = create_group(qrapi::DGM_RAID1, {drives[3], drives[4]}, 1);
    ASSERT_TRUE(dg0 && dg1);
    clear_calls();

    commit();
    for (int id : {0, 1}) {
        SCOPED_TRACE(id);
        const auto names = rpcs(id);
        const auto pause = std::find(names.begin(), names.end(), "LauncherPause");
        const auto resume = std::find(names.begin(), names.end(), "LauncherResume");
        ASSERT_NE(pause, names.end());
        ASSERT_NE(resume, names.end());
        EXPECT_LT(pause, resume);
        const auto resumes = core(id).calls("LauncherResume");
        ASSERT_EQ(resumes.size(), 1u);
        const auto info = resumes[0].as<qrcore::CoreResumeInfo>();
        EXPECT_EQ(info.dg_active_map().size(), 2u);
        EXPECT_EQ(info.dg_active_map().at(0), id == 0);
        EXPECT_EQ(info.dg_active_map().at(1), id == 1);
        ASSERT_EQ(info.dg_update_map().size(), 1u);
        EXPECT_EQ(info.dg_update_map().count(static_cast<uint32_t>(id)), 1u);
    }
    for (const auto& dg : {dg0, dg1}) {
        EXPECT_TRUE(ActiveDGState(dg->state)) << dg->dg_id;
        EXPECT_FALSE(dg->paused);
        EXPECT_FALSE(dg->have_update_info());
    }
    EXPECT_FALSE(service->ctlrs.at(0)->paused);
    EXPECT_FALSE(service->ctlrs.at(0)->update_pending);

    // Nothing changed since: no pause, no resume.
    clear_calls();
    commit();
    EXPECT_EQ(rpcs(0), std::vector<std::string>{});
    EXPECT_EQ(rpcs(1), std::vector<std::string>{});
}

// Two groups on one controller and a member of one failed by the GPU: the commit pauses, updates and
// resumes only that group; the other keeps its queues running (no pause reaches the kernel side),
// gets no update, and the core keeps its description. A new core renews both.
TEST_F(CommitTest, AMemberFailedInOneGroupPausesOnlyThatGroupOfTheController) {
    load_controllers();
    commit();
    auto drives = add_drives(5);
    auto failing = create_group(qrapi::DGM_RAID5, {drives[0], drives[1], drives[2]}, 0);
    auto steady = create_group(qrapi::DGM_RAID1, {drives[3], drives[4]}, 0);
    ASSERT_TRUE(failing && steady);
    commit();
    ASSERT_EQ(failing->state, qrapi::DGS_OPTIMAL);
    ASSERT_EQ(steady->state, qrapi::DGS_OPTIMAL);
    const std::string paused_steady = "DG" + std::to_string(steady->dg_id) + ": Pause start";
    const std::string paused_failing = "DG" + std::to_string(failing->dg_id) + ": Pause start";

    // As the GPU's report of a failed member is applied.
    drives[0]->real_removal = true;
    drives[0]->hot_removed(QorinPhysicalDrive::PDRM_FAILED);
    clear_calls();
    log.clear();
    commit();
    EXPECT_EQ(failing->state, qrapi::DGS_DEGRADED);
    EXPECT_EQ(steady->state, qrapi::DGS_OPTIMAL);
    EXPECT_EQ(count_lines(paused_failing), 1u);
    EXPECT_EQ(count_lines(paused_steady), 0u);
    auto resumes = core(0).calls("LauncherResume");
    ASSERT_EQ(resumes.size(), 1u);
    auto info = resumes[0].as<qrcore::CoreResumeInfo>();
    EXPECT_TRUE(info.dg_active_map().at(static_cast<uint32_t>(steady->dg_id)));
    ASSERT_EQ(info.dg_update_map().size(), 1u);
    EXPECT_EQ(info.dg_update_map().count(static_cast<uint32_t>(failing->dg_id)), 1u);
    EXPECT_FALSE(steady->paused || failing->paused);

    // The operator's restart of the GPU device renews every group of the controller.
    service->restart_controller_locked(0);
    clear_calls();
    log.clear();
    commit();
    EXPECT_EQ(count_lines(paused_failing), 1u);
    EXPECT_EQ(count_lines(paused_steady), 1u);
    resumes = core(0).calls("LauncherResume");
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].as<qrcore::CoreResumeInfo>().dg_update_map().size(), 2u);
}

// The core names the group it refused in its reply's details, never in its message: a refusal
// whose details name a group it was not sent kicks the core out, whatever its text says.
TEST_F(CommitTest, ARefusalNamingNoGroupItWasSentKicksTheCoreOut) {
    load_controllers();
    commit();
    auto drives = add_drives(2);
    auto r1 = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
    ASSERT_TRUE(r1);
    commit();
    ASSERT_EQ(service->ctlrs.at(0)->state, qrapi::CTS_ONLINE);
    r1->request_revalidate();
    qrcore::CoreResumeRefusal other;
    other.set_refused_dg_id(7);
    other.set_names_group(true);
    core(0).fail_once("LauncherResume", grpc::StatusCode::INVALID_ARGUMENT,
                      "DG" + std::to_string(r1->dg_id) + ": strip shift 5 above 4", other.SerializeAsString());
    commit();
    EXPECT_NE(service->ctlrs.at(0)->state, qrapi::CTS_ONLINE);
    EXPECT_FALSE(log.contains("refused by Controller0"));
}

// On the real core daemon: it refuses one group's records (a strip shift its engine does not serve,
// from a record the requests would not write), that group goes offline, and the controller stays
// bound to the same core, serving its other group.
class RealCoreCommitTest : public ServiceDrivesTest<5> {
protected:
    RealCoreCommitTest() { real_core_ctlr = 0; }
};
QORIN_TEST_DISK("RealCoreCommitTest.*", 5 * SERVICE_DRIVE_BYTES);

TEST_F(RealCoreCommitTest, ARefusedGroupGoesOfflineAndTheControllersOtherGroupsRunOn) {
    ASSERT_EQ(initialize(), 0) << real_core->output();
    int served = -1, refused = -1;
    {
        std::unique_lock<StateLock> lock(service->state_lock);
        const std::vector<PDConfView> pds = claim_drives(5);
        ASSERT_EQ(pds.size(), 5u);
        served = add_group(qrapi::DGM_RAID5, {pds[0], pds[1], pds[2]});
        refused = add_group(qrapi::DGM_RAID1, {pds[3], pds[4]}, 5);
        ASSERT_TRUE(served >= 0 && refused >= 0);
    }
    commit();
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    const std::string dg = "DG" + std::to_string(refused);
    EXPECT_TRUE(log.contains(dg + ": refused by Controller0: " + dg + ": strip shift 5 above 4"))
        << real_core->output();
    const QorinController& c = *service->ctlrs.at(0);
    EXPECT_EQ(c.state, qrapi::CTS_ONLINE);
    EXPECT_EQ(c.core_pid, real_core->pid);
    EXPECT_EQ(service->dgs.at(refused)->state, qrapi::DGS_OFFLINE);
    EXPECT_EQ(service->dgs.at(served)->state, qrapi::DGS_OPTIMAL);
    EXPECT_FALSE(service->dgs.at(served)->paused);
}

TEST_F(CommitTest, ControllerTransientFlags) {
    load_controllers();
    commit();

    // Marked for deletion: gone from the service and from the stored configuration in one commit.
    service->ctlrs.at(1)->heartbeat_running = false;
    service->ctlrs.at(1)->raise_transient(qrapi::CTTF_DEL);
    commit();
    EXPECT_EQ(service->ctlrs.count(1), 0u);
    EXPECT_EQ(config->stored().controller_map().count(1), 0u);
    EXPECT_EQ(config->stored().controller_map().count(0), 1u);

    // A failing disable restarts the loop; the controller drops the mark and is kicked out, so the
    // loop then settles.
    core(0).answer("LauncherShutdown", grpc::StatusCode::INTERNAL, "injected");
    service->ctlrs.at(0)->raise_transient(qrapi::CTTF_DISABLING);
    log.clear();
    commit();
    EXPECT_EQ(core(0).calls("LauncherShutdown").size(), 1u);
    EXPECT_EQ(count_lines(START), 1u);
    EXPECT_EQ(count_lines("-------- Commit flow end --------"), 1u);
    EXPECT_FALSE(service->ctlrs.at(0)->has_transient(qrapi::CTTF_DISABLING));
    EXPECT_NE(service->ctlrs.at(0)->state, qrapi::CTS_ONLINE);
}

// A step that fails on every pass (a member whose reset always fails before the core may resume)
// ends the commit after the bound with one error line; the next commit tries again.
TEST_F(CommitTest, TheLoopIsBounded) {
    load_controllers();
    commit();
    auto drives = add_drives(3);
    drives[1]->fail_rc[MemoryDrive::OP_RESET] = -5;
    ASSERT_TRUE(create_group(qrapi::DGM_RAID5, drives, 0));
    log.clear();
    commit();
    EXPECT_EQ(count_lines("still fails after"), 1u);
    EXPECT_TRUE(log.contains(
        "Commit flow: the drive-group pre-resume step still fails after 16 restarts, ending this commit"));
    EXPECT_EQ(count_lines("-------- Commit flow end --------"), 0u);
    EXPECT_EQ(core(0).calls("LauncherResume").size(), 1u);  // only the first commit's
    const int resets = drives[1]->calls[MemoryDrive::OP_RESET];
    EXPECT_EQ(resets, COMMIT_MAX_RESTARTS + 1);

    drives[1]->fail_rc[MemoryDrive::OP_RESET] = 0;
    commit();
    EXPECT_GT(drives[1]->calls[MemoryDrive::OP_RESET], resets);
    EXPECT_EQ(core(0).calls("LauncherResume").size(), 2u);
    EXPECT_EQ(count_lines("-------- Commit flow end --------"), 1u);
}

// The groups the configuration file holds now (none when it cannot be read).
std::set<int> groups_in_file(const std::string& root) {
    std::string bytes;
    qrapi::QorinConfig stored;
    if (qorin_os_read(root + QORIN_CONFIG_PATH, bytes, false, true) != 0 || bytes.size() < 4096 ||
        !stored.ParseFromString(bytes.substr(4096)))
        return {};
    std::set<int> ids;
    for (const auto& [id, dg] : stored.dg_map()) ids.insert(id);
    return ids;
}

// A commit that gives up before its writes (a group whose member flush always fails) still puts the
// changes the requests were answered for into the file; when that write fails too the daemon stops.
TEST_F(CommitTest, ACommitThatGivesUpStillWritesItsChangesOrStopsTheDaemon) {
    int stops = 0;
    qorin_set_stop_service_hook([&] { ++stops; });
    load_controllers();
    commit();
    for (const bool file_fails : {false, true}) {
        SCOPED_TRACE(file_fails);
        auto drives = add_drives(3);
        drives[0]->vwc = qrapi::ES_ENABLED;
        drives[0]->fail_rc[MemoryDrive::OP_FLUSH] = -5;
        auto dg = create_group(qrapi::DGM_RAID5, drives, 0);
        ASSERT_TRUE(dg);
        ASSERT_TRUE(config->changed);
        if (file_fails) qorin_os_set_replace_hook([](ReplaceStep step) { return step != ReplaceStep::TEMP_CREATED; });
        log.clear();
        commit();
        qorin_os_set_replace_hook(nullptr);
        EXPECT_EQ(count_lines("Commit flow: the drive-group revalidation step still fails after 16 restarts"), 1u);
        EXPECT_EQ(groups_in_file(machine.root).count(dg->dg_id), file_fails ? 0u : 1u);
        EXPECT_EQ(stops, file_fails ? 1 : 0);
        EXPECT_EQ(count_lines("Failed to write config to file"), file_fails ? 2u : 0u) << "the failure's line and the stop's";
        drives[0]->fail_rc[MemoryDrive::OP_FLUSH] = 0;
        commit();
    }
    qorin_set_stop_service_hook(nullptr);
}

// Shutdown's commit revalidates and writes, then stops: no controller removal, transform, pre-resume
// or resume, no end line; every later commit does nothing.
TEST_F(CommitTest, TheShutdownCommitStopsAfterTheRevalidation) {
    load_controllers();
    commit();
    auto drives = add_drives(3);
    auto dg = create_group(qrapi::DGM_RAID5, drives, 0);
    ASSERT_TRUE(dg);
    service->ctlrs.at(1)->raise_transient(qrapi::CTTF_DEL);
    config->set_need_transform();
    clear_calls();
    log.clear();

    service->shutdown_stage = 1;
    commit();
    EXPECT_EQ(service->shutdown_stage, 2);
    EXPECT_EQ(core(0).calls("LauncherResume").size(), 0u);
    EXPECT_EQ(service->ctlrs.count(1), 1u);
    EXPECT_TRUE(config->need_transform());
    EXPECT_FALSE(dg->have_update_info());
    EXPECT_EQ(count_lines("-------- Commit flow end --------"), 0u);
    EXPECT_FALSE(config->changed);

    log.clear();
    commit();
    EXPECT_TRUE(log.texts().empty());
    service->ctlrs.at(1)->heartbeat_running = false;
}

TEST_F(CommitTest, ALatchedGpuReportIsClearedInTheSharedPage) {
    auto drives = add_drives(3);
    struct Case {
        int instance;
        int prev;
        int word;  // the shared word that the report sits in, -1 none
    };
    const std::vector<Case> cases = {{3, -1, 3}, {-1, 5, 5}, {-1, -1, -1}, {40, -1, -1}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        auto& pd = *drives[0];
        std::fill(std::begin(page->pd_state), std::end(page->pd_state), 3);
        pd.instance = c.instance;
        pd.prev_instance = c.prev;
        pd.gpu_state_reported = true;
        drives[1]->prev_instance = 7;  // not latched: only its previous instance goes
        log.clear();
        commit();
        for (int w = 0; w < QORIN_IPC_PD_INSTANCES; ++w) EXPECT_EQ(page->pd_state[w], w == c.word ? 0 : 3) << w;
        EXPECT_FALSE(pd.gpu_state_reported);
        EXPECT_EQ(pd.prev_instance, -1);
        EXPECT_EQ(drives[1]->prev_instance, -1);
        EXPECT_EQ(count_lines("outside the shared drive states"), c.instance == 40 ? 1u : 0u);
    }
}

// A transient bit marked done leaves both words and asks the drive to derive its state again;
// one not marked stays.
TEST_F(CommitTest, TransientBitsMarkedDoneLeaveBothWords) {
    auto drives = add_drives(1);
    auto& pd = *drives[0];
    pd.transient_flags = qrapi::PDTF_REWRITE_HDR | qrapi::PDTF_NEED_NOTIFY_RESET;
    pd.transient_clear_mask = qrapi::PDTF_REWRITE_HDR;
    pd.state_dirty = false;
    service->unset_transient_flags();
    EXPECT_EQ(pd.transient_flags, static_cast<uint32_t>(qrapi::PDTF_NEED_NOTIFY_RESET));
    EXPECT_EQ(pd.transient_clear_mask, 0u);
    EXPECT_TRUE(pd.state_dirty);
}

// MD members and the members of a group in rescue get no configuration copy; the other drives do.
TEST_F(CommitTest, CopiesSkipMdMembersAndRescueGroups) {
    load_controllers();
    commit();
    auto drives = add_drives(5);
    auto rescue = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
    ASSERT_TRUE(rescue);
    commit();
    rescue->flags |= qrapi::DGF_RESCUE;
    drives[2]->pd_type = qrapi::PDT_MD_NVME_PCI;
    for (auto& pd : drives) pd->calls = {};

    config->changed = true;
    commit();
    EXPECT_EQ(drives[0]->calls[MemoryDrive::OP_WRITE], 0);
    EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_WRITE], 0);
    EXPECT_EQ(drives[2]->calls[MemoryDrive::OP_WRITE], 0);
    EXPECT_GT(drives[3]->calls[MemoryDrive::OP_WRITE], 0);
    EXPECT_GT(drives[4]->calls[MemoryDrive::OP_WRITE], 0);
}

// A used drive whose group the service does not hold (one that failed to start) keeps the copy it
// has; the other drives get theirs and the file is written.
TEST_F(CommitTest, AUsedDriveOfAnUnknownGroupKeepsItsCopy) {
    auto drives = add_drives(2);
    drives[0]->flags |= qrapi::PDF_USED;
    drives[0]->dg_id = 5;
    const int before[2] = {drives[0]->calls[MemoryDrive::OP_WRITE], drives[1]->calls[MemoryDrive::OP_WRITE]};
    config->changed = true;
    EXPECT_EQ(service->write_config(true), 0);
    EXPECT_EQ(drives[0]->calls[MemoryDrive::OP_WRITE], before[0]);
    EXPECT_GT(drives[1]->calls[MemoryDrive::OP_WRITE], before[1]);
    EXPECT_EQ(count_lines("used by DG5, which is not managed"), 1u);
}

// A drive whose copy cannot be written fails the write once: the error takes the drive out, and the
// loop's next write records the change without it. A copy that keeps failing on a drive that stays
// holds nothing back: the commit ends with the change recorded by the file and the other copies, and
// the drive's copy is tried again by a commit once its pause is over.
TEST_F(CommitTest, AFailingCopyRestartsTheLoopOnlyWhenItTakesItsDriveOut) {
    auto drives = add_drives(3);
    drives[0]->real_removal = true;
    drives[0]->fail_rc[MemoryDrive::OP_WRITE] = -5;
    config->changed = true;
    log.clear();
    commit();
    EXPECT_EQ(count_lines(START), 1u);
    EXPECT_EQ(count_lines("-------- Commit flow end --------"), 1u);
    EXPECT_EQ(drives[0]->state, qrapi::PDS_MISSING);
    EXPECT_GT(drives[1]->calls[MemoryDrive::OP_WRITE], 0);
    EXPECT_FALSE(config->changed);

    drives[1]->fail_rc[MemoryDrive::OP_WRITE] = -5;  // only recorded: the drive stays
    config->changed = true;
    log.clear();
    commit();
    EXPECT_EQ(count_lines("-------- Commit flow end --------"), 1u);
    EXPECT_EQ(count_lines("still fails after"), 0u);
    EXPECT_FALSE(config->changed);
    const int writes[2] = {drives[1]->calls[MemoryDrive::OP_WRITE], drives[2]->calls[MemoryDrive::OP_WRITE]};
    commit();
    EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_WRITE], writes[0]) << "tried again before its pause is over";
    clock.advance(QorinConfig::COPY_RETRY_PAUSE);
    commit();
    EXPECT_GT(drives[1]->calls[MemoryDrive::OP_WRITE], writes[0]) << "tried again";
    EXPECT_EQ(drives[2]->calls[MemoryDrive::OP_WRITE], writes[1]) << "nothing changed for the others";
}

TEST_F(CommitTest, TransformPick) {
    load_controllers();
    auto drives = add_drives(3);
    auto dg = create_group(qrapi::DGM_RAID5, drives, 0);
    ASSERT_TRUE(dg);
    // Whether a new pick may be made, by the group last picked.
    struct Case {
        int picked;           // transform_dg_id before
        bool transforming;    // that group still has DGF_TRANSFORMING
        bool may_pick;
        int picked_after;
    };
    for (const Case& c : {Case{-1, false, true, -1}, Case{0, true, false, 0}, Case{0, false, true, -1},
                          Case{6, false, true, 6}}) {
        SCOPED_TRACE(c.picked);
        service->transform_dg_id = c.picked;
        dg->flags = c.transforming ? (dg->flags | qrapi::DGF_TRANSFORMING) : (dg->flags & ~qrapi::DGF_TRANSFORMING);
        log.clear();
        EXPECT_EQ(service->transforming_state_changed(), c.may_pick);
        EXPECT_EQ(service->transform_dg_id, c.picked_after);
        EXPECT_EQ(log.contains("Ignore non-existent transform DG: 6"), c.picked == 6);
    }
    dg->flags &= ~qrapi::DGF_TRANSFORMING;

    // A group that still needs a transform but has nothing to pick keeps the configuration's flag.
    service->transform_dg_id = -1;
    config->set_need_transform();
    dg->flags |= qrapi::DGF_NEED_TRANSFORM;
    EXPECT_FALSE(service->pick_transform_dg_vd());
    EXPECT_TRUE(config->need_transform());
    dg->flags &= ~qrapi::DGF_NEED_TRANSFORM;
    EXPECT_FALSE(service->pick_transform_dg_vd());
    EXPECT_FALSE(config->need_transform());
}

}  // namespace
