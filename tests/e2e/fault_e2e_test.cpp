// Losing a drive, a core daemon or the kernel-module stand-in on the whole system: a surprise-removed
// member is failed by the engine's gone-device detection (the daemons run with no command time-out,
// so nothing else could fail it while I/O waits), only its own group degrades and a hotspare rebuilds
// it; a core daemon killed during writes never leaves a writer hanging, and the machine comes back
// with the data it acknowledged, as it does after its stand-in was killed; the stand-in killed alone
// under load costs no drive, and a path held whole under writes is reported gone within one and a
// half member time-outs and loses no acknowledged write.
#include "tests/support/system_e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using namespace system_e2e;

struct Group {
    Group(qrapi::DriveGroupMode m, std::vector<size_t> d) : mode(m), drives(std::move(d)) {}
    qrapi::DriveGroupMode mode;
    std::vector<size_t> drives;  // emulated drive indexes
    std::vector<uint32_t> pds;   // their PD ids
    int dg = -1;
    int vd = -1;
    std::string dev;
};

// The scenarios' groups: each made of its drives with one VD.
class GroupsE2E : public SystemE2E {
protected:
    explicit GroupsE2E(int drives) : SystemE2E(drives) {}

    // Claims the drives of `g` and creates it on controller `ctlr` (-1: the daemon chooses) with a VD
    // of `vd_bytes`, up and serving.
    void make(Group& g, uint64_t vd_bytes, int ctlr = -1) {
        g.pds = claim(g.drives.front(), g.drives.size());
        g.dg = create_group(g.mode, g.pds, ctlr);
        ASSERT_GE(g.dg, 0);
        g.vd = create_vd(g.dg, vd_bytes);
        ASSERT_GE(g.vd, 0);
        g.dev = device(g.dg, g.vd);
        ASSERT_FALSE(g.dev.empty());
    }
};

class FaultE2E : public GroupsE2E {
protected:
    FaultE2E() : GroupsE2E(12) {}

    void SetUp() override {
        const std::string why = sys.start_machine();
        if (why == "no FUSE") GTEST_SKIP() << "no FUSE on this host (/dev/fuse): no block files for VDs";
        ASSERT_EQ(why, "");
        // The longest command time-out: a removed member is failed by noticing it is gone, long before.
        std::filesystem::create_directories(sys.machine.root + "/etc/qorin");
        std::ofstream(sys.machine.root + "/etc/qorin/qorinserver.conf") << "[global]\npd_timeout_sec = 60\n";
        ASSERT_NO_FATAL_FAILURE(start_server());
    }

    // Claims every drive of `groups`, creates them on controller 0 with a VD of 16 MiB each.
    void create(std::vector<Group>& groups) {
        for (Group& g : groups) ASSERT_NO_FATAL_FAILURE(make(g, 16 * MiB, 0));
    }
    void verify_all(const std::vector<Group>& groups, uint64_t bytes) {
        std::vector<std::vector<std::string>> jobs;
        for (const Group& g : groups) jobs.push_back(fio_job(g.dev, bytes, true));
        ASSERT_NO_FATAL_FAILURE(run_fio(jobs));
    }
    // Waits until none of `pds` is ONLINE; the seconds it took.
    double seconds_until_failed(const std::vector<int>& pds, std::chrono::steady_clock::time_point since) {
        EXPECT_TRUE(eventually([&] {
            for (int id : pds)
                if (drive(id).state() == qrapi::PDS_ONLINE) return false;
            return true;
        })) << sys.log();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }
};
QORIN_TEST_DISK("FaultE2E.*", 12 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(FaultE2E, AnIdleMemberRemovedDegradesOnlyItsGroupAndAHotspareRebuildsIt) {
    std::vector<Group> groups{{qrapi::DGM_RAID0, {0, 1}},
                              {qrapi::DGM_RAID1, {2, 3}},
                              {qrapi::DGM_RAID5, {4, 5, 6}},
                              {qrapi::DGM_RAID6, {7, 8, 9, 10}}};
    ASSERT_NO_FATAL_FAILURE(create(groups));
    const auto spare = claim(11, 1);
    make_global_hotspare(spare[0]);
    std::vector<std::vector<std::string>> writes;
    for (const Group& g : groups) writes.push_back(fio_job(g.dev, 8 * MiB));
    ASSERT_NO_FATAL_FAILURE(run_fio(writes));
    for (const Group& g : groups) ASSERT_TRUE(group_reaches(g.dg, qrapi::DGS_OPTIMAL)) << "DG" << g.dg;

    // No I/O runs when the member goes.
    const int victim = static_cast<int>(groups[2].pds[1]);  // drive 5
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_EQ(sys.fault("gone 5"), "");
    const double took = seconds_until_failed({victim}, removed);
    std::cout << "removal of an idle member to its failure: " << took << " s\n";
    RecordProperty("idle_removal_to_failed_ms", static_cast<int>(took * 1000));

    const Group& r5 = groups[2];
    EXPECT_TRUE(eventually([&] { return group(r5.dg).state() != qrapi::DGS_OPTIMAL; }));
    for (const Group& g : groups) {
        if (g.dg == r5.dg) continue;
        EXPECT_EQ(group(g.dg).state(), qrapi::DGS_OPTIMAL) << "DG" << g.dg << "\n" << sys.log();
    }

    // The hotspare takes the member's place; every group serves its data throughout.
    EXPECT_TRUE(eventually([&] {
        const auto g = group(r5.dg);
        return g.state() == qrapi::DGS_OPTIMAL &&
               std::find(g.pd_ids().begin(), g.pd_ids().end(), static_cast<int>(spare[0])) != g.pd_ids().end();
    })) << sys.log();
    for (const Group& g : groups) EXPECT_EQ(group(g.dg).state(), qrapi::DGS_OPTIMAL) << "DG" << g.dg;
    ASSERT_NO_FATAL_FAILURE(verify_all(groups, 8 * MiB));
}

TEST_F(FaultE2E, MembersRemovedDuringVerifyingWritesAreFailedWithoutAVerificationError) {
    std::vector<Group> groups{
        {qrapi::DGM_RAID1, {0, 1}}, {qrapi::DGM_RAID5, {2, 3, 4}}, {qrapi::DGM_RAID6, {5, 6, 7, 8}}};
    ASSERT_NO_FATAL_FAILURE(create(groups));
    const std::vector<size_t> victims{1, 3, 6};  // the second member of each
    std::vector<int> victim_pds;
    for (const Group& g : groups) victim_pds.push_back(static_cast<int>(g.pds[1]));

    // A surviving member of each group holds its writes, from before the writers start until the
    // victims are gone, so every writer is mid-way when its member goes.
    for (const Group& g : groups) sys.machine.drives->drive(g.drives[0]).faults().pause_io({0x01, 0, ~0ull});
    std::vector<std::unique_ptr<CoreProcess>> writers;
    for (const Group& g : groups) writers.push_back(sys.start_fio(fio_job(g.dev, 16 * MiB)));
    ASSERT_TRUE(eventually([&] {
        for (const Group& g : groups)
            if (sys.machine.drives->queues(g.drives[0])->paused() == 0) return false;
        return true;
    })) << "a write of every group waits at its paused member";
    for (const auto& w : writers) ASSERT_TRUE(running(*w)) << w->output();
    const auto removed = std::chrono::steady_clock::now();
    for (size_t v : victims) ASSERT_EQ(sys.fault("gone " + std::to_string(v)), "");
    for (const Group& g : groups) {
        sys.machine.drives->drive(g.drives[0]).faults().resume_io();
        if (auto* q = sys.machine.drives->queues(g.drives[0])) q->poke();
    }
    const double took = seconds_until_failed(victim_pds, removed);
    std::cout << "removal during writes to the failure of every victim: " << took << " s\n";
    RecordProperty("busy_removal_to_failed_ms", static_cast<int>(took * 1000));
    for (auto& w : writers) EXPECT_EQ(exit_status(w->wait_exit(DEADLINE_SECS)), 0) << w->output();
    for (const Group& g : groups) EXPECT_NE(group(g.dg).state(), qrapi::DGS_OPTIMAL) << "DG" << g.dg;
    ASSERT_NO_FATAL_FAILURE(verify_all(groups, 16 * MiB));
}

// Core daemon 0 killed under deep 1-MiB writes on its RAID 5 VD: controller 1 takes the group
// over, the block layer posts again what it took back, and the writer goes on without an error.
// Its longest wait for a write (the failover) is reported.
TEST_F(FaultE2E, DeepLargeWritesGoOnThroughAControllerFailover) {
    // 64 writes: the depth is reached.
    const int dg = create_group(qrapi::DGM_RAID5, claim(0, 3), 0);
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 64 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    NvmeQueueController* member = sys.machine.drives->queues(0);
    ASSERT_NE(member, nullptr);
    const uint64_t executed = member->executed();
    auto writer = sys.start_fio({"--name=failover", "--filename=" + dev, "--rw=write", "--bs=1m",
                                 "--iodepth=32", "--ioengine=libaio", "--direct=1", "--size=64M",
                                 "--verify=crc32c", "--do_verify=1", "--verify_fatal=1", "--output-format=json"});
    ASSERT_TRUE(eventually([&] { return member->executed() > executed; })) << "no write reached the group";
    sys.signal_core(0, SIGKILL);
    EXPECT_EQ(exit_status(writer->wait_exit(DEADLINE_SECS)), 0) << writer->output() << sys.log();
    EXPECT_TRUE(sys.log_shows("DG" + std::to_string(dg) + ": Migrate DG from CX0 to CX1", 1)) << sys.log();
    const Measure m = measure(writer->output());
    std::cout << "1-MiB writes at depth 32 through the failover: " << m.mib_s << " MiB/s, longest wait "
              << m.max_ms << " ms\n";
    RecordProperty("failover_longest_wait_ms", static_cast<int>(m.max_ms));
}

// 64-KiB direct writes of a known pattern from the start of a block file, until `bytes` or the
// first error; what was acknowledged can be read back after.
class PatternWriter {
public:
    static constexpr size_t CHUNK = 64 * 1024;

    PatternWriter(std::string path, uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {
        thread_ = std::thread([this] { run(); });
    }
    ~PatternWriter() {
        if (thread_.joinable()) thread_.detach();  // only when it hangs, which the test reports
    }
    // True when it ended within `seconds`.
    bool wait(int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done_.load()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        thread_.join();
        return true;
    }
    uint64_t acknowledged() const { return acked_.load(); }
    int error() const { return error_; }
    std::chrono::steady_clock::time_point error_time() const { return error_at_; }

    static void fill(uint8_t* buf, uint64_t chunk) {
        for (size_t i = 0; i < CHUNK; i += 8) {
            const uint64_t v = (chunk << 32 | i) * 0x9E3779B97F4A7C15ull;
            std::memcpy(buf + i, &v, 8);
        }
    }

private:
    void run() {
        void* mem = nullptr;
        if (::posix_memalign(&mem, 4096, CHUNK) != 0) {
            error_ = ENOMEM;
            done_ = true;
            return;
        }
        std::unique_ptr<void, decltype(&std::free)> buf(mem, &std::free);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
        if (fd < 0) error_ = errno;
        for (uint64_t c = 0; fd >= 0 && c * CHUNK < bytes_; ++c) {
            fill(static_cast<uint8_t*>(mem), c);
            if (::pwrite(fd, mem, CHUNK, static_cast<off_t>(c * CHUNK)) != static_cast<ssize_t>(CHUNK)) {
                error_at_ = std::chrono::steady_clock::now();
                error_ = errno != 0 ? errno : EIO;
                break;
            }
            acked_ = (c + 1) * CHUNK;
        }
        if (fd >= 0) ::close(fd);
        done_ = true;
    }

    const std::string path_;
    const uint64_t bytes_;
    std::atomic<uint64_t> acked_{0};
    std::atomic<bool> done_{false};
    int error_ = 0;
    std::chrono::steady_clock::time_point error_at_;
    std::thread thread_;
};

// Reads back the first `acked` bytes of `dev` that a PatternWriter wrote: the chunks that differ
// (-1 when the device cannot be read).
int64_t chunks_not_read_back(const std::string& dev, uint64_t acked) {
    const int fd = ::open(dev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    void* mem = nullptr;
    if (fd < 0 || ::posix_memalign(&mem, 4096, 2 * PatternWriter::CHUNK) != 0) return -1;
    auto* got = static_cast<uint8_t*>(mem);
    uint8_t* want = got + PatternWriter::CHUNK;
    int64_t bad = 0;
    for (uint64_t c = 0; c * PatternWriter::CHUNK < acked; ++c) {
        if (::pread(fd, got, PatternWriter::CHUNK, static_cast<off_t>(c * PatternWriter::CHUNK)) !=
            static_cast<ssize_t>(PatternWriter::CHUNK)) {
            bad = -1;
            break;
        }
        PatternWriter::fill(want, c);
        bad += std::memcmp(got, want, PatternWriter::CHUNK) != 0;
    }
    ::close(fd);
    std::free(mem);
    return bad;
}

// The core daemons killed: 0 (the group's own; the other controller may take the group over), or
// both (no controller is left, so the writer must see errors).
class CoreKillE2E : public FaultE2E, public testing::WithParamInterface<std::vector<int>> {};

TEST_P(CoreKillE2E, ACoreKilledDuringWritesNeverHangsTheWriterAndTheMachineComesBack) {
    const std::vector<int>& killed_cores = GetParam();
    std::vector<Group> groups{{qrapi::DGM_RAID5, {0, 1, 2}}};
    ASSERT_NO_FATAL_FAILURE(create(groups));
    Group& g = groups[0];

    PatternWriter writer(g.dev, 16 * MiB);
    ASSERT_TRUE(eventually([&] { return writer.acknowledged() >= 2 * MiB; }));
    const auto killed = std::chrono::steady_clock::now();
    for (int id : killed_cores) sys.signal_core(id, SIGKILL);
    ASSERT_TRUE(writer.wait(DEADLINE_SECS)) << "the writer hangs\n" << sys.log();
    if (killed_cores.size() == 2) {
        EXPECT_NE(writer.error(), 0) << "no controller is left to serve the writes";
    }
    if (writer.error() != 0) {
        const double took = std::chrono::duration<double>(writer.error_time() - killed).count();
        std::cout << "kill -9 of the core to the writer's first error (" << std::strerror(writer.error())
                  << "): " << took << " s\n";
        RecordProperty("core_kill_to_first_error_ms", static_cast<int>(took * 1000));
    } else {
        std::cout << "the writer completed after the core's kill -9\n";
    }
    const uint64_t acked = writer.acknowledged();

    // Everything stops in order; started again, the group serves what was acknowledged.
    EXPECT_EQ(sys.stop_server(SIGTERM), 0) << sys.log();
    ASSERT_EQ(sys.restart_cores(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    g.dev = device(g.dg, g.vd);
    ASSERT_FALSE(g.dev.empty());
    EXPECT_EQ(chunks_not_read_back(g.dev, acked), 0) << "of " << acked / PatternWriter::CHUNK << " acknowledged chunks";
}

// The whole path to the drives held at once (every member holds its completions, as a lost link
// or a stuck kernel side leaves them) under a writer of one 64-KiB write at a time, so most members
// are idle when the answers stop. At the production member time-out (30 s) the members are
// reported gone within one and a half time-outs, none failed, the writer gets an error rather than
// hanging, and after the drives answer again and the daemons restart, every acknowledged write
// reads back. The one test here that waits out a real time-out.
class LostPathE2E : public GroupsE2E {
protected:
    LostPathE2E() : GroupsE2E(3) {}
};
QORIN_TEST_DISK("LostPathE2E.*", 3 * SERVER_MACHINE_DRIVE_BYTES);
QORIN_TEST_DISK("*/CoreKillE2E.*", 12 * SERVER_MACHINE_DRIVE_BYTES);

TEST_F(LostPathE2E, AHeldPathUnderWritesIsReportedGoneWithinOneAndAHalfTimeOutsAndLosesNothing) {
    Group g{qrapi::DGM_RAID5, {0, 1, 2}};
    ASSERT_NO_FATAL_FAILURE(make(g, 64 * MiB, 0));
    PatternWriter writer(g.dev, 64 * MiB);
    ASSERT_TRUE(eventually([&] { return writer.acknowledged() >= 4 * MiB; }));
    for (size_t d : g.drives) ASSERT_EQ(sys.fault("hold " + std::to_string(d) + " on"), "");
    const auto held = std::chrono::steady_clock::now();
    const bool gone = eventually([&] {
        for (uint32_t id : g.pds)
            if (drive(static_cast<int>(id)).state() != qrapi::PDS_MISSING) return false;
        return true;
    });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - held).count();
    ASSERT_TRUE(gone) << sys.log();
    std::printf("[ MEASURE  ] the held path reported gone after %.1f s\n", took);
    EXPECT_LE(took, 45.0) << "1.5 member time-outs";
    for (uint32_t id : g.pds) EXPECT_NE(drive(static_cast<int>(id)).state(), qrapi::PDS_FAILED) << "PD" << id;
    ASSERT_TRUE(writer.wait(DEADLINE_SECS)) << "the writer hangs\n" << sys.log();
    EXPECT_NE(writer.error(), 0);
    const uint64_t acked = writer.acknowledged();

    for (size_t d : g.drives) ASSERT_EQ(sys.fault("hold " + std::to_string(d) + " off"), "");
    EXPECT_EQ(sys.stop_server(SIGTERM), 0) << sys.log();
    ASSERT_EQ(sys.restart_cores(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    g.dev = device(g.dg, g.vd);
    ASSERT_FALSE(g.dev.empty()) << sys.log();
    EXPECT_EQ(chunks_not_read_back(g.dev, acked), 0) << "of " << acked / PatternWriter::CHUNK << " acknowledged chunks";
}

INSTANTIATE_TEST_SUITE_P(Cores, CoreKillE2E, testing::Values(std::vector<int>{0}, std::vector<int>{0, 1}),
                         [](const testing::TestParamInfo<std::vector<int>>& info) {
                             return info.param.size() == 1 ? "TheGroupsOwn" : "Both";
                         });

// The stand-in killed with SIGKILL, and with it the whole machine, as a crash leaves it: started again
// on the same directory, it shows every drive as after a boot, so the management daemon takes them
// over again and every group comes back with its data.
class StandInKillE2E : public GroupsE2E {
protected:
    StandInKillE2E() : GroupsE2E(9) {
        sys.kmod_program = true;
        sys.machine.drives_config.drive_bytes = 256ull << 20;
    }
};
QORIN_TEST_DISK("StandInKillE2E.*", 9 * (256ull << 20));

TEST_F(StandInKillE2E, EveryGroupComesBackAfterTheStandInIsKilled) {
    std::vector<Group> groups{
        {qrapi::DGM_RAID1, {0, 1}}, {qrapi::DGM_RAID5, {2, 3, 4}}, {qrapi::DGM_RAID6, {5, 6, 7, 8}}};
    std::vector<std::vector<std::string>> writes;
    for (Group& g : groups) {
        ASSERT_NO_FATAL_FAILURE(make(g, 16 * MiB));
        writes.push_back(fio_job(g.dev, 8 * MiB));
    }
    ASSERT_NO_FATAL_FAILURE(run_fio(writes));

    sys.crash();
    ASSERT_EQ(sys.start_machine(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::vector<std::vector<std::string>> checks;
    for (Group& g : groups) {
        EXPECT_TRUE(group_reaches(g.dg, qrapi::DGS_OPTIMAL)) << "DG" << g.dg << "\n" << sys.log();
        for (uint32_t id : g.pds) EXPECT_EQ(drive(static_cast<int>(id)).state(), qrapi::PDS_ONLINE) << "PD" << id;
        g.dev = device(g.dg, g.vd);
        ASSERT_FALSE(g.dev.empty());
        checks.push_back(fio_job(g.dev, 8 * MiB, true));
    }
    ASSERT_NO_FATAL_FAILURE(run_fio(checks));
}

// Writers that keep the drive busy, each with its own pwrite of 64 KiB at a time at random places of
// [from, from + bytes), until an error ends them (the drive's file gone with its stand-in) or the
// object goes.
class Load {
public:
    Load(const std::string& path, uint64_t from, uint64_t bytes, int writers) {
        for (int t = 0; t < writers; ++t)
            threads_.emplace_back([this, path, from, bytes, t] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
                void* mem = nullptr;
                if (fd < 0 || ::posix_memalign(&mem, 4096, BS) != 0) return;
                std::memset(mem, t, BS);
                for (uint64_t k = static_cast<uint64_t>(t) * 7919; !stop_;
                     k = k * 6364136223846793005ull + 1442695040888963407ull) {
                    const uint64_t at = from + (k >> 33) % (bytes / BS) * BS;
                    if (::pwrite(fd, mem, BS, static_cast<off_t>(at)) != static_cast<ssize_t>(BS)) break;
                    ++written_;
                }
                std::free(mem);
                ::close(fd);
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    uint64_t written() const { return written_; }

private:
    static constexpr uint64_t BS = 64 << 10;
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The stand-in alone killed under load, the daemons left running: the commands in flight are never
// answered and the drives' registers keep their values, so only the PD time-out notices (30 s: the
// settings allow no shorter one). That is a lost path, not four lost drives: the group goes offline,
// no drive is recorded FAILED, and the machine started again on the same drives brings the group
// back with what was written before.
TEST_F(StandInKillE2E, KilledAloneUnderLoadItFailsNoDriveAndTheGroupComesBack) {
    Group g{qrapi::DGM_RAID5, {0, 1, 2, 3}};
    ASSERT_NO_FATAL_FAILURE(make(g, 64 * MiB));
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(g.dev, 16 * MiB)}));

    // Slow drives keep member commands in flight under the load, whenever the stand-in goes.
    for (size_t d : g.drives) ASSERT_EQ(sys.fault("delay " + std::to_string(d) + " 20"), "");
    {
        Load load(g.dev, 16 * MiB, 48 * MiB, 16);
        ASSERT_TRUE(eventually([&] { return load.written() >= 64; }));
        sys.kill_kmod();
    }
    EXPECT_TRUE(group_reaches(g.dg, qrapi::DGS_OFFLINE)) << sys.log();
    for (uint32_t id : g.pds) EXPECT_NE(drive(static_cast<int>(id)).state(), qrapi::PDS_FAILED) << "PD" << id;

    sys.crash();
    ASSERT_EQ(sys.start_machine(), "");
    ASSERT_NO_FATAL_FAILURE(start_server());
    g.dev = device(g.dg, g.vd);
    ASSERT_FALSE(g.dev.empty()) << sys.log();
    for (uint32_t id : g.pds) EXPECT_EQ(drive(static_cast<int>(id)).state(), qrapi::PDS_ONLINE) << "PD" << id;
    ASSERT_NO_FATAL_FAILURE(run_fio({fio_job(g.dev, 16 * MiB, true)}));
}

}  // namespace
