// The hotspare check on the service fixture: which hotspare replaces which failed member, and where
// the walk stops.
#include "tests/support/service_fixture.h"

#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include <algorithm>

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

}  // namespace
