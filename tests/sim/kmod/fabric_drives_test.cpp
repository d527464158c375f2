// The stand-in's NVMe-oF namespaces as the host's NVMe stack shows them, and block I/O on their
// nodes through the platform layer's block-device calls.
#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/storage/block_device.h"

#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class FabricDrivesTest : public SimMachineTest, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        machine.drives_config.fabric_drives = 2;
        machine.drives_config.fabric_transport = GetParam();
        machine.drives_config.lba_shift = 0;  // 512-byte blocks for the first, 4096 for the second
        ASSERT_TRUE(machine.start(1));
    }
};

TEST_P(FabricDrivesTest, NamespacesOfConnectedRemoteSubsystems) {
    NVMeRoot root;
    ASSERT_EQ(qorin_nvme_scan(root), 0);
    for (size_t j = 0; j < 2; ++j) {
        EmulatedNvmeDrive& d = machine.drives->fabric_drive(j);
        auto entry = root.wwid_index.find(d.wwid());
        ASSERT_NE(entry, root.wwid_index.end());
        const NVMeSubsys& subsys = root.subsystems.at(entry->second.first);
        EXPECT_EQ(subsys.subsysnqn, "nqn.2024-01.io.qorin:sim:remote-subsys" + std::to_string(j));
        EXPECT_TRUE(subsys.is_nvmeof());
        EXPECT_EQ(subsys.controllers.begin()->second.transport, GetParam());
        EXPECT_EQ(subsys.get_active_address(), "traddr=127.0.0.1,trsvcid=4420");
        EXPECT_EQ(subsys.namespaces.at(1).devpath, "/dev/nvme" + std::to_string(1 + j) + "n1");
    }
    // The PCIe drive stays a PCIe drive beside them.
    EXPECT_FALSE(root.subsystems.at("nvme-subsys0").is_nvmeof());
    // The host identifier is the connection's: the host cannot set it over the fabric.
    EXPECT_NE(qorin_os_nvme_set_hostid("/dev/nvme1", 0x1234), 0);
    EXPECT_EQ(qorin_os_nvme_set_hostid("/dev/nvme0", 0x1234), 0);
}

TEST_P(FabricDrivesTest, BlockCallsOnTheNodeReachTheNamespace) {
    for (size_t j = 0; j < 2; ++j) {
        const std::string node = "/dev/nvme" + std::to_string(1 + j) + "n1";
        EmulatedNvmeDrive& d = machine.drives->fabric_drive(j);
        std::vector<char> block(8192, 'a');
        ASSERT_EQ(qorin_os_scsi_io(node, block.data(), 0, block.size(), false, true), 0) << node;
        // A write of part of a block keeps the rest of it.
        const char text[] = "partial";
        ASSERT_EQ(qorin_os_scsi_io(node, const_cast<char*>(text), 4100, sizeof(text), false, false), 0) << node;
        std::vector<char> back(8192);
        ASSERT_EQ(qorin_os_scsi_io(node, back.data(), 0, back.size(), true, true), 0) << node;
        std::vector<char> want(8192, 'a');
        std::memcpy(want.data() + 4100, text, sizeof(text));
        EXPECT_EQ(back, want) << node;
        qorin_internal_req req{0, QORIN_IIO_READ, 0, 4096, 4096};
        std::vector<uint8_t> stored(4096);
        ASSERT_EQ(d.internal_io(req, stored.data()), 0);
        EXPECT_EQ(std::memcmp(stored.data(), want.data() + 4096, 4096), 0) << node;

        EXPECT_EQ(qorin_os_scsi_flush(node), 0) << node;
        ASSERT_EQ(qorin_os_scsi_discard(node, 4096, 4096, 1 << 20), 0) << node;
        ASSERT_EQ(qorin_os_scsi_io(node, back.data(), 4096, 4096, true, true), 0) << node;
        EXPECT_EQ(back[0], 0) << node;
        EXPECT_EQ(qorin_os_scsi_discard(node, 512, 512, 1 << 20), j == 0 ? 0 : -22) << "whole blocks only";
    }
    // A failed command comes back as the block layer reports it.
    machine.drives->fabric_drive(0).fail_command(false, nvme_cmd_read, NVME_SC_INTERNAL);
    std::vector<char> buf(4096);
    EXPECT_EQ(qorin_os_scsi_io("/dev/nvme1n1", buf.data(), 0, buf.size(), true, true), -EIO);
}

INSTANTIATE_TEST_SUITE_P(Transports, FabricDrivesTest, testing::Values("tcp", "rdma"));

}  // namespace
