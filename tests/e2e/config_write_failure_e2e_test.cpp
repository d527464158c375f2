// A member of a RAID 5 goes while the configuration file cannot be written (its folder replaced by a
// plain file, as a read-only or broken root file system answers): the failure is never recorded, so
// its report is never confirmed and no write is acknowledged without the member. The daemon stops
// itself. Started again with the file system writable, after that stop or after a power cut with the
// member back in place, the group comes back whole with every acknowledged write, whether the member
// is rebuilt (the engine's report kept) or trusted (the report lost with the power). Its own stop
// ends with the write's error, the reason logged once however often the commits tried again. A stop
// from outside whose own last write fails ends with that write's error too.
#include "tests/support/stored_config.h"
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

namespace system_e2e {
namespace {

struct WriteFailureCase {
    const char* name;
    bool power_cut;  // every process killed, the stand-in too, else the daemon's own stop
};

void PrintTo(const WriteFailureCase& c, std::ostream* out) { *out << c.name; }

class ConfigWriteFailureE2E : public SystemE2E, public testing::WithParamInterface<WriteFailureCase> {
protected:
    ConfigWriteFailureE2E() : SystemE2E(4) {
        sys.kmod_program = GetParam().power_cut;
        sys.machine.drives_config.drive_bytes = 256ull << 20;
    }
};
QORIN_TEST_DISK("*/ConfigWriteFailureE2E.*", 4 * (256ull << 20));

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Whether the file names member `pd_id` as failed or to be rebuilt.
bool stored_as_lost(const std::string& root, uint32_t pd_id) {
    qrapi::QorinConfig conf;
    if (!read_stored_config(root, &conf)) return false;
    for (const auto& [key, pd] : conf.pd_map_v3())
        if (pd.pd_id() == static_cast<int32_t>(pd_id)) return (pd.flags() & (qrapi::PDF_ERROR | qrapi::PDF_DEGRADED)) != 0;
    return false;
}

TEST_P(ConfigWriteFailureE2E, AFailureTheFileCouldNotTakeIsNeverConfirmed) {
    const WriteFailureCase c = GetParam();
    const auto members = claim(0, 4);
    ASSERT_EQ(members.size(), 4u);
    const int dg = create_group(qrapi::DGM_RAID5, members);
    ASSERT_GE(dg, 0);
    const int vd = create_vd(dg, 16 * MiB);
    ASSERT_GE(vd, 0);
    const std::string dev = device(dg, vd);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();

    StampedWriters writers(dev);
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 1000; }));
    // Held while the file goes and the member with it, so the first write it tries is the one that
    // records the member's loss.
    sys.signal_server(SIGSTOP);
    const std::string etc = sys.machine.root + "/etc";
    std::filesystem::rename(etc, etc + ".away");
    std::ofstream(etc) << "not a directory\n";
    FailureReports reports(sys.control_device());
    ASSERT_TRUE(reports.mapped());
    ASSERT_EQ(sys.fault("gone 1"), "");
    const bool reported = reports.wait();
    sys.signal_server(SIGCONT);
    ASSERT_TRUE(reported) << "the engine never reported the member gone";
    EXPECT_TRUE(sys.log_shows("Failed to write config to file")) << sys.log();
    const uint64_t acks_at_the_failure = writers.acks();
    if (c.power_cut) {
        // While the daemon stops: a write acknowledged on the strength of a failed write would be
        // acknowledged now, and lost at the next start, which trusts the member the file names.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (writers.acks() < acks_at_the_failure + 100 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sys.crash();
    } else {
        // It stops by itself, ending with the write's error; this waits for its end.
        EXPECT_EQ(sys.stop_server(SIGTERM), -ENOTDIR & 0xff);
        // Every commit until then failed the same way: the failure's line and the stop's, which
        // names the file and the reason, once each.
        const std::string log = sys.log(), reason = std::strerror(ENOTDIR);
        EXPECT_EQ(occurrences(log, "Failed to write config to file"), 2u) << log;
        EXPECT_EQ(occurrences(log, reason), 1u) << log;
        EXPECT_NE(log.find("[critical] The server stops: Failed to write config to file " + etc + "/qorin.conf: " + reason),
                  std::string::npos)
            << log;
    }
    writers.stop();
    std::printf("[ counts   ] %llu writes acknowledged, %llu of them after the failed write; %llu failed\n",
                static_cast<unsigned long long>(writers.acks()),
                static_cast<unsigned long long>(writers.acks() - acks_at_the_failure),
                static_cast<unsigned long long>(writers.errors()));
    EXPECT_GT(writers.errors(), 0u) << "the writes held for the member's failure were acknowledged";

    std::filesystem::remove(etc);
    std::filesystem::rename(etc + ".away", etc);
    EXPECT_FALSE(stored_as_lost(sys.machine.root, members[1])) << "the file took the failure after all";
    if (c.power_cut) {
        ASSERT_EQ(sys.start_machine(), "");
    } else {
        ASSERT_EQ(sys.fault("clear 1"), "");
        ASSERT_EQ(sys.restart_cores(), "");
    }
    ASSERT_NO_FATAL_FAILURE(start_server());
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd));
}

INSTANTIATE_TEST_SUITE_P(Back, ConfigWriteFailureE2E,
                         testing::Values(WriteFailureCase{"AfterTheDaemonsOwnStop", false},
                                         WriteFailureCase{"AfterAPowerCut", true}),
                         [](const testing::TestParamInfo<WriteFailureCase>& i) { return std::string(i.param.name); });

struct StopWriteCase {
    const char* name;
    bool read_only;  // the folder mounted read-only, else a plain file in its place
    int error;       // what the write meets
};

void PrintTo(const StopWriteCase& c, std::ostream* out) { *out << c.name; }

class ConfigWriteAtStopE2E : public SystemE2E, public testing::WithParamInterface<StopWriteCase> {
protected:
    ConfigWriteAtStopE2E() : SystemE2E(2) { sys.machine.drives_config.drive_bytes = 256ull << 20; }
};
QORIN_TEST_DISK("*/ConfigWriteAtStopE2E.*", 2 * (256ull << 20));

// Nothing fails while the daemon serves a group; the configuration folder becomes unwritable while
// the daemon is held (SIGSTOP), and the SIGTERM comes with it: only the stop's own writes (the group
// stopping is a change to record) meet the failure.
TEST_P(ConfigWriteAtStopE2E, ASigtermWhoseFinalWriteFailsEndsWithThatError) {
    const StopWriteCase c = GetParam();
    const int dg = create_group(qrapi::DGM_RAID1, claim(0, 2));
    ASSERT_GE(dg, 0);
    ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    const std::string etc = sys.machine.root + "/etc";
    sys.signal_server(SIGSTOP);
    if (c.read_only) {
        if (::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            sys.signal_server(SIGCONT);
            GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
        }
        ASSERT_EQ(::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    } else {
        std::filesystem::rename(etc, etc + ".away");
        std::ofstream(etc) << "not a directory\n";
    }
    sys.signal_server(SIGTERM);
    const int status = sys.stop_server(SIGCONT);
    if (c.read_only) {
        ::umount2(etc.c_str(), MNT_DETACH);
    } else {
        std::filesystem::remove(etc);
        std::filesystem::rename(etc + ".away", etc);
    }
    EXPECT_EQ(status, -c.error & 0xff) << sys.log();
    EXPECT_NE(sys.log().find("[critical] The server stops: Failed to write config to file " + etc +
                             "/qorin.conf: " + std::strerror(c.error)),
              std::string::npos)
        << sys.log();
}

INSTANTIATE_TEST_SUITE_P(Folder, ConfigWriteAtStopE2E,
                         testing::Values(StopWriteCase{"APlainFileInItsPlace", false, ENOTDIR},
                                         StopWriteCase{"MountedReadOnly", true, EROFS}),
                         [](const testing::TestParamInfo<StopWriteCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace system_e2e
