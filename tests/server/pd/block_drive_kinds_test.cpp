// The block-path kinds (SCSI disks, generic block devices and partitions) and the fake kind on the
// simulated machine: bring-up against the sysfs and udev fixtures, the module's block device over
// the node, sizes, write cache, going offline and internal I/O through the node.
#include "server/pd/block_device_drive.h"
#include "server/pd/fake_drive.h"
#include "server/pd/scsi_drive.h"

#include "tests/server/pd/pd_fixture.h"
#include "tests/support/block_device_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pd_test {
namespace {

constexpr uint64_t MiB = 1ull << 20;

// Runs the drive kinds against a started machine and a device tree under its root. The helpers add
// the simulated device first and then build a drive from a new configuration record, but they do
// not bring it up; a test calls do_init() itself or goes through the factory.
class BlockKindsTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        ASSERT_TRUE(machine.start(0));
        // The tree is built on the machine's root directory, so it comes after the start and is
        // dropped again before the base class tears the machine down.
        tree = std::make_unique<BlockDeviceTree>(machine.root);
    }
    void TearDown() override {
        tree.reset();
        PDSimMachineTest::TearDown();
    }

    // The drive is built from the record as read back from the configuration, so its id is the one
    // minted there. A failed creation is reported by EXPECT_GE, which does not stop the test.
    template <typename Kind>
    std::shared_ptr<Kind> make(const std::string& guid, qrapi::PhysicalDriveType type, uint64_t restricted = 0,
                               uint32_t flags = 0) {
        const int id = config->create_pd_conf(guid, type, flags, restricted, 20000);
        EXPECT_GE(id, 0);
        return std::make_shared<Kind>(machine.server, config->get_pd_conf(id));
    }
    // The disk's WWID serves as the drive's GUID, which is what ties the record to the device in
    // the tree.
    std::shared_ptr<SCSIDrive> scsi(const BlockDeviceTree::ScsiDisk& disk, uint64_t restricted = 0) {
        EXPECT_TRUE(tree->add_scsi_disk(disk));
        return make<SCSIDrive>(disk.wwid, qrapi::PDT_SCSI, restricted);
    }
    std::shared_ptr<BlockDeviceDrive> block(const std::string& path, uint64_t bytes, uint64_t restricted = 0) {
        // The GUID is a fixed prefix followed by the device path, so the drive can find its node
        // from the record alone.
        EXPECT_TRUE(tree->add_plain_device(path, bytes));
        return make<BlockDeviceDrive>("qorin.blk:" + path, qrapi::PDT_GENERIC_BLK, restricted);
    }
    // Whether the machine root's file system takes O_DIRECT, which block-path reads use.
    bool direct_io() const {
        // Support for O_DIRECT depends on the file system, so the answer comes from opening a real
        // file there. The probe file is unlinked whether or not the open worked.
        const std::string probe = machine.root + "/direct-probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
        if (fd >= 0) ::close(fd);
        ::unlink(probe.c_str());
        return fd >= 0;
    }

    std::unique_ptr<BlockDeviceTree> tree;
};

TEST_F(BlockKindsTest, SizesOfEveryKind) {
    struct Case {
        const char* what;
        // A function and not a finished drive, so each device is added to the tree only when its
        // case runs, after the log has been cleared.
        std::function<std::shared_ptr<QorinPhysicalDrive>()> make;
        int rc;
        uint64_t nr_sects;
        std::string refused;  // the size named by the refusal
    };
    BlockDeviceTree::ScsiDisk exact;
    exact.bytes = 128 * MiB;
    BlockDeviceTree::ScsiDisk short_disk;
    // Both disks end up in the same tree, so the second needs its own name, WWID and host.
    short_disk.name = "sdb";
    short_disk.wwid = "naa.5000c500a1b2c3d5";
    short_disk.host = 1;
    short_disk.bytes = 128 * MiB - 512;
    // The smallest accepted device is 128 MiB, or 134217728 bytes, and one byte less is refused.
    // Of the raw size 64 MiB is held back: 128 MiB leaves 64 MiB, or 131072 sectors of 512 bytes,
    // and 1024 MiB leaves 960 MiB, or 1966080 sectors. A restricted size is rounded down to a
    // multiple of 8 sectors, so 1005 becomes 1000.
    const Case cases[] = {
        {"SCSI disk of exactly 128 MiB", [&] { return scsi(exact); }, 0, 131072, ""},
        {"SCSI disk one sector short", [&] { return scsi(short_disk); }, -22, 0, "134217216"},
        {"block device one byte short", [&] { return block("/dev/vdb", 128 * MiB - 1); }, -22, 0, "134217727"},
        {"1 GiB block device restricted to 1005", [&] { return block("/dev/vdc", 1024 * MiB, 1005); }, 0, 1000, ""},
        {"1 GiB block device", [&] { return block("/dev/vdd", 1024 * MiB); }, 0, 1966080, ""},
    };
    for (const Case& c : cases) {
        log.clear();
        auto pd = c.make();
        EXPECT_EQ(pd->do_init(), c.rc) << c.what;
        EXPECT_EQ(pd->nr_sects, c.nr_sects) << c.what;
        if (c.rc == 0) {
            // The instance equals the drive's id once bring-up has succeeded and stays at -1 after
            // a refusal.
            EXPECT_EQ(pd->instance, pd->pd_id) << c.what;
            EXPECT_EQ(pd->nrq, 64u) << c.what;
            EXPECT_EQ(pd->qlen, 9u) << c.what;
            EXPECT_EQ(pd->lba_shift, 9u) << c.what;
        } else {
            EXPECT_EQ(pd->state, qrapi::PDS_MISSING) << c.what;
            EXPECT_EQ(pd->instance, -1) << c.what;
            EXPECT_TRUE(log.contains("PD" + pd->pdid_str + " size too small: " + c.refused)) << c.what;
        }
    }

    // Fake drives have no device to measure. Zero means the default of 2^31 sectors, which is also
    // the upper limit, so 8 sectors more are cut off. Smaller values are rounded down to a
    // multiple of 8, so 4095 becomes 511 * 8 = 4088.
    const std::pair<uint64_t, uint64_t> fakes[] = {{0, 1ull << 31}, {4095, 4088}, {(1ull << 31) + 8, 1ull << 31}};
    for (const auto& [restricted, sects] : fakes) {
        // There is no do_init() here: a fake drive already has its size and instance after
        // construction.
        auto pd = make<FakeDrive>("qorin.fake:" + std::to_string(restricted), qrapi::PDT_FAKE, restricted);
        EXPECT_EQ(pd->nr_sects, sects) << restricted;
        EXPECT_EQ(pd->instance, pd->pd_id);
    }
    // The id is chosen by hand because the device path is derived from it.
    config->create_pd_conf(12, 0, "qorin.fake:twelve", qrapi::PDT_FAKE, 0, 0, 20000);
    FakeDrive twelve(machine.server, config->get_pd_conf(12));
    EXPECT_EQ(twelve.dev_path, "qorindev:fake12");
    EXPECT_EQ(twelve.model, "QORIN_Fake_PD");
}

// The factory brings a drive all the way to unconfigured good in one call, so the devices have to
// be in the tree before it runs.
TEST_F(BlockKindsTest, FactoryBuildsEachKindReady) {
    BlockDeviceTree::ScsiDisk disk;
    disk.model = "Disk\x01\xfe";
    ASSERT_TRUE(tree->add_scsi_disk(disk));
    ASSERT_TRUE(tree->add_plain_device("/dev/vde", 256 * MiB));
    const std::pair<std::string, qrapi::PhysicalDriveType> kinds[] = {
        {disk.wwid, qrapi::PDT_SCSI}, {"qorin.blk:/dev/vde", qrapi::PDT_GENERIC_BLK}, {"qorin.fake:a", qrapi::PDT_FAKE}};
    for (const auto& [guid, type] : kinds) {
        const int id = config->create_pd_conf(guid, type, 0, 0, 20000);
        // A blank device has no metadata header: it is written anew rather than checked.
        auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id),
                                             QorinPhysicalDrive::PDCM_NEW_REWRITE);
        ASSERT_TRUE(pd) << guid;
        EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD) << guid;
        EXPECT_EQ(pd->is_fake(), type == qrapi::PDT_FAKE) << guid;
        if (type == qrapi::PDT_SCSI) {
            EXPECT_EQ(pd->model, "Disk??") << "printable ASCII only";
        }
        if (type == qrapi::PDT_GENERIC_BLK) {
            EXPECT_EQ(pd->model, "QORIN_Generic_Blk");
        }
    }
}

TEST_F(BlockKindsTest, ScsiWriteCacheGoesThroughCacheType) {
    auto pd = scsi({});
    ASSERT_EQ(pd->do_init(), 0);
    EXPECT_EQ(tree->cache_type("sda"), "write through") << "an enabled cache is turned off at bring-up";
    EXPECT_EQ(pd->vwc, qrapi::ES_DISABLED);
    EXPECT_TRUE(pd->flags & qrapi::PDF_VWC_SUPPORTED);
    // Switching the cache has to reach the sysfs attribute as well as the drive's own field, so
    // both are checked after the call.
    EXPECT_EQ(pd->set_vwc(true), 0);
    EXPECT_EQ(tree->cache_type("sda"), "write back");
    EXPECT_EQ(pd->vwc, qrapi::ES_ENABLED);
}

// Both drives get the same failure pattern, and going offline clears it for the SCSI disk only.
// The check before do_offline() makes sure that a pattern was there to be cleared.
TEST_F(BlockKindsTest, OfflineRemovesTheLedOfScsiDrivesOnly) {
    auto disk = scsi({});
    auto dev = block("/dev/vdf", 256 * MiB);
    // Base class pointers let both kinds share the loop; the shared pointers above keep the drives
    // alive.
    for (QorinPhysicalDrive* pd : std::vector<QorinPhysicalDrive*>{disk.get(), dev.get()}) {
        ASSERT_EQ(pd->do_init(), 0);
        pd->led_mgr->set_led(pd->get_info_for_led(), qrapi::LP_FAILURE);
        ASSERT_EQ(path_pattern(pd->dev_path), qrapi::LP_FAILURE);
        pd->do_offline();
    }
    EXPECT_EQ(path_pattern(disk->dev_path), qrapi::LP_NONE);
    EXPECT_EQ(path_pattern(dev->dev_path), qrapi::LP_FAILURE);
    // The module's block device went with it: a new one over the same PD id is accepted.
    EXPECT_EQ(dev->do_init(), 0);
}

// The record names the partition by a link under by-partuuid, while the drive ends up with the
// resolved node /dev/sda1. The UUID and the partition flag are kept beside that path.
TEST_F(BlockKindsTest, PartitionFoundByItsUuid) {
    ASSERT_TRUE(tree->add_scsi_disk({}));
    const std::string uuid = "6f1c2d3e-0000-4a5b-8c9d-0123456789ab";
    ASSERT_TRUE(tree->add_partition("sda", 1, uuid, 512 * MiB));
    auto pd = make<BlockDeviceDrive>("qorin.blk:/dev/disk/by-partuuid/" + uuid, qrapi::PDT_GENERIC_BLK);
    ASSERT_EQ(pd->do_init(), 0);
    EXPECT_EQ(pd->dev_path, "/dev/sda1");
    EXPECT_TRUE(pd->is_partition);
    EXPECT_EQ(pd->part_uuid, uuid);
    // The same 64 MiB are held back from a partition: 448 MiB remain, or 917504 sectors.
    EXPECT_EQ(pd->nr_sects, (512 - 64) * MiB / 512);
}

// Checks both sides of the length limit. A path of 255 characters plus its terminating null takes
// 256 bytes and is accepted; one more character is refused with -22, and the drive is left
// missing.
TEST_F(BlockKindsTest, DevicePathsThatDoNotFitTheRequestAreRefused) {
    for (size_t len : {255u, 256u}) {
        // The prefix takes 5 characters, and the rest is filled with a letter that depends on the
        // length, v for 255 and w for 256, so the two devices have different names.
        const std::string path = "/dev/" + std::string(len - 5, static_cast<char>('a' + len % 26));
        auto pd = block(path, 256 * MiB);
        log.clear();
        const int rc = pd->do_init();
        if (len == 255) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        EXPECT_EQ(rc, -22);
        EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
        // The line number found in the log is zero or more, so this only asks that the message is
        // there.
        EXPECT_GE(line_of("does not fit the block device request"), 0);
    }
    // A GUID that is only the prefix names nothing.
    auto bare = make<BlockDeviceDrive>("qorin.blk", qrapi::PDT_GENERIC_BLK);
    EXPECT_EQ(bare->do_init(), -22);
    EXPECT_EQ(bare->state, qrapi::PDS_MISSING);
}

TEST_F(BlockKindsTest, InternalIoAndDiscardThroughTheNode) {
    if (!direct_io()) GTEST_SKIP() << "the machine root's file system does not take O_DIRECT";
    BlockDeviceTree::ScsiDisk disk;
    // The disk has to advertise a discard limit for the deallocation at the end of the test.
    disk.discard_max = 1 * MiB;
    auto pd = scsi(disk);
    ASSERT_EQ(pd->do_init(), 0);
    // The state is set by hand because do_init() was called directly, without the factory that
    // would otherwise take the drive there.
    pd->state = qrapi::PDS_UNCONFIGURED_GOOD;
    std::vector<char> out(8192, 'q'), in(8192, 0);
    // Offset and length are multiples of 4096, in keeping with the alignment that direct I/O asks
    // for.
    ASSERT_EQ(pd->internal_write(out.data(), 4096, out.size()), 0);
    ASSERT_EQ(pd->internal_read(in.data(), 4096, in.size()), 0);
    EXPECT_EQ(in, out);
    EXPECT_EQ(pd->internal_write_uncor(0, 4096), -22);
    // This covers exactly the bytes written above, from 4096 for 8192 bytes. The buffer still
    // holds the letter q from the earlier read, so the zeros that follow must come from the new
    // read.
    EXPECT_EQ(pd->dealloc(4096, 8192), 0);
    ASSERT_EQ(pd->internal_read(in.data(), 4096, in.size()), 0);
    EXPECT_EQ(in, std::vector<char>(8192, 0));
}

using FakeKindTest = PDTest;

// A fake drive has no device that could vanish or come back, so a removal leaves its state alone,
// while a plug event ends the process with status 231, the low 8 bits of 999. The factory also
// works without a server here.
TEST_F(FakeKindTest, NeverGoesMissingAndIsNeverPlugged) {
    const int id = config->create_pd_conf("qorin.fake:x", qrapi::PDT_FAKE, 0, 0, 20000);
    auto pd = QorinPhysicalDrive::create(nullptr, config->get_pd_conf(id), QorinPhysicalDrive::PDCM_NEW);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    std::vector<char> buf(4096, 'z');
    EXPECT_EQ(pd->internal_write(buf.data(), 0, buf.size()), 0);
    EXPECT_EQ(pd->internal_read(buf.data(), 0, buf.size()), 0);
    EXPECT_EQ(buf, std::vector<char>(4096, 'z')) << "nothing is stored or read";
    EXPECT_EQ(pd->dealloc(0, 4096), 0);
    EXPECT_EXIT(pd->hot_plugged(), testing::ExitedWithCode(999 & 0xff), "");
}

}  // namespace
}  // namespace pd_test
