// qorin_spdk_host and qorin_spdk_rpc as processes: start, calls, saved configuration, signals,
// module libraries, failed starts, and a verify workload on a simulated machine.
#include "sim/spdk/app/rpc_client.h"
#include "tests/support/sim_machine.h"
#include "tests/support/spdk_page_daemon.h"
#include "tests/support/temp_root.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// Returns the whole file as text, or an empty string if it cannot be opened.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program run with its standard output and error in files of `dir`.
class Process {
public:
    // Forks, points the child's output and error at files and executes the program. Files, unlike
    // pipes, never block a child that nobody reads from. Each start of this object moves on to the
    // next number, and out() and err() read the latest.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& dir)
    {
        out_path_ = dir + "/out." + std::to_string(++runs_);
        err_path_ = dir + "/err." + std::to_string(runs_);
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // execv wants pointers to non-const char but does not change the strings. The first
            // entry is the program's own path, by convention.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        // Only the parent gets here, since the child either becomes the program or exits with 127.
        // True therefore means that the fork worked; a program that could not be executed shows up
        // as status 127 in wait().
        return pid_ > 0;
    }

    // The exit status, or 128 + the signal; killed and -1 after `seconds`.
    int wait(int seconds = 120)
    {
        // The steady clock keeps the limit right even if the system time is changed meanwhile.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the process id may be given to another process, so it is forgotten
                // here and the destructor will not signal it.
                pid_ = -1;
                // An exit with 1 gives 1, while a process ended by SIGTERM, signal 15, gives 143.
                // A 0 after stop() therefore means that the program handled the signal and exited
                // normally.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

    int stop(int sig = SIGTERM)
    {
        ::kill(pid_, sig);
        return wait();
    }

    // Ends a child that is still running when a failed ASSERT leaves the test early. After wait(),
    // or without a start, pid_ is -1 and there is nothing to do.
    ~Process()
    {
        if (pid_ > 0)
            stop(SIGKILL);
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    int runs_ = 0;
    std::string out_path_, err_path_;
};

class SpdkHostProcessTest : public testing::Test {
protected:
    void SetUp() override { socket = dir.path("/spdk.sock"); }

    // Starting the process says nothing about its socket, so this polls until a connection
    // succeeds. On false the tests print the host's error output.
    bool start(const std::vector<std::string>& args)
    {
        if (!host.start(QORIN_SPDK_HOST_PATH, args, dir.path()))
            return false;
        return wait_until([this] {
            SimSpdkRpcClient probe;
            return probe.connect(socket) == 0;
        });
    }

    // A failed call fails the test but does not end it: the caller gets a null value, which its
    // own comparison then reports too.
    json result(const std::string& method, const std::string& params = "")
    {
        std::string text;
        SimSpdkRpcError error;
        int rc = sim_spdk_rpc_call(socket, method, params, 30000, &text, &error);
        EXPECT_EQ(rc, 0) << method << ": " << error.message;
        return rc == 0 ? json::parse(text) : json();
    }

    // For calls that must fail. -EREMOTEIO is expected as the return value, and the host's own
    // code and message come back in the error.
    SimSpdkRpcError error_of(const std::string& method, const std::string& params = "")
    {
        std::string text;
        SimSpdkRpcError error;
        EXPECT_EQ(sim_spdk_rpc_call(socket, method, params, 30000, &text, &error), -EREMOTEIO) << method;
        return error;
    }

    // Members are destroyed in reverse order, so the host is stopped before the directory with its
    // socket and output files goes away.
    TempPlatformRoot dir;
    std::string socket;
    Process host;
};

TEST_F(SpdkHostProcessTest, ServesSavesAndRestartsFromItsSavedConfiguration)
{
    ASSERT_TRUE(start({"-r", socket, "-m", "0x3"})) << host.err();
    EXPECT_EQ(result("bdev_malloc_create", R"({"name": "Malloc0", "num_blocks": 1024, "block_size": 512})"), "Malloc0");
    EXPECT_EQ(result("bdev_malloc_create",
                     R"({"name": "Malloc1", "num_blocks": 256, "block_size": 4096, "optimal_io_boundary": 16})"),
              "Malloc1");
    // Kept to compare with the listing after the restart.
    json bdevs = result("bdev_get_bdevs");
    ASSERT_EQ(bdevs.size(), 2u);
    std::string saved = dir.path("/saved.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a host reads it.
    std::ofstream(saved) << result("save_config").dump(2);

    // The client program prints the result, or exits 1 with the error.
    Process rpc;
    ASSERT_TRUE(rpc.start(QORIN_SPDK_RPC_PATH, {"-s", socket, "bdev_get_bdevs", R"({"name": "Malloc1"})"}, dir.path()));
    EXPECT_EQ(rpc.wait(), 0);
    EXPECT_EQ(json::parse(rpc.out()), json::array({bdevs[1]}));
    ASSERT_TRUE(rpc.start(QORIN_SPDK_RPC_PATH, {"-s", socket, "bdev_frobnicate"}, dir.path()));
    EXPECT_EQ(rpc.wait(), 1);
    EXPECT_NE(rpc.err().find("Method not found"), std::string::npos) << rpc.err();

    EXPECT_EQ(host.stop(SIGTERM), 0) << host.err();
    EXPECT_EQ(host.err().find("left"), std::string::npos) << host.err();

    ASSERT_TRUE(start({"-r", socket, "--json", saved})) << host.err();
    // The whole listing must match, including the uuid of each bdev. Neither was given one at
    // creation, so the saved calls must carry them.
    EXPECT_EQ(result("bdev_get_bdevs"), bdevs);
    // SIGINT must end the host as cleanly as SIGTERM did above.
    EXPECT_EQ(host.stop(SIGINT), 0) << host.err();
}

TEST_F(SpdkHostProcessTest, LoadsModuleLibraries)
{
    ASSERT_TRUE(start({"-r", socket, "--load", QORIN_SPDK_TEST_MODULE_PATH, "-L", "test_loadable"})) << host.err();
    EXPECT_EQ(result("test_loadable_echo", R"({"text": "hi", "count": 3})"), json({{"text", "hi"}, {"count", 3}}));
    // A number where the text is expected fails with -32603, the code for parameters that do not
    // decode.
    EXPECT_EQ(error_of("test_loadable_echo", R"({"text": 1})").code, -32603);
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.err();
    std::string err = host.err();
    // The host has already exited here, so the line written at its end is in the file too.
    size_t init = err.find("test_loadable: init\n"), echo = err.find("echo hi\n"), fini = err.find("test_loadable: fini");
    EXPECT_NE(init, std::string::npos) << err;
    EXPECT_NE(echo, std::string::npos) << err;
    EXPECT_NE(fini, std::string::npos) << err;
    // A search that finds nothing gives npos, the largest value, so this comparison would pass
    // without a fini line. The checks above rule that out.
    EXPECT_LT(init, fini);
}

TEST_F(SpdkHostProcessTest, AFailedStartExitsNonZeroWithTheModulesLines)
{
    // Waiting for the start call leaves time to tell the module to fail. Its init then runs, and
    // is refused, within framework_start_init.
    ASSERT_TRUE(start({"-r", socket, "--load", QORIN_SPDK_TEST_MODULE_PATH, "--wait-for-rpc"})) << host.err();
    EXPECT_EQ(result("test_loadable_fail_init"), true);
    SimSpdkRpcError e = error_of("framework_start_init");
    // The module's failure reaches the caller as a negative errno in the error code.
    EXPECT_EQ(e.code, -EIO);
    // No signal is sent: the host exits by itself after the failed start.
    EXPECT_NE(host.wait(), 0);
    EXPECT_NE(host.err().find("test_loadable: init refused"), std::string::npos) << host.err();

    std::string config = dir.path("/bad.json");
    std::ofstream(config) << R"({"subsystems": [{"subsystem": "bdev", "config": [
        {"method": "bdev_malloc_create", "params": {"name": "A", "num_blocks": 8, "block_size": 512}},
        {"method": "bdev_malloc_create", "params": {"name": "A", "num_blocks": 8, "block_size": 512}}]}]})";
    // Starts the process directly, since the fixture's start() would wait for the socket of a host
    // that is about to exit.
    ASSERT_TRUE(host.start(QORIN_SPDK_HOST_PATH, {"-r", socket, "--json", config}, dir.path()));
    EXPECT_EQ(host.wait(), 1);
    EXPECT_NE(host.err().find("bdev_malloc_create failed"), std::string::npos) << host.err();
}

TEST(SpdkHostMachineTest, VerifiesOnFourReactorCoresOfASimulatedMachine)
{
    SimMachine machine;
    std::string config = machine.root + "/spdk.json";
    // A holds 4096 blocks of 512 bytes, 2 MiB, and B 1024 blocks of 4096 bytes, 4 MiB, so the
    // workload runs over two block sizes.
    std::ofstream(config) << R"({"subsystems": [{"subsystem": "bdev", "config": [
        {"method": "bdev_malloc_create", "params": {"name": "A", "num_blocks": 4096, "block_size": 512}},
        {"method": "bdev_malloc_create", "params": {"name": "B", "num_blocks": 1024, "block_size": 4096}}]}]})";
    // Mask 0xF has bits 0 to 3 set, hence four cores, and the output is later expected to report
    // four jobs.
    std::vector<std::string> args = {"--root", machine.root, "-m", "0xF", "--json", config, "--workload", "verify",
                                     "--bdev", "A,B", "--qd", "8", "--ios", "20000", "--seed", "3"};
#ifdef QORIN_SPDK_BDEV_QORIN_PATH
    // The drive-group module library: its SPDK names resolve here, its log flag registers, and it
    // gets the machine's root.
    args.insert(args.end(), {"--load", QORIN_SPDK_BDEV_QORIN_PATH, "-L", "bdev_qorin"});
#endif
    // Without the kernel-module stand-in the machine has no host memory: the start fails.
    Process host;
    ASSERT_TRUE(host.start(QORIN_SPDK_HOST_PATH, args, machine.root));
    EXPECT_EQ(host.wait(), 1);

    // A copy is changed, so the machine's own configuration stays as it was.
    KmodSimConfig sim_config = machine.config;
    sim_config.version_text = "";  // the build's own, as the drive-group module carries it
    ASSERT_TRUE(machine.start_sim(sim_config));
#ifdef QORIN_SPDK_BDEV_QORIN_PATH
    // The drive-group module starts only beside a running management daemon.
    SpdkPageDaemon daemon(machine.server, getpid());
    // The daemon object lives until the end of the test and so covers the whole run of the host
    // below.
    ASSERT_TRUE(daemon.mapped());
#endif
    // The arguments are the same as in the failed start, so only what was started around the host
    // makes the difference.
    ASSERT_TRUE(host.start(QORIN_SPDK_HOST_PATH, args, machine.root));
    EXPECT_EQ(host.wait(), 0) << host.out() << host.err();
    EXPECT_NE(host.out().find("4 job(s)"), std::string::npos) << host.out();
    // Besides the exit status, the printed summary must show that the jobs saw no failed I/O and
    // no data that differed.
    EXPECT_NE(host.out().find("0 errors, 0 miscompares"), std::string::npos) << host.out();
}

}  // namespace
