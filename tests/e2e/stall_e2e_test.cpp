// A member that stops answering on the whole system: two groups on one controller, a member of one
// holds its completions; the other group's verified I/O goes on without an error and without a
// visible pause (its longest write is reported), the held group answers from its other members and
// degrades once the engine's command time-out fails the member, and after the release everything
// reads back. A held member beside a slow one that still answers within the time-out is failed
// alone. And the orderly stop of qorin_server once the kernel side is gone.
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
