// Hot plug on the simulated machine as on a host: the kernel-module stand-in announces the drives it
// removes and brings back through the machine's device-event channel, and qorin_server acts on the
// events (no I/O runs when the drive goes, so only the event tells the daemon).
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace system_e2e;

class HotplugE2E : public SystemE2E {};

TEST_F(HotplugE2E, MemberRemovedAndPutBackArrivesAgainTakesItsPlaceAndTheDataVerifies) {
    const auto members = claim(0, 3);
    ASSERT_EQ(members.size(), 3u);
    const int dg = create_group(qrapi::DGM_RAID5, members);
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 64 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 32 * MiB)}));

    const int victim = static_cast<int>(members[1]);
    ASSERT_EQ(sys.fault("gone 1"), "");
    EXPECT_TRUE(eventually([&] { return drive(victim).state() == qrapi::PDS_MISSING; })) << sys.log();
    EXPECT_TRUE(sys.log_shows("(Inst:-1): hot-removed", DEADLINE_SECS)) << sys.log();
    EXPECT_TRUE(eventually([&] { return group(dg).state() == qrapi::DGS_DEGRADED; })) << sys.log();
    // Written while the member is away: only a rebuild puts this on it.
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 48 * MiB)}));

    ASSERT_EQ(sys.fault("clear 1"), "");
    // Only the device events bring a missing drive back.
    EXPECT_TRUE(sys.log_shows(") hot_plugged: devpath /dev/qpd", DEADLINE_SECS)) << sys.log();
    EXPECT_TRUE(eventually([&] { return drive(victim).state() != qrapi::PDS_MISSING; })) << sys.log();
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    EXPECT_EQ(drive(victim).state(), qrapi::PDS_ONLINE);
    const auto g = group(dg);
    EXPECT_EQ(std::vector<int>(g.pd_ids().begin(), g.pd_ids().end()),
              (std::vector<int>{static_cast<int>(members[0]), victim, static_cast<int>(members[2])}));

    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev, 48 * MiB, true)}));
}

}  // namespace
