// Start-up of the service on the fixture: what an empty and a stored configuration build, the shared
// pages it resets, and each step that stops it with its code.
#include "tests/support/service_fixture.h"

#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/nvme_fabric_target.h"

#include "common/kmod/qorin_kmod_ioctl.h"
#include "common/kmod/qorin_spdk_page.h"
#include "common/nvme/nvme_binding.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

class InitTest : public ServiceTest {};
using InitFourDrivesTest = ServiceDrivesTest<4>;
using InitEightDrivesTest = ServiceDrivesTest<8>;
QORIN_TEST_DISK("InitFourDrivesTest.*", 4 * SERVICE_DRIVE_BYTES);
QORIN_TEST_DISK("InitEightDrivesTest.*", 8 * SERVICE_DRIVE_BYTES);

TEST_F(InitTest, AnEmptyConfigurationStartsTheWorkerAfterOnePause) {
    ASSERT_EQ(initialize(), 0);
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_TRUE(service->initialized);
        EXPECT_TRUE(service->worker_running);
        EXPECT_TRUE(service->worker.joinable());
        EXPECT_TRUE(service->pds.empty());
        EXPECT_TRUE(service->dgs.empty());
        EXPECT_TRUE(service->md_dgs.empty());
        EXPECT_TRUE(service->remote_targets.empty());
        EXPECT_TRUE(service->exported_targets.empty());
        EXPECT_TRUE(service->md_drive);
        EXPECT_EQ(service->core_clients.size(), 2u);
        // One controller per stored record.
        ASSERT_EQ(service->ctlrs.size(), 2u);
    }
    const auto sleeps = clock.owner_sleeps();
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
    EXPECT_EQ(count_lines("Connect NVMe-oF targets done."), 1u);

    // A second start changes nothing.
    std::thread::id worker = service->worker.get_id();
    auto md = service->md_drive;
    EXPECT_EQ(initialize(), -114);
    EXPECT_EQ(service->worker.get_id(), worker);
    EXPECT_EQ(service->md_drive, md);
    EXPECT_EQ(count_lines("Connect NVMe-oF targets done."), 1u);
}

// The boot-drive import changes its records through the function the service gave the mirror
// object: under the service mutex, with a commit when it is released.
TEST_F(InitTest, TheMirrorObjectChangesRecordsUnderTheStateLock) {
    ASSERT_EQ(initialize(), 0);
    ASSERT_TRUE(service->md_drive && service->md_drive->state_locked);
    const size_t commits_before = count_lines("Commit flow start (Automatically)");
    bool held = false;
    service->md_drive->state_locked([&] {
        std::thread probe([&] {
            if (service->state_lock.try_lock())
                service->state_lock.plain().unlock();
            else
                held = true;
        });
        probe.join();
    });
    EXPECT_TRUE(held);
    EXPECT_GT(count_lines("Commit flow start (Automatically)"), commits_before);
}

TEST_F(InitTest, SharedPagesAreResetForANewRun) {
    spdk_ipc_page* spdk = qorin_spdk_map_page(machine.server);
    ASSERT_NE(spdk, nullptr);
    struct Case {
        bool spdk_mapped;
        int32_t acked_after;
    };
    // Without an SPDK page the acknowledged versions stay as they are.
    for (const Case& c : {Case{false, 7}, Case{true, 0}}) {
        SCOPED_TRACE(c.spdk_mapped);
        page->core_pid[0] = 11;
        page->core_pid[1] = 12;
        page->kern_error[0] = 1;
        page->kern_error[1] = 2;
        page->pd_state[0] = 5;
        service->spdk_acked_versions.fill(7);
        g_spdk_ipc = c.spdk_mapped ? spdk : nullptr;
        std::memset(static_cast<void*>(spdk), 0x5a, QORIN_SPDK_IPC_LEN);
        service->initialized = false;
        EXPECT_EQ(service->Initialize(true), 0);
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        // Controllers bound since write their own cores' pids; no word keeps the last run's value.
        for (int ctlr = 0; ctlr < CORES; ++ctlr) {
            EXPECT_NE(page->core_pid[ctlr], 11 + ctlr);
            EXPECT_EQ(page->kern_error[ctlr], 0);
        }
        EXPECT_EQ(page->pd_state[0], 5) << "only the four controller words";
        for (int32_t v : service->spdk_acked_versions) EXPECT_EQ(v, c.acked_after);
        if (c.spdk_mapped) {
            EXPECT_EQ(qorin_spdk_server_pid(spdk), static_cast<int32_t>(getpid()));
            EXPECT_EQ(qorin_spdk_app_pid(spdk), -1);
            EXPECT_EQ(qorin_spdk_op(spdk, 3).ver, 0u);
        } else {
            EXPECT_EQ(static_cast<unsigned char*>(static_cast<void*>(spdk))[100], 0x5a);
        }
        // The next round starts its own worker.
        service->worker_running = false;
        service->state_lock.plain().unlock();
        service->worker.join();
        service->state_lock.plain().lock();
    }
    g_spdk_ipc = nullptr;
    service->initialized = false;
    qorin_spdk_unmap_page(machine.server, spdk);
}

TEST_F(InitTest, BothCoreDaemonsMustAnswer) {
    core(1).stop();
    service->core_connect_secs = 1;
    EXPECT_EQ(initialize(), -107);
    EXPECT_EQ(count_lines("Failed to connect Core1"), 1u);
    EXPECT_FALSE(service->initialized);
    EXPECT_FALSE(service->worker.joinable());
    EXPECT_TRUE(service->ctlrs.empty());
}

// A remote target that cannot be reached never fails the start: it stays for the worker's upkeep.
TEST_F(InitTest, AnUnreachableRemoteTargetStaysListed) {
    qrapi::NVMeoFTarget target;
    target.set_target_id(2);
    target.set_trans_type("tcp");
    target.set_trans_addr("127.0.0.1");
    target.set_addr_fam("ipv4");
    target.set_srvc_id("4420");
    (*config->mutable_stored()->mutable_target_map())[2] = target;
    ASSERT_EQ(initialize(), 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    ASSERT_EQ(service->remote_targets.size(), 1u);
    EXPECT_EQ(service->remote_targets.at(2)->get_trans_addr(), "127.0.0.1");
    EXPECT_EQ(count_lines("Connect NVMe-oF targets done."), 1u);
}

TEST_F(InitTest, AnExportedTargetThatCannotBeMadeStopsTheStart) {
    qrapi::ExportedTargetConfig target;
    target.set_id(4);
    target.set_trans_type("tcp");
    target.set_addr_fam("ipv4");
    target.mutable_iface_ip()->set_ip("127.0.0.1");
    target.set_srvc_id("4420");
    (*config->mutable_stored()->mutable_exported_map())[4] = target;
    // No nvmet configfs on this machine: the port cannot be made.
    EXPECT_EQ(initialize(), -5);
    EXPECT_EQ(count_lines("Create nvmeof target port:4 failed"), 1u);
    EXPECT_TRUE(service->exported_targets.empty());
    EXPECT_FALSE(service->md_drive) << "nothing after the failed step";
    EXPECT_FALSE(service->initialized);
}

// Group records that cannot be built stop the start with their code; an unknown kind is skipped.
TEST_F(InitTest, GroupRecordsByKind) {
    struct Case {
        qrapi::DriveGroupType type;
        int rc;
    };
    for (const Case& c : {Case{qrapi::DGT_UNKNOWN, 0}, Case{qrapi::DGT_QORIN, -6}, Case{qrapi::DGT_LINUX_MD, -4}}) {
        SCOPED_TRACE(c.type);
        qrapi::DriveGroupConfig record;
        record.set_dg_id(3);
        record.set_type(c.type);
        record.set_mode(qrapi::DGM_RAID1);
        (*record.mutable_physical_drives_map())[0] = "nqn.test:absent";
        (*config->mutable_stored()->mutable_dg_map())[3] = record;
        log.clear();
        if (service->worker.joinable()) {
            service->worker_running = false;
            service->worker.join();
        }
        service->initialized = false;
        EXPECT_EQ(initialize(), c.rc);
        EXPECT_EQ(count_lines("Failed to create DG3"), c.rc == 0 ? 0u : 1u);
        EXPECT_TRUE(service->dgs.empty());
        EXPECT_TRUE(service->md_dgs.empty());
        EXPECT_EQ(service->initialized, c.rc == 0);
    }
}

// The daemon restarted over what a running one stored: drives, the RAID 5 group and its VDs come
// back, and the start's own commit makes the group active again.
TEST_F(InitFourDrivesTest, AStoredGroupComesBackActive) {
    const int dg_id = store_group(qrapi::DGM_RAID5, 4, 2);
    ASSERT_EQ(dg_id, 0);
    ASSERT_EQ(initialize(), 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    ASSERT_EQ(service->pds.size(), 4u);
    for (const auto& [guid, pd] : service->pds) EXPECT_EQ(pd->state, qrapi::PDS_ONLINE) << guid;
    ASSERT_EQ(service->dgs.size(), 1u);
    const QorinDriveGroup& dg = *service->dgs.at(dg_id);
    EXPECT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    EXPECT_EQ(dg.vds.size(), 2u);
    EXPECT_EQ(machine.recording->started_count(), 2u);
}

// A report the engine left in a member's state word (the last daemon died before it was durable,
// or before the word was cleared) is taken at the start, whatever the stored flags say, and the
// word is cleared only after the start's commit wrote it: a failed member is failed; a member failed
// or gone from a group that ran on without it is rebuilt; members lost together beyond what the
// group can lose (a lost path, or failed ones, which the engine acknowledged no write without) keep
// their records, and their reports, which recorded nothing, are not confirmed: the group waits
// offline (not failed) for them.
struct LeftReportCase {
    const char* name;
    std::map<size_t, int32_t> reports;  // by member index
    std::map<size_t, qrapi::PhysicalDriveState> states;
    qrapi::DriveGroupState dg_state;
    bool confirmed = true;
};

class InitLeftReportTest : public ServiceDrivesTest<4>, public testing::WithParamInterface<LeftReportCase> {};
QORIN_TEST_DISK("*/InitLeftReportTest.*", 4 * SERVICE_DRIVE_BYTES);

TEST_P(InitLeftReportTest, ReportsLeftByTheLastRunAreTakenBeforeTheyAreCleared) {
    const LeftReportCase& c = GetParam();
    const int dg_id = store_group(qrapi::DGM_RAID5, 4, 1);
    ASSERT_EQ(dg_id, 0);
    // The members' instances, as the next start gives them again.
    ASSERT_EQ(initialize(), 0);
    std::vector<int> insts;
    {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        for (const auto& pd : service->dgs.at(dg_id)->members) insts.push_back(pd->instance);
    }
    shutdown();
    restart_service();
    for (const auto& [idx, st] : c.reports) qorin_ipc_report_pd_state(page, insts.at(idx), st);
    ASSERT_EQ(initialize(), 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    const QorinDriveGroup& dg = *service->dgs.at(dg_id);
    for (size_t idx = 0; idx < dg.members.size(); ++idx) {
        const auto& pd = dg.members[idx];
        EXPECT_EQ(pd->instance, insts.at(idx));
        EXPECT_EQ(pd->state, c.states.count(idx) ? c.states.at(idx) : qrapi::PDS_ONLINE) << "member " << idx;
        bool stored = false;
        for (const auto& [key, rec] : config->stored().pd_map_v3())
            if (rec.guid() == pd->guid) stored = rec.flags() == pd->flags;
        EXPECT_TRUE(stored) << "the flags as stored, member " << idx;
    }
    for (const auto& [idx, st] : c.reports) {
        EXPECT_EQ(qorin_ipc_pd_state(page, insts.at(idx)), 0) << "cleared after the commit";
        EXPECT_EQ(qorin_ipc_pd_fail_ack(page, insts.at(idx)) == qorin_ipc_pd_fail_seq(page, insts.at(idx)),
                  c.confirmed)
            << "confirmed";
    }
    EXPECT_EQ(dg.state, c.dg_state);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, InitLeftReportTest,
    testing::Values(LeftReportCase{"failed", {{1, qrapi::PDS_FAILED}}, {{1, qrapi::PDS_FAILED}}, qrapi::DGS_DEGRADED},
                    LeftReportCase{"gone", {{2, qrapi::PDS_MISSING}}, {{2, qrapi::PDS_REBUILD}}, qrapi::DGS_RECOVERY},
                    LeftReportCase{"lost_path", {{0, qrapi::PDS_MISSING}, {3, qrapi::PDS_MISSING}}, {},
                                   qrapi::DGS_OPTIMAL, false},
                    LeftReportCase{"failed_beyond_the_parity",
                                   {{1, qrapi::PDS_FAILED}, {2, qrapi::PDS_FAILED}},
                                   {{1, qrapi::PDS_FAILED}, {2, qrapi::PDS_FAILED}},
                                   qrapi::DGS_OFFLINE,
                                   false}),
    [](const testing::TestParamInfo<LeftReportCase>& i) { return std::string(i.param.name); });

// A stored group the module refuses fails the start; the stop that follows writes the
// configuration without it being managed, keeps its record and hands the drives back.
TEST_F(InitFourDrivesTest, AGroupThatCannotBeMadeFailsTheStartAndTheStopKeepsIt) {
    const int dg_id = store_group(qrapi::DGM_RAID5, 4, 1);
    ASSERT_EQ(dg_id, 0);
    machine.sim->requests().fail_next(QORIN_IOC_CREATE_DG, -EEXIST);
    EXPECT_LT(initialize(), 0);
    EXPECT_EQ(count_lines("Can not create DG in kernel module: -17"), 1u);
    EXPECT_EQ(count_lines("Failed to create DG0"), 1u);
    EXPECT_TRUE(service->dgs.empty());
    EXPECT_EQ(service->pds.size(), 4u);

    shutdown();
    EXPECT_GE(count_lines("used by DG0, which is not managed"), 1u);
    EXPECT_TRUE(service->pds.empty());
    EXPECT_EQ(config->stored().dg_map().count(dg_id), 1u);
    machine.drives->settle();
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(nvme_address_binded(machine.drives->drive(i).address(), "nvme")) << i;
}

// A drive that cannot be built fails the start only after every other drive's job finished.
TEST_F(InitFourDrivesTest, ADriveThatCannotBeBuiltFailsTheStartAfterTheOthers) {
    ASSERT_NO_FATAL_FAILURE(store_drives(3));
    const int bad = config->create_pd_conf("nqn.test:no-kind", qrapi::PDT_UNKNOWN, 0, 0, 20000);
    ASSERT_GE(bad, 0);
    EXPECT_EQ(initialize(), -5);
    EXPECT_EQ(count_lines("Failed to initialize PD" + QorinPhysicalDrive::gen_pdid_str(bad, "nqn.test:no-kind")), 1u);
    EXPECT_EQ(count_lines("Initialize failed: some PD got error: -5"), 1u);
    EXPECT_EQ(service->pds.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(nvme_address_binded(machine.drives->drive(i).address(), "qorin-nvme"));
    EXPECT_FALSE(service->initialized);

    // The stop that follows still releases them and hands them back.
    shutdown();
    EXPECT_TRUE(service->pds.empty());
    machine.drives->settle();
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(nvme_address_binded(machine.drives->drive(i).address(), "nvme")) << i;
}

// Eight drives come up on eight jobs at once (the sanitized build checks what they share).
TEST_F(InitEightDrivesTest, DrivesComeUpInParallel) {
    ASSERT_NO_FATAL_FAILURE(store_drives(8));
    ASSERT_EQ(initialize(), 0);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    ASSERT_EQ(service->pds.size(), 8u);
    for (const auto& [guid, pd] : service->pds) EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD) << guid;
}

}  // namespace
