// PCI functions through sysfs: their address and its text forms, configuration-space access,
// capability walks, memory BAR bases, class, NUMA node and the bridge above a function. Every path
// is built under the platform root; no PCI library is used. Nothing here throws or keeps state.
#pragma once

#include <cstdint>
#include <string>

// The address of one PCI function, 64 bits: function in byte 0, device in byte 1, bus in byte 2,
// the domain from byte 3 upward. Slots are keyed and compared by value(); all ones means none.
struct pci_bdf_t {
    uint64_t function : 8;
    uint64_t device : 8;
    uint64_t bus : 8;
    uint64_t domain : 32;
    uint64_t reserved : 8;

    uint64_t value() const;
    static pci_bdf_t from_value(uint64_t v);
    bool operator==(const pci_bdf_t& o) const { return value() == o.value(); }
};
static_assert(sizeof(pci_bdf_t) == 8);

// The written form "%.4x:%.2x:%.2x.%.1x" (domain, bus, device, function), e.g. 0000:3b:00.0.
std::string qorin_os_pci_dev_addr(int domain, unsigned bus, unsigned device, unsigned function);
std::string qorin_os_pci_dev_addr(const pci_bdf_t& bdf);

// Reads the form "%x:%x:%x.%x" (domain, bus, device, function) into `bdf` (reserved 0); -22 when
// the text does not hold all four numbers, `bdf` untouched.
int qorin_os_pci_parse_addr(const std::string& text, pci_bdf_t& bdf);

// The canonical path (symlinks resolved) of /sys/bus/pci/devices/<address><suffix>; empty when it
// does not resolve.
std::string __sysfs_pcidev_path(const pci_bdf_t& bdf, const std::string& suffix);

// An open handle on one function's configuration space; fd is -1 when the open failed, and then
// every access through it reports failure. A stack object, neither copied nor shared.
class pci_config_fd {
public:
    pci_config_fd(const pci_bdf_t& bdf, bool writable);
    ~pci_config_fd();
    pci_config_fd(const pci_config_fd&) = delete;
    pci_config_fd& operator=(const pci_config_fd&) = delete;

    pci_bdf_t bdf;
    int fd = -1;
    bool writable;

private:
    void _do_open();
};

// Single reads at a byte offset. Failures are silent and read as all ones, as on the bus itself;
// the byte read gives -1 so that a failure differs from the value 0xFF.
int qorin_os_pci_read_byte(const pci_config_fd& h, unsigned offset);
uint16_t qorin_os_pci_read_word(const pci_config_fd& h, unsigned offset);
uint32_t qorin_os_pci_read_long(const pci_config_fd& h, unsigned offset);

// Single writes: 0; -2 when the handle is closed or read-only; -errno (-EIO for a short write) when
// the full width was not written. Failures are logged at warning level.
int qorin_os_pci_write_byte(const pci_config_fd& h, unsigned offset, uint8_t value);
int qorin_os_pci_write_word(const pci_config_fd& h, unsigned offset, uint16_t value);
int qorin_os_pci_write_long(const pci_config_fd& h, unsigned offset, uint32_t value);

// Physical base of the first / second memory BAR of function 0 of the device; 0 on any failure,
// including an unreadable upper half of a 64-bit BAR.
uint64_t qorin_os_pci_get_BAR0(int domain, unsigned bus, unsigned device);
uint64_t qorin_os_pci_get_BAR1(int domain, unsigned bus, unsigned device);

// Offset of the first (extended) capability with that id, or -1. Both walks stop on a loop.
int qorin_os_pci_find_cap(const pci_config_fd& h, int cap_id);
int qorin_os_pci_find_ext_cap(const pci_config_fd& h, int ext_cap_id);

// True when the class attribute of the function named `address` begins with `prefix` ("0x06":
// any bridge, "0x010802": an NVMe controller).
bool qorin_os_pci_check_class(const std::string& address, const char* prefix);

// 0 and the NUMA node (-1: no affinity); -2 when unreadable, -22 when not a number.
int qorin_os_pci_get_numa(const pci_bdf_t& bdf, int& node);

// 0 and the address of the bridge directly above the function; -2 when the function is absent or
// its parent is not a PCI bridge (a function on a root bus); -22 when the bridge's name does not parse.
int qorin_os_pci_get_upstream(const pci_bdf_t& bdf, pci_bdf_t& upstream);
