// Hot plug on the simulated machine as on a host: the kernel-module stand-in announces the drives it
// removes and brings back through the machine's device-event channel, and qorin_server acts on the
// events (no I/O runs when the drive goes, so only the event tells the daemon). A member removed
// with reads in flight and put back under the next pass of I/O costs no byte.
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <string>
#include <vector>

namespace {

using namespace system_e2e;

class HotplugE2E : public SystemE2E {
protected:
    explicit HotplugE2E(int drives = 8) : SystemE2E(drives) {}
};
QORIN_TEST_DISK("HotplugE2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(HotplugE2E, MemberRemovedAndPutBackArrivesAgainTakesItsPlaceAndTheDataVerifies) {
    const auto members = claim(0, 3);
    ASSERT_EQ(members.size(), 3u);
    int dg = -1;
    const std::string dev = optimal_vd(qrapi::DGM_RAID5, members, 64 * MiB, &dg);
    ASSERT_FALSE(dev.empty());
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

struct ReturnCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
};

class ReturnUnderIoE2E : public HotplugE2E, public testing::WithParamInterface<ReturnCase> {
protected:
    ReturnUnderIoE2E() : HotplugE2E(4) { sys.machine.drives_config.drive_bytes = 256ull << 20; }

    // Rows of member blocks that hold the load's data, straight from the members' files: their XOR
    // is zero on a parity group, their copies are equal on a mirror. How many are not; the first in
    // `where`.
    uint64_t inconsistent_rows(size_t members, bool parity, std::string* where) {
        constexpr uint64_t BLOCK = 4096, CHUNK = 256;
        std::vector<std::vector<uint8_t>> m(members, std::vector<uint8_t>(CHUNK * BLOCK));
        DriveStorage& first = sys.machine.drives->drive(0).storage();
        const unsigned shift = first.lba_shift();
        const uint64_t blocks = (first.blocks() << shift) / BLOCK;
        uint64_t bad = 0;
        for (uint64_t at = 0; at < blocks; at += CHUNK) {
            const uint64_t n = std::min(CHUNK, blocks - at);
            for (size_t i = 0; i < members; ++i) {
                const iovec io{m[i].data(), n * BLOCK};
                if (sys.machine.drives->drive(i).storage().read(at * BLOCK >> shift, n * BLOCK >> shift, &io, 1) != 0) {
                    *where = "member " + std::to_string(i) + " unreadable at block " + std::to_string(at);
                    return ++bad;
                }
            }
            for (uint64_t k = 0; k < n; ++k) {
                bool data = false;
                for (size_t i = 0; i < members; ++i) data = data || VerifyingLoad::stamped(&m[i][k * BLOCK]);
                if (!data) continue;
                bool ok = true;
                for (size_t w = 0; w < BLOCK / 8 && ok; ++w) {
                    uint64_t x = 0, first_word = 0;
                    for (size_t i = 0; i < members; ++i) {
                        uint64_t v;
                        std::memcpy(&v, &m[i][k * BLOCK + w * 8], 8);
                        if (i == 0) first_word = v;
                        x ^= v;
                        if (!parity && v != first_word) ok = false;
                    }
                    if (parity && x != 0) ok = false;
                }
                if (!ok && bad++ == 0) *where = "member block " + std::to_string(at + k);
            }
        }
        return bad;
    }
};
QORIN_TEST_DISK("*/ReturnUnderIoE2E.*", 4 * (256ull << 20));

// Per round: the victim holds the reads it fetched (a stall) and is removed with them in flight;
// it is put back while the next pass's writes wait in a member that stays, rebuilt, and everything
// read and the members' rows are checked. No piece read may be another's, before, during or after
// the return.
TEST_P(ReturnUnderIoE2E, AMemberRemovedWithReadsInFlightAndPutBackUnderTheNextPassLeavesNoWrongByte) {
    const ReturnCase& c = GetParam();
    const auto members = claim(0, c.members);
    ASSERT_EQ(members.size(), c.members);
    int dg = -1;
    const std::string dev = optimal_vd(c.mode, members, 64 * MiB, &dg);
    ASSERT_FALSE(dev.empty());

    VerifyingLoad load(dev, 64 * MiB, 16);
    const int victim = static_cast<int>(members[1]);
    NvmeQueueController& victim_queues = *sys.machine.drives->queues(1);
    NvmeQueueController& survivor_queues = *sys.machine.drives->queues(0);
    uint64_t pass = 1;
    expect_clean("first write", load.write_pass(pass));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(sys.fault("stall 1 on"), "");
        const uint64_t held = victim_queues.paused();
        expect_clean("reads at the removal", load.read_pass(pass, [&](const std::atomic<uint64_t>&) {
            // Every reader ends up waiting on the victim: wait until most do, then remove it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (victim_queues.paused() < held + 12 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GT(victim_queues.paused(), held) << "no read was in flight on the victim";
            EXPECT_EQ(sys.fault("gone 1"), "");
        }));
        ASSERT_TRUE(eventually([&] { return drive(victim).state() == qrapi::PDS_MISSING; })) << sys.log();

        ++pass;
        expect_clean("writes at the return", load.write_pass(pass, [&](const std::atomic<uint64_t>& done) {
            while (done.load() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The write in flight (the file takes one at a time) waits in a member that stays while
            // the victim comes back, so anything the returning drive still ran would meet its
            // pages before the data left.
            const uint64_t waiting = survivor_queues.paused();
            EXPECT_EQ(sys.fault("stall 0 on"), "");
            EXPECT_TRUE(wait_until([&] { return survivor_queues.paused() > waiting; }));
            EXPECT_EQ(sys.fault("clear 1"), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for such a drive to run
            EXPECT_EQ(sys.fault("stall 0 off"), "");
        }));
        expect_clean("reads after the return", load.read_pass(pass));
        ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
        expect_clean("reads once optimal", load.read_pass(pass));
        std::string where;
        EXPECT_EQ(inconsistent_rows(c.members, c.mode == qrapi::DGM_RAID5, &where), 0u) << where;
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReturnUnderIoE2E,
                         testing::Values(ReturnCase{"raid5", qrapi::DGM_RAID5, 3}, ReturnCase{"raid1", qrapi::DGM_RAID1, 2}),
                         [](const testing::TestParamInfo<ReturnCase>& i) { return std::string(i.param.name); });

}  // namespace
