// Block-device, MD and member records.
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/led_slots.h"
#include "server/led/library/pci_slot.h"
#include "server/led/library/raid_device.h"
#include "server/led/library/slave_device.h"
#include "tests/server/led/library/led_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Fixture for comparing and copying disks: one controller record per kind and two enclosures, so
// that a test row can name a kind and get a complete block_device from make().
class BlockCompareTest : public ::testing::Test {
protected:
    // Members are built in this order, and ctx takes log in its constructor, so log has to stay
    // above it.
    LedMachine m;
    LedLog log;
    LedContext ctx{log};
    // Indexed directly by led_cntrl_kind, so the array must have an entry for the highest kind
    // used; a new kind after LED_CNTRL_TYPE_AMD needs both this size and the loop in SetUp raised.
    cntrl_device cntrls[7];
    enclosure_device enclosure_a;
    enclosure_device enclosure_b;

    void SetUp() override {
        for (int k = 0; k <= LED_CNTRL_TYPE_AMD; ++k) {
            cntrls[k].cntrl_type = static_cast<led_cntrl_kind>(k);
            cntrls[k].ctx = ctx.ctx;
        }
        // Both enclosures sit behind the same expander and differ in the last path part alone, so
        // a row that swaps them tests the enclosure and not the location.
        enclosure_a.sysfs_path = "/sys/devices/pci0000:00/0000:01:00.0/host0/port-0:0/expander-0:0/enclosure/a";
        enclosure_b.sysfs_path = "/sys/devices/pci0000:00/0000:01:00.0/host0/port-0:0/expander-0:0/enclosure/b";
    }

    // What a comparison row can vary. The defaults describe a disk on phy 0 without an enclosure
    // or slot, which lets rows stop after the host; a host_id of -1 stands for a disk whose host
    // is not known.
    struct Disk {
        led_cntrl_kind kind;
        std::string path;
        int host_id;
        int phy = 0;
        enclosure_device* enclosure = nullptr;
        int encl_index = -1;
        std::string cntrl_path = {};
    };
    // Returns the record by value, but its controller and enclosure pointers refer to the
    // fixture's members, so it must not outlive the test. Fields not set here, such as ibpi and
    // raid_dev, keep the defaults of block_device.
    block_device make(const Disk& d) {
        block_device b;
        b.cntrl = &cntrls[d.kind];
        b.sysfs_path = d.path;
        b.host_id = d.host_id;
        b.phy_index = d.phy;
        b.enclosure = d.enclosure;
        b.encl_index = d.encl_index;
        b.cntrl_path = d.cntrl_path;
        return b;
    }
};

// What makes two disks share a slot depends on the controller kind: host and phy for direct SCSI,
// enclosure and index behind an expander, the host alone for AHCI, the disk path for Dell and AMD,
// the controller path for NPEM.
TEST_F(BlockCompareTest, SameSlotPerKind) {
    const std::string direct = "/sys/devices/pci0000:00/0000:02:00.0/host1/port-1:0/end_device-1:0/block/sdb";
    const std::string direct2 = "/sys/devices/pci0000:00/0000:02:00.0/host1/port-1:1/end_device-1:1/block/sdc";
    // The expander part in this path is what sets it apart from the two direct ones, and rows that
    // use it carry an enclosure and index when they expect a match.
    const std::string behind = "/sys/devices/pci0000:00/0000:01:00.0/host0/port-0:0/expander-0:0/port-0:0:1/block/sdd";
    const std::string ata = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host2/target2:0:0/2:0:0:0/block/sda";
    const std::string ata2 = "/sys/devices/pci0000:00/0000:00:17.0/ata2/host3/target3:0:0/3:0:0:0/block/sdb";
    const std::string nvme = "/sys/devices/pci0000:00/0000:3b:00.0/nvme/nvme0/nvme0n1";
    struct Case {
        const char* name;
        Disk a;
        Disk b;
        int same;
    };
    // Rows vary one thing at a time where they can. The AHCI match has different paths and phys (0
    // and 7) but host 2 on both sides, which shows that neither path nor phy counts there. An
    // unknown host never matches for SCSI, even against itself, while Dell disks match on the path
    // with host -1.
    const Case cases[] = {
        {"SCSI direct, same phy", {LED_CNTRL_TYPE_SCSI, direct, 1, 3}, {LED_CNTRL_TYPE_SCSI, direct2, 1, 3}, 1},
        {"SCSI direct, other phy", {LED_CNTRL_TYPE_SCSI, direct, 1, 3}, {LED_CNTRL_TYPE_SCSI, direct, 1, 4}, 0},
        {"SCSI direct, other host", {LED_CNTRL_TYPE_SCSI, direct, 1, 3}, {LED_CNTRL_TYPE_SCSI, direct, 2, 3}, 0},
        {"SCSI expander, same slot", {LED_CNTRL_TYPE_SCSI, behind, 0, 0, &enclosure_a, 4},
         {LED_CNTRL_TYPE_SCSI, behind, 0, 0, &enclosure_a, 4}, 1},
        {"SCSI expander, other slot", {LED_CNTRL_TYPE_SCSI, behind, 0, 0, &enclosure_a, 4},
         {LED_CNTRL_TYPE_SCSI, behind, 0, 0, &enclosure_a, 5}, 0},
        {"SCSI expander, other enclosure", {LED_CNTRL_TYPE_SCSI, behind, 0, 0, &enclosure_a, 4},
         {LED_CNTRL_TYPE_SCSI, behind, 0, 0, &enclosure_b, 4}, 0},
        {"SCSI direct and behind an expander", {LED_CNTRL_TYPE_SCSI, direct, 0, 0},
         {LED_CNTRL_TYPE_SCSI, behind, 0, 0}, 0},
        {"SCSI without host", {LED_CNTRL_TYPE_SCSI, direct, -1, 3}, {LED_CNTRL_TYPE_SCSI, direct, -1, 3}, 0},
        {"AHCI, same host", {LED_CNTRL_TYPE_AHCI, ata, 2, 0}, {LED_CNTRL_TYPE_AHCI, ata2, 2, 7}, 1},
        {"AHCI, other host", {LED_CNTRL_TYPE_AHCI, ata, 2}, {LED_CNTRL_TYPE_AHCI, ata, 3}, 0},
        {"AHCI without host", {LED_CNTRL_TYPE_AHCI, ata, 2}, {LED_CNTRL_TYPE_AHCI, ata, -1}, 0},
        {"Dell, same path, no host needed", {LED_CNTRL_TYPE_DELLSSD, nvme, -1}, {LED_CNTRL_TYPE_DELLSSD, nvme, -1}, 1},
        {"Dell, other path", {LED_CNTRL_TYPE_DELLSSD, nvme, -1}, {LED_CNTRL_TYPE_DELLSSD, nvme + "x", -1}, 0},
        {"AMD, same path", {LED_CNTRL_TYPE_AMD, ata, 2}, {LED_CNTRL_TYPE_AMD, ata, 2}, 1},
        {"AMD, other path", {LED_CNTRL_TYPE_AMD, ata, 2}, {LED_CNTRL_TYPE_AMD, ata2, 2}, 0},
        {"NPEM, same controller", {LED_CNTRL_TYPE_NPEM, nvme, -1, 0, nullptr, -1, "/sys/x"},
         {LED_CNTRL_TYPE_NPEM, nvme + "x", -1, 0, nullptr, -1, "/sys/x"}, 1},
        {"kinds differ", {LED_CNTRL_TYPE_AHCI, ata, 2}, {LED_CNTRL_TYPE_AMD, ata, 2}, 0},
    };
    // Both orders are tried because the comparison must be symmetric; a check made on the first
    // argument alone would show up in the swapped call.
    for (const Case& c : cases) {
        block_device a = make(c.a);
        block_device b = make(c.b);
        EXPECT_EQ(block_compare(&a, &b), c.same) << c.name;
        EXPECT_EQ(block_compare(&b, &a), c.same) << c.name;
    }
    // Comes from the "SCSI without host" row, the one that pairs this path with host -1. The
    // logged name starts at the host part of the path, not at /sys.
    EXPECT_TRUE(log.contains("  DEBUG: Device host1/port-1:0/end_device-1:0/block/sdb : No host_id!"));
}

// A duplicate gets its own copy of the RAID record but shares the controller pointer. A disk whose
// pattern was never set comes out as ONESHOT_NORMAL, whereas a pattern that was set is carried
// over.
TEST_F(BlockCompareTest, DuplicateIsDeepAndUnknownBecomesOneshotNormal) {
    block_device original = make({LED_CNTRL_TYPE_SCSI, "/sys/block/x", 1, 2});
    // The original lives on the stack and is never passed to block_device_fini, so this record is
    // deleted by hand at the end of the test.
    original.raid_dev = new raid_device;
    original.raid_dev->sysfs_path = "/sys/devices/virtual/block/md0";
    block_device* copy = block_device_duplicate(&original);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ibpi, LED_IBPI_PATTERN_ONESHOT_NORMAL);
    EXPECT_EQ(copy->ibpi_prev, LED_IBPI_PATTERN_NONE);
    EXPECT_EQ(copy->cntrl, original.cntrl);
    EXPECT_EQ(copy->phy_index, 2);
    ASSERT_NE(copy->raid_dev, nullptr);
    // Different pointers with equal content prove the copy is deep. With a shared record,
    // finishing the copy and then deleting the original's record would free it twice.
    EXPECT_NE(copy->raid_dev, original.raid_dev);
    EXPECT_EQ(copy->raid_dev->sysfs_path, original.raid_dev->sysfs_path);
    EXPECT_EQ(block_compare(&original, copy), 1);
    block_device_fini(copy);

    // The second round reads original.raid_dev again, so it also relies on the first copy's
    // release having left the original's record alone.
    original.ibpi = LED_IBPI_PATTERN_HOTSPARE;
    copy = block_device_duplicate(&original);
    EXPECT_EQ(copy->ibpi, LED_IBPI_PATTERN_HOTSPARE);
    block_device_fini(copy);
    delete original.raid_dev;
}

// The last argument chooses between matching a whole path component (false) and matching part of
// one (true).
TEST_F(BlockCompareTest, BlockDeviceBySysfsPathText) {
    const std::string a = "/sys/devices/pci0000:00/0000:3b:00.0/nvme/nvme0/nvme0n1";
    const std::string b = "/sys/devices/pci0000:00/0000:3b:00.1/nvme/nvme1/nvme1n1";
    block_device* da = new block_device(make({LED_CNTRL_TYPE_DELLSSD, a, -1}));
    block_device* db = new block_device(make({LED_CNTRL_TYPE_DELLSSD, b, -1}));
    // The order of appending matters for the partial lookup below, which is expected to give the
    // first disk.
    ASSERT_TRUE(list_append(&ctx->sys.block, da));
    ASSERT_TRUE(list_append(&ctx->sys.block, db));
    EXPECT_EQ(get_block_device_from_sysfs_path(ctx.ctx, "0000:3b:00.1", false), db);
    EXPECT_EQ(get_block_device_from_sysfs_path(ctx.ctx, "nvme1n1", false), db);
    // "0000:3b:00" is only the beginning of a component in both paths, so the exact search finds
    // nothing.
    EXPECT_EQ(get_block_device_from_sysfs_path(ctx.ctx, "0000:3b:00", false), nullptr);
    // The same text as a partial match fits both disks, and the one appended first is returned.
    EXPECT_EQ(get_block_device_from_sysfs_path(ctx.ctx, "0000:3b:00", true), da);
    EXPECT_EQ(get_block_device_from_sysfs_path(ctx.ctx, "0000:3c", true), nullptr);
}

// Checks which array_state texts produce a record, then how the other attributes are read and what
// replaces them when they can't be.
TEST(MdRecords, ArrayStatesAndTypes) {
    LedMachine m;
    LedLog log;
    LedContext ctx(log);
    struct Case {
        const char* state;
        device_type type;
        // No value means that raid_device_init must give null for this state and type.
        std::optional<raid_state> expected;
    };
    // "inactive" is the one text here whose result depends on the type: refused for a volume,
    // accepted for a container. "clear" is refused for both, and the unknown text "broken" is
    // refused for a volume.
    const Case cases[] = {
        {"clear", DEVICE_TYPE_VOLUME, std::nullopt},       {"clear", DEVICE_TYPE_CONTAINER, std::nullopt},
        {"inactive", DEVICE_TYPE_VOLUME, std::nullopt},    {"inactive", DEVICE_TYPE_CONTAINER, RAID_STATE_INACTIVE},
        {"suspended", DEVICE_TYPE_VOLUME, RAID_STATE_SUSPENDED},
        {"readonly", DEVICE_TYPE_VOLUME, RAID_STATE_READONLY},
        {"read-auto", DEVICE_TYPE_VOLUME, RAID_STATE_READ_AUTO}, {"clean", DEVICE_TYPE_VOLUME, RAID_STATE_CLEAN},
        {"active", DEVICE_TYPE_VOLUME, RAID_STATE_ACTIVE},
        {"write-pending", DEVICE_TYPE_VOLUME, RAID_STATE_WRITE_PENDING},
        {"active-idle", DEVICE_TYPE_VOLUME, RAID_STATE_ACTIVE_IDLE}, {"broken", DEVICE_TYPE_VOLUME, std::nullopt},
    };
    for (const Case& c : cases) {
        // The array is made with one member missing out of six and a check running; these are the
        // numbers tested on the record below.
        std::string path = m.md(5, "1.2", "raid6", c.state, 1, 6, "check");
        raid_device* raid = raid_device_init(path, 5, c.type, ctx.ctx);
        // A null record is turned into an empty optional, so refused and accepted rows go through
        // one comparison.
        EXPECT_EQ(raid != nullptr ? std::optional(raid->array_state) : std::nullopt, c.expected) << c.state;
        if (raid != nullptr) {
            EXPECT_EQ(raid->level, RAID_LEVEL_6);
            EXPECT_EQ(raid->sync_action, RAID_ACTION_CHECK);
            EXPECT_EQ(raid->degraded, 1);
            EXPECT_EQ(raid->raid_disks, 6);
            EXPECT_EQ(raid->type, c.type);
        }
        // Reached for refused rows as well, so raid_device_fini has to accept null.
        raid_device_fini(raid);
        // The same number, 5, is used in every round, so the directory and its /sys/block entry go
        // away before the next row builds them with another state.
        std::filesystem::remove_all(m.root().path("/sys/devices/virtual/block/md5"));
        std::filesystem::remove(m.root().path("/sys/block/md5"));
    }
    EXPECT_TRUE(log.contains("(raid_device_init) path: md5, level=6, state=7, degraded=1, disks=6, type=1"));

    // Unreadable attributes take their defaults.
    std::string path = m.md(6, "1.2", "raid1", "clean", 0, 2, "");
    std::filesystem::remove(m.root().path(path + "/md/degraded"));
    std::filesystem::remove(m.root().path(path + "/md/raid_disks"));
    // The level file exists but holds a text that names no level, which gives RAID_LEVEL_UNKNOWN
    // and still a usable record.
    m.write(path + "/md/level", "raid99\n");
    raid_device* raid = raid_device_init(path, 6, DEVICE_TYPE_VOLUME, ctx.ctx);
    ASSERT_NE(raid, nullptr);
    // A missing degraded file gives -1, distinct from the 0 of a healthy array, whereas a missing
    // raid_disks gives 0. The files held 0 and 2 before their removal, so neither result can be a
    // leftover.
    EXPECT_EQ(raid->degraded, -1);
    EXPECT_EQ(raid->raid_disks, 0);
    EXPECT_EQ(raid->level, RAID_LEVEL_UNKNOWN);
    EXPECT_EQ(raid->sync_action, RAID_ACTION_UNKNOWN);
    raid_device_fini(raid);
}

// A member record is made when its device leads to a disk in the scanned list and its slot is a
// number that is not negative.
TEST(MdRecords, MembersNeedADiskOfTheListAndANumericSlot) {
    LedMachine m;
    LedLog log;
    LedContext ctx(log);
    const std::string disk = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host2/target2:0:0/2:0:0:0/block/sda";
    // The partition attribute marks sda2 as part of sda, so a member on the partition must be tied
    // to the record of the whole disk.
    m.write(disk + "/sda2/partition", "2\n");
    block_device* b = new block_device;
    b->sysfs_path = disk;
    ASSERT_TRUE(list_append(&ctx->sys.block, b));
    std::string md = m.md(0, "1.2", "raid1", "clean", 0, 2, "idle");

    struct Case {
        const char* name;
        std::string member_dir;
        const char* slot;
        const char* state;
        bool made;
        // Left at 0 in rows where no record is expected, since the state is compared for existing
        // records alone.
        unsigned member_state = 0;
    };
    // In the partition row "want_replacement" has no flag in the expected mask: words without a
    // flag are skipped and don't spoil the others. The slot "-1" is refused just as "none" is.
    const Case cases[] = {
        {"disk", disk, "1", "in_sync,write_mostly", true, SLAVE_STATE_IN_SYNC | SLAVE_STATE_WRITE_MOSTLY},
        {"partition of the disk", disk + "/sda2", "0", "faulty,spare,blocked,want_replacement", true,
         SLAVE_STATE_FAULTY | SLAVE_STATE_SPARE | SLAVE_STATE_BLOCKED},
        {"slot none", disk, "none", "spare", false},
        {"slot not a number", disk, "-1", "in_sync", false},
        {"disk not scanned", "/sys/devices/virtual/block/loop0", "0", "in_sync", false},
    };
    for (const Case& c : cases) {
        // Each row reuses the member name x, which is why its directory is removed at the end of
        // the round.
        m.md_member(md, "x", c.member_dir, c.slot, c.state);
        slave_device* slave = slave_device_init(md + "/md/dev-x", &ctx->sys.block);
        EXPECT_EQ(slave != nullptr, c.made) << c.name;
        if (slave != nullptr) {
            EXPECT_EQ(slave->block, b) << c.name;
            EXPECT_EQ(slave->member_state, c.member_state) << c.name;
        }
        slave_device_fini(slave);
        std::filesystem::remove_all(m.root().path(md + "/md/dev-x"));
    }
}

}  // namespace

namespace {

// The metadata text decides the list: "external:" with a format name makes a container, while
// "external:" followed by / or - and a container's name makes a volume inside it, like a native
// version such as 1.2.
TEST(MdRecords, MetadataVersionMakesContainerOrVolume) {
    LedMachine m;
    LedLog log;
    std::string container = m.md(127, "external:imsm", "container", "inactive", 0, 0, "");
    std::string member_array = m.md(126, "external:/md127/0", "raid1", "active", 0, 2, "idle");
    std::string dash = m.md(125, "external:-md127/1", "raid0", "active", 0, 2, "");
    std::string native = m.md(0, "1.2", "raid1", "clean", 0, 2, "idle");
    m.md(1, "", "raid1", "clean", 0, 2, "idle");  // no metadata text: skipped
    m.write("/sys/devices/virtual/block/md2/dev", "259:3\n");  // not an MD device number
    // md2 gets valid metadata and a valid state, so its device number is the one thing that can
    // keep it out of the volumes.
    m.write("/sys/devices/virtual/block/md2/md/metadata_version", "1.2\n");
    m.write("/sys/devices/virtual/block/md2/md/array_state", "clean\n");
    m.symlink("/sys/devices/virtual/block/md2", "/sys/block/md2");
    LedContext ctx(log);
    // The scan must succeed as a whole although md1 and md2 yield nothing; an array that is passed
    // over is no error.
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
    std::vector<std::string> volumes;
    for (raid_device* r : ctx->sys.volum) volumes.push_back(r->sysfs_path);
    // The arrays were created as 127, 126, 125 and 0, yet the volumes are expected as md0, md125,
    // md126, so the order can't come from creation.
    EXPECT_EQ(volumes, (std::vector<std::string>{native, dash, member_array}));
    ASSERT_EQ(list_size(&ctx->sys.cntnr), 1u);
    EXPECT_EQ(ctx->sys.cntnr.head->item->sysfs_path, container);
    EXPECT_EQ(ctx->sys.cntnr.head->item->type, DEVICE_TYPE_CONTAINER);
}

// A PCI slot is tied to a disk by address: the slot's text has no function number, and the disk's
// path holds the same address with ".0" added.
TEST(PciSlots, RecordAndView) {
    LedMachine m;
    LedLog log;
    LedContext ctx(log);
    m.write("/sys/bus/pci/slots/12/address", "10000:01:00\n");
    // A slot directory without an address file, for which pci_slot_init must give null.
    m.mkdir("/sys/bus/pci/slots/13");
    block_device* b = new block_device;
    b->sysfs_path = "/sys/devices/pci0000:00/0000:00:0e.0/pci10000:00/10000:00:02.0/10000:01:00.0/nvme/nvme0/nvme0n1";
    ASSERT_TRUE(list_append(&ctx->sys.block, b));

    EXPECT_EQ(pci_slot_init("/sys/bus/pci/slots/13", ctx.ctx), nullptr);
    pci_slot* slot = pci_slot_init("/sys/bus/pci/slots/12", ctx.ctx);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->address, "10000:01:00");
    slot_property* view = pci_slot_property_init(slot);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->c->cntrl_type, LED_CNTRL_TYPE_VMD);
    // Found through the address 10000:01:00, which appears in the path of b as 10000:01:00.0.
    EXPECT_EQ(view->bl_device, b);
    EXPECT_EQ(view->slot_id, "/sys/bus/pci/slots/12");
    EXPECT_EQ(view->slot_spec.pci, slot);
    // The view goes first because its slot_spec still points at the slot, which is released
    // separately.
    slot_property_fini(view);
    pci_slot_fini(slot);
}

}  // namespace
