/*
 * Checks how a partition's UUID, size, rotational flag and limits are gathered. The UUID and size
 * come from udev properties, which the tests fill in by hand, while the flag and the discard limit
 * are read from the parent disk's queue directory in sysfs. The last test takes the route by path,
 * which stops early when the device does not exist.
 */
#include "common/storage/partition_info.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// A complete set of properties, from which the failure cases take one away.
qorin_udev_block_props partition_props() {
    qorin_udev_block_props p;
    p.devtype = "partition";
    p.part_uuid = "7c5a1f2e-01";
    p.part_size = "2048";
    p.has_parent = true;
    p.parent_devnode = "/dev/sda";
    return p;
}

TEST(PartitionInfo, TakesUuidSizeAndTheParentDisksFlagAndLimits) {
    FixtureMachineRoot root;
    root.write("/sys/block/sda/queue/rotational", "1\n");
    root.write("/sys/block/sda/queue/discard_max_bytes", "1048576\n");
    std::string uuid;
    // The write-zeroes limit starts at 1 and has no file in the tree, so the 0 at the end shows
    // that a missing limit is stored as zero.
    uint64_t size = 0, wz = 1, dm = 0;
    bool rotational = false;
    EXPECT_EQ(qorin_os_part_info_from_udev("/dev/sda1", partition_props(), uuid, size, rotational, wz, dm), 0);
    EXPECT_EQ(uuid, "7c5a1f2e-01");
    // udev gives the size in 512-byte sectors: 2048 of them make 1048576 bytes.
    EXPECT_EQ(size, 2048u * 512);
    EXPECT_TRUE(rotational);
    EXPECT_EQ(dm, 1048576u);
    EXPECT_EQ(wz, 0u);
}

TEST(PartitionInfo, MissingUdevDataIsMinus22WithItsMessage) {
    FixtureMachineRoot root;
    struct Case {
        void (*damage)(qorin_udev_block_props&);
        int rc;
        const char* message;
    };
    // The last case damages nothing. It fails with -2 because this root has no sysfs files for
    // sda, so the parent is known but its rotational flag cannot be read.
    const Case cases[] = {
        {[](qorin_udev_block_props& p) { p.part_uuid.reset(); }, -22, "Failed to get part uuid: /dev/sda1"},
        {[](qorin_udev_block_props& p) { p.part_size.reset(); }, -22, "Failed to get part size: /dev/sda1"},
        {[](qorin_udev_block_props& p) { p.has_parent = false; }, -22, "Failed to get parent of partition: /dev/sda1"},
        {[](qorin_udev_block_props& p) { p.parent_devnode.reset(); }, -22, "Failed to get devnode of parent: /dev/sda1"},
        {[](qorin_udev_block_props&) {}, -2, "Failed to get rotational attribute of parent: /dev/sda1"},
    };
    for (const auto& c : cases) {
        qorin_udev_block_props p = partition_props();
        c.damage(p);
        LogCapture cap;
        std::string uuid;
        uint64_t size = 0, wz = 0, dm = 0;
        bool rotational = false;
        EXPECT_EQ(qorin_os_part_info_from_udev("/dev/sda1", p, uuid, size, rotational, wz, dm), c.rc) << c.message;
        EXPECT_TRUE(cap.contains(c.message)) << c.message;
    }
}

TEST(PartitionInfo, APathThatDoesNotExistIsNotStatted) {
    FixtureMachineRoot root;
    LogCapture cap;
    // Starts as true to show that a failure leaves the caller's value alone.
    bool is_part = true;
    EXPECT_EQ(qorin_os_block_is_part("/dev/sdq1", is_part), -2);
    EXPECT_TRUE(is_part);
    std::string uuid;
    uint64_t size = 0, wz = 0, dm = 0;
    bool rotational = false;
    EXPECT_EQ(qorin_os_part_get_info("/dev/sdq1", uuid, size, rotational, wz, dm), -2);
    // Both calls log the same line, with nothing where the path would stand.
    EXPECT_EQ(cap.texts(), std::vector<std::string>(2, "Failed to stat : No such file or directory"));
}

}  // namespace
