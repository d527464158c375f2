// The hotspare check on the service fixture: which hotspare replaces which failed member, and where
// the walk stops.
#include "tests/support/service_fixture.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/support/test_drive.h"

#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include <algorithm>
#include <chrono>

namespace {

class HotspareTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        load_controllers();
        commit();
    }
    // A RAID1 group over two new drives whose second member has failed, left in `state`.
    std::shared_ptr<QorinDriveGroup> degraded_group(qrapi::DriveGroupState state) {
        auto members = add_drives(2);
        auto dg = create_group(qrapi::DGM_RAID1, members, 0);
        EXPECT_TRUE(dg);
        if (!dg) return nullptr;
        dg->state = state;
        members[1]->state = qrapi::PDS_FAILED;
        return dg;
    }
    bool check() {
        std::lock_guard<std::mutex> hold(service->state_lock.plain());
        return service->check_hotspare();
    }
    bool is_member(const QorinDriveGroup& dg, const std::shared_ptr<MemoryDrive>& pd) {
        return std::find(dg.members.begin(), dg.members.end(), pd) != dg.members.end();
    }
};

TEST_F(HotspareTest, TheFirstRegisteredUnconfiguredGoodHotspareInGuidOrderReplacesTheFailedMember) {
    for (auto state : {qrapi::DGS_DEGRADED, qrapi::DGS_RECOVERY}) {
        SCOPED_TRACE(state);
        auto dg = degraded_group(state);
        ASSERT_TRUE(dg);
        auto failed = dg->members[1];
        // GUIDs sort in creation order: a foreign one first, then a global, then a dedicated one.
        auto spares = add_drives(3);
        spares[0]->state = qrapi::PDS_FOREIGN;
        service->hotspare_mgr->set_hotspare(spares[0], {-1});
        service->hotspare_mgr->set_hotspare(spares[1], {-1});
        service->hotspare_mgr->set_hotspare(spares[2], {dg->dg_id});

        EXPECT_TRUE(check());
        EXPECT_TRUE(is_member(*dg, spares[1]));
        EXPECT_FALSE(service->hotspare_mgr->is_hotspare(spares[1]->guid));
        EXPECT_TRUE(service->hotspare_mgr->is_hotspare(spares[0]->guid));
        EXPECT_EQ(count_lines("DG" + std::to_string(dg->dg_id) + ": replace failed PD" + failed->pdid_str +
                              " with PD" + spares[1]->pdid_str),
                  1u);
        for (auto& s : spares) service->hotspare_mgr->unset_hotspare(s);
        service->dgs.erase(dg->dg_id);
    }
}

TEST_F(HotspareTest, AGroupWithoutACandidateStopsTheWalk) {
    auto first = degraded_group(qrapi::DGS_DEGRADED);
    auto second = degraded_group(qrapi::DGS_DEGRADED);
    ASSERT_TRUE(first && second);
    auto spare = add_drives(1).at(0);
    service->hotspare_mgr->set_hotspare(spare, {second->dg_id});

    EXPECT_FALSE(check());
    EXPECT_FALSE(is_member(*second, spare));
    EXPECT_EQ(count_lines("Hotspare: cannot find hotspare candidate to fail PD"), 1u);
    EXPECT_TRUE(service->hotspare_mgr->is_hotspare(spare->guid));
}

TEST_F(HotspareTest, TheNextCommitStartsTheRebuildOntoTheHotspare) {
    auto dg = degraded_group(qrapi::DGS_DEGRADED);
    ASSERT_TRUE(dg);
    auto spare = add_drives(1).at(0);
    service->hotspare_mgr->set_hotspare(spare, {dg->dg_id});
    ASSERT_TRUE(check());
    commit();
    EXPECT_EQ(spare->state, qrapi::PDS_REBUILD);
}

TEST_F(HotspareTest, ACandidateRefusedByTheGroupDoesNotStopTheWalk) {
    auto dg = degraded_group(qrapi::DGS_PARTIALLY_DEGRADED);
    ASSERT_TRUE(dg);
    auto spares = add_drives(2);
    spares[0]->nr_sects = 8;  // too small for a member
    for (auto& s : spares) service->hotspare_mgr->set_hotspare(s, {-1});

    EXPECT_TRUE(check());
    EXPECT_FALSE(is_member(*dg, spares[0]));
    EXPECT_TRUE(is_member(*dg, spares[1]));
}

// An MD RAID1 (md127) over two MD-backed drives, the second failed, with an NVMe drive as its
// hotspare; mdadm and pcs are fakes first on PATH. The drive factory builds test drives for the two
// NVMe kinds (the device of each GUID is looked up in `devices`), or nothing while `refuse` is set.
class MDHotspareTest : public HotspareTest {
protected:
    void SetUp() override {
        HotspareTest::SetUp();
        md = add_degraded_md_pair(1000000, 0, members);
        ASSERT_TRUE(md);

        spare = add_drives(1).at(0);
        spare->dev_path = "/dev/nvme5n1";
        service->hotspare_mgr->set_hotspare(spare, {md->dg_id});
        devices = {{spare->guid, "/dev/nvme5n1"}, {members[1]->guid, "/dev/nvme1n1"}};
        member_id = members[1]->pd_id;
        spare_id = spare->pd_id;
        member_guid = members[1]->guid;
        spare_guid = spare->guid;
        log.clear();
    }
    void TearDown() override {
        service->md_dgs.clear();
        HotspareTest::TearDown();
    }
    QorinPhysicalDrive::KindFactory factory() {
        return [this](std::shared_ptr<QorinHandle> h,
                      const qrapi::PhysicalDriveConfig& c) -> std::shared_ptr<QorinPhysicalDrive> {
            if (refuse) return nullptr;
            auto pd = std::make_shared<TestDrive>(std::move(h), c);
            pd->init_dev_path = devices.at(c.guid());
            return pd;
        };
    }
    // mdadm's calls, device paths as machine paths.
    std::vector<std::vector<std::string>> mdadm_calls() const {
        std::vector<std::vector<std::string>> out;
        for (auto call : mdadm.calls()) {
            for (auto& arg : call)
                if (arg.rfind(machine.root, 0) == 0) arg = arg.substr(machine.root.size());
            out.push_back(call);
        }
        return out;
    }

    FixtureFakeCommand mdadm{machine.root + "/fake/mdadm", "mdadm"};
    FixtureFakeCommand pcs{machine.root + "/fake/pcs", "pcs"};
    std::vector<std::shared_ptr<MemoryDrive>> members;
    std::shared_ptr<QorinMDDriveGroup> md;
    std::shared_ptr<MemoryDrive> spare;
    std::map<std::string, std::string> devices;
    // Each drive id names its own drive again, and the group's record names the failed member.
    void expect_records_as_before() {
        std::string guid;
        ASSERT_EQ(config->pd_get_guid_by_id(member_id, guid), 0);
        EXPECT_EQ(guid, member_guid);
        ASSERT_EQ(config->pd_get_guid_by_id(spare_id, guid), 0);
        EXPECT_EQ(guid, spare_guid);
        EXPECT_EQ(config->get_pd_conf(spare_id).pd_type(), qrapi::PDT_NVME_PCI);
        const auto& group = config->stored().dg_map().at(md->dg_id);
        EXPECT_EQ(group.physical_drives_map().at(1), member_guid);
    }

    bool refuse = false;
    int member_id = -1, spare_id = -1;
    std::string member_guid, spare_guid;
    ScopedDriveKind md_kind{qrapi::PDT_MD_NVME_PCI, factory()};
    ScopedDriveKind nvme_kind{qrapi::PDT_NVME_PCI, factory()};
};

TEST_F(MDHotspareTest, OnlyADegradedGroupsFailedMemberIsReplaced) {
    struct Case {
        qrapi::DriveGroupState group;
        qrapi::PhysicalDriveState member;
    };
    // An array in recovery is rebuilding already; an OFFLINE member is not one the array lost.
    const Case cases[] = {{qrapi::DGS_RECOVERY, qrapi::PDS_FAILED},
                          {qrapi::DGS_DEGRADED, qrapi::PDS_OFFLINE},
                          {qrapi::DGS_OPTIMAL, qrapi::PDS_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << " " << c.member);
        md->state = c.group;
        members[1]->state = c.member;
        EXPECT_FALSE(check());
        EXPECT_TRUE(mdadm.calls().empty());
        EXPECT_EQ(md->pds[1], members[1]);
        EXPECT_TRUE(service->hotspare_mgr->is_hotspare(spare->guid));
    }
}

TEST_F(MDHotspareTest, TheHotspareAndTheFailedMemberSwapIdentities) {
    md->state = qrapi::DGS_PARTIALLY_DEGRADED;

    ASSERT_TRUE(check());
    EXPECT_EQ(count_lines("DG" + std::to_string(md->dg_id) + ": replace failed PD" + members[1]->pdid_str +
                          " with PD(" + spare_guid + ")"),
              1u);
    // The kernel is given ten seconds to let go of both devices before they come back.
    const auto sleeps = clock.owner_sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::seconds(10)), sleeps.end());
    EXPECT_EQ(mdadm_calls(), (std::vector<std::vector<std::string>>{{"--remove", "/dev/md127", "/dev/nvme1n1"},
                                                                    {"--zero-superblock", "/dev/nvme1n1"},
                                                                    {"--add", "/dev/md127", "/dev/nvme5n1"}}));
    // The hotspare's device is the member now, under the failed member's record, and the reverse.
    auto now_member = service->pds.at(spare_guid);
    auto now_spare = service->pds.at(member_guid);
    EXPECT_EQ(md->pds[1], now_member);
    EXPECT_EQ(now_member->pd_id, member_id);
    EXPECT_EQ(now_member->pd_type, qrapi::PDT_MD_NVME_PCI);
    EXPECT_EQ(now_member->dg_id, md->dg_id);
    EXPECT_EQ(now_spare->pd_id, spare_id);
    EXPECT_EQ(now_spare->pd_type, qrapi::PDT_NVME_PCI);
    EXPECT_EQ(now_spare->dg_id, -1);
    std::string guid;
    ASSERT_EQ(config->pd_get_guid_by_id(member_id, guid), 0);
    EXPECT_EQ(guid, spare_guid);
    ASSERT_EQ(config->pd_get_guid_by_id(spare_id, guid), 0);
    EXPECT_EQ(guid, member_guid);
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(spare_guid));
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(member_guid));
}

// mdadm refuses the hotspare: both drives come back under their own records, the failed one in its
// slot again, where an operator's replacement finds it.
TEST_F(MDHotspareTest, AFailedAddPutsBothDrivesBack) {
    mdadm.answer("--add", "", 1);

    EXPECT_FALSE(check());
    EXPECT_EQ(count_lines("DG" + std::to_string(md->dg_id) + ": failed to add slave PD to MD DG"), 1u);
    expect_records_as_before();
    auto back = service->pds.at(member_guid);
    EXPECT_EQ(md->pds[1], back);
    EXPECT_EQ(back->pd_id, member_id);
    EXPECT_EQ(back->dg_id, md->dg_id);
    EXPECT_EQ(config->get_pd_conf(member_id).dg_id(), md->dg_id);
    EXPECT_EQ(service->pds.at(spare_guid)->pd_id, spare_id);
    EXPECT_EQ(service->pds.at(spare_guid)->dg_id, -1);
    EXPECT_TRUE(service->hotspare_mgr->is_hotspare(spare_guid));

    // Each attempt holds the state lock for seconds: that hotspare is not offered to the group again.
    back->state = qrapi::PDS_FAILED;
    const size_t calls = mdadm.calls().size();
    log.clear();
    EXPECT_FALSE(check());
    EXPECT_EQ(mdadm.calls().size(), calls);
    EXPECT_EQ(count_lines("replace failed"), 0u);
    EXPECT_EQ(md->pds[1], back);
}

// A device that vanishes between the check and the creation: the replacement fails with -5 and the
// process goes on; the hotspare stays registered for a later pass.
TEST_F(MDHotspareTest, AFactoryFailureLeavesTheHotspareRegistered) {
    const std::string dg = "DG" + std::to_string(md->dg_id);
    refuse = true;

    EXPECT_FALSE(check());
    EXPECT_EQ(count_lines(dg + ": replace failed when creating MD PD"), 1u);
    EXPECT_EQ(count_lines(dg + ": replace failed from PD" + members[1]->pdid_str + " to PD" + spare_guid), 1u);
    // The hotspare as the member, then both drives as they were: none can be made.
    EXPECT_EQ(count_lines("cannot create the replacement drive"), 3u);
    EXPECT_TRUE(service->hotspare_mgr->is_hotspare(spare_guid));
    EXPECT_EQ(md->pds[1], nullptr) << "the slot stays empty until another replacement fills it";
    // Their records are back all the same, so the group's record names a drive that has one.
    expect_records_as_before();

    // A later pass walks the group again without harm.
    log.clear();
    EXPECT_FALSE(check());
    EXPECT_EQ(count_lines("replace failed"), 0u);
}

}  // namespace
