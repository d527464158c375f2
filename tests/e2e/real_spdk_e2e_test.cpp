// Unmodified applications of a real SPDK (bdevperf, spdk_tgt), the one QORIN_REAL_SPDK names, serve
// drive groups on the whole system with the drive-group module built against that SPDK's headers and
// the preload library, both on the application's own command line as an operator runs them. Skipped
// when QORIN_REAL_SPDK is not set. Each phase's time is printed for the record; the deadlines only
// keep a broken run from hanging.
#include "tests/support/spdk_app_e2e_fixture.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace system_e2e;

// bdevperf's summary: each job's bdev with its failed I/Os a second (the column "Fail/s"), which is
// 0.00 only when none failed in a run shorter than 200 s.
std::map<std::string, double> failures_per_second(const std::string& output) {
    std::map<std::string, double> jobs;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, colon;
        double runtime = 0, iops = 0, mib_s = 0, failed = 0;
        if (words >> name >> colon >> runtime >> iops >> mib_s >> failed && colon == ":" && name != "Total")
            jobs[name] = failed;
    }
    return jobs;
}

// The blocks of a file that hold what bdevperf writes with 4-KiB I/Os (every write the same data:
// each 32-bit word counts the bytes before it), and the blocks that hold neither that nor zeros.
std::pair<uint64_t, uint64_t> bdevperf_blocks(const std::string& path, uint64_t bytes) {
    constexpr size_t BLOCK = 4096;
    std::vector<uint32_t> expected(BLOCK / 4), zeros(BLOCK / 4, 0), block(BLOCK / 4);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint32_t>(4 * i);
    std::ifstream in(path, std::ios::binary);
    uint64_t written = 0, foreign = 0;
    for (uint64_t at = 0; at < bytes && in.read(reinterpret_cast<char*>(block.data()), BLOCK); at += BLOCK) {
        if (block == expected)
            ++written;
        else if (block != zeros)
            ++foreign;
    }
    return {written, foreign};
}

class RealSpdkE2E : public SpdkAppE2E {
protected:
    void SetUp() override {
        const char* spdk = std::getenv("QORIN_REAL_SPDK");
        if (spdk == nullptr || spdk[0] == '\0')
            GTEST_SKIP() << "QORIN_REAL_SPDK names no SPDK directory (../shared/real-spdk/build prints one)";
        spdk_ = spdk;
        module_ = std::string(QORIN_REAL_SPDK_BUILD_DIR) + "/spdk/bdev_qorin/libspdk_bdev_qorin.so";
        preload_ = std::string(QORIN_REAL_SPDK_BUILD_DIR) + "/sim/spdk/preload/libqorin_sim_spdk_preload.so";
        for (const std::string& path : {spdk_ + "/build/examples/bdevperf", spdk_ + "/build/bin/spdk_tgt",
                                        spdk_ + "/scripts/rpc.py", module_, preload_})
            ASSERT_TRUE(std::filesystem::exists(path))
                << path << " is missing: build SPDK with ../shared/real-spdk/build, and the module and the "
                << "preload library with scripts/test, or with cmake -S . -B " << QORIN_REAL_SPDK_BUILD_DIR
                << " -DQORIN_SPDK_INCLUDE_DIR=" << spdk_ << "/include and cmake --build "
                << QORIN_REAL_SPDK_BUILD_DIR << " --target spdk_bdev_qorin qorin_sim_spdk_preload";
        SpdkAppE2E::SetUp();
    }
    // DPDK keeps a run-time folder per process under /var/run/dpdk as root, whatever the machine's
    // root, and leaves it behind, empty unless a shared-memory id named it: the ended applications'
    // are removed.
    void TearDown() override {
        std::error_code ignored;
        for (const pid_t pid : app_pids_)
            std::filesystem::remove("/var/run/dpdk/spdk_pid" + std::to_string(pid), ignored);
        for (const std::string& folder : dpdk_folders_) std::filesystem::remove_all(folder, ignored);
        SpdkAppE2E::TearDown();
    }

    // `program` of the SPDK directory with `args`, the module and the preload library on its own
    // command line, on this machine's root with the socket <root>/var/tmp/<name>.sock (now `socket`)
    // and memory part `part` ("I/N"; empty: all of the machine's host memory). One reactor that may
    // run on any processor, no core lock files and no trace file: applications and tests run side by
    // side. Its output goes to <root>/<name>.out.
    // With `launcher` (e.g. unshare and its options) the application runs under it.
    std::unique_ptr<CoreProcess> start_app(const std::string& program, const std::string& name,
                                           const std::vector<std::string>& args, const std::string& part = "",
                                           const std::vector<std::string>& launcher = {}) {
        std::filesystem::create_directories(sys.machine.root + "/var/tmp");
        socket = sys.machine.root + "/var/tmp/" + name + ".sock";
        // The processors this test may use, as a machine or container limits them.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        std::string cpus;
        if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (!CPU_ISSET(cpu, &allowed)) continue;
                if (!cpus.empty()) cpus.push_back(',');
                cpus.append(std::to_string(cpu));
            }
        if (cpus.empty()) cpus = "0";
        std::vector<std::string> all{"--no-huge", "-s", "1024", "--lcores", "0@(" + cpus + ")",
                                     "--disable-cpumask-locks", "--num-trace-entries", "0", "-r", socket};
        all.insert(all.end(), args.begin(), args.end());
        ProgramRun run;
        const std::vector<std::string> libs{"LD_PRELOAD=" + preload_ + " " + module_,
                                            "LD_LIBRARY_PATH=" + spdk_ + "/build/lib"};
        run.env = {"QORIN_SIM_ROOT=" + sys.machine.root};
        if (!part.empty()) run.env.push_back("QORIN_SIM_MEM_PART=" + part);
        std::string path = spdk_ + "/" + program;
        if (launcher.empty()) {
            run.env.insert(run.env.end(), libs.begin(), libs.end());
        } else {
            // The launcher itself must not load the module: env gives the libraries to the application.
            all.insert(all.begin(), path);
            all.insert(all.begin(), libs.begin(), libs.end());
            all.insert(all.begin(), "/usr/bin/env");
            all.insert(all.begin(), launcher.begin() + 1, launcher.end());
            path = launcher.front();
        }
        auto app = start_program(path, all, sys.machine.root + "/" + name + ".out", run);
        EXPECT_GT(app->pid, 0) << program;
        app_pids_.push_back(app->pid);
        return app;
    }
    // bdevperf's verify workload of 4-KiB I/Os, 32 at once, for `seconds`, with `extra` arguments.
    std::unique_ptr<CoreProcess> start_bdevperf(const std::string& name, int seconds,
                                                const std::vector<std::string>& extra, const std::string& part = "",
                                                const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> args{"-q", "32", "-o", "4096", "-w", "verify", "-t", std::to_string(seconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        return start_app("build/examples/bdevperf", name, args, part, launcher);
    }
    // Waits until the running application's I/O has put `bytes` more than `before` on emulated drive
    // `drive`; false when it ended first.
    bool io_lands(const CoreProcess& app, size_t drive, uint64_t before, uint64_t bytes) {
        const std::string file = sys.machine.drives->drive(drive).storage().path();
        eventually([&] { return stored_bytes(file) >= before + bytes || !running(app); });
        return running(app);
    }
    uint64_t drive_bytes(size_t drive) { return stored_bytes(sys.machine.drives->drive(drive).storage().path()); }
    // The reads and writes that bdev `bdev` of the application on `socket` completed successfully.
    uint64_t completed_ios(const std::string& bdev) {
        nlohmann::json stat;
        if (rpc("bdev_get_iostat", "", &stat) == 0)
            for (const auto& b : stat["bdevs"])
                if (b["name"] == bdev) return b["num_read_ops"].get<uint64_t>() + b["num_write_ops"].get<uint64_t>();
        return 0;
    }
    // Asserts that the ended bdevperf ran every bdev of `bdevs` to its end with no failed I/O and no
    // miscompare.
    static void expect_clean_verify(const std::string& out, const std::vector<std::string>& bdevs) {
        const auto jobs = failures_per_second(out);
        for (const auto& bdev : bdevs) {
            ASSERT_EQ(jobs.count(bdev), 1u) << bdev << "\n" << out;
            EXPECT_EQ(jobs.at(bdev), 0.0) << bdev << "\n" << out;
        }
        EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
    }
    std::string dgid(int dg) { return R"({"dgid": )" + std::to_string(dg) + "}"; }
    // The standby `app` (bdevperf -z, on `socket`) takes group 0 over once the daemon has taken it
    // back from the holder (refused while the daemon still counts that one as the holder), and its
    // verify of `bdevs` runs clean; `after` names the timing line.
    void standby_takes_over_and_verifies(CoreProcess& app, const std::vector<std::string>& bdevs, const char* after) {
        const auto start = std::chrono::steady_clock::now();
        int rc = -1;
        EXPECT_TRUE(eventually([&] { return (rc = rpc("bdev_qorin_register_dg", dgid(0))) != -EALREADY; }));
        ASSERT_EQ(rc, 0) << app.output() << sys.log();
        std::printf("[ timing   ] takeover by the standby after %s: %.2f s\n", after, since(start));
        nlohmann::json results;
        ASSERT_EQ(rpc("perform_tests", "", &results), 0) << app.output();
        ASSERT_EQ(results["results"].size(), bdevs.size()) << results.dump();
        for (const auto& job : results["results"]) {
            EXPECT_NE(std::find(bdevs.begin(), bdevs.end(), job["job"].get<std::string>()), bdevs.end())
                << results.dump();
            EXPECT_EQ(job["status"], "finished") << results.dump();
            EXPECT_EQ(job["io_failed"], 0) << results.dump();
            EXPECT_GT(job["iops"].get<double>(), 0.0) << results.dump();
        }
        ::kill(app.pid, SIGTERM);
        EXPECT_EQ(exit_status(app.wait_exit(DEADLINE_SECS)), 0) << app.output();
        EXPECT_EQ(app.output().find("mismatch"), std::string::npos) << app.output();
    }

    // The DPDK shared-memory id ("-i") of this test's application `n` (0 or 1) in a PID namespace, where
    // its pid (1) would name the same run-time folder as any other such application on the host; the
    // folder, /var/run/dpdk/spdk<id>, is removed at the end.
    std::string shm_id(int n) {
        const int id = 2 * static_cast<int>(::getpid()) + n;
        dpdk_folders_.push_back("/var/run/dpdk/spdk" + std::to_string(id));
        return std::to_string(id);
    }

    std::string spdk_;
    std::string module_;
    std::string preload_;
    std::vector<pid_t> app_pids_;  // every application started, for the folders DPDK leaves
    std::vector<std::string> dpdk_folders_;  // and those named by shared-memory ids
};
QORIN_TEST_DISK("RealSpdkE2E.*", 8 * SERVER_MACHINE_DRIVE_BYTES);

// A group taken over by spdk_tgt beside a RAM bdev, the configuration saved with SPDK's own client,
// and bdevperf started from it: the group is taken over again and both bdevs verify clean.
TEST_F(RealSpdkE2E, ASavedConfigurationTakesTheGroupOverBesideARamBdevAndVerifiesClean) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E1", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());

    auto tgt = start_app("build/bin/spdk_tgt", "tgt", {});
    ASSERT_TRUE(serves(*tgt)) << tgt->output();
    ASSERT_EQ(rpc("bdev_malloc_create", R"({"name": "Malloc0", "num_blocks": 4096, "block_size": 4096})"), 0)
        << tgt->output();
    ASSERT_EQ(rpc("bdev_qorin_register_dg", dgid(0)), 0) << tgt->output() << sys.log();
    EXPECT_TRUE(host_has(bdev)) << tgt->output();
    const std::string config = sys.machine.root + "/saved.json";
    auto save = start_program(spdk_ + "/scripts/rpc.py", {"-s", socket, "save_config"}, config,
                              {{"PYTHONDONTWRITEBYTECODE=1"}, sys.machine.root + "/save.err"});
    ASSERT_EQ(exit_status(save->wait_exit(DEADLINE_SECS)), 0) << save->errors();
    // Handed back before the stop, whose own hand-over a successor's takeover could overtake.
    ASSERT_EQ(rpc("bdev_qorin_unregister_dg", dgid(0)), 0) << tgt->output();
    ::kill(tgt->pid, SIGTERM);
    ASSERT_EQ(exit_status(tgt->wait_exit(DEADLINE_SECS)), 0) << tgt->output();

    const auto start = std::chrono::steady_clock::now();
    auto perf = start_bdevperf("perf", 5, {"--json", config});
    ASSERT_EQ(exit_status(perf->wait_exit(DEADLINE_SECS)), 0) << perf->output() << sys.log();
    std::printf("[ timing   ] takeover from the saved configuration and 5 s of verify: %.2f s\n", since(start));
    expect_clean_verify(perf->output(), {bdev, "Malloc0"});
}

// bdev_qorin_unregister_dg while bdevperf verifies the group's bdev and a RAM bdev: the call is
// answered, the application runs on until it is stopped, and the group's block file then holds what
// bdevperf wrote and nothing else.
TEST_F(RealSpdkE2E, AHandOverUnderVerifyIsAnsweredAndTheBlockFileHoldsWhatSpdkWrote) {
    constexpr uint64_t VD_BYTES = 16 * MiB;
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E2", VD_BYTES, &vd);
    ASSERT_FALSE(bdev.empty());
    const uint64_t before = drive_bytes(0);
    // -f: a failed I/O ends neither the group's job nor the run, which the RAM bdev's job keeps going
    // once the group's bdev is gone, until the test stops it after the call's answer.
    auto perf = start_bdevperf("perf", UNTIL_STOPPED_SECS, {"-f", "--json", write_takeover_config(0, true)});
    ASSERT_TRUE(io_lands(*perf, 0, before, 2 * MiB)) << perf->output() << sys.log();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rpc("bdev_qorin_unregister_dg", dgid(0)), 0) << perf->output();
    std::printf("[ timing   ] hand-over under verify answered: %.2f s\n", since(start));
    EXPECT_TRUE(running(*perf)) << perf->output();
    const int status = stop_run(*perf);
    const std::string out = perf->output();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    // The group's I/Os issued once the hand-over began fail; the RAM bdev's run on untouched.
    const auto jobs = failures_per_second(out);
    ASSERT_EQ(jobs.count("Malloc0"), 1u) << out;
    EXPECT_EQ(jobs.at("Malloc0"), 0.0) << out;
    EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;

    edit(0, "spdk_bdev", "disable");
    const std::string dev = device(0, vd);
    ASSERT_FALSE(dev.empty());
    const auto [written, foreign] = bdevperf_blocks(dev, VD_BYTES);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(foreign, 0u);
}

// A standby bdevperf, started on its own memory part right after the holder (before the holder's
// takeover is answered, so that the page names the standby as the latest application attached),
// takes the group over once the daemon has taken it back from the holder killed under I/O, and its
// verify runs clean.
TEST_F(RealSpdkE2E, AStandbyTakesOverFromAHolderKilledUnderIoAndVerifiesClean) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E3", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const uint64_t before = drive_bytes(0);
    auto holder = start_bdevperf("holder", UNTIL_STOPPED_SECS, {"--json", write_takeover_config(0)}, "0/2");
    // Waits for the call that starts its workload.
    auto standby = start_bdevperf("standby", 3, {"-z"}, "1/2");
    ASSERT_TRUE(io_lands(*holder, 0, before, 2 * MiB)) << holder->output() << sys.log();
    ASSERT_TRUE(serves(*standby)) << standby->output();

    ::kill(holder->pid, SIGKILL);
    holder->wait_exit(DEADLINE_SECS);
    standby_takes_over_and_verifies(*standby, {bdev}, "the holder's kill");
}

// Two applications share the group's request slot: each round the holder hands the group over while
// the other asks for it with bdev_qorin_register_dg again and again, as a standby does, every 0.05 s
// or with no pause at all, then the roles swap. Every hand-over is answered within 3 s (the daemon
// reads the slot once a second), no application aborts, and the last holder, bdevperf, verifies clean.
TEST_F(RealSpdkE2E, AStandbyRetryingItsTakeoverNeverLosesTheHoldersHandOver) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E8", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    auto tgt = start_app("build/bin/spdk_tgt", "tgt", {}, "0/2");
    ASSERT_TRUE(serves(*tgt)) << tgt->output();
    const std::string tgt_socket = socket;
    auto perf = start_bdevperf("perf", 3, {"-z"}, "1/2");
    ASSERT_TRUE(serves(*perf)) << perf->output();
    const std::string perf_socket = socket;
    auto call = [&](const std::string& on, const std::string& method) {
        socket = on;
        return rpc(method, dgid(0));
    };
    ASSERT_EQ(call(tgt_socket, "bdev_qorin_register_dg"), 0) << tgt->output() << sys.log();

    // Odd, so that bdevperf holds the group at the end; each holder meets both kinds of standby.
    constexpr int ROUNDS = 9;
    constexpr double BOUND_SECS = 3.0;
    double fastest = 1e9, slowest = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto pause = std::chrono::milliseconds(round / 2 % 2 == 0 ? 50 : 0);
        SCOPED_TRACE(testing::Message() << "round " << round << ", standby pausing " << pause.count() << " ms");
        const std::string& holder = round % 2 == 0 ? tgt_socket : perf_socket;
        const std::string& standby = round % 2 == 0 ? perf_socket : tgt_socket;
        std::atomic<bool> stop{false};
        std::atomic<int> taken{-1};
        std::atomic<int> tries{0};
        std::thread retry([&] {
            for (; !stop; ++tries) {
                std::string out;
                SimSpdkRpcError error;
                int rc = sim_spdk_rpc_call(standby, "bdev_qorin_register_dg", dgid(0), DEADLINE_SECS * 1000, &out,
                                           &error);
                taken = rc == 0 ? 0 : error.code != 0 ? error.code : rc;
                if (taken == 0) return;
                std::this_thread::sleep_for(pause);
            }
        });
        // The standby keeps asking when the hand-over comes.
        EXPECT_TRUE(eventually([&] { return tries >= 2; }));
        const auto start = std::chrono::steady_clock::now();
        const int handed = call(holder, "bdev_qorin_unregister_dg");
        const double took = since(start);
        std::printf("[ timing   ] round %d: hand-over beside a standby retrying every %lld ms answered: %.2f s\n",
                    round, static_cast<long long>(pause.count()), took);
        fastest = std::min(fastest, took);
        slowest = std::max(slowest, took);
        EXPECT_LE(took, BOUND_SECS);
        EXPECT_TRUE(eventually([&] { return taken == 0; }));
        stop = true;
        retry.join();
        ASSERT_EQ(handed, 0) << tgt->output() << perf->output() << sys.log();
        ASSERT_EQ(taken, 0) << tgt->output() << perf->output() << sys.log();
        ASSERT_TRUE(running(*tgt) && running(*perf)) << tgt->output() << perf->output();
    }
    std::printf("[ timing   ] %d hand-overs beside a retrying standby: fastest %.2f s, slowest %.2f s\n", ROUNDS,
                fastest, slowest);

    socket = perf_socket;
    nlohmann::json results;
    ASSERT_EQ(rpc("perform_tests", "", &results), 0) << perf->output();
    ASSERT_EQ(results["results"].size(), 1u) << results.dump();
    EXPECT_EQ(results["results"][0]["job"], bdev) << results.dump();
    EXPECT_EQ(results["results"][0]["io_failed"], 0) << results.dump();
    for (CoreProcess* app : {tgt.get(), perf.get()}) {
        ::kill(app->pid, SIGTERM);
        EXPECT_EQ(exit_status(app->wait_exit(DEADLINE_SECS)), 0) << app->output();
        EXPECT_EQ(app->output().find("BUGCHECK"), std::string::npos) << app->output();
        EXPECT_EQ(app->output().find("mismatch"), std::string::npos) << app->output();
    }
}

// bdevperf in a PID namespace of its own (pid 1 there, as in a container), where the daemon's pid in
// the page names no process: it sees the daemon running, takes the group over and verifies clean; its
// kill -9 with a standby attached (the page's word 1 names the standby) gives the group to the
// standby, which verifies clean.
TEST_F(RealSpdkE2E, AnApplicationInItsOwnPidNamespaceTakesOverAndItsKillGoesToTheStandby) {
    const std::vector<std::string> container{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                             "--kill-child=SIGKILL"};
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E9", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    auto verified = start_bdevperf("contained", 3,
                                   {"-i", shm_id(0), "--json", write_takeover_config(0, false, "contained")}, "0/2",
                                   container);
    ASSERT_EQ(exit_status(verified->wait_exit(DEADLINE_SECS)), 0) << verified->output() << sys.log();
    expect_clean_verify(verified->output(), {bdev});

    // The verify above has written every block its range covers: the holder's I/O is seen running
    // rather than landing on new blocks.
    auto holder = start_bdevperf("holder", UNTIL_STOPPED_SECS,
                                 {"-i", shm_id(1), "--json", write_takeover_config(0, false, "holder")}, "0/2",
                                 container);
    ASSERT_TRUE(eventually([&] { return holder->output().find("IOPS") != std::string::npos || !running(*holder); }));
    ASSERT_TRUE(running(*holder)) << holder->output() << sys.log();
    auto standby = start_bdevperf("standby", 3, {"-z"}, "1/2");
    ASSERT_TRUE(serves(*standby)) << standby->output();
    ::kill(holder->pid, SIGKILL);
    holder->wait_exit(DEADLINE_SECS);
    standby_takes_over_and_verifies(*standby, {bdev}, "the contained holder's kill");
}

// Two bdevperfs, each pid 1 of a PID namespace of its own as in two containers, the second also with
// a /run of its own (the daemon's lock is not seen there, and the daemon's pid names no process):
// attached at once, each takes over a group of its own and verifies clean, and the second says that
// it cannot watch the daemon's end instead of taking the daemon for gone.
TEST_F(RealSpdkE2E, TwoApplicationsThatArePid1OfTheirOwnContainersEachVerifyTheirOwnGroup) {
    int vd0 = -1;
    const std::string bdev0 = spdk_raid5_vd("EC", 16 * MiB, &vd0);
    ASSERT_FALSE(bdev0.empty());
    const int dg1 = create_group(qrapi::DGM_RAID5, claim(3, 3));
    ASSERT_EQ(dg1, 1);
    const int vd1 = create_vd(dg1, 16 * MiB, "ED");
    ASSERT_GE(vd1, 0);
    edit(dg1, "spdk_bdev", "enable");
    const std::string bdev1 = "qdg1n" + std::to_string(vd1 + 1);
    // Both are pid 1: DPDK's run-time folders are told apart by their shared-memory ids instead.
    auto second = start_bdevperf("second", 3, {"-z", "-i", shm_id(1)}, "1/2", container("second", true));
    ASSERT_TRUE(serves(*second)) << second->output();
    const std::string second_socket = socket;
    const uint64_t before = drive_bytes(0);
    auto first = start_bdevperf("first", UNTIL_STOPPED_SECS,
                                {"-i", shm_id(0), "--json", write_takeover_config(0, false, "first")}, "0/2",
                                container("first", false));
    ASSERT_TRUE(io_lands(*first, 0, before, 2 * MiB)) << first->output() << sys.log();

    socket = second_socket;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rpc("bdev_qorin_register_dg", dgid(dg1)), 0) << second->output() << sys.log();
    std::printf("[ timing   ] takeover by the second container beside the first: %.2f s\n", since(start));
    nlohmann::json results;
    ASSERT_EQ(rpc("perform_tests", "", &results), 0) << second->output();
    ASSERT_EQ(results["results"].size(), 1u) << results.dump();
    EXPECT_EQ(results["results"][0]["job"], bdev1) << results.dump();
    EXPECT_EQ(results["results"][0]["io_failed"], 0) << results.dump();
    EXPECT_NE(second->output().find("cannot watch qorinserver's end"), std::string::npos) << second->output();
    EXPECT_EQ(second->output().find("qorin server is down"), std::string::npos) << second->output();
    // Stopped from inside: unshare keeps SIGTERM from the application it runs.
    rpc("spdk_kill_instance", R"({"sig_name": "SIGTERM"})");
    EXPECT_EQ(exit_status(second->wait_exit(DEADLINE_SECS)), 0) << second->output();
    EXPECT_EQ(second->output().find("mismatch"), std::string::npos) << second->output();

    // The first verified beside the second from the second's start to its end.
    ASSERT_TRUE(running(*first)) << first->output() << sys.log();
    ASSERT_EQ(exit_status(stop_run(*first)), 0) << first->output() << sys.log();
    expect_clean_verify(first->output(), {bdev0});
    EXPECT_EQ(sys.log().find("takeover refused rather than pin the wrong one"), std::string::npos) << sys.log();
}

// A bdevperf in a container whose run/qorin is its own (only the host-memory socket is the machine's
// there), on the memory part of a bdevperf verifying on the host: it is refused at start, naming the
// overlap, before it touches memory, and the host's verify of the group and a RAM bdev stays clean.
TEST_F(RealSpdkE2E, AContainerWithItsOwnRunOnAnOverlappingPartIsRefusedAndTheHostsVerifyStaysClean) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("EE", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const uint64_t before = drive_bytes(0);
    // It runs until the second has been refused: its memory part is taken while it runs.
    auto first =
        start_bdevperf("first", UNTIL_STOPPED_SECS, {"--json", write_takeover_config(0, true, "first")}, "0/4");
    ASSERT_TRUE(io_lands(*first, 0, before, 2 * MiB)) << first->output() << sys.log();
    // Pid 1 there: its DPDK run-time folder is told apart by its shared-memory id.
    auto second = start_bdevperf("second", 6, {"-i", shm_id(0), "--json", write_takeover_config(-1, true, "second")},
                                 "0/4", container("second", true));
    EXPECT_NE(exit_status(second->wait_exit(DEADLINE_SECS)), 0) << second->output();
    EXPECT_NE(second->output().find("host memory part 0/4 ("), std::string::npos) << second->output();
    EXPECT_NE(second->output().find(") overlaps part 0/4 ("), std::string::npos) << second->output();
    ASSERT_TRUE(running(*first)) << first->output() << sys.log();
    ASSERT_EQ(exit_status(stop_run(*first)), 0) << first->output() << sys.log();
    expect_clean_verify(first->output(), {bdev, "Malloc0"});
}

// A holder stopped (SIGSTOP) while a standby is attached, so that the page's word 1 names the
// standby: the commit of a new VD pauses the group, the holder leaves the pause unanswered and is
// killed through its pin, the commit completes, and the standby takes the group over and verifies.
TEST_F(RealSpdkE2E, AStoppedHolderIsKilledByTheCommitAndTheStandbyTakesOver) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("EA", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const uint64_t before = drive_bytes(0);
    auto holder = start_bdevperf("holder", UNTIL_STOPPED_SECS, {"--json", write_takeover_config(0)}, "0/2");
    ASSERT_TRUE(io_lands(*holder, 0, before, 2 * MiB)) << holder->output() << sys.log();
    auto standby = start_bdevperf("standby", 3, {"-z"}, "1/2");
    ASSERT_TRUE(serves(*standby)) << standby->output();

    ::kill(holder->pid, SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const int added = create_vd(0, 4 * MiB, "EB");
    EXPECT_GE(added, 0) << sys.log();
    std::printf("[ timing   ] commit beside a stopped holder: %.2f s\n", since(start));
    const int status = holder->wait_exit(DEADLINE_SECS);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << sys.log();
    EXPECT_TRUE(running(*standby)) << standby->output();
    standby_takes_over_and_verifies(*standby, {bdev, "qdg0n" + std::to_string(added + 1)}, "a commit killed the holder");
}

// The daemon killed under verify, then bdev_qorin_unregister_dg: the call is answered, the group's
// bdev goes, and the application neither crashes nor hangs.
TEST_F(RealSpdkE2E, ADaemonKilledUnderIoThenAHandOverIsAnsweredWithoutACrash) {
    int vd = -1;
    const std::string bdev = spdk_raid5_vd("E4", 16 * MiB, &vd);
    ASSERT_FALSE(bdev.empty());
    const uint64_t before = drive_bytes(0);
    // The RAM bdev keeps the workload, and so the application, going once the group's bdev is gone;
    // -f: the group's failed I/Os do not end the run.
    auto perf = start_bdevperf("perf", UNTIL_STOPPED_SECS, {"-f", "--json", write_takeover_config(0, true)});
    ASSERT_TRUE(io_lands(*perf, 0, before, 2 * MiB)) << perf->output() << sys.log();
    sys.stop_server(SIGKILL);
    EXPECT_TRUE(eventually([&] { return perf->output().find("no longer exists") != std::string::npos; }))
        << perf->output();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc("bdev_qorin_unregister_dg", dgid(0)), 0) << perf->output();
    std::printf("[ timing   ] hand-over after the daemon's kill answered: %.3f s\n", since(start));
    EXPECT_TRUE(eventually([&] { return !host_has(bdev) || !running(*perf); })) << perf->output();
    EXPECT_TRUE(running(*perf)) << perf->output();
    ::kill(perf->pid, SIGTERM);
    const int status = perf->wait_exit(DEADLINE_SECS);
    const std::string out = perf->output();
    EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
}

// Two bdevperfs started at once, each on its own half of the machine's host memory and each taking
// over a group of its own at start, the first running until the test stops it once the second has
// ended: the second's start does not answer the first's takeover, the second's end does not take the
// first's group back (its I/O goes on completing), and both verify clean. Both write through bounce
// pages of the same SPDK DMA area, each write with data of its own (-U): a page that both
// applications handed out would carry one's data into the other's group.
TEST_F(RealSpdkE2E, TwoApplicationsAtOnceEachTakingOverItsOwnGroupBothVerifyClean) {
    int vd0 = -1;
    const std::string bdev0 = spdk_raid5_vd("E5", 16 * MiB, &vd0);
    ASSERT_FALSE(bdev0.empty());
    const int dg1 = create_group(qrapi::DGM_RAID5, claim(3, 3));
    ASSERT_EQ(dg1, 1);
    const int vd1 = create_vd(dg1, 16 * MiB, "E7");
    ASSERT_GE(vd1, 0);
    edit(dg1, "spdk_bdev", "enable");
    const std::string bdev1 = "qdg1n" + std::to_string(vd1 + 1);

    auto first = start_bdevperf("first", UNTIL_STOPPED_SECS,
                                {"-U", "--json", write_takeover_config(0, false, "first")}, "0/2");
    const std::string first_socket = socket;
    auto second = start_bdevperf("second", 2, {"-U", "--json", write_takeover_config(1, false, "second")}, "1/2");
    ASSERT_EQ(exit_status(second->wait_exit(DEADLINE_SECS)), 0) << second->output() << sys.log();
    ASSERT_TRUE(running(*first)) << first->output() << sys.log();
    socket = first_socket;
    const uint64_t done = completed_ios(bdev0);
    EXPECT_TRUE(eventually([&] { return completed_ios(bdev0) >= done + 1000 || !running(*first); }))
        << first->output() << sys.log();
    ASSERT_TRUE(running(*first)) << first->output() << sys.log();
    ASSERT_EQ(exit_status(stop_run(*first)), 0) << first->output() << sys.log();
    expect_clean_verify(first->output(), {bdev0});
    expect_clean_verify(second->output(), {bdev1});
}

}  // namespace
