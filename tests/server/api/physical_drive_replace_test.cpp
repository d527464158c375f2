// PhysicalDriveReplace on the service fixture: a RAID 5 group over four emulated drives, started as
// the daemon starts it (the worker then stopped, so the test alone drives the commits); a member is
// made MISSING by removing its emulated drive and queueing the removal event, as the event thread
// would. An MD group with stand-in mdadm and pcs covers the MD member.
#include "server/config/qorin_config.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/test_drive.h"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr const char* FAKE_PD = "qorin.fake:taken";

class PDReplaceTest : public ServiceDrivesTest<6> {
protected:
    void SetUp() override {
        ServiceDrivesTest<6>::SetUp();
        ASSERT_EQ(store_group(qrapi::DGM_RAID5, 4, 0), 0);
        ASSERT_EQ(initialize(), 0);
        service->worker_running = false;
        service->worker.join();
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        ASSERT_EQ(service->dgs.at(0)->state, qrapi::DGS_OPTIMAL);
    }
    std::shared_ptr<QorinPhysicalDrive> member(size_t i) {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        return service->dgs.at(0)->members.at(i);
    }
    // Member `i`'s emulated drive goes away and the event thread's removal event is handled. No
    // engine runs here to report the member: its controller's pause waits out REMOVAL_REPORT_WAIT.
    void remove_member(size_t i) {
        const std::string guid = member(i)->guid;
        machine.drives->remove_drive(i);
        service->queue_pd_removed(guid);
        {
            std::unique_lock<StateLock> lock(service->state_lock);
            service->process_pd_change_event();
        }
        clock.advance(REMOVAL_REPORT_WAIT);
        std::unique_lock<StateLock> lock(service->state_lock);
    }
    grpc::Status replace(int32_t id, const std::string& dev, bool wipe_meta = false) {
        qrapi::PhysicalDriveReplaceRequest req;
        req.set_old_pd_id(id);
        req.set_new_dev(dev);
        req.set_wipe_meta(wipe_meta);
        qrapi::PhysicalDriveReplaceReply rep;
        return service->PhysicalDriveReplace(nullptr, &req, &rep);
    }
    // The stored drive records (id, GUID, flags) and the group's members, to show nothing changed.
    std::string snapshot() {
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        std::string out;
        for (const auto& [id, rec] : config->stored().pd_map_v3())
            out += std::to_string(id) + " " + rec.guid() + " " + std::to_string(rec.flags()) + "\n";
        for (const auto& pd : service->dgs.at(0)->members) out += pd->guid + "\n";
        return out + std::to_string(service->pds.size());
    }
    std::string nqn(size_t i) { return machine.drives->drive(i).nqn(); }
    bool logged(spdlog::level::level_enum level, const std::string& line) {
        const auto lines = log.lines();
        return std::count(lines.begin(), lines.end(), CapturedLine{level, line}) == 1;
    }
};
QORIN_TEST_DISK("PDReplaceTest.*", 6 * SERVICE_DRIVE_BYTES);

TEST_F(PDReplaceTest, RefusalsInOrderChangeNothing) {
    auto spare = add_drives(1).at(0);  // a drive in no group
    // A device the check finds that is a drive already (an emulated drive a drive holds is hidden
    // from the host's scan).
    service->pds[FAKE_PD] = make_memory_drive(*config, FAKE_PD, qrapi::PDS_UNCONFIGURED_GOOD);
    remove_member(1);
    ASSERT_EQ(member(1)->state, qrapi::PDS_MISSING);
    ASSERT_EQ(service->dgs.at(0)->state, qrapi::DGS_DEGRADED);
    const std::string before = snapshot();

    const struct {
        const char* name;
        int32_t id;
        std::string dev;
        grpc::StatusCode code;
        std::string message;
        spdlog::level::level_enum level;
    } cases[] = {
        {"unknown id", 9, nqn(4), grpc::NOT_FOUND, "PD9 not found", spdlog::level::warn},
        {"in no group", spare->pd_id, nqn(4), grpc::FAILED_PRECONDITION,
         "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD",
         spdlog::level::warn},
        {"online member", member(0)->pd_id, nqn(4), grpc::FAILED_PRECONDITION,
         "PD" + member(0)->pdid_str + " not in FAILED|OFFLINE|MISSING state", spdlog::level::err},
        {"no such device", member(1)->pd_id, "nqn.2014-08.org.nvmexpress:none", grpc::FAILED_PRECONDITION,
         "Device nqn.2014-08.org.nvmexpress:none not found", spdlog::level::warn},
        {"device already a drive", member(1)->pd_id, std::string(FAKE_PD) + " \t", grpc::ALREADY_EXISTS,
         "New device " + std::string(FAKE_PD) + " has \talready created", spdlog::level::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        expect_status(replace(c.id, c.dev), c.code, c.message);
        EXPECT_TRUE(logged(c.level, "PDReplace: " + c.message)) << testing::PrintToString(log.lines());
        EXPECT_EQ(snapshot(), before);
    }

    // An inactive group refuses even for a missing member.
    for (auto state : {qrapi::DGS_OFFLINE, qrapi::DGS_FAILED}) {
        SCOPED_TRACE(state);
        {
            std::lock_guard<std::mutex> plain(service->state_lock.plain());
            service->dgs.at(0)->state = state;
        }
        expect_status(replace(member(1)->pd_id, nqn(4)), grpc::FAILED_PRECONDITION,
                      "DG0 not active; Replacing PD of it does not make sense.");
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(PDReplaceTest, ARaidMemberIsReplacedUnderItsOldIdentityAndRebuilt) {
    std::shared_ptr<QorinPhysicalDrive> old = member(1);
    {
        // The old drive forwarded doorbells (carried over) and had write-uncorrectable off (not).
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        old->flags |= qrapi::PDF_DBLFWD | qrapi::PDF_DISABLE_WRUNCOR;
        config->update_pd_conf(old->conf_view());
    }
    remove_member(1);
    const qrapi::PhysicalDriveConfig old_rec = config->get_pd_conf(old->pd_id);

    log.clear();
    // The new device is blank: its header is written afresh.
    expect_status(replace(old->pd_id, nqn(4), true), grpc::OK, "");
    EXPECT_TRUE(logged(spdlog::level::info, "PD" + old->pdid_str + ": Start replacement with " + nqn(4) + " type " +
                                                std::to_string(qrapi::PDT_NVME_PCI)));

    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    const qrapi::PhysicalDriveConfig& rec = config->get_pd_conf(old->pd_id);
    EXPECT_EQ(rec.uuid(), old_rec.uuid());
    EXPECT_EQ(rec.guid(), nqn(4));
    EXPECT_EQ(rec.pd_type(), qrapi::PDT_NVME_PCI);
    EXPECT_EQ(rec.flags() & (qrapi::PDF_DEGRADED | qrapi::PDF_DBLFWD), qrapi::PDF_DEGRADED | qrapi::PDF_DBLFWD);
    EXPECT_EQ(rec.flags() & qrapi::PDF_DISABLE_WRUNCOR, 0u) << "no other flag is carried over";
    EXPECT_EQ(rec.restricted_nr_sects(), old_rec.restricted_nr_sects());
    EXPECT_EQ(service->pds.count(old->guid), 0u);
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(old->guid));
    auto fresh = service->dgs.at(0)->members.at(1);
    EXPECT_EQ(fresh->guid, nqn(4));
    EXPECT_EQ(service->pds.at(nqn(4)), fresh);
    EXPECT_EQ(rec.timeout_ms(), fresh->timeout_ms);
    EXPECT_EQ(fresh->state, qrapi::PDS_REBUILD) << "the release's commit starts the rebuild";
    EXPECT_EQ(service->dgs.at(0)->state, qrapi::DGS_RECOVERY);
}

TEST_F(PDReplaceTest, ARebuildingMemberIsNotReplacedAgain) {
    remove_member(1);
    ASSERT_TRUE(replace(member(1)->pd_id, nqn(4), true).ok());
    ASSERT_EQ(member(1)->state, qrapi::PDS_REBUILD);
    const std::string before = snapshot();
    expect_status(replace(member(1)->pd_id, nqn(5)), grpc::FAILED_PRECONDITION,
                  "PD" + member(1)->pdid_str + " not in FAILED|OFFLINE|MISSING state");
    EXPECT_EQ(snapshot(), before);
}

// The preconditions are answered while another request holds the service mutex.
TEST_F(PDReplaceTest, NoOnlineControllerIsAnsweredWithoutTheMutex) {
    remove_member(1);
    const int32_t id = member(1)->pd_id;
    const std::string dev = nqn(4);
    std::lock_guard<std::mutex> held(service->state_lock.plain());
    for (auto& [ctlr_id, c] : service->ctlrs) c->state = qrapi::CTS_OFFLINE;
    service->update_controller_online();
    log.clear();
    auto answer = std::async(std::launch::async, [&] { return replace(id, dev); });
    // A deadline, not a pause: the answer comes at once unless the request waits for the mutex.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    expect_status(answer.get(), grpc::UNAVAILABLE, "There is no available online controller");
    EXPECT_TRUE(logged(spdlog::level::err, "PhysicalDriveReplace: There is no available online controller"));
    for (auto& [ctlr_id, c] : service->ctlrs) c->state = qrapi::CTS_ONLINE;
    service->update_controller_online();
}

// An MD RAID1 (md127) over two MD-backed test drives, the second failed; mdadm and pcs are stand-ins
// first on PATH. The MD kind builds test drives, whose bring-up records the creation mode.
class MDReplaceTest : public ApiHandlerTest {
protected:
    MDReplaceTest() { machine_drives = 1; }
    void SetUp() override {
        ApiHandlerTest::SetUp();
        md = add_degraded_md_pair(1000, 1, members);
        ASSERT_TRUE(md);
    }
    void TearDown() override {
        service->md_dgs.clear();
        ApiHandlerTest::TearDown();
    }

    FixtureFakeCommand mdadm{machine.root + "/fake/mdadm", "mdadm"};
    FixtureFakeCommand pcs{machine.root + "/fake/pcs", "pcs"};
    std::vector<std::shared_ptr<MemoryDrive>> members;
    std::shared_ptr<QorinMDDriveGroup> md;
    bool refuse = false;
    ScopedDriveKind md_kind{qrapi::PDT_MD_NVME_PCI,
                            [this](std::shared_ptr<QorinHandle> h,
                                   const qrapi::PhysicalDriveConfig& c) -> std::shared_ptr<QorinPhysicalDrive> {
                                if (refuse) return nullptr;
                                auto pd = std::make_shared<TestDrive>(std::move(h), c);
                                pd->init_dev_path = "/dev/nvme0n1";
                                return pd;
                            }};
};

TEST_F(MDReplaceTest, AnMDMemberIsAlwaysBuiltWithTheHeaderRewritten) {
    const std::string guid = machine.drives->drive(0).nqn();
    const int32_t old_id = members[1]->pd_id;
    const uint64_t old_uuid = config->get_pd_conf(old_id).uuid();
    qrapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd_id(old_id);
    req.set_new_dev(guid);
    req.set_wipe_meta(false);
    qrapi::PhysicalDriveReplaceReply rep;
    expect_status(service->PhysicalDriveReplace(nullptr, &req, &rep), grpc::OK, "");

    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    auto fresh = std::dynamic_pointer_cast<TestDrive>(service->pds.at(guid));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::count(fresh->calls.begin(), fresh->calls.end(), "post_init check rewrite"), 1);
    EXPECT_EQ(md->pds.at(1), fresh);
    EXPECT_EQ(service->pds.count(members[1]->guid), 0u);
    const qrapi::PhysicalDriveConfig& rec = config->get_pd_conf(old_id);
    EXPECT_EQ(rec.guid(), guid);
    EXPECT_EQ(rec.uuid(), old_uuid);
    EXPECT_EQ(rec.pd_type(), qrapi::PDT_MD_NVME_PCI);
}

// A new drive that cannot be built leaves no record, and the daemon goes on.
TEST_F(MDReplaceTest, ADriveThatCannotBeBuiltFailsTheRequestAndLeavesNoRecord) {
    refuse = true;
    const std::string guid = machine.drives->drive(0).nqn();
    qrapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd_id(members[1]->pd_id);
    req.set_new_dev(guid);
    qrapi::PhysicalDriveReplaceReply rep;
    expect_status(service->PhysicalDriveReplace(nullptr, &req, &rep), grpc::INTERNAL, "Failed in replacing PD");
    std::string stored_guid;
    EXPECT_EQ(config->pd_get_guid_by_id(members[1]->pd_id, stored_guid), -2);
    EXPECT_EQ(service->pds.count(guid), 0u);
}

// A member whose group is not in the maps is answered, not followed into a null group.
TEST_F(MDReplaceTest, AMemberOfAGroupNotInTheMapsIsAnInternalError) {
    service->md_dgs.clear();
    qrapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd_id(members[1]->pd_id);
    req.set_new_dev(machine.drives->drive(0).nqn());
    qrapi::PhysicalDriveReplaceReply rep;
    expect_status(service->PhysicalDriveReplace(nullptr, &req, &rep), grpc::INTERNAL,
                  "DG" + std::to_string(md->dg_id) + " of PD" + members[1]->pdid_str + " not found");
    EXPECT_EQ(service->pds.count(members[1]->guid), 1u);
}

}  // namespace
