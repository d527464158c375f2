// The downstream ports of the emulated drives' slots, as the platform layer's PCI functions see them.
#include "common/pci/pci_access.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "tests/sim/kmod/emulated_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

// A machine of `count` 1-MiB drives, the last `npem` of them behind NPEM ports.
std::unique_ptr<EmulatedMachine> machine(int count, int npem) {
    EmulatedDrivesConfig c;
    c.drives = count;
    c.npem_drives = npem;
    c.drive_bytes = 1u << 20;
    auto m = std::make_unique<EmulatedMachine>(c);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function that returns a value. A failed start is recorded and the machine is still
    // handed to the caller.
    EXPECT_EQ(m->start(), 0);
    return m;
}

TEST(DriveSlots, EveryDriveSitsBelowAPortOfItsOwn) {
    auto m = machine(32, 3);
    EmulatedNvmeDrives* drives = m->drives.get();
    // Ports seen so far, by address value. A second drive below the same port makes insert()
    // report false.
    std::set<uint64_t> ports;
    for (size_t i = 0; i < drives->size(); ++i) {
        SCOPED_TRACE(i);
        const pci_bdf_t drive = pci_bdf_t::from_value(drives->drive(i).address_value());
        // Bus 0 holds the ports, so drive 0 is expected on bus 1 and drive 31 on bus 32.
        EXPECT_EQ(drive.bus, i + 1) << "the drive keeps its address";
        pci_bdf_t port{};
        ASSERT_EQ(qorin_os_pci_get_upstream(drive, port), 0);
        EXPECT_TRUE(ports.insert(port.value()).second);
        EXPECT_EQ(port.bus, 0u);
        EXPECT_TRUE(qorin_os_pci_check_class(qorin_os_pci_dev_addr(port), "0x0604"));

        pci_config_fd h(port, false);
        // Bit 7 of the header type only marks a multi-function device, so it is masked off before
        // the layout is compared.
        EXPECT_EQ(qorin_os_pci_read_byte(h, 0x0e) & 0x7f, 1) << "a bridge header";
        EXPECT_EQ(qorin_os_pci_read_byte(h, 0x19), static_cast<int>(drive.bus)) << "secondary bus";
        const int exp = qorin_os_pci_find_cap(h, 0x10);
        ASSERT_NE(exp, -1);
        // Bits 4 to 7 hold the port type, 4 for a root port, and bit 8 says a slot is implemented:
        // 0x40 | 0x100 = 0x140.
        EXPECT_EQ(qorin_os_pci_read_word(h, exp + 2) & 0x1f0, 0x140) << "a root port with a slot";
        const uint32_t sltcap = qorin_os_pci_read_long(h, exp + 0x14);
        // The slot number fills the register from bit 19 to its top, so the shift alone isolates
        // it.
        EXPECT_EQ(sltcap >> 19, i + 1) << "physical slot number";
        const int npem = qorin_os_pci_find_ext_cap(h, 0x29);
        // With 32 drives and 3 NPEM ports, indexes 29, 30 and 31 are the NPEM ones.
        if (i >= 29) {
            ASSERT_NE(npem, -1);
            EXPECT_EQ(qorin_os_pci_read_byte(h, npem + 4) & 1, 1) << "NPEM capable";
            EXPECT_EQ(qorin_os_pci_read_byte(h, npem + 8), 0) << "NPEM control";
            EXPECT_EQ(sltcap & 0x18, 0u) << "no indicators";
        } else {
            EXPECT_EQ(npem, -1);
            EXPECT_EQ(sltcap & 0x18, 0x18u) << "attention and power indicators";
            // The attention field, bits 6 and 7, reads 3 for off. The power field, bits 8 and 9,
            // reads 1 for on. Together they give 0xc0 | 0x100 = 0x1c0.
            EXPECT_EQ(qorin_os_pci_read_word(h, exp + 0x18) & 0x3c0, 0x1c0) << "attention off, power on";
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(__sysfs_pcidev_path(port, "/config")));
    }
}

TEST(DriveSlots, IndicatorWritesStayInThePortsConfigFile) {
    auto m = machine(1, 0);
    EmulatedNvmeDrives* drives = m->drives.get();
    pci_bdf_t port{};
    ASSERT_EQ(qorin_os_pci_get_upstream(pci_bdf_t::from_value(drives->drive(0).address_value()), port), 0);
    {
        pci_config_fd rw(port, true);
        // 0x40 puts 1, on, in the attention field. The power field starts in the next byte, so a
        // one-byte write leaves it alone.
        ASSERT_EQ(qorin_os_pci_write_byte(rw, qorin_os_pci_find_cap(rw, 0x10) + 0x18, 0x40), 0);
    }
    pci_config_fd ro(port, false);
    EXPECT_EQ(qorin_os_pci_read_byte(ro, qorin_os_pci_find_cap(ro, 0x10) + 0x18), 0x40);
    // A drive that leaves its slot leaves the port behind.
    drives->remove_drive(0);
    pci_bdf_t again{};
    // The drive object still answers for its address after removal, but the lookup from that
    // address to a port must now fail.
    EXPECT_NE(qorin_os_pci_get_upstream(pci_bdf_t::from_value(drives->drive(0).address_value()), again), 0);
    EXPECT_FALSE(__sysfs_pcidev_path(port, "/config").empty());
}

TEST(DriveSlotsConfig, NpemDrivesWithinTheDriveCount) {
    std::string why;
    EmulatedDrivesConfig c;
    c.drives = 4;
    c.npem_drives = 5;
    EXPECT_EQ(emulated_drives_check_config(c, &why), -EINVAL);
    EXPECT_EQ(why, "NPEM drives must be 0..drives");
    c.npem_drives = -1;
    EXPECT_EQ(emulated_drives_check_config(c, &why), -EINVAL);
    // The upper bound is inclusive: 4 of 4 drives may be NPEM ones, while 5 and -1 are refused.
    c.npem_drives = 4;
    EXPECT_EQ(emulated_drives_check_config(c, &why), 0);
}

}  // namespace
