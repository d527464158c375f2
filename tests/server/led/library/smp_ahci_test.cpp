// SGPIO over SMP for directly attached SAS and SATA disks, and AHCI enclosure messages.
#include "server/led/library/ahci.h"
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/smp.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Checks how LED patterns reach directly attached disks, from the bit and byte arithmetic of the
// SGPIO registers up to the frames or messages that are sent. The SMP fixture builds a faked
// machine with two SAS controllers and scans it, so its tests start from disk records made by the
// library. There a pattern first goes into a buffer of the disk's host, and a later flush turns
// that buffer into one write request, which the fake target records. AHCI has no such second step:
// the port's attribute holds the message number once the send returns.
TEST(SmpGeneralPurposeBits, Addressing) {
    struct Case {
        unsigned bit;
        int reg_index;
        int reg_count;
        int byte;  // -1: refused
        uint8_t mask;
    };
    // Bit 0 is in the last byte of its register, so the byte is 4 * (bit / 32 - (reg_index - 1)) +
    // 3 - (bit % 32) / 8. Bit 63 counted from register 1 gives 4 + 3 - 3 = 4, and bit 40 from
    // register 2 gives 0 + 3 - 1 = 2. Bits before the first register or past the last one are
    // refused, as is register index 0.
    const Case cases[] = {
        {0, 1, 1, 3, 0x01},  {7, 1, 1, 3, 0x80},  {8, 1, 1, 2, 0x01},   {23, 1, 1, 1, 0x80},
        {31, 1, 1, 0, 0x80}, {32, 1, 1, -1, 0},   {32, 1, 2, 7, 0x01},  {63, 1, 2, 4, 0x80},
        {40, 2, 1, 2, 0x01}, {31, 2, 1, -1, 0},   {64, 2, 1, -1, 0},    {0, 0, 1, -1, 0},
    };
    for (const Case& c : cases) {
        uint8_t image[8] = {};
        int set = try_set_sas_gpio_gp_bit(c.bit, image, c.reg_index, c.reg_count);
        if (c.byte < 0) {
            EXPECT_EQ(set, 0) << c.bit << "/" << c.reg_index;
            // The test call reports a refusal as -1 because 0 already means a clear bit; set and
            // clear use 0 for it.
            EXPECT_EQ(try_test_sas_gpio_gp_bit(c.bit, image, c.reg_index, c.reg_count), -1);
            EXPECT_EQ(try_clear_sas_gpio_gp_bit(c.bit, image, c.reg_index, c.reg_count), 0);
            EXPECT_THAT(image, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
            continue;
        }
        EXPECT_EQ(set, 1) << c.bit;
        uint8_t expected[8] = {};
        expected[c.byte] = c.mask;
        // The whole image is compared, so a stray bit in another byte fails the case too.
        EXPECT_THAT(image, ElementsAreArray(expected)) << c.bit << "/" << c.reg_index;
        EXPECT_EQ(try_test_sas_gpio_gp_bit(c.bit, image, c.reg_index, c.reg_count), 1);
        EXPECT_EQ(try_clear_sas_gpio_gp_bit(c.bit, image, c.reg_index, c.reg_count), 1);
        EXPECT_EQ(try_test_sas_gpio_gp_bit(c.bit, image, c.reg_index, c.reg_count), 0);
    }
}

TEST(SmpGeneralPurposeBits, RawPatternOfAPhy) {
    // Starting from all ones shows that a pattern also clears the bits it leaves dark, and that
    // bits of other phys stay as they were.
    uint8_t gp[4] = {0xff, 0xff, 0xff, 0xff};
    // Phy 2 owns bits 6 (activity), 7 (locate) and 8 (error).
    EXPECT_EQ(set_raw_pattern(2, gp, &smp_tx_patterns[LED_IBPI_PATTERN_LOCATE]), 1);
    // Locate keeps bit 7 and clears bits 6 and 8. Bit 6 turns the last byte into 0xff - 0x40 =
    // 0xbf, and bit 8, the lowest of the byte before it, leaves 0xfe there.
    EXPECT_THAT(gp, ElementsAre(0xff, 0xff, 0xfe, 0xbf));
    EXPECT_EQ(set_raw_pattern(2, gp, &smp_tx_patterns[LED_IBPI_PATTERN_REBUILD]), 1);
    // Rebuild lights locate and error together, so bit 8 is set again while bit 6 stays clear.
    EXPECT_THAT(gp, ElementsAre(0xff, 0xff, 0xff, 0xbf));
    EXPECT_EQ(set_raw_pattern(2, gp, &smp_tx_patterns[LED_IBPI_PATTERN_NORMAL]), 1);
    EXPECT_THAT(gp, ElementsAre(0xff, 0xff, 0xfe, 0x3f));
    // Phy 10 reaches bit 32, beyond register 1; from phy 11 on nothing is addressable.
    EXPECT_EQ(set_raw_pattern(10, gp, &smp_tx_patterns[LED_IBPI_PATTERN_FAILED_DRIVE]), 0);
    EXPECT_EQ(set_raw_pattern(11, gp, &smp_tx_patterns[LED_IBPI_PATTERN_FAILED_DRIVE]), 0);
    // Here a phy has a byte of its own, and the bytes run backwards within each group of four: 4 *
    // (phy / 4) + 3 - phy % 4. Phy 5 gives 4 + 3 - 1 = 6.
    EXPECT_EQ(smp_tx_offset(0), 3u);
    EXPECT_EQ(smp_tx_offset(3), 0u);
    EXPECT_EQ(smp_tx_offset(5), 6u);
}

// One disk, sdg, is on phy 5 of a six-phy mpt3sas host; the other, sdh, is on phy 2 of an isci
// host, which takes the general purpose bits instead. The log is declared ahead of the context
// built on it, since members are constructed in declaration order.
class SmpTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    FakeSmpTarget smp;
    FakeSesTransport ses;
    LedContext ctx{log};
    std::string hba, isci, sdg, sdh;

    void SetUp() override {
        hba = m.pci("0000:01:00.0", 0x010700, 0x1000, 0x0097, "mpt3sas");
        std::string port = m.sas_host(hba, 4, 6) + "/port-4:1";
        // This entry in the port's folder is where the disk's phy_index of 5 comes from.
        m.mkdir(port + "/phy-4:5");
        sdg = m.disk(m.end_device(port, "end_device-4:1", 0x4433221100000005) + "/target4:0:1/4:0:1:0", "sdg", 8, 96);
        isci = m.pci("0000:00:02.0", 0x010700, 0x8086, 0x1d6b, "isci");
        std::string iport = m.sas_host(isci, 1, 6) + "/port-1:0";
        m.mkdir(iport + "/phy-1:2");
        sdh = m.disk(m.end_device(iport, "end_device-1:0", 0x4433221100000102) + "/target1:0:0/1:0:0:0", "sdh", 8, 112);
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
        // Drops whatever the scan may have sent, so tests can count and index exchanges from zero.
        smp.exchanges.clear();
    }

    block_device* find(const std::string& path) {
        for (block_device* b : ctx->sys.block)
            if (b->sysfs_path == path) return b;
        return nullptr;
    }
};

// Follows one locate request through the whole path: the fill reads the host's registers, changes
// one byte and marks the host for flushing, and the flush writes the buffer back and removes the
// mark.
TEST_F(SmpTest, SixPhyHostBufferAndTheGpioFrames) {
    block_device* disk = find(sdg);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->cntrl->cntrl_type, LED_CNTRL_TYPE_SCSI);
    EXPECT_FALSE(disk->cntrl->isci_present);
    EXPECT_EQ(disk->phy_index, 5);
    EXPECT_EQ(disk->host->ports, 6);
    // Six phys need six bytes, rounded up to two whole registers of four.
    ASSERT_EQ(disk->host->ibpi_buffer.size(), 8u);

    auto& regs = smp.registers("/dev/bsg/sas_host4");
    // Distinct values in both registers show which bytes came from the host and which one the
    // pattern replaced.
    regs[{3, 0}] = {1, 2, 3, 4};
    regs[{3, 1}] = {5, 6, 7, 8};
    EXPECT_EQ(led_set(ctx.ctx, sdg.c_str(), LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);
    // Only byte 6, the place of phy 5, takes the locate value 0xA8. The other bytes are what the
    // host reported; without that read the flush would overwrite the state of the neighbouring
    // phys.
    EXPECT_THAT(disk->host->ibpi_buffer, ElementsAre(1, 2, 3, 4, 5, 6, 0xA8, 8));
    EXPECT_EQ(disk->host->flush, 1);
    led_flush(ctx.ctx);
    EXPECT_EQ(disk->host->flush, 0);

    ASSERT_EQ(smp.exchanges.size(), 2u);
    const SmpExchange& read = smp.exchanges[0];
    EXPECT_EQ(read.node, "/dev/bsg/sas_host4");
    // Register type 3, first register 0 and a count of 2 follow the two leading bytes. A read
    // carries no data, so the frame is the 8-byte header and four closing zero bytes.
    EXPECT_THAT(read.request, ElementsAre(0x40, 0x02, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(read.header.din_xfer_len, 1024u);
    const SmpExchange& write = smp.exchanges[1];
    // A write differs from the read in its second byte and puts the buffer between header and
    // closing zeros: 8 + 8 + 4 = 20 bytes. Register 0 travels back unchanged.
    EXPECT_THAT(write.request, ElementsAre(0x40, 0x82, 3, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0xA8, 8, 0, 0, 0, 0));
    for (const SmpExchange& x : smp.exchanges) {
        EXPECT_EQ(x.header.guard, 'Q');
        EXPECT_EQ(x.header.protocol, 0u);
        EXPECT_EQ(x.header.subprotocol, 2u);
        EXPECT_EQ(x.header.request_len, 16u);
        EXPECT_EQ(x.header.timeout, 5000u);
        // The outgoing length covers the complete frame, closing zeros included: 12 bytes for the
        // read and 20 for the write.
        EXPECT_EQ(x.header.dout_xfer_len, x.request.size());
    }
    EXPECT_EQ(write.header.din_xfer_len, 8u);
    EXPECT_THAT(regs[std::pair(3, 1)], ElementsAre(5, 6, 0xA8, 8));

    // Nothing changed since: the flush sends nothing.
    smp.exchanges.clear();
    // The result 1 means that no frame was due; a frame that went through gives 0.
    EXPECT_EQ(scsi_smp_write_buffer(disk), 1);
    EXPECT_TRUE(smp.exchanges.empty());
}

TEST_F(SmpTest, IsciShowsLocateOnlyInTheGeneralPurposeRegisterAndRefusesPfa) {
    block_device* disk = find(sdh);
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(disk->cntrl->isci_present);
    EXPECT_EQ(disk->phy_index, 2);
    EXPECT_EQ(scsi_smp_fill_buffer(disk, LED_IBPI_PATTERN_FAILED_DRIVE), 1);
    // Phy 2 starts at bit 6, so its error bit is bit 8, the lowest bit of byte 2.
    EXPECT_THAT(disk->host->gp_bits, ElementsAre(0, 0, 0x01, 0));
    EXPECT_EQ(scsi_smp_fill_buffer(disk, LED_IBPI_PATTERN_LOCATE), 1);
    // The second fill works on the same image: it clears the error bit left by the first and sets
    // bit 7, the top bit of byte 3.
    EXPECT_THAT(disk->host->gp_bits, ElementsAre(0, 0, 0, 0x80));
    smp.exchanges.clear();
    EXPECT_EQ(scsi_smp_write_buffer(disk), 0);
    ASSERT_EQ(smp.exchanges.size(), 1u);
    // This host is written with register type 4, index 1 and a count of 1, so just the four bytes
    // of gp_bits follow the header.
    EXPECT_THAT(smp.exchanges[0].request, ElementsAre(0x40, 0x82, 4, 1, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0));

    for (led_ibpi_pattern p : {LED_IBPI_PATTERN_PFA, LED_IBPI_PATTERN_HOTSPARE, LED_IBPI_PATTERN_DEGRADED}) {
        errno = 0;
        EXPECT_EQ(scsi_smp_fill_buffer(disk, p), -1) << p;
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_TRUE(log.contains("  DEBUG: pattern PFA not supported for device (/dev/sdh)"));
    // The refused patterns left the image alone, so the earlier locate is still in it.
    EXPECT_THAT(disk->host->gp_bits, ElementsAre(0, 0, 0, 0x80));
}

TEST_F(SmpTest, SendAndFlushRefusals) {
    block_device* disk = find(sdg);
    ASSERT_NE(disk, nullptr);
    struct Case {
        const char* name;
        std::function<void(block_device&)> change;
        led_ibpi_pattern ibpi;
        int error;
        const char* logged;
    };
    host_type empty_host;
    cntrl_device ahci;
    ahci.cntrl_type = LED_CNTRL_TYPE_AHCI;
    ahci.ctx = ctx.ctx;
    // Each case breaks one precondition in a copy of the scanned disk. For the last one, phy 8
    // would belong at byte 4 * 2 + 3 = 11, beyond the 8-byte buffer of a six-phy host.
    const Case cases[] = {
        {"no transport path", [](block_device& d) { d.cntrl_path.clear(); }, LED_IBPI_PATTERN_LOCATE, EINVAL, nullptr},
        {"pattern out of range", [](block_device&) {}, LED_IBPI_PATTERN_ADDED, ERANGE, nullptr},
        {"no controller", [](block_device& d) { d.cntrl = nullptr; }, LED_IBPI_PATTERN_LOCATE, ENODEV, nullptr},
        {"not a SCSI controller", [&](block_device& d) { d.cntrl = &ahci; }, LED_IBPI_PATTERN_LOCATE, EINVAL,
         "No SCSI ctrl dev 'host4/"},
        {"no host", [](block_device& d) { d.host = nullptr; }, LED_IBPI_PATTERN_LOCATE, ENODEV, "No host for 'host4/"},
        {"no buffer", [&](block_device& d) { d.host = &empty_host; }, LED_IBPI_PATTERN_LOCATE, ENODEV,
         "scsi_smp_fill_buffer(): no IBPI buffer. Skipping."},
        {"phy beyond the host's", [](block_device& d) { d.phy_index = 8; }, LED_IBPI_PATTERN_LOCATE, EINVAL, nullptr},
    };
    for (const Case& c : cases) {
        block_device copy = *disk;
        copy.raid_dev = nullptr;
        c.change(copy);
        // Cleared so that a value left by the previous case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(scsi_smp_fill_buffer(&copy, c.ibpi), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name;
        }
    }
    // The copies share the scanned disk's host unless a case replaces it, so a refusal that had
    // still written a byte would show here.
    EXPECT_THAT(disk->host->ibpi_buffer, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));

    block_device copy = *disk;
    copy.raid_dev = nullptr;
    copy.cntrl_path.clear();
    EXPECT_EQ(scsi_smp_write_buffer(&copy), -1);
    EXPECT_EQ(errno, EINVAL);
    // Copying again brings back the path cleared above, which leaves the host as the one thing
    // absent.
    copy = *disk;
    copy.raid_dev = nullptr;
    copy.host = nullptr;
    EXPECT_EQ(scsi_smp_write_buffer(&copy), -1);
    EXPECT_EQ(errno, ENODEV);

    // A host that cannot be read keeps the buffer it had; a failed write is the flush's answer.
    disk->host->ibpi_buffer = {9, 9, 9, 9, 9, 9, 9, 9};
    smp.fail_transport = true;
    EXPECT_EQ(scsi_smp_fill_buffer(disk, LED_IBPI_PATTERN_FAILED_DRIVE), 1);
    // The failed read does not fail the fill: the failed drive value 0xA1 goes into byte 6 of the
    // old contents. The transport error only surfaces in the write that follows.
    EXPECT_THAT(disk->host->ibpi_buffer, ElementsAre(9, 9, 9, 9, 9, 9, 0xA1, 9));
    EXPECT_EQ(scsi_smp_write_buffer(disk), SMP_FRAME_FAILED);
}

TEST_F(SmpTest, GpioRequestResults) {
    const std::string node = hba + "/host4/bsg/sas_host4";
    uint8_t data[1028] = {};
    errno = 0;
    // The last argument counts registers of four bytes, which is why the array has 257 * 4 = 1028
    // bytes. 257 registers are refused before a frame is sent, while 256 are accepted.
    EXPECT_EQ(smp_write_gpio(node, GPIO_REG_TYPE_TX, 0, 255, data, 257), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(smp.exchanges.empty());
    EXPECT_EQ(smp_write_gpio(node, GPIO_REG_TYPE_TX, 0, 255, data, 256), 0);

    smp.function_result = 0x21;
    // A non-zero function result from the target is handed to the caller unchanged, for writes as
    // for reads.
    EXPECT_EQ(smp_write_gpio(node, GPIO_REG_TYPE_TX, 0, 1, data, 1), 0x21);
    uint8_t out[4] = {};
    EXPECT_EQ(smp_read_gpio(node, GPIO_REG_TYPE_TX, 0, 1, out), 0x21);
    // Reset so that the results below come from the transport failure alone.
    smp.function_result = 0;
    smp.fail_transport = true;
    EXPECT_EQ(smp_write_gpio(node, GPIO_REG_TYPE_TX, 0, 1, data, 1), SMP_FRAME_FAILED);
    EXPECT_EQ(smp_read_gpio(node, GPIO_REG_TYPE_TX, 0, 1, out), SMP_FRAME_FAILED);

    // A host with neither a /dev/bsg node nor a device number: nothing to open.
    std::string other = hba + "/host9/bsg/sas_host9";
    EXPECT_EQ(smp_write_gpio(other, GPIO_REG_TYPE_TX, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(smp_read_gpio(other, GPIO_REG_TYPE_TX, 0, 1, out), SMP_FRAME_FAILED);
}

TEST_F(SmpTest, NodeIsTakenFromDevBsgElseMadePrivatelyUnderRun) {
    const std::string node = hba + "/host4/bsg/sas_host4";
    ASSERT_EQ(smp_write_gpio(node, GPIO_REG_TYPE_TX, 0, 0, nullptr, 0), 0);
    // The last component of the sysfs path names the node looked up in /dev/bsg.
    EXPECT_EQ(smp.exchanges.back().node, "/dev/bsg/sas_host4");

    // With this node gone, the library has to make one from the device number in the "dev"
    // attribute.
    std::filesystem::remove(m.root().path("/dev/bsg/sas_host4"));
    // The skip ends the test here, after the /dev/bsg half has already been checked.
    if (geteuid() != 0) GTEST_SKIP() << "device nodes need root to be made";
    m.write(node + "/dev", "1:3\n");
    smp.exchanges.clear();
    ASSERT_EQ(smp_write_gpio(node, GPIO_REG_TYPE_TX, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(smp.exchanges.size(), 1u);
    EXPECT_TRUE(smp.exchanges[0].char_device);
    EXPECT_EQ(smp.exchanges[0].rdev, makedev(1, 3));
    // The private folder and its node are gone again; nothing was made in /var/tmp.
    EXPECT_TRUE(std::filesystem::is_empty(m.root().path("/run/qorin")));
    EXPECT_FALSE(std::filesystem::exists(m.root().path("/var/tmp")));
}

TEST_F(SmpTest, PhyOfTheDisksPort) {
    cntrl_device* cntrl = find(sdg)->cntrl;
    EXPECT_EQ(cntrl->sysfs_path, hba);
    EXPECT_EQ(cntrl_init_smp(sdg, cntrl), 5);
    EXPECT_EQ(cntrl_init_smp(hba + "/host4/target4:0:0/4:0:0:0/block/sdz", cntrl), 0);  // no port
    // The path names a port whose folder was never created, so opening it fails; the result is
    // again 0, but this time an error is logged.
    EXPECT_EQ(cntrl_init_smp(hba + "/host4/port-4:7/end_device-4:7/block/sdz", cntrl), 0);
    EXPECT_TRUE(log.contains("cntrl_init_smp() Error dir open '" + hba + "/host4/port-4:7', path ='"));
}

// The default initializers build on each other, so m has to come before ahci, and ahci before
// port.
class AhciTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    LedContext ctx{log};
    std::string ahci = m.pci("0000:00:17.0", 0x010601, 0x8086, 0xa352, "ahci");
    std::string port = ahci + "/ata3/host2/scsi_host/host2";
    block_device* disk = nullptr;

    void SetUp() override {
        // Message support and the attribute are in place before the scan, which is expected to
        // keep exactly one disk.
        m.libahci_em_messages(true);
        m.write(port + "/em_message", "");
        m.disk(ahci + "/ata3/host2/target2:0:0/2:0:0:0", "sda", 8, 0);
        ASSERT_EQ(led_scan(ctx.ctx), LED_STATUS_SUCCESS);
        ASSERT_EQ(list_size(&ctx->sys.block), 1u);
        disk = ctx->sys.block.head->item;
    }
    // Reading also empties the attribute, so an empty result later means that nothing was written
    // since the previous call.
    std::string message() {
        std::string text = m.read(port + "/em_message");
        m.write(port + "/em_message", "");
        return text;
    }
};

TEST_F(AhciTest, MessagesWrittenToTheEmMessageAttribute) {
    EXPECT_EQ(disk->cntrl_path, port);
    struct Case {
        led_ibpi_pattern ibpi;
        const char* text;
    };
    // The numbers are decimal text of single bits: failure is 0x400000 = 4194304 and locate is
    // 0x80000 = 524288. Rebuild is their sum, 4718592, and the three patterns that turn the LEDs
    // off write 0.
    for (Case c : {Case{LED_IBPI_PATTERN_REBUILD, "4718592"}, Case{LED_IBPI_PATTERN_FAILED_DRIVE, "4194304"},
                   Case{LED_IBPI_PATTERN_LOCATE, "524288"}, Case{LED_IBPI_PATTERN_NORMAL, "0"},
                   Case{LED_IBPI_PATTERN_ONESHOT_NORMAL, "0"}, Case{LED_IBPI_PATTERN_LOCATE_OFF, "0"}}) {
        EXPECT_EQ(ahci_sgpio_write(disk, c.ibpi), 1) << c.ibpi;
        EXPECT_EQ(message(), c.text) << c.ibpi;
    }

    for (led_ibpi_pattern p : {LED_IBPI_PATTERN_PFA, LED_IBPI_PATTERN_HOTSPARE, LED_IBPI_PATTERN_ADDED}) {
        errno = 0;
        EXPECT_EQ(ahci_sgpio_write(disk, p), -1) << p;
        EXPECT_EQ(errno, ERANGE);
    }
    EXPECT_TRUE(log.contains("   INFO: AHCI: Controller doesn't support PFA pattern"));
    // A pattern equal to ibpi_prev counts as done: the call returns 1 as after a real write, and
    // only the empty attribute tells the two apart.
    disk->ibpi_prev = LED_IBPI_PATTERN_LOCATE;
    EXPECT_EQ(ahci_sgpio_write(disk, LED_IBPI_PATTERN_LOCATE), 1);
    EXPECT_EQ(message(), "");
    // Without this reset the locate below would be skipped as a repeat and never reach the removed
    // attribute.
    disk->ibpi_prev = LED_IBPI_PATTERN_NONE;

    std::filesystem::remove(m.root().path(port + "/em_message"));
    // A write that fails gives 0, while a request refused beforehand, such as one with no port
    // path, gives -1 and sets errno.
    EXPECT_EQ(ahci_sgpio_write(disk, LED_IBPI_PATTERN_LOCATE), 0);
    disk->cntrl_path.clear();
    EXPECT_EQ(ahci_sgpio_write(disk, LED_IBPI_PATTERN_LOCATE), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(AhciPortPath, FromTheDiskPath) {
    const std::string fn = "/sys/devices/pci0000:00/0000:00:17.0";
    // The path is cut before the target component, and the host name is then used twice: once
    // where it stands and once under scsi_host.
    EXPECT_EQ(ahci_get_port_path(fn + "/ata3/host2/target2:0:0/2:0:0:0/block/sda"),
              fn + "/ata3/host2/scsi_host/host2");
    // Both components are required: this path has a host but no target, the next a target but no
    // host.
    EXPECT_EQ(ahci_get_port_path(fn + "/ata3/host2/2:0:0:0/block/sda"), std::nullopt);
    EXPECT_EQ(ahci_get_port_path(fn + "/ata3/target2:0:0/block/sda"), std::nullopt);
    // Host and target are both present here, so the length decides: 13 + 4090 + 18 = 4121
    // characters, above the Linux PATH_MAX of 4096.
    EXPECT_EQ(ahci_get_port_path("/sys/devices/" + std::string(4090, 'x') + "/host2/target2:0:0"), std::nullopt);
}

}  // namespace
