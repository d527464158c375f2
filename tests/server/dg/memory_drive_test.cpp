// The memory-backed member drive the group tests stand on: its image keeps what internal I/O
// writes, and an injected failure reaches the caller through the drive's own I/O path.
#include "tests/server/dg/dg_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dg_test {
namespace {

TEST_F(DGTest, MemoryDriveKeepsWritesAndFailsOnRequest) {
    auto pd = make_memory_drive(*config, "nqn.test:mem", qrapi::PDS_ONLINE);
    ASSERT_TRUE(pd);
    std::string block(4096, 'q');
    EXPECT_EQ(pd->internal_write(block.data(), 8192, block.size()), 0);
    std::string back(4096, '\0');
    EXPECT_EQ(pd->internal_read(back.data(), 8192, back.size()), 0);
    EXPECT_EQ(back, block);
    EXPECT_EQ(pd->dealloc(8192, 4096), 0);
    EXPECT_EQ(pd->image_at(8192, 4096), std::string(4096, '\0'));

    pd->fail_rc[MemoryDrive::OP_FLUSH] = -EIO;
    EXPECT_NE(pd->internal_flush(), 0);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_FLUSH], 1);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_WRITE], 1);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_READ], 1);
    EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 1);
}

}  // namespace
}  // namespace dg_test
