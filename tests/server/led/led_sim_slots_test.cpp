// The LED manager on the simulated machine's drive slots: the ports above the emulated drives, found
// as the drives' upstream bridges, driven through Slot Control or NPEM.
#include "server/led/qorin_led_manager.h"

#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "tests/sim/kmod/emulated_machine.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

// The byte at `offset` of the port's config file, read as a file.
int file_byte(pci_bdf_t port, int offset) {
    pci_config_fd h(port, false);
    return qorin_os_pci_read_byte(h, static_cast<unsigned>(offset));
}

TEST(LedOnSimulatedSlots, ThreeSlotControlPortsAndOneNpemPort) {
    EmulatedDrivesConfig c;
    c.drives = 4;
    c.npem_drives = 1;
    c.drive_bytes = 1u << 20;
    EmulatedMachine machine(c);
    ASSERT_EQ(machine.start(), 0);
    EmulatedNvmeDrives* drives = machine.drives.get();

    const qrapi::PhysicalDriveState states[] = {qrapi::PDS_FAILED, qrapi::PDS_REBUILD, qrapi::PDS_ONLINE, qrapi::PDS_ONLINE};
    std::vector<pci_bdf_t> ports;
    {
        QorinLedManager mgr(nullptr);
        for (size_t i = 0; i < drives->size(); ++i) {
            pci_bdf_t port{};
            ASSERT_EQ(qorin_os_pci_get_upstream(pci_bdf_t::from_value(drives->drive(i).address_value()), port), 0) << i;
            ASSERT_TRUE(mgr.is_led_supported(port)) << i;
            mgr.update_slot_info(port, static_cast<int>(i));
            ports.push_back(port);
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            pd_info_for_led info;
            info.slot_bdf = ports[i];
            info.dev_path = "/dev/nvme" + std::to_string(i) + "n1";
            info.state = states[i];
            info.is_hotspare = i == 2;
            info.is_locating = i == 3;
            mgr.set_led(info);
        }
        for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(mgr.conf.slots.at(ports[i].value()).npem) << i;
        EXPECT_TRUE(mgr.conf.slots.at(ports[3].value()).npem);

        // Attention bits 7:6 and power bits 1:0 of Slot Control's two bytes: failure, rebuild, hotspare.
        const std::pair<int, int> shown[] = {{3, 0x40}, {1, 0x40}, {2, 0xC0}};
        for (size_t i = 0; i < 3; ++i) {
            pci_config_fd h(ports[i], false);
            const int exp = qorin_os_pci_find_cap(h, 0x10);
            EXPECT_EQ(file_byte(ports[i], exp + 0x19) & 0x07, shown[i].first) << i;
            EXPECT_EQ(file_byte(ports[i], exp + 0x18), shown[i].second) << i;
        }
        pci_config_fd h(ports[3], false);
        const int npem = qorin_os_pci_find_ext_cap(h, 0x29);
        ASSERT_NE(npem, -1);
        EXPECT_EQ(file_byte(ports[3], npem + 8), 0x09) << "NPEM locate";
        EXPECT_EQ(qorin_os_pci_read_word(h, qorin_os_pci_find_cap(h, 0x10) + 0x18), 0) << "no indicator writes";
    }
    // The manager's end turns every slot to normal.
    for (size_t i = 0; i < 3; ++i) {
        pci_config_fd h(ports[i], false);
        EXPECT_EQ(qorin_os_pci_read_word(h, qorin_os_pci_find_cap(h, 0x10) + 0x18) & 0x7c0, 0x3c0) << i;
    }
    pci_config_fd h(ports[3], false);
    EXPECT_EQ(file_byte(ports[3], qorin_os_pci_find_ext_cap(h, 0x29) + 8), 0x05);
}

// The simulated machine's own LED configuration (its DMI identity and tree, as scripts/run lays
// them over the machine root) registers the ports above its four drives as slots 0 to 3.
TEST(LedOnSimulatedSlots, TheMachinesOwnConfigurationIsApplied) {
    EmulatedDrivesConfig c;
    c.drives = 4;
    c.drive_bytes = 1u << 20;
    EmulatedMachine machine(c);
    ASSERT_EQ(machine.start(), 0);
    std::filesystem::copy(QORIN_SIM_MACHINE_ROOT, machine.root.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    LogCapture log;
    QorinLedManager mgr(nullptr);
    EXPECT_TRUE(mgr.conf.configured);
    EXPECT_EQ(mgr.conf.vendor, "Qorin Simulated Systems");
    EXPECT_EQ(mgr.conf.product, "QSIM-S4");
    EXPECT_EQ(mgr.conf.reset_pattern, qrapi::LP_NORMAL);
    EXPECT_TRUE(log.contains("Read Qorin Simulated Systems default LED config"));
    for (const CapturedLine& line : log.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    ASSERT_EQ(mgr.conf.slots.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        pci_bdf_t port{};
        ASSERT_EQ(qorin_os_pci_get_upstream(pci_bdf_t::from_value(machine.drives->drive(i).address_value()), port), 0);
        int id = -1;
        EXPECT_EQ(mgr.get_slot_id_by_slot_bdf(port, id), 0) << i;
        EXPECT_EQ(id, static_cast<int>(i));
        EXPECT_TRUE(mgr.conf.slots.at(port.value()).has_reg) << i;
    }
}

}  // namespace
