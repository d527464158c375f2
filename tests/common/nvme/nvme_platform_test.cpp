// The NVMe platform functions against small fixture machine roots.
#include "common/nvme/nvme_binding.h"
#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_registers.h"
#include "common/nvme/nvme_sysfs.h"
#include "tests/common/fixture_machine_root.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

// A controller of the operating system's tree under subsystem `subsys`.
void add_ctrl(const FixtureMachineRoot& m, const std::string& subsys, const std::string& ctrl,
              const std::string& transport, const std::string& address, const std::string& state) {
    // Each controller is written twice, below its subsystem and in the flat /sys/class/nvme list,
    // because the scan and the lookups by NQN read different trees. The flat entry's NQN is built
    // from the directory name, so it differs from the one given to add_subsys unless a test
    // overwrites it.
    const std::string c = "/sys/class/nvme-subsystem/" + subsys + "/" + ctrl;
    m.write(c + "/address", address + "\n");
    m.write(c + "/transport", transport + "\n");
    m.write(c + "/state", state + "\n");
    m.write("/sys/class/nvme/" + ctrl + "/state", state + "\n");
    m.write("/sys/class/nvme/" + ctrl + "/subsysnqn", "nqn.test:" + subsys + "\n");
    m.write("/sys/class/nvme/" + ctrl + "/address", address + "\n");
    m.write("/sys/class/nvme/" + ctrl + "/transport", transport + "\n");
}

void add_subsys(const FixtureMachineRoot& m, const std::string& subsys, const std::string& nqn) {
    const std::string s = "/sys/class/nvme-subsystem/" + subsys;
    m.write(s + "/subsysnqn", nqn + "\n");
    // The trailing blanks are deliberate: the scan test expects the model to come back as "Model
    // X".
    m.write(s + "/model", "Model X  \n");
    m.write(s + "/serial", "SN1\n");
    m.write(s + "/firmware_rev", "FW1\n");
}

// An empty `wwid` leaves the file out altogether instead of writing an empty one. `dir` is the
// full path of the namespace directory, so a test can put the same namespace under several
// controllers.
void add_ns(const FixtureMachineRoot& m, const std::string& dir, int nsid, const std::string& wwid, uint64_t sectors) {
    m.write(dir + "/nsid", std::to_string(nsid) + "\n");
    if (!wwid.empty()) m.write(dir + "/wwid", wwid + "\n");
    m.write(dir + "/size", std::to_string(sectors) + "\n");
}

TEST(NvmeSysfs, ScanOrdersControllersBytewiseAndMergesMultipathNamespaces) {
    FixtureMachineRoot m;
    add_subsys(m, "nvme-subsys0", "nqn.test:a");
    add_ctrl(m, "nvme-subsys0", "nvme2", "pcie", "0000:02:00.0", "live");
    add_ctrl(m, "nvme-subsys0", "nvme10", "pcie", "0000:0a:00.0", "live");
    // Only nvme10's PCI device gets a numa_node file, so the node 1 expected below has to come
    // through that controller's address.
    m.write("/sys/bus/pci/devices/0000:0a:00.0/numa_node", "1\n");
    add_ns(m, "/sys/class/nvme-subsystem/nvme-subsys0/nvme2/nvme0c0n1", 1, "eui.1", 8);
    // The two directories are paths of one namespace: same nsid and wwid, with the controller part
    // c0 or c1 in the name. The scan merges them into one entry whose name drops that part,
    // nvme0n1. The sizes differ on purpose, and the test only asks that the capacity equal the
    // size of the merged entry.
    add_ns(m, "/sys/class/nvme-subsystem/nvme-subsys0/nvme10/nvme0c1n1", 1, "eui.1", 16);
    add_ns(m, "/sys/class/nvme-subsystem/nvme-subsys0/nvme10/nvme0c1n2", 2, "", 16);  // no wwid
    add_subsys(m, "nvme-subsys9", NVME_DISCOVERY_NQN);

    NVMeRoot root;
    ASSERT_EQ(qorin_nvme_scan(root), 0);
    ASSERT_EQ(root.subsystems.size(), 1u);  // the discovery subsystem is left out
    const NVMeSubsys& s = root.subsystems.at("nvme-subsys0");
    EXPECT_EQ(s.model, "Model X");
    ASSERT_EQ(s.namespaces.size(), 1u);
    const NVMeNamespace& ns = s.namespaces.at(1);
    EXPECT_EQ(ns.name, "nvme0n1");
    EXPECT_EQ(ns.devpath, "/dev/nvme0n1");
    EXPECT_EQ(s.get_capacity(), ns.size);
    EXPECT_EQ(root.wwid_index.at("eui.1"), std::make_pair(std::string("nvme-subsys0"), 1));
    EXPECT_EQ(s.get_active_devpath(), "/dev/nvme10");  // nvme10 sorts before nvme2
    EXPECT_EQ(s.get_numa_node(), 1);
    EXPECT_FALSE(s.is_nvmeof());

    NVMeSubsys found;
    // The lookup by NQN does find the discovery subsystem that the scan left out. It compares the
    // text exactly, so the trailing blank in the next lookup gives -2, whereas qorin_os_nvme_bind
    // trims its argument.
    EXPECT_EQ(qorin_nvme_lookup_subsys(NVME_DISCOVERY_NQN, false, found), 0);
    NVMeSubsys missing;
    EXPECT_EQ(qorin_nvme_lookup_subsys("nqn.test:a ", false, missing), -2);
}

// The tcp controller is live on disk but is dropped from the result together with its namespace,
// while the PCIe controllers of the scan test have no rescan_controller either and are kept. With
// the list empty, the subsystem still counts as fabrics, but it is not live and has no device path
// and no NUMA node (-1).
TEST(NvmeSysfs, SubsystemWithoutControllersAndUnwritableRescan) {
    FixtureMachineRoot m;
    add_subsys(m, "nvme-subsys1", "nqn.test:b");
    add_ctrl(m, "nvme-subsys1", "nvme4", "tcp", "traddr=1.2.3.4", "live");  // no rescan_controller
    add_ns(m, "/sys/class/nvme-subsystem/nvme-subsys1/nvme4/nvme4n1", 1, "uuid.x", 8);
    NVMeSubsys s;
    ASSERT_EQ(qorin_nvme_lookup_subsys("nqn.test:b", false, s), 0);
    EXPECT_TRUE(s.controllers.empty());
    EXPECT_TRUE(s.namespaces.empty());
    EXPECT_TRUE(s.is_nvmeof());
    EXPECT_FALSE(s.is_live());
    EXPECT_EQ(s.get_active_devpath(), "");
    EXPECT_EQ(s.get_numa_node(), -1);
}

TEST(NvmeIdentify, DevpathFormsAndRegisterOffsets) {
    FixtureMachineRoot m;
    std::string ctrl;
    int nsid = 0;
    // A partition path is refused rather than cut down to its namespace, and names of other block
    // devices are refused too. A /dev/qpd path is accepted and handed back whole as the
    // controller.
    EXPECT_EQ(parse_nvme_devpath("/dev/nvme0n1p1", ctrl, nsid), -1);
    EXPECT_EQ(parse_nvme_devpath("/dev/sda", ctrl, nsid), -1);
    EXPECT_EQ(parse_nvme_devpath("/dev/qpd3", ctrl, nsid), 0);
    EXPECT_EQ(ctrl, "/dev/qpd3");
    std::string nqn, model, serial, fw, transport;
    uint64_t cap = 0;
    EXPECT_EQ(qorin_os_nvme_get_info("/dev/nvme0n1p1", nqn, model, serial, fw, nsid, cap, transport, nullptr), -22);

    uint32_t v = 0;
    // Registers are read as aligned 32-bit words of the first 4096 bytes: offset 2 is not a
    // multiple of 4, and 4096 is the first offset past the end.
    EXPECT_EQ(qorin_os_nvme_get_reg("/dev/nvme0", 2, v), -22);
    EXPECT_EQ(qorin_os_nvme_get_reg("/dev/nvme0", 4096, v), -22);
    std::string page(4096, '\0');
    page[0] = 0x7f;
    m.write("/sys/class/nvme/nvme0/device/resource0", page);
    ASSERT_EQ(qorin_os_nvme_get_reg("/dev/nvme0", 0, v), 0);
    EXPECT_EQ(v, 0x7fu);
    m.write("/sys/class/nvme/nvme1/device/resource0", "");  // too short to hold the word
    EXPECT_EQ(qorin_os_nvme_get_reg("/dev/nvme1", 0, v), -22);
}

TEST(NvmeIdentify, FallbackNqnIsTheDriversForm) {
    std::vector<uint8_t> id(4096, 0);
    id[0] = 0x86;
    id[1] = 0x80;  // VID 0x8086
    id[2] = 0x34;
    id[3] = 0x12;  // SSVID 0x1234
    std::memcpy(&id[4], "SERIAL              ", 20);
    std::memcpy(&id[24], "MODEL                                   ", 40);
    // Both ids are little-endian in the identify data, so bytes 86 80 print as 8086. The serial
    // keeps its padding to 20 characters, while the model loses its trailing blanks.
    EXPECT_EQ(qorin_nvme_subnqn_text(id.data()),
              "nqn.2014.08.org.nvmexpress:80861234SERIAL              MODEL");
    std::string reported(222, 'q');
    // The reported NQN fills bytes 768 to 989, and byte 990 is still zero from the vector's
    // initial fill. That zero ends the text, which makes 222 characters the longest NQN taken as
    // reported; the memset below overwrites it.
    std::memcpy(&id[768], reported.data(), reported.size());
    EXPECT_EQ(qorin_nvme_subnqn_text(id.data()), reported);
    std::memset(&id[768], 'q', 223);  // unterminated within 223 bytes: replaced
    EXPECT_EQ(qorin_nvme_subnqn_text(id.data()).rfind("nqn.2014.08.org.nvmexpress:80861234", 0), 0u);
}

// The bind and unbind files are plain files here, so a write is recorded but moves no drive:
// driver links stay as the test made them. Tests read the files back to see which address went to
// which driver.
class NvmeBindingFixture : public testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"nvme", "qorin-nvme"})
            for (const char* f : {"/bind", "/unbind"}) m.write(std::string("/sys/bus/pci/drivers/") + d + f, "");
    }
    // Reads the whole file. A missing file also gives an empty string, so an empty result alone
    // does not show that the file exists.
    std::string content(const std::string& rel) {
        std::ifstream f(m.path(rel));
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    FixtureMachineRoot m;
};

TEST_F(NvmeBindingFixture, BindMatchesTrimmedNqnAndRefusesFabrics) {
    add_ctrl(m, "nvme-subsys0", "nvme0", "pcie", "0000:01:00.0", "live");
    // Blanks differ on both sides, two in the file and one in the argument below, so the match
    // works only if both are trimmed.
    m.write("/sys/class/nvme/nvme0/subsysnqn", "nqn.test:a  \n");
    add_ctrl(m, "nvme-subsys1", "nvme1", "tcp", "traddr=x", "live");
    m.write("/sys/class/nvme/nvme1/subsysnqn", "nqn.test:f\n");
    m.write("/sys/devices/x/class", "0x010802\n");
    // The link's presence in the driver's directory is what marks the drive as bound to it. Its
    // target is relative to that directory: four levels up is /sys, which leads to the device with
    // the NVMe class written above.
    m.symlink("../../../../devices/x", "/sys/bus/pci/drivers/nvme/0000:01:00.0");

    EXPECT_EQ(qorin_os_nvme_bind("nqn.test:a "), 0);
    EXPECT_EQ(content("/sys/bus/pci/drivers/nvme/unbind"), "0000:01:00.0");
    EXPECT_EQ(content("/sys/bus/pci/drivers/qorin-nvme/bind"), "0000:01:00.0");
    EXPECT_EQ(qorin_os_nvme_bind("nqn.test:f"), -22);
    EXPECT_EQ(qorin_os_nvme_bind("nqn.test:none"), -2);
    EXPECT_EQ(qorin_os_nvme_unbind("nqn.test:none"), -2);
    pci_bdf_t bdf{};
    ASSERT_EQ(qorin_os_nvme_get_bdf_by_nqn("nqn.test:a", bdf, false), 0);
    EXPECT_EQ(qorin_os_pci_dev_addr(bdf), "0000:01:00.0");
}

TEST_F(NvmeBindingFixture, RefusedModuleBindGivesTheDriveBack) {
    add_ctrl(m, "nvme-subsys0", "nvme0", "pcie", "0000:01:00.0", "live");
    // With the file gone the write to the module's driver fails, which only works as a test
    // because the write does not create a missing file.
    std::filesystem::remove(m.path("/sys/bus/pci/drivers/qorin-nvme/bind"));
    LogCapture log;
    EXPECT_EQ(qorin_os_nvme_bind("nqn.test:nvme-subsys0"), -2);  // ENOENT of the refused write
    EXPECT_TRUE(log.contains("Failed to bind 0000:01:00.0 to qorin driver"));
    EXPECT_EQ(content("/sys/bus/pci/drivers/nvme/bind"), "0000:01:00.0");
}

// A link that a stopped driver left beside the drive's binding: each move still unbinds the drive
// from its driver and binds it to the other, never leaving it without one.
TEST_F(NvmeBindingFixture, ALeftoverLinkOfTheOtherDriverDoesNotSkipTheBind) {
    const std::string a = "0000:01:00.0";
    add_ctrl(m, "nvme-subsys0", "nvme0", "pcie", a, "live");
    // The drive is listed under both classes with the same NQN, so that the bind and the unbind
    // can each find it.
    m.write("/sys/class/qv/qpd0/subsysnqn", "nqn.test:nvme-subsys0\n");
    m.write("/sys/class/qv/qpd0/address", a + "\n");
    m.write("/sys/class/qv/qpd0/transport", "pcie\n");
    m.write("/sys/devices/x/class", "0x010802\n");
    struct Case {
        const char* bound;     // the drive's driver
        const char* leftover;  // the other driver's stale link
        int (*move)(const std::string&);
        const char* unbind_file;
        const char* bind_file;
    } cases[] = {
        {"nvme", "qorin-nvme", qorin_os_nvme_bind, "/sys/bus/pci/drivers/nvme/unbind",
         "/sys/bus/pci/drivers/qorin-nvme/bind"},
        {"qorin-nvme", "nvme", qorin_os_nvme_unbind, "/sys/bus/pci/drivers/qorin-nvme/unbind",
         "/sys/bus/pci/drivers/nvme/bind"},
    };
    for (const Case& c : cases) {
        SetUp();  // empty bind and unbind files
        // Both cases make links at the same two paths, so those of the case before must go first;
        // on the first pass there is nothing to remove, which is no error. The resulting tree is
        // the same in both cases, and the function called decides which driver is unbound and
        // which is bound.
        for (const char* d : {"nvme", "qorin-nvme"})
            std::filesystem::remove(m.path("/sys/bus/pci/drivers/" + std::string(d) + "/" + a));
        m.symlink("../../../../devices/x", "/sys/bus/pci/drivers/" + std::string(c.bound) + "/" + a);
        m.symlink("../../../../devices/x", "/sys/bus/pci/drivers/" + std::string(c.leftover) + "/" + a);
        EXPECT_EQ(c.move("nqn.test:nvme-subsys0"), 0) << c.bound;
        EXPECT_EQ(content(c.unbind_file), a) << c.bound;
        // A move that took the leftover link as proof of an existing binding would leave this file
        // empty.
        EXPECT_EQ(content(c.bind_file), a) << c.bound;
    }
}

TEST_F(NvmeBindingFixture, UnbindAllHandsOverExactClassAndGivesUpAfterThirtyRounds) {
    m.write("/sys/bus/pci/devices/0000:01:00.0/class", "0x010802\n");
    // One digit too many: a comparison by prefix would accept this device, an exact one does not.
    m.write("/sys/bus/pci/devices/0000:02:00.0/class", "0x0108020\n");
    // Another drive is already present at a different address, so the wait cannot end just because
    // some controller exists.
    m.write("/sys/class/nvme/nvme5/address", "0000:05:00.0\n");
    int rounds = 0;
    // The hook replaces the pause between rounds, so the test counts them without waiting. It
    // outlives the call, which is why an empty function is set again afterwards. Running out of
    // rounds is not an error: the result is still 0.
    qorin_os_nvme_set_settle_sleep([&] { ++rounds; });
    EXPECT_EQ(qorin_os_nvme_unbind_all(), 0);
    qorin_os_nvme_set_settle_sleep({});
    EXPECT_EQ(content("/sys/bus/pci/drivers/nvme/bind"), "0000:01:00.0");
    EXPECT_EQ(rounds, QORIN_NVME_SETTLE_ROUNDS);  // the drive never shows up under /sys/class/nvme
}

}  // namespace
