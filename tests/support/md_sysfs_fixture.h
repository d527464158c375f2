// The MD inspection and status tests' machine: a root with the configuration, a boot-drive mirror
// object reading two member slots, builders of MD arrays in the kernel's sysfs shape, of block devices
// in /sys/block and of the by-id links (also on another fixture's root: MDSysfsTree), and fake mdadm
// and udevadm first on PATH.
#pragma once

#include "server/md/qorin_md_drive.h"

#include "server/config/qorin_config.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/support/log_capture.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace md_test {

inline const std::string UUID0 = "11111111:22222222:33333333:44444444";
inline const std::string UUID1 = "55555555:66666666:77777777:88888888";
inline const std::string NQN = "nqn.2014-08.org.example:boot0";
inline const std::string WWID = "naa.5000c500a1b2c3d4";

// Builders of MD arrays in the kernel's sysfs shape, with their nodes and by-id links, and of block
// devices' identity attributes, under any machine root.
class MDSysfsTree {
public:
    // `root_path`: the machine root (host path).
    explicit MDSysfsTree(const std::string& root_path) : root(root_path) {}

    static std::string md_dir(const std::string& array) { return "/sys/devices/virtual/block/" + array; }
    // Array `array` (md127) with UUID `uuid`, healthy and 2 sectors large, without members.
    void add_array(const std::string& array, const std::string& uuid) const {
        set_attr(array, "array_state", "clean");
        set_attr(array, "degraded", "0");
        set_attr(array, "sync_completed", "none");
        root.write(md_dir(array) + "/size", "2\n");
        root.write("/dev/" + array, "");
        std::filesystem::remove(root.path("/dev/disk/by-id/md-uuid-" + uuid));
        root.symlink("/dev/" + array, "/dev/disk/by-id/md-uuid-" + uuid);
    }
    void set_attr(const std::string& array, const std::string& name, const std::string& value) const {
        root.write(md_dir(array) + "/md/" + name, value + "\n");
    }
    // Slot `slot` of `array` held by partition `part` (nvme0n1p2) in `state`.
    void add_member(const std::string& array, int slot, const std::string& part, const std::string& state,
                    const std::string& recovery_start = "none") const {
        const std::string dev = md_dir(array) + "/md/dev-" + part;
        root.write(dev + "/state", state + "\n");
        root.write(dev + "/recovery_start", recovery_start + "\n");
        const std::string rd = md_dir(array) + "/md/rd" + std::to_string(slot);
        std::filesystem::remove(root.path(rd));
        root.symlink(dev, rd);
    }
    void remove_slot(const std::string& array, int slot) const {
        std::filesystem::remove(root.path(md_dir(array) + "/md/rd" + std::to_string(slot)));
    }
    // A disk in /sys/block whose identity attribute (subsysnqn or wwid) reads `id`.
    void add_disk(const std::string& name, const std::string& attr, const std::string& id) const {
        root.write("/sys/block/" + name + "/device/" + attr, id + "\n");
    }

private:
    PlatformTree root;
};

class MDInspectionTest : public testing::Test {
public:
    void SetUp() override {
        root.mkdir("/etc");
        root.mkdir("/var/log/qorin");
        ASSERT_TRUE(QorinConfig::get_instance());
        md = std::make_unique<QorinMDDrive>();
        md->member_count = 2;
    }

    static std::string md_dir(const std::string& array) { return MDSysfsTree::md_dir(array); }
    void add_array(const std::string& array, const std::string& uuid) { sysfs.add_array(array, uuid); }
    void set_attr(const std::string& array, const std::string& name, const std::string& value) {
        sysfs.set_attr(array, name, value);
    }
    void add_member(const std::string& array, int slot, const std::string& part, const std::string& state,
                    const std::string& recovery_start = "none") {
        sysfs.add_member(array, slot, part, state, recovery_start);
    }
    void remove_slot(const std::string& array, int slot) { sysfs.remove_slot(array, slot); }
    void add_disk(const std::string& name, const std::string& attr, const std::string& id) {
        sysfs.add_disk(name, attr, id);
    }
    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    bool logged_at(spdlog::level::level_enum level) const {
        for (const auto& line : log.lines())
            if (line.level == level) return true;
        return false;
    }

    TempPlatformRoot root;
    MDSysfsTree sysfs{root.path()};
    FreshShutdownCleaner cleaner;
    LogCapture log;
    FixtureFakeCommand mdadm{root.path("/fake/mdadm"), "mdadm"};
    FixtureFakeCommand udevadm{root.path("/fake/udevadm"), "udevadm"};
    std::unique_ptr<QorinMDDrive> md;
};

}  // namespace md_test
