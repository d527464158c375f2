// NVMe drives in the hotplug slots of a VMD domain: detection, binding, slot views and the
// attention values written.
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_slots.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/pci_slot.h"
#include "server/led/library/vmdssd.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using ::testing::ElementsAre;

namespace {

// Checks that NVMe drives behind a VMD controller are tied to PCI hotplug slots and that LED
// patterns become numbers in a slot's attention attribute. The fixture lays out one domain with
// two drives, only one of them in a slot, and scans it. The link between the parts is the PCI
// address: a slot belongs to a drive when its address, which has no function number, matches the
// drive's. Sending, comparing disks and the public slot list all rely on that match, and a pattern
// is written at once, with no flush to follow.
class VmdTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    LedContext ctx{log};
    std::string vmd, port, in_slot, in_slot_ns2, no_slot;

    void SetUp() override {
        vmd = m.vmd("0000:5d:05.5", "10000");
        port = m.pci_at(vmd + "/pci10000:00", "10000:00:02.0", 0x060400, 0x8086, 0x2030, "pcieport");
        in_slot = m.nvme(port, "10000:01:00.0", 0);
        // A second namespace of the same drive, in the same slot.
        in_slot_ns2 = parent_path(in_slot) + "/nvme0n2";
        // No slot is registered for address 10000:02:00, so this drive has nothing to carry its
        // LED state.
        no_slot = m.nvme(port, "10000:02:00.0", 1);
        m.pci_slot("1", "10000:01:00");
        // A slot outside every VMD domain is not the library's.
        m.pci_slot("7", "0000:3b:00");
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
    }

    block_device* find_block(const std::string& path) {
        for (block_device* b : ctx->sys.block)
            if (b->sysfs_path == path) return b;
        return nullptr;
    }
    std::string attention() { return m.read("/sys/bus/pci/slots/1/attention"); }
    // Takes the head of the list, which is the one slot of the domain; slot 7 is not in the list.
    pci_slot* slot() { return ctx->sys.pci_slots.head->item; }
};

TEST_F(VmdTest, ScanDetectsTheDomainBindsSlottedDisksAndViewsTheirSlots) {
    ASSERT_EQ(list_size(&ctx->sys.cntrl), 1u);
    cntrl_device* cntrl = ctx->sys.cntrl.head->item;
    EXPECT_EQ(cntrl->sysfs_path, vmd);
    EXPECT_EQ(cntrl->cntrl_type, LED_CNTRL_TYPE_VMD);
    EXPECT_EQ(cntrl->domain, "10000");

    ASSERT_EQ(list_size(&ctx->sys.pci_slots), 1u);
    EXPECT_EQ(slot()->sysfs_path, "/sys/bus/pci/slots/1");
    EXPECT_EQ(slot()->address, "10000:01:00");

    // The drive without a hotplug slot gets no record.
    std::vector<std::string> disks;
    for (block_device* b : ctx->sys.block) disks.push_back(b->sysfs_path);
    EXPECT_THAT(disks, ElementsAre(in_slot));
    block_device* disk = find_block(in_slot);
    EXPECT_EQ(disk->cntrl, cntrl);
    EXPECT_EQ(disk->cntrl_path, vmd);
    EXPECT_EQ(disk->send_fn, vmdssd_write);
    EXPECT_EQ(disk->flush_fn, do_not_flush);
    // Support is asked for by path and answered with the controller type.
    EXPECT_EQ(led_is_management_supported(ctx.ctx, in_slot.c_str()), LED_CNTRL_TYPE_VMD);

    ASSERT_EQ(list_size(&ctx->sys.slots), 1u);
    slot_property* view = ctx->sys.slots.head->item;
    EXPECT_EQ(view->c->cntrl_type, LED_CNTRL_TYPE_VMD);
    // The slot view points at the same record as the block list, so both ways of setting a pattern
    // reach the same drive.
    EXPECT_EQ(view->bl_device, disk);

    // Through the device path and through the public slot list.
    EXPECT_EQ(led_set(ctx.ctx, in_slot.c_str(), LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);
    // The value is there right after led_set, with no led_flush in between.
    EXPECT_EQ(attention(), "7");
    // The lookup takes the device node name, yet the entry is identified by the sysfs path of its
    // slot.
    led_slot_list_entry* entry = led_slot_find_by_device_name(ctx.ctx, LED_CNTRL_TYPE_VMD, "/dev/nvme0n1");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(led_slot_id(entry), "/sys/bus/pci/slots/1");
    EXPECT_EQ(led_slot_state(entry), LED_IBPI_PATTERN_LOCATE);
    EXPECT_EQ(led_slot_set(ctx.ctx, entry, LED_IBPI_PATTERN_FAILED_DRIVE), LED_STATUS_SUCCESS);
    EXPECT_EQ(attention(), "13");
    // The same entry reports the new state, with no second lookup.
    EXPECT_EQ(led_slot_state(entry), LED_IBPI_PATTERN_FAILED_DRIVE);
    // The entry returned by the lookup belongs to the caller, who has to free it.
    led_slot_list_entry_free(entry);
}

TEST_F(VmdTest, AttentionValuesOfThePatterns) {
    block_device* disk = find_block(in_slot);
    ASSERT_NE(disk, nullptr);
    struct Case {
        led_ibpi_pattern ibpi;
        int result;
        int err;
        const char* written;  // null: nothing written
    };
    // The written values start from 15 and lose bits: locate clears 8 and gives 7, failure clears
    // 2 and gives 13, and rebuild clears both and gives 5. Known patterns without a value return a
    // status, while those out of range return -1 with ERANGE.
    const Case cases[] = {
        {LED_IBPI_PATTERN_NORMAL, 0, 0, "15"},
        {LED_IBPI_PATTERN_LOCATE_OFF, 0, 0, "15"},
        {LED_IBPI_PATTERN_ONESHOT_NORMAL, 0, 0, "15"},
        {LED_IBPI_PATTERN_LOCATE, 0, 0, "7"},
        {LED_IBPI_PATTERN_FAILED_DRIVE, 0, 0, "13"},
        {LED_IBPI_PATTERN_REBUILD, 0, 0, "5"},
        {LED_IBPI_PATTERN_DEGRADED, LED_STATUS_NOT_SUPPORTED, 0, nullptr},
        {LED_IBPI_PATTERN_HOTSPARE, LED_STATUS_NOT_SUPPORTED, 0, nullptr},
        {LED_IBPI_PATTERN_ADDED, -1, ERANGE, nullptr},
        {LED_IBPI_PATTERN_UNKNOWN, -1, ERANGE, nullptr},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a refused pattern can be told by an attribute that is
        // still empty.
        m.write("/sys/bus/pci/slots/1/attention", "");
        errno = 0;
        EXPECT_EQ(vmdssd_write(disk, c.ibpi), c.result) << c.ibpi;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.ibpi;
        }
        EXPECT_EQ(attention(), c.written != nullptr ? c.written : "") << c.ibpi;
    }
    EXPECT_TRUE(log.contains("   INFO: VMD: Controller doesn't support ICA pattern"));
    // An empty attribute is read as 0, hence the logged value before the write.
    EXPECT_TRUE(log.contains("  DEBUG: 10000:01:00 before: 0x0"));
    EXPECT_TRUE(log.contains("  DEBUG: 10000:01:00 after: 0x5"));

    // The pattern sent last is not sent again.
    disk->ibpi_prev = LED_IBPI_PATTERN_LOCATE;
    m.write("/sys/bus/pci/slots/1/attention", "");
    EXPECT_EQ(vmdssd_write(disk, LED_IBPI_PATTERN_LOCATE), 0);
    EXPECT_EQ(attention(), "");
}

TEST_F(VmdTest, AttentionReadBackAndFailures) {
    // Reading reverses the table, with a trailing newline accepted. 15 always reads as normal
    // although three patterns write it; a number outside the table and text that is no number both
    // give unknown.
    const std::pair<const char*, led_ibpi_pattern> reads[] = {
        {"15\n", LED_IBPI_PATTERN_NORMAL}, {"7\n", LED_IBPI_PATTERN_LOCATE}, {"13\n", LED_IBPI_PATTERN_FAILED_DRIVE},
        {"5\n", LED_IBPI_PATTERN_REBUILD}, {"3\n", LED_IBPI_PATTERN_UNKNOWN}, {"x\n", LED_IBPI_PATTERN_UNKNOWN},
    };
    for (const auto& [text, ibpi] : reads) {
        m.write("/sys/bus/pci/slots/1/attention", text);
        EXPECT_EQ(vmdssd_get_attention(slot()), ibpi) << text;
    }

    // A drive of the domain without a hotplug slot.
    block_device orphan;
    orphan.sysfs_path = no_slot;
    orphan.cntrl = ctx->sys.cntrl.head->item;
    errno = 0;
    EXPECT_EQ(vmdssd_write(&orphan, LED_IBPI_PATTERN_LOCATE), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(log.contains("  DEBUG: PCI hotplug slot not found for nvme1n1"));

    // An attention attribute that cannot be written.
    std::filesystem::remove(m.root().path("/sys/bus/pci/slots/1/attention"));
    // A missing attribute makes the read answer unknown instead of failing, whereas the write
    // reports an error; the 2 logged below is ENOENT.
    EXPECT_EQ(vmdssd_get_attention(slot()), LED_IBPI_PATTERN_UNKNOWN);
    EXPECT_EQ(vmdssd_write_attention_buf(slot(), LED_IBPI_PATTERN_LOCATE), LED_STATUS_WRITE_ERROR);
    EXPECT_TRUE(log.contains("  ERROR: /sys/bus/pci/slots/1/attention write error: 2"));
}

TEST_F(VmdTest, SameDiskSlotBySlotAddress) {
    cntrl_device* cntrl = ctx->sys.cntrl.head->item;
    // The records share one controller, so changing its domain further down affects them all.
    auto make = [&](const std::string& path) {
        block_device b;
        b.cntrl = cntrl;
        b.sysfs_path = path;
        return b;
    };
    block_device a = make(in_slot);
    block_device a2 = make(in_slot_ns2);
    block_device orphan = make(no_slot);
    block_device orphan2 = make(no_slot);
    // Equal paths match at once; otherwise both disks need a slot, and the slots' addresses must
    // agree. This is how two namespaces of one drive count as the same disk.
    EXPECT_EQ(block_compare(&a, &a2), 1);        // another path, the same slot
    EXPECT_EQ(block_compare(&a, &orphan), 0);    // one slot missing
    EXPECT_EQ(block_compare(&orphan, &orphan2), 1);  // the same path needs no slot

    // A domain text found in no slot address claims nothing.
    cntrl->domain = "20000";
    EXPECT_EQ(vmdssd_find_pci_slot(ctx.ctx, in_slot), nullptr);
    EXPECT_EQ(block_compare(&a, &a2), 0);
    EXPECT_FALSE(vmdssd_check_slot_module(ctx.ctx, "/sys/bus/pci/slots/1"));
}

// Needs no scan: the domain is read from the controller's own folder, and a PCI device without a
// domain link gives no value.
TEST(VmdDomain, FromTheDriversDomainLink) {
    LedMachine m;
    std::string vmd = m.vmd("0000:ae:05.5", "10001");
    EXPECT_EQ(vmdssd_get_domain(vmd), "10001");
    EXPECT_EQ(vmdssd_get_domain(std::string(LedMachine::PCI_ROOT) + "/0000:00:1f.2"), std::nullopt);
}

}  // namespace
