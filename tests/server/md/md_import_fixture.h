// The boot-drive import's machine: the MD inspection machine with fake sfdisk, wipefs, tar, mount and
// umount beside mdadm and udevadm, an instant clock, /tmp, /boot/efi and /etc/os-release, builders of
// sfdisk's JSON tables, of mdadm's superblock reports and of the mount list, and two SCSI boot disks
// (sda, sdb) whose partitions 2 and 3 hold the installer's RAID 1 arrays md126 (UUID1) and md127
// (UUID0).
#pragma once

#include "tests/support/md_sysfs_fixture.h"

#include "tests/support/block_device_tree.h"
#include "tests/support/fake_clock.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace md_test {

inline const std::string EFI_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline const std::string LINUX_RAID_TYPE = "A19D880F-05FC-4D3B-A006-743F0F84911E";
inline const std::string WWID_A = "naa.5000c500a1b2c3d4";
inline const std::string WWID_B = "naa.5000c500a1b2c3d5";

class MDImportTest : public MDInspectionTest {
public:
    void SetUp() override {
        MDInspectionTest::SetUp();
        root.mkdir("/tmp");
        root.mkdir("/boot/efi");
        os_release("ubuntu");
        // A device without a superblock, as mdadm answers for it.
        mdadm.answer("--examine", "mdadm: No md superblock detected\n", 1);
    }

    void os_release(const std::string& id) {
        root.write("/etc/os-release", "NAME=\"Some Linux\"\nID=" + id + "\nVERSION_ID=\"1\"\n");
    }
    // One partition of a GPT table: its node, type GUID and unique GUID.
    struct Part {
        std::string node;
        std::string type = LINUX_RAID_TYPE;
        std::string uuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    };
    // sfdisk -J's answer for `drive`: a GPT table of `parts`, nodes named as sfdisk names them
    // (after the path it was given, under the root).
    void set_table(const std::string& drive, const std::vector<Part>& parts) {
        nlohmann::json list = nlohmann::json::array();
        uint64_t start = 2048;
        for (const Part& p : parts) {
            list.push_back({{"node", root.path(p.node)}, {"start", start}, {"size", 1048576}, {"type", p.type},
                            {"uuid", p.uuid}});
            start += 1048576;
        }
        const nlohmann::json doc = {{"partitiontable",
                                     {{"label", "gpt"},
                                      {"id", "3C7B3E4A-1111-2222-3333-444455556666"},
                                      {"device", root.path(drive)},
                                      {"unit", "sectors"},
                                      {"firstlba", 2048},
                                      {"lastlba", 937703054},
                                      {"partitions", list}}}};
        set_sfdisk_output(drive, doc.dump(2));
    }
    void set_sfdisk_output(const std::string& drive, const std::string& text, int status = 0) {
        sfdisk.answer_call({"-J", root.path(drive)}, text, status);
    }
    // mdadm --examine --export's answer for `dev`: a superblock of array `uuid`.
    void set_superblock(const std::string& dev, const std::string& uuid, const std::string& level = "raid1") {
        mdadm.answer_call({"--examine", "--export", root.path(dev)},
                          "MD_LEVEL=" + level + "\nMD_DEVICES=2\nMD_NAME=host:0\nMD_UUID=" + uuid +
                              "\nMD_UPDATE_TIME=1700000000\nMD_DEV_UUID=aa:bb:cc:dd\nMD_EVENTS=42\n");
    }
    // The mount list: each pair is a device and its mount point (machine paths).
    void set_mounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
        std::string text = "proc on /proc type proc (rw)\n";
        for (const auto& [dev, point] : mounts) text += root.path(dev) + " on " + root.path(point) + " type vfat (rw)\n";
        mount.answer("", text);
    }

    // The two SCSI boot disks: sda (1 GiB) and sdb (2 GiB), each with an EFI partition (1) and
    // members of md126 (UUID1, partition 2, 4096 sectors) and md127 (UUID0, partition 3, 8192
    // sectors); sdb1 is mounted on /boot/efi.
    void boot_disks(uint64_t bytes_a = 1ull << 30, uint64_t bytes_b = 2ull << 30) {
        BlockDeviceTree::ScsiDisk a;
        a.name = "sda";
        a.wwid = WWID_A;
        a.bytes = bytes_a;
        ASSERT_TRUE(tree.add_scsi_disk(a));
        BlockDeviceTree::ScsiDisk b = a;
        b.name = "sdb";
        b.wwid = WWID_B;
        b.bytes = bytes_b;
        b.host = 1;
        ASSERT_TRUE(tree.add_scsi_disk(b));
        for (const std::string disk : {"sda", "sdb"}) {
            const std::string dev = "/dev/" + disk;
            set_table(dev, {{dev + "1", EFI_TYPE}, {dev + "2"}, {dev + "3"}});
            set_superblock(dev + "2", UUID1);
            set_superblock(dev + "3", UUID0);
            sfdisk.answer_call({"--dump", root.path(dev)}, "label: gpt\ndevice: " + dev + "\n");
        }
        add_array("md126", UUID1);
        add_member("md126", 0, "sda2", "in_sync");
        add_member("md126", 1, "sdb2", "in_sync");
        add_array("md127", UUID0);
        add_member("md127", 0, "sda3", "in_sync");
        add_member("md127", 1, "sdb3", "in_sync");
        root.write(md_dir("md126") + "/size", "4096\n");
        root.write(md_dir("md127") + "/size", "8192\n");
        set_mounts({{"/dev/sdb1", "/boot/efi"}});
    }

    // Sysfs of array `name` (md128) alone, without its node in /dev: healthy unless changed.
    void array_sysfs(const std::string& name, const std::string& degraded = "0",
                     const std::string& sync_completed = "none") {
        set_attr(name, "array_state", "clean");
        set_attr(name, "degraded", degraded);
        set_attr(name, "sync_completed", sync_completed);
        root.write(md_dir(name) + "/size", "1024\n");
    }
    // The commands run so far, in order, as the runner logged them (machine paths).
    std::vector<std::string> commands_run() const {
        const std::string prefix = "qorin_os_run_command: cmd '";
        std::vector<std::string> out;
        for (const std::string& line : log.texts()) {
            if (line.rfind(prefix, 0) != 0) continue;
            std::string cmd = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            for (size_t at; (at = cmd.find(root.path())) != std::string::npos;) cmd.erase(at, root.path().size());
            out.push_back(cmd);
        }
        return out;
    }

    // A command's calls with machine paths in place of paths under the root.
    std::vector<std::vector<std::string>> calls_of(const FixtureFakeCommand& command) const {
        std::vector<std::vector<std::string>> out;
        for (std::vector<std::string> call : command.calls()) {
            for (std::string& arg : call)
                if (arg.rfind(root.path(), 0) == 0) arg = arg.substr(root.path().size());
            out.push_back(call);
        }
        return out;
    }

    BlockDeviceTree tree{root.path()};
    FakeClock clock;
    FixtureFakeCommand sfdisk{root.path("/fake/sfdisk"), "sfdisk"};
    FixtureFakeCommand wipefs{root.path("/fake/wipefs"), "wipefs"};
    FixtureFakeCommand tar{root.path("/fake/tar"), "tar"};
    FixtureFakeCommand mount{root.path("/fake/mount"), "mount"};
    FixtureFakeCommand umount{root.path("/fake/umount"), "umount"};
};

}  // namespace md_test
