/*
 * Checks how the state of an array is read from a fake sysfs tree, how its identity is read from
 * mdadm's output, and how device paths are found by array uuid or by drive guid. The sysfs tests
 * are tables of small changes to one healthy array, md127, which is rebuilt before each row so
 * that no change reaches the next. Many checks plant old values in the output first, to tell
 * results that replace the output from failures that must leave it alone. The path and text
 * helpers at the end need no machine and run as plain tests.
 */
#include "tests/support/md_sysfs_fixture.h"

#include <functional>

namespace {

using namespace md_test;

// The members are public because the table's functions reach them through an MDInfoTest reference,
// which protected access would not allow from inside a test's own derived class.
class MDInfoTest : public MDInspectionTest {
public:
    void SetUp() override {
        MDInspectionTest::SetUp();
        reset_array();
    }
    // md127, healthy, with nvme0n1p2 and sda2 in sync.
    void reset_array() {
        // The whole directory goes, not just the files that are written again, because a row may
        // have emptied a slot or removed an attribute.
        std::filesystem::remove_all(root.path(md_dir("md127")));
        // This is the number of slots get_md_info looks at. One row sets it to 0 and gets no
        // members, so it must be restored here.
        md->member_count = 2;
        add_array("md127", UUID0);
        add_member("md127", 0, "nvme0n1p2", "in_sync");
        add_member("md127", 1, "sda2", "in_sync");
    }
    // Both attributes are needed for a recovery: the same sync_completed text on an array with
    // degraded at 0 is reported as optimal, with no position.
    void degrade(const std::string& sync_completed) {
        set_attr("md127", "degraded", "1");
        set_attr("md127", "sync_completed", sync_completed);
    }
};

// The sync fields default to 0, which is also what a recovery reports when its progress text
// cannot be used.
struct InfoCase {
    const char* name;
    std::function<void(MDInfoTest&)> change;
    qrapi::DriveGroupState state;
    std::map<uint32_t, std::string> members;
    std::map<std::string, std::string> member_states;
    uint64_t sync_pos = 0;
    float sync_percent = 0;
};

TEST_F(MDInfoTest, ArrayAndMemberStatesFromSysfs) {
    const std::map<uint32_t, std::string> both = {{0, "/dev/nvme0n1p2"}, {1, "/dev/sda2"}};
    const std::map<std::string, std::string> synced = {{"/dev/nvme0n1", "in_sync"}, {"/dev/sda", "in_sync"}};
    // The members map goes from slot number to partition, and member_states from whole drive to
    // state; an empty slot stays in the first with an empty path and is absent from the second.
    // With degraded at 1, "1024 / 4096" gives position 1024 and 1024 / 4096 = 25 percent. Text
    // such as "delayed", a total of 0, "12x" or three pieces still means recovery, but position
    // and percentage stay 0.
    const std::vector<InfoCase> cases = {
        {"healthy", [](MDInfoTest&) {}, qrapi::DGS_OPTIMAL, both, synced},
        {"empty slot", [](MDInfoTest& t) { t.remove_slot("md127", 1); }, qrapi::DGS_OPTIMAL,
         {{0, "/dev/nvme0n1p2"}, {1, ""}}, {{"/dev/nvme0n1", "in_sync"}}},
        {"member under recovery",
         [](MDInfoTest& t) { t.add_member("md127", 1, "sda2", "spare", "2048"); }, qrapi::DGS_OPTIMAL, both,
         {{"/dev/nvme0n1", "in_sync"}, {"/dev/sda", "rebuild"}}},
        {"inactive and degraded",
         [](MDInfoTest& t) {
             // Inactive outranks degraded: with both set the array is offline, not degraded.
             t.set_attr("md127", "array_state", "inactive");
             t.set_attr("md127", "degraded", "1");
         },
         qrapi::DGS_OFFLINE, both, synced},
        {"resync of a healthy array",
         [](MDInfoTest& t) { t.set_attr("md127", "sync_completed", "1024 / 4096"); }, qrapi::DGS_OPTIMAL,
         both, synced},
        {"degraded", [](MDInfoTest& t) { t.degrade("none"); }, qrapi::DGS_DEGRADED,
         both, synced},
        {"recovery", [](MDInfoTest& t) { t.degrade("1024 / 4096"); },
         qrapi::DGS_RECOVERY, both, synced, 1024, 25.0f},
        {"delayed", [](MDInfoTest& t) { t.degrade("delayed"); },
         qrapi::DGS_RECOVERY, both, synced},
        {"total of 0", [](MDInfoTest& t) { t.degrade("1024 / 0"); },
         qrapi::DGS_RECOVERY, both, synced},
        {"garbage numbers", [](MDInfoTest& t) { t.degrade("12x / 4096"); },
         qrapi::DGS_RECOVERY, both, synced},
        {"three pieces", [](MDInfoTest& t) { t.degrade("1 / 2 / 3"); },
         qrapi::DGS_RECOVERY, both, synced},
        {"no slot read", [](MDInfoTest& t) { t.md->member_count = 0; }, qrapi::DGS_OPTIMAL, {}, {}},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_array();
        c.change(*this);
        MDInfo info;
        // Old values, to show that success replaces the whole structure. The name ends up empty
        // because sysfs does not supply it; query_misc_detail does.
        info.name = "old";
        info.sync_pos = 7;
        ASSERT_EQ(md->get_md_info("/dev/md127", info), 0);
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(info.members, c.members);
        EXPECT_EQ(info.member_states, c.member_states);
        EXPECT_EQ(info.size, 1024u);
        EXPECT_EQ(info.sync_pos, c.sync_pos);
        EXPECT_FLOAT_EQ(info.sync_percent, c.sync_percent);
        EXPECT_EQ(info.name, "");
    }
}

TEST_F(MDInfoTest, AFailureLeavesTheOutputAsItWas) {
    // The five characters of "/dev/" and 251 letters make 256, a length get_md_info refuses with
    // -22. The size is asserted further down so that an edit here cannot quietly shorten it.
    const std::string long_path = "/dev/" + std::string(251, 'm');
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"member state", [&] { std::filesystem::remove(root.path(md_dir("md127") + "/md/dev-sda2/state")); }},
        {"recovery_start",
         [&] { std::filesystem::remove(root.path(md_dir("md127") + "/md/dev-nvme0n1p2/recovery_start")); }},
        {"degraded", [&] { std::filesystem::remove(root.path(md_dir("md127") + "/md/degraded")); }},
        {"size", [&] { std::filesystem::remove(root.path(md_dir("md127") + "/size")); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // The rebuild has to come before the change. Otherwise the file removed by the row before
        // would still be missing and could cause the failure by itself.
        reset_array();
        change();
        // Every row expects the same error text, so a line left from the previous row would
        // satisfy the check.
        log.clear();
        MDInfo info;
        // Marker values that a healthy read would overwrite; finding them afterwards shows that a
        // partial result was not copied out.
        info.state = qrapi::DGS_FAILED;
        info.members[5] = "kept";
        EXPECT_EQ(md->get_md_info("/dev/md127", info), -2);
        EXPECT_EQ(info.state, qrapi::DGS_FAILED);
        EXPECT_EQ(info.members, (std::map<uint32_t, std::string>{{5, "kept"}}));
        EXPECT_TRUE(logged(spdlog::level::err, "Get MD info failed: -2"));
    }
    // The last row removed the size file, so the array is built again before its content is
    // tested.
    reset_array();
    MDInfo info;
    info.state = qrapi::DGS_FAILED;
    // A file that is there but holds no number gives -22, whereas a missing one gives -2.
    root.write(md_dir("md127") + "/size", "lots\n");
    EXPECT_EQ(md->get_md_info("/dev/md127", info), -22);
    ASSERT_EQ(long_path.size(), 256u);
    EXPECT_EQ(md->get_md_info(long_path, info), -22);
    EXPECT_EQ(info.state, qrapi::DGS_FAILED);
}

TEST_F(MDInfoTest, ArraysByUuid) {
    MDInfo info;
    std::string devpath;
    ASSERT_EQ(md->get_devpath_by_md_uuid(UUID0, devpath), 0);
    EXPECT_EQ(devpath, "/dev/md127");
    ASSERT_EQ(md->get_md_info_by_uuid(UUID0, info), 0);
    EXPECT_EQ(info.members.at(1), "/dev/sda2");

    // One uuid is well formed but belongs to no array, the other is a relative path. Both fail the
    // same way, and devpath keeps its value.
    for (const std::string& uuid : {UUID1, std::string("../../md127")}) {
        log.clear();
        devpath = "kept";
        EXPECT_EQ(md->get_devpath_by_md_uuid(uuid, devpath), -1);
        EXPECT_EQ(devpath, "kept");
        EXPECT_EQ(md->get_md_info_by_uuid(uuid, info), -1);
        EXPECT_TRUE(logged(spdlog::level::err, "Get MD path of UUID " + uuid + " failed"));
    }
}

TEST_F(MDInspectionTest, IdentityFromMdadm) {
    // MD_NAME and MD_DEVNAME differ on purpose: the name has to come from MD_NAME, host:boot.
    mdadm.answer("--misc",
                 "MD_LEVEL=raid1\nMD_DEVICES=2\nMD_METADATA=1.2\nMD_UUID=" + UUID0 +
                     "\nMD_NAME=host:boot\nMD_DEVNAME=boot\n");
    MDInfo info;
    ASSERT_EQ(md->query_misc_detail("/dev/md127", info), 0);
    EXPECT_EQ(info.level, "raid1");
    EXPECT_EQ(info.devices, 2);
    EXPECT_EQ(info.metadata, "1.2");
    EXPECT_EQ(info.uuid, UUID0);
    EXPECT_EQ(info.name, "host:boot");
    EXPECT_EQ(mdadm.calls().back(), (std::vector<std::string>{"--misc", "--query", "--detail", "-Y",
                                                              root.path("/dev/md127")}));

    // Absent, empty and unparsable values leave their fields as they were.
    mdadm.answer("--misc", "MD_LEVEL=\nMD_DEVICES=two\nMD_NAME=other\n");
    ASSERT_EQ(md->query_misc_detail("/dev/md127", info), 0);
    EXPECT_EQ(info.level, "raid1");
    EXPECT_EQ(info.devices, 2);
    EXPECT_EQ(info.name, "other");

    // The output is well formed, but the exit status decides: nothing is taken from it. The log
    // shows the raw wait status, where exit code 1 reads as 1 * 256 = 256.
    mdadm.answer("--misc", "MD_NAME=bad\n", 1);
    EXPECT_EQ(md->query_misc_detail("/dev/md127", info), -1);
    EXPECT_EQ(info.name, "other");
    EXPECT_TRUE(logged(spdlog::level::err, "Get MD info failed: mdadm --misc --query --detail -Y /dev/md127, rc=256"));

    // A path that is no plain device node never reaches mdadm.
    const size_t calls = mdadm.calls().size();
    for (const char* bad : {"--zero-superblock", "/dev/md127 /dev/sda", "/dev/../etc/passwd"})
        EXPECT_EQ(md->query_misc_detail(bad, info), -1) << bad;
    EXPECT_EQ(mdadm.calls().size(), calls);
}

TEST_F(MDInspectionTest, DevicePathByGuid) {
    add_disk("nvme0c0n1", "subsysnqn", NQN);  // a hidden multipath node: not a namespace of its own
    add_disk("nvme1n1", "subsysnqn", "nqn.other");
    add_disk("sda", "wwid", "naa.other");
    add_disk("sdb", "wwid", WWID);
    add_disk("nvme0n1", "subsysnqn", NQN);
    root.mkdir("/sys/block/sdc/device");  // no WWID to read
    root.mkdir("/sys/block/loop0");

    std::string devpath;
    // NVMe drives are matched by subsysnqn and SCSI drives by wwid. nvme0c0n1 carries the same NQN
    // as nvme0n1, so a search that did not skip it could return the wrong node.
    ASSERT_EQ(md->get_devpath_by_guid(NQN, devpath), 0);
    EXPECT_EQ(devpath, "/dev/nvme0n1");
    ASSERT_EQ(md->get_devpath_by_guid(WWID, devpath), 0);
    EXPECT_EQ(devpath, "/dev/sdb");

    log.clear();
    // A miss empties devpath, unlike the search by array uuid, which leaves it alone. It is logged
    // at debug level and must not appear as an error.
    EXPECT_EQ(md->get_devpath_by_guid("naa.missing", devpath), -1);
    EXPECT_EQ(devpath, "");
    EXPECT_TRUE(logged(spdlog::level::debug, "Get device path by naa.missing failed: guid not found"));
    EXPECT_FALSE(logged_at(spdlog::level::err));

    EXPECT_EQ(md->get_numa_node("/dev/nvme9n1"), -1);
}

TEST(MDDevicePath, KindsOfDevicePaths) {
    // For NVMe just the whole namespace is accepted and a partition is not, while sd names may
    // carry a partition number. Anything after that number, such as a letter, a space or a slash,
    // makes the path invalid.
    const std::vector<std::pair<std::string, MDDevType>> cases = {
        {"/dev/nvme0n1", MD_DEV_NVME}, {"/dev/nvme12n3", MD_DEV_NVME}, {"/dev/sdb", MD_DEV_SD},
        {"/dev/sda1", MD_DEV_SD},      {"/dev/sdaa12", MD_DEV_SD},     {"/dev/nvme0n1p2", MD_DEV_NONE},
        {"/dev/vda", MD_DEV_NONE},     {"/dev/sd;x", MD_DEV_NONE},     {"/dev/sd", MD_DEV_NONE},
        {"/dev/sda1b", MD_DEV_NONE},   {"/dev/sda/../x", MD_DEV_NONE}, {"/dev/sda 1", MD_DEV_NONE},
    };
    for (const auto& [path, kind] : cases) {
        MDDevType type = MD_DEV_NONE;
        EXPECT_EQ(verify_md_devpath(path, type), kind != MD_DEV_NONE) << path;
        EXPECT_EQ(type, kind) << path;
    }
}

TEST(MDText, KeyValueLinesAndPieces) {
    // A line without "=" or without a value is dropped, the split is at the first "=", so D keeps
    // "x=y", and for a repeated key the last value stands.
    EXPECT_EQ(parse_kv_pair("A=1\nB\nC=\nD=x=y\nA=2\n\n"),
              (std::map<std::string, std::string>{{"A", "2"}, {"D", "x=y"}}));

    std::vector<std::string> out = {"kept"};
    // Pieces are appended to what the vector holds. The empty piece between two commas is kept,
    // the one after a final comma is not, and empty text adds nothing.
    split_string("a,,b,", out, ',');
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "", "b"}));
    split_string("", out, ',');
    EXPECT_EQ(out.size(), 4u);
}

TEST_F(MDInspectionTest, WaitsForUdev) {
    wait_for_udev_settle();
    EXPECT_EQ(udevadm.calls(), (std::vector<std::vector<std::string>>{{"settle"}}));
    EXPECT_FALSE(logged_at(spdlog::level::err));
    // The function returns nothing, so the error line is the sole sign that settling failed.
    udevadm.answer("settle", "", 1);
    wait_for_udev_settle();
    EXPECT_TRUE(logged(spdlog::level::err, "Wait udev settle failed"));
}

}  // namespace
