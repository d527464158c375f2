// MD arrays in the kernel's sysfs shape under a machine root (`MDSysfsTree`), and the MD inspection
// and status tests' machine: a root with the configuration, a boot-drive mirror object reading two
// member slots, those builders, block devices in /sys/block with their by-id links, and fake mdadm
// and udevadm first on PATH.
#pragma once

#include "server/md/qorin_md_drive.h"

#include "server/config/qorin_config.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/support/log_capture.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace md_test {

inline const std::string UUID0 = "11111111:22222222:33333333:44444444";
inline const std::string UUID1 = "55555555:66666666:77777777:88888888";
inline const std::string NQN = "nqn.2014-08.org.example:boot0";
inline const std::string WWID = "naa.5000c500a1b2c3d4";

// Builders of MD arrays (md<N>) below /sys/devices/virtual/block of a machine root that someone
// else owns; names are kernel names ("md127", "nvme0n1", "nvme0n1p2").
class MDSysfsTree {
public:
    explicit MDSysfsTree(std::string root) : tree(std::move(root)) {}

    static std::string md_dir(const std::string& array) { return "/sys/devices/virtual/block/" + array; }

    // Array `array` with UUID `uuid`, healthy and 2 sectors large, without members, and its node and
    // by-id link (what the boot mirror's inspection resolves).
    void add_array(const std::string& array, const std::string& uuid) const {
        set_attr(array, "array_state", "clean");
        set_attr(array, "degraded", "0");
        set_attr(array, "sync_completed", "none");
        tree.write(md_dir(array) + "/size", "2\n");
        tree.write("/dev/" + array, "");
        std::filesystem::remove(tree.path("/dev/disk/by-id/md-uuid-" + uuid));
        tree.symlink("/dev/" + array, "/dev/disk/by-id/md-uuid-" + uuid);
    }
    void set_attr(const std::string& array, const std::string& name, const std::string& value) const {
        tree.write(md_dir(array) + "/md/" + name, value + "\n");
    }
    // Slot `slot` of `array` held by partition `part` (nvme0n1p2) in `state`.
    void add_member(const std::string& array, int slot, const std::string& part, const std::string& state,
                    const std::string& recovery_start = "none") const {
        const std::string dev = md_dir(array) + "/md/dev-" + part;
        tree.write(dev + "/state", state + "\n");
        tree.write(dev + "/recovery_start", recovery_start + "\n");
        const std::string rd = md_dir(array) + "/md/rd" + std::to_string(slot);
        std::filesystem::remove(tree.path(rd));
        tree.symlink(dev, rd);
    }
    void remove_slot(const std::string& array, int slot) const {
        std::filesystem::remove(tree.path(md_dir(array) + "/md/rd" + std::to_string(slot)));
    }

    // The attributes an MD drive group's array query reads.
    struct GroupArray {
        std::string uuid;  // dashed, as the kernel writes it
        std::string level = "raid1";
        int raid_disks = 2;
        std::string array_state = "clean";
        std::string degraded = "0";
        std::string sync_completed = "none";  // or "<done> / <total>"
        std::string component_size = "1046528";
    };
    void set_group_array(const std::string& array, const GroupArray& attrs) const {
        const std::pair<const char*, std::string> values[] = {
            {"uuid", attrs.uuid},           {"array_state", attrs.array_state},
            {"component_size", attrs.component_size}, {"degraded", attrs.degraded},
            {"level", attrs.level},         {"metadata_version", "1.2"},
            {"raid_disks", std::to_string(attrs.raid_disks)}, {"sync_completed", attrs.sync_completed}};
        for (const auto& [name, value] : values) set_attr(array, name, value);
    }
    // Whole drive `member` (nvme0n1) listed by `array` in `state`, as an MD-backed drive finds it.
    void set_group_member(const std::string& array, const std::string& member, const std::string& state,
                          const std::string& recovery_start = "none") const {
        tree.write(md_dir(array) + "/slaves/" + member, "");
        tree.write(md_dir(array) + "/md/dev-" + member + "/state", state + "\n");
        tree.write(md_dir(array) + "/md/dev-" + member + "/recovery_start", recovery_start + "\n");
    }
    // Partition `number` of `array` (md127p1) of `sectors` 512-byte sectors.
    void add_partition(const std::string& array, int number, uint64_t sectors) const {
        const std::string part = md_dir(array) + "/" + array + "p" + std::to_string(number);
        tree.write(part + "/partition", std::to_string(number) + "\n");
        tree.write(part + "/size", std::to_string(sectors) + "\n");
    }

    PlatformTree tree;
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
    // Array `array` (md127) with UUID `uuid`, healthy and 2 sectors large, without members.
    void add_array(const std::string& array, const std::string& uuid) { sysfs.add_array(array, uuid); }
    void set_attr(const std::string& array, const std::string& name, const std::string& value) {
        sysfs.set_attr(array, name, value);
    }
    // Slot `slot` of `array` held by partition `part` (nvme0n1p2) in `state`.
    void add_member(const std::string& array, int slot, const std::string& part, const std::string& state,
                    const std::string& recovery_start = "none") {
        sysfs.add_member(array, slot, part, state, recovery_start);
    }
    void remove_slot(const std::string& array, int slot) { sysfs.remove_slot(array, slot); }
    // A disk in /sys/block whose identity attribute (subsysnqn or wwid) reads `id`.
    void add_disk(const std::string& name, const std::string& attr, const std::string& id) {
        root.write("/sys/block/" + name + "/device/" + attr, id + "\n");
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
