// Drives addressed by device path are lit through the LED library, one pass per request, over the
// library's fixture machine: AHCI ports whose em_message attribute takes the messages, and an SES
// enclosure behind an expander.
#include "server/led/qorin_led_manager.h"

#include "tests/server/led/library/led_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

// The attribute takes decimal text, so the expected messages are kept as strings and compared
// without parsing.
constexpr const char* AHCI_FAILURE = "4194304";
constexpr const char* AHCI_LOCATE = "524288";

class LedPathTest : public testing::Test {
protected:
    // Index 0 gives ata3/host2 with sda at 8:0, and index 1 gives ata4/host3 with sdb at 8:16.
    // Each em_message starts empty, so an empty read later means that no message was sent to that
    // port.
    void SetUp() override {
        m.libahci_em_messages(true);
        for (int i : {0, 1}) {
            const std::string host = "host" + std::to_string(2 + i);
            const std::string ata = ahci + "/ata" + std::to_string(3 + i) + "/" + host;
            ports[i] = ata + "/scsi_host/" + host;
            m.write(ports[i] + "/em_message", "");
            m.disk(ata + "/target" + std::to_string(2 + i) + ":0:0/" + std::to_string(2 + i) + ":0:0:0",
                   i == 0 ? "sda" : "sdb", 8, 16 * i);
        }
        // The library's log file is opened in this directory; without it the manager makes no
        // pass, as the last test shows by removing it.
        m.mkdir("/var/log/qorin");
    }
    // The last message written to the port's em_message, which is emptied.
    std::string take(int port) {
        // Because the text is emptied, a second take() shows only what was sent since the first,
        // even when the same value is sent again.
        const std::string text = m.read(ports[port] + "/em_message");
        m.write(ports[port] + "/em_message", "");
        return text;
    }
    // No slot address is filled in, which sends the request down the path route.
    static pd_info_for_led by_path(const std::string& path, qrapi::PhysicalDriveState state = qrapi::PDS_ONLINE) {
        pd_info_for_led info;
        info.dev_path = path;
        info.state = state;
        return info;
    }
    std::string log_file() const { return m.root().path("/var/log/qorin/qorinled.log"); }

    // Members are built in declaration order: ahci is made by calling m.pci(), so m has to stay
    // above it.
    LedMachine m;
    LedLog lib_log;
    LogCapture log;
    std::string ahci = m.pci("0000:00:17.0", 0x010601, 0x8086, 0xa352, "ahci");
    std::string ports[2];
};

TEST_F(LedPathTest, DriveWithoutSlotIsLitThroughTheLibrary) {
    m.write("/var/log/qorin/qorinled.log", "earlier line\n");
    auto mgr = std::make_unique<QorinLedManager>(nullptr);
    // Paths the library cannot resolve or does not drive are reported; the others are still set.
    mgr->set_led(by_path("/dev/qorin-none"), qrapi::LP_LOCATE);
    // Both bad paths stay recorded, and the later pass covers them too. That is why the one
    // request after log.clear() logs their two failures again, ahead of its own line.
    mgr->set_led(by_path("/sys/devices"), qrapi::LP_LOCATE);
    log.clear();
    mgr->set_led(by_path("/sys/block/sda", qrapi::PDS_FAILED));
    EXPECT_EQ(take(0), AHCI_FAILURE);
    EXPECT_EQ(take(1), "") << "a disk no request named is left alone";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"led: lookup device name failed on /dev/qorin-none: 8",
                                                     "led: led set failed on path /sys/devices: 33",
                                                     "Set slot N/A LED (/sys/block/sda) to pattern failure"}));

    mgr->set_led(by_path("/sys/block/sda"), qrapi::LP_LOCATE);
    EXPECT_EQ(take(0), AHCI_LOCATE);
    // The library logs into its file (appended), its informational lines included.
    ASSERT_TRUE(m.read("/var/log/qorin/qorinled.log").starts_with("earlier line\n"));
    // Checked before the hotspare request, so that the line found afterwards can only come from
    // that request.
    EXPECT_EQ(m.read("/var/log/qorin/qorinled.log").find("HOTSPARE"), std::string::npos);
    mgr->set_led(by_path("/sys/block/sda"), qrapi::LP_HOTSPARE);
    EXPECT_NE(m.read("/var/log/qorin/qorinled.log").find("INFO: AHCI: Controller doesn't support HOTSPARE pattern"),
              std::string::npos);
    EXPECT_EQ(take(0), "");

    // Deleting first sends normal, which this port receives as "0", and then drops the path so
    // that later passes skip it.
    mgr->delete_led(by_path("/sys/block/sda"));
    EXPECT_EQ(take(0), "0");
    EXPECT_EQ(mgr->path_patterns.count("/sys/block/sda"), 0u);
}

TEST_F(LedPathTest, DellPassesOnlyThePathBeingSetOthersEveryRecordedPath) {
    for (const char* vendor : {"Acme", "Dell Inc."}) {
        auto mgr = std::make_unique<QorinLedManager>(nullptr);
        mgr->conf.vendor = vendor;
        mgr->set_led(by_path("/sys/block/sda", qrapi::PDS_FAILED));
        EXPECT_EQ(take(0), AHCI_FAILURE) << vendor;
        // With Acme, sda is still recorded as failed, so the request for sdb writes the failure to
        // port 0 again; with Dell Inc. port 0 stays empty.
        mgr->set_led(by_path("/sys/block/sdb"), qrapi::LP_LOCATE);
        EXPECT_EQ(take(1), AHCI_LOCATE) << vendor;
        EXPECT_EQ(take(0), std::string(vendor) == "Dell Inc." ? "" : AHCI_FAILURE) << vendor;
        mgr.reset();
        EXPECT_EQ(take(0), "0") << "the last pass covers every path: " << vendor;
        EXPECT_EQ(take(1), "0") << vendor;
    }
}

TEST_F(LedPathTest, NoPassWithoutTheLibraryLogFile) {
    std::filesystem::remove_all(m.root().path("/var/log/qorin"));
    QorinLedManager mgr(nullptr);
    log.clear();
    mgr.set_led(by_path("/sys/block/sda", qrapi::PDS_FAILED));
    EXPECT_EQ(take(0), "");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"led: failed to open log file " + log_file(),
                                                     "Set slot N/A LED (/sys/block/sda) to pattern failure"}));
    EXPECT_EQ(mgr.path_patterns.at("/sys/block/sda"), qrapi::LP_FAILURE) << "the pattern is kept for the next pass";
}

}  // namespace
