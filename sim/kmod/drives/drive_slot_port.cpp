#include "sim/kmod/drives/drive_slot_port.h"

#include "common/pci/pci_access.h"

namespace {

constexpr unsigned PORTS_PER_DEVICE = 8;

// Capability layout: power management at 0x40, PCI Express at 0x50; extended: AER at 0x100, NPEM
// at 0x148 on NPEM ports.
constexpr unsigned PM_CAP = 0x40;
constexpr unsigned EXP_CAP = 0x50;
constexpr unsigned AER_CAP = 0x100;
constexpr unsigned NPEM_CAP = 0x148;

template <typename T>
void put(std::vector<uint8_t>& c, unsigned offset, T v) {
    for (unsigned i = 0; i < sizeof(T); ++i) c[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void ext_cap(std::vector<uint8_t>& c, unsigned at, uint16_t id, unsigned next) {
    put<uint32_t>(c, at, id | 1u << 16 | next << 20);
}

}  // namespace

std::string drive_slot_port_address(int index) {
    return qorin_os_pci_dev_addr(0, 0, 1 + index / PORTS_PER_DEVICE, index % PORTS_PER_DEVICE);
}

std::vector<uint8_t> drive_slot_port_config(int index, bool npem) {
    const auto bus = static_cast<uint8_t>(index + 1);
    std::vector<uint8_t> c(4096, 0);
    put<uint16_t>(c, 0x00, 0x1b96);  // vendor
    put<uint16_t>(c, 0x02, 0x0510);  // device
    put<uint16_t>(c, 0x04, 0x0406);  // memory space, bus master, interrupts off
    put<uint16_t>(c, 0x06, 0x0010);  // capabilities list
    c[0x0a] = 0x04;                  // sub-class: PCI-to-PCI bridge
    c[0x0b] = 0x06;                  // class: bridge
    c[0x0e] = 0x81;                  // type 1 header, multi-function device
    c[0x18] = 0;                     // primary bus
    c[0x19] = bus;                   // secondary bus: the drive's
    c[0x1a] = bus;                   // subordinate bus
    c[0x34] = PM_CAP;

    c[PM_CAP] = 0x01;
    c[PM_CAP + 1] = EXP_CAP;
    put<uint16_t>(c, PM_CAP + 2, 0x0003);  // PM version 3

    c[EXP_CAP] = 0x10;
    c[EXP_CAP + 1] = 0x00;
    put<uint16_t>(c, EXP_CAP + 0x02, 0x0142);                               // version 2, root port, slot implemented
    put<uint32_t>(c, EXP_CAP + 0x04, 0x00008002);                           // Device Capabilities: 512-byte payload
    put<uint32_t>(c, EXP_CAP + 0x0c, 0x4 | 4u << 4 | uint32_t{bus} << 24);  // 16 GT/s x4, port number
    put<uint16_t>(c, EXP_CAP + 0x12, 0x2044);                               // link up at 16 GT/s x4
    // Slot Capabilities: surprise hot-plug, hot-plug capable, physical slot number; the indicators
    // only on slots that have them.
    uint32_t sltcap = 1u << 5 | 1u << 6 | uint32_t{bus} << 19;
    if (!npem) sltcap |= 1u << 3 | 1u << 4;  // Attention and Power Indicator Present
    put<uint32_t>(c, EXP_CAP + 0x14, sltcap);
    // Slot Control: attention indicator off, power indicator on (fields 00, reserved, without them).
    put<uint16_t>(c, EXP_CAP + 0x18, npem ? 0x0000 : 0x01c0);
    put<uint16_t>(c, EXP_CAP + 0x1a, 0x0040);  // Slot Status: a drive is present

    ext_cap(c, AER_CAP, 0x0001, npem ? NPEM_CAP : 0);
    if (npem) {
        ext_cap(c, NPEM_CAP, 0x0029, 0);
        // NPEM Capability: capable, reset, OK, locate, fail, rebuild, PFA, hot spare.
        put<uint32_t>(c, NPEM_CAP + 0x04, 0x000000ff);
        put<uint32_t>(c, NPEM_CAP + 0x08, 0);  // NPEM Control: not enabled yet
    }
    return c;
}
