/*
 * Checks the functions that drive mdadm, with a fake command that records its argument lists and
 * plays back a chosen output and exit code. Arguments are checked before anything runs, and a
 * refusal gives -22 with no recorded call. Once a command has run, its failure comes back as a
 * wait status, the exit code shifted left by eight bits, so exit 1 reads as 256. Stopping an array
 * first needs its number from sysfs, while the examine and scan functions parse what mdadm prints.
 */
#include "common/storage/md_control.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::string UUID_COLON = "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9";

// A machine root with a fake mdadm first on PATH.
struct MdadmFixture {
    // Must stay declared before the fake command, whose directory is taken from this root; members
    // are built in order of declaration.
    FixtureMachineRoot root;
    FixtureFakeCommand mdadm{root.path("/fakebin"), "mdadm"};

    // Device paths reach mdadm with the machine root in front, so expected arguments are built
    // through this.
    std::string dev(const std::string& rel) const { return root.path(rel); }
    // The UUID file is all that the lookup behind the stop function needs.
    void array(const std::string& number, const std::string& uuid) const {
        root.write("/sys/devices/virtual/block/md" + number + "/md/uuid", uuid + "\n");
    }
};

TEST(MdControl, AddAndRemoveMembers) {
    MdadmFixture f;
    EXPECT_EQ(qorin_os_add_md_slave("127", "/dev/nvme0n1p2"), 0);
    EXPECT_EQ(qorin_os_remove_md_slave("127", "/dev/disk/by-id/nvme-X_1:2"), 0);
    // Removing a member takes two commands in this order: first it leaves the array, then its
    // superblock is wiped, so that it is no longer recognised as a member.
    EXPECT_EQ(f.mdadm.calls(), (Calls{{"--add", f.dev("/dev/md127"), f.dev("/dev/nvme0n1p2")},
                                      {"--remove", f.dev("/dev/md127"), f.dev("/dev/disk/by-id/nvme-X_1:2")},
                                      {"--zero-superblock", f.dev("/dev/disk/by-id/nvme-X_1:2")}}));
}

TEST(MdControl, RemoveWipesEvenWhenTheRemovalFailedAndReportsEither) {
    struct Case {
        int remove_exit;
        int wipe_exit;
    };
    // A new fixture for each case keeps the call count at two. The two statuses are joined with a
    // bitwise or, so exits 1 and 2 give 256 | 512 = 768; the result shows that something failed
    // but not always which step.
    for (const Case c : {Case{1, 0}, Case{0, 2}, Case{1, 2}}) {
        MdadmFixture f;
        f.mdadm.answer("--remove", "", c.remove_exit);
        f.mdadm.answer("--zero-superblock", "", c.wipe_exit);
        EXPECT_EQ(qorin_os_remove_md_slave("1", "/dev/sdb"), (c.remove_exit << 8) | (c.wipe_exit << 8));
        EXPECT_EQ(f.mdadm.calls().size(), 2u);
    }
}

TEST(MdControl, RefusesArgumentsThatAreNotANumberAUuidOrASafeDevicePath) {
    MdadmFixture f;
    LogCapture cap;
    // Each pair has one bad half, so a refusal can be traced to it. The number must be digits
    // alone, and the path must pass the same rules as a safe device path: below /dev, no empty or
    // ".." component, no blanks or shell characters.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"127 --force", "/dev/sdb"}, {"", "/dev/sdb"},       {"md127", "/dev/sdb"},
        {"127", "/dev/sdb --force"}, {"127", "/tmp/sdb"},    {"127", "/dev/../etc/passwd"},
        {"127", "/dev/sdb;reboot"},  {"127", "sdb"},         {"127", "/dev/"},
        {"127", "/dev//sdb"},        {"127", "/dev/sd\nb"},  {"127", "/dev/$(x)"},
    };
    for (const auto& [number, dev] : bad) {
        EXPECT_EQ(qorin_os_add_md_slave(number, dev), -22) << number << " " << dev;
        EXPECT_EQ(qorin_os_remove_md_slave(number, dev), -22) << number << " " << dev;
    }
    qorin_os_md_metadata_info meta;
    EXPECT_EQ(qorin_os_get_md_metadata_info("/dev/sda; rm -rf /", meta), -22);
    // In turn: a group missing, the dashed form that sysfs uses, a last digit that is not hex, an
    // extra option after a good UUID, and an empty text.
    for (const std::string& uuid : std::vector<std::string>{"0a1b2c3d:4e5f6071:8293a4b5", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                                   "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8fg", UUID_COLON + " --run", ""})
        EXPECT_EQ(qorin_os_assemble_md_drive(uuid), -22) << uuid;
    EXPECT_EQ(f.mdadm.calls(), Calls{});
    // The line feed in the path is logged as a backslash and an n, so the message stays on one
    // line.
    EXPECT_TRUE(cap.contains("qorin_os_add_md_slave: invalid device path \"/dev/sd\\nb\""));
}

TEST(MdControl, AssembleByUuid) {
    MdadmFixture f;
    EXPECT_EQ(qorin_os_assemble_md_drive(UUID_COLON), 0);
    f.mdadm.answer("--assemble", "", 2);
    LogCapture cap;
    // Capital hex digits are accepted here, unlike in the sysfs lookup, because the UUID is only
    // checked for its form and handed on. Exit 2 comes back as 512.
    EXPECT_EQ(qorin_os_assemble_md_drive("0A1B2C3D:4E5F6071:8293A4B5:C6D7E8F9"), 2 << 8);
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines().back(), (CapturedLine{spdlog::level::debug, "qorin_os_assemble_md_drive failed"}));
    EXPECT_EQ(f.mdadm.calls()[0], (std::vector<std::string>{"--assemble", "--scan", "--uuid=" + UUID_COLON}));
}

TEST(MdControl, StopRunsRemoveOnlyAfterASuccessfulStop) {
    {
        MdadmFixture f;
        LogCapture cap;
        // No array carries this UUID, so the number lookup fails with -2 and mdadm is not started.
        EXPECT_EQ(qorin_os_stop_md_drive(UUID_COLON), -2);
        EXPECT_TRUE(cap.contains("could not get MD device name from uuid, -2"));
        EXPECT_EQ(f.mdadm.calls(), Calls{});
    }
    {
        MdadmFixture f;
        f.array("127", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
        EXPECT_EQ(qorin_os_stop_md_drive(UUID_COLON), 0);
        // Here --remove names the array device itself with no member after it, unlike the call
        // that takes a member out.
        EXPECT_EQ(f.mdadm.calls(), (Calls{{"--stop", f.dev("/dev/md127")}, {"--remove", f.dev("/dev/md127")}}));
    }
    for (const char* failing : {"--stop", "--remove"}) {
        MdadmFixture f;
        f.array("127", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
        f.mdadm.answer(failing, "", 1);
        LogCapture cap;
        EXPECT_EQ(qorin_os_stop_md_drive(UUID_COLON), 1 << 8) << failing;
        EXPECT_TRUE(cap.contains("qorin_os_stop_md_drive failed"));
        // A failed stop ends the work after one call, since the array is still running. A failed
        // remove is found only after the stop, so two calls are recorded.
        EXPECT_EQ(f.mdadm.calls().size(), std::string(failing) == "--stop" ? 1u : 2u) << failing;
    }
}

// Without mdadm installed every command fails; an existing array is never reported as absent (-2).
TEST(MdControl, MissingMdadmIsAFailureNotAMissingArray) {
    MdadmFixture f;
    f.array("127", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // The directory does not exist, so no mdadm is found. The 127 in the results below is the
    // shell's status for a command not found and has nothing to do with the array number.
    setenv("PATH", f.dev("/nobin").c_str(), 1);  // the fixture puts PATH back
    qorin_os_md_metadata_info meta;
    std::map<std::string, std::vector<std::string>> arrays;
    EXPECT_EQ(qorin_os_stop_md_drive(UUID_COLON), 127 << 8);
    EXPECT_EQ(qorin_os_assemble_md_drive(UUID_COLON), 127 << 8);
    EXPECT_EQ(qorin_os_get_md_metadata_info("/dev/sdb1", meta), 127 << 8);
    EXPECT_EQ(qorin_os_scan_mds(arrays), 127 << 8);
    EXPECT_TRUE(arrays.empty());
}

// The layout of mdadm --examine for a version-1 superblock.
const char* EXAMINE_OUTPUT = R"(/dev/sdb1:
          Magic : a92b4efc
        Version : 1.2
    Feature Map : 0x0
     Array UUID : 3aaa0122:29827cfa:5331ad66:ca767371
           Name : host:0  (local to host host)
  Creation Time : Mon Jan  8 10:00:00 2024
     Raid Level : raid1
   Raid Devices : 2

 Avail Dev Size : 1046528 sectors (511.00 MiB 535.82 MB)
     Array Size : 512 KiB (0.50 MiB 0.52 MB)
    Data Offset : 2048 sectors
    Device UUID : 11111111:22222222:33333333:44444444
    Array State : AA ('A' == active, '.' == missing, 'R' == replacing)
)";

// Several lines look alike, and the right one must be picked: the UUID comes from "Array UUID" and
// not "Device UUID", and the size is the 512 of "Array Size" in KiB, not the sector count of
// "Avail Dev Size".
TEST(MdControl, ExamineFillsTheFiveFields) {
    MdadmFixture f;
    f.mdadm.answer("--examine", EXAMINE_OUTPUT);
    qorin_os_md_metadata_info meta;
    EXPECT_EQ(qorin_os_get_md_metadata_info("/dev/sdb1", meta), 0);
    EXPECT_EQ(f.mdadm.calls(), (Calls{{"--examine", f.dev("/dev/sdb1")}}));
    EXPECT_EQ(meta.version, "1.2");
    EXPECT_EQ(meta.uuid, "3aaa0122:29827cfa:5331ad66:ca767371");
    EXPECT_EQ(meta.level, "raid1");
    EXPECT_EQ(meta.raid_devices, 2);
    EXPECT_EQ(meta.size, 512u);
}

TEST(MdControl, ExamineKeepsFieldsWithoutALineAndIsUntouchedOnFailure) {
    MdadmFixture f;
    // Every field gets a value of its own, so a field that is cleared or overwritten by mistake
    // shows up.
    qorin_os_md_metadata_info before;
    before.uuid = "u";
    before.size = 5;
    before.level = "l";
    before.version = "v";
    before.raid_devices = 9;

    f.mdadm.answer("--examine", "     Raid Level : raid5\n   Raid Devices : 99999999999\n   Raid Devices : x\nnoise\n");
    qorin_os_md_metadata_info meta = before;
    EXPECT_EQ(qorin_os_get_md_metadata_info("/dev/sdb1", meta), 0);
    EXPECT_EQ(meta.level, "raid5");
    EXPECT_EQ(meta.raid_devices, 9) << "a count beyond 32 bits is not taken";
    EXPECT_EQ(meta.uuid, "u");
    EXPECT_EQ(meta.size, 5u);

    // The output is complete this time, but the exit code is 1, so none of it is taken and the
    // version stays "v".
    f.mdadm.answer("--examine", EXAMINE_OUTPUT, 1);
    meta = before;
    LogCapture cap;
    EXPECT_EQ(qorin_os_get_md_metadata_info("/dev/sdb1", meta), 1 << 8);
    EXPECT_EQ(meta.version, "v");
    EXPECT_TRUE(cap.contains("qorin_os_get_md_metadata_info failed"));
}

TEST(MdControl, ScanFilesMembersUnderTheirArrays) {
    MdadmFixture f;
    // A devices line belongs to the last ARRAY line before it, keyed by that line's UUID. The
    // first one has no ARRAY line yet and is filed under the empty key.
    f.mdadm.answer("--examine",
                   "   devices=/dev/sdz\n"
                   "ARRAY /dev/md/0  level=raid1 metadata=1.2 num-devices=2 UUID=3aaa0122:29827cfa:5331ad66:ca767371 "
                   "name=host:0\n"
                   "   devices=/dev/sdc1,/dev/sdb1\n"
                   "ARRAY /dev/md/1  level=raid1 metadata=1.2 num-devices=2 UUID=0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9\n"
                   "   devices=/dev/nvme1n1p2,,/dev/nvme0n1p2,\n"
                   "garbage line\n");
    std::map<std::string, std::vector<std::string>> arrays = {{"keep", {"/dev/x"}}};
    LogCapture cap;
    EXPECT_EQ(qorin_os_scan_mds(arrays), 0);
    EXPECT_EQ(f.mdadm.calls(), (Calls{{"--examine", "--scan", "--verbose"}}));
    // Earlier entries of the map stay, members keep the order of the output (sdc1 before sdb1),
    // and the empty pieces left by doubled or trailing commas are dropped. The unknown line is
    // logged without failing the scan.
    EXPECT_EQ(arrays, (std::map<std::string, std::vector<std::string>>{
                          {"keep", {"/dev/x"}},
                          {"", {"/dev/sdz"}},
                          {"3aaa0122:29827cfa:5331ad66:ca767371", {"/dev/sdc1", "/dev/sdb1"}},
                          {UUID_COLON, {"/dev/nvme1n1p2", "/dev/nvme0n1p2"}}}));
    EXPECT_TRUE(cap.contains("qorin_os_scan_mds not recognized line: garbage line"));

    f.mdadm.answer("--examine", "", 1);
    cap.clear();
    EXPECT_EQ(qorin_os_scan_mds(arrays), 1 << 8);
    EXPECT_TRUE(cap.contains("qorin_os_scan_mds with cmd mdadm --examine --scan --verbose failed"));
}

}  // namespace
