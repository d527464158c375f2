// Drive creation and identity: the kinds' factory and the bring-up, GUID resolution, the check of a
// candidate device (on fixture files and on the stand-in's emulated NVMe drives) and the size helpers.
#include "tests/server/pd/pd_fixture.h"
#include "tests/support/test_disk.h"

#include "server/config/event_types.h"

#include "common/nvme/nvme_binding.h"
#include "common/nvme/nvme_sysfs.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"

#include <filesystem>
#include <fstream>

namespace pd_test {
namespace {

using Mode = QorinPhysicalDrive::PDCreateMode;

// The test kind joins the factory table under `type` while alive.
class KindRow {
public:
    // Indexing the table with a type that has no row inserts an empty factory, so `saved_` comes
    // out empty exactly when there was nothing to restore, and the destructor decides by that.
    KindRow(qrapi::PhysicalDriveType type, std::function<void(TestDrive&)> setup = {})
        : type_(type), saved_(QorinPhysicalDrive::kinds()[type]) {
        // The factory keeps its own copy of `setup`, since the constructor's argument is gone by
        // the time a drive is built. `setup` runs before create() sees the drive, so it can decide
        // the state that create() acts on.
        QorinPhysicalDrive::kinds()[type] = [setup](std::shared_ptr<QorinHandle> h, const qrapi::PhysicalDriveConfig& c) {
            auto pd = std::make_shared<TestDrive>(std::move(h), c);
            if (setup) setup(*pd);
            return pd;
        };
    }
    // The production row, if any, comes back.
    ~KindRow() {
        // A type that had no factory must lose its row again: putting the empty function back
        // would leave a row that cannot be called.
        if (saved_)
            QorinPhysicalDrive::kinds()[type_] = saved_;
        else
            QorinPhysicalDrive::kinds().erase(type_);
    }

private:
    qrapi::PhysicalDriveType type_;
    QorinPhysicalDrive::KindFactory saved_;
};

// What one creation mode must lead to: the recorded post_init call, with "check" and "rewrite"
// each replaced by "-" when not asked for, and whether a header rewrite stays pending.
struct ModeCase {
    Mode mode;
    std::string post_init;
    bool rewrite_hdr;
};

TEST_F(PDTest, CreateBuildsTheKindAndInitialisesByMode) {
    KindRow row(qrapi::PDT_FAKE);
    const ModeCase cases[] = {
        {QorinPhysicalDrive::PDCM_LOAD, "post_init - -", false},
        {QorinPhysicalDrive::PDCM_NEW, "post_init check -", false},
        {QorinPhysicalDrive::PDCM_REPLACE, "post_init check -", false},
        {QorinPhysicalDrive::PDCM_NEW_REWRITE, "post_init check rewrite", true},
        {QorinPhysicalDrive::PDCM_REPLACE_REWRITE, "post_init check rewrite", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode number in the GUID gives each turn a record of its own, and PDF_USED alone is
        // what brings the drive to ONLINE further down.
        const int id = config->create_pd_conf("qorin.fake:" + std::to_string(c.mode), qrapi::PDT_FAKE, qrapi::PDF_USED, 0, 0);
        // Adding a record may itself leave the configuration changed, so the flag is cleared here
        // and what is read below comes from create() alone.
        config->changed = false;
        auto made = QorinPhysicalDrive::create(nullptr, config->get_pd_conf(id), c.mode);
        auto* pd = dynamic_cast<TestDrive*>(made.get());
        ASSERT_NE(pd, nullptr);
        // The exact list also fixes the order: do_init comes first, and post_init follows once.
        EXPECT_EQ(pd->calls, (std::vector<std::string>{"do_init", c.post_init}));
        EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
        EXPECT_EQ((pd->transient_flags & qrapi::PDTF_REWRITE_HDR) != 0, c.rewrite_hdr);
        EXPECT_EQ(config->changed, c.rewrite_hdr);  // the rewrite reaches the drive with the next commit
        EXPECT_GE(line_of("PD" + pd->pdid_str + " created: state online nrq 0 qlen 0"), 0);
    }
}

// A type without a row gives a null pointer and not an error code; 99 lies outside the named types
// and takes the same way. The second half covers the other case, where a drive object exists but
// its device does not.
TEST_F(PDTest, CreateOfATypeWithoutAKindOrOfAMissingDevice) {
    for (auto type : {qrapi::PDT_NVME_FABRIC_NS, qrapi::PDT_UNKNOWN, static_cast<qrapi::PhysicalDriveType>(99)}) {
        qrapi::PhysicalDriveConfig cfg;
        cfg.set_pd_type(type);
        EXPECT_EQ(QorinPhysicalDrive::create(nullptr, cfg, QorinPhysicalDrive::PDCM_LOAD), nullptr) << type;
    }
    // A kind whose device is absent builds a MISSING drive that is left for hot plug.
    KindRow row(qrapi::PDT_SCSI, [](TestDrive& pd) { pd.state = qrapi::PDS_MISSING; });
    // The row's `setup` marks the drive MISSING as soon as it is built, which is how an absent
    // device looks to create().
    const int id = config->create_pd_conf("naa.1", qrapi::PDT_SCSI, 0, 0, 0);
    auto made = QorinPhysicalDrive::create(nullptr, config->get_pd_conf(id), QorinPhysicalDrive::PDCM_NEW);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->state, qrapi::PDS_MISSING);
    // PDCM_NEW otherwise runs do_init and a checking post_init; an empty list shows that both are
    // skipped for a missing drive.
    EXPECT_TRUE(static_cast<TestDrive&>(*made).calls.empty());
}

// A parent process gets only the low eight bits of an exit status, so 999 arrives as 999 - 3 * 256
// = 231. EXPECT_EXIT runs the call in a child process, which lets the test itself survive the
// exit.
TEST_F(PDTest, InitialisationWithAnUnknownModeIsABugcheck) {
    auto pd = make_drive();
    // Exit status 999, as the parent sees it.
    EXPECT_EXIT(pd->init_drive(static_cast<Mode>(6)), testing::ExitedWithCode(231), "");
}

class GuidTest : public PDTest {
protected:
    // Both outputs are reset first, so a lookup that fails or leaves them alone cannot pass on the
    // answer of the one before. With a null `r` the lookup has to read the files under the test
    // root; otherwise it uses the scan it is given.
    int resolve(const std::string& guid, NVMeRoot* r = nullptr) {
        path.clear();
        type = qrapi::PDT_UNKNOWN;
        return QorinPhysicalDrive::guid_get_path_type(guid, path, type, r);
    }
    // A file standing for a block device of `bytes`, sparse.
    void block_file(const std::string& abs, uint64_t bytes) {
        // The file has to exist before it can be resized. Growing it writes no data, so even the 1
        // GiB case takes next to no space.
        root.write(abs, "");
        std::filesystem::resize_file(root.path(abs), bytes);
    }
    std::string path;
    qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
};

// Builds one subsystem of a scan by hand. Its single controller is there for the transport, which
// decides between a PCIe and a fabric drive. The namespaces are keyed by nsid in an ordered map,
// so the order in which a caller lists them has no effect.
NVMeSubsys subsys(const std::string& nqn, const std::string& transport, std::map<int, std::string> namespaces) {
    NVMeSubsys s;
    s.subsysnqn = nqn;
    s.controllers["nvme0"].transport = transport;
    for (const auto& [nsid, dev] : namespaces) {
        s.namespaces[nsid].nsid = nsid;
        s.namespaces[nsid].devpath = dev;
    }
    return s;
}

TEST_F(GuidTest, EachGuidFormResolvesToItsPathAndType) {
    // Nothing under /sys: a form that needed a scan would fail.
    EXPECT_EQ(resolve("qorin.fake:abc"), 0);
    // The path is the same fixed word for a fake drive whatever follows the colon, so two fake
    // drives differ by GUID only.
    EXPECT_EQ(path, "qorindev:fake");
    EXPECT_EQ(type, qrapi::PDT_FAKE);

    root.write("/dev/sdb1", "");
    root.symlink("/dev/sdb1", "/dev/disk/by-partuuid/1234-5678");
    EXPECT_EQ(resolve("qorin.blk:/dev/disk/by-partuuid/1234-5678"), 0);
    // The link is followed to its target: the path is the device node and not the by-partuuid
    // name. A link that does not exist gives -2, which is -ENOENT, as do the other failed lookups
    // here.
    EXPECT_EQ(path, "/dev/sdb1");
    EXPECT_EQ(type, qrapi::PDT_GENERIC_BLK);
    EXPECT_EQ(resolve("qorin.blk:/dev/disk/by-partuuid/gone"), -2);

    root.write("/sys/block/sda/device/wwid", "naa.5000c500a1b2c3d4\n");
    // The spaces inside this WWID belong to it and must match one for one; only the line feed at
    // the end of the attribute is dropped. The device path is then made from the directory name,
    // so sdc gives /dev/sdc.
    root.write("/sys/block/sdc/device/wwid", "t10.ATA     DISK  X1\n");
    EXPECT_EQ(resolve("t10.ATA     DISK  X1"), 0);
    EXPECT_EQ(path, "/dev/sdc");
    EXPECT_EQ(type, qrapi::PDT_SCSI);
    EXPECT_EQ(resolve("naa.5000c500a1b2c3d4"), 0);
    EXPECT_EQ(path, "/dev/sda");
    EXPECT_EQ(resolve("naa.0000"), -2);

    NVMeRoot scan;
    // Namespace 3 is listed before 2 on purpose, so that taking the first one listed would be told
    // apart from taking the lowest.
    scan.subsystems["nvme-subsys0"] = subsys("nqn.local", "pcie", {{3, "/dev/nvme0n3"}, {2, "/dev/nvme0n2"}});
    scan.subsystems["nvme-subsys1"] = subsys("nqn.remote", "tcp", {{1, "/dev/nvme1n1"}});
    scan.subsystems["nvme-subsys2"] = subsys("nqn.empty", "pcie", {});
    scan.wwid_index["eui.0001"] = {"nvme-subsys1", 1};
    scan.wwid_index["eui.0002"] = {"nvme-subsys9", 1};  // indexed, but the scan lists no such subsystem
    EXPECT_EQ(resolve("nqn.local", &scan), 0);
    EXPECT_EQ(path, "/dev/nvme0n2");  // the lowest namespace
    EXPECT_EQ(type, qrapi::PDT_NVME_PCI);
    EXPECT_EQ(resolve("nqn.remote", &scan), 0);
    EXPECT_EQ(type, qrapi::PDT_NVME_FABRIC);
    // A subsystem that is found but has no namespace offers no device to open, so it fails with
    // the same code as an unknown NQN.
    EXPECT_EQ(resolve("nqn.empty", &scan), -2);
    EXPECT_EQ(resolve("nqn.unknown", &scan), -2);
    // A WWID goes through the index to a subsystem name and an nsid: eui.0001 gives nvme-subsys1
    // and 1, whose devpath is /dev/nvme1n1, and the type follows from that subsystem's tcp
    // transport.
    EXPECT_EQ(resolve("eui.0001", &scan), 0);
    EXPECT_EQ(path, "/dev/nvme1n1");
    EXPECT_EQ(type, qrapi::PDT_NVME_FABRIC);
    // The hit in the index is enough for a result of 0, but the path stays empty, so 0 alone does
    // not tell a caller that there is a device.
    EXPECT_EQ(resolve("eui.0002", &scan), 0);
    EXPECT_EQ(path, "");
    EXPECT_EQ(resolve("eui.0003", &scan), -2);
    EXPECT_GE(line_of("Cannot find the WWID: eui.0003"), 0);
}

// An NQN resolved without a scan reads the drive's own subsystem only: another drive's controllers,
// which may be coming up or going meanwhile, are not read (a fabric controller read is asked to
// rescan, so its rescan attribute shows whether it was).
TEST_F(GuidTest, NqnWithoutScanReadsItsOwnSubsystemOnly) {
    // Lays out one subsystem with one controller and one namespace as sysfs shows them. The rescan
    // attribute starts empty, so any text found in it later was written by a lookup.
    auto subsystem = [&](const std::string& name, const std::string& nqn, const std::string& ctrl,
                         const std::string& transport) {
        const std::string dir = "/sys/class/nvme-subsystem/" + name;
        for (const char* attr : {"model", "serial", "firmware_rev"}) root.write(dir + "/" + attr, "x\n");
        root.write(dir + "/subsysnqn", nqn + "\n");
        root.write(dir + "/" + ctrl + "/address", "0000:3b:00.0\n");
        root.write(dir + "/" + ctrl + "/transport", transport + "\n");
        root.write(dir + "/" + ctrl + "/rescan_controller", "");
        const std::string ns = dir + "/" + ctrl + "/" + ctrl + "n1";
        root.write(ns + "/nsid", "1\n");
        root.write(ns + "/wwid", "eui." + ctrl + "\n");
        root.write(ns + "/size", "2048\n");
    };
    subsystem("nvme-subsys0", "nqn.own", "nvme0", "pcie");
    subsystem("nvme-subsys1", "nqn.other", "nvme1", "tcp");
    subsystem("nvme-subsys2", "nqn.empty", "nvme2", "pcie");
    // Only the namespace goes; the subsystem and its controller remain, so the NQN is still found
    // and the -2 below comes from having no device.
    std::filesystem::remove_all(root.path("/sys/class/nvme-subsystem/nvme-subsys2/nvme2/nvme2n1"));

    EXPECT_EQ(resolve("nqn.own"), 0);
    EXPECT_EQ(path, "/dev/nvme0n1");
    EXPECT_EQ(type, qrapi::PDT_NVME_PCI);
    std::ifstream rescan(root.path("/sys/class/nvme-subsystem/nvme-subsys1/nvme1/rescan_controller"));
    // This has to be read before nqn.other is resolved below, because that lookup may rightly
    // touch the same controller.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rescan), {}), "") << "another drive's controller was read";
    EXPECT_EQ(resolve("nqn.empty"), -2);
    EXPECT_EQ(resolve("nqn.none"), -2);
    EXPECT_EQ(resolve("nqn.other"), 0);
    EXPECT_EQ(type, qrapi::PDT_NVME_FABRIC);
}

// All checks share `seen`, and an accepted candidate is entered there. The GUIDs therefore have to
// differ from one check to the next unless a refusal is what is being tested.
TEST_F(GuidTest, CandidateChecksRefuseDuplicatesAndRootDrivesAndReserveTheMetadataArea) {
    std::set<std::string> root_guids{"qorin.fake:root"};
    std::set<std::string> seen;
    QorinPhysicalDrive::PDAttrs attrs;
    std::string err;
    auto check = [&](const std::string& name) {
        err.clear();
        return QorinPhysicalDrive::pre_create_check(name, true, attrs, err, &root_guids, &seen, nullptr);
    };

    EXPECT_EQ(check("qorin.fake:a\n"), 0);  // the line feed is not part of the GUID
    EXPECT_EQ(attrs.guid, "qorin.fake:a");
    EXPECT_EQ(attrs.path, "qorindev:fake");
    EXPECT_EQ(attrs.nr_sects, 0x7FFE0000u);  // no reserve on a fake drive
    EXPECT_EQ(attrs.timeout_ms, 20000u);
    // The first check took this GUID with a line feed and this one has none; the match shows that
    // the trimmed form is what was remembered. -16 is -EBUSY, used both for a duplicate and for a
    // drive of the root file system, so the message tells them apart.
    EXPECT_EQ(check("qorin.fake:a"), -16);
    EXPECT_EQ(err, "Device qorin.fake:a is duplicatedly created");
    EXPECT_EQ(check("qorin.fake:root"), -16);
    EXPECT_EQ(err, "Device qorin.fake:root is used by rootfs");
    EXPECT_EQ(check("qorin.blk:/dev/disk/by-partuuid/none"), -2);
    EXPECT_EQ(err, "Device qorin.blk:/dev/disk/by-partuuid/none not found");

    // Sizes are in 512-byte sectors after 64 MiB is set aside: 1 GiB is 2097152 sectors, less
    // 131072 leaves 1966080. A device of exactly 64 MiB has nothing left, and one of 60 MiB must
    // give 0 too instead of wrapping below zero. Neither is refused here; the check still returns
    // 0.
    const struct {
        const char* uuid;
        uint64_t bytes;
        uint64_t nr_sects;
    } sizes[] = {{"small", 60ull << 20, 0}, {"reserve", 64ull << 20, 0}, {"big", 1ull << 30, 1966080}};
    for (const auto& s : sizes) {
        block_file(std::string("/dev/blk_") + s.uuid, s.bytes);
        root.symlink(std::string("/dev/blk_") + s.uuid, std::string("/dev/disk/by-partuuid/") + s.uuid);
        ASSERT_EQ(check(std::string("qorin.blk:/dev/disk/by-partuuid/") + s.uuid), 0) << err;
        EXPECT_EQ(attrs.type, qrapi::PDT_GENERIC_BLK);
        EXPECT_EQ(attrs.nr_sects, s.nr_sects) << s.uuid;
        EXPECT_FALSE(attrs.discard_zero);  // a plain file has no discard limit
    }
}

// Its drive starts without a machine, so nothing checks it against this.
QORIN_TEST_DISK("GuidTest.CandidateNVMeDriveFromTheEmulatedDrives", 1ull << 30);

TEST_F(GuidTest, CandidateNVMeDriveFromTheEmulatedDrives) {
    EmulatedDrivesConfig c;
    c.root = root.path();
    c.drives = 1;
    c.drive_bytes = 1ull << 30;
    auto drives = std::make_unique<EmulatedNvmeDrives>(c);
    ASSERT_EQ(drives->start(), 0);
    // Waits for the kernel to settle are replaced by letting the emulated drives finish their
    // work, so the test does not depend on timing.
    qorin_os_nvme_set_settle_sleep([&] { drives->settle(); });

    std::set<std::string> root_guids{"none"};
    QorinPhysicalDrive::PDAttrs attrs;
    std::string err;
    const std::string nqn = drives->drive(0).nqn();
    // No `seen` set is passed, so the second check of the same NQN below can fail only because the
    // drive is gone, not as a duplicate.
    ASSERT_EQ(QorinPhysicalDrive::pre_create_check(nqn, false, attrs, err, &root_guids, nullptr, nullptr), 0) << err;
    EXPECT_EQ(attrs.guid, nqn);
    EXPECT_EQ(attrs.path, "/dev/nvme0n1");
    EXPECT_EQ(attrs.type, qrapi::PDT_NVME_PCI);
    // The same sum as for a 1 GiB block device: the count is in 512-byte sectors, whatever LBA
    // size the drive reports in `lba_shift`.
    EXPECT_EQ(attrs.nr_sects, 1966080u);
    EXPECT_EQ(attrs.lba_shift, drives->drive(0).config().lba_shift);
    EXPECT_EQ(attrs.timeout_ms, 10000u);
    EXPECT_TRUE(attrs.discard_zero);
    EXPECT_TRUE(attrs.write_uncor);

    drives->remove_drive(0);
    EXPECT_LT(QorinPhysicalDrive::pre_create_check(nqn, false, attrs, err, &root_guids, nullptr, nullptr), 0);
    EXPECT_EQ(err, "Device " + nqn + " not found");
    // The hook refers to the local `drives`, so it must be emptied before that object is
    // destroyed.
    qorin_os_nvme_set_settle_sleep({});
}

// The size is capped first and then rounded down to a multiple of 8 sectors, which is 4 KiB: 1001
// gives 1000, and 7 gives 0. With a restriction of 500, 1001 becomes 500 and then 496, while 300
// is under the cap and only rounded, to 296.
TEST_F(PDTest, UsableSizeIsRestrictedAndWholeFourKiB) {
    auto pd = make_drive();
    EXPECT_EQ(pd->determine_nr_sects(1001), 1000u);
    EXPECT_EQ(pd->determine_nr_sects(7), 0u);
    pd->restricted_nr_sects = 500;
    EXPECT_EQ(pd->determine_nr_sects(1001), 496u);
    EXPECT_EQ(pd->determine_nr_sects(300), 296u);
}

// The write-zeroes limit is 4 KiB shifted by `mdts`: 5 gives 1 << 17, and 0 gives 1 << 12. With
// 255 the shift would leave the 64-bit range, so it stops at 1 << 63. The drive's own deallocate
// limits, once given, apply even without the DSM capability; without them DSM means one range of
// at most 1 TiB, whatever the LBA size.
TEST(SetupNonMdts, LimitsFollowTheCapabilitiesAndTheDrivesOwnDeallocateLimits) {
    qorin_pci_nvme_dev given{};
    given.dealloc_limits_given = 1;
    given.max_dsm_ranges = 0x1FF;  // only the low byte counts
    given.max_dealloc_blocks = 0x100000;
    // The same numbers with the flag off: they must be ignored, and the DSM defaults used in their
    // place.
    qorin_pci_nvme_dev not_given = given;
    not_given.dealloc_limits_given = 0;
    const uint64_t WZ = QORIN_NVME_CAP_WRITE_ZEROES, DSM = QORIN_NVME_CAP_DSM;
    const struct {
        uint64_t caps;
        uint8_t mdts;
        uint32_t lba_shift;
        const qorin_pci_nvme_dev* dev;
        uint64_t wz;
        uint8_t ranges;
        uint64_t dsm;
    } cases[] = {
        {0, 5, 9, nullptr, 0, 0, 0},
        {WZ, 5, 9, nullptr, 1u << 17, 0, 0},
        {DSM, 5, 9, nullptr, 0, 1, 0x10000000000ull},
        {WZ | DSM, 0, 12, &not_given, 1u << 12, 1, 0x10000000000ull},
        {WZ | DSM, 5, 12, &given, 1u << 17, 0xFF, 0x100000ull << 12},
        {0, 5, 9, &given, 0, 0xFF, 0x100000ull << 9},
        {WZ, 255, 9, nullptr, 1ull << 63, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting from 7, a value no case expects, shows that all three outputs are written even
        // when the result is 0.
        uint64_t wz = 7, dsm = 7;
        uint8_t ranges = 7;
        QorinPhysicalDrive::setup_non_mdts(c.caps, c.mdts, c.lba_shift, c.dev, wz, ranges, dsm);
        EXPECT_EQ(wz, c.wz) << c.caps << " " << int(c.mdts);
        EXPECT_EQ(ranges, c.ranges) << c.caps;
        EXPECT_EQ(dsm, c.dsm) << c.caps;
    }
}

// The status code is in bits 0 to 7, its type in bits 8 to 10, crd in 11 and 12, more in 13 and
// dnr in 14. So 0x4281 splits into sc 0x81 = 129, sct 2, crd 0, more 0 and dnr 1.
TEST_F(PDTest, CommandEventsDecodeTheStatusField) {
    auto pd = make_drive();
    qrapi::GdevPDEvent e;
    e.set_event_type(qrapi::GEVT_PD_CMD_ERROR);
    e.set_dg_id(2);
    e.set_op(1);
    e.set_status_field(0x4281);
    e.set_nlb(0);
    e.set_slba(1234);
    pd->log_cmd_error_event(e);
    // All ones in these two fields stands for "not known" and is logged as N/A, whereas the 0 used
    // above is a real value and is logged as such.
    e.set_nlb(0xFFFF);
    e.set_slba(~0ull);
    e.set_status_field(0x3FFF);  // every field at its top: crd 3, more 1, sct 7, sc 255
    pd->log_cmd_error_event(e);
    pd->log_cmd_unexpected_event(e);

    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].first, TQ_RAID_PD_CMD_ERROR);
    EXPECT_EQ(ev[0].second, (Keys{{"pd_id", pd->pdid_str}, {"dg_id", "2"}, {"op", "1"}, {"dnr", "1"}, {"more", "0"},
                                  {"crd", "0"}, {"sct", "2"}, {"sc", "129"}, {"nlb", "0"}, {"slba", "1234"}}));
    EXPECT_EQ(ev[1].second, (Keys{{"pd_id", pd->pdid_str}, {"dg_id", "2"}, {"op", "1"}, {"dnr", "0"}, {"more", "1"},
                                  {"crd", "3"}, {"sct", "7"}, {"sc", "255"}, {"nlb", "N/A"}, {"slba", "N/A"}}));
    // The unexpected event is made from the same message but keeps only the drive and the status,
    // so its keys must not include the group, the operation or the block range.
    EXPECT_EQ(ev[2].first, TQ_RAID_PD_CMD_UNEXPECTED);
    EXPECT_EQ(ev[2].second, (Keys{{"pd_id", pd->pdid_str}, {"dnr", "0"}, {"more", "1"}, {"crd", "3"}, {"sct", "7"},
                                  {"sc", "255"}}));
    EXPECT_EQ(pd->flags, 0u);  // nothing changes on the drive
}

}  // namespace
}  // namespace pd_test
