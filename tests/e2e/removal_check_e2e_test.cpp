// The engine's removal check on the whole system: a live drive whose doorbell page reads all ones (as
// some controllers answer doorbell reads) keeps its place and its group's I/O, while a drive of
// another group that really leaves the bus is still failed by the check alone (the daemons run with
// the longest command time-out, and the group is idle).
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace {

using namespace system_e2e;

// The longest command time-out, and no I/O out when the member goes: it can only be failed by
// noticing it is gone. The engine rings the drives' own doorbells (no forwarding through the module,
// which a server CPU would choose), so it reads their doorbell pages and their registers.
class RemovalCheckE2E : public SystemE2E {
protected:
    RemovalCheckE2E() : SystemE2E(5, "pd_timeout_sec = 60\nserver_auto_dblfwd = false\n") {}
};
QORIN_TEST_DISK("RemovalCheckE2E.*", 5 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(RemovalCheckE2E, AnAllOnesDoorbellFailsNoLiveMemberWhileARemovalIsStillSeen) {
    const auto mirror = claim(0, 2);   // drives 0 and 1
    const auto parity = claim(2, 3);   // drives 2 to 4
    const int r1 = create_group(qrapi::DGM_RAID1, mirror, 0);
    const int r5 = create_group(qrapi::DGM_RAID5, parity, 0);
    ASSERT_TRUE(r1 >= 0 && r5 >= 0);
    const int v1 = create_vd(r1, 16 * MiB), v5 = create_vd(r5, 16 * MiB);
    ASSERT_TRUE(v1 >= 0 && v5 >= 0);
    const std::string dev1 = device(r1, v1), dev5 = device(r5, v5);
    ASSERT_FALSE(dev1.empty() || dev5.empty());

    ASSERT_EQ(sys.fault("dbl_ones 1 on"), "");
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev1, 8 * MiB), fio_job(dev5, 8 * MiB)}));

    // Drive 3 leaves the bus while the group is idle.
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_EQ(sys.fault("gone 3"), "");
    EXPECT_TRUE(eventually([&] { return drive(static_cast<int>(parity[1])).state() != qrapi::PDS_ONLINE; }))
        << sys.log();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - removed).count();
    std::cout << "removal of an idle member to its failure, beside an all-ones doorbell: " << took << " s\n";
    RecordProperty("idle_removal_to_failed_ms", static_cast<int>(took * 1000));

    // The engine's scan that found drive 3 gone read drive 1's doorbell page too.
    EXPECT_EQ(drive(static_cast<int>(mirror[1])).state(), qrapi::PDS_ONLINE) << sys.log();
    EXPECT_EQ(group(r1).state(), qrapi::DGS_OPTIMAL);
    EXPECT_TRUE(eventually([&] { return group(r5).state() != qrapi::DGS_OPTIMAL; }));
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev1, 8 * MiB, true), fio_job(dev5, 8 * MiB, true)}));
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(dev1, 8 * MiB)}));
    EXPECT_EQ(drive(static_cast<int>(mirror[1])).state(), qrapi::PDS_ONLINE);
    EXPECT_EQ(group(r1).state(), qrapi::DGS_OPTIMAL);
}

}  // namespace
