// The module's internal requests (0x13, 0x0e) and deallocation (0x12) on emulated drives: data on
// the drive storage, deallocated-block contents per drive, and the errors a daemon turns into
// drive states.
#include "common/kmod/qorin_kmod_requests.h"
#include "common/nvme/nvme_admin.h"
#include "sim/kmod/fault_control.h"
#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class InternalIoTest : public SimMachineTest {
protected:
    void SetUp() override {
        machine.drives_config.lba_shift = 0;  // drive 0: 512-byte blocks, drive 1: 4096
        ASSERT_TRUE(machine.start(2));
        for (int i = 0; i < 2; ++i) ASSERT_EQ(machine.hand_over(i, i), i);
    }
    int io(int pd, int32_t type, void* buf, uint64_t offset, uint64_t length) {
        qorin_internal_req req{pd, type, reinterpret_cast<uint64_t>(buf), offset, length};
        return type == QORIN_IIO_WRITE_ZEROES ? qorin_os_writezeros_pci_nvme(machine.server, &req)
                                              : qorin_os_internal_io_pci_nvme(machine.server, &req);
    }
    std::vector<uint8_t> read(int pd, uint64_t offset, uint64_t length) {
        std::vector<uint8_t> b(length, 0x11);
        EXPECT_EQ(io(pd, QORIN_IIO_READ, b.data(), offset, length), 0);
        return b;
    }
    int dealloc(int pd, uint64_t first, uint64_t n) {
        qorin_dealloc_req req{pd, 0, first, n};
        return qorin_os_dealloc_pci_nvme(machine.server, &req);
    }
    static std::vector<uint8_t> filled(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }
};

TEST_F(InternalIoTest, DataRequestsWorkOnTheDriveStorage) {
    for (int pd = 0; pd < 2; ++pd) {
        SCOPED_TRACE(pd);
        auto data = filled(16384, 0x5a);
        data[100] = 1;
        ASSERT_EQ(io(pd, QORIN_IIO_WRITE, data.data(), 8192, data.size()), 0);
        EXPECT_EQ(read(pd, 8192, data.size()), data);
        ASSERT_EQ(io(pd, QORIN_IIO_WRITE_ZEROES, nullptr, 12288, 4096), 0);
        EXPECT_EQ(read(pd, 12288, 4096), filled(4096, 0));
        EXPECT_EQ(io(pd, QORIN_IIO_FLUSH, nullptr, 0, 4096), 0);

        // Uncorrectable blocks fail reads until written again.
        ASSERT_EQ(io(pd, QORIN_IIO_WRITE_UNCORRECTABLE, nullptr, 8192, 4096), 0);
        std::vector<uint8_t> b(4096);
        EXPECT_EQ(io(pd, QORIN_IIO_READ, b.data(), 8192, 4096), -ENODATA);
        EXPECT_EQ(io(pd, QORIN_IIO_READ, b.data(), 0, 16384), -ENODATA);
        ASSERT_EQ(io(pd, QORIN_IIO_WRITE, data.data(), 8192, 4096), 0);
        EXPECT_EQ(read(pd, 8192, 4096), std::vector<uint8_t>(data.begin(), data.begin() + 4096));

        // A length that ends inside a block leaves the rest of that block as it was.
        auto part = filled(100, 0x42);
        ASSERT_EQ(io(pd, QORIN_IIO_WRITE, part.data(), 8192, part.size()), 0);
        EXPECT_EQ(read(pd, 8192, 100), part);
        auto block = read(pd, 8192, 4096);
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 100, block.end()),
                  std::vector<uint8_t>(data.begin() + 100, data.begin() + 4096));
    }
}

TEST_F(InternalIoTest, DeallocatedBlocksReadAsTheIdentifyDataSays) {
    struct Case {
        DriveStorage::DeallocRead mode;
        uint8_t dlfeat;
        int expect;  // the byte read back, -1: neither zeroes nor ones
    } cases[] = {{DriveStorage::DeallocRead::zeroes, 1, 0x00},
                 {DriveStorage::DeallocRead::ones, 2, 0xFF},
                 {DriveStorage::DeallocRead::undefined, 0, -1}};
    auto& drive = machine.drives->drive(1);  // 4096-byte blocks
    for (const auto& c : cases) {
        drive.storage().set_dealloc_read(c.mode);
        EXPECT_EQ(drive.identify_ns()[offsetof(nvme_id_ns, dlfeat)] & 0x7, c.dlfeat);
        auto data = filled(8192, 0x33);
        ASSERT_EQ(io(1, QORIN_IIO_WRITE, data.data(), 4096 * 10, data.size()), 0);
        ASSERT_EQ(dealloc(1, 10, 1), 0);
        auto got = read(1, 4096 * 10, 8192);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4096, got.end()), filled(4096, 0x33)) << "next block untouched";
        if (c.expect >= 0)
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4096), filled(4096, uint8_t(c.expect)));
        else
            EXPECT_TRUE(got[0] != 0x00 && got[0] != 0xFF && got[0] != 0x33);
        // Write zeroes is not deallocation: it reads as zeroes whatever the setting.
        ASSERT_EQ(io(1, QORIN_IIO_WRITE_ZEROES, nullptr, 4096 * 11, 4096), 0);
        EXPECT_EQ(read(1, 4096 * 11, 4096), filled(4096, 0));
    }
}

TEST_F(InternalIoTest, ErrorsTheDaemonActsOn) {
    std::vector<uint8_t> b(8192, 1);
    const uint64_t size = machine.drives_config.drive_bytes;
    // Outside the namespace, or not in whole blocks.
    EXPECT_EQ(io(1, QORIN_IIO_READ, b.data(), size - 4096, 8192), -EINVAL);
    EXPECT_EQ(io(1, QORIN_IIO_WRITE, b.data(), 512, 4096), -EINVAL);
    EXPECT_EQ(io(1, QORIN_IIO_WRITE_ZEROES, nullptr, 0, 100), -EINVAL);
    EXPECT_EQ(dealloc(1, size / 4096, 1), -EINVAL);
    EXPECT_EQ(io(1, QORIN_IIO_READ, b.data(), size - 4096, 4096), 0);

    // Injected statuses: media errors are -61, others -5; the count runs out.
    auto& faults = machine.drives->drive(0).faults();
    faults.fail_next(0x01, 1, 0x0281);  // write fault (media and data integrity)
    EXPECT_EQ(io(0, QORIN_IIO_WRITE, b.data(), 0, 4096), -ENODATA);
    EXPECT_EQ(io(0, QORIN_IIO_WRITE, b.data(), 0, 4096), 0);
    faults.fail_next(0x02, 1, 0x0006);  // internal error
    EXPECT_EQ(io(0, QORIN_IIO_READ, b.data(), 0, 4096), -EIO);

    // Another host's Write Exclusive reservation refuses writes, zeroes and deallocation, not reads.
    std::string reply;
    ASSERT_EQ(kmod_fault_command(*machine.drives, "reserve 0 4660 153", &reply), 0) << reply;
    EXPECT_EQ(io(0, QORIN_IIO_WRITE, b.data(), 0, 4096), -EBADE);
    EXPECT_EQ(io(0, QORIN_IIO_WRITE_ZEROES, nullptr, 0, 4096), -EBADE);
    EXPECT_EQ(dealloc(0, 0, 8), -EBADE);
    EXPECT_EQ(io(0, QORIN_IIO_READ, b.data(), 0, 4096), 0);

    machine.drives->remove_drive(0);
    EXPECT_EQ(io(0, QORIN_IIO_READ, b.data(), 0, 4096), -ENODEV);
    EXPECT_EQ(dealloc(0, 0, 8), -ENODEV);
}

}  // namespace
