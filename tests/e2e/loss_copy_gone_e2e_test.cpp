// A member's loss held by one drive's configuration copy alone (every group member's copy refused
// by the module, the drives in service), that drive then pulled as the refusal ends: the group goes offline
// for the copy that went and comes back within one commit of the daemon. It serves again at once, as
// after a return in a later commit: its writes in flight answered, a read and a write of its VD
// complete, and the member put back is rebuilt to OPTIMAL. The RAID 1 group on the same controller
// keeps serving throughout, and every acknowledged block of both reads back.
#include "tests/support/system_e2e_fixture.h"

#include "server/config/metadata_layout.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "sim/kmod/kmod_driver.h"
#include "sim/kmod/kmod_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace system_e2e;

constexpr uint64_t EV_DG_OFFLINE = 20001;

struct CopyGoneCase {
    const char* name;
    bool refusal_ends_before;  // the refusal ends 1 s before the pull, else at the pull
};

void PrintTo(const CopyGoneCase& c, std::ostream* out) { *out << c.name; }

class LossCopyGoneE2E : public SystemE2E, public testing::WithParamInterface<CopyGoneCase> {
protected:
    LossCopyGoneE2E() : SystemE2E(7) { sys.machine.drives_config.drive_bytes = 256ull << 20; }

    // The module refuses (-ENOMEM) every write into the configuration copies of drives `refused`
    // (emulated drive indices) until lifted; their other I/O goes through.
    void refuse_copies(const std::set<int>& refused, uint64_t meta_start) {
        sys.machine.sim->requests().refuse_internal_io([this, refused, meta_start](const qorin_internal_req& req) {
            if (req.type != QORIN_IIO_WRITE || req.offset < meta_start + QORIN_META_CONFIG_HDR_OFFSET ||
                req.offset >= meta_start + QORIN_META_CONFIG_RANGE_SIZE)
                return 0;
            return refused.count(sys.machine.drives->index_of_instance(req.instance)) != 0 ? -ENOMEM : 0;
        });
    }
    void lift_refusal() { sys.machine.sim->requests().refuse_internal_io({}); }
};
QORIN_TEST_DISK("*/LossCopyGoneE2E.*", 7 * (256ull << 20));

// How long one 4-KiB direct read or write at block 0 of `dev` takes; negative when it failed.
double direct_io_ms(const std::string& dev, bool write) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(dev.c_str(), (write ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    void* mem = nullptr;
    if (fd < 0 || ::posix_memalign(&mem, 4096, 4096) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    bool ok = true;
    if (write) {
        // What block 0 holds goes back there: the stamped writers (stopped) still find theirs.
        ok = ::pread(fd, mem, 4096, 0) == 4096 && ::pwrite(fd, mem, 4096, 0) == 4096;
    } else {
        ok = ::pread(fd, mem, 4096, 0) == 4096;
    }
    std::free(mem);
    ::close(fd);
    return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() : -1;
}

TEST_P(LossCopyGoneE2E, TheGroupServesAgainAndItsControllersOtherGroupNeverStops) {
    const CopyGoneCase& c = GetParam();
    const auto members = claim(0, 4);
    const auto holder = claim(4, 1);
    const auto pair = claim(5, 2);
    ASSERT_EQ(members.size(), 4u);
    ASSERT_EQ(holder.size(), 1u);
    const int dg = create_group(qrapi::DGM_RAID5, members, 0);
    const int mirror = create_group(qrapi::DGM_RAID1, pair, 0);
    ASSERT_GE(dg, 0);
    ASSERT_GE(mirror, 0);
    const int vd = create_vd(dg, 16 * MiB);
    const int mirror_vd = create_vd(mirror, 16 * MiB);
    ASSERT_GE(vd, 0);
    ASSERT_GE(mirror_vd, 0);
    const std::string dev = device(dg, vd), mirror_dev = device(mirror, mirror_vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_FALSE(mirror_dev.empty());
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    ASSERT_TRUE(group_reaches(mirror, qrapi::DGS_OPTIMAL)) << sys.log();

    StampedWriters writers(dev), mirror_writers(mirror_dev);
    ASSERT_TRUE(eventually([&] { return writers.acks() >= 200 && mirror_writers.acks() >= 200; }));
    const int offline_events = events()[EV_DG_OFFLINE];

    // Member 1 lost while the members of both groups refuse their copies: drive 4's copy alone takes
    // the loss.
    refuse_copies({0, 1, 2, 3, 5, 6}, drive(static_cast<int>(members[0])).sector_num() * 512);
    ASSERT_EQ(sys.fault("gone 1"), "");
    ASSERT_TRUE(eventually([&] { return group(dg).state() == qrapi::DGS_DEGRADED; })) << sys.log();
    uint64_t before = writers.acks();
    ASSERT_TRUE(eventually([&] { return writers.acks() >= before + 50; })) << "writes without member 1";
    std::this_thread::sleep_for(std::chrono::seconds(c.refusal_ends_before ? 4 : 5));
    if (c.refusal_ends_before) {
        lift_refusal();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    lift_refusal();
    ASSERT_EQ(sys.fault("gone 4"), "");
    ASSERT_TRUE(sys.log_shows("the group comes back")) << sys.log();
    ASSERT_TRUE(eventually([&] { return SERVING.count(group(dg).state()) != 0; })) << sys.log();
    before = writers.acks();
    EXPECT_TRUE(eventually([&] { return writers.acks() >= before + 50; })) << "writes after its return\n" << sys.log();
    // A single read and write of the VD, beside the writers, answered (not left to the block
    // layer's time-out).
    auto read = std::async(std::launch::async, [&] { return direct_io_ms(dev, false); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready) << sys.log();
    const double read_ms = read.get();
    EXPECT_GE(read_ms, 0.0);
    writers.stop();
    const double write_ms = direct_io_ms(dev, true);
    EXPECT_GE(write_ms, 0.0);
    std::printf("[ measured ] after its return a 4-KiB read took %.1f ms and a write %.1f ms\n", read_ms, write_ms);

    // The member put back is rebuilt; the other group never stopped.
    ASSERT_EQ(sys.fault("clear 1"), "");
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    mirror_writers.stop();
    EXPECT_EQ(group(mirror).state(), qrapi::DGS_OPTIMAL);
    EXPECT_EQ(events()[EV_DG_OFFLINE], offline_events + 1) << "only DG" << dg << " went offline, once";
    EXPECT_EQ(mirror_writers.errors(), 0u);
    std::printf("[ measured ] the RAID 1 group's longest stretch without an acknowledged write: %.0f ms\n",
                mirror_writers.longest_gap_ms());
    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd));
    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(mirror_writers, mirror, mirror_vd));
}

INSTANTIATE_TEST_SUITE_P(Order, LossCopyGoneE2E,
                         testing::Values(CopyGoneCase{"refusal_ends_at_the_pull", false},
                                         CopyGoneCase{"refusal_ends_1s_before_the_pull", true}),
                         [](const testing::TestParamInfo<CopyGoneCase>& i) { return std::string(i.param.name); });

}  // namespace
