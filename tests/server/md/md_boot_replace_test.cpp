#include "tests/server/md/md_import_fixture.h"

#include "common/storage/device_identity.h"

#include <google/protobuf/util/message_differencer.h>

#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

namespace {

using namespace md_test;
using Calls = std::vector<std::vector<std::string>>;
using google::protobuf::util::MessageDifferencer;

const std::string UUID2 = "99999999:aaaaaaaa:bbbbbbbb:cccccccc";
const std::string WWID_C = "naa.5000c500a1b2c3d6";
const std::string TABLE = "label: gpt\ndevice: /dev/sda\n/dev/sda1 : start=2048, size=1048576\n";

// udev's view of the new disk's node: a disk.
int udev_disk(dev_t devnum, bool, QorinUdevInfo& info) {
    if (devnum != makedev(1, 3)) return -2;
    info.devtype = "disk";
    info.part_uuid.reset();
    return 0;
}

// The imported boot mirror on the two SCSI disks (drive 32 on sda, 33 on sdb) with the EFI mirror
// md128 (UUID2) on their first partitions, and a new, larger disk sdc carrying a copy of the table
// once sfdisk has written it (its partition nodes are there). The new disk's node is a character
// device that opens (the null device) and that udev reports as a disk.
class MDBootReplaceTest : public MDImportTest {
public:
    void TearDown() override { qorin_os_set_udev_lookup(nullptr); }
    void SetUp() override {
        MDImportTest::SetUp();
        boot_disks();
        add_array("md128", UUID2);
        add_member("md128", 0, "sda1", "in_sync");
        add_member("md128", 1, "sdb1", "in_sync");
        BlockDeviceTree::ScsiDisk c;
        c.name = "sdc";
        c.wwid = WWID_C;
        c.model = "NEW DISK        ";
        c.bytes = 4ull << 30;
        c.host = 2;
        std::filesystem::remove(root.path("/dev/sdc"));  // a test may set up again
        ASSERT_TRUE(tree.add_scsi_disk(c));
        std::filesystem::remove(root.path("/dev/sdc"));
        ASSERT_TRUE(root.mknod("/dev/sdc", false, 1, 3));
        qorin_os_set_udev_lookup(&udev_disk);
        set_table("/dev/sdc", {{"/dev/sdc1", EFI_TYPE}, {"/dev/sdc2"}, {"/dev/sdc3"}});
        for (int n = 1; n <= 3; ++n) root.write("/dev/sdc" + std::to_string(n), "");
        sfdisk.record_input();
        records({{UUID0, 3}, {UUID1, 2}, {UUID2, 1}});
        log.clear();
    }

    // The records an import made: drives 32 (sda) and 33 (sdb) with `arrays` in group 8.
    void records(const std::map<std::string, uint32_t>& arrays) {
        md->pd_map.clear();
        md->dg_map.clear();
        qrapi::MDDriveGroup& dg = md->dg_map[QORIN_MD_DG_START];
        dg.set_id(QORIN_MD_DG_START);
        dg.set_mode_v2(qrapi::DGM_RAID1);
        dg.set_capacity(1ull << 30);
        dg.set_uuid(77);
        int vd_id = 0;
        for (const auto& [uuid, partno] : arrays) {
            qrapi::MDVirtualDrive& vd = (*dg.mutable_vds())[vd_id];
            vd.set_id(vd_id++);
            vd.set_dg_id(QORIN_MD_DG_START);
            vd.set_md_uuid(uuid);
        }
        for (const auto& [id, guid, bytes] : {std::tuple{32, WWID_A, 1ull << 30}, std::tuple{33, WWID_B, 2ull << 30}}) {
            qrapi::MDPhysicalDrive& pd = md->pd_map[static_cast<uint32_t>(id)];
            pd.set_id(id);
            pd.set_guid(guid);
            pd.set_dg_id(QORIN_MD_DG_START);
            pd.set_model("ST4000NM0035");
            pd.set_slot_id("N/A");
            pd.set_capacity(bytes);
            pd.set_uuid(1000 + id);
            pd.set_part_table(TABLE);
            pd.set_state(qrapi::PDS_FAILED);
            pd.mutable_md_part_map()->insert(arrays.begin(), arrays.end());
            (*dg.mutable_pds())[id] = guid;
        }
    }
    // sda's members are faulty in every array.
    void fail_sda() {
        add_member("md126", 0, "sda2", "faulty");
        add_member("md127", 0, "sda3", "faulty");
        add_member("md128", 0, "sda1", "faulty");
    }
    // sda is pulled: gone from the host and from the arrays.
    void pull_sda() {
        std::filesystem::remove(root.path("/sys/block/sda"));
        std::filesystem::remove(root.path("/dev/sda"));
        for (const char* array : {"md126", "md127", "md128"}) remove_slot(array, 0);
    }
    std::string parallel_sync(const std::string& array) const {
        std::ifstream in(root.path(md_dir(array) + "/md/sync_force_parallel"));
        std::string text;
        std::getline(in, text);
        return text;
    }
    size_t sleeps() const { return clock.sleeps().size(); }
    // With sleeps held: lets the code under test sleep `count` more times after the first `done`,
    // the last of them still held.
    void step_sleeps(size_t done, size_t count) {
        for (size_t k = 1; k <= count; ++k) {
            clock.wait_sleeps(done + k);
            if (k < count) clock.release_sleeps(1);
        }
    }
    int replace(const std::string& dev, std::string& message) { return md->replace_md(32, dev, message); }

    // The commands that a replacement of sda by sdc runs from the table on (sda already gone).
    static std::vector<std::string> new_drive_commands() {
        return {"sfdisk -W always /dev/sdc",
                "udevadm settle",
                "sfdisk -J /dev/sdc",
                "mdadm /dev/disk/by-id/md-uuid-" + UUID0 + " --add /dev/sdc3",
                "mdadm /dev/disk/by-id/md-uuid-" + UUID1 + " --add /dev/sdc2",
                "mdadm /dev/disk/by-id/md-uuid-" + UUID2 + " --add /dev/sdc1"};
    }
};

TEST_F(MDBootReplaceTest, AFailedDriveIsDetachedWipedAndReplaced) {
    fail_sda();
    const qrapi::MDPhysicalDrive before32 = md->pd_map.at(32);
    const qrapi::MDPhysicalDrive before33 = md->pd_map.at(33);
    const qrapi::MDDriveGroup group_before = md->dg_map.at(8);
    std::string message;
    ASSERT_EQ(replace("/dev/sdc", message), 0) << message;

    std::vector<std::string> expected;
    for (const auto& [array, part] : {std::pair{"md127", "sda3"}, std::pair{"md126", "sda2"}, std::pair{"md128", "sda1"}}) {
        const std::string member = std::string("/dev/") + part;
        expected.insert(expected.end(), {"mdadm /dev/" + std::string(array) + " --fail " + member, "udevadm settle",
                                         "mdadm /dev/" + std::string(array) + " --remove " + member, "udevadm settle",
                                         "wipefs -a -f " + member, "udevadm settle"});
    }
    expected.insert(expected.end(), {"wipefs -a -f /dev/sda", "udevadm settle"});
    for (const std::string& cmd : new_drive_commands()) expected.push_back(cmd);
    EXPECT_EQ(commands_run(), expected);

    // The stored table reaches sfdisk as its input, the drive as its last argument.
    const Calls sfdisk_calls = calls_of(sfdisk);
    ASSERT_FALSE(sfdisk_calls.empty());
    EXPECT_EQ(sfdisk_calls[0], (std::vector<std::string>{"-W", "always", "/dev/sdc"}));
    EXPECT_EQ(sfdisk.input(0), TABLE);
    for (const char* array : {"md126", "md127", "md128"}) EXPECT_EQ(parallel_sync(array), "1") << array;
    EXPECT_TRUE(logged(spdlog::level::trace, "md_uuid_set_parallel_sync path=" + md_dir("md127") +
                                                 "/md/sync_force_parallel"));
    // The EFI mirror (partition 1 of the new table) was read once more after a second.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)}));

    // The record names the new drive and keeps everything else; the group lists it.
    qrapi::MDPhysicalDrive expected32 = before32;
    expected32.set_guid(WWID_C);
    expected32.set_model("NEW DISK");
    EXPECT_TRUE(MessageDifferencer::Equals(md->pd_map.at(32), expected32)) << md->pd_map.at(32).DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(md->pd_map.at(33), before33));
    qrapi::MDDriveGroup expected_group = group_before;
    (*expected_group.mutable_pds())[32] = WWID_C;
    EXPECT_TRUE(MessageDifferencer::Equals(md->dg_map.at(8), expected_group));
    // Handed to the configuration, which writes them at the commit that ends the request.
    EXPECT_TRUE(md->config->changed);
    EXPECT_EQ(md->config->stored().mdconfig().pd_map().at(32).guid(), WWID_C);
    EXPECT_EQ(md->config->stored().mdconfig().dg_map().at(8).pds().at(32), WWID_C);
}

// The service's state lock is taken around the records only: the commands and the EFI wait run
// without it, and the records change inside it.
TEST_F(MDBootReplaceTest, TheStateLockIsHeldAroundTheRecordsOnly) {
    fail_sda();
    struct Section {
        size_t sleeps_before, sleeps_after, commands_before, commands_after;
        std::string guid_after;
    };
    std::vector<Section> sections;
    md->state_locked = [&](const std::function<void()>& body) {
        Section s{sleeps(), 0, commands_run().size(), 0, {}};
        body();
        s.sleeps_after = sleeps();
        s.commands_after = commands_run().size();
        s.guid_after = md->pd_map.at(32).guid();
        sections.push_back(s);
    };
    std::string message;
    ASSERT_EQ(replace("/dev/sdc", message), 0) << message;
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].sleeps_before, 0u);
    EXPECT_EQ(sections[0].commands_before, 0u);
    EXPECT_EQ(sections[1].sleeps_before, sleeps());
    EXPECT_EQ(sections[1].commands_before, commands_run().size());
    EXPECT_GE(sleeps(), 1u);  // the EFI wait
    for (const Section& s : sections) {
        EXPECT_EQ(s.sleeps_after, s.sleeps_before);
        EXPECT_EQ(s.commands_after, s.commands_before);
    }
    EXPECT_EQ(sections[0].guid_after, WWID_A);
    EXPECT_EQ(sections[1].guid_after, WWID_C);
}

TEST_F(MDBootReplaceTest, AGoneDriveIsNeitherCheckedNorTouched) {
    pull_sda();
    md->pd_map.at(32).set_state(qrapi::PDS_ONLINE);  // a stale stored state decides nothing
    std::string message;
    ASSERT_EQ(replace("/dev/sdc", message), 0) << message;
    EXPECT_EQ(commands_run(), new_drive_commands());
    EXPECT_TRUE(wipefs.calls().empty());
    EXPECT_EQ(md->pd_map.at(32).guid(), WWID_C);
}

TEST_F(MDBootReplaceTest, ANewDriveGivenByGuid) {
    pull_sda();
    std::string message;
    // Trailing blanks and line ends are not part of the GUID.
    ASSERT_EQ(replace(WWID_C + " \t\r\n", message), 0) << message;
    EXPECT_EQ(commands_run(), new_drive_commands());
    EXPECT_EQ(md->dg_map.at(8).pds().at(32), WWID_C);
}

struct Refusal {
    const char* name;
    std::function<void(MDBootReplaceTest&)> setup;
    std::string dev;
    std::string message;
    int rc;
    int pd_id = 32;
    // Whether the old drive (present and failed) was detached before the refusal.
    bool detached = true;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MDBootReplaceRefusal : public MDBootReplaceTest, public testing::WithParamInterface<Refusal> {};

TEST_P(MDBootReplaceRefusal, InOrderWithItsMessage) {
    const Refusal& r = GetParam();
    fail_sda();
    r.setup(*this);
    const auto pds = md->pd_map;
    const auto dgs = md->dg_map;
    std::string message;
    EXPECT_EQ(md->replace_md(r.pd_id, r.dev, message), r.rc);
    EXPECT_EQ(message, r.message);
    // Nothing of the new drive is touched; the old one only as far as the order goes.
    for (const auto& call : calls_of(mdadm)) EXPECT_NE(call.at(0).rfind("/dev/disk/by-id/", 0), 0u);
    EXPECT_TRUE(calls_of(sfdisk).empty() || calls_of(sfdisk)[0].at(0) != "-W");
    EXPECT_EQ(wipefs.calls().size(), r.detached ? 4u : 0u);
    EXPECT_EQ(md->pd_map.size(), pds.size());
    EXPECT_TRUE(MessageDifferencer::Equals(md->pd_map.at(32), pds.at(32)));
    EXPECT_TRUE(MessageDifferencer::Equals(md->dg_map.at(8), dgs.at(8)));
    EXPECT_FALSE(md->config->changed);
}

const auto nothing = [](MDBootReplaceTest&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, MDBootReplaceRefusal,
    testing::Values(
        Refusal{"no record", nothing, "/dev/sdc", "Replace MD failed: PD34 does not exist.", -2, 34, false},
        Refusal{"no group",
                [](MDBootReplaceTest& t) { t.md->pd_map.at(32).set_dg_id(9); }, "/dev/sdc",
                "Replace MD failed: DG9 does not exist.", -2, 32, false},
        Refusal{"old drive online",
                [](MDBootReplaceTest& t) {
                    t.add_member("md126", 0, "sda2", "in_sync");
                    t.add_member("md127", 0, "sda3", "in_sync");
                    t.add_member("md128", 0, "sda1", "in_sync");
                },
                "/dev/sdc", "Replace MD failed: PD32 is ONLINE", -22, 32, false},
        Refusal{"path not found", nothing, "/dev/sdz", "Replace MD failed: device path /dev/sdz not found.", -2},
        Refusal{"path not a device node",
                [](MDBootReplaceTest& t) {
                    std::filesystem::remove(t.root.path("/dev/sdc"));
                    t.root.write("/dev/sdc", "");
                },
                "/dev/sdc", "Replace MD failed: device path /dev/sdc not found.", -2},
        Refusal{"guid not found", nothing, "naa.none\n", "Replace MD failed: device path naa.none\n not found.", -2},
        Refusal{"kind not supported", nothing, "qorin.fake:x", "Replace MD failed: device path qorindev:fake not valid.",
                -22},
        Refusal{"busy",
                [](MDBootReplaceTest& t) {
                    // A node no driver answers cannot be opened exclusively.
                    std::filesystem::remove(t.root.path("/dev/sdc"));
                    ASSERT_TRUE(t.root.mknod("/dev/sdc", true, 60, 0));
                },
                WWID_C, "Replace MD failed: device /dev/sdc is busy.", -16},
        Refusal{"identity unreadable",
                [](MDBootReplaceTest& t) { std::filesystem::remove(t.root.path("/sys/block/sdc/device/model")); },
                WWID_C, "Replace MD failed: get device /dev/sdc info failed", -22},
        Refusal{"smaller",
                [](MDBootReplaceTest& t) { t.md->pd_map.at(32).set_capacity((4ull << 30) + 512); }, WWID_C,
                "Replace MD failed: New drive is smaller than the one to be replaced", -22},
        Refusal{"already a member", nothing, WWID_B, "Replace MD failed: New drive is one of the imported MD drive",
                -22}));

// Failures once the new drive is being joined to the arrays: what was done stays done.
TEST_F(MDBootReplaceTest, PartitionTableNotWritten) {
    pull_sda();
    sfdisk.answer("-W", "", 1);
    std::string message;
    EXPECT_EQ(replace("/dev/sdc", message), -5);
    EXPECT_EQ(message, "Replace MD failed: write partition table failed.");
    EXPECT_TRUE(logged(spdlog::level::err, "Write partition table failed: " + TABLE + " rc=256"));
    EXPECT_TRUE(mdadm.calls().empty());
    EXPECT_FALSE(md->config->changed);
}

TEST_F(MDBootReplaceTest, AMemberNodeThatComesLate) {
    pull_sda();
    std::filesystem::remove(root.path("/dev/sdc3"));  // md127 (UUID0) is joined first
    clock.hold_sleeps();
    std::string message;
    int rc = 1;
    std::thread worker([&] { rc = replace("/dev/sdc", message); });
    step_sleeps(0, 3);
    root.write("/dev/sdc3", "");
    clock.release_all();
    worker.join();
    EXPECT_EQ(rc, 0) << message;
    EXPECT_EQ(sleeps(), 3u + 1u);  // and the EFI mirror's second
}

TEST_F(MDBootReplaceTest, AMemberNodeThatNeverComes) {
    pull_sda();
    std::filesystem::remove(root.path("/dev/sdc2"));  // md126 (UUID1), after md127 joined
    std::string message;
    EXPECT_EQ(replace("/dev/sdc", message), -5);
    EXPECT_EQ(message, "Replace MD failed: wait for path /dev/sdc2 exists timeout=10");
    EXPECT_TRUE(logged(spdlog::level::err, "Wait for path exists timeout=10"));
    EXPECT_EQ(sleeps(), 10u);
    EXPECT_EQ(calls_of(mdadm), (Calls{{"/dev/disk/by-id/md-uuid-" + UUID0, "--add", "/dev/sdc3"}}));
    EXPECT_EQ(md->pd_map.at(32).guid(), WWID_A);
}

TEST_F(MDBootReplaceTest, JoiningFailures) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string message;
        std::string line;  // logged at error level
        Calls mdadm;
    };
    const std::string link0 = "/dev/disk/by-id/md-uuid-" + UUID0;
    const std::string link2 = "/dev/disk/by-id/md-uuid-" + UUID2;
    const std::vector<Case> cases = {
        {"add refused", [&] { mdadm.answer_call({root.path(link0), "--add", root.path("/dev/sdc3")}, "", 1); },
         "Replace MD failed: add new path failed: /dev/sdc3 " + link0, "", {{link0, "--add", "/dev/sdc3"}}},
        {"parallel sync not written",
         [&] { std::filesystem::create_directories(root.path(md_dir("md127") + "/md/sync_force_parallel")); },
         "Replace MD failed: set parallel sync failed: " + UUID0,
         "Set parallel sync failed: uuid=" + UUID0 + ", devpath=/dev/md127", {{link0, "--add", "/dev/sdc3"}}},
        {"array link gone after the add", [&] { std::filesystem::rename(root.path(link0), root.path("/gone")); },
         "Replace MD failed: set parallel sync failed: " + UUID0, "Set parallel sync failed: uuid=" + UUID0 + ", devpath=",
         {{link0, "--add", "/dev/sdc3"}}},
        // The EFI mirror cannot be read: its new member cannot be looked up for removal either.
        {"EFI mirror unreadable",
         [&] { std::filesystem::remove(root.path(md_dir("md128") + "/md/degraded")); },
         "Replace MD failed: failed to wait for EFI partition timeout=10", "MD " + UUID2 + " sync failed: timeout=10",
         {{link0, "--add", "/dev/sdc3"},
          {"/dev/disk/by-id/md-uuid-" + UUID1, "--add", "/dev/sdc2"},
          {link2, "--add", "/dev/sdc1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path("/fake/mdadm/calls"));
        std::filesystem::remove_all(root.path(md_dir("md127") + "/md/sync_force_parallel"));
        SetUp();
        pull_sda();
        mdadm.answer_call({root.path(link0), "--add", root.path("/dev/sdc3")}, "", 0);
        c.setup();
        std::string message;
        EXPECT_EQ(replace("/dev/sdc", message), -5);
        EXPECT_EQ(message, c.message);
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(spdlog::level::err, c.line));
        }
        EXPECT_EQ(calls_of(mdadm), c.mdadm);
        EXPECT_EQ(md->pd_map.at(32).guid(), WWID_A);
    }
}

// Arrays on whole drives: no table is written, the drive itself joins, and each array's EFI
// partition inside must have resynced.
TEST_F(MDBootReplaceTest, WholeDriveArrays) {
    records({{UUID0, 0}});
    add_member("md127", 0, "sda", "faulty");
    add_member("md127", 1, "sdb", "in_sync");
    remove_slot("md126", 0);
    remove_slot("md128", 0);
    std::string message;
    ASSERT_EQ(replace("/dev/sdc", message), 0) << message;
    EXPECT_EQ(commands_run(), (std::vector<std::string>{
                                  "mdadm /dev/md127 --fail /dev/sda", "udevadm settle",
                                  "mdadm /dev/md127 --remove /dev/sda", "udevadm settle",
                                  "wipefs -a -f /dev/sda", "udevadm settle", "wipefs -a -f /dev/sda", "udevadm settle",
                                  "sfdisk -J /dev/sdc", "mdadm /dev/disk/by-id/md-uuid-" + UUID0 + " --add /dev/sdc",
                                  "sfdisk -J /dev/md127"}));
    EXPECT_EQ(parallel_sync("md127"), "1");
    EXPECT_EQ(md->pd_map.at(32).guid(), WWID_C);

    // The EFI partition's end cannot be read inside the array: the new drive leaves it again.
    SetUp();
    records({{UUID0, 0}});
    pull_sda();
    add_member("md127", 0, "sdc", "spare");  // as the add left it
    set_table("/dev/md127", {{"/dev/md127p1", EFI_TYPE}});
    const size_t before = mdadm.calls().size();
    EXPECT_EQ(replace("/dev/sdc", message), -5);
    EXPECT_EQ(message, "Replace MD failed: failed to wait for all-drive-MD EFI partition timeout=10");
    const Calls all = calls_of(mdadm);
    const Calls after(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(after, (Calls{{"/dev/disk/by-id/md-uuid-" + UUID0, "--add", "/dev/sdc"},
                            {"/dev/md127", "--fail", "/dev/sdc"},
                            {"/dev/md127", "--remove", "/dev/sdc"}}));
    EXPECT_EQ(md->pd_map.at(32).guid(), WWID_A);
}

TEST_F(MDBootReplaceTest, RemoveDev) {
    // A member the array no longer lists is no failure.
    EXPECT_EQ(md->remove_dev(UUID0, "/dev/sdc3"), 0);
    EXPECT_TRUE(logged(spdlog::level::err, "Remove device failed: Not found device /dev/sdc3"));
    EXPECT_TRUE(mdadm.calls().empty());
    // An array that cannot be found or read.
    EXPECT_EQ(md->remove_dev("00000000:00000000:00000000:00000000", "/dev/sda3"), -1);
    EXPECT_TRUE(mdadm.calls().empty());

    // A fail that never succeeds: thirty runs, a second between each two.
    mdadm.answer_call({root.path("/dev/md127"), "--fail", root.path("/dev/sda3")}, "", 1);
    EXPECT_EQ(md->remove_dev(UUID0, "/dev/sda3"), -1);
    EXPECT_EQ(mdadm.calls().size(), 30u);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(29, std::chrono::seconds(1)));
    EXPECT_TRUE(logged(spdlog::level::warn, "Remove device failed: Command failed: mdadm /dev/md127 --fail /dev/sda3; retrying..."));
    EXPECT_TRUE(logged(spdlog::level::err, "Remove device failed: Command timeout=30, cmd=mdadm /dev/md127 --fail /dev/sda3"));

    // A fail that goes through at the third run, then the removal.
    mdadm.answer_call({root.path("/dev/md127"), "--fail", root.path("/dev/sda3")}, "", 1);
    clock.hold_sleeps();
    int rc = 1;
    std::thread worker([&] { rc = md->remove_dev(UUID0, "/dev/sda3"); });
    step_sleeps(29, 2);
    mdadm.answer_call({root.path("/dev/md127"), "--fail", root.path("/dev/sda3")}, "", 0);
    clock.release_all();
    worker.join();
    EXPECT_EQ(rc, 0);
    const Calls calls = calls_of(mdadm);
    ASSERT_EQ(calls.size(), 30u + 4u);
    EXPECT_EQ(calls[32], (std::vector<std::string>{"/dev/md127", "--fail", "/dev/sda3"}));
    EXPECT_EQ(calls[33], (std::vector<std::string>{"/dev/md127", "--remove", "/dev/sda3"}));
}

TEST_F(MDBootReplaceTest, WaitForSync) {
    struct Case {
        const char* name;
        bool readable;
        int seconds;
        int rc;
        size_t sleeps;
    };
    const std::vector<Case> cases = {
        {"readable", true, 10, 0, 1},
        {"never readable", false, 10, -1, 10},
        {"no tries", false, 0, -1, 0},
        {"no tries, though readable", true, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.readable) std::filesystem::remove(root.path(md_dir("md128") + "/md/degraded"));
        const size_t before = sleeps();
        EXPECT_EQ(md->md_uuid_waitfor_sync(UUID2, c.seconds), c.rc);
        EXPECT_EQ(sleeps() - before, c.sleeps);
        EXPECT_EQ(logged(spdlog::level::err, "MD " + UUID2 + " sync failed: timeout=" + std::to_string(c.seconds)),
                  c.rc != 0);
        EXPECT_EQ(logged(spdlog::level::warn, "MD " + UUID2 + " sync failed, retry..."), !c.readable);
    }
}

}  // namespace
