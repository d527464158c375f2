// The host's NVMe and SCSI drive lists on a fixture sysfs tree, with the service not initialised.
#include "server/md/qorin_md_drive.h"

#include "common/opal/opal_transport.h"
#include "common/storage/device_identity.h"

#include "sim/opal/opal_tper_sim.h"

#include "tests/support/service_fixture.h"
#include "tests/support/temp_root.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace {

// Builds a small machine below machine.root, with five NVMe subsystems, four SCSI disks and two
// simulated security devices, and calls the list handlers on it directly. Each entry stands for
// one rule: offered, already a PD, known to the MD drive, too many namespaces, or unreadable. The
// expected lists therefore follow from SetUp, and a drive added there changes the results of
// several tests. The handlers get a null context and a null request, so they must read neither.
class SystemDriveListTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_FALSE(service->initialized);
        // The same identifier is used three times below: as the NQN of a PCIe subsystem, as the
        // wwid of a fabric namespace and as the wwid of a SCSI disk. Each of them must be
        // recognised as a drive in use.
        pd_guid = add_drives(1).at(0)->guid;  // already a PD
        service->md_drive = std::make_shared<QorinMDDrive>();
        // Makes sdc count as bound although it is not among the service's own drives.
        service->md_drive->pd_map[32].set_guid("naa.boot");

        // One namespace on PCIe is listed under the subsystem's NQN. The next subsystem has two
        // and is left out; the tcp one after it gives one entry per namespace, each under its own
        // wwid.
        add_subsys("nvme-subsys0", "nqn.pci:one", "nvme0", "pcie", {{"nvme0n1", "eui.one"}});
        add_subsys("nvme-subsys1", "nqn.pci:two", "nvme1", "pcie", {{"nvme1n1", "eui.a"}, {"nvme1n2", "eui.b"}});
        add_subsys("nvme-subsys2", "nqn.fabric:x", "nvme2", "tcp", {{"nvme2n1", "uuid.f1"}, {"nvme2n2", "uuid.f2"}});
        add_subsys("nvme-subsys3", pd_guid, "nvme3", "pcie", {{"nvme3n1", "eui.pd"}});
        add_subsys("nvme-subsys4", "nqn.fabric:pd", "nvme4", "rdma", {{"nvme4n1", pd_guid}});

        add_scsi("sda", "naa.free", "Disk A");
        add_scsi("sdb", pd_guid, "Disk B");
        add_scsi("sdc", "naa.boot", "Disk C");
        add_scsi("sdd", "naa.broken", "");  // no model: its information cannot be read
        // add_scsi() always writes a model file, if only with a newline in it, so the file has to
        // be removed for the read to fail.
        std::filesystem::remove(machine.root + "/sys/block/sdd/device/model");

        // SED: nvme0n1 supports locking, nvme2n1 has no security commands, nvme2n2 cannot be opened.
        tper.set_unsupported(false);
        no_sed.set_unsupported(true);
        // The opener picks a simulated device by a part of the path, so the match also holds if
        // the path carries the machine's root in front. Any other drive gets -19, which the list
        // shows as "Unknown" for nvme2n2.
        opal_set_platform(OpalPlatform{
            [this](const std::string& path, bool, std::unique_ptr<OpalTransport>& out) {
                if (path.find("nvme0n1") != std::string::npos) out = tper.connect();
                else if (path.find("nvme2n1") != std::string::npos) out = no_sed.connect();
                else return -19;
                return 0;
            },
            [](uint32_t) {}});
    }
    // Both settings are made through free functions and would outlast the test. The opener also
    // captures this, so it must be gone before the fixture and its two simulators are destroyed.
    void TearDown() override {
        qorin_os_set_root_mount_files("", "");
        opal_set_platform({});
        ServiceTest::TearDown();
    }
    // The root is joined as a string: with the path operator / an absolute right-hand side would
    // replace the root and the file would land on the host. The parent directories come first
    // because ofstream does not create them.
    void write(const std::string& path, const std::string& text) {
        const std::filesystem::path p = machine.root + path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void add_subsys(const std::string& dir, const std::string& nqn, const std::string& ctrl,
                    const std::string& transport, const std::vector<std::pair<std::string, std::string>>& nss) {
        const std::string s = "/sys/class/nvme-subsystem/" + dir;
        write(s + "/subsysnqn", nqn + "\n");
        write(s + "/model", "Model " + dir + "\n");
        write(s + "/serial", "SN" + dir + "\n");
        write(s + "/firmware_rev", "1.0\n");
        // The bus number is a 0 followed by the digits after "nvme", so nvme1 becomes
        // 0000:01:00.0. This gives a well-formed address for the controllers 0 to 9 only.
        const std::string address = transport == "pcie" ? "0000:0" + ctrl.substr(4) + ":00.0" : "traddr=10.0.0.1";
        write(s + "/" + ctrl + "/address", address + "\n");
        write(s + "/" + ctrl + "/transport", transport + "\n");
        write(s + "/" + ctrl + "/rescan_controller", "");
        write("/sys/class/nvme/" + ctrl + "/state", "live\n");
        if (transport == "pcie") write("/sys/bus/pci/devices/" + address + "/numa_node", "1\n");
        // Namespace numbers start at 1 and follow the order of the list, which is why nvme2n2 is
        // expected with nsid 2.
        int nsid = 1;
        for (const auto& [name, wwid] : nss) {
            write(s + "/" + ctrl + "/" + name + "/nsid", std::to_string(nsid++) + "\n");
            write(s + "/" + ctrl + "/" + name + "/wwid", wwid + "\n");
            // sysfs gives block sizes in units of 512 bytes, so 2048 stands for 1 MiB.
            write(s + "/" + ctrl + "/" + name + "/size", "2048\n");
            // A plain file takes the place of the device node, so that opening the path can
            // succeed.
            write("/dev/" + name, "");
        }
    }
    // Writes the same rotational flag and size for each disk; only the wwid and the model differ,
    // and the wwid decides whether the disk is bound.
    void add_scsi(const std::string& name, const std::string& wwid, const std::string& model) {
        write("/sys/block/" + name + "/device/wwid", wwid + "\n");
        write("/sys/block/" + name + "/device/model", model + "\n");
        write("/sys/block/" + name + "/size", "4096\n");
        write("/sys/block/" + name + "/queue/rotational", "0\n");
        write("/dev/" + name, "");
    }
    std::string pd_guid;
    OpalTperSim tper;
    OpalTperSim no_sed;
};

// The nqn field holds the subsystem's NQN for the PCIe drive and the namespace's wwid for the
// fabric ones. The lists are compared as vectors, so the order counts as well.
TEST_F(SystemDriveListTest, NVMeListsTakeOneNamespacePCIeAndEveryFabricNamespace) {
    qrapi::NVMeDriveListReply rep;
    ASSERT_TRUE(service->NVMeDriveList(nullptr, nullptr, &rep).ok());
    std::vector<std::string> guids;
    for (const auto& d : rep.nvme_drives()) guids.push_back(d.nqn());
    // Not the two-namespace PCIe subsystem, not the drives that are PDs already.
    EXPECT_EQ(guids, (std::vector<std::string>{"nqn.pci:one", "uuid.f1", "uuid.f2"}));
    ASSERT_EQ(rep.nvme_drives_size(), 3);

    const auto& pci = rep.nvme_drives(0);
    EXPECT_EQ(pci.model(), "Model nvme-subsys0");
    EXPECT_EQ(pci.serial(), "SNnvme-subsys0");
    EXPECT_EQ(pci.fw_rev(), "1.0");
    // Sectors are turned into bytes by the shift: 2048 << 9 is 1048576.
    EXPECT_EQ(pci.capacity(), 2048u << 9);
    EXPECT_EQ(pci.dev_path(), "/dev/nvme0n1");
    EXPECT_EQ(pci.nsid(), 1);
    EXPECT_EQ(pci.address(), "0000:00:00.0");
    EXPECT_EQ(pci.numa_node(), 1);
    EXPECT_EQ(pci.slot_id(), 0);
    EXPECT_EQ(pci.vendor(), "");
    EXPECT_EQ(pci.sed_state(), "Unlocked");
    EXPECT_EQ(rep.nvme_drives(1).nsid(), 1);
    EXPECT_EQ(rep.nvme_drives(2).nsid(), 2);
    EXPECT_EQ(rep.nvme_drives(1).sed_state(), "Not Supported");
    EXPECT_EQ(rep.nvme_drives(2).sed_state(), "Unknown");

    qrapi::NVMeDriveListPathReply paths;
    // The path list offers the same three drives in the same order, with paths that do not carry
    // the fixture's root.
    ASSERT_TRUE(service->NVMeDriveListPath(nullptr, nullptr, &paths).ok());
    // The root drives of the host running the test are none of these.
    EXPECT_EQ(std::vector<std::string>(paths.nvme_paths().begin(), paths.nvme_paths().end()),
              (std::vector<std::string>{"/dev/nvme0n1", "/dev/nvme2n1", "/dev/nvme2n2"}));
}

// The root file system on a partition of nvme0n1: the drive is marked in the list and left out of
// the path list.
TEST_F(SystemDriveListTest, TheRootDriveIsMarkedAndNotOffered) {
    // The mount table names only a partition, p2. The partition table gives its device number,
    // 259:2, and the link made below leads from that number to the partition's directory, which
    // lies inside that of nvme0n1.
    write("/proc_mounts", "sysfs /sys sysfs rw 0 0\n/dev/nvme0n1p2 / xfs rw 0 0\n");
    write("/proc_partitions", "major minor  #blocks  name\n\n 259        1    1024 nvme0n1p1\n"
                              " 259        2    1024 nvme0n1p2\n");
    const std::string part = "/sys/devices/pci0000:00/0000:00:00.0/nvme/nvme0/nvme0n1/nvme0n1p2";
    write(part + "/partition", "2\n");
    PlatformTree(machine.root).symlink(part, "/sys/dev/block/259:2");
    // The same NQN as the subsystem made in SetUp, so the root disk and the list entry share one
    // identifier.
    write("/sys/block/nvme0n1/device/subsysnqn", "nqn.pci:one\n");
    // Replaces the host's own mount and partition tables, which would name the root drive of the
    // machine that runs the test.
    qorin_os_set_root_mount_files(machine.root + "/proc_mounts", machine.root + "/proc_partitions");

    qrapi::NVMeDriveListReply rep;
    ASSERT_TRUE(service->NVMeDriveList(nullptr, nullptr, &rep).ok());
    std::map<std::string, bool> is_root;
    for (const auto& d : rep.nvme_drives()) is_root[d.nqn()] = d.is_root();
    EXPECT_EQ(is_root, (std::map<std::string, bool>{{"nqn.pci:one", true}, {"uuid.f1", false}, {"uuid.f2", false}}));

    qrapi::NVMeDriveListPathReply paths;
    ASSERT_TRUE(service->NVMeDriveListPath(nullptr, nullptr, &paths).ok());
    EXPECT_EQ(std::vector<std::string>(paths.nvme_paths().begin(), paths.nvme_paths().end()),
              (std::vector<std::string>{"/dev/nvme2n1", "/dev/nvme2n2"}));
}

// With the whole subsystem directory gone the scan itself fails, and both lists must report that
// instead of answering OK with no drives.
TEST_F(SystemDriveListTest, NVMeScanFailureIsInternal) {
    std::filesystem::remove_all(machine.root + "/sys/class/nvme-subsystem");
    qrapi::NVMeDriveListReply rep;
    const grpc::Status st = service->NVMeDriveList(nullptr, nullptr, &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    // rfind with position 0 tests for a prefix; the error number after the minus sign is left
    // open.
    EXPECT_EQ(st.error_message().rfind("Failed to get system NVMe device: -", 0), 0u) << st.error_message();
    qrapi::NVMeDriveListPathReply paths;
    EXPECT_EQ(service->NVMeDriveListPath(nullptr, nullptr, &paths).error_code(), grpc::StatusCode::INTERNAL);
}

// sda is free, sdb is a PD and sdc belongs to the MD drive. sdd is missing from the result because
// its information cannot be read: the request still succeeds, and the failure leaves only a debug
// line.
TEST_F(SystemDriveListTest, SCSIDisksWithBindingRules) {
    qrapi::SCSIDriveListReply rep;
    ASSERT_TRUE(service->SCSIDriveList(nullptr, nullptr, &rep).ok());
    std::map<std::string, bool> binded;
    for (const auto& d : rep.scsi_drives()) {
        binded[d.dev_path()] = d.binded();
        EXPECT_EQ(d.slot_id(), 0);
        // 4096 sectors of 512 bytes are 2 MiB.
        EXPECT_EQ(d.capacity(), 4096u << 9);
    }
    EXPECT_EQ(binded, (std::map<std::string, bool>{{"/dev/sda", false}, {"/dev/sdb", true}, {"/dev/sdc", true}}));
    EXPECT_EQ(rep.scsi_drives(0).model(), "Disk A");
    EXPECT_EQ(rep.scsi_drives(0).wwid(), "naa.free");
    bool logged = false;
    for (const auto& line : log.lines())
        logged |= line.level == spdlog::level::debug &&
                  line.text.rfind("Failed to get info of SCSI disk /dev/sdd: -", 0) == 0;
    EXPECT_TRUE(logged);

    // A disk that cannot be opened exclusively counts as bound.
    std::filesystem::remove(machine.root + "/dev/sda");
    // Only the node below /dev was removed, so sda is still found in sysfs and stays first in the
    // list; what changes is its binding.
    qrapi::SCSIDriveListReply again;
    ASSERT_TRUE(service->SCSIDriveList(nullptr, nullptr, &again).ok());
    EXPECT_TRUE(again.scsi_drives(0).binded());
}

}  // namespace
