/*
 * Checks how `qorin_md_migration` turns a serialized older `MDConfig` into the stored one. Each
 * test builds the old message from `old_group` and `old_drive`, seeds the stored configuration
 * where it matters, migrates, and reads the result back through `stored()`. The old group ends up
 * under key 8, with its drives and virtual drives pointing there and with new uuids, while the
 * remaining checked contents are carried over. Bytes that do not parse must leave the stored
 * configuration as it was.
 */
#include "tests/server/config/config_fixture.h"

#include "server/config/resource_uuid.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace config_test {
namespace {

// The group's id stays 0 even when a test stores it under another key. The virtual drive gets half
// the capacity, so 1000 gives 500 and the two values cannot be mistaken for each other.
qrapi::MDDriveGroup old_group(const std::string& mode, uint64_t capacity) {
    qrapi::MDDriveGroup dg;
    dg.set_id(0);
    dg.set_mode(mode);
    dg.set_uuid(123);
    (*dg.mutable_pds())[0] = "nvme.boot-a";
    (*dg.mutable_pds())[1] = "nvme.boot-b";
    auto& vd = (*dg.mutable_vds())[0];
    vd.set_id(0);
    // Unlike the numeric uuid, this text must survive the migration unchanged.
    vd.set_md_uuid("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
    vd.set_dg_id(0);
    vd.set_capacity(capacity / 2);
    dg.set_capacity(capacity);
    dg.set_state(qrapi::DGS_OPTIMAL);
    return dg;
}

// The drive has no uuid yet and names group 0; the migration has to supply the first and change
// the second to 8.
qrapi::MDPhysicalDrive old_drive(int id, const std::string& guid) {
    qrapi::MDPhysicalDrive pd;
    pd.set_id(id);
    pd.set_guid(guid);
    pd.set_dg_id(0);
    pd.set_model("BOOT SSD");
    return pd;
}

class MDMigrationTest : public ConfigTest {
protected:
    FakeClock clock;  // the new uuids wait for the next millisecond
    QorinConfig config;
};

TEST_F(MDMigrationTest, OneMirrorBecomesGroup8WithNewUuidsInOrder) {
    qrapi::MDConfig old;
    old.set_config_ver(2);
    (*old.mutable_pd_map())[0] = old_drive(0, "nvme.boot-a");
    (*old.mutable_pd_map())[1] = old_drive(1, "nvme.boot-b");
    (*old.mutable_dg_map())[0] = old_group("raid1", 1000);
    // Differs from the old message's 2, so the check below can tell which of the two versions was
    // kept.
    config.mutable_stored()->mutable_mdconfig()->set_config_ver(5);

    ASSERT_TRUE(config.qorin_md_migration(old.SerializeAsString()));
    const auto& md = config.stored().mdconfig();
    EXPECT_EQ(md.config_ver(), 5u) << "the migration leaves the MD layout version alone";
    ASSERT_EQ(md.pd_map().size(), 2u);
    ASSERT_EQ(md.dg_map().size(), 1u);
    const auto& dg = md.dg_map().at(8);
    EXPECT_EQ(dg.id(), 8);
    EXPECT_EQ(dg.mode_v2(), qrapi::DGM_RAID1);
    EXPECT_EQ(dg.mode(), "") << "the old mode text is not carried over";
    EXPECT_EQ(dg.pds().at(0), "nvme.boot-a");
    EXPECT_EQ(dg.pds().at(1), "nvme.boot-b");
    EXPECT_EQ(dg.capacity(), 1000u);
    EXPECT_EQ(dg.state(), qrapi::DGS_OPTIMAL);
    ASSERT_EQ(dg.vds().size(), 1u);
    const auto& vd = dg.vds().at(0);
    EXPECT_EQ(vd.dg_id(), 8);
    EXPECT_EQ(vd.md_uuid(), "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
    EXPECT_EQ(vd.capacity(), 500u);

    // Drives first, then the group's VDs, then the group: distinct, increasing, of their kinds.
    const uint64_t uuids[] = {md.pd_map().at(0).uuid(), md.pd_map().at(1).uuid(), vd.uuid(), dg.uuid()};
    const qorin_resource_type kinds[] = {RES_PD, RES_PD, RES_VD, RES_DG};
    // Each uuid must exceed the one before it, which also proves all four distinct. The order of
    // the array is the order in which they have to be generated.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(get_resource_type(uuids[i]), kinds[i]) << i;
        if (i > 0) {
            EXPECT_GT(uuids[i], uuids[i - 1]) << i;
        }
    }
    for (const auto& [key, pd] : md.pd_map()) {
        EXPECT_EQ(pd.dg_id(), 8);
        EXPECT_EQ(pd.model(), "BOOT SSD");
    }
}

// Both old groups map to key 8, so they cannot coexist: the one under key 4 replaces the one under
// key 0, leaving RAID0 and 4000.
TEST_F(MDMigrationTest, TheLastGroupWinsAndDriveKeysAreOverwritten) {
    qrapi::MDConfig old;
    (*old.mutable_pd_map())[3] = old_drive(3, "nvme.new");
    (*old.mutable_dg_map())[0] = old_group("raid1", 1000);
    (*old.mutable_dg_map())[4] = old_group("raid0", 4000);
    auto& present = (*config.mutable_stored()->mutable_mdconfig()->mutable_pd_map())[3];
    present.set_guid("nvme.present");
    // The old drive sets no NUMA node. Merging the two records would keep this 1, whereas
    // replacing the record brings back the default 0.
    present.set_numa_node(1);

    ASSERT_TRUE(config.qorin_md_migration(old.SerializeAsString()));
    const auto& md = config.stored().mdconfig();
    ASSERT_EQ(md.dg_map().size(), 1u);
    EXPECT_EQ(md.dg_map().at(8).mode_v2(), qrapi::DGM_RAID0);
    EXPECT_EQ(md.dg_map().at(8).capacity(), 4000u);
    EXPECT_EQ(md.pd_map().at(3).guid(), "nvme.new");
    EXPECT_EQ(md.pd_map().at(3).numa_node(), 0) << "replaced, not merged";
}

TEST_F(MDMigrationTest, ContentThatDoesNotParseChangesNothing) {
    // Gives the stored configuration some content, so an accidental reset would show in the byte
    // comparison at the end.
    config.mutable_stored()->mutable_mdconfig()->set_config_ver(5);
    const std::string before = config.stored().SerializeAsString();
    LogCapture logs;
    EXPECT_FALSE(config.qorin_md_migration("\xff\xff\xff"));
    EXPECT_EQ(logs.lines(), (std::vector<CapturedLine>{{spdlog::level::err, "Parse qorin md config failed"}}));
    EXPECT_EQ(config.stored().SerializeAsString(), before);
}

}  // namespace
}  // namespace config_test
