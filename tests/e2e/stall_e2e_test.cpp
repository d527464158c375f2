// A member that stops answering on the whole system: two groups on one controller, a member of one
// holds its completions; the other group's verified I/O goes on without an error and without a
// visible pause (its longest write is reported), the held group answers from its other members and
// degrades once the engine's command time-out fails the member, and after the release everything
// reads back. A held member beside a slow one that still answers within the time-out is failed
// alone. Hung members failed by their time-out are stopped, so the pages the block layer keeps for
// them come back; one put back before it hung is failed without an unexpected-command event. A
// member time-out of 0 in the settings is the default: a hung mirror member is failed at it. And
// the orderly stop of qorin_server once the kernel side is gone.
#include "tests/support/system_e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
QORIN_TEST_DISK("StallE2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);

// Writes one block at a time into the last MiB of a file (direct I/O) until stopped and keeps the
// longest wait for one write: how long the file's group stood still.
class PauseProbe {
public:
    explicit PauseProbe(const std::string& path, uint64_t bytes) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this, at = bytes - MiB] {
            void* block = nullptr;
            if (::posix_memalign(&block, 4096, 4096) != 0) return;
            std::memset(block, 0x5a, 4096);
            for (uint64_t n = 0; !stop_.load(); ++n) {
                const auto start = std::chrono::steady_clock::now();
                if (::pwrite(fd_, block, 4096, static_cast<off_t>(at + (n % 256) * 4096)) != 4096) ++failed_;
                longest_ = std::max(longest_, std::chrono::steady_clock::now() - start);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::free(block);
        });
    }
    ~PauseProbe() { finish(); }
    bool ok() const { return fd_ >= 0; }
    // Stops the writes; the longest one.
    std::chrono::milliseconds finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
    }
    int failed() const { return failed_; }

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::duration longest_{};
    int failed_ = 0;
};

TEST_F(StallE2E, AHeldMemberHoldsUpOnlyItsOwnGroupWhichAnswersFromParityAndDegrades) {
    const Group a = raid5(0), b = raid5(3);
    ASSERT_FALSE(a.dev.empty());
    ASSERT_FALSE(b.dev.empty());
    ASSERT_EQ(sys.fault("hold 0 on"), "");
    // Group A: many writes at once, each waiting on the held member until the engine fails it.
    std::vector<std::string> deep = fio_job(a.dev, 8 * MiB);
    for (const char* arg : {"--ioengine=libaio", "--iodepth=128", "--bs=4k", "--rw=randwrite"}) deep.push_back(arg);
    auto writer_a = sys.start_fio(deep);
    // Group B on the same controller: its own writes go on while A waits and while A's member is
    // failed; the probe's longest write is B's longest pause.
    PauseProbe probe(b.dev, 16 * MiB);
    ASSERT_TRUE(probe.ok());
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(b.dev, 8 * MiB)}));
    EXPECT_EQ(group(b.dg).state(), qrapi::DGS_OPTIMAL);

    EXPECT_EQ(exit_status(writer_a->wait_exit(DEADLINE_SECS)), 0) << writer_a->output() << sys.log();
    EXPECT_TRUE(group_reaches(a.dg, qrapi::DGS_DEGRADED)) << sys.log();
    // The held completions come back on the failed member, each one unexpected, and are reported
    // by the next status fetches; two seconds cover them.
    ASSERT_EQ(sys.fault("hold 0 off"), "");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::chrono::milliseconds longest = probe.finish();
    EXPECT_EQ(probe.failed(), 0);
    // The figure is reported; the bound is generous so that a loaded machine does not fail it,
    // while a restart of the other group or one disk write per event does.
    std::printf("[ MEASURE  ] the other group's longest pause: %lld ms\n", static_cast<long long>(longest.count()));
    EXPECT_LT(longest.count(), 1500) << sys.log();

    std::vector<std::string> deep_verify = deep;
    deep_verify.push_back("--verify_only");
    ASSERT_NO_FATAL_FAILURE(run_fio({deep_verify, fio_job(b.dev, 8 * MiB, true)}));
}

// At the production member time-out (30 s): drive 1 answers every command 6 s late, well within it,
// while drive 0 holds its completions and reads of every part of 2 MiB wait. When drive 0's reads time
// out, drive 1 is slow but alive: drive 0 alone is failed, the group degrades and parity serves
// every read from drives 1 and 2.
TEST_F(StallE2E, ASlowMemberIsAliveWhenAHeldOneTimesOut) {
    const Group g = raid5(0);
    ASSERT_FALSE(g.dev.empty());
    constexpr size_t READS = 16, BLOCK = 4096, PART = 2 * MiB / READS;
    const int fd = ::open(g.dev.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mem = nullptr;
    ASSERT_EQ(::posix_memalign(&mem, BLOCK, 2 * MiB), 0);
    auto* pattern = static_cast<uint8_t*>(mem);
    for (size_t i = 0; i < 2 * MiB; ++i) pattern[i] = static_cast<uint8_t>(i * 131 + i / BLOCK);
    ASSERT_EQ(::pwrite(fd, pattern, 2 * MiB, 0), static_cast<ssize_t>(2 * MiB));

    ASSERT_EQ(sys.fault("delay 1 6000"), "");
    ASSERT_EQ(sys.fault("hold 0 on"), "");
    // The first block of each part: 32 blocks apart, the parity rotation puts them on every member.
    std::vector<std::thread> readers;
    std::vector<int> wrong(READS, -1);
    for (size_t k = 0; k < READS; ++k)
        readers.emplace_back([&, k] {
            const size_t at = k * PART;
            void* block = nullptr;
            if (::posix_memalign(&block, BLOCK, BLOCK) != 0) return;
            const bool ok = ::pread(fd, block, BLOCK, static_cast<off_t>(at)) == static_cast<ssize_t>(BLOCK) &&
                            std::memcmp(block, pattern + at, BLOCK) == 0;
            wrong[k] = ok ? 0 : 1;
            std::free(block);
        });
    for (auto& r : readers) r.join();
    for (size_t k = 0; k < READS; ++k) EXPECT_EQ(wrong[k], 0) << "read " << k;
    EXPECT_TRUE(group_reaches(g.dg, qrapi::DGS_DEGRADED)) << sys.log();
    EXPECT_EQ(drive(static_cast<int>(g.pds[0])).state(), qrapi::PDS_FAILED);
    EXPECT_EQ(drive(static_cast<int>(g.pds[1])).state(), qrapi::PDS_ONLINE);
    EXPECT_EQ(drive(static_cast<int>(g.pds[2])).state(), qrapi::PDS_ONLINE);
    ::close(fd);
    std::free(mem);
    ASSERT_EQ(sys.fault("hold 0 off"), "");
    ASSERT_EQ(sys.fault("delay 1 0"), "");
}

// The event of a completion that came for no command the engine waits for.
constexpr uint64_t EV_PD_CMD_UNEXPECTED = 10022;

// Samples the block layer's kept pages while alive: their peak, and how long they stayed kept
// from the first sample that saw some to the first that saw none again.
class KeptPages {
public:
    explicit KeptPages(KmodQueueBlockLayer& block)
        : thread_([this, &block] {
              for (; !stop_.load(); std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
                  const uint32_t kept = block.pages_kept_for_strays();
                  const auto now = std::chrono::steady_clock::now();
                  std::lock_guard<std::mutex> g(lock_);
                  peak_ = std::max(peak_, kept);
                  if (kept != 0 && !since_) since_ = now;
                  if (kept == 0 && since_) {
                      longest_ = std::max(longest_, now - *since_);
                      since_.reset();
                  }
              }
          }) {}
    ~KeptPages() {
        stop_ = true;
        thread_.join();
    }
    uint32_t peak() {
        std::lock_guard<std::mutex> g(lock_);
        return peak_;
    }
    long long longest_ms() {
        std::lock_guard<std::mutex> g(lock_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count();
    }

private:
    std::mutex lock_;
    uint32_t peak_ = 0;
    std::optional<std::chrono::steady_clock::time_point> since_;
    std::chrono::steady_clock::duration longest_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Three hung members in a row, without doorbell forwarding, on a 600-page Kern pool that two groups
// share: each holds the reads it fetched (a stall) until its time-out fails it, the reads are
// answered from parity, and the block layer keeps their pages while the drive may still run them.
// The daemon stops the failed member, so the pages come back within seconds and the groups' shares
// recover each time; a hotspare takes the member's place and everything reads back.
class HungMembersE2E : public SystemE2E {
protected:
    HungMembersE2E() : SystemE2E(8, "server_auto_dblfwd = false\n") {
        sys.machine.config.kern_pgnr = POOL;
        sys.machine.drives_config.drive_bytes = 256 * MiB;
    }
    static constexpr uint32_t POOL = 600;
};
QORIN_TEST_DISK("HungMembersE2E.*", 8 * (256ull << 20));

TEST_F(HungMembersE2E, ThreeHungMembersInARowGiveTheirKeptPagesBackAndTheSharesRecover) {
    const auto members = claim(0, 3), other = claim(3, 2), spares = claim(5, 3);
    ASSERT_EQ(members.size() + other.size() + spares.size(), 8u);
    const int dg = create_group(qrapi::DGM_RAID5, members, 0);
    const int neighbour = create_group(qrapi::DGM_RAID1, other, 0);
    ASSERT_GE(dg, 0);
    ASSERT_GE(neighbour, 0);
    const int vd = create_vd(dg, 64 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    for (uint32_t pd : spares) make_global_hotspare(pd);
    KmodQueueBlockLayer& block = *sys.machine.block;
    const auto shares_whole = [&] { return block.page_share(dg) == POOL / 2 && block.page_share(neighbour) == POOL / 2; };
    ASSERT_TRUE(shares_whole());

    VerifyingLoad load(dev, 64 * MiB, 16);
    uint64_t pass = 1;
    expect_clean("first write", load.write_pass(pass));
    for (size_t victim = 0; victim < 3; ++victim) {
        SCOPED_TRACE("hung member " + std::to_string(victim));
        const std::string d = std::to_string(victim);
        NvmeQueueController& hung = *sys.machine.drives->queues(victim);
        const uint64_t held = hung.paused();
        ASSERT_EQ(sys.fault("stall " + d + " on"), "");
        KeptPages kept(block);
        expect_clean("reads past the time-out", load.read_pass(pass, [&](const std::atomic<uint64_t>&) {
            EXPECT_TRUE(wait_until([&] { return hung.paused() > held; })) << "no read waits in the hung member";
        }));
        EXPECT_TRUE(eventually([&] { return block.pages_kept_for_strays() == 0 && shares_whole(); }))
            << block.pages_kept_for_strays() << " pages still kept; shares " << block.page_share(dg) << ", "
            << block.page_share(neighbour);
        std::printf("[ MEASURE  ] hung member %zu: %u pages kept for %lld ms\n", victim, kept.peak(), kept.longest_ms());
        EXPECT_TRUE(eventually([&] {
            const auto g = group(dg);
            return g.state() == qrapi::DGS_OPTIMAL &&
                   std::find(g.pd_ids().begin(), g.pd_ids().end(), static_cast<int>(members[victim])) == g.pd_ids().end();
        })) << "a hotspare takes its place\n" << sys.log();
        EXPECT_EQ(drive(static_cast<int>(members[victim])).state(), qrapi::PDS_UNCONFIGURED_BAD) << "failed, then left";
        ASSERT_EQ(sys.fault("stall " + d + " off"), "");
        ++pass;
        expect_clean("writes after the rebuild", load.write_pass(pass));
        expect_clean("reads after the rebuild", load.read_pass(pass));
        if (HasFailure()) break;
    }
}

// A member removed and put back, rebuilt, then hung and failed by its time-out, with doorbell
// forwarding: taking it offline creates its queues again under the running engine, which may by
// then expect phase 0 on them after the rebuild's wraps, the phase of a zeroed entry. No completion
// came from it, and no unexpected-command event is logged.
class ReturnedMemberE2E : public SystemE2E {
protected:
    ReturnedMemberE2E() : SystemE2E(3, "all_auto_dblfwd = true\n") { sys.machine.drives_config.drive_bytes = 256 * MiB; }
};
QORIN_TEST_DISK("ReturnedMemberE2E.*", 3 * (256ull << 20));

TEST_F(ReturnedMemberE2E, AMemberPutBackAndThenFailedByAStallLogsNoUnexpectedCommand) {
    const auto members = claim(0, 3);
    ASSERT_EQ(members.size(), 3u);
    const int dg = create_group(qrapi::DGM_RAID5, members, 0);
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 64 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    VerifyingLoad load(dev, 64 * MiB, 16);
    expect_clean("first write", load.write_pass(1));

    const int victim = static_cast<int>(members[1]);
    ASSERT_EQ(sys.fault("gone 1"), "");
    ASSERT_TRUE(eventually([&] { return drive(victim).state() == qrapi::PDS_MISSING; })) << sys.log();
    ASSERT_EQ(sys.fault("clear 1"), "");
    ASSERT_TRUE(eventually([&] { return drive(victim).state() == qrapi::PDS_ONLINE; })) << sys.log();
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    expect_clean("writes once back", load.write_pass(2));

    NvmeQueueController& hung = *sys.machine.drives->queues(1);
    const uint64_t held = hung.paused();
    ASSERT_EQ(sys.fault("stall 1 on"), "");
    expect_clean("reads past the time-out", load.read_pass(2, [&](const std::atomic<uint64_t>&) {
        EXPECT_TRUE(wait_until([&] { return hung.paused() > held; })) << "no read waits in the hung member";
    }));
    EXPECT_TRUE(eventually([&] { return drive(victim).state() == qrapi::PDS_FAILED; })) << sys.log();
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_DEGRADED)) << sys.log();
    ASSERT_EQ(sys.fault("stall 1 off"), "");
    // Passes on the degraded group: the core's events of the failure are fetched meanwhile.
    expect_clean("writes degraded", load.write_pass(3));
    expect_clean("reads degraded", load.read_pass(3));
    EXPECT_EQ(events()[EV_PD_CMD_UNEXPECTED], 0) << sys.log();
}

// A settings file whose pd_timeout_sec is 0: the management daemon warns and the core takes the
// default, so a mirror member that hangs is failed at it and the writes and reads that waited on it
// complete from the other member, well before the host's request time-out (90 s) would fail them.
class ZeroTimeOutE2E : public SystemE2E {
protected:
    ZeroTimeOutE2E() : SystemE2E(2, "pd_timeout_sec = 0\n") {}
};
QORIN_TEST_DISK("ZeroTimeOutE2E.*", 2 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(ZeroTimeOutE2E, AStalledMirrorMemberIsFailedAtTheDefaultTimeOutAndTheMirrorServes) {
    const auto members = claim(0, 2);
    const int dg = members.size() == 2 ? create_group(qrapi::DGM_RAID1, members, 0) : -1;
    const int vd = dg >= 0 ? create_vd(dg, 16 * MiB) : -1;
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    EXPECT_NE(sys.log().find("Controller0: invalid pd_timeout_sec 0, using 30"), std::string::npos) << sys.log();
    const std::string core_log = read_text_file(sys.machine.root + "/var/log/qorin/qorin_core0.log");
    EXPECT_NE(core_log.find("Controller0: pd_timeout_sec 0 cannot be used, using 30"), std::string::npos) << core_log;
    VerifyingLoad load(dev, 16 * MiB, 8);
    expect_clean("first write", load.write_pass(1));

    const int victim = static_cast<int>(members[0]);
    NvmeQueueController& hung = *sys.machine.drives->queues(0);
    const uint64_t held = hung.paused();
    ASSERT_EQ(sys.fault("stall 0 on"), "");
    const auto stalled = std::chrono::steady_clock::now();
    expect_clean("writes past the time-out", load.write_pass(2, [&](const std::atomic<uint64_t>&) {
        EXPECT_TRUE(wait_until([&] { return hung.paused() > held; })) << "no write waits in the hung member";
    }));
    std::printf("[ MEASURE  ] the writes past the stall ended after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
    EXPECT_TRUE(eventually([&] { return drive(victim).state() == qrapi::PDS_FAILED; })) << sys.log();
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_DEGRADED)) << sys.log();
    expect_clean("reads from the mirror", load.read_pass(2));
    ASSERT_EQ(sys.fault("stall 0 off"), "");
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
