// A member lost while another member of its group rebuilds onto a hotspare: the rebuilding member
// holds no copy to come back to, so the group takes no write without the lost one (its writes end
// in an error) and the lost member keeps its records. Put back, or found again at the daemon's next
// start, it comes back as in sync, the rebuild goes on from it, and no acknowledged write is lost.
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace system_e2e;

enum class Return {
    HOT_PLUG,      // the drive put back under the running daemon
    RESTART,       // the daemon stopped, the drive put back, the daemon started again
    KILL,          // the daemon SIGKILLed `kill_ms` after the removal, then as RESTART
};

struct SourceLossCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
    Return back;
    int kill_ms = 0;
};

void PrintTo(const SourceLossCase& c, std::ostream* out) { *out << c.name; }

// A RAID 5 keeps a journal (which needs 533 MiB a member): a write the loss cut short may have
// reached some members only, and without a journal nothing could make that stripe whole before the
// hotspare's part of it is rebuilt from it.
class RebuildSourceLossE2E : public SystemE2E, public testing::WithParamInterface<SourceLossCase> {
protected:
    RebuildSourceLossE2E() : SystemE2E(6) { sys.machine.drives_config.drive_bytes = journal() ? 1ull << 30 : 256ull << 20; }
    static bool journal() { return GetParam().mode == qrapi::DGM_RAID5; }
};
// The RAID 5 cases take 1-GiB drives: every case is given their room.
QORIN_TEST_DISK("*/RebuildSourceLossE2E.*", 6 * (1ull << 30));

TEST_P(RebuildSourceLossE2E, TheLostMemberComesBackInSyncAndNoAcknowledgedWriteIsLost) {
    const SourceLossCase& c = GetParam();
    const auto members = claim(0, c.members);
    const auto spare = claim(c.members, 1);
    ASSERT_EQ(members.size(), c.members);
    ASSERT_EQ(spare.size(), 1u);
    const int dg = create_group(c.mode, members, -1, journal());
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 16 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    make_global_hotspare(spare[0]);

    StampedWriters writers(dev);
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 1000; }));
    // The hotspare answers slowly (its rebuild would take over a minute), so the rebuild is still
    // going when its source goes.
    const size_t failed = c.members - 1, source = 0;
    ASSERT_NO_FATAL_FAILURE(rebuild_slowly(writers, failed, c.members, spare[0]));

    FailureReports reports(sys.machine.server);
    ASSERT_TRUE(reports.mapped());
    ASSERT_EQ(sys.fault("gone " + std::to_string(source)), "");
    if (c.back == Return::KILL) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.kill_ms));
        sys.stop_server(SIGKILL);
    } else {
        EXPECT_TRUE(eventually([&] { return group(dg).state() == qrapi::DGS_OFFLINE; })) << sys.log();
    }
    // Writes now end in an error; those held when the daemon died too, within their bound.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t errors_before_stop = writers.errors();
    writers.stop();
    std::printf("[ counts   ] %llu writes acknowledged, %llu failed; the engine reported the loss: %s\n",
                static_cast<unsigned long long>(writers.acks()), static_cast<unsigned long long>(errors_before_stop),
                reports.reported() ? "yes" : "no");
    EXPECT_GT(writers.errors(), 0u) << "the group took writes without its last in-sync copy";

    ASSERT_EQ(sys.fault("delay " + std::to_string(c.members) + " 0"), "");
    if (c.back == Return::RESTART) {
        EXPECT_EQ(sys.stop_server(SIGTERM), 0);
    }
    ASSERT_EQ(sys.fault("clear " + std::to_string(source)), "");
    if (c.back != Return::HOT_PLUG) {
        // The cores follow the daemon, as their service manager runs them.
        ASSERT_EQ(sys.restart_cores(), "");
        ASSERT_NO_FATAL_FAILURE(start_server());
    }

    // The lost member is back in its place as it was, and the rebuild onto the hotspare completes.
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    const auto g = group(dg);
    const std::set<uint32_t> now(g.pd_ids().begin(), g.pd_ids().end());
    EXPECT_EQ(now.count(members[source]), 1u) << sys.log();
    EXPECT_EQ(now.count(spare[0]), 1u) << sys.log();

    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd));
}

INSTANTIATE_TEST_SUITE_P(
    Groups, RebuildSourceLossE2E,
    testing::Values(SourceLossCase{"raid1_put_back", qrapi::DGM_RAID1, 2, Return::HOT_PLUG},
                    SourceLossCase{"raid5_put_back", qrapi::DGM_RAID5, 4, Return::HOT_PLUG},
                    SourceLossCase{"raid1_restarted", qrapi::DGM_RAID1, 2, Return::RESTART},
                    SourceLossCase{"raid5_daemon_killed_at_once", qrapi::DGM_RAID5, 4, Return::KILL, 0},
                    SourceLossCase{"raid1_daemon_killed_after_150ms", qrapi::DGM_RAID1, 2, Return::KILL, 150}),
    [](const testing::TestParamInfo<SourceLossCase>& i) { return std::string(i.param.name); });

}  // namespace
