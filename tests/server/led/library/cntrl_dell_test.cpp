// Which PCI functions become controllers, and the Dell SSD bays over IPMI.
#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/dellssd.h"
#include "server/led/library/ipmi.h"
#include "tests/server/led/library/led_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Resumes the search one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One row of the table below. `build` lays out the devices and returns the sysfs path that is then
// handed to cntrl_device_init. The last two fields have defaults, so a row may end after
// `expected`.
struct DetectionCase {
    const char* name;
    std::function<std::string(LedMachine&)> build;
    std::optional<uint8_t> bmc_server_type;  // no BMC at all when empty
    led_cntrl_kind expected;
    bool isci = false;
    // Null means the log is not checked for that row, not that the log must stay silent.
    const char* logged = nullptr;
};

// Many rows come in pairs that differ in one fact, such as the BMC's answer, the subsystem vendor
// or the product name, so a failure points at the condition that went wrong. When adding a kind,
// add its near miss as well.
TEST(ControllerDetection, KindsInTheirOrder) {
    const char* no_em = "enclosure management not supported.";
    const DetectionCase cases[] = {
        {"NVMe on a Dell server", [](LedMachine& m) { return m.pci("0000:3b:00.0", 0x010802, 0x144d, 0xa80a, "nvme"); },
         0x30, LED_CNTRL_TYPE_DELLSSD},
        {"Dell SSD part", [](LedMachine& m) { return m.pci("0000:3b:00.0", 0x010802, 0x1344, 0x5150, "nvme"); },
         std::nullopt, LED_CNTRL_TYPE_DELLSSD},
        {"Dell subsystem vendor",
         [](LedMachine& m) { return m.pci("0000:3b:00.0", 0x010802, 0x144d, 0xa80a, "nvme", 0x1028); }, std::nullopt,
         LED_CNTRL_TYPE_DELLSSD},
        {"Dell SSD part in another class",
         [](LedMachine& m) { return m.pci("0000:3b:00.0", 0x018000, 0x1344, 0x5150, ""); }, std::nullopt,
         LED_CNTRL_TYPE_DELLSSD},
        {"NVMe without a BMC", [](LedMachine& m) { return m.pci("0000:3b:00.0", 0x010802, 0x144d, 0xa80a, "nvme"); },
         std::nullopt, LED_CNTRL_TYPE_UNKNOWN},
        {"NVMe, BMC of another make",
         [](LedMachine& m) { return m.pci("0000:3b:00.0", 0x010802, 0x144d, 0xa80a, "nvme"); }, 0x99,
         LED_CNTRL_TYPE_UNKNOWN},
        {"not mass storage", [](LedMachine& m) { return m.pci("0000:00:19.0", 0x020000, 0x8086, 0x1533, "e1000e"); },
         0x30, LED_CNTRL_TYPE_UNKNOWN},
        {"Intel AHCI with enclosure messages",
         [](LedMachine& m) {
             m.libahci_em_messages(true);
             return m.pci("0000:00:17.0", 0x010601, 0x8086, 0xa352, "ahci");
         },
         std::nullopt, LED_CNTRL_TYPE_AHCI},
        {"Intel AHCI, module parameter of its driver",
         [](LedMachine& m) {
             // Only the ahci driver's own module parameter is written here. Nothing exists under
             // /sys/module/libahci, so this row passes only if the driver's parameter is enough.
             m.write("/sys/bus/pci/drivers/ahci/module/parameters/ahci_em_messages", "1\n");
             return m.pci("0000:00:17.0", 0x010601, 0x8086, 0xa352, "ahci");
         },
         std::nullopt, LED_CNTRL_TYPE_AHCI},
        {"Intel AHCI without enclosure messages",
         [](LedMachine& m) {
             m.libahci_em_messages(false);
             return m.pci("0000:00:17.0", 0x010601, 0x8086, 0xa352, "ahci");
         },
         std::nullopt, LED_CNTRL_TYPE_UNKNOWN, false, no_em},
        {"Intel AHCI, driver not held by libahci",
         [](LedMachine& m) {
             // The parameter is on, but the module listed as using libahci is ahci_platform. The
             // setting therefore does not count for a function bound to ahci.
             m.write("/sys/module/libahci/parameters/ahci_em_messages", "1\n");
             m.mkdir("/sys/module/libahci/holders/ahci_platform");
             return m.pci("0000:00:17.0", 0x010601, 0x8086, 0xa352, "ahci");
         },
         std::nullopt, LED_CNTRL_TYPE_UNKNOWN, false, no_em},
        {"isci", [](LedMachine& m) { return m.pci("0000:00:02.0", 0x010700, 0x8086, 0x1d6b, "isci"); }, std::nullopt,
         LED_CNTRL_TYPE_SCSI, true},
        {"SAS HBA whose host answers SMP",
         [](LedMachine& m) {
             std::string hba = m.pci("0000:01:00.0", 0x010700, 0x1000, 0x0097, "mpt3sas");
             // Creates the bsg node as well as the phys. The SMP probe needs that node, and
             // without it this HBA would have no host to ask.
             m.sas_host(hba, 4, 8);
             return hba;
         },
         std::nullopt, LED_CNTRL_TYPE_SCSI},
        {"VMD, checked before the Dell query", [](LedMachine& m) { return m.vmd("0000:5d:05.5", "10000"); }, 0x30,
         LED_CNTRL_TYPE_VMD},
        {"AMD AHCI on an SGPIO backplane",
         [](LedMachine& m) {
             m.libahci_em_messages(true);
             m.product_name("MZ32-AR0-00");
             std::string ahci = m.pci("0000:05:00.0", 0x010601, 0x1022, 0x7901, "ahci");
             m.ata_port(ahci, 1, 1, 0);
             return ahci;
         },
         std::nullopt, LED_CNTRL_TYPE_AMD},
        {"AMD AHCI, no product name",
         [](LedMachine& m) {
             // Same function and port as in the row above, but no product name is written. That
             // alone turns the AMD result into an unknown one.
             m.libahci_em_messages(true);
             std::string ahci = m.pci("0000:05:00.0", 0x010601, 0x1022, 0x7901, "ahci");
             m.ata_port(ahci, 1, 1, 0);
             return ahci;
         },
         std::nullopt, LED_CNTRL_TYPE_UNKNOWN, false, no_em},
        {"NVMe under an AMD root port, no backplane controller",
         [](LedMachine& m) {
             m.product_name("ETHANOL_X");
             std::string port = m.pci("0000:40:01.1", 0x060400, 0x1022, 0x1483, "pcieport");
             m.nvme(port, "0000:41:00.0", 0);
             // nvme() returns the directory of the disk, so the path of the PCI function has to be
             // put together here.
             return port + "/0000:41:00.0";
         },
         0x00, LED_CNTRL_TYPE_UNKNOWN, false, no_em},
        {"RAID function without SAS hosts",
         [](LedMachine& m) { return m.pci("0000:01:00.0", 0x010400, 0x1000, 0x0016, "megaraid_sas"); }, std::nullopt,
         LED_CNTRL_TYPE_UNKNOWN},
    };
    for (const DetectionCase& c : cases) {
        LedMachine m;
        LedLog log;
        FakeSmpTarget smp;
        // Built only for rows that name a server type. The other rows keep the previous IPMI
        // transport and have no /dev/ipmi0.
        std::optional<FakeBmc> bmc;
        if (c.bmc_server_type) {
            bmc.emplace(m);
            bmc->server_type = *c.bmc_server_type;
        }
        std::string path = c.build(m);
        LedContext ctx(log);
        cntrl_device* cntrl = cntrl_device_init(path, ctx.ctx);
        // No controller and an unknown kind count as the same result, which lets refusals sit in
        // the same table as detections.
        led_cntrl_kind kind = cntrl != nullptr ? cntrl->cntrl_type : LED_CNTRL_TYPE_UNKNOWN;
        EXPECT_EQ(kind, c.expected) << c.name;
        if (cntrl != nullptr) {
            EXPECT_EQ(cntrl->sysfs_path, path) << c.name;
            EXPECT_EQ(cntrl->isci_present, c.isci) << c.name;
            EXPECT_EQ(cntrl->ctx, ctx.ctx);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains("  ERROR: controller discovery: " + path + " - " + c.logged)) << c.name;
        }
        // Must come before the end of the loop body, while the context that the controller points
        // to still exists. It also runs for rows where `cntrl` is null.
        cntrl_device_fini(cntrl);
    }
}

// Covers the list of hosts hung on a SCSI controller and the probe that decides whether the
// controller is accepted at all.
TEST(ControllerDetection, HostsOfAScsiControllerAndTheSmpProbe) {
    LedMachine m;
    LedLog log;
    FakeSmpTarget smp;
    std::string hba = m.pci("0000:01:00.0", 0x010700, 0x1000, 0x0097, "mpt3sas");
    m.sas_host(hba, 4, 8);
    m.sas_host(hba, 5, 2);
    m.mkdir(hba + "/host10");  // no phys, no bsg node; listed first, so not the one that decides
    LedContext ctx(log);
    cntrl_device* cntrl = cntrl_device_init(hba, ctx.ctx);
    ASSERT_NE(cntrl, nullptr);
    std::vector<std::pair<int, int>> hosts;
    for (host_type* h = cntrl->hosts; h != nullptr; h = h->next) hosts.emplace_back(h->host_id, h->ports);
    // As text, "host10" sorts before "host4" and "host5". The list runs the other way round, so
    // 10, 4, 5 comes out as 5, 4, 10. The second number is the count of phys, 0 for host10.
    EXPECT_THAT(hosts, ElementsAre(std::pair{5, 2}, std::pair{4, 8}, std::pair{10, 0}));
    cntrl_device_fini(cntrl);

    // The probe: WRITE GPIO REGISTER of GPIO_TX, index 0, no registers, on each host's node.
    ASSERT_EQ(smp.exchanges.size(), 2u);
    // host10 has no bsg node and so adds no exchange; only hosts 4 and 5 were asked, in that
    // order.
    EXPECT_EQ(smp.exchanges[0].node, "/dev/bsg/sas_host4");
    // Byte 2 is the register type, byte 3 the index and byte 4 the count. With a count of 0 the
    // fake target stores nothing, so the probe changes no register.
    EXPECT_THAT(smp.exchanges[0].request, ElementsAre(0x40, 0x82, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(smp.exchanges[1].node, "/dev/bsg/sas_host5");

    // The last host decides: a host whose answer is not a success makes no controller.
    smp.function_result = 0x10;
    // The fake reads function_result on each call, so the same machine can be probed again with
    // another answer.
    EXPECT_FALSE(_is_smp_cntrl(hba));
    smp.function_result = 0;
    // Now the call itself fails with ENODEV before any answer is made, which is a different path
    // from an answer that reports an error.
    smp.fail_transport = true;
    EXPECT_FALSE(_is_smp_cntrl(hba));
}

// Runs the same two controllers through three stages: no BMC, a BMC with an unlisted type, and one
// with a known type. Each stage has its own context, because a known type is kept there, while the
// log is shared by them all.
TEST(ControllerDetection, FailedServerTypeQueryIsAskedAgain) {
    LedMachine m;
    LedLog log;
    std::string a = m.pci("0000:3b:00.0", 0x010802, 0x144d, 0xa80a, "nvme");
    std::string b = m.pci("0000:3c:00.0", 0x010802, 0x144d, 0xa80a, "nvme");
    {
        LedContext ctx(log);
        EXPECT_EQ(cntrl_device_init(a, ctx.ctx), nullptr);
        EXPECT_EQ(cntrl_device_init(b, ctx.ctx), nullptr);
        // Two messages for two controllers: a failed query is not remembered, so the second
        // controller asks again.
        EXPECT_EQ(count_of(log.file(), "Unable to issue IPMI command GetSystemInfo"), 2u);
    }
    // Created only now, so that the first stage ran without a device node. From here on queries
    // are answered.
    FakeBmc bmc(m);
    bmc.server_type = 0x77;
    {
        LedContext ctx(log);
        EXPECT_EQ(cntrl_device_init(a, ctx.ctx), nullptr);
        EXPECT_EQ(cntrl_device_init(b, ctx.ctx), nullptr);
        // The BMC answered both times, but 0x77 is not a known type, so the result is not kept
        // either.
        EXPECT_EQ(bmc.requests.size(), 2u);
        EXPECT_EQ(count_of(log.file(), "Unable to determine Dell Server type"), 2u);
    }
    // Drops the two earlier requests, so that the count and requests[0] below refer to the last
    // stage only.
    bmc.requests.clear();
    bmc.server_type = 0x41;
    {
        LedContext ctx(log);
        cntrl_device* ca = cntrl_device_init(a, ctx.ctx);
        cntrl_device* cb = cntrl_device_init(b, ctx.ctx);
        ASSERT_NE(ca, nullptr);
        ASSERT_NE(cb, nullptr);
        EXPECT_EQ(bmc.requests.size(), 1u);  // a known type is kept
        EXPECT_EQ(ctx->dellssd_server_type, 0x41);
        cntrl_device_fini(ca);
        cntrl_device_fini(cb);
    }
    const FakeBmc::Request& r = bmc.requests[0];
    EXPECT_EQ(r.addr_type, IPMI_SYSTEM_INTERFACE_ADDR_TYPE);
    EXPECT_EQ(r.netfn, 0x06);
    EXPECT_EQ(r.cmd, 0x59);
    EXPECT_THAT(r.data, ElementsAre(0x00, 0xDD, 0x02, 0x00));
}

// Drives dellssd_write directly with a controller and a drive filled in by hand, so no detection
// runs first and the first request on a new context is the server type query.
class DellSsdTest : public ::testing::Test {
protected:
    LedMachine m;
    LedLog log;
    // Members are built in this order and destroyed in reverse: the BMC needs the machine for its
    // device node, and the context needs the log.
    FakeBmc bmc{m};
    LedContext ctx{log};
    cntrl_device cntrl;
    block_device device;

    void SetUp() override {
        // Bus 0x3b, device 0x1f and function 5 all differ, so a request that mixed them up would
        // show.
        cntrl.sysfs_path = std::string(LedMachine::PCI_ROOT) + "/0000:3b:1f.5";
        cntrl.cntrl_type = LED_CNTRL_TYPE_DELLSSD;
        cntrl.ctx = ctx.ctx;
        device.cntrl = &cntrl;
        // Comes after the controller is filled in, since the controller is the only input of this
        // call.
        device.cntrl_path = dellssd_get_path(&cntrl);
        device.sysfs_path = cntrl.sysfs_path + "/nvme/nvme0/nvme0n1";
    }
};

TEST_F(DellSsdTest, BayLookupAndDriveStateBytesPerServerGeneration) {
    struct Case {
        uint8_t server_type;
        uint8_t lookup;
        uint8_t set;
    };
    for (Case c : {Case{0x10, 0x07, 0x04}, Case{0x21, 0x17, 0x14}, Case{0x30, 0x37, 0x34}, Case{0x51, 0x37, 0x34}}) {
        // A new context for each round, because the known server type is kept in it. With a shared
        // one, the second round would skip the type query and go on with the type of the first.
        LedContext fresh(log);
        cntrl.ctx = fresh.ctx;
        bmc.requests.clear();
        bmc.server_type = c.server_type;
        // The same pattern goes out in every round and still returns 0, so dellssd_write does not
        // record it in ibpi_prev itself.
        EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_REBUILD), 0);
        ASSERT_EQ(bmc.requests.size(), 3u);
        // requests[0] is the server type query, then come the bay lookup and the drive state.
        const FakeBmc::Request& lookup = bmc.requests[1];
        EXPECT_EQ(lookup.netfn, 0x30);
        EXPECT_EQ(lookup.cmd, 0xD5);
        // Device 0x1f, function 5: (0x1f * 8) mod 256 | 5.
        EXPECT_THAT(lookup.data, ElementsAre(0x01, c.lookup, 0x06, 0x00, 0x00, 0x00, 0x3b, 0xFD));
        const FakeBmc::Request& set = bmc.requests[2];
        EXPECT_EQ(set.addr_type, IPMI_SYSTEM_INTERFACE_ADDR_TYPE);
        // Bytes 8 and 9 carry the bay and slot from the lookup answer, here 2 and 5. The drive
        // state follows with its low byte first, so 0x12, 0x00 is 0x0012 for a rebuild.
        const std::vector<uint8_t> expected = {0x01, c.set, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, 2, 5,
                                               0x12, 0x00, 0,    0,    0,    0,    0,    0,    0, 0};
        EXPECT_EQ(set.data, expected);
        EXPECT_LT(lookup.msgid, set.msgid);
    }
}

TEST_F(DellSsdTest, DriveStatesOfThePatterns) {
    struct Case {
        led_ibpi_pattern ibpi;
        uint16_t state;
    };
    // Each state contains 0x0002 and most patterns add a bit to it: LOCATE is 0x0002 | 0x0008 =
    // 0x000A.
    const Case cases[] = {{LED_IBPI_PATTERN_NORMAL, 0x0002},       {LED_IBPI_PATTERN_ONESHOT_NORMAL, 0x0002},
                          {LED_IBPI_PATTERN_DEGRADED, 0x0202},     {LED_IBPI_PATTERN_HOTSPARE, 0x0006},
                          {LED_IBPI_PATTERN_FAILED_ARRAY, 0x0402}, {LED_IBPI_PATTERN_PFA, 0x0042},
                          {LED_IBPI_PATTERN_FAILED_DRIVE, 0x0022}, {LED_IBPI_PATTERN_LOCATE, 0x000A},
                          {LED_IBPI_PATTERN_LOCATE_OFF, 0x0002}};
    for (const Case& c : cases) {
        bmc.requests.clear();
        EXPECT_EQ(dellssd_write(&device, c.ibpi), 0);
        ASSERT_FALSE(bmc.requests.empty());
        // The drive state is the last request whatever came before it. The first round also sends
        // the type query, later rounds do not, so a fixed index would not work.
        const std::vector<uint8_t>& data = bmc.requests.back().data;
        ASSERT_EQ(data.size(), 20u);
        // Joins the two bytes, low one first: 0x02 and 0x04 give 0x0402 for a failed array.
        EXPECT_EQ(data[10] | (data[11] << 8), c.state) << c.ibpi;
    }
}

TEST_F(DellSsdTest, RefusalsAndBmcAnswersWithoutABay) {
    // The pattern sent before, and patterns outside NORMAL..LOCATE_OFF, send nothing.
    device.ibpi_prev = LED_IBPI_PATTERN_LOCATE;
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_LOCATE), 1);
    // Successful calls do not reset errno, so it is cleared to show that ERANGE comes from the
    // next call.
    errno = 0;
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_ADDED), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_NONE), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(bmc.requests.empty());

    // A completion code is logged and the answer still used: bay and slot decide.
    bmc.lookup_completion = 0xC1;
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_FAILED_DRIVE), 0);
    // Type query, lookup and drive state. The type is now known to this context, so the later
    // steps of this test start with the lookup.
    EXPECT_EQ(bmc.requests.size(), 3u);
    EXPECT_TRUE(log.contains("  DEBUG: IPMI Error: c1"));

    std::string unable = "Unable to determine bay/slot for device 3b:1f.5";
    bmc.requests.clear();
    bmc.lookup_completion = 0;
    bmc.bay = 0xFF;
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_FAILED_DRIVE), 0);
    EXPECT_EQ(bmc.requests.size(), 1u);  // no SetDriveState
    EXPECT_EQ(count_of(log.file(), unable), 1u);

    // An answer too short to hold bay and slot names no bay either.
    bmc.requests.clear();
    bmc.bay = 1;
    // The bay is at offset 7 and the slot at offset 8 of the answer's data. Eight bytes therefore
    // hold the bay but end just before the slot.
    bmc.lookup_length = 8;
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_FAILED_DRIVE), 0);
    EXPECT_EQ(bmc.requests.size(), 1u);
    // The log is not cleared between steps, so this is the message from before plus one new one.
    EXPECT_EQ(count_of(log.file(), unable), 2u);

    // A controller path that is no PCI address sends nothing.
    bmc.requests.clear();
    device.cntrl_path = "/sys/devices/virtual/nvme-subsystem";
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_FAILED_DRIVE), 0);
    EXPECT_TRUE(bmc.requests.empty());
}

TEST_F(DellSsdTest, BmcThatNeverAnswersCostsTheBoundedWaitAndThePassGoesOn) {
    // The fake still records each request but queues no answer, so every wait reports a timeout at
    // once and the test takes no real time.
    bmc.answers = false;
    EXPECT_EQ(get_dell_server_type(ctx.ctx), 0);
    EXPECT_THAT(bmc.waits_ms, ElementsAre(IPMI_ANSWER_TIMEOUT_MS));
    // The other checks compare against the constant itself and would accept a changed value; this
    // one fixes it.
    EXPECT_EQ(IPMI_ANSWER_TIMEOUT_MS, 5000);
    EXPECT_EQ(dellssd_write(&device, LED_IBPI_PATTERN_FAILED_DRIVE), 0);
    // One more wait only: the type is still unknown and is asked for again, and after that failure
    // the write sends no lookup.
    EXPECT_EQ(bmc.waits_ms.size(), 2u);

    // A whole pass over a Dell drive: scan, set and flush finish, each request bounded.
    std::string fn = m.pci("0000:3b:00.0", 0x010802, 0x144d, 0xa80a, "nvme", 0x1028);
    std::string disk = m.disk(fn + "/nvme/nvme0", "nvme0n1", 259, 0);
    LedContext pass(log);
    ASSERT_EQ(led_scan(pass.ctx), LED_STATUS_SUCCESS);
    ASSERT_EQ(list_size(&pass->sys.block), 1u);
    EXPECT_EQ(led_set(pass.ctx, disk.c_str(), LED_IBPI_PATTERN_LOCATE), LED_STATUS_SUCCESS);
    led_flush(pass.ctx);
    for (int wait : bmc.waits_ms) EXPECT_EQ(wait, IPMI_ANSWER_TIMEOUT_MS);
    // Two messages come from the calls above, so at least one must come from the pass itself.
    EXPECT_GE(count_of(log.file(), "Unable to issue IPMI command GetSystemInfo"), 3u);
}

TEST_F(DellSsdTest, ResponsesNeverExceedTheCallersCapacity) {
    const uint8_t request[] = {0x00, 0xDD, 0x02, 0x00};
    uint8_t response[8];
    // Filled with a marker, so that bytes written past the capacity of 4 would show.
    memset(response, 0xEE, sizeof(response));
    int rlen = -1;
    ASSERT_EQ(ipmicmd(ctx.ctx, BMC_SA, 0, 0x06, 0x59, sizeof(request), request, 4, &rlen, response), 0);
    EXPECT_EQ(rlen, 4);
    // The fake's answer is a completion byte and 16 data bytes. The completion byte is not handed
    // back, so the first byte here is the first data byte, 0x11.
    EXPECT_THAT(response, ElementsAre(0x11, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE));
    EXPECT_TRUE(log.contains("too short.."));

    // Another slave address goes over IPMB.
    ASSERT_EQ(ipmicmd(ctx.ctx, 0xC0, 2, 0x06, 0x59, sizeof(request), request, 4, &rlen, response), 0);
    EXPECT_EQ(bmc.requests.back().addr_type, IPMI_IPMB_ADDR_TYPE);

    // No device node: no request.
    std::filesystem::remove(m.root().path("/dev/ipmi0"));
    // Earlier calls in this test already sent requests, so the check is that the count stays the
    // same, not that it is zero.
    size_t before = bmc.requests.size();
    EXPECT_LT(ipmicmd(ctx.ctx, BMC_SA, 0, 0x06, 0x59, sizeof(request), request, 4, &rlen, response), 0);
    EXPECT_EQ(bmc.requests.size(), before);
}

// Exercises the real transport rather than the fake. A pipe is enough, since the wait only depends
// on the descriptor being readable; a timeout of 0 returns at once, with 0 for nothing to read and
// 1 for a waiting byte.
TEST(IpmiDevice, WaitIsBoundedOnTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(ipmi_transport_linux.wait(fds[0], 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(ipmi_transport_linux.wait(fds[0], 0), 1);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
