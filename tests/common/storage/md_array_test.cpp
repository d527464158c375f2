/*
 * Checks how md arrays are found and read through sysfs, using small trees written below a fixture
 * machine root. A lookup by UUID or by member device answers with the bare array number, such as
 * "127", and that number is what the state, member and partition readers take. Results are 0 or a
 * negative errno value: -2 for something absent, -22 for text that cannot be accepted. The tests
 * also pin down what stays in the caller's output after a failure, which differs between the
 * functions.
 */
#include "common/storage/md_array.h"

#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string VBLOCK = "/sys/devices/virtual/block/";

// One md array in the kernel's sysfs shape.
struct MdTree {
    // Held by reference, so the fixture must outlive the tree.
    const FixtureMachineRoot& root;
    // The number without its "md" prefix, as the lookups return it; dir() adds the prefix.
    std::string number;

    std::string dir() const { return VBLOCK + "md" + number; }
    // Returns the tree so that calls chain. A later call for the same name replaces the value,
    // which lets a test start from healthy() and change one attribute.
    const MdTree& attr(const std::string& name, const std::string& value) const {
        root.write(dir() + "/md/" + name, value + "\n");
        return *this;
    }
    // A member appears in two places: md/dev-NAME holds its state, and slaves/NAME is what the
    // lookup by member goes through. All members share the device number 259:1, so the tests tell
    // them apart by name alone.
    const MdTree& member(const std::string& name, const std::string& state, const std::string& recovery) const {
        root.write(dir() + "/md/dev-" + name + "/state", state + "\n");
        root.write(dir() + "/md/dev-" + name + "/recovery_start", recovery + "\n");
        root.write(dir() + "/slaves/" + name + "/dev", "259:1\n");
        return *this;
    }
    // An array in the state a healthy two-member mirror shows.
    const MdTree& healthy(const std::string& uuid) const {
        return attr("uuid", uuid)
            .attr("array_state", "clean")
            .attr("component_size", "1046528")
            .attr("degraded", "0")
            .attr("level", "raid1")
            .attr("metadata_version", "1.2")
            .attr("raid_disks", "2")
            .attr("sync_completed", "none");
    }
};

// The same 32 hex digits in two groupings: 8-4-4-4-12 with dashes, as the trees store it in
// md/uuid, and four groups of eight with colons, as mdadm writes it. A lookup has to match across
// the two.
const std::string UUID_DASHED = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string UUID_COLON = "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9";

TEST(MdLookup, FindsAnArrayByEitherUuidFormCaseSensitively) {
    FixtureMachineRoot root;
    // A first array with another UUID makes the lookup compare values instead of taking the first
    // md entry it meets.
    MdTree{root, "126"}.healthy("11111111-2222-3333-4444-555555555555");
    MdTree{root, "127"}.healthy(UUID_DASHED);
    root.write(VBLOCK + "md125/queue/x", "");  // no md/uuid: passed over
    root.write(VBLOCK + "loop0/md/uuid", UUID_DASHED + "\n");  // not an md entry

    std::string devname;
    EXPECT_EQ(qorin_os_get_md_devname(UUID_COLON, devname), 0);
    EXPECT_EQ(devname, "127");
    devname.clear();
    EXPECT_EQ(qorin_os_get_md_devname(UUID_DASHED, devname), 0);
    EXPECT_EQ(devname, "127");

    // The digits a to f become capitals, so the text no longer equals the stored UUID and the
    // lookup gives -2.
    std::string upper = UUID_COLON;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    devname = "keep";
    EXPECT_EQ(qorin_os_get_md_devname(upper, devname), -2);
    EXPECT_EQ(devname, "keep") << "a miss must not answer with the caller's old value";

    // The scan goes by entry name, so md125 is listed although it has no UUID, and loop0 is not.
    // Numbers are added to what the set already holds; being strings, "9" sorts after "127".
    std::set<std::string> numbers = {"9"};
    EXPECT_EQ(qorin_os_scan_md_devnames(numbers), 0);
    EXPECT_EQ(numbers, (std::set<std::string>{"125", "126", "127", "9"}));
}

TEST(MdLookup, HostWithoutArrays) {
    FixtureMachineRoot root;
    LogCapture cap;
    // Nothing was written to the root, so even the directory of virtual block devices is missing
    // and the listing itself fails.
    std::string devname;
    EXPECT_EQ(qorin_os_get_md_devname(UUID_COLON, devname), -2);
    EXPECT_TRUE(cap.contains("Failed to open " + root.path(VBLOCK) + ": No such file or directory"));

    cap.clear();
    EXPECT_EQ(qorin_os_get_md_devname_by_slave("/dev/sda", devname), -2);
    EXPECT_TRUE(cap.contains("can not get MD device names on host"));

    // The record is filled beforehand to show that the lookup by UUID empties it even when no
    // array is found.
    qorin_os_md_info info;
    info.level = "stale";
    info.members = {"/dev/x"};
    EXPECT_EQ(qorin_os_get_md_drive_info(UUID_COLON, info), -2);
    EXPECT_EQ(info.level, "");
    EXPECT_TRUE(info.members.empty());
    EXPECT_TRUE(cap.contains("cannot get md device name via uuid: " + UUID_COLON));
}

TEST(MdLookup, FindsTheArrayOfAMember) {
    FixtureMachineRoot root;
    MdTree{root, "126"}.healthy("1").member("sda1", "in_sync", "none");
    MdTree{root, "127"}.healthy(UUID_DASHED).member("nvme0n1p2", "in_sync", "none").member("nvme1n1p2", "in_sync", "none");
    root.write(VBLOCK + "md125/md/uuid", "x\n");  // no slaves directory: logged and passed over

    LogCapture cap;
    std::string devname;
    EXPECT_EQ(qorin_os_get_md_devname_by_slave("/dev/nvme0n1p2", devname), 0);
    EXPECT_EQ(devname, "127");
    EXPECT_TRUE(cap.contains("Failed to open " + root.path(VBLOCK) + "md125/slaves: No such file or directory"));
    // A member may be given as a bare name or as a /dev path; both lead to the entry below slaves.
    EXPECT_EQ(qorin_os_get_md_devname_by_slave("sda1", devname), 0);
    EXPECT_EQ(devname, "126");
    EXPECT_EQ(qorin_os_get_md_devname_by_slave("/dev/sdc", devname), -2);
    // A miss empties the output, which still held "126" from the call before.
    EXPECT_EQ(devname, "");
}

TEST(MdState, ReadsTheArrayFromSysfs) {
    FixtureMachineRoot root;
    MdTree md{root, "127"};
    // The second member is a spare with a numeric recovery_start, so the member query below cannot
    // pass by returning the first member's values.
    md.healthy(UUID_DASHED).member("nvme0n1", "in_sync", "none").member("nvme1n1", "spare", "4096");

    qorin_os_md_info info;
    ASSERT_EQ(qorin_os_get_md_drive_info(UUID_COLON, info), 0);
    EXPECT_EQ(info.devname, "127");
    EXPECT_EQ(info.uuid, UUID_DASHED);
    EXPECT_EQ(info.array_state, "clean");
    // The size is the component_size number as it stands, without conversion to bytes.
    EXPECT_EQ(info.size, 1046528u);
    EXPECT_FALSE(info.degraded);
    EXPECT_EQ(info.level, "raid1");
    EXPECT_EQ(info.version, "1.2");
    EXPECT_EQ(info.raid_devices, 2);
    EXPECT_FALSE(info.syncing);
    EXPECT_EQ(info.members, (std::vector<std::string>{"/dev/nvme0n1", "/dev/nvme1n1"}));
    // The second read goes into the same record, so without the reset the list would grow to four
    // members.
    ASSERT_EQ(qorin_os_get_md_drive_info(UUID_COLON, info), 0);
    EXPECT_EQ(info.members.size(), 2u) << "a reused record lists each member once";

    qorin_os_md_slave_info slave;
    EXPECT_EQ(qorin_os_get_md_pd_drive_info("127", "/dev/nvme1n1", slave), 0);
    EXPECT_EQ(slave.state, "spare");
    EXPECT_EQ(slave.recovery_start, "4096");
}

TEST(MdState, DegradedAndSyncCompletedIncludingGarbage) {
    // Degraded is true for "1" and false for "0" and "true". Syncing is true for any text here but
    // "none", even an empty one. The counts are taken when the whole text is two numbers around
    // one slash: "  5 /   6" gives 5 and 6, while "12 / x" leaves both alone, including the 12
    // that could be read. A number beyond 64 bits also leaves both alone.
    struct Case {
        std::string degraded;
        std::string sync_completed;
        bool degraded_out;
        bool syncing;
        uint64_t done;
        uint64_t total;
    };
    // Counts start at 7 / 9 so that a text without numbers shows it leaves them alone.
    const Case cases[] = {
        {"0", "none", false, false, 7, 9},
        {"1", "1024 / 2048", true, true, 1024, 2048},
        {"1", "  5 /   6", true, true, 5, 6},
        {"1", "delayed", true, true, 7, 9},
        {"1", "12 / x", true, true, 7, 9},
        {"1", "1 / 2 / 3", true, true, 7, 9},
        {"1", "99999999999999999999999 / 1", true, true, 7, 9},
        {"true", "", false, true, 7, 9},
    };
    for (const auto& c : cases) {
        FixtureMachineRoot root;
        MdTree{root, "3"}.healthy(UUID_DASHED).attr("degraded", c.degraded).attr("sync_completed", c.sync_completed);
        qorin_os_md_info info;
        // The form with the leading underscore takes the array number and does not reset the
        // record, so these starting values survive when no counts are parsed.
        info.sync_done = 7;
        info.sync_total = 9;
        ASSERT_EQ(_qorin_os_get_md_drive_info("3", info), 0) << c.sync_completed;
        EXPECT_EQ(info.degraded, c.degraded_out) << c.degraded;
        EXPECT_EQ(info.syncing, c.syncing) << c.sync_completed;
        EXPECT_EQ(info.sync_done, c.done) << c.sync_completed;
        EXPECT_EQ(info.sync_total, c.total) << c.sync_completed;
    }
}

TEST(MdState, FailuresKeepWhatWasReadAndOnlyTheUuidFormResets) {
    struct Case {
        std::string attr;
        std::string value;  // empty: the attribute is removed
        int rc;
    };
    // A removed attribute gives -2 and an unusable value gives -22. A size must be a plain
    // unsigned number, so "12k" and "-1" fail. The disk count must fit a signed 32-bit integer:
    // 2147483648 is one more than the largest, 2147483647.
    const Case cases[] = {
        {"component_size", "", -2},       {"component_size", "12k", -22},
        {"component_size", "-1", -22},    {"raid_disks", "2147483648", -22},
        {"raid_disks", "two", -22},       {"sync_completed", "", -2},
        {"metadata_version", "", -2},
    };
    for (const auto& c : cases) {
        FixtureMachineRoot root;
        MdTree md{root, "127"};
        md.healthy(UUID_DASHED);
        if (c.value.empty()) std::filesystem::remove(root.path(md.dir() + "/md/" + c.attr));
        else md.attr(c.attr, c.value);
        qorin_os_md_info info;
        EXPECT_EQ(_qorin_os_get_md_drive_info("127", info), c.rc) << c.attr << "=" << c.value;
        EXPECT_EQ(info.uuid, UUID_DASHED) << "read before the failure stays";

        LogCapture cap;
        // The same failure through the UUID form returns the same code but leaves an empty record,
        // so its caller never sees a half-filled one.
        EXPECT_EQ(qorin_os_get_md_drive_info(UUID_COLON, info), c.rc);
        EXPECT_EQ(info.uuid, "");
        EXPECT_EQ(info.devname, "");
        EXPECT_TRUE(cap.contains("cannot get md info by device name: 127"));
    }

    qorin_os_md_info info;
    EXPECT_EQ(_qorin_os_get_md_drive_info("127", info), -2) << "no such array";
    // Text that is not a number is refused with -22 instead of the -2 of a missing array, so it
    // cannot lead a path out of the block directory.
    EXPECT_EQ(_qorin_os_get_md_drive_info("../../x", info), -22);
}

TEST(MdState, MemberFailures) {
    FixtureMachineRoot root;
    MdTree md{root, "127"};
    md.healthy(UUID_DASHED).member("sda", "faulty", "none");
    // The member keeps its state file but loses recovery_start. The query therefore fails with -2
    // after the state was read, and "faulty" stays in the record.
    std::filesystem::remove(root.path(md.dir() + "/md/dev-sda/recovery_start"));

    LogCapture cap;
    qorin_os_md_slave_info slave;
    EXPECT_EQ(qorin_os_get_md_pd_drive_info("127", "/dev/sdb", slave), -2);
    EXPECT_TRUE(cap.contains("cannot stat directory of MD slave: " + root.path(md.dir()) + "/md/dev-sdb/"));
    EXPECT_EQ(qorin_os_get_md_pd_drive_info("127", "/dev/sda", slave), -2);
    EXPECT_EQ(slave.state, "faulty");
}

TEST(MdPartitions, ListsOnlyTheArraysOwnPartitionsAndAppends) {
    FixtureMachineRoot root;
    MdTree md{root, "127"};
    md.healthy(UUID_DASHED);
    root.write(md.dir() + "/md127p1/partition", "1\n");
    root.write(md.dir() + "/md127p1/size", "2048\n");
    root.write(md.dir() + "/md127p2/partition", "2\n");
    root.write(md.dir() + "/md127p2/size", "4096\n");
    // These neighbours must be skipped. The entry mdx is the closest: it starts with "md" and has
    // a partition file, but its name does not begin with this array's own name.
    for (const char* other : {"/holders/x", "/queue/rotational", "/slaves/sda/dev", "/size", "/mdx/partition"})
        root.write(md.dir() + other, "0\n");

    // One blank record is there beforehand, so the array's partitions begin at index 1 and the
    // total is three.
    std::vector<qorin_os_md_partition_info> parts(1);
    EXPECT_EQ(qorin_os_get_md_partitions("127", parts), 0);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].partition, "1");
    EXPECT_EQ(parts[1].size, 2048u);
    EXPECT_EQ(parts[2].partition, "2");
    EXPECT_EQ(parts[2].size, 4096u);

    // Only the second partition's size is broken. The first has already been appended by then, so
    // the call returns -22 with one record in the list.
    root.write(md.dir() + "/md127p2/size", "big\n");
    parts.clear();
    EXPECT_EQ(qorin_os_get_md_partitions("127", parts), -22);
    EXPECT_EQ(parts.size(), 1u) << "records before the failure stay";

    LogCapture cap;
    EXPECT_EQ(qorin_os_get_md_partitions("5", parts), -2);
    EXPECT_TRUE(cap.contains("Failed to open " + root.path(VBLOCK) + "md5: No such file or directory"));
    // The array number is checked first here too, so ".*" is refused and cannot act as a pattern
    // that fits other names.
    EXPECT_EQ(qorin_os_get_md_partitions(".*", parts), -22);
}

}  // namespace
