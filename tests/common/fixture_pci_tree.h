// PCI functions in a fixture machine root: configuration-space bytes built by hand and a sysfs tree
// in the kernel's shape (devices under their bridges in /sys/devices, reached through relative links
// in /sys/bus/pci/devices). The config files are plain files: they keep whatever is written.
#pragma once

#include "common/pci/pci_access.h"
#include "tests/common/fixture_machine_root.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

inline pci_bdf_t bdf_of(unsigned domain, unsigned bus, unsigned device, unsigned function) {
    pci_bdf_t bdf{};
    bdf.domain = domain;
    bdf.bus = bus;
    bdf.device = device;
    bdf.function = function;
    return bdf;
}

// Configuration space content, little-endian like the real file.
class ConfigSpace {
public:
    explicit ConfigSpace(size_t size = 4096) : bytes_(size, '\0') {}
    ConfigSpace& put(unsigned offset, uint32_t value, unsigned width) {
        for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<char>(value >> (8 * i));
        return *this;
    }
    // Status with the capability-list bit and the first capability pointer.
    ConfigSpace& caps(unsigned first) { return put(0x06, 0x10, 2).put(0x34, first, 1); }
    ConfigSpace& cap(unsigned at, unsigned id, unsigned next) { return put(at, id, 1).put(at + 1, next, 1); }
    ConfigSpace& ext_cap(unsigned at, unsigned id, unsigned next) { return put(at, id | 1u << 16 | next << 20, 4); }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class PciTree {
public:
    explicit PciTree(const FixtureMachineRoot& root) : root_(root) {}

    // The function `addr` below the directory `parent_dir` ("/sys/devices/pci0000:00/...").
    void add(const std::string& parent_dir, const std::string& addr, const std::string& cls,
             const ConfigSpace& config = ConfigSpace(), const std::string& numa = "-1\n") {
        std::string dir = parent_dir + "/" + addr;
        root_.write(dir + "/class", cls + "\n");
        root_.write(dir + "/config", config.bytes());
        root_.write(dir + "/numa_node", numa);
        root_.symlink("../../.." + dir.substr(std::string("/sys").size()), "/sys/bus/pci/devices/" + addr);
    }

    std::string file(const std::string& addr, const std::string& name) const {
        std::ifstream in(root_.path("/sys/bus/pci/devices/" + addr + "/" + name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    const FixtureMachineRoot& root_;
};
