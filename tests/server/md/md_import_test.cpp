/*
 * Runs import_md on the fixture's two-disk machine and checks what it leaves in the drive map, the
 * group map and the stored configuration. Tests choose the distribution and build the disks before
 * they break or change something, because boot_disks would overwrite answers and files set
 * earlier. expect_imported describes a good import in full and serves both the direct success and
 * the retry after a failure. Refusals are rows of one table, run by a single parameterised test
 * that compares code, message and record counts with those taken just before the call.
 */
#include "tests/server/md/md_import_fixture.h"

#include <functional>

namespace {

using namespace md_test;
using Calls = std::vector<std::vector<std::string>>;

// An array that no disk of the fixture belongs to. Put on sdb3 it keeps the count at two arrays
// per drive, so the refusal comes from the missing UUID0 and not from differing counts.
const std::string UUID2 = "99999999:aaaaaaaa:bbbbbbbb:cccccccc";

// The boot group's records as an import leaves them.
void expect_imported(const QorinMDDrive& md) {
    // These sizes are asserted because the at() calls below would throw on a missing record. A
    // failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_EQ(md.pd_map.size(), 2u);
    ASSERT_EQ(md.dg_map.size(), 1u);
    const qrapi::MDPhysicalDrive& a = md.pd_map.at(32);
    const qrapi::MDPhysicalDrive& b = md.pd_map.at(33);
    EXPECT_EQ(a.guid(), WWID_A);  // sda sorts first
    EXPECT_EQ(b.guid(), WWID_B);
    for (const qrapi::MDPhysicalDrive* pd : {&a, &b}) {
        EXPECT_EQ(pd->dg_id(), 8);
        EXPECT_EQ(pd->slot_id(), "N/A");
        EXPECT_NE(pd->uuid(), 0u);
        EXPECT_FALSE(pd->model().empty());
        // Copied into a std::map so that it compares with a literal. The value is the partition
        // number on the drive: UUID0 on partition 3 and UUID1 on partition 2 of both disks.
        const std::map<std::string, uint32_t> parts(pd->md_part_map().begin(), pd->md_part_map().end());
        EXPECT_EQ(parts, (std::map<std::string, uint32_t>{{UUID0, 3}, {UUID1, 2}}));
    }
    EXPECT_EQ(a.id(), 32);
    EXPECT_EQ(a.capacity(), 1ull << 30);
    EXPECT_EQ(b.capacity(), 2ull << 30);
    EXPECT_EQ(a.part_table(), "label: gpt\ndevice: /dev/sda\n");
    const qrapi::MDDriveGroup& dg = md.dg_map.at(8);
    EXPECT_EQ(dg.id(), 8);
    EXPECT_EQ(dg.mode_v2(), qrapi::DGM_RAID1);
    EXPECT_EQ(dg.state(), qrapi::DGS_UNKNOWN);
    // The group gets the size of the smaller disk: sda has 1 GiB and sdb 2 GiB, while each drive
    // record above keeps its own size.
    EXPECT_EQ(dg.capacity(), 1ull << 30);
    EXPECT_NE(dg.uuid(), 0u);
    const std::map<int32_t, std::string> members(dg.pds().begin(), dg.pds().end());
    EXPECT_EQ(members, (std::map<int32_t, std::string>{{32, WWID_A}, {33, WWID_B}}));
    // Numbered by ascending array uuid: md127 (UUID0) before md126 (UUID1).
    ASSERT_EQ(dg.vds().size(), 2u);
    EXPECT_EQ(dg.vds().at(0).md_uuid(), UUID0);
    // The array's size file counts 512-byte units: 8192 * 512 = 4194304 bytes here, and 4096 * 512
    // = 2097152 for the other array.
    EXPECT_EQ(dg.vds().at(0).capacity(), 8192u * 512);
    EXPECT_EQ(dg.vds().at(1).md_uuid(), UUID1);
    EXPECT_EQ(dg.vds().at(1).capacity(), 4096u * 512);
    for (const auto& [id, vd] : dg.vds()) {
        EXPECT_EQ(vd.id(), id);
        EXPECT_EQ(vd.dg_id(), 8);
        EXPECT_NE(vd.uuid(), 0u);
    }
    EXPECT_EQ(md.member_count, 2);
}

TEST_F(MDImportTest, OnRhelTheDrivesAreRecordedWithoutTouchingTheEFIPartitions) {
    os_release("rhel");
    boot_disks();
    std::string message;
    // The paths are given in reverse, sdb first, yet expect_imported wants sda as drive 32: the
    // numbering must not follow the argument order.
    ASSERT_EQ(md->import_md("/dev/sdb", "/dev/sda", message), 0) << message;
    expect_imported(*md);
    EXPECT_TRUE(mount.calls().empty());
    EXPECT_TRUE(tar.calls().empty());
    // mdadm may be used to read superblocks here, but not to create or change an array.
    for (const auto& call : mdadm.calls()) EXPECT_EQ(call[0], "--examine");
    // Persisted into the configuration, written at the next commit.
    EXPECT_TRUE(md->config->changed);
    EXPECT_EQ(md->config->stored().mdconfig().pd_map().size(), 2u);
    EXPECT_EQ(md->config->stored().mdconfig().dg_map().at(8).vds().size(), 2u);
}

// One refused import. The setup runs after the rhel machine with both boot disks is complete, and
// the trailing fields have defaults so that a row names a code or path just where it differs from
// -22, /dev/sda and /dev/sdb.
struct Refusal {
    const char* name;
    std::function<void(MDImportTest&, QorinMDDrive&)> setup;
    std::string message;
    int rc = -22;
    std::string path1 = "/dev/sda";
    std::string path2 = "/dev/sdb";
};
// Without this GoogleTest prints the parameter as raw bytes. It is found by argument-dependent
// lookup, so it has to stay in the same namespace as Refusal.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MDImportRefusal : public MDImportTest, public testing::WithParamInterface<Refusal> {};

TEST_P(MDImportRefusal, LeavesNoRecord) {
    const Refusal& c = GetParam();
    os_release("rhel");
    boot_disks();
    // Rows written with {} hold an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.setup) c.setup(*this, *md);
    // Counted after the setup, since some rows plant a record themselves: already_imported puts
    // drive 40 in the map, so the expected count there is 1 and not 0.
    const size_t pds = md->pd_map.size();
    const size_t dgs = md->dg_map.size();
    const int slots = md->member_count;
    std::string message;
    EXPECT_EQ(md->import_md(c.path1, c.path2, message), c.rc);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(md->pd_map.size(), pds);
    EXPECT_EQ(md->dg_map.size(), dgs);
    EXPECT_EQ(md->member_count, slots);
    // This holds even for the rows that plant entries in the stored configuration, because they
    // use its pd_map_v3 and dg_map and not the maps inside mdconfig.
    EXPECT_TRUE(md->config->stored().mdconfig().pd_map().empty());
    EXPECT_TRUE(md->config->stored().mdconfig().dg_map().empty());
}

// Replaces the answer boot_disks set for the same arguments with no output and exit status 1, so
// the partition no longer counts as an array member.
void no_superblock(MDImportTest& t, const std::string& dev) {
    t.mdadm.answer_call({"--examine", "--export", t.root.path(dev)}, "", 1);
}

const Refusal REFUSALS[] = {
    {"path1_not_under_dev", {}, "Import MD Failed:: device path sda not found.", -2, "sda"},
    {"path2_not_under_dev", {}, "Import MD Failed: device path /tmp/sdb not found.", -2, "/dev/sda", "/tmp/sdb"},
    {"kind_not_supported", {}, "Import MD Failed: parse device path /dev/md0 failed", -22, "/dev/md0"},
    {"kind_not_supported_option", {}, "Import MD Failed: parse device path /dev/sdb --run failed", -22, "/dev/sda",
     "/dev/sdb --run"},
    {"same_drive", {}, "Import MD Failed: cannot import the same drive", -22, "/dev/sda", "/dev/sda"},
    {"no_distribution_id", [](MDImportTest& t, QorinMDDrive&) { t.root.write("/etc/os-release", "NAME=x\nIDX=y\n"); },
     "Import MD Failed: cannot get distro"},
    {"no_os_release",
     [](MDImportTest& t, QorinMDDrive&) { std::filesystem::remove(t.root.path("/etc/os-release")); },
     "Import MD Failed: cannot get distro"},
    {"efi_mirror_failed",
     [](MDImportTest& t, QorinMDDrive&) {
         // On rhel the import leaves the EFI partitions alone, so this row has to switch
         // distribution to reach the EFI step. The empty list then takes away the /boot/efi mount
         // that boot_disks set up.
         t.os_release("debian");
         t.set_mounts({});
     },
     "Import MD Failed: failed to create RAID for EFI partition", -1},
    {"array_counts_differ", [](MDImportTest& t, QorinMDDrive&) { no_superblock(t, "/dev/sdb3"); },
     "Import MD Failed: drives have different number of MDs (2 != 1)"},
    {"no_arrays",
     [](MDImportTest& t, QorinMDDrive&) {
         // All four partitions lose their superblock so that the counts agree at 0 and 0. Clearing
         // sdb3 alone gives 2 against 1 and ends in the array_counts_differ message instead.
         for (const char* dev : {"/dev/sda2", "/dev/sda3", "/dev/sdb2", "/dev/sdb3"}) no_superblock(t, dev);
     },
     "Import MD Failed: drives does not have any MDs"},
    {"one_array_missing", [](MDImportTest& t, QorinMDDrive&) { t.set_superblock("/dev/sdb3", UUID2); },
     "Import MD Failed: one drive does not have MD " + UUID0},
    {"member_of_another_array", [](MDImportTest& t, QorinMDDrive&) { t.add_member("md127", 1, "sdc3", "in_sync"); },
     "Import MD Failed: invalid device path /dev/sdb3 for improt MD md127"},
    {"levels_differ", [](MDImportTest& t, QorinMDDrive&) { t.set_superblock("/dev/sdb2", UUID1, "raid5"); },
     "Import MD Failed: drives have different RAID levels (raid1 != raid5)"},
    {"not_raid1",
     [](MDImportTest& t, QorinMDDrive&) {
         // Both members change together. With one of them changed the levels would differ, and the
         // levels_differ message would come up before the RAID1 requirement was tested.
         t.set_superblock("/dev/sda2", UUID1, "raid0");
         t.set_superblock("/dev/sdb2", UUID1, "raid0");
     },
     "Import MD Failed: RAID level is not RAID1 (raid0))"},
    {"device_query_failed",
     [](MDImportTest& t, QorinMDDrive&) { std::filesystem::remove_all(t.root.path("/sys/block/sdb")); },
     "Import MD failed: get device /dev/sdb info failed"},
    {"already_imported", [](MDImportTest&, QorinMDDrive& md) { md.pd_map[40].set_guid(WWID_B); },
     "Import MD Failed: /dev/sdb has already been imported!"},
    {"group_8_present", [](MDImportTest&, QorinMDDrive& md) { md.dg_map[8].set_id(8); },
     "Import MD Failed: failed to allocate DG ID"},
    {"id_33_taken", [](MDImportTest&, QorinMDDrive& md) { md.pd_map[33].set_guid("other"); },
     "Import MD Failed: failed to allocate PD ID"},
    {"id_32_in_configuration_drives",
     [](MDImportTest&, QorinMDDrive& md) { (*md.config->mutable_stored()->mutable_pd_map_v3())[32].set_guid("other"); },
     "Import MD Failed: failed to allocate PD ID"},
    {"group_8_in_configuration_groups",
     [](MDImportTest&, QorinMDDrive& md) { (*md.config->mutable_stored()->mutable_dg_map())[8].set_dg_id(8); },
     "Import MD Failed: failed to allocate PD ID"},
    {"array_unreadable",
     [](MDImportTest& t, QorinMDDrive&) { std::filesystem::remove(t.root.path(t.md_dir("md126") + "/size")); },
     "Import MD Failed: failed get mdinfo"},
};

// The row's name becomes the test's suffix, so it must be unique in the table and made of letters,
// digits and underscores; GoogleTest rejects other characters.
INSTANTIATE_TEST_SUITE_P(Table, MDImportRefusal, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(MDImportTest, ARefusedRecordStepLeavesNothingAndARetrySucceeds) {
    os_release("rhel");
    boot_disks();
    // The file is moved and not deleted so that the same array can be made readable again for the
    // second attempt.
    std::filesystem::rename(root.path(md_dir("md126") + "/size"), root.path("/tmp/size"));
    std::string message;
    EXPECT_EQ(md->import_md("/dev/sda", "/dev/sdb", message), -22);
    // A drive record left over from the failed attempt would make the retry fail, as already
    // imported or with its ID taken.
    EXPECT_TRUE(md->pd_map.empty());
    std::filesystem::rename(root.path("/tmp/size"), root.path(md_dir("md126") + "/size"));
    message.clear();
    ASSERT_EQ(md->import_md("/dev/sda", "/dev/sdb", message), 0) << message;
    expect_imported(*md);
    // Imported once, the same drives are refused.
    md->dg_map.clear();
    // The group was removed so that an occupied group 8 cannot be the reason for the refusal. Both
    // drives are still recorded, and the message names /dev/sda although it is the second
    // argument.
    EXPECT_EQ(md->import_md("/dev/sdb", "/dev/sda", message), -22);
    EXPECT_EQ(message, "Import MD Failed: /dev/sda has already been imported!");
}

TEST_F(MDImportTest, NVMePairedWithSCSIWarnsAndGoesOn) {
    os_release("rhel");
    boot_disks();
    set_table("/dev/nvme0n1", {{"/dev/nvme0n1p1", EFI_TYPE}, {"/dev/nvme0n1p2"}, {"/dev/nvme0n1p3"}});
    set_superblock("/dev/nvme0n1p2", UUID1);
    set_superblock("/dev/nvme0n1p3", UUID0);
    // Slot 0 of both arrays passes from sda to the NVMe drive. Without this the import would stop
    // at the membership check, as in the member_of_another_array row, and not reach the drive
    // query.
    add_member("md126", 0, "nvme0n1p2", "in_sync");
    add_member("md127", 0, "nvme0n1p3", "in_sync");
    std::string message;
    // No NVMe controller answers here: the import gets as far as the drive query.
    EXPECT_EQ(md->import_md("/dev/nvme0n1", "/dev/sdb", message), -22);
    EXPECT_EQ(message, "Import MD failed: get device /dev/nvme0n1 info failed");
    // The numbers in parentheses are the kinds of the two paths, 1 for NVMe and 2 for SCSI. A
    // mixed pair is reported as a warning and is not a reason to refuse.
    EXPECT_TRUE(logged(spdlog::level::warn, "Import MD warning: /dev/nvme0n1(1) MD type is not match with /dev/sdb(2)"));
}

}  // namespace
