// The drive identities (PD GUIDs) against a small fixture machine root.
#include "common/storage/device_identity.h"
#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(DeviceIdentity, PathsAndRootGuids) {
    FixtureMachineRoot m;
    std::string guid;
    qrapi::PhysicalDriveType type;
    EXPECT_EQ(qorin_os_devpath_get_pd_info("/dev/none", guid, type), -2);
    m.write("/dev/file", "x");
    {
        LogCapture log;
        EXPECT_EQ(qorin_os_devpath_get_pd_info("/dev/file", guid, type), -95);
        EXPECT_TRUE(log.contains("Unsupported device: /dev/file"));
        // A virtual drive's block file of the kernel-module stand-in stands for a block device
        // that is no drive: refused as one, quietly.
        log.clear();
        m.write("/run/qorin/vd/qv0n0", "");
        m.symlink(m.path("/run/qorin/vd/qv0n0"), "/dev/qv0n0");
        EXPECT_EQ(qorin_os_devpath_get_pd_info("/dev/qv0n0", guid, type), -22);
        EXPECT_TRUE(log.lines().empty());
    }
    std::string dev;
    EXPECT_EQ(qorin_os_nvmeof_lookup_by_guid("qorin.blk:/dev/disk/by-partuuid/x", dev), -22);
    EXPECT_TRUE(qorin_os_is_devpath("/dev/sda"));
    EXPECT_EQ(qorin_os_dev_busy("/dev/none", qrapi::PDT_FAKE, nullptr), 0);

    // Root on a partition of an NVMe namespace: the GUID of the whole drive.
    m.write("/sys/devices/n/nvme0n1/device/subsysnqn", "nqn.test:root\n");
    m.write("/sys/devices/n/nvme0n1/nvme0n1p2/partition", "2\n");
    m.symlink("../../devices/n/nvme0n1/nvme0n1p2", "/sys/dev/block/259:2");
    m.symlink("../devices/n/nvme0n1", "/sys/block/nvme0n1");
    m.write("/proc_mounts", "sysfs /sys sysfs rw 0 0\n/dev/nvme0n1p2 / ext4 rw 0 0\n");
    m.write("/proc_partitions", "major minor  #blocks  name\n\n 259 0 100 nvme0n1\n 259 2 50 nvme0n1p2\n");
    EXPECT_EQ(qorin_os_get_root_guid_from(m.path("/proc_mounts"), m.path("/proc_partitions")),
              std::set<std::string>{"nqn.test:root"});

    // Root on MD over two SCSI partitions: both disks' WWIDs.
    m.write("/sys/dev/block/9:0/slaves/sda1/dev", "8:1\n");
    m.write("/sys/dev/block/9:0/slaves/sdb1/dev", "8:17\n");
    m.write("/sys/devices/s/sda/device/wwid", "naa.a\n");
    m.write("/sys/devices/s/sdb/device/wwid", "naa.b\n");
    m.write("/sys/devices/s/sda/sda1/partition", "1\n");
    m.write("/sys/devices/s/sdb/sdb1/partition", "1\n");
    m.symlink("../../devices/s/sda/sda1", "/sys/dev/block/8:1");
    m.symlink("../../devices/s/sdb/sdb1", "/sys/dev/block/8:17");
    m.symlink("../devices/s/sda", "/sys/block/sda");
    m.symlink("../devices/s/sdb", "/sys/block/sdb");
    m.write("/proc_mounts2", "/dev/md0 / ext4 rw 0 0\n");
    m.write("/proc_partitions2", "major minor #blocks name\n 9 0 10 md0\n");
    EXPECT_EQ(qorin_os_get_root_guid_from(m.path("/proc_mounts2"), m.path("/proc_partitions2")),
              (std::set<std::string>{"naa.a", "naa.b"}));
}

}  // namespace
