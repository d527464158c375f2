// The virtual-drive object's identity from its record, and what moving it into the group keeps.
#include "server/vd/gpu_nvme_dev.h"

#include "server/config/qorin_config.h"

#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

namespace {

// Builds a virtual drive from a filled config record, checks the fields it takes from there, then
// gives it run-time state and moves it. The moved object is expected to keep its identity, group
// and exported targets, while the started, disk-added and transforming marks, the device path and
// the transient flags start again from nothing.
TEST(GPUNVMeDev, TakesItsIdentityFromTheRecordAndMovesWithoutRunTimeState) {
    TempPlatformRoot root;
    FreshShutdownCleaner cleaner;
    root.mkdir("/etc");
    ASSERT_TRUE(QorinConfig::get_instance());
    qrapi::VirtualDriveConfig cfg;
    cfg.set_vd_id(3);
    cfg.set_flags(2);
    cfg.set_block_num(4096);
    cfg.set_serial("123456789ABC");
    cfg.set_uuid(77);
    cfg.set_transformed_pos(9);
    cfg.add_exported_targets(5);
    cfg.add_exported_targets(2);
    cfg.set_dev_path("/dev/stale");
    // The test only compares this pointer after the move, so a made-up address will do.
    auto* group = reinterpret_cast<QorinDriveGroup*>(0x1000);
    GPUNVMeDev vd(group, 2, cfg, nullptr);
    // The group id fills the upper 16 bits and the VD id the lower: group 2 and VD 3 give 0x20003.
    EXPECT_EQ(vd.dev_id, (2u << 16) | 3u);
    EXPECT_EQ(vd.dg_id, 2);
    EXPECT_EQ(vd.flags, 2u);
    EXPECT_EQ(vd.serial, "123456789ABC");
    // The record's own path, set to a stale value above, must not be taken over.
    EXPECT_TRUE(vd.dev_path.empty());
    ASSERT_EQ(vd.exported_targets.size(), 2u);
    // The targets are held in ascending id order, so 2 comes first although 5 was added before it.
    // The record supplies ids alone, hence the null value.
    EXPECT_EQ(vd.exported_targets.begin()->first, 2);
    EXPECT_EQ(vd.exported_targets.begin()->second, nullptr);

    vd.started = vd.disk_added = vd.transforming = true;
    vd.dev_path = "/dev/qdg2n4";
    vd.transient_flags = 1;
    GPUNVMeDev moved(std::move(vd));
    EXPECT_EQ(moved.dg, group);
    EXPECT_EQ(moved.dev_id, (2u << 16) | 3u);
    EXPECT_EQ(moved.block_num, 4096u);
    EXPECT_EQ(moved.uuid, 77u);
    EXPECT_EQ(moved.transformed_pos, 9u);
    EXPECT_EQ(moved.exported_targets.size(), 2u);
    // Reading the moved-from object is deliberate here: its targets must have been handed over,
    // not copied.
    EXPECT_TRUE(vd.exported_targets.empty());
    EXPECT_FALSE(moved.started || moved.disk_added || moved.transforming);
    EXPECT_TRUE(moved.dev_path.empty());
    EXPECT_EQ(moved.transient_flags, 0u);
    EXPECT_NE(moved.config, nullptr);
    // The kernel's device id keeps only the low 16 bits of the VD id.
    EXPECT_EQ(GPUNVMeDev::make_dev_id(1, 0x12345), (1u << 16) | 0x2345u);
}

}  // namespace
