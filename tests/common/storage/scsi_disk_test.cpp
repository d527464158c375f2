/*
 * Checks the SCSI disk functions against a sysfs tree that ScsiTree builds in a fixture machine
 * root. They cover the volatile write cache setting, the identity, size and limits of a disk, and
 * the listing of disks with the lookup by WWID. The tree copies the kernel's links, because a disk
 * is reached by name through /sys/block or /sys/class/block while its identity lies further up, in
 * the SCSI device's directory. Sizes in sysfs count 512-byte sectors and come back in bytes.
 */
#include "common/storage/scsi_disk.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::string SCSI_DEV = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

// A SCSI disk sda in the kernel's sysfs shape: the disk below its SCSI device, reached through
// /sys/block and /sys/class/block links, with partition sda1 inside the disk's directory.
struct ScsiTree {
    const FixtureMachineRoot& root;

    ScsiTree(const FixtureMachineRoot& r, const std::string& name = "sda") : root(r), name_(name) {
        root.write(SCSI_DEV + "/wwid", "naa.5000c500a1b2c3d4\n");
        // The trailing blanks are deliberate: the model is expected back without them.
        root.write(SCSI_DEV + "/model", "ST4000NM0035    \n");
        root.write(SCSI_DEV + "/scsi_disk/0:0:0:0/cache_type", "write back\n");
        disk("size", "1000").disk("queue/rotational", "0");
        // Three levels up from the disk's directory is target0:0:0, from where the link goes back
        // down into the SCSI device that holds wwid and model.
        root.symlink("../../../0:0:0:0", disk_dir() + "/device");
        // substr(4) cuts the leading "/sys", so the target becomes "../devices/...", relative to
        // /sys/block. The next link lies one level deeper and needs "../..".
        root.symlink(".." + disk_dir().substr(4), "/sys/block/" + name_);
        root.symlink("../.." + disk_dir().substr(4), "/sys/class/block/" + name_);
        // The partition's directory lies inside the disk's, which is how the disk of a partition
        // can be found from its path.
        root.write(disk_dir() + "/" + name_ + "1/size", "2048\n");
        root.write(disk_dir() + "/" + name_ + "1/partition", "1\n");
        root.symlink("../.." + disk_dir().substr(4) + "/" + name_ + "1", "/sys/class/block/" + name_ + "1");
    }
    std::string disk_dir() const { return SCSI_DEV + "/block/" + name_; }
    const ScsiTree& disk(const std::string& attr, const std::string& value) const {
        root.write(disk_dir() + "/" + attr, value + "\n");
        return *this;
    }
    std::string cache_type() const {
        std::ifstream in(root.path(SCSI_DEV + "/scsi_disk/0:0:0:0/cache_type"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string name_;
};

TEST(ScsiVwc, CacheTypeTexts) {
    // The whole text decides. "write back, no read (daft)" begins like the enabled form but counts
    // as disabled, as does an empty text.
    const std::pair<std::string, bool> cases[] = {
        {"write back", true}, {"write through", false}, {"write back, no read (daft)", false}, {"", false}};
    for (const auto& [text, enabled] : cases) {
        FixtureMachineRoot root;
        ScsiTree disk(root);
        root.write(SCSI_DEV + "/scsi_disk/0:0:0:0/cache_type", text + "\n");
        // Starts as the opposite of the expected answer, so a call that returns 0 without storing
        // anything is caught.
        bool out = !enabled;
        EXPECT_EQ(qorin_os_scsi_get_vwc("/dev/sda", out), 0) << text;
        EXPECT_EQ(out, enabled) << text;
    }
}

TEST(ScsiVwc, SetWritesTheTextWithItsLineFeedAndFailuresAreLogged) {
    FixtureMachineRoot root;
    ScsiTree disk(root);
    for (bool enable : {false, true}) {
        root.write(SCSI_DEV + "/scsi_disk/0:0:0:0/cache_type", "");  // sysfs takes each write whole
        EXPECT_EQ(qorin_os_scsi_set_vwc("/dev/sda", enable), 0);
        EXPECT_EQ(disk.cache_type(), enable ? "write back\n" : "write through\n");
    }

    LogCapture cap;
    // No disk sdq exists: the read gives -2 and leaves this value as it was.
    bool enabled = true;
    EXPECT_EQ(qorin_os_scsi_get_vwc("/dev/sdq", enabled), -2);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(cap.contains("Failed to get VWC of /dev/sdq: -2"));
    EXPECT_EQ(qorin_os_scsi_set_vwc("/dev/sdq", true), -2) << "the attribute is never created";
    EXPECT_TRUE(cap.contains("Failed to set VWC of /dev/sdq: -2"));
}

TEST(ScsiInfo, IdentityGeometryAndCappedLimits) {
    FixtureMachineRoot root;
    ScsiTree disk(root);
    // The discard limit of 2 to the power 41 is above the cap and comes back as 2 to the power 40.
    // The other limit is written in hex, and 0x1000 is read as 4096.
    disk.disk("queue/discard_max_bytes", std::to_string(uint64_t(1) << 41)).disk("queue/write_zeroes_max_bytes", "0x1000");

    std::string wwid, model;
    uint64_t size = 0, wz = 1, dm = 1;
    bool rotational = true;
    EXPECT_EQ(qorin_os_scsi_get_info("/dev/sda", wwid, model, size, rotational, wz, dm), 0);
    EXPECT_EQ(wwid, "naa.5000c500a1b2c3d4");
    EXPECT_EQ(model, "ST4000NM0035");
    // 1000 sectors of 512 bytes.
    EXPECT_EQ(size, 512000u);
    EXPECT_FALSE(rotational);
    EXPECT_EQ(dm, uint64_t(1) << 40);
    EXPECT_EQ(wz, 4096u) << "numbers take the C base prefixes";

    // A limit whose file is missing is reported as 0, replacing the 4096 read before.
    std::filesystem::remove(root.path(disk.disk_dir() + "/queue/write_zeroes_max_bytes"));
    qorin_get_block_non_mdts_info("sda", wz, dm);
    EXPECT_EQ(wz, 0u);

    // Unlike a limit, the model is required, so its absence fails the call with -2. The WWID is
    // read earlier and is already stored by then.
    std::filesystem::remove(root.path(SCSI_DEV + "/model"));
    wwid = model = "";
    EXPECT_EQ(qorin_os_scsi_get_info("/dev/sda", wwid, model, size, rotational, wz, dm), -2);
    EXPECT_EQ(wwid, "naa.5000c500a1b2c3d4") << "read before the failure stays";
}

TEST(ScsiInfo, SizeOfDiskPartitionAndSimulatedFile) {
    FixtureMachineRoot root;
    ScsiTree disk(root);
    disk.disk("queue/rotational", "1").disk("queue/discard_max_bytes", "4096");

    uint64_t size = 0, wz = 1, dm = 1;
    bool rotational = false;
    EXPECT_EQ(qorin_os_scsi_get_size("/dev/sda", size, rotational, wz, dm), 0);
    EXPECT_EQ(size, 512000u);
    EXPECT_TRUE(rotational);
    EXPECT_EQ(dm, 4096u);

    // The partition has no queue directory of its own. The rotational flag is taken from the disk,
    // but the limits become 0 even though the disk allows discards of 4096 bytes.
    EXPECT_EQ(qorin_os_scsi_get_size("/dev/sda1", size, rotational, wz, dm), 0);
    EXPECT_EQ(size, 2048u * 512);
    EXPECT_TRUE(rotational) << "a partition takes its disk's flag";
    EXPECT_EQ(dm, 0u);
    EXPECT_EQ(wz, 0u);

    // A sparse file standing for a disk of the simulated machine.
    root.write("/dev/vd0", "");
    // The file is extended to 3 MiB without writing data. It has no sysfs entry, so the size must
    // come from the file itself, and the rotational flag, true from the call before, is set to
    // false.
    ASSERT_EQ(truncate(root.path("/dev/vd0").c_str(), 3 << 20), 0);
    EXPECT_EQ(qorin_os_scsi_get_size("/dev/vd0", size, rotational, wz, dm), 0);
    EXPECT_EQ(size, 3u << 20);
    EXPECT_FALSE(rotational);

    EXPECT_EQ(qorin_os_scsi_get_size("/dev/sdq", size, rotational, wz, dm), -2);
}

TEST(ScsiList, ListsSdDisksAndLooksUpByWwid) {
    FixtureMachineRoot root;
    ScsiTree sda(root);
    // This disk has a WWID and nothing else, which is enough for both listing and lookup. The
    // nvme0n1 and loop0 entries are there to be left out, since their names do not start with
    // "sd".
    root.write("/sys/block/sdb/device/wwid", "t10.ATA     X\n");
    root.write("/sys/block/nvme0n1/device/wwid", "eui.1\n");
    root.write("/sys/block/loop0/size", "0\n");

    // Found disks are added to the set, so the old entry remains.
    std::set<std::string> devices = {"/dev/old"};
    EXPECT_EQ(qorin_os_scsi_list(devices), 0);
    EXPECT_EQ(devices, (std::set<std::string>{"/dev/old", "/dev/sda", "/dev/sdb"}));

    std::string dev = "unchanged";
    // The run of blanks inside the WWID is part of the value and must match as it stands.
    EXPECT_EQ(qorin_os_scsi_lookup_by_wwid("t10.ATA     X", dev), 0);
    EXPECT_EQ(dev, "/dev/sdb");
    EXPECT_EQ(qorin_os_scsi_lookup_by_wwid("naa.5000c500a1b2c3d4", dev), 0);
    EXPECT_EQ(dev, "/dev/sda");
    dev = "unchanged";
    EXPECT_EQ(qorin_os_scsi_lookup_by_wwid("naa.1", dev), -2);
    EXPECT_EQ(dev, "unchanged");

    // Without /sys/block itself both calls fail with -2, the same code as a WWID that no disk has;
    // the logged message tells the two apart.
    std::filesystem::remove_all(root.path("/sys/block"));
    LogCapture cap;
    EXPECT_EQ(qorin_os_scsi_list(devices), -2);
    EXPECT_EQ(qorin_os_scsi_lookup_by_wwid("naa.1", dev), -2);
    EXPECT_TRUE(cap.contains("Failed to open " + root.path("/sys/block/") + ": No such file or directory"));
}

}  // namespace
