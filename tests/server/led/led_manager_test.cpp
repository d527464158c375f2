/*
 * Checks how drive states become LED patterns and how the manager turns patterns into register
 * writes, by comparing config file bytes and log lines after each request. Most tests add ports,
 * register them with update_slot_info and then call set_led; a slot that was not registered first
 * is skipped with a warning. set_led records the pattern by slot address or by device path and
 * then makes a pass over the recorded entries, so an earlier request shows up again in the
 * register lines of a later one. Deleting an entry or destroying the manager returns what was set
 * to normal.
 */
#include "server/led/qorin_led_manager.h"

#include "server/config/qorin_config.h"

#include "tests/server/led/led_slot_fixture.h"
#include "tests/support/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace led_test {
namespace {

using Lines = std::vector<std::string>;

// The rows fix the precedence of the state mapping: locating wins over the drive state, and
// failed, rebuild and missing each win over the hotspare flag. The flag shows only on a drive such
// as the unconfigured good one.
TEST(LedPatterns, DriveStateToPatternAndLibraryNumbers) {
    struct Case {
        qrapi::PhysicalDriveState state;
        bool hotspare;
        bool locating;
        qrapi::LedPattern expected;
    } cases[] = {
        {qrapi::PDS_FAILED, false, true, qrapi::LP_LOCATE},  // locating beats failed
        {qrapi::PDS_FAILED, true, false, qrapi::LP_FAILURE},
        {qrapi::PDS_UNCONFIGURED_BAD, false, false, qrapi::LP_FAILURE},
        {qrapi::PDS_REBUILD, true, false, qrapi::LP_REBUILD},  // a hotspare in rebuild shows rebuild
        {qrapi::PDS_MISSING, true, false, qrapi::LP_MISSING},
        {qrapi::PDS_UNCONFIGURED_GOOD, true, false, qrapi::LP_HOTSPARE},
        {qrapi::PDS_ONLINE, false, false, qrapi::LP_NORMAL},
        {qrapi::PDS_OFFLINE, false, false, qrapi::LP_NORMAL},
    };
    for (const Case& c : cases) {
        pd_info_for_led info;
        info.state = c.state;
        info.is_hotspare = c.hotspare;
        info.is_locating = c.locating;
        EXPECT_EQ(get_pattern_by_pd_state(info), c.expected) << c.state << c.hotspare << c.locating;
    }
    // The array is indexed by the numeric value of the pattern, so reordering the enumerators
    // shifts the expected numbers. The cast of 7 matches no pattern and yields 1.
    const int numbers[] = {2, 9, 6, 10, 5, 1, 2, 1};  // LP_NORMAL .. LP_MISSING, then an unknown value
    for (int p = 0; p < 8; ++p) EXPECT_EQ(LedPatternToIBPIPattern(static_cast<qrapi::LedPattern>(p)), numbers[p]) << p;
}

// The log lines name power first and attention second, so failure is OFF ON. Only the slot being
// requested gets the OFF OFF reset; the others are written again with their recorded pattern
// alone.
TEST_F(LedSlotTest, SlotRouteResetsFirstThenDrivesEveryKnownSlotInAscendingOrder) {
    const pci_bdf_t a = add_port(1), b = add_port(2), c = add_port(3);
    mgr->update_slot_info(a, 5);
    mgr->update_slot_info(b, -1);
    mgr->update_slot_info(c, -1);

    mgr->set_led(drive(b, qrapi::PDS_FAILED));
    EXPECT_EQ(register_lines(), (Lines{"Set (0000:00:02.0) LED state with OFF OFF", "Set (0000:00:02.0) LED state with OFF ON"}));
    EXPECT_TRUE(log.contains("Set slot N/A LED (0000:00:02.0) to pattern failure"));

    log.clear();
    // The request for a resets a, then the pass writes a and b in address order although b was set
    // first. Slot c is registered but has no recorded pattern, so the pass leaves it out.
    mgr->set_led(drive(a, qrapi::PDS_REBUILD));
    EXPECT_EQ(register_lines(), (Lines{"Set (0000:00:01.0) LED state with OFF OFF", "Set (0000:00:01.0) LED state with ON ON",
                                       "Set (0000:00:02.0) LED state with OFF ON"}));
    EXPECT_TRUE(log.contains("Set slot 5 LED (0000:00:01.0) to pattern rebuild"));

    EXPECT_EQ(fields(a), REBUILD);
    EXPECT_EQ(fields(b), FAILURE);
    EXPECT_EQ(config(c), port_config(Port()).bytes()) << "a slot never set is not touched";
    // The writes are read-modify-write: outside attention bits 7:6 and power bits 1:0, both bytes
    // must keep their starting value.
    for (pci_bdf_t s : {a, b}) {
        EXPECT_EQ(byte(s, ATTN_BYTE) & ~0xC0, ATTN_BYTE_START);
        EXPECT_EQ(byte(s, PWR_BYTE) & ~0x03, PWR_BYTE_START);
    }

    // Without a reset pattern the slot gets its own pattern only.
    mgr->conf.reset_pattern = qrapi::LP_NONE;
    log.clear();
    mgr->set_led(drive(b), qrapi::LP_HOTSPARE);
    EXPECT_EQ(register_lines(), (Lines{"Set (0000:00:01.0) LED state with ON ON", "Set (0000:00:02.0) LED state with BLINK OFF"}));
    EXPECT_EQ(fields(b), HOTSPARE);
}

// A drive without a slot address is recorded in path_patterns. With the Dell vendor string even a
// drive that has both an address and a path goes by path, so bdf_patterns stays empty and the
// port's config bytes do not change.
TEST_F(LedSlotTest, DellSendsEverythingByPathAndDrivesWithoutSlotGoByPath) {
    const pci_bdf_t a = add_port(1);
    mgr->update_slot_info(a, 0);
    const std::string before = config(a);

    mgr->set_led(no_slot("/dev/nvme3n1", qrapi::PDS_FAILED));
    EXPECT_EQ(mgr->path_patterns, (std::map<std::string, qrapi::LedPattern>{{"/dev/nvme3n1", qrapi::LP_FAILURE}}));
    EXPECT_TRUE(log.contains("Set slot N/A LED (/dev/nvme3n1) to pattern failure"));

    mgr->conf.vendor = "Dell Inc.";
    // The address has no port behind it, so a true result can only come from the vendor check.
    EXPECT_TRUE(mgr->is_led_supported(bdf_of(0, 0, 0x1f, 0))) << "nothing is probed";
    mgr->set_led(drive(a, qrapi::PDS_REBUILD, "/dev/nvme0n1"));
    EXPECT_EQ(mgr->path_patterns.at("/dev/nvme0n1"), qrapi::LP_REBUILD);
    EXPECT_TRUE(mgr->bdf_patterns.empty());
    mgr->delete_led(drive(a, qrapi::PDS_REBUILD, "/dev/nvme0n1"));
    EXPECT_EQ(mgr->path_patterns.count("/dev/nvme0n1"), 0u);
    EXPECT_EQ(config(a), before) << "no register access";
    EXPECT_TRUE(register_lines().empty());
}

TEST_F(LedSlotTest, SlotsThatCannotBeDrivenAreWarnedAndLeftAlone) {
    const pci_bdf_t unregistered = add_port(4);
    const pci_bdf_t conventional = add_port(5, Port{.express = false});
    // The indicator query fails on a port without the PCI Express capability, yet the record with
    // slot id 2 is kept. That is why the two ports get different warnings below: one has no
    // record, the other has a record without registers.
    mgr->update_slot_info(conventional, 2);
    EXPECT_TRUE(log.contains("Failed to query LED reg of 0000:00:05.0"));

    // One request warns twice, for normal and for failure, because the reset and the pattern
    // itself are separate writes.
    mgr->set_led(drive(unregistered, qrapi::PDS_FAILED));
    mgr->set_led(drive(conventional, qrapi::PDS_FAILED));
    EXPECT_TRUE(log.contains("BDF (0000:00:04.0) not found in map, skip set led state with normal"));
    EXPECT_TRUE(log.contains("BDF (0000:00:04.0) not found in map, skip set led state with failure"));
    EXPECT_TRUE(log.contains("BDF (0000:00:05.0) reg not loaded, skip set led state with failure"));
    EXPECT_TRUE(register_lines().empty());
    EXPECT_EQ(config(unregistered), port_config(Port()).bytes());
    EXPECT_EQ(config(conventional), port_config(Port{.express = false}).bytes());

    // The value 77 shows that a failed lookup returns -2 and leaves the caller's id alone.
    int id = 77;
    EXPECT_EQ(mgr->get_slot_id_by_slot_bdf(unregistered, id), -2);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(mgr->get_slot_id_by_slot_bdf(conventional, id), 0);
    EXPECT_EQ(id, 2);
}

// Support comes either from a capable NPEM or from both indicator present bits together. An NPEM
// that is not capable counts for nothing, so its row is supported through the indicators.
TEST_F(LedSlotTest, SupportNeedsTheExpressCapabilityAndBothIndicators) {
    struct Case {
        const char* what;
        Port port;
        bool supported;
    } cases[] = {
        {"both indicators", Port{}, true},
        {"attention only", Port{.pip = false}, false},
        {"power only", Port{.aip = false}, false},
        {"no indicators", Port{.aip = false, .pip = false}, false},
        {"no PCI Express capability", Port{.express = false}, false},
        {"NPEM present but not capable", Port{.npem = true, .npem_capable = false}, true},
        {"NPEM capable, no indicators", Port{.aip = false, .pip = false, .npem = true}, true},
    };
    // Devices are numbered from 1 in table order, so the second row, attention only, becomes
    // device 2, which is registered at the end of the test.
    unsigned device = 1;
    for (const Case& c : cases) {
        const pci_bdf_t port = add_port(device++, c.port);
        EXPECT_EQ(mgr->is_led_supported(port), c.supported) << c.what;
    }
    EXPECT_FALSE(mgr->is_led_supported(bdf_of(0, 0, 0x1f, 0))) << "absent port";
    EXPECT_EQ(mgr->conf.slots.size(), 1u) << "only the NPEM port is recorded by the probe";

    // Asked to, the indicator fields of a port without the present bits are still recorded.
    mgr->update_slot_info(bdf_of(0, 0, 2, 0), 9);
    const slot_info& s = mgr->conf.slots.at(bdf_of(0, 0, 2, 0).value());
    EXPECT_TRUE(s.has_reg);
    EXPECT_EQ(s.slot_id, 9);
    EXPECT_EQ(s.attn_addr, ATTN_BYTE);
    EXPECT_EQ(s.pwr_addr, PWR_BYTE);
    EXPECT_EQ(s.attn_mask, 0xC0u);
    EXPECT_EQ(s.pwr_mask, 0x03u);
    EXPECT_FALSE(s.vmd);
    mgr->update_slot_info(bdf_of(0, 0, 2, 0), -1);
    EXPECT_EQ(mgr->conf.slots.at(bdf_of(0, 0, 2, 0).value()).slot_id, 9) << "-1 keeps the id";
}

// The support probe itself records an NPEM port and writes normal, 0x05, to its control byte. From
// then on patterns go to that byte, and Slot Control keeps its starting bits.
TEST_F(LedSlotTest, NpemPortGetsNormalAtTheProbeAndOnlyNpemWritesAfterwards) {
    const pci_bdf_t p = add_port(1, Port{.npem = true});
    ASSERT_TRUE(mgr->is_led_supported(p));
    EXPECT_EQ(byte(p, NPEM_CTRL), 0x05);
    mgr->update_slot_info(p, 4);
    const slot_info& s = mgr->conf.slots.at(p.value());
    EXPECT_TRUE(s.npem);
    EXPECT_EQ(s.npem_ctrl, NPEM_CTRL);
    EXPECT_FALSE(s.has_reg) << "an NPEM slot is not probed again";
    EXPECT_EQ(s.slot_id, 4);

    // Bit 0, the NPEM enable bit, is set in each value, and the pattern adds its own bit: failure
    // is 0x01 | 0x10 = 0x11. Missing adds none and stays at 0x01.
    struct Step {
        qrapi::LedPattern pattern;
        int ctrl;
    } steps[] = {{qrapi::LP_FAILURE, 0x11}, {qrapi::LP_LOCATE, 0x09}, {qrapi::LP_REBUILD, 0x21},
                 {qrapi::LP_HOTSPARE, 0x81}, {qrapi::LP_MISSING, 0x01}, {qrapi::LP_NORMAL, 0x05}};
    // With a reset pattern, the LP_NONE request below would first write normal, and the byte could
    // not show that none writes nothing.
    mgr->conf.reset_pattern = qrapi::LP_NONE;
    for (const Step& st : steps) {
        mgr->set_led(drive(p), st.pattern);
        EXPECT_EQ(byte(p, NPEM_CTRL), st.ctrl) << st.pattern;
    }
    mgr->set_led(drive(p), qrapi::LP_FAILURE);
    log.clear();
    mgr->set_led(drive(p), qrapi::LP_NONE);
    EXPECT_EQ(byte(p, NPEM_CTRL), 0x11) << "no NPEM value for none: nothing written";
    EXPECT_TRUE(log.contains("Set (0000:00:01.0) LED state with NPEM unknown: no NPEM value, nothing written"));
    EXPECT_EQ(fields(p), (Fields{PWR_BYTE_START & 3, ATTN_BYTE_START & 0xC0})) << "Slot Control untouched";
}

// An all-ones read is taken as a failure and stops the write of that register only: the attention
// byte stays 0xFF while the power byte still gets its OFF value, 3. Offsets in the messages are
// decimal, so 544 is 0x220.
TEST_F(LedSlotTest, RegisterAccessFailuresWriteNothing) {
    const pci_bdf_t p = add_port(1, Port{.attn_byte = 0xFF});
    mgr->update_slot_info(p, -1);
    mgr->conf.reset_pattern = qrapi::LP_NONE;
    mgr->set_led(drive(p, qrapi::PDS_FAILED));
    EXPECT_TRUE(log.contains("Read PCI configure space error(byte): 104"));
    EXPECT_EQ(byte(p, ATTN_BYTE), 0xFF) << "an all-ones byte is a failed read";
    EXPECT_EQ(byte(p, PWR_BYTE), PWR_BYTE_START | 3) << "the other byte is written";

    // Widths: a word and a long are read and merged the same way; an all-ones read stops them.
    const uint64_t v = p.value();
    // Only masked bits are taken: 0x1234 & 0x0F0F = 0x0204, stored low byte first as 04 02.
    mgr->_set_pci_reg(v, 0x200, 0x0F0F, 0x1234, 2);
    EXPECT_EQ(config(p).substr(0x200, 2), std::string("\x04\x02", 2));
    mgr->_set_pci_reg(v, 0x210, 0xFFFFFFFF, 0xA1B2C3D4, 4);  // no read needed
    EXPECT_EQ(config(p).substr(0x210, 4), std::string("\xD4\xC3\xB2\xA1", 4));
    // This replaces the whole config file, so the bytes written at 0x200 and 0x210 have to be
    // checked before it. The four 0xFF bytes make both the long and the word read fail.
    root.write("/sys/devices/pci0000:00/0000:00:01.0/config", port_config(Port()).put(0x220, 0xFFFFFFFF, 4).bytes());
    mgr->_set_pci_reg(v, 0x220, 0xFF, 0x12, 4);
    mgr->_set_pci_reg(v, 0x220, 0xFF, 0x12, 2);
    EXPECT_EQ(config(p).substr(0x220, 4), std::string(4, '\xFF'));
    EXPECT_TRUE(log.contains("Read PCI configure space error(long): 544"));
    EXPECT_TRUE(log.contains("Read PCI configure space error(word): 544"));
    mgr->_set_pci_reg(v, 0x230, 0xFF, 0x12, 3);
    EXPECT_TRUE(log.contains("Not a supported width: 3"));
    // The full mask skips the read, so the missing port is noticed at the write; a partial mask
    // would fail at the read instead.
    mgr->_set_pci_reg(bdf_of(0, 0, 0x1f, 0).value(), 0x10, 0xFFFFFFFF, 1, 4);
    EXPECT_TRUE(log.contains("Write PCI configure space error(long): 16")) << "no such port";
}

TEST_F(LedSlotTest, VmdDomainUsesTheFixedTablesOthersTheConfiguredOnes) {
    // The domain 0x10000 is what marks this slot as VMD; the plain port has the same bus, device
    // and function in domain 0.
    const pci_bdf_t vmd = add_port(1, Port(), 0x10000);
    const pci_bdf_t plain = add_port(1);
    mgr->update_slot_info(vmd, -1);
    mgr->update_slot_info(plain, -1);
    EXPECT_TRUE(mgr->conf.slots.at(vmd.value()).vmd);
    EXPECT_FALSE(mgr->conf.slots.at(plain.value()).vmd);

    mgr->conf.reset_pattern = qrapi::LP_NONE;
    // The configured tables are bent away from the usual failure values, so that the plain slot
    // shows power 1 and attention 0x80 while the VMD slot still shows the fixed FAILURE fields.
    mgr->conf.pattern[qrapi::LP_FAILURE] = {qrapi::LS_BLINK, qrapi::LS_OFF};
    mgr->conf.pwr_state[qrapi::LS_BLINK] = 1;
    mgr->conf.attn_state[qrapi::LS_OFF] = 0x80;
    mgr->set_led(drive(vmd, qrapi::PDS_FAILED));
    mgr->set_led(drive(plain, qrapi::PDS_FAILED));
    EXPECT_EQ(fields(vmd), FAILURE);
    EXPECT_EQ(fields(plain), (Fields{1, 0x80}));
    EXPECT_TRUE(log.contains("Set slot N/A LED (10000:00:01.0) to pattern failure"));

    // No fixed indicators for none: the VMD slot keeps what it shows. A plain slot takes (OFF, OFF)
    // for a pattern the configuration lacks.
    mgr->bdf_patterns.erase(plain.value());
    mgr->set_led(drive(vmd), qrapi::LP_NONE);
    EXPECT_EQ(fields(vmd), FAILURE);
    mgr->set_led(drive(plain), qrapi::LP_MISSING);
    // Power OFF was not reconfigured and is still 3, while attention OFF is the 0x80 set above.
    EXPECT_EQ(fields(plain), (Fields{3, 0x80}));
}

// A configured value with bits outside the field must not reach the neighbours: bit 2 of the power
// byte is Power Controller Control, and setting it would cut the slot's power.
TEST_F(LedSlotTest, ConfiguredValuesAreMaskedToTheirField) {
    const pci_bdf_t p = add_port(1);
    mgr->update_slot_info(p, -1);
    // Rebuild is ON ON: 0x05 & 0x03 = 0x01 for power and 0x7F & 0xC0 = 0x40 for attention.
    // Hotspare is BLINK OFF: 0x06 & 0x03 = 0x02 and 0xFF & 0xC0 = 0xC0.
    mgr->conf.pwr_state = {{qrapi::LS_OFF, 0xFF}, {qrapi::LS_ON, 0x05}, {qrapi::LS_BLINK, 0x06}};
    mgr->conf.attn_state = {{qrapi::LS_OFF, 0xFF}, {qrapi::LS_ON, 0x7F}, {qrapi::LS_BLINK, 0xBE}};
    mgr->set_led(drive(p, qrapi::PDS_REBUILD));
    EXPECT_EQ(byte(p, PWR_BYTE), PWR_BYTE_START | 0x01);
    EXPECT_EQ(byte(p, ATTN_BYTE), ATTN_BYTE_START | 0x40);
    mgr->set_led(drive(p), qrapi::LP_HOTSPARE);
    EXPECT_EQ(byte(p, PWR_BYTE), PWR_BYTE_START | 0x02);
    EXPECT_EQ(byte(p, ATTN_BYTE), ATTN_BYTE_START | 0xC0);
}

// Deleting writes normal to the slot and removes it from bdf_patterns, while the entry in
// conf.slots stays, with its id and register addresses. Slot b keeps its rebuild pattern
// throughout.
TEST_F(LedSlotTest, DeleteKeepsTheSlotRecordAndForgetsThePattern) {
    const pci_bdf_t a = add_port(1), b = add_port(2);
    mgr->update_slot_info(a, 3);
    mgr->update_slot_info(b, -1);
    mgr->set_led(drive(a, qrapi::PDS_FAILED));
    mgr->set_led(drive(b, qrapi::PDS_REBUILD));
    mgr->delete_led(drive(a, qrapi::PDS_FAILED));
    EXPECT_EQ(fields(a), NORMAL);
    EXPECT_EQ(fields(b), REBUILD);
    EXPECT_EQ(mgr->bdf_patterns.count(a.value()), 0u);
    int id = -5;
    EXPECT_EQ(mgr->get_slot_id_by_slot_bdf(a, id), 0);
    EXPECT_EQ(id, 3);

    // A later drive in the same slot is driven without registering again.
    mgr->set_led(drive(a), qrapi::LP_LOCATE);
    EXPECT_EQ(fields(a), LOCATE);
}

TEST_F(LedSlotTest, DestroyingTheManagerTurnsEverySetSlotAndPathToNormal) {
    const pci_bdf_t a = add_port(1), b = add_port(2), untouched = add_port(3);
    for (pci_bdf_t s : {a, b, untouched}) mgr->update_slot_info(s, -1);
    mgr->set_led(drive(a, qrapi::PDS_FAILED));
    mgr->set_led(drive(b), qrapi::LP_LOCATE);
    mgr->set_led(no_slot("/dev/nvme7n1"), qrapi::LP_REBUILD);
    auto* raw = mgr.get();
    EXPECT_EQ(raw->path_patterns.at("/dev/nvme7n1"), qrapi::LP_REBUILD);
    // Cleared so that the register lines below come from the destructor alone: one OFF OFF line
    // for each slot that was set, and none for the slot that was only registered.
    log.clear();
    mgr.reset();
    EXPECT_EQ(fields(a), NORMAL);
    EXPECT_EQ(fields(b), NORMAL);
    EXPECT_EQ(config(untouched), port_config(Port()).bytes());
    EXPECT_TRUE(log.contains("Set all drive to pattern normal"));
    EXPECT_EQ(register_lines(), (Lines{"Set (0000:00:01.0) LED state with OFF OFF", "Set (0000:00:02.0) LED state with OFF OFF"}))
        << "no reset pattern in the final pass";
}

TEST(LedManagerSingleton, CreatedOnceOnTheConfigurationAndDroppedAtShutdown) {
    // The machine root has to be in place before get_instance(), since the manager looks for its
    // configuration when it is created. With an empty /etc it finds none, and configured stays
    // false.
    FixtureMachineRoot root;
    std::filesystem::create_directories(root.path("/etc"));
    FreshShutdownCleaner cleaner;
    auto first = QorinLedManager::get_instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->config, QorinConfig::get_instance());
    EXPECT_FALSE(first->conf.configured);
    EXPECT_EQ(QorinLedManager::get_instance(), first);
    // The restart runs the shutdown step that drops the instance, so the next get_instance() has
    // to create another manager.
    cleaner.restart();
    EXPECT_EQ(QorinLedManager::instance, nullptr);
    EXPECT_NE(QorinLedManager::get_instance(), first);
}

}  // namespace
}  // namespace led_test
