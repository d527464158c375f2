/*
 * Checks that the records of an MD mirror last across a daemon restart. Each test builds a
 * QorinMDDrive over the QorinConfig singleton and compares its maps and member count with the
 * stored records. Records get there in two ways: written straight into the stored configuration,
 * or edited in the object's maps and handed over by persist(). restart() then writes the file and
 * drops the singleton, so the next object can only know what was on disk.
 */
#include "server/md/qorin_md_drive.h"

#include "server/config/qorin_config.h"

#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

namespace {

class MDDriveTest : public testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/etc");
        root.mkdir("/var/log/qorin");
        ASSERT_TRUE(QorinConfig::get_instance());
    }
    // Writes the configuration file and starts over, as a daemon restart does.
    void restart() {
        ASSERT_EQ(QorinConfig::get_instance()->write(nullptr, true), 0);
        cleaner.restart();
        ASSERT_TRUE(QorinConfig::get_instance());
    }

    // Declared before the cleaner, so it is destroyed after it and the directories are still there
    // while the singletons go.
    TempPlatformRoot root;
    FreshShutdownCleaner cleaner;
};

// The records an import leaves: group 8 over drives 32 and 33 with one array.
qrapi::MDConfig imported() {
    qrapi::MDConfig md;
    qrapi::MDDriveGroup& dg = (*md.mutable_dg_map())[QORIN_MD_DG_START];
    dg.set_id(QORIN_MD_DG_START);
    dg.set_mode_v2(qrapi::DGM_RAID1);
    dg.set_capacity(512ull << 30);
    dg.set_uuid(0x1234);
    qrapi::MDVirtualDrive& vd = (*dg.mutable_vds())[0];
    vd.set_id(0);
    vd.set_md_uuid("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
    vd.set_dg_id(QORIN_MD_DG_START);
    vd.set_capacity(1ull << 30);
    // Membership is held twice, as dg_id in the drive and as id to GUID in the group, so both
    // sides are filled together here.
    for (int id : QORIN_MD_BOOT_PD_IDS) {
        qrapi::MDPhysicalDrive& pd = (*md.mutable_pd_map())[static_cast<uint32_t>(id)];
        pd.set_id(id);
        pd.set_guid("nqn.test:boot" + std::to_string(id));
        pd.set_dg_id(QORIN_MD_DG_START);
        pd.set_slot_id("N/A");
        pd.set_capacity(512ull << 30);
        pd.set_part_table("label: gpt\n");
        (*pd.mutable_md_part_map())[vd.md_uuid()] = 2;
        (*dg.mutable_pds())[id] = pd.guid();
    }
    return md;
}

TEST_F(MDDriveTest, WithoutStoredRecordsTheMirrorIsEmpty) {
    QorinMDDrive md;
    EXPECT_TRUE(md.pd_map.empty());
    EXPECT_TRUE(md.dg_map.empty());
    EXPECT_EQ(md.member_count, 0);
    EXPECT_EQ(md.config, QorinConfig::get_instance());
}

TEST_F(MDDriveTest, StoredRecordsRoundTripThroughTheConfigurationFile) {
    *QorinConfig::get_instance()->mutable_stored()->mutable_mdconfig() = imported();
    restart();
    {
        // The inner block destroys this object before restart(), because its config refers to the
        // instance that restart() replaces.
        QorinMDDrive md;
        EXPECT_EQ(md.member_count, 2);
        ASSERT_EQ(md.dg_map.size(), 1u);
        EXPECT_EQ(md.dg_map.at(QORIN_MD_DG_START).pds().at(33), "nqn.test:boot33");
        EXPECT_EQ(md.pd_map.at(32).md_part_map().at("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9"), 2u);

        // A member replaced: the record carries the new drive's GUID.
        md.pd_map[33].set_guid("nqn.test:new");
        (*md.dg_map[QORIN_MD_DG_START].mutable_pds())[33] = "nqn.test:new";
        // Cleared by hand, so that finding it true afterwards proves persist() set it.
        QorinConfig::get_instance()->changed = false;
        md.persist();
        EXPECT_TRUE(QorinConfig::get_instance()->changed);
    }
    restart();
    {
        QorinMDDrive md;
        // Built afresh with the same two edits, so the comparison of whole messages also catches a
        // field lost on the way.
        qrapi::MDConfig expected = imported();
        (*expected.mutable_pd_map())[33].set_guid("nqn.test:new");
        (*(*expected.mutable_dg_map())[QORIN_MD_DG_START].mutable_pds())[33] = "nqn.test:new";
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(QorinConfig::get_instance()->stored().mdconfig(),
                                                                       expected));
        EXPECT_EQ(md.pd_map.at(33).guid(), "nqn.test:new");

        // The group deleted: empty in memory and, after the next write, on disk.
        md.pd_map.clear();
        md.dg_map.clear();
        md.member_count = 0;
        md.persist();
    }
    restart();
    QorinMDDrive md;
    EXPECT_TRUE(md.pd_map.empty());
    EXPECT_TRUE(md.dg_map.empty());
    EXPECT_EQ(md.member_count, 0);
}

}  // namespace
