// A member that stops answering on the whole system: two groups on one controller, a member of one
// holds its completions; the other group's verified I/O goes on without an error, the held group
// answers from its other members and degrades once the engine's command time-out fails the member,
// and after the release everything reads back. And the orderly stop of qorin_server once the
// kernel side is gone.
#include "tests/support/system_e2e_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace system_e2e;

class StallE2E : public SystemE2E {
protected:
    struct Group {
        int dg = -1;
        std::vector<uint32_t> pds;
        std::string dev;
    };
    // RAID 5 over drives first .. first + 2 on controller 0, with one VD of 16 MiB.
    Group raid5(size_t first) {
        Group g;
        g.pds = claim(first, 3);
        g.dg = create_group(qrapi::DGM_RAID5, g.pds, 0);
        EXPECT_GE(g.dg, 0);
        const int vd = g.dg >= 0 ? create_vd(g.dg, 16 * MiB) : -1;
        EXPECT_GE(vd, 0);
        if (vd >= 0) g.dev = device(g.dg, vd);
        return g;
    }
};

TEST_F(StallE2E, AHeldMemberHoldsUpOnlyItsOwnGroupWhichAnswersFromParityAndDegrades) {
    const Group a = raid5(0), b = raid5(3);
    ASSERT_FALSE(a.dev.empty());
    ASSERT_FALSE(b.dev.empty());
    ASSERT_EQ(sys.fault("hold 0 on"), "");
    // Group A: many writes at once, each waiting on the held member until the engine fails it.
    std::vector<std::string> deep = fio_job(a.dev, 16 * MiB);
    for (const char* arg : {"--ioengine=libaio", "--iodepth=128", "--bs=4k", "--rw=randwrite"}) deep.push_back(arg);
    auto writer_a = sys.start_fio(deep);
    // Group B on the same serving warps: written and verified while A waits.
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(b.dev, 16 * MiB)}));
    EXPECT_EQ(group(b.dg).state(), qrapi::DGS_OPTIMAL);

    EXPECT_EQ(exit_status(writer_a->wait_exit(DEADLINE_SECS)), 0) << writer_a->output() << sys.log();
    EXPECT_TRUE(group_reaches(a.dg, qrapi::DGS_DEGRADED)) << sys.log();

    ASSERT_EQ(sys.fault("hold 0 off"), "");
    std::vector<std::string> deep_verify = deep;
    deep_verify.push_back("--verify_only");
    ASSERT_NO_FATAL_FAILURE(run_fio({deep_verify, fio_job(b.dev, 16 * MiB, true)}));
}

TEST_F(StallE2E, TheOrderlyStopEndsWhenTheKernelSideIsGone) {
    const Group g = raid5(0);
    ASSERT_FALSE(g.dev.empty());
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(g.dev, 4 * MiB)}));
    // The stand-in ends as a killed process does: its control connections close, its drives stop,
    // and the driver files it read are left behind with no reader.
    sys.machine.sim->stop();
    sys.machine.drives->stop();
    for (const char* driver : {"nvme", "qorin-nvme"})
        for (const char* file : {"/bind", "/unbind"})
            ASSERT_EQ(::mkfifo((sys.machine.root + "/sys/bus/pci/drivers/" + driver + file).c_str(), 0200), 0);
    // The generous bound of stop_server: the stop must end, however long its steps take.
    EXPECT_NE(sys.stop_server(SIGTERM), -1) << sys.log();
}

}  // namespace
