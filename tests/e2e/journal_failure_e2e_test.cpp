// A member of a journaled group fails, and the machine loses power, or the daemon alone is killed,
// at one step of making that failure durable: before the daemon wrote it (after a power cut only
// the engine's own record in the journal tells), right after the daemon's early write of it (the
// member failed on disk, the group's record still naming it in the journal), or shortly after the
// failure (the engine's word, kept in the shared page, tells the next daemon). Started again, the
// group comes back by itself without the member, with every acknowledged write.
#include "tests/support/stored_config.h"
#include "tests/support/system_e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

namespace system_e2e {
namespace {

constexpr uint64_t EV_JR_WAITED = 20025;

// When everything stops.
enum class When {
    DAEMON_STOPPED,     // the daemon stopped (SIGSTOP) before the failure, so it never writes it
    AT_THE_FILE_WRITE,  // as soon as the file holds the failure, before the commit that follows
    AFTER_MS,           // `after_ms` after the engine's failure
};

struct CrashCase {
    const char* name;
    bool power_cut;  // every process killed, the stand-in too (its shared page lost), else the daemon alone
    When when;
    // From the engine's failure to the cut, for DAEMON_STOPPED and AFTER_MS. With the daemon stopped,
    // long enough for the writes that went on without the member to leave the engine's record of
    // its failure in the journal.
    int after_ms;
};

// What the configuration file says of one member of a group.
struct StoredMember {
    bool failed = false;    // PDF_ERROR
    bool journaled = false;  // named in the group's journal mask
};

StoredMember stored_member(const std::string& root, int dg_id, uint32_t pd_id) {
    StoredMember out;
    qrapi::QorinConfig conf;
    if (!read_stored_config(root, &conf) || conf.dg_map().count(dg_id) == 0) return out;
    std::string guid;
    auto look = [&](const qrapi::PhysicalDriveConfig& pd) {
        if (pd.pd_id() != static_cast<int32_t>(pd_id)) return;
        guid = pd.guid();
        out.failed = (pd.flags() & qrapi::PDF_ERROR) != 0;
    };
    for (const auto& [key, pd] : conf.pd_map()) look(pd);
    for (const auto& [key, pd] : conf.pd_map_v3()) look(pd);
    const auto& g = conf.dg_map().at(dg_id);
    for (const auto& [index, member] : g.physical_drives_map())
        if (member == guid && index < 64) out.journaled = (g.active_journal_pdmask() >> index) & 1;
    return out;
}

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class JournalFailureE2E : public SystemE2E, public testing::WithParamInterface<CrashCase> {
protected:
    JournalFailureE2E() : SystemE2E(5) {
        sys.kmod_program = GetParam().power_cut;
        sys.machine.drives_config.drive_bytes = 2ull << 30;  // room for the journal (533 MiB a member)
    }
};
QORIN_TEST_DISK("*/JournalFailureE2E.*", 5 * (2ull << 30));

TEST_P(JournalFailureE2E, AGroupWhoseFailedMemberTheJournalNamesComesBackWithoutIt) {
    using Clock = std::chrono::steady_clock;
    const CrashCase c = GetParam();
    const auto members = claim(0, 4);
    const auto spare = claim(4, 1);
    const int dg = create_group(qrapi::DGM_RAID5, members, -1, true);
    ASSERT_GE(dg, 0);
    make_global_hotspare(spare[0]);
    edit(dg, "journal", "always_on");
    const int vd = create_vd(dg, 16 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    // A second VD, whose block file takes a write while the first one's is held.
    const int other_vd = create_vd(dg, 16 * MiB);
    ASSERT_GE(other_vd, 0);
    const std::string other_dev = device(dg, other_vd);
    ASSERT_FALSE(other_dev.empty());
    const uint32_t victim = members[1];  // on emulated drive 1
    const std::string& root = sys.machine.root;

    auto reports = std::make_unique<FailureReports>(sys.control_device());
    ASSERT_TRUE(reports->mapped());
    StampedWriters writers(dev);
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 2000; }));
    ASSERT_TRUE(eventually([&] { return stored_member(root, dg, victim).journaled; }))
        << "the journal never named the member\n" << sys.log();

    if (c.when == When::DAEMON_STOPPED) sys.signal_server(SIGSTOP);
    ASSERT_EQ(sys.fault("stall 1 on"), "");
    const bool failed = reports->wait();
    const auto failure = Clock::now();
    writers.note_failure(failure);
    if (!failed) writers.stop();
    ASSERT_TRUE(failed) << "the engine never failed the stalled member";
    // With the daemon stopped, a write that comes after the failure leaves the engine's record of
    // it in the journal (the writes of the first VD wait behind one that may have been cut short
    // by the failure); it is never acknowledged, and ends with the stand-in.
    std::thread later_write;
    if (c.when == When::DAEMON_STOPPED) {
        later_write = std::thread([&other_dev] {
            const int fd = ::open(other_dev.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
            void* mem = nullptr;
            if (fd >= 0 && ::posix_memalign(&mem, 4096, 4096) == 0) {
                std::memset(mem, 0x5A, 4096);
                EXPECT_NE(::pwrite(fd, mem, 4096, 0), 4096) << "acknowledged without the daemon";
            }
            std::free(mem);
            if (fd >= 0) ::close(fd);
        });
    }
    if (c.when == When::AT_THE_FILE_WRITE) {
        // Looked at every 100 us, so the cut comes before the commit that follows the write. The
        // file is replaced whole: a new inode or time is a new write to read.
        const std::string file = root + QORIN_CONFIG_PATH;
        const auto deadline = Clock::now() + std::chrono::seconds(DEADLINE_SECS);
        struct stat seen{};
        bool written = false;
        while (!written && Clock::now() < deadline) {
            struct stat now{};
            if (::stat(file.c_str(), &now) == 0 &&
                (now.st_ino != seen.st_ino || now.st_mtim.tv_sec != seen.st_mtim.tv_sec ||
                 now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec)) {
                seen = now;
                written = stored_member(root, dg, victim).failed;
            }
            if (!written) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_TRUE(written) << sys.log();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    }
    if (c.power_cut)
        sys.crash();
    else
        sys.stop_server(SIGKILL);
    if (later_write.joinable()) later_write.join();
    const auto cut = Clock::now();
    reports.reset();
    // A write held for a failure nobody confirmed ends in an error within its bound, or with the
    // stand-in's block files.
    writers.stop();
    const StoredMember left = stored_member(root, dg, victim);
    std::printf("[ counts   ] cut %.1f ms after the failure; the file: member %s, %s; %llu writes failed\n",
                std::chrono::duration<double, std::milli>(cut - failure).count(),
                left.failed ? "failed" : "not failed", left.journaled ? "journaled" : "not journaled",
                static_cast<unsigned long long>(writers.errors()));
    // Each case stops where it means to.
    if (c.when == When::DAEMON_STOPPED) {
        EXPECT_FALSE(left.failed);
    } else if (c.when == When::AT_THE_FILE_WRITE) {
        EXPECT_TRUE(left.failed);
        EXPECT_TRUE(left.journaled) << "the commit after the file write came first";
    }

    if (c.power_cut) {
        ASSERT_EQ(sys.start_machine(), "");
    } else {
        ASSERT_EQ(sys.fault("stall 1 off"), "");
        ASSERT_EQ(sys.restart_cores(), "");
    }
    ASSERT_NO_FATAL_FAILURE(start_server());

    // No operator step: the failed member is not waited for, the hotspare rebuilds its place.
    ASSERT_NO_FATAL_FAILURE(expect_rebuilt_onto_the_spare(dg, vd, victim, spare[0], writers));
    EXPECT_EQ(events()[EV_JR_WAITED], 0);
}

INSTANTIATE_TEST_SUITE_P(Cut, JournalFailureE2E,
                         testing::Values(CrashCase{"PowerCutBeforeTheFileWrite", true, When::DAEMON_STOPPED, 1000},
                                         CrashCase{"PowerCutAfterTheFileWrite", true, When::AT_THE_FILE_WRITE, 0},
                                         CrashCase{"DaemonKilledAfterTheFileWrite", false, When::AT_THE_FILE_WRITE, 0},
                                         CrashCase{"DaemonKilled0ms", false, When::AFTER_MS, 0},
                                         CrashCase{"DaemonKilled50ms", false, When::AFTER_MS, 50}),
                         [](const testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace system_e2e
