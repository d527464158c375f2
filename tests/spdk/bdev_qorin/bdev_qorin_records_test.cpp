// The drive-group module's consistency checks and its plain-value queue index.
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A bdev I/O with the module's context behind it, as SPDK hands it to a module.
struct IoFixture {
    IoFixture() : buf(sizeof(spdk_bdev_io) + sizeof(qorin_io) + 8)
    {
        bdev_io = reinterpret_cast<spdk_bdev_io*>(buf.data());
        io = reinterpret_cast<qorin_io*>(bdev_io->driver_ctx);
        io->bdev_io = bdev_io;
        bdev_io->internal.status = SPDK_BDEV_IO_STATUS_PENDING;
    }
    std::vector<uint64_t> buf;
    spdk_bdev_io* bdev_io;
    qorin_io* io;
};

void check_io(qorin_io* io) { CHECK_QORIN_IO(io); }
void check_poller(qorin_nvmeq* q) { CHECK_IS_NVMEQ_POLLER(q); }

TEST(BdevQorinChecksDeathTest, ViolatedInvariantsStopTheApplication)
{
    const char* message = "BUGCHECK FAILED: check_io .*bdev_qorin_records_test.cpp : [0-9]+";
    IoFixture good;
    check_io(good.io);

    // A completed I/O's context is cleared, so it names no bdev I/O any more.
    IoFixture completed;
    std::memset(static_cast<void*>(completed.io), 0, sizeof(*completed.io));
    EXPECT_DEATH(check_io(completed.io), message);
    IoFixture other;
    other.io->bdev_io = good.bdev_io;  // names another I/O
    EXPECT_DEATH(check_io(other.io), message);

    // Off SPDK threads no thread owns a queue's poller; a queue without owner channel has none.
    auto q = std::make_unique<qorin_nvmeq>();
    EXPECT_DEATH(check_poller(q.get()), "BUGCHECK FAILED: check_poller ");
}

// A thread that read the clock before another moved the limit on to the next second counts its line
// into that second: a late reader opens no second burst, and the lines held stay held.
TEST(LogLimit, ALateReaderOfTheClockOpensNoSecondBurst)
{
    qorin_log_limit limit{};
    for (uint64_t second : {5, 6})
        for (int i = 0; i < QORIN_LOG_BURST; ++i)
            EXPECT_TRUE(qorin_log_limit_pass(&limit, second)) << second;
    EXPECT_FALSE(qorin_log_limit_pass(&limit, 5));
    EXPECT_FALSE(qorin_log_limit_pass(&limit, 6));
    EXPECT_EQ(qorin_log_limit_take_held(&limit, 5), 0u) << "second 6 is not over";
    EXPECT_FALSE(qorin_log_limit_pass(&limit, 6));
    EXPECT_EQ(qorin_log_limit_take_held(&limit, 7), 3u);
    EXPECT_TRUE(qorin_log_limit_pass(&limit, 7));
}

TEST(KernResPlain, QueueIndex)
{
    EXPECT_EQ(qorin_dg_queue_idx(0, 1), 0);
    EXPECT_EQ(qorin_dg_queue_idx(2, 7), 2 * 128 + 6);
    EXPECT_EQ(qorin_dg_queue_idx(7, 128), 1023);
    for (auto [dg, qid] : {std::pair{0u, 0u}, {0u, 129u}, {8u, 1u}, {0xffffffffu, 1u}})
        EXPECT_EQ(qorin_dg_queue_idx(dg, qid), -1) << dg << "/" << qid;
}

}  // namespace
