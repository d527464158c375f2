/*
 * Checks how the state of the mirrored boot drives is worked out from a simulated sysfs and device
 * tree together with the group, virtual drive and physical drive records. The fixture builds a
 * healthy mirror, and each test then disturbs the tree or the records before asking for a status.
 * A live status is a plain value that update_status() copies into the in-memory records, while the
 * last status is read from the stored configuration instead.
 */
#include "tests/support/md_sysfs_fixture.h"

#include <functional>

namespace {

using namespace md_test;

// The boot mirror: drive 32 (nvme0n1) and drive 33 (sda) in group 8, mirrored in md126 (virtual
// drive 0, first partitions) and md127 (virtual drive 1, second partitions), all in sync.
class MDStatusTest : public MDInspectionTest {
public:
    void SetUp() override {
        MDInspectionTest::SetUp();
        reset();
    }
    // Rebuilds the tree and the records from nothing. The cases of one test share a fixture, so a
    // removed slot or a changed member state would otherwise leak into the next case.
    void reset() {
        std::filesystem::remove_all(root.path("/sys"));
        std::filesystem::remove_all(root.path("/dev"));
        add_disk("nvme0n1", "subsysnqn", NQN);
        add_disk("sda", "wwid", WWID);
        int vd_id = 0;
        for (const auto& [array, uuid] : {std::pair{"md126", UUID0}, std::pair{"md127", UUID1}}) {
            add_array(array, uuid);
            // Partition numbers start at 1 while virtual drive ids start at 0, so virtual drive 0
            // uses nvme0n1p1 and sda1, and virtual drive 1 uses nvme0n1p2 and sda2.
            const std::string part = std::to_string(vd_id + 1);
            add_member(array, 0, "nvme0n1p" + part, "in_sync");
            add_member(array, 1, "sda" + part, "in_sync");
            ++vd_id;
        }
        md->pd_map.clear();
        md->dg_map.clear();
        qrapi::MDDriveGroup& dg = md->dg_map[QORIN_MD_DG_START];
        dg.set_id(QORIN_MD_DG_START);
        for (int id : {0, 1}) {
            qrapi::MDVirtualDrive& vd = (*dg.mutable_vds())[id];
            vd.set_id(id);
            vd.set_dg_id(QORIN_MD_DG_START);
            vd.set_md_uuid(id == 0 ? UUID0 : UUID1);
        }
        // Each drive's GUID is held twice, in its own record and in the group's map from id to
        // GUID. The GUIDs match those of the disks added to the tree above.
        for (int id : QORIN_MD_BOOT_PD_IDS) {
            qrapi::MDPhysicalDrive& pd = md->pd_map[static_cast<uint32_t>(id)];
            pd.set_id(id);
            pd.set_guid(id == 32 ? NQN : WWID);
            (*dg.mutable_pds())[id] = pd.guid();
        }
    }
    qrapi::MDDriveGroup& group() { return md->dg_map.at(QORIN_MD_DG_START); }
};

// One disturbance of the healthy mirror and the states expected afterwards. The change is applied
// right after a reset, so it only has to describe what differs.
struct StatusCase {
    const char* name;
    std::function<void(MDStatusTest&)> change;
    qrapi::PhysicalDriveState pd32;
    qrapi::PhysicalDriveState pd33;
    qrapi::DriveGroupState state;
};

// A drive belongs to two arrays but has one state. The first array in which it is not in sync
// decides, not the worse of the two. For the group, a rebuild outranks a failed member and gives
// recovery, and losing both drives gives offline.
TEST_F(MDStatusTest, LiveStatusOfTheBootGroup) {
    using P = qrapi::PhysicalDriveState;
    const std::vector<StatusCase> cases = {
        {"all in sync", [](MDStatusTest&) {}, P::PDS_ONLINE, P::PDS_ONLINE, qrapi::DGS_OPTIMAL},
        {"faulty in one array", [](MDStatusTest& t) { t.add_member("md126", 1, "sda1", "faulty"); }, P::PDS_ONLINE,
         P::PDS_FAILED, qrapi::DGS_DEGRADED},
        {"blocked, then a spare slot",
         [](MDStatusTest& t) {
             // The blocked member of md126 already makes the drive failed, and the spare slot in
             // md127 does not soften that.
             t.add_member("md126", 1, "sda1", "blocked");
             t.add_member("md127", 1, "sda2", "spare");
         },
         P::PDS_ONLINE, P::PDS_FAILED, qrapi::DGS_DEGRADED},
        {"spare before faulty",
         [](MDStatusTest& t) {
             // With the order turned round, the spare slot in md126 makes the drive missing, and
             // the faulty member in md127 no longer changes it.
             t.add_member("md126", 1, "sda1", "spare");
             t.add_member("md127", 1, "sda2", "faulty");
         },
         P::PDS_ONLINE, P::PDS_MISSING, qrapi::DGS_DEGRADED},
        {"both drives gone",
         [](MDStatusTest& t) { std::filesystem::remove_all(t.root.path("/sys/block")); }, P::PDS_MISSING,
         P::PDS_MISSING, qrapi::DGS_OFFLINE},
        {"rebuild beside a bad member",
         [](MDStatusTest& t) {
             // The extra value 4096 separates a rebuild from an idle spare: a spare slot without
             // it counts as missing, as in the case of the spare before the faulty member.
             t.add_member("md126", 0, "nvme0n1p1", "spare", "4096");
             t.add_member("md127", 1, "sda2", "faulty");
         },
         P::PDS_REBUILD, P::PDS_FAILED, qrapi::DGS_RECOVERY},
        {"member in no array",
         [](MDStatusTest& t) {
             // The disk itself is still present, so the drive is offline and not missing.
             t.remove_slot("md126", 1);
             t.remove_slot("md127", 1);
         },
         P::PDS_ONLINE, P::PDS_OFFLINE, qrapi::DGS_DEGRADED},
        {"unknown state text", [](MDStatusTest& t) { t.add_member("md126", 1, "sda1", "write_mostly"); },
         P::PDS_ONLINE, P::PDS_ONLINE, qrapi::DGS_OPTIMAL},
        {"guid stored with trailing blanks",
         [](MDStatusTest& t) { (*t.group().mutable_pds())[33] = WWID + "  "; }, P::PDS_ONLINE, P::PDS_ONLINE,
         qrapi::DGS_OPTIMAL},
        {"no virtual drives",
         [](MDStatusTest& t) {
             // The arrays are reached through the virtual drives, so without them the faulty
             // member below goes unnoticed and both drives stay online.
             t.group().clear_vds();
             t.add_member("md126", 1, "sda1", "faulty");
         },
         P::PDS_ONLINE, P::PDS_ONLINE, qrapi::DGS_OPTIMAL},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.change(*this);
        const MdStatus status = md->get_status();
        EXPECT_EQ(status.pd_states, (std::map<int32_t, qrapi::PhysicalDriveState>{{32, c.pd32}, {33, c.pd33}}));
        EXPECT_EQ(status.state, c.state);
        // There is one entry for each virtual drive, hence none once they have been cleared.
        EXPECT_EQ(status.md_infos.size(), group().vds().empty() ? 0u : 2u);
    }
}

// An array that cannot be read keeps nothing of the array read before it; its members are judged
// from the readable ones, and the group is not optimal.
TEST_F(MDStatusTest, AnUnreadableArrayIsUnknown) {
    // Only the link named after the array's UUID goes away and the sysfs entries of md127 stay, so
    // this link is what the lookup depends on.
    std::filesystem::remove(root.path("/dev/disk/by-id/md-uuid-" + UUID1));
    log.clear();
    const MdStatus status = md->get_status();
    ASSERT_EQ(status.md_infos.size(), 2u);
    EXPECT_EQ(status.md_infos.at(0).state, qrapi::DGS_OPTIMAL);
    EXPECT_EQ(status.md_infos.at(1).state, qrapi::DGS_UNKNOWN);
    EXPECT_TRUE(status.md_infos.at(1).member_states.empty());
    EXPECT_TRUE(logged(spdlog::level::err, "DG8VD1: not found any MD boot drive info"));
    EXPECT_EQ(status.pd_states,
              (std::map<int32_t, qrapi::PhysicalDriveState>{{32, qrapi::PDS_ONLINE}, {33, qrapi::PDS_ONLINE}}));
    EXPECT_EQ(status.state, qrapi::DGS_DEGRADED);
}

// With no group record the status is unknown and both maps are empty. Feeding that status back
// only logs an error.
TEST_F(MDStatusTest, WithoutTheGroupRecordNothingIsKnownOrUpdated) {
    md->dg_map.clear();
    const MdStatus status = md->get_status();
    EXPECT_EQ(status.state, qrapi::DGS_UNKNOWN);
    EXPECT_TRUE(status.pd_states.empty());
    EXPECT_TRUE(status.md_infos.empty());
    md->update_status(status);
    EXPECT_TRUE(logged(spdlog::level::err, "Update status failed: Not found any DG8"));
}

TEST_F(MDStatusTest, UpdateStopsAtTheFirstUnknownDrive) {
    MdStatus status;
    status.state = qrapi::DGS_DEGRADED;
    // The map is walked in ascending id order, so 32 and 33 are updated before 40, which has no
    // record, stops the walk. The changes already made are kept, not rolled back.
    status.pd_states = {{32, qrapi::PDS_FAILED}, {33, qrapi::PDS_REBUILD}, {40, qrapi::PDS_ONLINE}};
    md->update_status(status);
    EXPECT_EQ(group().state(), qrapi::DGS_DEGRADED);
    EXPECT_EQ(md->pd_map.at(32).state(), qrapi::PDS_FAILED);
    EXPECT_EQ(md->pd_map.at(33).state(), qrapi::PDS_REBUILD);
    EXPECT_TRUE(logged(spdlog::level::err, "Update status failed: Not found any PD40"));
    // Only the records in memory change.
    EXPECT_TRUE(QorinConfig::get_instance()->stored().mdconfig().dg_map().empty());
}

// With nothing stored, both boot drives are reported as unknown. Once there are stored records,
// only the drives found among them appear, so drive 32 is then absent and not unknown.
TEST_F(MDStatusTest, LastStoredStatus) {
    MdStatus last = md->get_last_status();
    EXPECT_EQ(last.state, qrapi::DGS_UNKNOWN);
    EXPECT_EQ(last.pd_states, (std::map<int32_t, qrapi::PhysicalDriveState>{{32, qrapi::PDS_UNKNOWN},
                                                                            {33, qrapi::PDS_UNKNOWN}}));

    // This changes the stored configuration and leaves the records in md alone, which shows where
    // the last status is read from.
    qrapi::MDConfig* stored = QorinConfig::get_instance()->mutable_stored()->mutable_mdconfig();
    (*stored->mutable_dg_map())[QORIN_MD_DG_START].set_state(qrapi::DGS_DEGRADED);
    (*stored->mutable_pd_map())[33].set_state(qrapi::PDS_FAILED);
    last = md->get_last_status();
    EXPECT_EQ(last.state, qrapi::DGS_DEGRADED);
    EXPECT_EQ(last.pd_states, (std::map<int32_t, qrapi::PhysicalDriveState>{{33, qrapi::PDS_FAILED}}));
    EXPECT_TRUE(last.md_infos.empty());
}

}  // namespace
