// Drive slots in a fixture machine root for the LED manager's tests: downstream ports with hand-built
// capability lists (PCI Express with Slot Capabilities and Slot Control, optionally NPEM), read back
// byte by byte from their config files.
#pragma once

#include "server/led/qorin_led_manager.h"

#include "tests/common/fixture_pci_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace led_test {

// Capability layout of the fixture ports: power management at 0x40, PCI Express at 0x50, NPEM at 0x140.
constexpr unsigned EXP = 0x50;
constexpr unsigned ATTN_BYTE = EXP + 0x18;  // Slot Control, attention indicator in bits 7:6
constexpr unsigned PWR_BYTE = EXP + 0x19;   // Slot Control, power indicator in bits 1:0
constexpr unsigned NPEM = 0x140;
constexpr unsigned NPEM_CTRL = NPEM + 8;

// Slot Control bytes before any write: attention button enable (bit 0) and data-link-state
// enable (bit 12 of the register) show that the neighbours of the fields are kept.
constexpr uint8_t ATTN_BYTE_START = 0x01;
constexpr uint8_t PWR_BYTE_START = 0x10;

struct Port {
    bool express = true;
    bool aip = true;  // Attention Indicator Present
    bool pip = true;  // Power Indicator Present
    bool npem = false;
    bool npem_capable = true;
    uint8_t attn_byte = ATTN_BYTE_START;
    uint8_t pwr_byte = PWR_BYTE_START;
};

inline ConfigSpace port_config(const Port& p) {
    ConfigSpace c;
    c.put(0x0a, 0x0604, 2).caps(0x40).cap(0x40, 0x01, 0x50).cap(EXP, p.express ? 0x10 : 0x11, 0x00);
    c.put(EXP + 0x14, (p.aip ? 0x08u : 0u) | (p.pip ? 0x10u : 0u) | 0x40u, 4);
    c.put(ATTN_BYTE, p.attn_byte, 1).put(PWR_BYTE, p.pwr_byte, 1);
    c.ext_cap(0x100, 0x0001, p.npem ? NPEM : 0);
    if (p.npem) c.ext_cap(NPEM, 0x0029, 0).put(NPEM + 4, p.npem_capable ? 0xfd : 0xfc, 4);
    return c;
}

// The pair of indicator fields of a port: (power bits 1:0, attention bits 7:6).
using Fields = std::pair<int, int>;
constexpr Fields NORMAL{3, 0xC0};  // both off
constexpr Fields FAILURE{3, 0x40};
constexpr Fields REBUILD{1, 0x40};
constexpr Fields LOCATE{1, 0xC0};
constexpr Fields HOTSPARE{2, 0xC0};

class LedSlotTest : public testing::Test {
protected:
    // A port on the root bus of `domain` at device `device`; returns its address.
    pci_bdf_t add_port(unsigned device, const Port& p = Port(), unsigned domain = 0) {
        const pci_bdf_t bdf = bdf_of(domain, 0, device, 0);
        // A domain of its own hangs below a Volume Management Device on the first root bus.
        char bus[32];
        std::snprintf(bus, sizeof bus, "pci%04x:00", domain);
        const std::string host = domain == 0 ? "/sys/devices/pci0000:00" : std::string("/sys/devices/pci0000:00/0000:00:0e.0/") + bus;
        tree.add(host, qorin_os_pci_dev_addr(bdf), "0x060400", port_config(p));
        return bdf;
    }
    std::string config(pci_bdf_t bdf) const { return tree.file(qorin_os_pci_dev_addr(bdf), "config"); }
    int byte(pci_bdf_t bdf, unsigned offset) const { return static_cast<uint8_t>(config(bdf).at(offset)); }
    Fields fields(pci_bdf_t bdf) const { return {byte(bdf, PWR_BYTE) & 0x03, byte(bdf, ATTN_BYTE) & 0xC0}; }

    static pd_info_for_led drive(pci_bdf_t slot, qrapi::PhysicalDriveState state = qrapi::PDS_ONLINE,
                                 std::string path = "/dev/nvme0n1") {
        pd_info_for_led info;
        info.slot_bdf = slot;
        info.dev_path = std::move(path);
        info.state = state;
        return info;
    }
    static pd_info_for_led no_slot(std::string path, qrapi::PhysicalDriveState state = qrapi::PDS_ONLINE) {
        return drive(pci_bdf_t::from_value(LED_NO_SLOT), state, std::move(path));
    }
    // The indicator writes logged, in order.
    std::vector<std::string> register_lines() const {
        std::vector<std::string> out;
        for (const std::string& t : log.texts())
            if (t.rfind("Set (", 0) == 0 && t.find(") LED state with ") != std::string::npos) out.push_back(t);
        return out;
    }

    FixtureMachineRoot root;
    PciTree tree{root};
    LogCapture log;
    std::unique_ptr<QorinLedManager> mgr = std::make_unique<QorinLedManager>(nullptr);
};

}  // namespace led_test
