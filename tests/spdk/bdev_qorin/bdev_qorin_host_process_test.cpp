// The drive-group module in the stand-in's application as a process of its own on the simulated
// machine: this process is the kernel-module stand-in, the management daemon's side of the SPDK page
// and the engine; JSON-RPC goes over the application's socket.
#include "sim/spdk/app/rpc_client.h"
#include "tests/support/passthrough_engine.h"
#include "tests/support/sim_engine_machine.h"
#include "tests/support/sim_machine.h"
#include "tests/support/spdk_page_daemon.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace {

constexpr uint64_t VD_BLOCKS = 4096;
constexpr int SOCKET = 1;

// The host process's side of a test; `Machine` is the shared machine, or the one with the GPU RAID
// engine in this process. A test brings its group up, then calls ready().
template <class Machine>
class HostProcessTestOn : public testing::Test {
protected:
    // The daemon's side of the page with its record of group 0; the host's socket path.
    void ready()
    {
        daemon = std::make_unique<SpdkPageDaemon>(machine.server, static_cast<int32_t>(::getpid()));
        ASSERT_TRUE(daemon->mapped());
        describe();
        socket = machine.root + "/var/tmp/spdk.sock";
    }

    void TearDown() override
    {
        if (host > 0) {
            ::kill(host, SIGKILL);
            ::waitpid(host, nullptr, 0);
        }
    }

    // The record the daemon hands over with an accepted takeover of group 0: one VD.
    void describe()
    {
        spdk_dg_info& info = daemon->record(0);
        std::memset(&info, 0, sizeof(info));
        info.vdnr = 1;
        info.max_qid = 2;
        info.db_stride = 1;
        info.ctlr_socket_idx = record_socket;
        info.raid_mode = raid_mode;
        info.flags = flags;
        info.vd_size[0] = vd_blocks;
        info.vd_serial[0] = 0x1000;
        info.block_num = vd_blocks;
    }
    // Before a new takeover: the kernel resets the group's queues, the engine starts them afresh.
    virtual void reset_queues() = 0;

    // The application with the module on cores 0 and 1 on socket `on`; its output in
    // <root>/<name>.out.
    pid_t spawn_host(std::vector<std::string> extra, const std::string& on, const std::string& name)
    {
        std::vector<std::string> args = {QORIN_SPDK_HOST_PATH, "--root", machine.root, "-m", "0x3",
                                         "--load", QORIN_SPDK_BDEV_QORIN_PATH, "-r", on};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = machine.root + "/" + name + ".out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    void start_host(std::vector<std::string> extra) { host = spawn_host(std::move(extra), socket, "host"); }

    std::string host_output(const std::string& name = "host") const
    {
        std::ifstream in(machine.root + "/" + name + ".out");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The exit status of the host `pid` once it ended, the daemon's side answering meanwhile; -1 if
    // it did not. `pid` is -1 afterwards.
    int wait_exit(pid_t& pid)
    {
        int status = -1;
        const bool ended = wait_until([&] {
            daemon->poll();
            return ::waitpid(pid, &status, WNOHANG) == pid;
        }, 60);
        if (!ended)
            ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int wait_host() { return wait_exit(host); }

    // One JSON-RPC call over the socket while the daemon's side answers the page; the result.
    nlohmann::json call(const std::string& method, const std::string& params)
    {
        std::string result;
        SimSpdkRpcError error;
        std::atomic<int> rc{1};
        std::thread t([&] { rc = sim_spdk_rpc_call(socket, method, params, 20000, &result, &error); });
        wait_until([&] {
            daemon->poll();
            return rc.load() != 1;
        });
        t.join();
        EXPECT_EQ(rc.load(), 0) << method << ": " << error.message;
        return rc.load() == 0 ? nlohmann::json::parse(result) : nlohmann::json();
    }

    // The host's framework is up.
    bool host_serves()
    {
        // Runtime methods answer once the framework is up.
        const bool up = wait_until([&] {
            std::string result;
            SimSpdkRpcError error;
            if (::waitpid(host, nullptr, WNOHANG) == host) {
                host = -1;
                return true;  // it ended: the caller's checks say so
            }
            return sim_spdk_rpc_call(socket, "bdev_get_bdevs", "", 1000, &result, &error) == 0;
        });
        return up && host > 0;
    }

    int32_t spdk_pid_word()
    {
        return __atomic_load_n(&daemon->page()->spdk_pid, __ATOMIC_ACQUIRE);
    }

    // Takeover over the socket, `save_config`, SIGTERM; a restart with `--json` that takes the group
    // over again and verifies; a host killed outright leaves the SPDK-pid word at -1.
    void takeover_saved_replayed_and_killed()
    {
        start_host({});
        ASSERT_TRUE(host_serves()) << host_output();
        EXPECT_EQ(spdk_pid_word(), host);
        EXPECT_EQ(call("bdev_qorin_register_dg", R"({"dgid": 0})"), true);
        EXPECT_TRUE(daemon->took_over(0));
        nlohmann::json bdevs = call("bdev_get_bdevs", R"({"name": "qdg0n1"})");
        ASSERT_EQ(bdevs.size(), 1u);
        EXPECT_EQ(bdevs[0]["num_blocks"], vd_blocks);
        const std::string config = machine.root + "/spdk.json";
        std::ofstream(config) << call("save_config", "").dump();
        ::kill(host, SIGTERM);
        EXPECT_EQ(wait_host(), 0) << host_output();
        // No hand-over at the application's end: the daemon learns of it from the cleared pid.
        EXPECT_TRUE(wait_until([&] { return spdk_pid_word() == -1; }));

        // Restarted with the saved configuration, the host takes the group over again and verifies.
        reset_queues();
        describe();
        start_host({"--json", config, "--workload", "verify", "--bdev", "qdg0n1", "--qd", "8", "--ios", "4000"});
        EXPECT_EQ(wait_host(), 0) << host_output();
        EXPECT_NE(host_output().find("0 errors, 0 miscompares"), std::string::npos) << host_output();

        // A host killed outright: the kernel module sees its device closed and clears its pid.
        start_host({});
        ASSERT_TRUE(host_serves()) << host_output();
        EXPECT_TRUE(wait_until([&] { return spdk_pid_word() == host; }));
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
        host = -1;
        EXPECT_TRUE(wait_until([&] { return spdk_pid_word() == -1; }));
    }

    Machine machine;
    std::unique_ptr<SpdkPageDaemon> daemon;
    uint64_t vd_blocks = VD_BLOCKS;
    uint16_t record_socket = SOCKET;
    int16_t raid_mode = 1;
    uint16_t flags = 0;
    std::string socket;
    pid_t host = -1;
};

// One VD on one drive, served by the pass-through engine.
class HostProcessTest : public HostProcessTestOn<SimMachine> {
protected:
    void SetUp() override
    {
        machine.drives_config.drives = 1;
        machine.config.numa_nodes = 2;
        machine.config.version_text = "";  // the build's own, as the module carries it
        machine.config.kern_pgnr = 1100;
        machine.config.gpu_pgnr = 64;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_TRUE(machine.start_sim(machine.config));
        ASSERT_EQ(machine.hand_over(0, 0), 0);
        ASSERT_EQ(machine.bring_up_dg(0, 0, VD_BLOCKS, 0, SOCKET), 0);
        PassthroughEngineConfig ec;
        ec.socket = SOCKET;
        ec.queues = 2;
        ec.pd_doorbells = machine.bar0_doorbells(0);
        engine = std::make_unique<PassthroughEngine>(machine.arena(), ec);
        engine->start();
        ready();
    }

    void reset_queues() override
    {
        engine->pause();
        EXPECT_EQ(machine.reset_dg(0, 0, SOCKET), 0);
        EXPECT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0);
        engine->reset_queues();
        engine->resume();
    }

    std::unique_ptr<PassthroughEngine> engine;
};

TEST_F(HostProcessTest, TakeoverSavedReplayedAndAKilledHostLeavesThePage)
{
    takeover_saved_replayed_and_killed();
}

// The engine names the group's member in dword 1 of every completion: the application's verified
// workload waits, its I/Os with the engine's answers held in the module, until the kernel side
// steps the member's queue epoch; then it runs to its end with its data.
TEST_F(HostProcessTest, IoNamingAMemberWaitsUntilTheKernelSideStepsItsEpoch)
{
    ASSERT_EQ(machine.arena().pd_queue_epoch(0) & 1, 1u) << "the member runs its queues";
    engine->name_strays(1u << 0);
    const std::string config = machine.root + "/takeover.json";
    std::ofstream(config) << R"({"subsystems": [{"subsystem": "bdev", "config": [)"
                          << R"({"method": "bdev_qorin_register_dg", "params": {"dgid": 0}}]}]})";
    start_host({"--json", config, "--workload", "verify", "--bdev", "qdg0n1", "--qd", "8", "--ios", "256"});
    EXPECT_TRUE(wait_until([&] {
        daemon->poll();
        return host_output().find("may still write into their pages") != std::string::npos;
    })) << host_output();
    engine->name_strays(0);
    EXPECT_EQ(::waitpid(host, nullptr, WNOHANG), 0) << "every I/O of the workload waits: " << host_output();
    EXPECT_EQ(host_output().find("given back"), std::string::npos) << host_output();
    machine.arena().pd_queues_down(0);
    EXPECT_EQ(wait_host(), 0) << host_output();
    EXPECT_NE(host_output().find("0 errors, 0 miscompares"), std::string::npos) << host_output();
    EXPECT_NE(host_output().find("commands kept back for stopped PD instances given back"), std::string::npos)
        << host_output();
}

// A RAID 5 group over four drives on the GPU RAID engine (CPU backend) with the parity flag.
class EngineHostProcessTest : public HostProcessTestOn<SimEngineMachine> {
protected:
    static constexpr size_t DRIVES = 4;

    void SetUp() override
    {
        machine.drives_config.drives = DRIVES;
        machine.config.numa_nodes = 2;
        machine.config.version_text = "";
        machine.config.dg_queues = 2;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_TRUE(machine.start_sim(machine.config));
        ASSERT_TRUE(machine.start_core());
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        for (size_t i = 0; i < DRIVES; ++i)
            g.drives.push_back(i);
        g.stripes = machine.drive_blocks / 256 * 256;
        g.kernel_vds = false;
        ASSERT_EQ(machine.bring_up(g), 0);
        vd_blocks = g.stripes * (DRIVES - 1);
        record_socket = static_cast<uint16_t>(machine.core->gdev->socket_idx);
        raid_mode = static_cast<int16_t>(qrapi::DGM_RAID5);
        flags = SPDK_DG_FLAG_PARITY;
        ready();
    }


    void reset_queues() override
    {
        EXPECT_TRUE(machine.launcher_pause().ok());
        EXPECT_EQ(machine.reset_dg(0, 0, machine.core->gdev->socket_idx), 0);
        for (size_t i = 0; i < DRIVES; ++i)
            EXPECT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, machine.instance(i)), 0);
        EXPECT_TRUE(machine.launcher_resume(machine.resume_info({0}, true)).ok());
    }
};

TEST_F(EngineHostProcessTest, TakeoverSavedReplayedAndAKilledHostLeavesThePage)
{
    takeover_saved_replayed_and_killed();
}

// Two groups on two drives, each served by a host process of its own on its own part of the host
// memory, both through bounce pages (the parity flag); a pass-through engine per group. Both hosts
// map the same SPDK DMA area of the node.
class TwoHostsTest : public HostProcessTestOn<SimMachine> {
protected:
    void SetUp() override
    {
        machine.drives_config.drives = 2;
        machine.config.numa_nodes = 2;
        machine.config.version_text = "";
        machine.config.kern_pgnr = 1100;
        machine.config.gpu_pgnr = 128;
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        ASSERT_TRUE(machine.start_sim(machine.config));
        for (int dg = 0; dg < 2; ++dg) {
            const int pd = machine.hand_over(static_cast<size_t>(dg), dg);
            ASSERT_GE(pd, 0);
            ASSERT_EQ(machine.bring_up_dg(dg, pd, VD_BLOCKS, 0, SOCKET), 0);
            PassthroughEngineConfig ec;
            ec.dg = dg;
            ec.pd = pd;
            ec.socket = SOCKET;
            ec.queues = 2;
            ec.pd_doorbells = machine.bar0_doorbells(static_cast<size_t>(dg));
            ec.gpu_first = 8 + 60 * static_cast<uint32_t>(dg);  // the engines' PRP lists apart
            ec.gpu_pages = 60;
            engines[dg] = std::make_unique<PassthroughEngine>(machine.arena(), ec);
            engines[dg]->start();
        }
        flags = SPDK_DG_FLAG_PARITY;
        ready();
        // Both groups in SPDK mode: the first takeover gets every part of the area but group 1's.
        daemon->set_dma_reserved(0x03);
        daemon->record(1) = daemon->record(0);
        daemon->record(1).dg_id = 1;
    }
    void reset_queues() override {}

    // The SQ tail doorbells of group dg's queues, added up: the commands its host has posted.
    uint32_t posted(int dg)
    {
        const auto* dbs = reinterpret_cast<const uint32_t*>(
            machine.arena().at(machine.arena().mem_addrs().dg_dbs[dg], QORIN_DOORBELL_PAGE_LEN));
        uint32_t n = 0;
        for (int qid = 1; qid <= 2; ++qid)
            n += __atomic_load_n(&dbs[qid * 2], __ATOMIC_ACQUIRE);
        return n;
    }

    std::unique_ptr<PassthroughEngine> engines[2];
    pid_t hosts[2] = {-1, -1};

    void TearDown() override
    {
        for (pid_t& h : hosts)
            if (h > 0)
                ::kill(h, SIGKILL), ::waitpid(h, nullptr, 0);
        HostProcessTestOn<SimMachine>::TearDown();
    }
};

// The engines hold every command until each host has posted its first round of writes, their data
// in bounce pages: a page that both applications handed out would by then hold one application's
// data under the other's write. Each verifies its own data clean, the first to take over with the
// parts of the area lent to it, the other on its group's own part.
TEST_F(TwoHostsTest, GroupsServedByTwoApplicationsAtOnceKeepTheirBouncePagesApart)
{
    for (auto& e : engines)
        e->pause();
    for (int dg = 0; dg < 2; ++dg) {
        const std::string name = "host" + std::to_string(dg);
        const std::string config = machine.root + "/" + name + ".json";
        std::ofstream(config) << R"({"subsystems": [{"subsystem": "bdev", "config": [)"
                              << R"({"method": "bdev_qorin_register_dg", "params": {"dgid": )" << dg << "}}]}]}";
        hosts[dg] = spawn_host({"--mem-part", std::to_string(dg) + "/2", "--json", config, "--workload", "verify",
                                "--bdev", "qdg" + std::to_string(dg) + "n1", "--qd", "8", "--ios", "2000",
                                "--seed", std::to_string(dg + 1)},
                               machine.root + "/var/tmp/" + name + ".sock", name);
        ASSERT_GT(hosts[dg], 0);
    }
    EXPECT_TRUE(wait_until([&] {
        daemon->poll();
        return posted(0) >= 8 && posted(1) >= 8;
    }, 30)) << host_output("host0") << host_output("host1");
    // Whichever took over first got every part but the other group's own.
    const std::pair<int, int> shares{daemon->page()->dma_shares[0], daemon->page()->dma_shares[1]};
    EXPECT_TRUE(shares == std::make_pair(0xFD, 0x02) || shares == std::make_pair(0x01, 0xFE))
        << std::hex << shares.first << " " << shares.second;
    for (auto& e : engines)
        e->resume();
    for (int dg = 0; dg < 2; ++dg) {
        SCOPED_TRACE(dg);
        const std::string name = "host" + std::to_string(dg);
        EXPECT_EQ(wait_exit(hosts[dg]), 0) << host_output(name);
        EXPECT_NE(host_output(name).find("0 errors, 0 miscompares"), std::string::npos) << host_output(name);
    }
}

}  // namespace
