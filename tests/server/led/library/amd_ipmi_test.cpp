// AMD reference platforms: the transport chosen from the product name, and the drives' bits in the
// MG9098 registers behind the BMC.
#include "server/led/library/amd.h"
#include "server/led/library/amd_ipmi.h"
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using ::testing::ElementsAre;

namespace {

using Registers = std::map<uint8_t, uint8_t>;
// Channel and slave address, in the order in which they open a Master Write-Read request. The same
// pair is the key to this controller's registers in the fake BMC.
constexpr std::pair<uint8_t, uint8_t> ETHANOL_MG9098 = {0x0D, 0xC0};

// One NVMe drive below an AMD root port, with a fake BMC in front of the MG9098 registers. The BMC
// is built from the machine, so m has to stay declared before bmc. No product name or PCI slot is
// set here; tests that depend on them add their own.
class AmdIpmiTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    FakeBmc bmc{m};
    std::string root_port, nvme_fn, nvme_disk;

    void SetUp() override {
        bmc.server_type = 0;  // no Dell server
        root_port = m.pci("0000:40:01.1", 0x060400, 0x1022, 0x1483, "pcieport");
        nvme_disk = m.nvme(root_port, "0000:41:00.0", 0);
        nvme_fn = root_port + "/0000:41:00.0";
    }

    // Removes the slots of earlier calls first, so that exactly one exists and a test can rename
    // it or point it elsewhere. The address carries no function number: "0000:41:00" matches the
    // drive at 0000:41:00.0.
    void slot(const std::string& name, const std::string& address) {
        std::filesystem::remove_all(m.root().path("/sys/bus/pci/slots"));
        m.pci_slot(name, address);
    }
    // Handed out by reference, so a test can preload registers and later read what was written to
    // them. Reading a register that was never set creates it with the value 0.
    Registers& mg9098(std::pair<uint8_t, uint8_t> at = ETHANOL_MG9098) { return bmc.mg9098[at]; }
    // Returns the drive even when the lookup fails as expected, so that callers can check what a
    // refused drive holds, such as port -1.
    amd_ipmi_drive drive_of(LedContext& ctx, const std::string& path, int expected_rc = 0) {
        amd_ipmi_drive drive;
        drive.ctx = ctx.ctx;
        EXPECT_EQ(_get_amd_ipmi_drive(path, &drive), expected_rc) << path;
        return drive;
    }
};

// The name is matched with regard to case, and a suffix is tolerated: "DAYTONA_X_REV_B" counts as
// DAYTONA_X, while "Ethanol_X" falls back to SGPIO and sends no probe. The probe bytes are
// channel, slave address, number of bytes to read and the register asked for.
TEST_F(AmdIpmiTest, ProductNameChoosesTheTransport) {
    struct Case {
        const char* name;  // null: no DMI product name
        int enabled;
        amd_led_interface interface;
        amd_ipmi_platforms platform;
        std::vector<uint8_t> probe;  // the Master Write-Read sent, empty for none
    };
    const Case cases[] = {
        {"DAYTONA_X", 1, AMD_INTF_IPMI, AMD_PLATFORM_DAYTONA_X, {0x17, 0xC0, 0x01, 0x63}},
        {"DAYTONA_X_REV_B", 1, AMD_INTF_IPMI, AMD_PLATFORM_DAYTONA_X, {0x17, 0xC0, 0x01, 0x63}},
        {"ETHANOL_X", 1, AMD_INTF_IPMI, AMD_PLATFORM_ETHANOL_X, {0x0D, 0xC0, 0x01, 0x63}},
        {"Ethanol_X", 0, AMD_INTF_SGPIO, AMD_PLATFORM_UNSET, {}},
        {nullptr, 0, AMD_INTF_SGPIO, AMD_PLATFORM_UNSET, {}},
    };
    // Both addresses answer with the right identification, so a probe sent to the wrong platform's
    // controller would still succeed and shows up only in the comparison of the request bytes.
    mg9098({0x17, 0xC0})[AMD_IPMI_REG_ID] = MG9098_ID;
    mg9098({0x0D, 0xC0})[AMD_IPMI_REG_ID] = MG9098_ID;
    for (const Case& c : cases) {
        if (c.name != nullptr)
            m.product_name(c.name);
        else
            std::filesystem::remove(m.root().path("/sys/class/dmi/id/product_name"));
        // These globals outlive a call. The interface starts as IPMI so that the SGPIO cases prove
        // it was changed, and the platform starts unset so that the IPMI cases prove it was
        // assigned.
        amd_interface = AMD_INTF_IPMI;
        amd_ipmi_platform = AMD_PLATFORM_UNSET;
        bmc.requests.clear();
        LedContext ctx(log);
        EXPECT_EQ(amd_em_enabled(nvme_fn, ctx.ctx), c.enabled) << (c.name ? c.name : "none");
        EXPECT_EQ(amd_interface, c.interface);
        EXPECT_EQ(amd_ipmi_platform, c.platform);
        std::vector<std::vector<uint8_t>> probes = bmc.master_write_reads();
        if (c.probe.empty()) {
            EXPECT_TRUE(probes.empty());
        } else {
            EXPECT_THAT(probes, ElementsAre(c.probe));
            EXPECT_EQ(bmc.requests.back().addr_type, IPMI_SYSTEM_INTERFACE_ADDR_TYPE);
        }
    }
}

// Two different refusals: a controller that answers with another identification, and a BMC that
// does not answer. Both give 0 but log different errors, so an operator can tell them apart.
TEST_F(AmdIpmiTest, Mg9098MustAnswerWithItsIdentification) {
    m.product_name("ETHANOL_X");
    LedContext ctx(log);
    mg9098()[AMD_IPMI_REG_ID] = 0x61;
    EXPECT_EQ(amd_em_enabled(nvme_fn, ctx.ctx), 0);
    EXPECT_TRUE(log.contains("  ERROR: Platform does not have a MG9098 controller"));
    bmc.answers = false;
    EXPECT_EQ(amd_em_enabled(nvme_fn, ctx.ctx), 0);
    EXPECT_TRUE(log.contains("  ERROR: Can't determine MG9098 Status for AMD platform"));

    // As a controller: found only when the MG9098 answers.
    bmc.answers = true;
    // cntrl_device_init relies on the same probe: with the wrong identification still in the
    // register it yields no controller, and after the register is corrected the same path yields
    // an AMD one, which the caller must release with cntrl_device_fini.
    EXPECT_EQ(cntrl_device_init(nvme_fn, ctx.ctx), nullptr);
    EXPECT_TRUE(log.contains("controller discovery: " + nvme_fn + " - enclosure management not supported."));
    mg9098()[AMD_IPMI_REG_ID] = MG9098_ID;
    cntrl_device* cntrl = cntrl_device_init(nvme_fn, ctx.ctx);
    ASSERT_NE(cntrl, nullptr);
    EXPECT_EQ(cntrl->cntrl_type, LED_CNTRL_TYPE_AMD);
    cntrl_device_fini(cntrl);
}

// The port is the slot number less a platform offset, 7 on Ethanol and 2 on Daytona, and the bit
// is 1 shifted left by port - 1. Slot "0x10" is read as hexadecimal 16, so the port is 9 and the
// mask 0x100. Ports run from 1 to 24: slot 31 gives 24, slot 32 gives 25 and is refused. A refused
// drive keeps port -1.
TEST_F(AmdIpmiTest, NvmePortFromItsPciSlot) {
    struct Case {
        amd_ipmi_platforms platform;
        const char* slot_name;  // null: no slot has the drive's address
        int result;
        int port;
        uint32_t bitmask;
        const char* logged;
    };
    const Case cases[] = {
        {AMD_PLATFORM_ETHANOL_X, "8", 0, 1, 0x01, "  DEBUG: AMD Drive: port: 1, bay 1"},
        {AMD_PLATFORM_ETHANOL_X, "0x10", 0, 9, 0x100, nullptr},
        {AMD_PLATFORM_ETHANOL_X, "31", 0, 24, 0x800000, nullptr},
        {AMD_PLATFORM_ETHANOL_X, "7", -1, -1, 0, "  ERROR: Could not retrieve port number"},
        {AMD_PLATFORM_ETHANOL_X, "32", -1, -1, 0, "  ERROR: Invalid NVMe physical port 25"},
        {AMD_PLATFORM_ETHANOL_X, "bay", -1, -1, 0, nullptr},
        {AMD_PLATFORM_ETHANOL_X, nullptr, -1, -1, 0, "  ERROR: Invalid NVMe physical port -1"},
        {AMD_PLATFORM_DAYTONA_X, "3", 0, 1, 0x01, nullptr},
        {AMD_PLATFORM_DAYTONA_X, "8", 0, 6, 0x20, nullptr},
    };
    for (const Case& c : cases) {
        amd_ipmi_platform = c.platform;
        // For the case without a slot, an entry still exists but belongs to another address, so
        // the lookup has to compare addresses and not just take the slot it finds.
        slot(c.slot_name != nullptr ? c.slot_name : "5", c.slot_name != nullptr ? "0000:41:00" : "0000:42:00");
        LedContext ctx(log);
        amd_ipmi_drive drive = drive_of(ctx, nvme_fn, c.result);
        EXPECT_EQ(drive.port, c.port) << c.slot_name;
        if (c.result == 0) {
            EXPECT_EQ(drive.drive_type, AMD_NVME_DRIVE);
            EXPECT_EQ(drive.bitmask, c.bitmask) << c.slot_name;
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.slot_name;
        }
    }
}

// On Daytona each MG9098 serves eight ports: with n = port - 1, n / 8 picks the slave address
// 0xC0, 0xC2 or 0xC4 and n % 8 the bit. Port 10 gives n = 9, hence 0xC2 and 0x02. On Ethanol port
// 12 stays at 0xC0, with bit 11 % 8 = 3, which is 0x08.
TEST_F(AmdIpmiTest, SataPortsAndTheSlaveAddressOfTheirMg9098) {
    std::string ahci = m.pci("0000:05:00.0", 0x010601, 0x1022, 0x7901, "ahci");
    struct Case {
        int ata;
        amd_ipmi_platforms platform;
        uint8_t slave;
        uint32_t bitmask;
    };
    const Case cases[] = {
        {10, AMD_PLATFORM_DAYTONA_X, 0xC2, 0x02}, {1, AMD_PLATFORM_DAYTONA_X, 0xC0, 0x01},
        {8, AMD_PLATFORM_DAYTONA_X, 0xC0, 0x80},  {16, AMD_PLATFORM_DAYTONA_X, 0xC2, 0x80},
        {17, AMD_PLATFORM_DAYTONA_X, 0xC4, 0x01}, {12, AMD_PLATFORM_ETHANOL_X, 0xC0, 0x08},
    };
    LedContext ctx(log);
    for (const Case& c : cases) {
        amd_ipmi_platform = c.platform;
        // The port_no attribute is 1 for every case, so a drive.port equal to c.ata shows that the
        // number is taken from the ata directory in the path and not from that attribute.
        std::string disk = m.ata_disk(m.ata_port(ahci, c.ata, 1, c.ata - 1), c.ata - 1, "sd" + std::to_string(c.ata),
                                   static_cast<unsigned>(c.ata) * 16);
        std::optional<std::string> path = _amd_ipmi_get_path(disk, ahci);
        // The path is cut right after the ata directory and keeps its trailing slash.
        ASSERT_EQ(path, ahci + "/ata" + std::to_string(c.ata) + "/");
        amd_ipmi_drive drive = drive_of(ctx, *path);
        EXPECT_EQ(drive.drive_type, AMD_SATA_DRIVE);
        EXPECT_EQ(drive.port, c.ata);
        EXPECT_EQ(drive.bitmask, c.bitmask) << c.ata;
        _ipmi_platform_slave_address(&drive);
        EXPECT_EQ(drive.slave_addr, c.slave) << c.ata;
    }

    // NVMe drives: their own controller on platform 2; nothing known yet: the first.
    amd_ipmi_platform = AMD_PLATFORM_DAYTONA_X;
    amd_ipmi_drive nvme;
    nvme.drive_type = AMD_NVME_DRIVE;
    _ipmi_platform_slave_address(&nvme);
    EXPECT_EQ(nvme.slave_addr, 0xC4);
    amd_ipmi_drive unknown;
    _ipmi_platform_slave_address(&unknown);
    EXPECT_EQ(unknown.slave_addr, 0xC0);

    // For an NVMe drive the controller's own path serves as it is. A disk that is neither below an
    // ata directory nor NVMe has no path, and ata0 is refused because ports count from 1.
    EXPECT_EQ(_amd_ipmi_get_path(nvme_disk, nvme_fn), nvme_fn);
    EXPECT_EQ(_amd_ipmi_get_path("/sys/devices/virtual/block/loop0", ahci), std::nullopt);
    amd_ipmi_drive none = drive_of(ctx, ahci + "/ata0/", -1);
    EXPECT_EQ(none.port, -1);
}

// Adds a finished scan, so that tests can write to a disk already bound to its controller. Slot 8
// makes it port 1, which is why its bit is 0x01 in the registers checked below.
class AmdIpmiWriteTest : public AmdIpmiTest {
protected:
    LedContext ctx{log};
    block_device* disk = nullptr;

    void SetUp() override {
        AmdIpmiTest::SetUp();
        m.product_name("ETHANOL_X");
        slot("8", "0000:41:00");
        // The product name, the slot and the identification must be in place before the scan,
        // because the scan probes the MG9098 and would otherwise find no controller to bind the
        // disk to.
        mg9098()[AMD_IPMI_REG_ID] = MG9098_ID;
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
        ASSERT_EQ(list_size(&ctx->sys.block), 1u);
        // The disk stays owned by the context's list. The requests of the scan are dropped so that
        // the counts in the tests cover their own writes alone.
        disk = ctx->sys.block.head->item;
        bmc.requests.clear();
    }
    uint8_t reg(uint8_t r) { return mg9098()[r]; }
};

TEST_F(AmdIpmiWriteTest, ScanBindsTheDiskToItsController) {
    ASSERT_EQ(list_size(&ctx->sys.cntrl), 1u);
    EXPECT_EQ(ctx->sys.cntrl.head->item->cntrl_type, LED_CNTRL_TYPE_AMD);
    EXPECT_EQ(disk->sysfs_path, nvme_disk);
    EXPECT_EQ(disk->cntrl_path, nvme_fn);
    EXPECT_EQ(disk->send_fn, amd_write);
    EXPECT_EQ(disk->flush_fn, do_not_flush);
    EXPECT_EQ(amd_interface, AMD_INTF_IPMI);
}

// Each register is read and then written back with the drive's bit cleared, 0xFF becoming 0xFE, so
// five registers cost ten requests. A write differs from a read by the value appended at the end.
// Register 0x47, which HOTSPARE sets, is left alone.
TEST_F(AmdIpmiWriteTest, NormalClearsFiveRegistersAndKeepsHotspare) {
    for (uint8_t r : {0x41, 0x42, 0x44, 0x45, 0x46, 0x47}) mg9098()[r] = 0xFF;
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_NORMAL), 0);
    for (uint8_t r : {0x41, 0x42, 0x44, 0x45, 0x46}) EXPECT_EQ(reg(r), 0xFE) << int(r);
    EXPECT_EQ(reg(0x47), 0xFF);
    std::vector<std::vector<uint8_t>> sent = bmc.master_write_reads();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_THAT(sent[0], ElementsAre(0x0D, 0xC0, 0x01, 0x41));
    EXPECT_THAT(sent[1], ElementsAre(0x0D, 0xC0, 0x01, 0x41, 0xFE));
    EXPECT_THAT(sent[9], ElementsAre(0x0D, 0xC0, 0x01, 0x46, 0xFE));
    EXPECT_TRUE(log.contains("  DEBUG: Disabling PFA LED"));
    EXPECT_TRUE(log.contains("  DEBUG: Updating register status: ff -> fe"));
    EXPECT_TRUE(log.contains("  DEBUG:                 channel: d                slave addr: c0  "));

    for (uint8_t r : {0x41, 0x42, 0x44, 0x45, 0x46}) mg9098()[r] = 0xFF;
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_ONESHOT_NORMAL), 0);
    EXPECT_EQ(reg(0x44), 0xFE);
}

// Before a pattern's bit is set, the drive's bit goes into register 0x3C, which hands the LED to
// SMBus control. LOCATE_OFF clears the bit in 0x42 but leaves 0x3C set. Other drives' bits
// survive: 0x80 becomes 0x81 and then 0x80 again.
TEST_F(AmdIpmiWriteTest, LocateThenLocateOffAndTheOtherPatterns) {
    mg9098()[0x42] = 0x80;  // another drive's locate stays
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE), 0);
    EXPECT_EQ(reg(0x3C), 0x01);
    EXPECT_EQ(reg(0x42), 0x81);
    EXPECT_TRUE(log.contains("  DEBUG: Enabling SMBUS Control"));
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE_OFF), 0);
    EXPECT_EQ(reg(0x3C), 0x01);
    EXPECT_EQ(reg(0x42), 0x80);

    const std::pair<led_ibpi_pattern, uint8_t> patterns[] = {
        {LED_IBPI_PATTERN_HOTSPARE, 0x47}, {LED_IBPI_PATTERN_REBUILD, 0x46}, {LED_IBPI_PATTERN_FAILED_DRIVE, 0x44},
        {LED_IBPI_PATTERN_FAILED_ARRAY, 0x45}, {LED_IBPI_PATTERN_PFA, 0x41},
    };
    for (const auto& [ibpi, r] : patterns) {
        EXPECT_EQ(amd_write(disk, ibpi), 0) << ibpi;
        EXPECT_EQ(reg(r), 0x01) << ibpi;
    }

    bmc.requests.clear();
    // The refusal comes after the read and write of register 0x3C, hence two requests although no
    // pattern register is touched.
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_DEGRADED), LED_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(log.contains("   INFO: AMD_IPMI: Controller doesn't support ICA pattern"));
    EXPECT_EQ(bmc.master_write_reads().size(), 2u);  // SMBus control only

    // A pattern equal to the previous one returns 1 before anything is sent.
    disk->ibpi_prev = LED_IBPI_PATTERN_LOCATE;
    bmc.requests.clear();
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE), 1);
    EXPECT_TRUE(bmc.requests.empty());
}

TEST_F(AmdIpmiWriteTest, FailuresWriteNothingWrong) {
    // No present value: nothing is written over the other drives' bits.
    bmc.mg9098_no_data = true;
    // The single request is the read of register 0x3C. Without its value the update cannot be
    // merged, so the write is not attempted.
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE), -EPROTO);
    EXPECT_TRUE(log.contains("  ERROR: Could not determine current register 3c setting"));
    EXPECT_EQ(bmc.master_write_reads().size(), 1u);
    bmc.mg9098_no_data = false;

    bmc.answers = false;
    EXPECT_LT(amd_write(disk, LED_IBPI_PATTERN_LOCATE), 0);
    bmc.answers = true;

    // A drive whose bit lies beyond the one-byte registers is refused before any request.
    slot("16", "0000:41:00");
    bmc.requests.clear();
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE), -1);
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_NORMAL), -1);
    EXPECT_TRUE(bmc.master_write_reads().empty());
    EXPECT_TRUE(log.contains("  ERROR: Drive bit 100 lies beyond the 8 bits of register 3c"));

    // A drive without a port.
    slot("7", "0000:41:00");
    EXPECT_EQ(amd_write(disk, LED_IBPI_PATTERN_LOCATE), -1);
    EXPECT_TRUE(bmc.master_write_reads().empty());
}

// The search goes by name prefix, descends into directories in name order and reports the
// directory holding the match: a/deep comes before b although its file lies deeper. It returns 1
// when found and 0 otherwise, also for a directory that cannot be read.
TEST(AmdFindFilePath, NameOrderRealDirectoriesOnly) {
    LedMachine m;
    LedLog log;
    LedContext ctx(log);
    m.write("/sys/x/a/deep/em_buffer", "");
    m.write("/sys/x/b/em_buffer", "");
    m.write("/sys/y/real/port_no", "");
    m.symlink("/sys/y/real", "/sys/x/0link");
    std::string found;
    EXPECT_EQ(_find_file_path("/sys/x", "em_buf", found, ctx.ctx), 1);
    EXPECT_EQ(found, "/sys/x/a/deep");
    // The link is listed first but not followed.
    EXPECT_EQ(_find_file_path("/sys/x", "port_no", found, ctx.ctx), 0);
    EXPECT_EQ(_find_file_path("/sys/y", "port", found, ctx.ctx), 1);
    EXPECT_EQ(found, "/sys/y/real");
    EXPECT_EQ(_find_file_path("/sys/none", "x", found, ctx.ctx), 0);
    EXPECT_TRUE(log.contains("   INFO: Failed to scan /sys/none"));
}

}  // namespace
