/*
 * Reaches PCI functions through sysfs: an address is formatted as a directory name, resolved to
 * its canonical path, and pci_config_fd keeps the config file found there open for its lifetime.
 * The sized reads and writes go through config_read and config_write, which refuse a closed handle
 * and count a partial transfer as a failure. The BAR readers and both capability walks build on
 * these reads and take all ones as no answer. The upstream lookup depends on the resolved path,
 * because there the parent directory is the device above the function.
 */
#include "common/pci/pci_access.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr const char* PCI_DEVICES_DIR = "/sys/bus/pci/devices/";
constexpr unsigned PCI_STATUS = 0x06;
constexpr unsigned PCI_STATUS_CAP_LIST = 0x10;
constexpr unsigned PCI_CAPABILITY_LIST = 0x34;
constexpr int PCI_CAP_ID_EXP = 0x10;
constexpr unsigned PCI_EXT_CAP_START = 0x100;
constexpr unsigned PCI_BAR0 = 0x10;
// Clears the low 14 bits, flags included, so a base is cut to a 16 KiB boundary: 0xFB00000C gives
// 0xFB000000.
constexpr uint32_t BAR_BASE_MASK = 0xFFFFC000;
constexpr uint32_t BAR_64BIT = 0x4;

// Reads `width` bytes little-endian; false unless all of them arrived.
bool config_read(const pci_config_fd& h, unsigned offset, unsigned width, uint32_t& value) {
    if (h.fd < 0) return false;
    uint8_t buf[4];
    if (pread(h.fd, buf, width, offset) != static_cast<ssize_t>(width)) return false;
    value = 0;
    // Assembled by shifts, so the bytes 86 80 give 0x8086 whatever the byte order of the host.
    for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>(buf[i]) << (8 * i);
    return true;
}

int config_write(const pci_config_fd& h, unsigned offset, unsigned width, uint32_t value) {
    if (h.fd < 0 || !h.writable) {
        spdlog::warn("{}: Can not write", "__pci_config_write");
        return -ENOENT;
    }
    uint8_t buf[4];
    for (unsigned i = 0; i < width; ++i) buf[i] = static_cast<uint8_t>(value >> (8 * i));
    errno = 0;
    ssize_t n = pwrite(h.fd, buf, width, offset);
    if (n != static_cast<ssize_t>(width)) {
        // A short write sets no errno; it must still not read as success.
        int err = n < 0 && errno != 0 ? errno : EIO;
        spdlog::warn("{}: Write error: {} {}", "__pci_config_write", n, err);
        return -err;
    }
    return 0;
}

pci_bdf_t function0(int domain, unsigned bus, unsigned device) {
    pci_bdf_t bdf{};
    bdf.domain = static_cast<uint32_t>(domain);
    bdf.bus = bus & 0xFF;
    bdf.device = device & 0xFF;
    return bdf;
}

// Reads the memory BAR at `offset` into `base`, with the upper half of a 64-bit BAR. False when a
// read fails or gives all ones.
bool read_memory_bar(const pci_config_fd& h, unsigned offset, uint64_t& base) {
    uint32_t low;
    if (!config_read(h, offset, 4, low) || low == 0xFFFFFFFF) return false;
    base = low & BAR_BASE_MASK;
    if (low & BAR_64BIT) {
        uint32_t high;
        if (!config_read(h, offset + 4, 4, high) || high == 0xFFFFFFFF) return false;
        base |= static_cast<uint64_t>(high) << 32;
    }
    return true;
}

// With a 64-bit BAR0 at 0x10 and 0x14 the second BAR is read at 0x18, otherwise at 0x14. A BAR
// that holds no base also gives 0, the same as a failure.
uint64_t get_bar(int domain, unsigned bus, unsigned device, bool second) {
    pci_config_fd h(function0(domain, bus, device), false);
    uint32_t bar0;
    if (!config_read(h, PCI_BAR0, 4, bar0) || bar0 == 0xFFFFFFFF) return 0;
    // A 64-bit BAR0 takes two double words, so the second BAR starts after both.
    unsigned offset = !second ? PCI_BAR0 : (bar0 & BAR_64BIT) ? PCI_BAR0 + 8 : PCI_BAR0 + 4;
    uint64_t base;
    return read_memory_bar(h, offset, base) ? base : 0;
}

}  // namespace

// Equality compares this whole value, reserved byte included, so an address must start zeroed.
// 0000:3b:00.0 gives 0x3B0000.
uint64_t pci_bdf_t::value() const { return std::bit_cast<uint64_t>(*this); }

pci_bdf_t pci_bdf_t::from_value(uint64_t v) { return std::bit_cast<pci_bdf_t>(v); }

std::string qorin_os_pci_dev_addr(int domain, unsigned bus, unsigned device, unsigned function) {
    return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", static_cast<unsigned>(domain), bus, device, function);
}

std::string qorin_os_pci_dev_addr(const pci_bdf_t& bdf) {
    return qorin_os_pci_dev_addr(static_cast<int>(bdf.domain), bdf.bus, bdf.device, bdf.function);
}

int qorin_os_pci_parse_addr(const std::string& text, pci_bdf_t& bdf) {
    unsigned domain;
    unsigned bus;
    unsigned device;
    unsigned function;
    // The count covers the four numbers only, so text after the function number is accepted.
    if (std::sscanf(text.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) != 4) return -EINVAL;
    pci_bdf_t parsed{};
    parsed.domain = domain;
    parsed.bus = bus & 0xFF;
    parsed.device = device & 0xFF;
    parsed.function = function & 0xFF;
    bdf = parsed;
    return 0;
}

std::string __sysfs_pcidev_path(const pci_bdf_t& bdf, const std::string& suffix) {
    std::string path = qorin_platform_path(PCI_DEVICES_DIR) + qorin_os_pci_dev_addr(bdf) + suffix;
    // realpath allocates the buffer with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// _do_open reads both members, so it runs in the body, after they are set.
pci_config_fd::pci_config_fd(const pci_bdf_t& bdf, bool writable) : bdf(bdf), writable(writable) { _do_open(); }

pci_config_fd::~pci_config_fd() {
    if (fd >= 0) close(fd);
}

void pci_config_fd::_do_open() {
    std::string path = __sysfs_pcidev_path(bdf, "/config");
    fd = path.empty() ? -1 : open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

int qorin_os_pci_read_byte(const pci_config_fd& h, unsigned offset) {
    uint32_t v;
    return config_read(h, offset, 1, v) ? static_cast<int>(v) : -1;
}

uint16_t qorin_os_pci_read_word(const pci_config_fd& h, unsigned offset) {
    uint32_t v;
    return config_read(h, offset, 2, v) ? static_cast<uint16_t>(v) : 0xFFFF;
}

uint32_t qorin_os_pci_read_long(const pci_config_fd& h, unsigned offset) {
    uint32_t v;
    return config_read(h, offset, 4, v) ? v : 0xFFFFFFFF;
}

int qorin_os_pci_write_byte(const pci_config_fd& h, unsigned offset, uint8_t value) {
    return config_write(h, offset, 1, value);
}

int qorin_os_pci_write_word(const pci_config_fd& h, unsigned offset, uint16_t value) {
    return config_write(h, offset, 2, value);
}

int qorin_os_pci_write_long(const pci_config_fd& h, unsigned offset, uint32_t value) {
    return config_write(h, offset, 4, value);
}

uint64_t qorin_os_pci_get_BAR0(int domain, unsigned bus, unsigned device) { return get_bar(domain, bus, device, false); }

uint64_t qorin_os_pci_get_BAR1(int domain, unsigned bus, unsigned device) { return get_bar(domain, bus, device, true); }

int qorin_os_pci_find_cap(const pci_config_fd& h, int cap_id) {
    std::array<uint8_t, 256> visited{};
    if (h.fd < 0) return -1;
    uint32_t status;
    // An unreadable status register does not stop the walk: the list may still be there.
    if (config_read(h, PCI_STATUS, 2, status) && !(status & PCI_STATUS_CAP_LIST)) return -1;
    int first = qorin_os_pci_read_byte(h, PCI_CAPABILITY_LIST);
    // The low two bits of a pointer are reserved, so 0x43 means 0x40. A failed read counts as 0xFF
    // and becomes 0xFC; if that offset cannot be read either, its id becomes 0xFF and the walk
    // ends.
    unsigned pos = first < 0 ? 0xFC : (static_cast<unsigned>(first) & 0xFC);
    while (pos != 0) {
        if (h.fd < 0) return -1;
        int id = qorin_os_pci_read_byte(h, pos);
        if (id < 0) id = 0xFF;
        int next = qorin_os_pci_read_byte(h, pos + 1);
        unsigned next_pos = next < 0 ? 0xFC : (static_cast<unsigned>(next) & 0xFC);
        // A second visit to an offset means the list loops. The mask keeps pos at 0xFC or below,
        // inside the array.
        if (visited[pos]++ != 0) return -1;
        if (id == 0xFF) return -1;
        if (id == cap_id) return static_cast<int>(pos);
        pos = next_pos;
    }
    return -1;
}

int qorin_os_pci_find_ext_cap(const pci_config_fd& h, int ext_cap_id) {
    // Extended configuration space belongs to PCI Express functions, so without that capability
    // there is nothing to walk.
    if (qorin_os_pci_find_cap(h, PCI_CAP_ID_EXP) == -1) return -1;
    std::array<uint8_t, 4096> visited{};
    unsigned pos = PCI_EXT_CAP_START;
    for (;;) {
        uint32_t header;
        if (!config_read(h, pos, 4, header)) return -1;
        // An empty list shows as a zero header at 0x100, an absent function as all ones.
        if (header == 0 || header == 0xFFFFFFFF) return -1;
        if (visited[pos]++ != 0) return -1;
        if (static_cast<int>(header & 0xFFFF) == ext_cap_id) return static_cast<int>(pos);
        // The top 12 bits hold the next offset and the low 16 the id: header 0x14820001 is id 1
        // with the next capability at 0x148. The mask aligns the offset to 4 bytes and keeps it
        // inside `visited`.
        pos = (header >> 20) & 0xFFC;
        if (pos == 0) return -1;
    }
}

bool qorin_os_pci_check_class(const std::string& address, const char* prefix) {
    std::string cls;
    // An unreadable class counts as no match, which qorin_os_pci_get_upstream relies on for
    // parents that are not PCI functions.
    if (qorin_os_read(qorin_platform_path(PCI_DEVICES_DIR) + address + "/class", cls, true, true) != 0) return false;
    return cls.compare(0, std::strlen(prefix), prefix) == 0;
}

int qorin_os_pci_get_numa(const pci_bdf_t& bdf, int& node) {
    std::string path = __sysfs_pcidev_path(bdf, "/numa_node");
    std::string text;
    if (path.empty() || qorin_os_read(path, text, true, true) != 0) return -ENOENT;
    int parsed;
    // from_chars takes a leading minus, so "-1" parses; `node` is written only after success.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
    if (ec != std::errc() || end == text.data()) return -EINVAL;
    node = parsed;
    return 0;
}

int qorin_os_pci_get_upstream(const pci_bdf_t& bdf, pci_bdf_t& upstream) {
    std::string dev = __sysfs_pcidev_path(bdf, "");
    if (dev.empty()) return -ENOENT;
    // For .../pci0000:3a/0000:3a:00.0/0000:3b:00.0 the parent is 0000:3a:00.0, and a class such as
    // 0x060400 marks it as a bridge. On a root bus the parent is pci0000:3a, which has no entry
    // among the PCI devices, so the result is -ENOENT.
    std::string parent = qorin_os_dirname(dev);
    if (parent.empty()) return -ENOENT;
    std::string component = qorin_os_basename(parent);
    if (component.empty()) return -ENOENT;
    if (qorin_os_pci_check_class(component, "0x06")) return qorin_os_pci_parse_addr(component, upstream);
    spdlog::debug("check pci upstream failed: {}", dev);
    return -ENOENT;
}
