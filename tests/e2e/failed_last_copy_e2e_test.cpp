// A member that fails (a write fault) at a moment when its group cannot do without it, the last
// in-sync copy beside a hotspare's rebuild: the group takes no write without it, so it keeps its
// records. It is failed (not used until the operator acts) and its group waits offline; once the
// fault is lifted, the operator's plain good, or good with assume_clean, brings it back in sync,
// the group comes back whole by itself and no acknowledged write is lost. Its VD's block file, held
// open meanwhile, answers EIO, goes once it is closed and comes back with the group. A member whose
// group does without it is marked to be rebuilt, as every failed member: good brings it back rebuilt.
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace system_e2e;

// A block file held open by a descriptor that does nothing, as `sleep 600 < file` holds it; none
// for an empty path.
class FileHolder {
public:
    explicit FileHolder(const std::string& path) : fd_(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!path.empty()) {
            EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
        }
    }
    ~FileHolder() { close(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    bool held() const { return fd_ >= 0; }
    // The errno of a 4-KiB read at offset 0 through the descriptor; 0 when it succeeded.
    int read_error() const {
        char buf[4096];
        return ::pread(fd_, buf, sizeof buf, 0) < 0 ? errno : 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class FailedMemberE2E : public SystemE2E {
protected:
    // `journal`: the groups are made with journal space, which needs larger drives (533 MiB a member).
    explicit FailedMemberE2E(bool journal) : SystemE2E(5), journal_(journal) {
        sys.machine.drives_config.drive_bytes = journal ? 1ull << 30 : 256ull << 20;
    }

    // A group of `mode` over drives 0 .. n-1 with one VD, serving; drive n is claimed, with
    // `hotspare` as a global hotspare.
    void make_group(qrapi::DriveGroupMode mode, size_t n, bool hotspare = true) {
        members = claim(0, n);
        spare = claim(n, 1);
        ASSERT_EQ(members.size(), n);
        ASSERT_EQ(spare.size(), 1u);
        dg = create_group(mode, members, -1, journal_);
        ASSERT_GE(dg, 0);
        vd = create_vd(dg, 16 * MiB);
        ASSERT_GE(vd, 0);
        ASSERT_FALSE(device(dg, vd).empty());
        ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
        if (hotspare) make_global_hotspare(spare[0]);
    }
    // The last member leaves; the hotspare, answering slowly, is still rebuilding in its place while
    // writes go on.
    void rebuild_slowly(const StampedWriters& writers) {
        SystemE2E::rebuild_slowly(writers, members.size() - 1, members.size(), spare[0]);
    }
    // Waits for the engine's report of a member's failure, looking every 200 us; or, should a write
    // of the daemon's own (a configuration copy, between two of the engine's) meet the fault first,
    // for the daemon to show member `pd_id` failed, which it does only once that is recorded. False
    // after the deadline.
    bool failure_known(const FailureReports& reports, uint32_t pd_id) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(DEADLINE_SECS);
        auto ask = std::chrono::steady_clock::now();
        while (!reports.reported()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > end) return false;
            if (now >= ask) {
                if (drive(static_cast<int>(pd_id)).state() == qrapi::PDS_FAILED) return true;
                ask = now + std::chrono::milliseconds(20);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    std::vector<uint32_t> members, spare;
    int dg = -1, vd = -1;

private:
    bool journal_;
};

struct LastCopyCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
    bool assume_clean;
    int kill_ms = -1;  // the daemon SIGKILLed this long after the engine's report, then started again
};

void PrintTo(const LastCopyCase& c, std::ostream* out) { *out << c.name; }

// A RAID 5 group keeps a journal: the write the member's failure cut short left its stripe torn
// (written on some members only), which, without a journal, its members could not make whole while
// the hotspare's part is still to be rebuilt from them. The journal's entry, kept signed, makes it
// whole once the member is back.
class FailedLastCopyE2E : public FailedMemberE2E, public testing::WithParamInterface<LastCopyCase> {
protected:
    FailedLastCopyE2E() : FailedMemberE2E(GetParam().mode == qrapi::DGM_RAID5) {}
};
// The RAID 5 cases keep a journal, on 1-GiB drives.
QORIN_TEST_DISK("*/FailedLastCopyE2E.*", 5 * (256ull << 20));
QORIN_TEST_DISK("*/FailedLastCopyE2E.*/raid5*", 5 * (1ull << 30));

TEST_P(FailedLastCopyE2E, TheFailedMemberComesBackInSyncByTheOperatorsGood) {
    const LastCopyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_group(c.mode, c.members));
    const std::string dev = device(dg, vd);
    StampedWriters writers(dev);
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 1000; }));
    ASSERT_NO_FATAL_FAILURE(rebuild_slowly(writers));
    // Held open by an idle reader (`sleep 600 < file`) while the daemon that runs throughout takes
    // the group offline.
    FileHolder holder(c.kill_ms < 0 ? dev : std::string());

    // The rebuild's source (RAID 1), or another in-sync member (RAID 5).
    const size_t source = 0;
    const std::string source_drive = std::to_string(source);
    FailureReports reports(sys.machine.server);
    ASSERT_TRUE(reports.mapped());
    ASSERT_EQ(sys.fault("fail " + source_drive + WRITE_FAULT), "");
    if (c.kill_ms >= 0) {
        ASSERT_TRUE(failure_known(reports, members[source])) << sys.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.kill_ms));
        sys.stop_server(SIGKILL);
    }
    // Writes now end in an error; those held when the daemon died too, within their bound.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    writers.stop();
    std::printf("[ counts   ] %llu writes acknowledged, %llu failed\n", static_cast<unsigned long long>(writers.acks()),
                static_cast<unsigned long long>(writers.errors()));
    EXPECT_GT(writers.errors(), 0u) << "the group took writes without its last in-sync copy";

    ASSERT_EQ(sys.fault("fail " + source_drive + FAULT_LIFTED), "");
    ASSERT_EQ(sys.fault("delay " + std::to_string(c.members) + " 0"), "");
    if (c.kill_ms >= 0) {
        // The cores follow the daemon, as their service manager runs them.
        ASSERT_EQ(sys.restart_cores(), "");
        ASSERT_NO_FATAL_FAILURE(start_server());
    }
    // Failed, not to be rebuilt: the group waits offline (not failed) for the operator, as long as
    // the operator takes.
    ASSERT_TRUE(eventually([&] { return drive(static_cast<int>(members[source])).state() == qrapi::PDS_FAILED; }))
        << sys.log();
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OFFLINE)) << sys.log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(group(dg).state(), qrapi::DGS_OFFLINE);
    if (holder.held()) {
        // Held, the block file stays and its I/O ends with EIO; let go, it goes.
        EXPECT_TRUE(std::filesystem::exists(dev));
        EXPECT_EQ(holder.read_error(), EIO);
        const auto closed = std::chrono::steady_clock::now();
        holder.close();
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dev); })) << sys.log();
        std::printf("[ counts   ] the block file went %.1f s after its holder closed it\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
    }

    const int rebuilds = events()[EV_PD_REBUILD];
    const grpc::Status marked = mark_good(members[source], c.assume_clean);
    ASSERT_TRUE(marked.ok()) << marked.error_code() << " " << marked.error_message();
    // The member is back in its place as it was (no rebuild of it), and the rebuild onto the
    // hotspare completes.
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    EXPECT_EQ(events()[EV_PD_REBUILD], rebuilds) << "came back in sync";
    const auto g = group(dg);
    const std::set<uint32_t> now(g.pd_ids().begin(), g.pd_ids().end());
    EXPECT_EQ(now.count(members[source]), 1u) << sys.log();
    EXPECT_EQ(now.count(spare[0]), 1u) << sys.log();
    // It was clean: nothing unsafe was done, whichever way the operator marked it.
    EXPECT_FALSE(g.assumed_clean());
    EXPECT_FALSE(drive(static_cast<int>(members[source])).assumed_clean());

    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd));
}

INSTANTIATE_TEST_SUITE_P(
    Groups, FailedLastCopyE2E,
    testing::Values(LastCopyCase{"raid1_good", qrapi::DGM_RAID1, 2, false},
                    LastCopyCase{"raid5_good", qrapi::DGM_RAID5, 4, false},
                    LastCopyCase{"raid1_assume_clean", qrapi::DGM_RAID1, 2, true},
                    LastCopyCase{"raid5_daemon_killed_at_once", qrapi::DGM_RAID5, 4, false, 0},
                    LastCopyCase{"raid1_daemon_killed_after_150ms_assume_clean", qrapi::DGM_RAID1, 2, true, 150}),
    [](const testing::TestParamInfo<LastCopyCase>& i) { return std::string(i.param.name); });

struct BearableCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
    bool beside_a_rebuild;
};

void PrintTo(const BearableCase& c, std::ostream* out) { *out << c.name; }

class FailedBearableMemberE2E : public FailedMemberE2E, public testing::WithParamInterface<BearableCase> {
protected:
    FailedBearableMemberE2E() : FailedMemberE2E(false) {}
};
QORIN_TEST_DISK("*/FailedBearableMemberE2E.*", 5 * (256ull << 20));

// The same fault where the group does without the member: writes go on, the member is marked to be
// rebuilt, and good brings it back through a rebuild.
TEST_P(FailedBearableMemberE2E, TheFailedMemberIsRebuilt) {
    const BearableCase& c = GetParam();
    // Without a rebuild there is no hotspare either: the member itself is to be rebuilt.
    ASSERT_NO_FATAL_FAILURE(make_group(c.mode, c.members, c.beside_a_rebuild));
    StampedWriters writers(device(dg, vd));
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 1000; }));
    if (c.beside_a_rebuild) {
        ASSERT_NO_FATAL_FAILURE(rebuild_slowly(writers));
    }

    const std::string source_drive = "0";
    ASSERT_EQ(sys.fault("fail " + source_drive + WRITE_FAULT), "");
    ASSERT_TRUE(eventually([&] { return drive(static_cast<int>(members[0])).state() == qrapi::PDS_FAILED; }))
        << sys.log();
    const uint64_t before = writers.acks();
    EXPECT_TRUE(eventually([&] { return writers.acks() >= before + 20; })) << "writes without the failed member";
    EXPECT_TRUE(SERVING.count(group(dg).state())) << sys.log();
    writers.stop();

    ASSERT_EQ(sys.fault("fail " + source_drive + FAULT_LIFTED), "");
    ASSERT_EQ(sys.fault("delay " + std::to_string(c.members) + " 0"), "");
    const int rebuilds = events()[EV_PD_REBUILD];
    const grpc::Status marked = mark_good(members[0], false);
    ASSERT_TRUE(marked.ok()) << marked.error_code() << " " << marked.error_message();
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    EXPECT_GT(events()[EV_PD_REBUILD], rebuilds) << "the member came back through a rebuild";
    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd));
}

INSTANTIATE_TEST_SUITE_P(Groups, FailedBearableMemberE2E,
                         testing::Values(BearableCase{"raid6_beside_a_rebuild", qrapi::DGM_RAID6, 4, true},
                                         BearableCase{"raid5", qrapi::DGM_RAID5, 4, false}),
                         [](const testing::TestParamInfo<BearableCase>& i) { return std::string(i.param.name); });

}  // namespace
