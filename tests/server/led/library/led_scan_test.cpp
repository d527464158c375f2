// One machine with every kind the library drives here: an SES enclosure behind an expander on a SAS
// HBA, an isci function with a directly attached disk, an Intel AHCI function with enclosure
// messages, a plain mass-storage function and a network function, MD volumes and a container.
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_slots.h"
#include "server/led/library/raid_device.h"
#include "server/led/library/slave_device.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <map>

using ::testing::ElementsAre;

namespace {

// Each address links a disk's end device in sysfs to a descriptor of the SES enclosure. SAS_SDD is
// given to sdd's end device but to no descriptor, so sdd finds no slot.
constexpr uint64_t SAS_SDB = 0x5000c50000000001;
constexpr uint64_t SAS_SDC = 0x5000c50000000002;
constexpr uint64_t SAS_SDD = 0x5000c50000000003;

class LedScanTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    FakeSesTransport ses;
    FakeSmpTarget smp;
    std::string hba, isci, ahci;
    std::string sda, sdb, sdc, sdd, sde, sdf;
    std::string md0, md126, md127;

    void SetUp() override {
        hba = m.pci("0000:00:01.0", 0x010700, 0x1000, 0x0097, "mpt3sas");
        std::string port0 = m.sas_host(hba, 0, 4) + "/port-0:0";
        m.mkdir(port0 + "/phy-0:0");
        std::string exp = m.expander(port0, "expander-0:0", 0x500605b000000000);
        // The number n is used for the port, the end device and the target alike: n = 1 puts sdc
        // under port-0:0:1/end_device-0:0:1/target0:0:1/0:0:1:0. The returned path is the one the
        // tests later compare and pass to led_set.
        auto behind_expander = [&](int n, uint64_t sas, const std::string& name, unsigned minor) {
            std::string id = std::to_string(n);
            std::string ed = m.end_device(exp + "/port-0:0:" + id, "end_device-0:0:" + id, sas);
            return m.disk(ed + "/target0:0:" + id + "/0:0:" + id + ":0", name, 8, minor);
        };
        // Minors step by 16 because sd numbers whole disks that way on major 8. The 8:16 of sdb
        // must stay in step with the device node made in the name lookup test.
        sdb = behind_expander(0, SAS_SDB, "sdb", 16);
        sdc = behind_expander(1, SAS_SDC, "sdc", 32);
        sdd = behind_expander(2, SAS_SDD, "sdd", 48);
        // The SES device hangs off the same expander as the three disks, with an address of its
        // own that differs from the expander's.
        std::string ses_dev =
            m.end_device(exp + "/port-0:0:12", "end_device-0:0:12", 0x500605b00000003e) + "/target0:0:12/0:0:12:0";
        m.enclosure(ses_dev, "sg2");
        // The four descriptors cover different ways to fill a slot: an index stated with EIP, no
        // EIP so that the position counts, a SAS slot with address 0 and thus no disk, and a
        // protocol other than SAS. Changing their order changes the slot ids and indexes expected
        // below.
        ses.add(FakeSesEnclosure("/dev/sg2", {{0x17, 4}},
                                 {{6, true, 0, SAS_SDB}, {6, false, 0, SAS_SDC}, {6, true, 2, 0}, {1, false, 0, 0}}));

        isci = m.pci("0000:00:02.0", 0x010700, 0x8086, 0x1d6b, "isci");
        std::string port1 = m.sas_host(isci, 1, 6) + "/port-1:0";
        // The phy number 2 goes with the phy_index expected for sde and with the register bit
        // checked after a flush.
        m.mkdir(port1 + "/phy-1:2");
        sde = m.disk(m.end_device(port1, "end_device-1:0", 0x4433221100000002) + "/target1:0:0/1:0:0:0", "sde", 8, 64);

        ahci = m.pci("0000:00:1f.2", 0x010601, 0x8086, 0x2822, "ahci");
        m.libahci_em_messages(true);
        std::string host2 = ahci + "/ata1/host2";
        // The attribute starts empty, so a test can tell whether a request reached it.
        m.write(host2 + "/scsi_host/host2/em_message", "");
        sda = m.disk(host2 + "/target2:0:0/2:0:0:0", "sda", 8, 0);

        // This function has a mass-storage class but is not among the expected controllers, so its
        // disk sdf must not get a block record either.
        std::string plain = m.pci("0000:00:03.0", 0x010400, 0x1234, 0x0001, "megaraid_sas");
        sdf = m.disk(plain + "/host3/target3:0:0/3:0:0:0", "sdf", 8, 80);
        m.pci("0000:00:04.0", 0x020000, 0x8086, 0x1533, "igb");

        // One of three RAID5 disks is missing and a recovery is running. That makes the in_sync
        // members degraded and the spare sdc a rebuilding disk. The metadata text names md127 as
        // the container.
        md126 = m.md(126, "external:/md127/0", "raid5", "active", 1, 3, "recover");
        m.md_member(md126, "sda", sda, "0", "in_sync");
        m.md_member(md126, "sdb", sdb, "1", "in_sync");
        m.md_member(md126, "sdc", sdc, "2", "spare");
        // sda and sdb are listed here as well as in md126, while sde is in the container alone.
        // This overlap shows whether the scan prefers the volume over the container.
        md127 = m.md(127, "external:imsm", "container", "inactive", 0, 0, "");
        m.md_member(md127, "sda", sda, "0", "in_sync");
        m.md_member(md127, "sdb", sdb, "1", "in_sync");
        m.md_member(md127, "sde", sde, "2", "in_sync");
        // The sole member of md0 is sdf, which has no block record, so the volume is listed
        // without members.
        md0 = m.md(0, "1.2", "raid1", "clean", 0, 2, "idle");
        m.md_member(md0, "sdf", sdf, "0", "in_sync");
        m.md(1, "1.2", "raid1", "inactive", 0, 2, "");
    }

    // Compares whole paths and returns null for a disk the scan left out. A later led_scan
    // rebuilds the lists, so the pointers are used before it.
    static block_device* find_block(led_ctx* ctx, const std::string& path) {
        for (block_device* b : ctx->sys.block)
            if (b->sysfs_path == path) return b;
        return nullptr;
    }
};

// Checks one scan in the order its records build on each other: enclosures and controllers, then
// disks, arrays and members, then the patterns and slots derived from them.
TEST_F(LedScanTest, ScanBuildsTheRecordsOfEveryKind) {
    LedContext ctx(log);
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);

    ASSERT_EQ(list_size(&ctx->sys.enclo), 1u);
    enclosure_device* enc = ctx->sys.enclo.head->item;
    EXPECT_EQ(enc->sg_path, "/dev/sg2");
    // The expected value is the expander's address, not the 0x500605b00000003e of the SES end
    // device.
    EXPECT_EQ(enc->sas_address, 0x500605b000000000u);
    ASSERT_EQ(enc->slots.size(), 4u);
    EXPECT_EQ(enc->slots[0].element_index, 0);
    EXPECT_EQ(enc->slots[0].sas_address, SAS_SDB);
    EXPECT_EQ(enc->slots[1].element_index, 1);  // without EIP: the descriptor's position
    EXPECT_EQ(enc->slots[1].sas_address, SAS_SDC);
    EXPECT_EQ(enc->slots[3].element_index, -1);  // not SAS

    std::vector<std::pair<std::string, led_cntrl_kind>> cntrls;
    for (cntrl_device* c : ctx->sys.cntrl) cntrls.emplace_back(c->sysfs_path, c->cntrl_type);
    // ElementsAre fixes the order too, and the lookup of the isci controller as the second list
    // item depends on it.
    EXPECT_THAT(cntrls, ElementsAre(std::pair{hba, LED_CNTRL_TYPE_SCSI}, std::pair{isci, LED_CNTRL_TYPE_SCSI},
                                    std::pair{ahci, LED_CNTRL_TYPE_AHCI}));
    cntrl_device* isci_cntrl = ctx->sys.cntrl.head->next->item;
    EXPECT_TRUE(isci_cntrl->isci_present);
    ASSERT_NE(isci_cntrl->hosts, nullptr);
    EXPECT_EQ(isci_cntrl->hosts->host_id, 1);
    // Six is the number of phys SetUp gave to host1.
    EXPECT_EQ(isci_cntrl->hosts->ports, 6);
    EXPECT_FALSE(ctx->sys.cntrl.head->item->isci_present);

    // sdd sits behind the expander in no slot, sdf on a function that drives no LEDs.
    std::vector<std::string> disks;
    for (block_device* b : ctx->sys.block) disks.push_back(b->sysfs_path);
    // The order follows the names, although SetUp makes sda after sde.
    EXPECT_THAT(disks, ElementsAre(sda, sdb, sdc, sde));
    EXPECT_TRUE(log.contains("Device initialization failed for '/sys/block/sdd'"));

    block_device* a = find_block(ctx.ctx, sda);
    // An AHCI disk is driven through its scsi_host directory, whereas a disk on a SAS host gets
    // the path of the host's bsg entry.
    EXPECT_EQ(a->cntrl_path, ahci + "/ata1/host2/scsi_host/host2");
    EXPECT_EQ(a->host_id, 2);
    block_device* b = find_block(ctx.ctx, sdb);
    EXPECT_EQ(b->cntrl_path, hba + "/host0/bsg/sas_host0");
    EXPECT_EQ(b->enclosure, enc);
    EXPECT_EQ(b->encl_index, 0);
    EXPECT_EQ(find_block(ctx.ctx, sdc)->encl_index, 1);
    block_device* e = find_block(ctx.ctx, sde);
    EXPECT_EQ(e->cntrl_path, isci + "/host1/bsg/sas_host1");
    EXPECT_EQ(e->phy_index, 2);
    // The disk points at the controller's own host record, so disks on one host share a single
    // pattern buffer. The buffer has 8 entries although the host has 6 phys.
    EXPECT_EQ(e->host, isci_cntrl->hosts);
    EXPECT_EQ(e->host->ibpi_buffer.size(), 8u);

    // md1 is an inactive volume; md127 an inactive container, kept.
    std::vector<std::string> volumes;
    for (raid_device* r : ctx->sys.volum) volumes.push_back(r->sysfs_path);
    EXPECT_THAT(volumes, ElementsAre(md0, md126));
    ASSERT_EQ(list_size(&ctx->sys.cntnr), 1u);
    EXPECT_EQ(ctx->sys.cntnr.head->item->sysfs_path, md127);
    EXPECT_EQ(ctx->sys.cntnr.head->item->array_state, RAID_STATE_INACTIVE);
    EXPECT_EQ(ctx->sys.cntnr.head->item->device_num, 127);

    // The container's members that a volume already holds are dropped; sdf has no block device.
    std::vector<std::pair<std::string, std::string>> members;
    // Four pairs remain of the seven memberships made in SetUp: sda and sdb drop out of md127, and
    // sdf drops out of md0.
    for (slave_device* s : ctx->sys.slave) members.emplace_back(s->raid->sysfs_path, s->block->sysfs_path);
    EXPECT_THAT(members, ElementsAre(std::pair{md126, sda}, std::pair{md126, sdb}, std::pair{md126, sdc},
                                     std::pair{md127, sde}));

    // RAID5 with one disk missing: members are in a critical array, the spare rebuilds.
    EXPECT_EQ(a->ibpi, LED_IBPI_PATTERN_DEGRADED);
    EXPECT_EQ(b->ibpi, LED_IBPI_PATTERN_DEGRADED);
    EXPECT_EQ(find_block(ctx.ctx, sdc)->ibpi, LED_IBPI_PATTERN_REBUILD);
    EXPECT_EQ(e->ibpi, LED_IBPI_PATTERN_NORMAL);
    ASSERT_NE(a->raid_dev, nullptr);
    // sda belongs to both md126 and md127, and the volume wins.
    EXPECT_EQ(a->raid_dev->sysfs_path, md126);
    EXPECT_EQ(e->raid_dev->sysfs_path, md127);
    EXPECT_TRUE(log.contains("(_set_block_state): device: sdc, state: REBUILD"));

    // One view per enclosure slot, named by the sg node and element index.
    std::vector<std::string> slot_ids;
    for (slot_property* s : ctx->sys.slots) slot_ids.push_back(s->slot_id);
    // The id is the node, a dash and the element index, so the index -1 of the slot that is not
    // SAS gives "/dev/sg2--1".
    EXPECT_THAT(slot_ids, ElementsAre("/dev/sg2-0", "/dev/sg2-1", "/dev/sg2-2", "/dev/sg2--1"));
    EXPECT_EQ(ctx->sys.slots.head->item->bl_device, b);

    // A second scan starts from nothing.
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
    // If the second scan added to the old lists, both counts would be 8.
    EXPECT_EQ(list_size(&ctx->sys.block), 4u);
    EXPECT_EQ(list_size(&ctx->sys.slave), 4u);
}

// Runs the scan once per row. As soon as an allow pattern exists, the exclude list is not
// consulted, which the third row shows by naming isci in both and keeping it.
TEST_F(LedScanTest, AllowListDecidesAloneThenExcludeList) {
    struct Case {
        std::vector<std::string> allow;
        std::vector<std::string> exclude;
        std::vector<std::string> kept;
        std::string logged;
    };
    // Patterns are regular expressions searched for within the sysfs path. In the first row 0[12]
    // matches 01.0 and 02.0, so hba and isci go and ahci at 1f.2 stays.
    std::vector<Case> cases = {
        {{}, {"0000:00:0[12]\\.0$"}, {ahci}, hba + " found on EXCLUDELIST, ignoring"},
        {{"1f\\.2"}, {}, {ahci}, hba + " not found on ALLOWLIST, ignoring"},
        {{isci}, {isci}, {isci}, ahci + " not found on ALLOWLIST, ignoring"},
        {{"("}, {}, {}, ""},  // a pattern that does not compile matches nothing
    };
    for (const Case& c : cases) {
        // A new context per row keeps the patterns of one row from reaching the next.
        LedContext ctx(log);
        // Adding a pattern succeeds even for "(", and the allow list still counts as present, so
        // that row keeps no controller.
        for (const std::string& p : c.allow) ASSERT_EQ(device_allow_pattern_add(ctx.ctx, p.c_str()), LED_STATUS_SUCCESS);
        for (const std::string& p : c.exclude)
            ASSERT_EQ(device_exclude_pattern_add(ctx.ctx, p.c_str()), LED_STATUS_SUCCESS);
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
        std::vector<std::string> kept;
        for (cntrl_device* cntrl : ctx->sys.cntrl) kept.push_back(cntrl->sysfs_path);
        EXPECT_EQ(kept, c.kept) << (c.allow.empty() ? "" : c.allow[0]);
        // The log runs on through the rows, so each expected line has to be one that no earlier
        // row writes.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
    }
    EXPECT_EQ(device_allow_pattern_add(nullptr, "x"), LED_STATUS_NULL_POINTER);
    EXPECT_EQ(device_exclude_pattern_add(nullptr, "x"), LED_STATUS_NULL_POINTER);
}

// Follows requests from led_set to the transports: AHCI writes at once, while the SES page waits
// for led_flush.
TEST_F(LedScanTest, SetNeedsTheExactPathAndFlushRunsEveryTransport) {
    LedContext ctx(log);
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);

    // The /sys/block link leads to the same disk but is refused, as are a trailing slash and a
    // path one character short. The empty em_message afterwards shows that none of them was
    // written.
    EXPECT_EQ(led_set(ctx.ctx, "/sys/block/sda", LED_IBPI_PATTERN_REBUILD), LED_STATUS_NO_BLOCK_DEVICE);
    EXPECT_EQ(led_set(ctx.ctx, (sda + "/").c_str(), LED_IBPI_PATTERN_REBUILD), LED_STATUS_NO_BLOCK_DEVICE);
    EXPECT_EQ(led_set(ctx.ctx, sda.substr(0, sda.size() - 1).c_str(), LED_IBPI_PATTERN_REBUILD),
              LED_STATUS_NO_BLOCK_DEVICE);
    EXPECT_EQ(m.read(ahci + "/ata1/host2/scsi_host/host2/em_message"), "");

    // The transport's own failure is not the result: sde on isci refuses PFA.
    EXPECT_EQ(led_set(ctx.ctx, sde.c_str(), LED_IBPI_PATTERN_PFA), LED_STATUS_SUCCESS);
    EXPECT_EQ(led_set(ctx.ctx, sda.c_str(), LED_IBPI_PATTERN_REBUILD), LED_STATUS_SUCCESS);
    // The attribute takes the message as decimal text: 4718592 is 0x480000, that is, bits 19 and
    // 22. It is there before any flush.
    EXPECT_EQ(m.read(ahci + "/ata1/host2/scsi_host/host2/em_message"), "4718592");
    EXPECT_EQ(led_set(ctx.ctx, sdb.c_str(), LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);
    EXPECT_EQ(led_set(ctx.ctx, sde.c_str(), LED_IBPI_PATTERN_FAILED_DRIVE), LED_STATUS_SUCCESS);

    FakeSesEnclosure& enc = ses.enclosures.front();
    // The locate request for sdb is held in memory until the flush.
    EXPECT_TRUE(enc.sent.empty());
    led_flush(ctx.ctx);
    // sdb and sdc share the enclosure: each flush sends page 2 once anything was written.
    EXPECT_EQ(enc.sent.size(), 2u);
    EXPECT_EQ(enc.element(0, 0)[2] & 0x02, 0x02);
    EXPECT_EQ(enc.bad_arguments, 0);
    EXPECT_EQ(led_is_management_supported(ctx.ctx, sdb.c_str()), LED_CNTRL_TYPE_SCSI);
    EXPECT_EQ(led_is_management_supported(ctx.ctx, sda.c_str()), LED_CNTRL_TYPE_AHCI);
    // sdf was left out by the scan, so no controller type is known for it.
    EXPECT_EQ(led_is_management_supported(ctx.ctx, sdf.c_str()), LED_CNTRL_TYPE_UNKNOWN);

    // The isci host's general-purpose register went out with sde's error bit (phy 2: bit 8).
    ASSERT_FALSE(smp.exchanges.empty());
    const SmpExchange& last = smp.exchanges.back();
    EXPECT_EQ(last.node, "/dev/bsg/sas_host1");
    // With three bits per phy, the error bit of phy 2 is 2 * 3 + 2 = 8, so the register is 0x100.
    // Sent with the high byte first, it gives 00 00 01 00 in bytes 8 to 11 of the frame.
    EXPECT_THAT(last.request, ElementsAre(0x40, 0x82, 4, 1, 1, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0));

    // An attribute takes each write whole; a plain file keeps the longer earlier text.
    m.write(ahci + "/ata1/host2/scsi_host/host2/em_message", "");
    // Without the emptying above, writing "0" over "4718592" would leave "0718592" in the file.
    off_all(ctx.ctx);
    EXPECT_EQ(m.read(ahci + "/ata1/host2/scsi_host/host2/em_message"), "0");
}

TEST_F(LedScanTest, DeviceNameLookupResolvesPathsAndDeviceNodes) {
    // The lookup is given no length, so the buffer has the library's path size.
    char result[LED_PATH_SIZE] = {};
    EXPECT_EQ(led_device_name_lookup("/sys/block/sdb", result), LED_STATUS_SUCCESS);
    EXPECT_EQ(std::string(result), sdb);
    EXPECT_EQ(led_device_name_lookup("/sys/block/nothing", result), LED_STATUS_INVALID_PATH);

    // The checks above need no device nodes and run for any user; the skip ends the test here for
    // others than root.
    if (geteuid() != 0) GTEST_SKIP() << "device nodes need root to be made";
    // The node's numbers 8:16 lead to sdb through the /sys/dev/block entry that SetUp made for the
    // disk.
    ASSERT_TRUE(m.root().mknod("/dev/sdb", true, 8, 16));
    m.symlink("/dev/sdb", "/dev/disk/by-id/wwn-0x5000c50000000001");
    EXPECT_EQ(led_device_name_lookup("/dev/disk/by-id/wwn-0x5000c50000000001", result), LED_STATUS_SUCCESS);
    EXPECT_EQ(std::string(result), sdb);

    // What the lookup gives is what led_set takes.
    LedContext ctx(log);
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
    EXPECT_EQ(led_set(ctx.ctx, result, LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);

    // The node exists, but no disk has the numbers 8:250, so there is no sysfs path to return.
    ASSERT_TRUE(m.root().mknod("/dev/sdz", true, 8, 250));
    EXPECT_EQ(led_device_name_lookup("/dev/sdz", result), LED_STATUS_INVALID_PATH);
}

// Walks the lists with their built-in cursor. Since each call to next or prev moves it, the order
// of the calls below matters.
TEST_F(LedScanTest, SlotAndControllerListsWalkBothWays) {
    LedContext ctx(log);
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);

    led_slot_list* slots = nullptr;
    EXPECT_EQ(led_slots_get(ctx.ctx, nullptr), LED_STATUS_LIST_PLACE_MISSING);
    ASSERT_EQ(led_slots_get(ctx.ctx, &slots), LED_STATUS_SUCCESS);
    led_slot_list_entry* first = led_slot_next(slots);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(led_slot_id(first), "/dev/sg2-0");
    EXPECT_STREQ(led_slot_device(first), "/dev/sdb");
    EXPECT_EQ(led_slot_cntrl(first), LED_CNTRL_TYPE_SCSI);
    EXPECT_EQ(led_slot_state(first), LED_IBPI_PATTERN_NORMAL);
    EXPECT_STREQ(led_slot_id(led_slot_next(slots)), "/dev/sg2-1");
    // The third slot has SAS address 0 and therefore no disk, so its device name is null.
    led_slot_list_entry* third = led_slot_next(slots);
    EXPECT_EQ(led_slot_device(third), nullptr);
    EXPECT_NE(led_slot_next(slots), nullptr);
    EXPECT_EQ(led_slot_next(slots), nullptr);
    // After a reset the cursor is at neither end, so the first step back yields the last entry.
    led_slot_list_reset(slots);
    EXPECT_STREQ(led_slot_id(led_slot_prev(slots)), "/dev/sg2--1");

    // Setting a slot writes, flushes and reads the enclosure back.
    EXPECT_EQ(led_slot_set(ctx.ctx, first, LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);
    EXPECT_EQ(led_slot_state(first), LED_IBPI_PATTERN_LOCATE);
    EXPECT_EQ(ses.enclosures.front().sent.size(), 1u);
    led_slot_list_free(slots);

    // The slot is found without the "/dev/" prefix. Entries from the find functions stand alone
    // and are freed one by one, unlike those taken from a list.
    led_slot_list_entry* by_slot = led_slot_find_by_slot(ctx.ctx, LED_CNTRL_TYPE_SCSI, "sg2-1");
    ASSERT_NE(by_slot, nullptr);
    EXPECT_STREQ(led_slot_device(by_slot), "/dev/sdc");
    led_slot_list_entry_free(by_slot);
    led_slot_list_entry* by_device = led_slot_find_by_device_name(ctx.ctx, LED_CNTRL_TYPE_SCSI, "/dev/sdb");
    ASSERT_NE(by_device, nullptr);
    EXPECT_STREQ(led_slot_id(by_device), "/dev/sg2-0");
    led_slot_list_entry_free(by_device);
    // The controller type must match as well: sdb has a slot, but on a SCSI controller.
    EXPECT_EQ(led_slot_find_by_device_name(ctx.ctx, LED_CNTRL_TYPE_VMD, "/dev/sdb"), nullptr);

    led_cntrl_list* cntrls = nullptr;
    ASSERT_EQ(led_cntrls_get(ctx.ctx, &cntrls), LED_STATUS_SUCCESS);
    // On a list not yet walked, the first step back gives the last controller, ahci, and the next
    // gives isci.
    led_cntrl_list_entry* c = led_cntrl_prev(cntrls);
    EXPECT_STREQ(led_cntrl_path(c), ahci.c_str());
    EXPECT_EQ(led_cntrl_type(c), LED_CNTRL_TYPE_AHCI);
    EXPECT_EQ(led_cntrl_type(led_cntrl_prev(cntrls)), LED_CNTRL_TYPE_SCSI);
    led_cntrl_list_free(cntrls);

    EXPECT_TRUE(led_controller_slot_support(LED_CNTRL_TYPE_SCSI));
    // AHCI disks can be driven but have no slots to list.
    EXPECT_FALSE(led_controller_slot_support(LED_CNTRL_TYPE_AHCI));
    EXPECT_EQ(led_string_to_cntrl_type("dell ssd"), LED_CNTRL_TYPE_DELLSSD);
    EXPECT_EQ(led_string_to_cntrl_type("nvme"), LED_CNTRL_TYPE_UNKNOWN);
    EXPECT_STREQ(led_cntrl_type_to_string(LED_CNTRL_TYPE_NPEM), "NPEM");
}

TEST_F(LedScanTest, MembersOnlyDropsOtherDisksAndTheirSlots) {
    // sdb has to leave both the volume and the container, since membership in either would keep
    // it.
    std::filesystem::remove_all(m.root().path(md126 + "/md/dev-sdb"));
    std::filesystem::remove_all(m.root().path(md127 + "/md/dev-sdb"));
    LedContext ctx(log);
    // The last argument limits the scan to array members and must be set before the scan that is
    // to obey it.
    ASSERT_EQ(device_blink_behavior_set(ctx.ctx, 0, 0, 0, 1), LED_STATUS_SUCCESS);
    ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
    std::vector<std::string> disks;
    for (block_device* b : ctx->sys.block) disks.push_back(b->sysfs_path);
    EXPECT_THAT(disks, ElementsAre(sda, sdc, sde));
    // The slot itself stays in the list and merely loses its disk.
    EXPECT_EQ(ctx->sys.slots.head->item->bl_device, nullptr);  // sdb's slot
    EXPECT_EQ(device_blink_behavior_set(nullptr, 0, 0, 0, 0), LED_STATUS_NULL_POINTER);
}

TEST(LedLibrary, NullContextsAndPatternTexts) {
    EXPECT_EQ(led_free(nullptr), LED_STATUS_NULL_POINTER);
    EXPECT_EQ(led_scan(nullptr), LED_STATUS_NULL_POINTER);
    EXPECT_EQ(led_new(nullptr), LED_STATUS_NULL_POINTER);

    char buf[32];
    EXPECT_STREQ(ibpi2str(LED_IBPI_PATTERN_LOCATE_OFF, buf, sizeof(buf)), "LOCATE_OFF");
    EXPECT_STREQ(ibpi2str(LED_IBPI_PATTERN_UNKNOWN, buf, sizeof(buf)), "UNKNOWN");
    // A value without a name is printed as its number.
    EXPECT_STREQ(ibpi2str(LED_IBPI_PATTERN_NONE, buf, sizeof(buf)), "(unknown: 1)");
    EXPECT_STREQ(ibpi2str(LED_SES_REQ_FAULT, buf, sizeof(buf)), "(unknown: 31)");
    EXPECT_STREQ(ibpi2str(33, buf, sizeof(buf)), "(unknown: 33)");
    // The value is above 2147483647, so it must be printed as unsigned; as a signed 32-bit number
    // it would read -294967296. The text takes 21 characters and fits the buffer.
    EXPECT_STREQ(ibpi2str(4000000000u, buf, sizeof(buf)), "(unknown: 4000000000)");
}

TEST(LedLibrary, LogLinesCarryTimeTagAndSyslogPriority) {
    LedMachine m;
    LedLog log;
    LedContext ctx(log);
    // The context starts at debug level, so the level is lowered here for the debug line to be
    // dropped.
    led_log_level_set(ctx.ctx, LED_LOG_LEVEL_INFO);
    lib_log(ctx.ctx, LED_LOG_LEVEL_ERROR, "e %d", 1);
    lib_log(ctx.ctx, LED_LOG_LEVEL_WARNING, "w");
    lib_log(ctx.ctx, LED_LOG_LEVEL_INFO, "i");
    lib_log(ctx.ctx, LED_LOG_LEVEL_DEBUG, "d");  // above the context's level
    lib_log(nullptr, LED_LOG_LEVEL_ERROR, "no context");

    std::string file = log.file();
    std::vector<std::string> lines;
    // Splits the file at the newlines; a rest without a closing newline would not be counted.
    for (size_t at = 0, nl; (nl = file.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(file.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u);
    // "%b %d %T " then the tag.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]   ERROR: e 1"));
    EXPECT_TRUE(lines[1].ends_with(" WARNING: w"));
    EXPECT_TRUE(lines[2].ends_with("    INFO: i"));
    std::vector<std::pair<int, std::string>> sys;
    for (const auto& l : LedLog::syslog_lines()) sys.emplace_back(l.priority, l.text);
    // The syslog lines carry the bare message, with the level given as a priority instead of a
    // tag.
    EXPECT_THAT(sys, ElementsAre(std::pair{LOG_ERR, std::string("e 1")}, std::pair{LOG_WARNING, std::string("w")},
                                 std::pair{LOG_INFO, std::string("i")}));

    // Without a log descriptor nothing is written anywhere.
    led_log_fd_set(ctx.ctx, -1);
    lib_log(ctx.ctx, LED_LOG_LEVEL_ERROR, "dropped");
    // The count stays at 3, so a missing descriptor also stops the syslog copy.
    EXPECT_EQ(LedLog::syslog_lines().size(), 3u);
}

}  // namespace
