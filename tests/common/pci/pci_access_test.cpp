/*
 * Runs the PCI access functions against a made-up sysfs tree and checks their results, error codes
 * and log lines. PciTree lays out device directories under a fixture root, and ConfigSpace builds
 * the config bytes that are then read through pci_config_fd or by the BAR and CPU lookups. A
 * device has to be added before it is looked up, and functions left out on purpose serve as the
 * missing-device cases.
 */
#include "common/pci/pci_access.h"

#include "common/pci/host_identity.h"
#include "tests/common/fixture_pci_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Each path extends the one before it, as sysfs nests a device's directory under its bridge. The
// name of the parent directory is therefore the upstream address.
constexpr const char* HOST = "/devices/pci0000:00";
constexpr const char* ROOT_PORT = "/devices/pci0000:00/0000:00:01.0";
constexpr const char* SWITCH_UP = "/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
constexpr const char* SWITCH_DOWN = "/devices/pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:03.0";

void build_switch_tree(PciTree& tree) {
    tree.add(std::string("/sys") + HOST, "0000:00:01.0", "0x060400");
    tree.add(std::string("/sys") + ROOT_PORT, "0000:01:00.0", "0x060400");
    tree.add(std::string("/sys") + SWITCH_UP, "0000:02:03.0", "0x060400");
    tree.add(std::string("/sys") + SWITCH_DOWN, "0000:03:00.0", "0x010802", ConfigSpace(), "1\n");
}

TEST(PciAddress, TextFormsAndValue) {
    EXPECT_EQ(qorin_os_pci_dev_addr(0, 0x3b, 0, 0), "0000:3b:00.0");
    EXPECT_EQ(qorin_os_pci_dev_addr(0x10000, 0xff, 0x1f, 7), "10000:ff:1f.7");
    EXPECT_EQ(qorin_os_pci_dev_addr(bdf_of(0x12, 5, 0x1e, 3)), "0012:05:1e.3");

    pci_bdf_t parsed = bdf_of(9, 9, 9, 9);
    EXPECT_EQ(qorin_os_pci_parse_addr("10004:3b:1f.7", parsed), 0);
    EXPECT_EQ(parsed, bdf_of(0x10004, 0x3b, 0x1f, 7));
    EXPECT_EQ(parsed.reserved, 0u);
    // Function, device and bus take eight bits each from the bottom and the domain starts at bit
    // 24, giving 0x100043b1f07. The domain is widened first because 0x10004 << 24 needs 41 bits.
    EXPECT_EQ(parsed.value(), 0x7u | 0x1fu << 8 | 0x3bu << 16 | uint64_t{0x10004} << 24);
    EXPECT_EQ(pci_bdf_t::from_value(parsed.value()), parsed);

    EXPECT_EQ(qorin_os_pci_parse_addr("pci0000:00", parsed), -EINVAL);
    EXPECT_EQ(qorin_os_pci_parse_addr("0000:3b", parsed), -EINVAL);
    EXPECT_EQ(parsed, bdf_of(0x10004, 0x3b, 0x1f, 7)) << "untouched on failure";
}

TEST(PciSysfs, PathUpstreamClassAndNuma) {
    FixtureMachineRoot root;
    PciTree tree(root);
    build_switch_tree(tree);
    const pci_bdf_t nvme = bdf_of(0, 3, 0, 0);
    // The result is a fully resolved path, so the expected root is made canonical too. Otherwise a
    // symlink on the way to the fixture directory would make the two differ.
    EXPECT_EQ(__sysfs_pcidev_path(nvme, ""), std::filesystem::canonical(root.dir()).string() + "/sys" + SWITCH_DOWN + "/0000:03:00.0");
    EXPECT_EQ(__sysfs_pcidev_path(nvme, "/absent"), "");
    EXPECT_EQ(__sysfs_pcidev_path(bdf_of(0, 9, 0, 0), ""), "");

    pci_bdf_t up{};
    EXPECT_EQ(qorin_os_pci_get_upstream(nvme, up), 0);
    EXPECT_EQ(qorin_os_pci_dev_addr(up), "0000:02:03.0") << "the switch's downstream port";
    EXPECT_EQ(qorin_os_pci_get_upstream(bdf_of(0, 1, 0, 0), up), 0);
    EXPECT_EQ(qorin_os_pci_dev_addr(up), "0000:00:01.0");
    {
        LogCapture cap;
        // This function sits directly under pci0000:00, whose name isn't a PCI address, so there
        // is no upstream function to report.
        EXPECT_EQ(qorin_os_pci_get_upstream(bdf_of(0, 0, 1, 0), up), -ENOENT) << "a root-bus function";
        EXPECT_TRUE(cap.contains("check pci upstream failed: " + __sysfs_pcidev_path(bdf_of(0, 0, 1, 0), "")));
    }
    EXPECT_EQ(qorin_os_pci_get_upstream(bdf_of(0, 9, 0, 0), up), -ENOENT);

    EXPECT_TRUE(qorin_os_pci_check_class("0000:03:00.0", "0x010802"));
    EXPECT_TRUE(qorin_os_pci_check_class("0000:02:03.0", "0x06"));
    EXPECT_FALSE(qorin_os_pci_check_class("0000:03:00.0", "0x06"));
    // Classes are compared by prefix and "0x" would match any class text, so the false result here
    // comes from the missing device.
    EXPECT_FALSE(qorin_os_pci_check_class("0000:09:00.0", "0x"));

    int node = 42;
    EXPECT_EQ(qorin_os_pci_get_numa(nvme, node), 0);
    EXPECT_EQ(node, 1);
    EXPECT_EQ(qorin_os_pci_get_numa(bdf_of(0, 1, 0, 0), node), 0);
    EXPECT_EQ(node, -1) << "no affinity";
    root.write(std::string("/sys") + ROOT_PORT + "/0000:01:00.0/numa_node", "none\n");
    EXPECT_EQ(qorin_os_pci_get_numa(bdf_of(0, 1, 0, 0), node), -EINVAL);
    EXPECT_EQ(qorin_os_pci_get_numa(bdf_of(0, 9, 0, 0), node), -ENOENT);
    EXPECT_EQ(node, -1);
}

TEST(PciConfig, ReadsWritesAndClosedHandles) {
    FixtureMachineRoot root;
    PciTree tree(root);
    tree.add("/sys/devices/pci0000:00", "0000:00:02.0", "0x030000", ConfigSpace(256).put(0x00, 0x15b310de, 4).put(0x3c, 0xff, 1));
    const pci_bdf_t dev = bdf_of(0, 0, 2, 0);
    {
        pci_config_fd ro(dev, false);
        ASSERT_GE(ro.fd, 0);
        EXPECT_EQ(qorin_os_pci_read_word(ro, 0x00), 0x10de);
        EXPECT_EQ(qorin_os_pci_read_long(ro, 0x00), 0x15b310deu);
        // The byte reader's result is wider than a byte, so -1 can't be confused with a real 0xFF.
        // The word and long readers signal failure with all ones, which a caller can't tell from a
        // register holding 0xFFFF or 0xFFFFFFFF.
        EXPECT_EQ(qorin_os_pci_read_byte(ro, 0x3c), 0xff) << "a real 0xFF byte";
        EXPECT_EQ(qorin_os_pci_read_byte(ro, 0x100), -1) << "past the end";
        EXPECT_EQ(qorin_os_pci_read_long(ro, 0xfe), 0xFFFFFFFFu) << "a partial read fails";
        LogCapture cap;
        EXPECT_EQ(qorin_os_pci_write_word(ro, 0x04, 0x0406), -ENOENT);
        EXPECT_EQ(cap.lines(), (std::vector<CapturedLine>{{spdlog::level::warn, "__pci_config_write: Can not write"}}));
    }
    {
        pci_config_fd rw(dev, true);
        EXPECT_EQ(qorin_os_pci_write_word(rw, 0x04, 0x0406), 0);
        EXPECT_EQ(qorin_os_pci_write_long(rw, 0x40, 0x11223344), 0);
        EXPECT_EQ(qorin_os_pci_write_byte(rw, 0x44, 0xab), 0);
    }
    const std::string bytes = tree.file("0000:00:02.0", "config");
    // Config space is little-endian, so 0x0406 is stored as 06 04. The long at 0x40 and the byte
    // at 0x44 are adjacent and read back as 44 33 22 11 ab.
    EXPECT_EQ(bytes.substr(0x04, 2), std::string("\x06\x04", 2));
    EXPECT_EQ(bytes.substr(0x40, 5), std::string("\x44\x33\x22\x11\xab", 5));

    pci_config_fd absent(bdf_of(0, 7, 0, 0), true);
    EXPECT_EQ(absent.fd, -1);
    EXPECT_EQ(qorin_os_pci_read_byte(absent, 0), -1);
    EXPECT_EQ(qorin_os_pci_read_word(absent, 0), 0xFFFF);
    EXPECT_EQ(qorin_os_pci_read_long(absent, 0), 0xFFFFFFFFu);
    EXPECT_EQ(qorin_os_pci_write_long(absent, 0, 1), -ENOENT);
    EXPECT_EQ(qorin_os_pci_find_cap(absent, 0x10), -1);
    EXPECT_EQ(qorin_os_pci_find_ext_cap(absent, 0x1), -1);
}

TEST(PciConfig, CapabilityWalks) {
    FixtureMachineRoot root;
    PciTree tree(root);
    // 0x40 (PM) -> 0x50 (PCIe) -> 0x60 (MSI) -> back to 0x40; extended: 0x100 (AER) -> 0x140 (0x19) -> 0x100.
    ConfigSpace looped;
    // The low two bits of a capability pointer aren't part of the offset: 0x43 has to lead to
    // 0x40, and 0x51 to 0x50. Both lists loop, so a search for an absent id ends only if the walk
    // limits its steps or notices the repeat.
    looped.caps(0x43).cap(0x40, 0x01, 0x51).cap(0x50, 0x10, 0x60).cap(0x60, 0x05, 0x40);
    looped.ext_cap(0x100, 0x0001, 0x140).ext_cap(0x140, 0x0019, 0x100);
    tree.add("/sys/devices/pci0000:00", "0000:00:03.0", "0x060400", looped);
    // The same lists, but no PCI Express capability: the extended list must not be used.
    ConfigSpace conventional = looped;
    conventional.cap(0x50, 0x11, 0x60);
    tree.add("/sys/devices/pci0000:00", "0000:00:04.0", "0x060400", conventional);
    ConfigSpace no_list = looped;
    // Clears the status register, and with it the bit that announces a capability list, while the
    // pointer and the entries stay in place. Neither kind of search may then find anything on
    // device 5.
    no_list.put(0x06, 0x0000, 2);
    tree.add("/sys/devices/pci0000:00", "0000:00:05.0", "0x060400", no_list);
    // Ends: a 0xFF id stops the walk; an extended header of 0 ends the list.
    ConfigSpace ended;
    ended.caps(0x40).cap(0x40, 0x10, 0x50).cap(0x50, 0xff, 0x60).cap(0x60, 0x09, 0x00);
    ended.ext_cap(0x100, 0x0001, 0x200);
    tree.add("/sys/devices/pci0000:00", "0000:00:06.0", "0x060400", ended);

    struct Case {
        unsigned device;
        bool extended;
        int id;
        int expected;
    };
    const Case cases[] = {
        {3, false, 0x01, 0x40}, {3, false, 0x10, 0x50}, {3, false, 0x05, 0x60}, {3, false, 0x11, -1},
        {3, true, 0x0001, 0x100}, {3, true, 0x0019, 0x140}, {3, true, 0x0023, -1},
        {4, false, 0x11, 0x50}, {4, true, 0x0001, -1},
        {5, false, 0x01, -1}, {5, true, 0x0001, -1},
        {6, false, 0x10, 0x40}, {6, false, 0x09, -1}, {6, true, 0x0001, 0x100}, {6, true, 0x0002, -1},
    };
    for (const auto& c : cases) {
        pci_config_fd h(bdf_of(0, 0, c.device, 0), false);
        int got = c.extended ? qorin_os_pci_find_ext_cap(h, c.id) : qorin_os_pci_find_cap(h, c.id);
        EXPECT_EQ(got, c.expected) << "device " << c.device << (c.extended ? " ext " : " cap ") << c.id;
    }
}

TEST(PciConfig, MemoryBarBases) {
    FixtureMachineRoot root;
    PciTree tree(root);
    // 64-bit prefetchable BAR0 and BAR1.
    tree.add("/sys/devices/pci0000:00", "0000:00:07.0", "0x030000",
             ConfigSpace(256).put(0x10, 0xfe00000c, 4).put(0x14, 0x38, 4).put(0x18, 0xd000000c, 4).put(0x1c, 0x1, 4));
    // 32-bit BARs; the low 14 bits are cleared.
    tree.add("/sys/devices/pci0000:00", "0000:00:08.0", "0x010802",
             ConfigSpace(256).put(0x10, 0xf7003ff0, 4).put(0x14, 0xf6000008, 4));
    // 64-bit BAR0 whose upper half is unreadable.
    tree.add("/sys/devices/pci0000:00", "0000:00:09.0", "0x010802",
             ConfigSpace(256).put(0x10, 0xf700000c, 4).put(0x14, 0xffffffff, 4).put(0x18, 0xf6000000, 4));
    // BAR0 reads all ones.
    tree.add("/sys/devices/pci0000:00", "0000:00:0a.0", "0x010802", ConfigSpace(256).put(0x10, 0xffffffff, 4));

    struct Case {
        unsigned device;
        uint64_t bar0;
        uint64_t bar1;
    };
    // On device 7 the low bits 0xc mark a 64-bit BAR, so 0x38 from the next register becomes the
    // upper half of 0x38fe000000 and BAR1 starts at 0x18. Device 8 has 32-bit BARs, so BAR1 sits
    // at 0x14. Device 9 gives 0 for BAR0 because of its upper half, yet BAR1 is still found at
    // 0x18. Device 0xb isn't in the tree, which also gives 0.
    const Case cases[] = {
        {7, 0x38fe000000, 0x1d0000000},
        {8, 0xf7000000, 0xf6000000},
        {9, 0, 0xf6000000},
        {0xa, 0, 0},
        {0xb, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorin_os_pci_get_BAR0(0, 0, c.device), c.bar0) << "device " << c.device;
        EXPECT_EQ(qorin_os_pci_get_BAR1(0, 0, c.device), c.bar1) << "device " << c.device;
    }
}

TEST(HostIdentity, CpuSkuFromTheDieTypeRegister) {
    struct Case {
        int reg;  // -1: no such function; -2: config too short
        const char* sku;
    };
    // The top two bits separate the names: 01 gives mcc, as in 0x40 and 0x7f, and 11 gives xcc, as
    // in 0xc0. 0xff is the exception, since all ones is also what a failed read looks like.
    const Case cases[] = {{-1, "none"}, {-2, "none"}, {0x40, "mcc"}, {0x7f, "mcc"}, {0xc0, "xcc"},
                          {0xc1, "xcc"}, {0x80, "none"}, {0x00, "none"}, {0xff, "none"}};
    for (const auto& c : cases) {
        FixtureMachineRoot root;
        PciTree tree(root);
        // A config space of 0x94 bytes ends just before the register at offset 0x94.
        if (c.reg == -2) tree.add("/sys/devices/pci0000:ff", "0000:ff:1e.3", "0x088000", ConfigSpace(0x94));
        else if (c.reg >= 0) tree.add("/sys/devices/pci0000:ff", "0000:ff:1e.3", "0x088000", ConfigSpace(256).put(0x94, c.reg, 1));
        // The call returns 0 even when no type is found, so the stale text proves that sku is
        // overwritten in that case too.
        std::string sku = "stale";
        EXPECT_EQ(qorin_os_get_cpu_sku(sku), 0);
        EXPECT_EQ(sku, c.sku) << "register " << c.reg;
    }
}

TEST(HostIdentity, DmiAttributes) {
    FixtureMachineRoot root;
    root.write("/sys/class/dmi/id/sys_vendor", "Qorin Systems \n");
    std::string out;
    EXPECT_EQ(qorin_os_get_sysinfo(out, "sys_vendor"), 0);
    // The trailing blank and newline are stripped. A missing attribute gives -ENOENT and leaves
    // the earlier text in place.
    EXPECT_EQ(out, "Qorin Systems");
    EXPECT_EQ(qorin_os_get_sysinfo(out, "product_name"), -ENOENT);
    EXPECT_EQ(out, "Qorin Systems");
}

}  // namespace
