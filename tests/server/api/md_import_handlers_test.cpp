// MDDriveImport and MDDriveImportV2 through the public API. The machine: three emulated NVMe drives
// bound to "nvme" (nvme0n1 .. nvme2n1, resolving to their NQNs as PCIe drives), a SATA disk sdc, two
// SCSI boot disks sda and sdb whose second partitions hold the installer's RAID 1 md126, and fake
// mdadm, pcs, sfdisk, tar, mount and umount first on PATH beside a recording reboot and touch. The
// host's array MD_UUID (md127) lists nvme0n1 and nvme1n1 as mdadm reports it.
#include "server/config/event_types.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/md_partition.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/storage/device_identity.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"
#include "tests/support/block_device_tree.h"
#include "tests/support/logged_events.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_drive.h"

#include "qorinapi_async_service.grpc.pb.h"

#include <nlohmann/json.hpp>

#include <sys/sysmacros.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Stub = qrapi::QorinAPIPublic::Stub;
using Members = std::vector<std::string>;

const std::string MD_UUID = "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9";
const std::string OTHER_UUID = "99999999:aaaaaaaa:bbbbbbbb:cccccccc";
const std::string BOOT_UUID = "11111111:22222222:33333333:44444444";
const std::string SATA_WWID = "naa.5000c500a1b2c3d9";
const std::string LINUX_RAID = "A19D880F-05FC-4D3B-A006-743F0F84911E";
// In KiB, as mdadm prints "Array Size": 1022 MiB. The group counts blocks of 4 KiB, so the tests
// expect 1046528 / 4 = 261632 blocks.
constexpr uint64_t ARRAY_KIB = 1046528;

// udev's view of the SATA disk's node (the null device): a disk.
int udev_sata(dev_t devnum, bool, QorinUdevInfo& info) {
    // Character device 1:3 is the null device, which SetUp also uses for the node /dev/sdc; the
    // two numbers must agree. Every other device number gets an error.
    if (devnum != makedev(1, 3)) return -2;
    info.devtype = "disk";
    // No partition uuid, so the node is seen as a whole disk.
    info.part_uuid.reset();
    return 0;
}

class MDImportApiTest : public ApiServerTest {
protected:
    // Set in the constructor because it must be in place before any SetUp runs. The disk space
    // declared after the class has to follow this number.
    MDImportApiTest() { machine_drives = 3; }

    // The commands an import may run, beside mdadm and pcs of the service fixture.
    struct Fakes {
        // Needs the machine's root directory, so it is built after the base SetUp. The reboot and
        // touch fakes are there to record calls that must not happen.
        explicit Fakes(const std::string& root)
            : sfdisk(root + "/fake/sfdisk", "sfdisk"), tar(root + "/fake/tar", "tar"),
              mount(root + "/fake/mount", "mount"), umount(root + "/fake/umount", "umount"),
              reboot(root + "/fake/reboot", "reboot"), touch(root + "/fake/touch", "touch") {}
        FixtureFakeCommand sfdisk, tar, mount, umount, reboot, touch;
    };

    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        md_tools();
        fakes = std::make_unique<Fakes>(machine.root);
        tree.write("/etc/os-release", "NAME=\"Some Linux\"\nID=rhel\n");
        // A device without a superblock, as mdadm answers for it.
        mdadm().answer("--examine", "mdadm: No md superblock detected\n", 1);

        tree.write("/sys/block/sdc/device/wwid", SATA_WWID + "\n");
        ASSERT_TRUE(tree.mknod("/dev/sdc", false, 1, 3));
        qorin_os_set_udev_lookup(&udev_sata);

        scan({{MD_UUID, {"/dev/nvme0n1", "/dev/nvme1n1"}}});
        // The third drive gets a superblock too, though the scan doesn't list it as a member of
        // MD_UUID.
        for (const char* dev : {"/dev/nvme0n1", "/dev/nvme1n1", "/dev/nvme2n1"}) superblock(dev);
        md_test::MDSysfsTree::GroupArray array;
        // The same 128 bits as MD_UUID in sysfs's dashed form: 0a1b2c3d:4e5f6071 is written
        // 0a1b2c3d-4e5f-6071, and so on. Changing one constant means changing the other.
        array.uuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
        md_sysfs.set_group_array("md127", array);
        md_sysfs.set_group_member("md127", "nvme0n1", "in_sync");
        md_sysfs.set_group_member("md127", "nvme1n1", "in_sync");
    }
    void TearDown() override {
        // The lookup is a process-wide hook, so it must not stay set for the next test. The fake
        // commands are removed only after the base class has shut the service down.
        qorin_os_set_udev_lookup(nullptr);
        ApiServerTest::TearDown();
        blocks.reset();
        fakes.reset();
    }

    FixtureFakeCommand& mdadm() { return md_tools().mdadm; }
    FixtureFakeCommand& pcs() { return md_tools().pcs; }
    std::string nqn(size_t i) { return machine.drives->drive(i).nqn(); }

    // mdadm --examine --scan --verbose lists `arrays` (uuid, member devices), or fails.
    void scan(const std::map<std::string, Members>& arrays, int status = 0) {
        std::string out;
        for (const auto& [uuid, devices] : arrays) {
            out += "ARRAY /dev/md/0  level=raid1 metadata=1.2 num-devices=2 UUID=" + uuid + " name=host:0\n";
            // An array without devices prints its ARRAY line alone, which is how a test lists a
            // known uuid with no members.
            if (devices.empty()) continue;
            out += "   devices=";
            // Joins with commas and no blanks, for instance "devices=/dev/nvme0n1,/dev/nvme1n1".
            // Each call replaces the previous scan answer, which lets a test change the host and
            // put it back.
            for (size_t i = 0; i < devices.size(); ++i) out += (i != 0 ? "," : "") + devices[i];
            out += "\n";
        }
        mdadm().answer_call({"--examine", "--scan", "--verbose"}, out, status);
    }
    // mdadm --examine of member `dev`: a RAID 1 superblock of MD_UUID, or a failure.
    void superblock(const std::string& dev, int status = 0) {
        // The scan lists plain device paths, but here the path carries the machine's root: the
        // import is expected to put the root in front of a listed path before it examines the
        // device.
        mdadm().answer_call({"--examine", machine.root + dev},
                            "        Version : 1.2\n     Raid Level : raid1\n   Raid Devices : 2\n"
                            "     Array Size : " +
                                std::to_string(ARRAY_KIB) + " (1022.00 MiB 1071.64 MB)\n     Array UUID : " +
                                MD_UUID + "\n",
                            status);
    }

    grpc::Status import_v2(const std::string& uuid, bool bind) {
        qrapi::MDDriveImportV2Request req;
        req.set_md_uuid(uuid);
        req.set_bind(bind);
        qrapi::Void rep;
        return call(&Stub::MDDriveImportV2, req, &rep);
    }
    grpc::Status import_boot(const std::string& path1, const std::string& path2) {
        qrapi::MDDriveImportRequest req;
        req.set_dev_path1(path1);
        req.set_dev_path2(path2);
        qrapi::MDDriveImportReply rep;
        return call(&Stub::MDDriveImport, req, &rep);
    }

    // The created events (10007, 20009) logged since the last call, as (code, id key).
    std::vector<std::pair<uint64_t, std::string>> created_events() {
        std::vector<std::pair<uint64_t, std::string>> out;
        // The position moves past all events read, not just the two kinds returned. Calling this
        // and ignoring the result therefore marks the point from which the next call looks.
        const auto events = logged_events(events_from);
        events_from += events.size();
        for (const auto& [code, keys] : events) {
            if (code == TQ_RAID_PD_CREATED) out.emplace_back(code, keys.at("pd_id"));
            if (code == TQ_RAID_DG_CREATED) out.emplace_back(code, keys.at("dg_id"));
        }
        return out;
    }
    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    // Compares the whole argument list, so a call with one more or one fewer argument doesn't
    // count.
    bool called(const FixtureFakeCommand& command, const Members& args) const {
        for (const auto& call : command.calls())
            if (call == args) return true;
        return false;
    }

    // The group of MD_UUID over drives 34 (nvme0n1) and 35 (nvme1n1) as group 9, checked with its
    // records; the group.
    std::shared_ptr<QorinMDDriveGroup> expect_group(bool foreign) {
        // Takes the mutex itself, so the caller must not hold it. The returned pointer keeps the
        // group alive after the lock is gone, even when a later import replaces it.
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        const auto md = service->get_md_dg(MD_UUID);
        EXPECT_TRUE(md);
        // The EXPECT above doesn't leave the function, so a null group is stopped here before it
        // is used.
        if (!md) return nullptr;
        // Group 8 and drives 32 and 33 belong to the boot mirror, so the first imported array
        // takes 9 and its drives 34 and 35.
        EXPECT_EQ(md->dg_id, 9);
        EXPECT_EQ(service->md_dgs.size(), 1u);
        EXPECT_EQ(md->block_num, ARRAY_KIB / 4);
        EXPECT_EQ(md->mode, qrapi::DGM_RAID1);
        // The stored record must agree with the live group, including the uuid.
        const qrapi::DriveGroupConfig& dg = config->stored().dg_map().at(9);
        EXPECT_EQ(dg.type(), qrapi::DGT_LINUX_MD);
        EXPECT_EQ(dg.md_uuid(), MD_UUID);
        EXPECT_EQ(dg.block_num(), ARRAY_KIB / 4);
        EXPECT_EQ(dg.uuid(), md->uuid);
        // Copied into an ordered map because protobuf maps have no fixed order. The slots follow
        // the order in which mdadm lists the devices.
        const std::map<int32_t, std::string> slots(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
        EXPECT_EQ(slots, (std::map<int32_t, std::string>{{0, nqn(0)}, {1, nqn(1)}}));
        EXPECT_EQ(md->pds.size(), 2u);
        // The size check above is not fatal, so the loop is bounded by both the real size and the
        // two expected drives.
        for (size_t i = 0; i < md->pds.size() && i < 2; ++i) {
            const auto& pd = md->pds[i];
            // Compares pointers: the group must share the service's drive object and not hold a
            // copy.
            EXPECT_EQ(pd, service->pds.at(nqn(i)));
            EXPECT_EQ(pd->pd_id, 34 + static_cast<int>(i));
            EXPECT_EQ(pd->pd_type, qrapi::PDT_MD_NVME_PCI);
            EXPECT_EQ(pd->dg_id, 9);
            // Foreign is kept twice, as a flag and as a state, and both have to change together
            // when the group is bound.
            EXPECT_EQ((pd->flags & qrapi::PDF_FOREIGN) != 0, foreign);
            EXPECT_EQ(pd->state == qrapi::PDS_FOREIGN, foreign);
            const qrapi::PhysicalDriveConfig& rec = config->get_pd_conf(pd->pd_id);
            EXPECT_EQ(rec.guid(), nqn(i));
            EXPECT_EQ(rec.pd_type(), qrapi::PDT_MD_NVME_PCI);
            EXPECT_EQ(rec.dg_id(), 9);
            EXPECT_EQ(rec.uuid(), pd->uuid);
        }
        return md;
    }
    // Nothing of an import of MD_UUID left: no group, no drive of its members, no record.
    void expect_nothing_left() {
        // Looks at the live maps and the stored configuration, since an import that fails halfway
        // could leave traces in either. It takes the mutex itself.
        std::lock_guard<std::mutex> plain(service->state_lock.plain());
        EXPECT_TRUE(service->md_dgs.empty());
        EXPECT_EQ(service->pds.count(nqn(0)), 0u);
        EXPECT_EQ(service->pds.count(nqn(1)), 0u);
        EXPECT_TRUE(config->stored().pd_map_v3().empty());
        EXPECT_EQ(config->stored().dg_map().count(9), 0u);
    }

    // The two SCSI boot disks sda and sdb, each with an EFI partition (1) and a member of the
    // installer's RAID 1 md126 (BOOT_UUID, partition 2).
    void boot_disks() {
        blocks = std::make_unique<BlockDeviceTree>(machine.root);
        for (const auto& [disk, wwid] : {std::pair{"sda", "naa.5000c500a1b2c3d4"}, std::pair{"sdb", "naa.5000c500a1b2c3d5"}}) {
            BlockDeviceTree::ScsiDisk d;
            d.name = disk;
            d.wwid = wwid;
            // The letter gives the host number: 'a' - 'a' = 0 for sda and 1 for sdb.
            d.host = disk[2] - 'a';
            ASSERT_TRUE(blocks->add_scsi_disk(d));
            const std::string dev = machine.root + "/dev/" + disk;
            nlohmann::json parts = nlohmann::json::array();
            // The first partition covers sectors 2048 to 4095 and the second starts right behind
            // it at 4096. Their type ids are what tells the EFI partition from the RAID member.
            parts.push_back({{"node", dev + "1"}, {"start", 2048}, {"size", 2048}, {"type", EFI_PARTITION_UUID},
                             {"uuid", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}});
            parts.push_back({{"node", dev + "2"}, {"start", 4096}, {"size", 8192}, {"type", LINUX_RAID},
                             {"uuid", "0FC63DAF-8483-4772-8E79-3D69D8477DE5"}});
            const nlohmann::json table = {{"partitiontable",
                                           {{"label", "gpt"}, {"id", "3C7B3E4A-1111-2222-3333-444455556666"},
                                            {"device", dev}, {"unit", "sectors"}, {"firstlba", 2048},
                                            {"lastlba", 937703054}, {"partitions", parts}}}};
            fakes->sfdisk.answer_call({"-J", dev}, table.dump());
            // The text dump is a separate answer from the JSON table. One of the tests waits for
            // exactly this call on both disks.
            fakes->sfdisk.answer_call({"--dump", dev}, "label: gpt\n");
            // The superblock and sysfs's md126 below must name the same array uuid, as they
            // describe one array seen from two sides.
            mdadm().answer_call({"--examine", "--export", dev + "2"},
                                "MD_LEVEL=raid1\nMD_DEVICES=2\nMD_UUID=" + BOOT_UUID + "\nMD_EVENTS=42\n");
        }
        md_sysfs.add_array("md126", BOOT_UUID);
        md_sysfs.add_member("md126", 0, "sda2", "in_sync");
        md_sysfs.add_member("md126", 1, "sdb2", "in_sync");
    }

    PlatformTree tree{machine.root};
    std::unique_ptr<Fakes> fakes;
    std::unique_ptr<BlockDeviceTree> blocks;
};
QORIN_TEST_DISK("MDImportApiTest.*", 3 * SERVICE_DRIVE_BYTES);

TEST_F(MDImportApiTest, AnArrayBecomesAForeignGroupAndIsAssembledOnlyWhenBound) {
    bring_online();
    // Skips the events logged while coming online, so the list checked below holds the import's
    // alone.
    created_events();
    ASSERT_TRUE(import_v2(MD_UUID, false).ok());
    auto md = expect_group(true);
    ASSERT_TRUE(md);
    // The order matters too: both drives are announced before the group that uses them.
    EXPECT_EQ(created_events(), (std::vector<std::pair<uint64_t, std::string>>{
                                    {TQ_RAID_PD_CREATED, "34(" + nqn(0) + ")"},
                                    {TQ_RAID_PD_CREATED, "35(" + nqn(1) + ")"},
                                    {TQ_RAID_DG_CREATED, "9"}}));
    for (const auto& call : mdadm().calls()) EXPECT_NE(call.at(0), "--assemble");
    // The loop checks only the calls that match, so without this flag a run with no update at all
    // would pass.
    bool written = false;
    for (const auto& call : pcs().calls()) {
        if (call.size() != 5 || call[0] != "resource" || call[1] != "update") continue;
        // The fifth argument maps the array's uuid to its members' NQNs, not to their device
        // names.
        EXPECT_EQ(call[4], "md_dgs={\"" + MD_UUID + "\":[\"" + nqn(0) + "\",\"" + nqn(1) + "\"]}");
        written = true;
    }
    EXPECT_TRUE(written);
    EXPECT_FALSE(config->changed) << "the commit on release writes the new records";

    // Bound, the group is taken out of the foreign state and its array assembled.
    ASSERT_TRUE(import_v2(MD_UUID, true).ok());
    expect_group(false);
    EXPECT_TRUE(called(mdadm(), {"--assemble", "--scan", "--uuid=" + MD_UUID}));
}

// A second import of the same array replaces the group: fresh uuids on the lowest free ids, the old
// objects gone, no created events. A failing key-value store only warns.
TEST_F(MDImportApiTest, AReimportRebuildsTheGroupWithFreshUuidsAndNoEvents) {
    bring_online();
    ASSERT_TRUE(import_v2(MD_UUID, true).ok());
    const auto old = expect_group(false);
    ASSERT_TRUE(old);
    // A copy, because destroying the group empties its own list. Holding the old drives also keeps
    // their memory in use, so a new drive can't have the same address and the pointer comparisons
    // below mean something.
    const std::vector<std::shared_ptr<QorinPhysicalDrive>> old_drives = old->pds;
    created_events();

    // Every pcs resource command fails from here on, yet the import must still answer OK and build
    // the group.
    pcs().answer("resource", "", 1);
    log.clear();
    ASSERT_TRUE(import_v2(MD_UUID, false).ok());
    EXPECT_TRUE(logged(spdlog::level::warn, "Failed to update MD slaves to pcs config"));
    const auto fresh = expect_group(true);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->uuid, old->uuid);
    EXPECT_TRUE(old->pds.empty()) << "the old group was destroyed";
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(fresh->pds.at(i), old_drives.at(i));
        EXPECT_NE(fresh->pds.at(i)->uuid, old_drives.at(i)->uuid);
        // They were bound before, so the flag can only have been set by the replacement.
        EXPECT_TRUE(old_drives.at(i)->flags & qrapi::PDF_FOREIGN) << "the old member was made foreign";
    }
    EXPECT_TRUE(created_events().empty());
}

// Each refusal answers its status and leaves nothing of the request behind; once the fault is gone,
// the same request builds the whole group.
TEST_F(MDImportApiTest, RefusalsLeaveNothingBehindAndARetryBuildsTheGroup) {
    bring_online();
    // Declared outside the cases so that the replaced factory outlives the fault function and
    // stays in force during the import, until reset puts the original back.
    std::optional<ScopedDriveKind> no_second_drive;
    struct Case {
        const char* name;
        std::function<void()> fault;
        grpc::StatusCode code;
        std::string message;
    };
    // The cases go from the first check to the last, so later ones fail with more of the import
    // already done. The messages are compared word for word, both in the status and in the log.
    const std::vector<Case> cases = {
        {"not initialised", [&] { service->initialized = false; }, grpc::UNAVAILABLE, "Service not activated"},
        {"scan fails", [&] { scan({}, 1); }, grpc::FAILED_PRECONDITION, "Failed to sacn md drives on host."},
        {"uuid not on the host", [&] { scan({{OTHER_UUID, {"/dev/nvme2n1"}}}); }, grpc::FAILED_PRECONDITION,
         "The UUID of MD is not found on the host."},
        {"no member listed", [&] { scan({{MD_UUID, {}}}); }, grpc::FAILED_PRECONDITION,
         "The number of PD under MD is not valid."},
        {"unresolvable member", [&] { scan({{MD_UUID, {"/dev/nvme0n1", "/dev/nvme9n1"}}}); }, grpc::INTERNAL,
         "Failed to get info from device path: /dev/nvme9n1"},
        {"SATA member", [&] { scan({{MD_UUID, {"/dev/nvme0n1", "/dev/sdc"}}}); }, grpc::FAILED_PRECONDITION,
         "not supported type"},
        {"second drive not built",
         [&] {
             // The original factory is copied before the replacement is installed, so the call
             // below reaches the original and not itself. Only id 35 is refused: drive 34 already
             // exists when the import fails and has to be taken back.
             no_second_drive.emplace(qrapi::PDT_MD_NVME_PCI,
                                     [saved = QorinPhysicalDrive::kinds().at(qrapi::PDT_MD_NVME_PCI)](
                                         std::shared_ptr<QorinHandle> h, const qrapi::PhysicalDriveConfig& c) {
                                         return c.pd_id() == 35 ? nullptr : saved(std::move(h), c);
                                     });
         },
         grpc::INTERNAL, "Failed creating MD PD"},
        {"unreadable superblock", [&] { superblock("/dev/nvme0n1", 1); }, grpc::FAILED_PRECONDITION,
         "could not get metadata from the slaves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        log.clear();
        // Discards earlier events, so the empty list expected after the refusal speaks for this
        // import only.
        created_events();
        expect_status(import_v2(MD_UUID, false), c.code, c.message);
        EXPECT_TRUE(logged(spdlog::level::err, "MDDriveImportV2: " + c.message));
        expect_nothing_left();
        EXPECT_TRUE(created_events().empty());

        // Puts back everything any of the cases may have changed, whichever one ran, so a new kind
        // of fault needs its repair added here.
        service->initialized = true;
        scan({{MD_UUID, {"/dev/nvme0n1", "/dev/nvme1n1"}}});
        superblock("/dev/nvme0n1");
        no_second_drive.reset();
        ASSERT_TRUE(import_v2(MD_UUID, false).ok());
        expect_group(true);
        // Two drives and one group. The earlier refusal must not have used up an announcement.
        EXPECT_EQ(created_events().size(), 3u);

        // Back to a machine without the group for the next case.
        qrapi::DriveGroupDeleteRequest del;
        // The checks expect the ids 9, 34 and 35 on each round, so they must be free again before
        // the next case.
        del.add_dg_ids(9);
        qrapi::DriveGroupDeleteReply del_rep;
        ASSERT_TRUE(call(&Stub::DriveGroupDelete, del, &del_rep).ok());
        // A group that couldn't be deleted is reported in the reply, even when the call itself
        // answers OK.
        ASSERT_EQ(del_rep.failed_dgs_size(), 0);
        expect_nothing_left();
    }
}

// A vanished array costs no group, and an array whose every device is a drive already builds none.
TEST_F(MDImportApiTest, AnExistingGroupSurvivesARefusedReimport) {
    bring_online();
    ASSERT_TRUE(import_v2(MD_UUID, false).ok());
    // The same two devices now belong to another uuid, so MD_UUID is gone from the host. The
    // import must find this out before it destroys the group it would replace.
    scan({{OTHER_UUID, {"/dev/nvme0n1", "/dev/nvme1n1"}}});
    expect_status(import_v2(MD_UUID, false), grpc::FAILED_PRECONDITION, "The UUID of MD is not found on the host.");
    expect_group(true);
    // This uuid is on the host, but both its devices are already drives of group 9. None is left
    // to build from, hence the complaint about the number of drives.
    expect_status(import_v2(OTHER_UUID, false), grpc::FAILED_PRECONDITION, "The number of PD under MD is not valid.");
    expect_group(true);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(config->stored().pd_map_v3().size(), 2u);
    EXPECT_EQ(config->stored().dg_map().size(), 1u);
}

TEST_F(MDImportApiTest, BootImportRefusalsPassThroughAndHostilePathsReachNoCommand) {
    // Sent before initialize, so this refusal is about the service and the paths aren't looked at.
    expect_status(import_boot("/dev/sda", "/dev/sdb"), grpc::UNAVAILABLE, "Service not activated");
    EXPECT_TRUE(logged(spdlog::level::err, "MDDriveImport: Service not activated"));
    ASSERT_EQ(initialize(), 0);

    // 7 + 4096 = 4103 characters, more than Linux's usual path limit of 4096.
    const std::string long_path = "/dev/sd" + std::string(4096, 'a');
    // The first two would start a second command if they ever reached a shell, and the third
    // climbs out of /dev.
    const std::vector<std::string> hostile = {"/dev/sda;reboot", "/dev/$(touch x)", "/dev/../etc/passwd", long_path};
    struct Case {
        std::string path1, path2;
        grpc::StatusCode code;
        std::string message;
    };
    std::vector<Case> cases = {
        {"/tmp/x", "/dev/sdb", grpc::NOT_FOUND, "Import MD Failed:: device path /tmp/x not found."},
        {"/dev/sda", "/tmp/x", grpc::NOT_FOUND, "Import MD Failed: device path /tmp/x not found."},
        {"/dev/sda", "/dev/sda", grpc::FAILED_PRECONDITION, "Import MD Failed: cannot import the same drive"},
    };
    for (const std::string& path : hostile) {
        // Each path is tried in both positions, because a check on just the first argument would
        // pass half of the cases.
        cases.push_back({path, "/dev/sdb", grpc::FAILED_PRECONDITION, "Import MD Failed: parse device path " + path + " failed"});
        cases.push_back({"/dev/sda", path, grpc::FAILED_PRECONDITION, "Import MD Failed: parse device path " + path + " failed"});
    }
    for (const Case& c : cases) {
        // Cuts the paths so that the very long one doesn't fill the failure output.
        SCOPED_TRACE(c.path1.substr(0, 40) + " " + c.path2.substr(0, 40));
        log.clear();
        expect_status(import_boot(c.path1, c.path2), c.code, c.message);
        EXPECT_TRUE(logged(spdlog::level::err, c.message));
    }
    EXPECT_TRUE(fakes->reboot.calls().empty());
    EXPECT_TRUE(fakes->touch.calls().empty());
    // Beyond the two recorders staying unused, no other command may have been given a piece of
    // these paths. The long path is searched by its first 64 characters, so a shortened form of it
    // would be found too.
    for (const FixtureFakeCommand* command : {&mdadm(), &pcs(), &fakes->sfdisk, &fakes->tar, &fakes->mount, &fakes->umount})
        for (const auto& call : command->calls())
            for (const std::string& arg : call)
                for (const std::string& text : {std::string("reboot"), std::string("touch"), std::string("passwd"),
                                                std::string("/tmp/x"), long_path.substr(0, 64)})
                    EXPECT_EQ(arg.find(text), std::string::npos) << arg;
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_TRUE(service->md_drive->pd_map.empty());
}

// The import's commands run while another holder keeps the service mutex; only its records wait for
// it, and the release commits them.
TEST_F(MDImportApiTest, TheBootImportRunsItsCommandsOutsideTheServiceMutex) {
    boot_disks();
    ASSERT_EQ(initialize(), 0);
    // The dump of each disk's partition table serves as the sign that the commands have run.
    const std::vector<std::vector<std::string>> last_steps = {{"--dump", machine.root + "/dev/sda"},
                                                              {"--dump", machine.root + "/dev/sdb"}};
    // This thread plays the other holder of the mutex, so the import has to run on a second
    // thread.
    std::unique_lock<std::mutex> held(service->state_lock.plain());
    // The disks are given in reverse, sdb first; the ids checked below still put sda at 32 and sdb
    // at 33.
    auto result = std::async(std::launch::async, [&] { return import_boot("/dev/sdb", "/dev/sda"); });
    const auto guard = std::chrono::steady_clock::now() + CALL_GUARD;
    // Polls until both dumps were recorded or the time limit is reached, so an import that waits
    // for the mutex too early fails the test instead of hanging this loop.
    while (!(called(fakes->sfdisk, last_steps[0]) && called(fakes->sfdisk, last_steps[1])) &&
           std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(called(fakes->sfdisk, last_steps[1])) << "the commands ran while the mutex was held";
    // Reading the map is allowed here because this thread still holds the mutex. The commands are
    // done but no record has been made.
    EXPECT_TRUE(service->md_drive->pd_map.empty());
    // Must come before the result is fetched: the import is waiting for this mutex to write its
    // records.
    held.unlock();
    ASSERT_TRUE(result.get().ok());

    qrapi::PhysicalDriveListRequest pd_req;
    pd_req.set_all(true);
    qrapi::PhysicalDriveListReply pd_rep;
    ASSERT_TRUE(call(&Stub::PhysicalDriveList, pd_req, &pd_rep).ok());
    std::map<int32_t, std::string> drives;
    for (const auto& pd : pd_rep.physical_drives()) drives[pd.pd_id()] = pd.guid();
    // The whole map is compared, so this also shows that none of the machine's three NVMe drives
    // is listed.
    EXPECT_EQ(drives, (std::map<int32_t, std::string>{{32, "naa.5000c500a1b2c3d4"}, {33, "naa.5000c500a1b2c3d5"}}));
    qrapi::DriveGroupListRequest dg_req;
    dg_req.set_all(true);
    qrapi::DriveGroupListReply dg_rep;
    ASSERT_TRUE(call(&Stub::DriveGroupList, dg_req, &dg_rep).ok());
    ASSERT_EQ(dg_rep.drive_groups_size(), 1);
    EXPECT_EQ(dg_rep.drive_groups(0).dg_id(), 8);
    // The asynchronous API's snapshot carries the mirror's group and members too.
    auto async_stub = qrapi::QorinAsyncAPI::NewStub(channel);
    auto context = guarded_context();
    qrapi::ManagedResourcesInfo snapshot;
    ASSERT_TRUE(async_stub->ManagedResources(context.get(), qrapi::Void(), &snapshot).ok());
    std::map<int32_t, int32_t> snapshot_pds;
    for (const auto& pd : snapshot.pds()) snapshot_pds[pd.pd_id()] = pd.dg_id();
    // Both members must point to group 8, the same ids that the public lists gave.
    EXPECT_EQ(snapshot_pds, (std::map<int32_t, int32_t>{{32, 8}, {33, 8}}));
    ASSERT_EQ(snapshot.dgs_size(), 1);
    EXPECT_EQ(snapshot.dgs(0).dg_id(), 8);

    // Taken only after the last call to the server, since a handler may need the mutex.
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    // Looks in the stored configuration and not in the live object: the mirror's VD 0 must carry
    // the uuid of the installer's array.
    EXPECT_EQ(config->stored().mdconfig().dg_map().at(8).vds().at(0).md_uuid(), BOOT_UUID);
    EXPECT_FALSE(config->changed) << "the records were committed on the lock's release";
}

}  // namespace
