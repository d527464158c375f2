/*
 * Checks the steps that work on single drives and partitions: reading sfdisk's table, matching its
 * entries with mdadm's superblock reports, finding the EFI partition, and looking up mounts and
 * array slots. It also covers the commands that unmount a device, wipe its metadata and dump its
 * table. Fake commands supply the output, and their recorded calls show what was run and, where it
 * matters, that nothing was run. An answer stays in force until it is replaced, so tests that loop
 * over cases reset theirs.
 */
#include "tests/server/md/md_import_fixture.h"

#include <functional>

namespace {

using namespace md_test;
using Calls = std::vector<std::vector<std::string>>;

// Adds nothing to its base; it gives these tests a suite of their own and a type for the case
// table's functions to take.
class MDPartitionTest : public MDImportTest {};

// Each case is one drive's table and superblocks with the results expected from three readers. In
// part_map the number 0 stands for the drive as a whole.
struct MapCase {
    const char* name;
    std::function<void(MDPartitionTest&)> setup;
    std::map<std::string, uint32_t> part_map;  // uuid -> partition number
    std::string efi_node;                      // get_EFI_Partition's output
    int efi_number;                            // find_EFI_partition's number (-1: none, result -1)
    std::string efi_uuid;
};

TEST_F(MDPartitionTest, ArraysAndEFIPartitionsOfOneDrive) {
    const std::string nvme = "/dev/nvme0n1";
    const std::vector<MapCase> cases = {
        {"whole drive is the member",
         [&](MDPartitionTest& t) {
             // Partition 2 has a superblock as well, but once the drive itself is a member its
             // partitions are left out, so UUID1 must not appear.
             t.set_table(nvme, {{nvme + "p1", EFI_TYPE, "E1"}, {nvme + "p2"}});
             t.set_superblock(nvme, UUID0);
             t.set_superblock(nvme + "p2", UUID1);
         },
         {{UUID0, 0}}, nvme + "p1", 1, "E1"},
        {"partition 2 without superblock is skipped, the others keep their positions",
         [&](MDPartitionTest& t) {
             // Skipping partition 2 must not shift the count: UUID1 stays at 3. Partition 3 also
             // shows that an entry of EFI type can be an array member at the same time.
             t.set_table(nvme, {{nvme + "p1"}, {nvme + "p2"}, {nvme + "p3", EFI_TYPE, "E3"}});
             t.set_superblock(nvme + "p1", UUID0);
             t.set_superblock(nvme + "p3", UUID1);
         },
         {{UUID0, 1}, {UUID1, 3}}, nvme + "p3", 3, "E3"},
        {"numbered by position, not by the node's name",
         [&](MDPartitionTest& t) {
             // The second entry is called p7, yet the superblock is looked for on p2, because the
             // number is the entry's position in the list.
             t.set_table(nvme, {{nvme + "p5"}, {nvme + "p7"}});
             t.set_superblock(nvme + "p2", UUID1);
         },
         {{UUID1, 2}}, "", -1, ""},
        {"two EFI partitions: the first wins",
         [&](MDPartitionTest& t) {
             t.set_table(nvme, {{nvme + "p1"}, {nvme + "p2", EFI_TYPE, "E2"}, {nvme + "p3", EFI_TYPE, "E3"}});
         },
         {}, nvme + "p2", 2, "E2"},
        {"type GUID in lower case is no EFI partition",
         [&](MDPartitionTest& t) { t.set_table(nvme, {{nvme + "p1", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"}}); },
         {}, "", -1, ""},
        {"MBR table without firstlba lists no partitions",
         [&](MDPartitionTest& t) {
             // The missing firstlba ends the reading before the partition list, so the superblock
             // set on p1 goes unnoticed. The table still counts as read: get_EFI_Partition returns
             // 0 with an empty node.
             t.set_sfdisk_output(nvme, R"({"partitiontable":{"label":"dos","id":"0x1","device":"/dev/nvme0n1",
                 "unit":"sectors","partitions":[{"node":"/dev/nvme0n1p1","start":2048,"size":100,"type":"ef"}]}})");
             t.set_superblock(nvme + "p1", UUID0);
         },
         {}, "", -1, ""},
        {"superblock report without MD_EVENTS",
         [&](MDPartitionTest& t) {
             // The report has a level and a uuid but no event count, and is then treated as if
             // there were no superblock.
             t.set_table(nvme, {{nvme + "p1"}});
             t.mdadm.answer_call({"--examine", "--export", t.root.path(nvme + "p1")},
                                 "MD_LEVEL=raid1\nMD_UUID=" + UUID0 + "\n");
         },
         {}, "", -1, ""},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case puts a superblock on the drive itself, which would hide the partitions in
        // later ones. This must run before the setup, or it would undo that case's own answer.
        mdadm.answer_call({"--examine", "--export", root.path(nvme)}, "", 1);
        c.setup(*this);
        EXPECT_EQ(md->dump_md_part_map(nvme, MD_DEV_NVME), c.part_map);
        std::string node;
        // Having no EFI partition is not an error here: the result is 0 and the node is empty.
        // find_EFI_partition reports the same situation as -1.
        EXPECT_EQ(md->get_EFI_Partition(nvme, node), 0);
        EXPECT_EQ(node, c.efi_node);
        // Old values that have to be overwritten even when nothing is found, with -1 and an empty
        // uuid.
        int number = 7;
        std::string uuid = "old";
        EXPECT_EQ(md->find_EFI_partition(nvme, number, uuid), c.efi_number < 0 ? -1 : 0);
        EXPECT_EQ(number, c.efi_number);
        EXPECT_EQ(uuid, c.efi_uuid);
        // Clears the partition answers for the next case; the tables that set superblocks use no
        // more than p1 to p3.
        for (int i = 1; i <= 3; ++i) mdadm.answer_call({"--examine", "--export", root.path(nvme + "p" + std::to_string(i))}, "", 1);
    }
}

TEST_F(MDPartitionTest, SuperblockOfOneDevice) {
    set_superblock("/dev/sda2", UUID0, "raid1");
    // The partition number is joined to the drive's path, so sda and 2 become /dev/sda2, both in
    // the command and in devpath.
    const MDDrive found = md->get_md_drive_info("/dev/sda", MD_DEV_SD, 2);
    EXPECT_EQ(found.level, "raid1");
    EXPECT_EQ(found.uuid, UUID0);
    EXPECT_EQ(found.events, 42u);
    EXPECT_EQ(found.partno, 2);
    EXPECT_EQ(found.devpath, "/dev/sda2");
    EXPECT_EQ(calls_of(mdadm).back(), (std::vector<std::string>{"--examine", "--export", "/dev/sda2"}));

    // Partition 0 asks about the drive itself. No answer was set for sdb, so the fixture's general
    // one applies, exit status 1, and devpath stays empty.
    const MDDrive none = md->get_md_drive_info("/dev/sdb", MD_DEV_SD, 0);
    EXPECT_EQ(none.uuid, "");
    EXPECT_EQ(none.devpath, "");
    EXPECT_TRUE(logged(spdlog::level::err, "Get MD drive info failed: cmd=mdadm --examine --export /dev/sdb"));

    const size_t before = mdadm.calls().size();
    // The kind decides how drive and number are joined, so with an unknown kind no command can be
    // built and none is run. The partition number is still filled in.
    const MDDrive unknown = md->get_md_drive_info("/dev/sda", MD_DEV_NONE, 1);
    EXPECT_EQ(unknown.partno, 1);
    EXPECT_EQ(unknown.uuid, "");
    EXPECT_EQ(mdadm.calls().size(), before);
    EXPECT_TRUE(logged(spdlog::level::err, "get_md_drive_info unknow device type: 0"));
}

TEST_F(MDPartitionTest, OutputThatIsNoPartitionTableFailsTheRead) {
    // Plain text, JSON that is not an object, an object without a partition table, and a command
    // that fails without output: all four must end in -1 with no partitions.
    const std::vector<std::pair<std::string, int>> outputs = {
        {"Disk /dev/sda: 1 GiB\n", 0}, {"[1, 2]", 0}, {R"({"other": {}})", 0}, {"", 1}};
    for (const auto& [text, status] : outputs) {
        SCOPED_TRACE(text);
        log.clear();
        set_sfdisk_output("/dev/sda", text, status);
        PartitionTableWrapper wrapper;
        EXPECT_EQ(md->get_partition_table("/dev/sda", &wrapper), -1);
        EXPECT_TRUE(wrapper.table.partitions.empty());
        bool reported = false;
        // Just the start of the message is compared, since the rest differs from case to case.
        for (const std::string& line : log.texts()) reported |= line.rfind("Get partition table failed: ", 0) == 0;
        EXPECT_TRUE(reported);
        std::string node;
        EXPECT_EQ(md->get_EFI_Partition("/dev/sda", node), -1);
        EXPECT_TRUE(md->get_md_partition_map("/dev/sda", MD_DEV_SD).empty());
    }
    // The log is cleared on every pass, so this line comes from the last case, where exit status 1
    // shows as 256.
    EXPECT_TRUE(logged(spdlog::level::err, "Get partition table failed: sfdisk -J /dev/sda, rc = 256"));
}

TEST_F(MDPartitionTest, AMalformedPartitionKeepsWhatWasRead) {
    // The first partition's type is a number where text is expected. That costs the entry its
    // type, but its node and size remain, and the second partition and lastlba are still read. The
    // call returns 0, so the logged error is the trace of what was lost.
    set_sfdisk_output("/dev/sda", R"({"partitiontable":{"label":"gpt","id":"X","device":"/dev/sda","unit":"sectors",
        "firstlba":34,"lastlba":99,"partitions":[{"node":"/dev/sda1","start":34,"size":10,"type":5,"uuid":"U"},
        {"node":"/dev/sda2","start":44,"size":10,"type":"T","uuid":"V"}]}})");
    PartitionTableWrapper wrapper;
    ASSERT_EQ(md->get_partition_table("/dev/sda", &wrapper), 0);
    ASSERT_EQ(wrapper.table.partitions.size(), 2u);
    EXPECT_EQ(wrapper.table.partitions[0].node, "/dev/sda1");
    EXPECT_EQ(wrapper.table.partitions[0].size, 10u);
    EXPECT_EQ(wrapper.table.partitions[0].type, "");
    EXPECT_EQ(wrapper.table.partitions[1].type, "T");
    EXPECT_EQ(wrapper.table.lastlba, 99u);
    bool reported = false;
    for (const CapturedLine& line : log.lines())
        reported |= line.level == spdlog::level::err && line.text.rfind("Parse Json failed: ", 0) == 0;
    EXPECT_TRUE(reported);
}

TEST_F(MDPartitionTest, AnEFINodeOutsideTheDriveIsRefused) {
    // The node has to be the drive's own path followed by a partition number. sdb1 lies on another
    // drive, and p01 below has a leading zero; both give -22.
    set_table("/dev/sda", {{"/dev/sdb1", EFI_TYPE}});
    std::string node;
    EXPECT_EQ(md->get_EFI_Partition("/dev/sda", node), -22);
    EXPECT_EQ(node, "");
    set_table("/dev/nvme0n1", {{"/dev/nvme0n1p01", EFI_TYPE}});
    EXPECT_EQ(md->get_EFI_Partition("/dev/nvme0n1", node), -22);
}

TEST_F(MDPartitionTest, MountListFindsThePrimaryAndUnmountsEveryMount) {
    // Besides two proper mounts of sda1 the list has lines too short to hold a mount point, which
    // must be skipped, and sda10, which begins with the same text as sda1 and must not be taken
    // for it.
    mount.answer("", root.path("/dev/sda1") + " on " + root.path("/boot/efi") + " type vfat (rw)\n" + "short line\n" +
                          root.path("/dev/sda1") + "\n\n" + root.path("/dev/sda1") + " on " + root.path("/mnt/b") +
                          " type vfat (rw)\n" + root.path("/dev/sda10") + " on " + root.path("/mnt/c") + " type x\n");
    bool primary = false;
    EXPECT_EQ(is_primary_EFI("/dev/sda1", primary), 0);
    EXPECT_TRUE(primary);
    // primary is still true from the call before, so this also shows that it is set to false and
    // not merely left alone.
    EXPECT_EQ(is_primary_EFI("/dev/sda10", primary), 0);
    EXPECT_FALSE(primary);

    EXPECT_EQ(umount_dev("/dev/sda1"), 0);
    EXPECT_EQ(calls_of(umount), (Calls{{"/boot/efi"}, {"/mnt/b"}}));
    // A device that is not mounted counts as unmounted: the result is 0 and the call count stays
    // at 2.
    EXPECT_EQ(umount_dev("/dev/sdc1"), 0);
    EXPECT_EQ(umount.calls().size(), 2u);

    // With the first mount point failing, /mnt/b is not tried, so the count goes from 2 to 3. Exit
    // status 32 appears in the log as 32 * 256 = 8192.
    umount.answer_call({root.path("/boot/efi")}, "", 32);
    EXPECT_EQ(umount_dev("/dev/sda1"), -1);
    EXPECT_EQ(umount.calls().size(), 3u);  // stops at the first failure
    EXPECT_TRUE(logged(spdlog::level::err,
                       "Failed to unmount /dev/sda1 on " + root.path("/boot/efi") + ", rc = 8192"));

    // If the list itself cannot be read, both functions fail; neither treats the device as not
    // mounted.
    mount.answer("", "", 1);
    EXPECT_EQ(is_primary_EFI("/dev/sda1", primary), -1);
    EXPECT_EQ(umount_dev("/dev/sda1"), -1);
}

TEST_F(MDPartitionTest, MemberSlotsOfAnArray) {
    add_array("md127", UUID0);
    add_member("md127", 0, "sda2", "in_sync");
    add_member("md127", 1, "sdb2", "in_sync");
    std::string message;
    EXPECT_EQ(md->check_devpath_in_md(UUID0, "/dev/sda2", message), 0);
    EXPECT_EQ(md->check_devpath_in_md(UUID0, "/dev/sdb2", message), 0);
    EXPECT_TRUE(logged(spdlog::level::debug, "constituent_dev=/dev/sdb2 devpath=/dev/sdb2"));
    EXPECT_EQ(message, "");

    EXPECT_EQ(md->check_devpath_in_md(UUID0, "/dev/sdc2", message), -22);
    EXPECT_EQ(message, "Import MD Failed: invalid device path /dev/sdc2 for improt MD md127");
    // A slot whose target has no "-" names no member.
    remove_slot("md127", 1);
    root.mkdir(md_dir("md127") + "/md/plain");
    // The slot link exists and leads to a real directory, so the refusal comes from the target's
    // name and not from a broken link.
    root.symlink(md_dir("md127") + "/md/plain", md_dir("md127") + "/md/rd1");
    EXPECT_EQ(md->check_devpath_in_md(UUID0, "/dev/sdb2", message), -22);
    // No array has UUID1 in this test. The lookup's own failure is returned as -22, with a message
    // that names the uuid.
    EXPECT_EQ(md->check_devpath_in_md(UUID1, "/dev/sda2", message), -22);
    EXPECT_EQ(message, "Import MD Failed: get MD path of UUID " + UUID1 + " failed");
}

TEST_F(MDPartitionTest, ClearMetadataWipesThenSettles) {
    clear_metadata("/dev/sdb2");
    EXPECT_EQ(calls_of(wipefs), (Calls{{"-a", "-f", "/dev/sdb2"}}));
    EXPECT_EQ(udevadm.calls(), (Calls{{"settle"}}));

    // After a failed wipe there is nothing to wait for, so the settle count stays at the 1 from
    // the first call. The function returns nothing; the error is seen in the log.
    wipefs.answer("-a", "", 1);
    clear_metadata("/dev/sdb3");
    EXPECT_TRUE(logged(spdlog::level::err, "Clear /dev/sdb3 metadata failed, rc = 256"));
    EXPECT_EQ(udevadm.calls().size(), 1u);

    // The path is refused before wipefs starts: its two calls are those for sdb2 and sdb3.
    clear_metadata("/dev/../etc/passwd");
    EXPECT_EQ(wipefs.calls().size(), 2u);
}

TEST_F(MDPartitionTest, DumpOfTheTable) {
    sfdisk.answer_call({"--dump", root.path("/dev/sda")}, "label: gpt\n");
    // The dump is appended to the text, so a caller that wants the table alone has to pass an
    // empty string.
    std::string text = "kept:";
    EXPECT_EQ(md->dump_part_table("/dev/sda", text), 0);
    EXPECT_EQ(text, "kept:label: gpt\n");
    // This answer matches on the first argument, so it also covers sdb, for which no exact call
    // was set.
    sfdisk.answer("--dump", "", 1);
    EXPECT_EQ(md->dump_part_table("/dev/sdb", text), -1);
    EXPECT_TRUE(logged(spdlog::level::err, "Dump partition table failed, rc = 256"));
}

}  // namespace
