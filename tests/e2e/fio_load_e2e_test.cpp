// The virtual drives under load as a user puts it on them with fio: many verifying jobs at queue
// depths 1 to 128 with 4-KiB to 1-MiB blocks on groups of every striped mode end without a hang or
// an error, and a group whose member stops answering holds up only its own drives: another group's
// drive keeps serving meanwhile and no byte is wrong anywhere.
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace system_e2e;

struct Target {
    Target(qrapi::DriveGroupMode m, size_t f, size_t n, int c) : mode(m), first(f), members(n), ctlr(c) {}
    qrapi::DriveGroupMode mode;
    size_t first;  // emulated drive index of the first member
    size_t members;
    int ctlr;
    int dg = -1;
    int vd = -1;
    std::string dev;
};

// One verifying job on its own region of a VD: written once, then read back and checked.
struct Job {
    const char* rw;
    const char* blocks;  // fio's bs, bsrange or bssplit option
    int depth;
};

// fio's options for `jobs` on `path`, each on its own `region` bytes from the start, one after another
// (`verify_only`: only read back what an earlier run of the same jobs wrote).
std::vector<std::string> fio_jobs(const std::string& path, const std::vector<Job>& jobs, uint64_t region,
                                  const std::string& format = "terse", bool verify_only = false) {
    std::vector<std::string> args{"--filename=" + path,  "--ioengine=libaio", "--direct=1",
                                  "--verify=crc32c",     "--do_verify=1",     "--verify_fatal=1",
                                  "--size=" + std::to_string(region), "--output-format=" + format};
    if (verify_only) args.push_back("--verify_only");
    for (size_t i = 0; i < jobs.size(); ++i) {
        args.push_back("--name=j" + std::to_string(i));
        args.push_back("--offset=" + std::to_string(i * region));
        args.push_back(std::string("--rw=") + jobs[i].rw);
        args.push_back(std::string("--") + jobs[i].blocks);
        args.push_back("--iodepth=" + std::to_string(jobs[i].depth));
    }
    return args;
}

class FioLoadE2E : public SystemE2E {
protected:
    FioLoadE2E() : SystemE2E(9) { sys.machine.drives_config.drive_bytes = 256ull << 20; }

    void create(std::vector<Target>& targets, uint64_t vd_bytes) {
        for (Target& t : targets) {
            t.dg = create_group(t.mode, claim(t.first, t.members), t.ctlr);
            ASSERT_GE(t.dg, 0);
            t.vd = create_vd(t.dg, vd_bytes);
            ASSERT_GE(t.vd, 0);
            t.dev = device(t.dg, t.vd);
            ASSERT_FALSE(t.dev.empty());
        }
    }
};
QORIN_TEST_DISK("FioLoadE2E.*", 9 * (256ull << 20));

const std::vector<Job> MIXED{
    {"randwrite", "bs=4k", 1},
    {"randwrite", "bsrange=4k-1m", 32},
    {"write", "bs=1m", 128},
    {"randwrite", "bssplit=4k/40:64k/30:256k/20:1m/10", 8},
    {"randwrite", "bs=128k", 64},
    {"write", "bs=16k", 16},
};

TEST_F(FioLoadE2E, VerifyingJobsAtEveryDepthAndBlockSizeOnRaid0Raid5AndRaid6) {
    std::vector<Target> targets{
        {qrapi::DGM_RAID0, 0, 2, 0}, {qrapi::DGM_RAID5, 2, 3, 1}, {qrapi::DGM_RAID6, 5, 4, 0}};
    constexpr uint64_t REGION = 8 * MiB;
    ASSERT_NO_FATAL_FAILURE(create(targets, MIXED.size() * REGION));
    std::vector<std::vector<std::string>> runs;
    for (const Target& t : targets) runs.push_back(fio_jobs(t.dev, MIXED, REGION));
    ASSERT_NO_FATAL_FAILURE(run_fio(runs));
    for (const Target& t : targets) EXPECT_EQ(group(t.dg).state(), qrapi::DGS_OPTIMAL) << "DG" << t.dg;
}

// The groups sit on different controllers, so only the shared block layer stands between them.
TEST_F(FioLoadE2E, AGroupWithAMemberThatStopsAnsweringHoldsUpOnlyItsOwnDrives) {
    std::vector<Target> targets{{qrapi::DGM_RAID5, 0, 3, 0}, {qrapi::DGM_RAID5, 3, 3, 1}};
    constexpr uint64_t REGION = 8 * MiB;
    const std::vector<Job> load{{"write", "bs=1m", 128}, {"randwrite", "bsrange=4k-1m", 32}, {"randwrite", "bs=4k", 1}};
    ASSERT_NO_FATAL_FAILURE(create(targets, load.size() * REGION));
    const Target& stuck = targets[0];
    const Target& other = targets[1];

    auto run_other = [&] {
        auto run = sys.start_fio(fio_jobs(other.dev, load, REGION, "json"));
        EXPECT_EQ(exit_status(run->wait_exit(DEADLINE_SECS)), 0) << run->output();
        return measure(run->output());
    };
    const Measure before = run_other();

    // A member of the stuck group holds its completions while deep 1-MiB writes go to that group.
    const size_t held = stuck.first + 1;
    NvmeQueueController* queue = sys.machine.drives->queues(held);
    ASSERT_NE(queue, nullptr);
    const uint64_t executed = queue->executed();
    ASSERT_EQ(sys.fault("hold " + std::to_string(held) + " on"), "");
    const std::vector<Job> deep{{"write", "bs=1m", 128}};
    auto stalled = sys.start_fio(fio_jobs(stuck.dev, deep, 16 * MiB));
    ASSERT_TRUE(eventually([&] { return queue->executed() > executed; })) << "no command reached the held member";

    const Measure during = run_other();

    // Released, the stuck group answers its writer, and every byte written anywhere reads back.
    ASSERT_EQ(sys.fault("hold " + std::to_string(held) + " off"), "");
    EXPECT_EQ(exit_status(stalled->wait_exit(DEADLINE_SECS)), 0) << stalled->output();
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_jobs(stuck.dev, deep, 16 * MiB, "terse", true),
                                     fio_jobs(other.dev, load, REGION, "terse", true)}));

    std::cout << "other group's VD before the hold: " << before.mib_s << " MiB/s, largest latency " << before.max_ms
              << " ms; during: " << during.mib_s << " MiB/s, largest latency " << during.max_ms << " ms\n";
    RecordProperty("before_mib_s", static_cast<int>(before.mib_s));
    RecordProperty("before_max_latency_ms", static_cast<int>(before.max_ms));
    RecordProperty("during_mib_s", static_cast<int>(during.mib_s));
    RecordProperty("during_max_latency_ms", static_cast<int>(during.max_ms));
}

}  // namespace
