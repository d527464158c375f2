// SPDK stand-in: the verifying workload over RAM bdevs, deterministic on four virtual cores.
#include "sim/spdk/app/ram_bdev.h"
#include "sim/spdk/app/workload.h"
#include "tests/sim/spdk/app/spdk_app_fixture.h"

#include <cstring>

namespace {

// Runs the verifying workload over two RAM bdevs of 1 MiB each, with different block sizes (256 *
// 4096 and 2048 * 512 bytes), and checks the counts it returns. SetUp starts the application, adds
// the bdevs and fills options; a test then adjusts options or arms faults, calls sim_workload_run
// and inspects r. Faults have to be armed before the run, or from the before_final_pass hook if
// they must hit data already written.
class WorkloadTest : public SpdkAppTest {
protected:
    void SetUp() override
    {
        SpdkAppTest::SetUp();
        ASSERT_EQ(start_app(), 0);
        ASSERT_EQ(init_rc, 0);
        add("Ram0", 256, 4096);
        add("Ram1", 2048, 512);
        options.bdevs = {"Ram0", "Ram1"};
        options.queue_depth = 4;
        options.ios = 2000;
        options.seed = 7;
    }

    void add(const char* name, uint64_t blocks, uint32_t block_size)
    {
        SimRamBdevOptions o;
        o.name = name;
        o.num_blocks = blocks;
        o.block_size = block_size;
        int rc = 1;
        on(threads[0], [&] { rc = sim_ram_bdev_create(o); });
        ASSERT_EQ(rc, 0);
        poll();
    }

    SimWorkloadOptions options;
    SimWorkloadResult r;
};

TEST_F(WorkloadTest, VerifyPassesOnEveryCore)
{
    ASSERT_EQ(sim_workload_run(options, &r), 0);
    EXPECT_TRUE(r.passed()) << sim_workload_report(options, r);
    // With verification on, 2000 requested I/Os count as at least 4000, because the reads that
    // check the writes are included.
    EXPECT_GE(r.ios, 2 * options.ios);  // each write is read back
    EXPECT_GT(r.final_ios, 0u);
    ASSERT_EQ(r.jobs.size(), 4u);
    for (const SimWorkloadJobResult& j : r.jobs)
        EXPECT_GT(j.ios, 0u) << j.core;
    EXPECT_NE(sim_workload_report(options, r).find("0 errors, 0 miscompares"), std::string::npos);

    // These kinds do not verify, so the count equals the requested one exactly and there is no
    // final pass.
    for (SimWorkloadKind kind : {SimWorkloadKind::randread, SimWorkloadKind::randwrite, SimWorkloadKind::randrw}) {
        options.kind = kind;
        ASSERT_EQ(sim_workload_run(options, &r), 0);
        EXPECT_TRUE(r.passed()) << sim_workload_kind_name(kind);
        EXPECT_EQ(r.ios, options.ios) << sim_workload_kind_name(kind);
        EXPECT_EQ(r.final_ios, 0u);
    }
}

TEST_F(WorkloadTest, ACorruptedByteGivesOneMiscompare)
{
    options.bdevs = {"Ram0"};
    // Between the main phase and the final pass: one byte of the first written block changes.
    options.before_final_pass = [] {
        uint64_t bytes = 0;
        uint8_t* mem = sim_ram_bdev_memory("Ram0", &bytes);
        for (uint64_t off = 0; off < bytes; off += 4096) {
            // A non-zero first byte marks a block as written. Offset 1000 stays within the same
            // 4096-byte block, so a single unit is damaged.
            if (mem[off] != 0) {
                sim_ram_bdev_corrupt("Ram0", off + 1000);
                return;
            }
        }
    };
    ASSERT_EQ(sim_workload_run(options, &r), 0);
    EXPECT_EQ(r.miscompares, 1u);
    // A miscompare is counted apart from I/O errors, yet it is enough to make passed() false.
    EXPECT_EQ(r.error_count(), 0u);
    EXPECT_FALSE(r.passed());
}

TEST_F(WorkloadTest, InjectedFailuresAreCountedByStatus)
{
    ASSERT_TRUE(sim_ram_bdev_fail_next("Ram0", SPDK_BDEV_IO_TYPE_WRITE, 3, SPDK_BDEV_IO_STATUS_FAILED));
    ASSERT_TRUE(sim_ram_bdev_fail_next("Ram1", SPDK_BDEV_IO_TYPE_READ, 2, SPDK_BDEV_IO_STATUS_NVME_ERROR));
    // Refusals only delay: the jobs wait for a bdev_io and retry.
    ASSERT_TRUE(sim_ram_bdev_refuse_next("Ram1", 5));
    ASSERT_EQ(sim_workload_run(options, &r), 0);
    // The map holds just the 3 writes and 2 reads that were made to fail; the 5 refusals add no
    // entry.
    EXPECT_EQ(r.errors, (std::map<std::string, uint64_t>{{"FAILED", 3}, {"NVME_ERROR", 2}}));
    EXPECT_EQ(r.miscompares, 0u);  // failed writes and reads are not compared
    EXPECT_FALSE(r.passed());
    EXPECT_NE(sim_workload_report(options, r).find("errors NVME_ERROR: 2"), std::string::npos);
}

TEST_F(WorkloadTest, OptionsItCannotRun)
{
    struct Case {
        const char* what;
        std::vector<std::string> bdevs;
        uint32_t io_size;
        uint32_t queue_depth;
        int rc;
    };
    // 8 * 512 bytes make a single 4096-byte unit, too little to share among four jobs.
    add("Tiny", 8, 512);
    // For the queue depth case, Ram0 holds 256 units of 4096 bytes, which is 64 for each of four
    // jobs and so below 100.
    const Case cases[] = {
        {"an unknown bdev", {"Ram0", "Nope"}, 4096, 4, -ENODEV},
        {"an I/O size that is no multiple of a block size", {"Ram0"}, 512, 4, -EINVAL},
        {"a bdev too small for four jobs", {"Tiny"}, 4096, 1, -EINVAL},
        {"fewer units than the queue depth", {"Ram0"}, 4096, 100, -EINVAL},
        {"no bdevs", {}, 4096, 4, -EINVAL},
    };
    for (const Case& c : cases) {
        options.bdevs = c.bdevs;
        options.io_size = c.io_size;
        options.queue_depth = c.queue_depth;
        EXPECT_EQ(sim_workload_run(options, &r), c.rc) << c.what;
    }
}

}  // namespace
