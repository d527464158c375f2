// qorin_server as a program on the shared simulated machine: the kernel-module stand-in in the test
// process, the two core daemons on a per-test port base, controller records written by the
// installer stand-in. Each test asserts the exit status, the output and the daemon's log.
#include "common/base/qorin_build_version.h"
#include "tests/support/core_process.h"
#include "tests/support/faults.h"
#include "tests/support/grpc_probe.h"
#include "tests/support/server_machine.h"
#include "tests/support/sim_machine.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qorinapi_public_service.grpc.pb.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// What reflection lists on either address.
const std::set<std::string> SERVICES{"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI",
                                     "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"};

class QorinServerProgram : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine.make_daemon_dirs()); }

    // The kernel-module stand-in, the core daemons of `ctlrs` and the controller records of both GPUs.
    void start_machine(const std::vector<int>& ctlrs = {0, 1}) {
        ASSERT_TRUE(machine.start_sim(qorin_version_str()));
        for (int id : ctlrs) {
            cores.push_back(machine.start_core(id, port + 1 + id));
            ASSERT_TRUE(cores.back());
            ASSERT_TRUE(wait_listening(*cores.back(), port + 1 + id, 30)) << cores.back()->output();
        }
        auto installer = start_program(QORIN_INSTALL_SIM_PATH, {"--root", machine.root}, machine.root + "/install.out");
        const int status = installer->wait_exit(60);
        ASSERT_EQ(exit_status(status), 0) << installer->output();
    }

    void write_settings(const std::string& text) {
        std::filesystem::create_directories(machine.root + "/etc/qorin");
        std::ofstream(machine.root + "/etc/qorin/qorinserver.conf") << "[global]\n" << text;
    }

    // qorin_server on this machine and port with `args` in front.
    std::unique_ptr<CoreProcess> start_server(std::vector<std::string> args = {}, ProgramRun run = {}) {
        for (const char* a : {"--root", machine.root.c_str(), "-p"}) args.push_back(a);
        args.push_back(std::to_string(port));
        run.err_path = machine.root + "/qorin_server.err";
        return start_program(QORIN_SERVER_PATH, args, machine.root + "/qorin_server.out", run);
    }

    // Runs it to its end: the exit status as main returned it.
    int run_server(std::vector<std::string> args = {}, ProgramRun run = {}) {
        server = start_server(std::move(args), std::move(run));
        return exit_status(server->wait_exit(120));
    }

    std::string log() const { return read_text_file(machine.root + "/var/log/qorin/qorin_server.log"); }
    bool log_shows(const std::string& text) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, 60);
    }
    // Where `text` first appears in the log; npos when it does not.
    size_t log_at(const std::string& text) const { return log().find(text); }

    // Another program listens on 127.0.0.1 at the port: the daemon never serves, ends with -EADDRINUSE
    // and names the port.
    void expect_taken_port_refused() {
        EXPECT_EQ(run_server(), 256 - EADDRINUSE) << log();
        EXPECT_EQ(log_at("Server listening"), std::string::npos) << log();
        EXPECT_NE(server->errors().find("Failed to create Server\n"), std::string::npos) << server->errors();
        EXPECT_NE(server->errors().find("Port " + std::to_string(port) + " is in use by another program (EADDRINUSE)\n"),
                  std::string::npos)
            << server->errors();
        EXPECT_NE(log_at("Cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
                  std::string::npos)
            << log();
    }

    // The fault qorin_test_bad_frame(kind) in a thread of a running daemon: reported, and the end by
    // the signal.
    void expect_bad_frame_reported(int kind) {
        start_machine();
        const std::string trigger = machine.root + "/fault";
        ProgramRun run;
        run.env = bad_frame_thread_env(kind, trigger);
        server = start_server({}, run);
        ASSERT_TRUE(log_shows("Server listening on 127.0.0.1:" + std::to_string(port))) << log();
        std::ofstream(trigger).close();
        const int status = server->wait_exit(60);
        EXPECT_EQ(fault_end_mismatch(status, SIGSEGV, server->errors()), "") << server->errors();
        EXPECT_EQ(bad_frame_report_mismatch(log(), "qorin_server", kind), "") << log();
    }

    SimMachine machine;
    const int port = free_server_port();
    std::vector<std::unique_ptr<CoreProcess>> cores;
    std::unique_ptr<CoreProcess> server;
};

TEST_F(QorinServerProgram, HelpVersionAndBadOptionsEndBeforeTheMachineIsTouched) {
    // No control device exists on this machine: none of these may reach it.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-h"}, 0, "\nUsage: "},
        {{"-v"}, 0, std::string(get_driver_product_line_str()) + " " + qorin_version_str() + "\n"},
        {{"--no-such-option"}, 234, "\nUsage: "},
        {{"-p"}, 234, "\nUsage: "},
        {{"-p", "5x"}, 234, "Invalid port: 5x"},
        {{"-p", "65534"}, 234, "Invalid port: 65534"},
    };
    for (const Case& c : cases) {
        auto p = start_program(QORIN_SERVER_PATH, c.args, machine.root + "/out", {});
        EXPECT_EQ(exit_status(p->wait_exit(60)), c.status) << c.args[0];
        EXPECT_NE(p->output().find(c.out), std::string::npos) << c.args[0] << "\n" << p->output();
    }
    EXPECT_FALSE(std::filesystem::exists(machine.root + "/var/log/qorin/qorin_server.log"));
}

TEST_F(QorinServerProgram, AnOrdinaryUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    ProgramRun nobody;
    nobody.as_nobody = true;
    EXPECT_EQ(run_server({}, nobody), 255);
    EXPECT_NE(server->output().find(std::string(QORIN_SERVER_PATH) + " must be run with root privilege.\n"),
              std::string::npos)
        << server->output();
}

TEST_F(QorinServerProgram, NoControlDeviceEndsWithMinus19) {
    EXPECT_EQ(run_server(), 256 - 19);
    EXPECT_NE(log_at("Failed to open qorin kernel interface"), std::string::npos) << log();
}

TEST_F(QorinServerProgram, AMissingCoreDaemonFailsInitializeAndTheServiceIsShutDown) {
    start_machine({0});
    EXPECT_EQ(run_server(), 256 - 107) << log();
    const size_t failed = log_at("Failed to initialize service: -107");
    ASSERT_NE(failed, std::string::npos) << log();
    EXPECT_LT(log_at("Failed to connect Core1"), failed);
    // The service's stop ran before the process ended: its managers went, then the pages.
    const std::string text = log();
    const size_t managers = text.find("LedManager shutdown", failed);
    EXPECT_NE(managers, std::string::npos) << text;
    EXPECT_LT(managers, text.find("Shared ipc page unmapped", failed)) << text;
    EXPECT_EQ(text.find("Server listening"), std::string::npos);
}

TEST_F(QorinServerProgram, TlsAskedForWithAnUnreadableKeyNeverServes) {
    write_settings("enable_ssl=true\nroot_ca=/etc/qorin/ssl/ca.crt\nserver_crt=/etc/qorin/ssl/server.crt\n"
                   "server_key=/etc/qorin/ssl/server.key\n");
    std::filesystem::create_directories(machine.root + "/etc/qorin/ssl/server.key");  // a folder: unreadable
    std::ofstream(machine.root + "/etc/qorin/ssl/ca.crt") << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(machine.root + "/etc/qorin/ssl/server.crt") << "-----BEGIN CERTIFICATE-----\n";
    // No kernel-module stand-in runs: the check comes before anything is acquired.
    EXPECT_EQ(run_server(), 256 - 21);
    EXPECT_NE(server->errors().find("server key file " + machine.root + "/etc/qorin/ssl/server.key: Is a directory"),
              std::string::npos)
        << server->errors();
    // Nothing was acquired: no log, nothing listening.
    EXPECT_FALSE(std::filesystem::exists(machine.root + "/var/log/qorin/qorin_server.log"));
}

TEST_F(QorinServerProgram, ATakenPortEndsWithEaddrinuseNamingThePort) {
    start_machine();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    expect_taken_port_refused();
    ::close(fd);
    // The event thread had started; it was told to stop before the clean-ups joined it. (Where udev
    // cannot be watched it ends at once after its error line.)
    if (log_at("Event thread: started") != std::string::npos) {
        EXPECT_LT(log_at("Event thread: started"), log_at("event thread: exited")) << log();
    }
}

TEST_F(QorinServerProgram, APortAnotherGrpcServerListensOnIsTakenToo) {
    start_machine();
    // gRPC lets other sockets listen on its server's port too (SO_REUSEPORT) unless told not to.
    qrapi::QorinAPIPublic::Service stranger_service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
    builder.RegisterService(&stranger_service);
    std::unique_ptr<grpc::Server> stranger = builder.BuildAndStart();
    ASSERT_NE(stranger, nullptr);
    expect_taken_port_refused();
    stranger->Shutdown();
}

TEST_F(QorinServerProgram, AFaultInAWorkerThreadIsLoggedWithItsStackAndEndsTheDaemon) {
    start_machine();
    const std::string trigger = machine.root + "/fault";
    ProgramRun run;
    run.env = fault_thread_env(SIGSEGV, trigger);
    server = start_server({}, run);
    ASSERT_TRUE(log_shows("Server listening on 127.0.0.1:" + std::to_string(port))) << log();
    // A thread blocking one of these would end silently at its fault.
    EXPECT_EQ(threads_blocking(server->pid, {SIGSEGV, SIGBUS, SIGFPE, SIGILL}), "");

    std::ofstream(trigger).close();
    const int status = server->wait_exit(60);
    EXPECT_EQ(fault_end_mismatch(status, SIGSEGV, server->errors()), "") << server->errors();
    const size_t at = log_at("] [qorin_server] [critical] Fatal signal 11 (SIGSEGV) in thread ");
    ASSERT_NE(at, std::string::npos) << log();
    const std::string text = log();
    EXPECT_NE(text.find("(qorin_fault): code 1, address 0x10\n", at), std::string::npos) << text;
    EXPECT_NE(text.find("(qorin_test_fault+0x", text.find("Stack of thread", at)), std::string::npos) << text;
    EXPECT_NE(server->errors().find("Fatal signal 11 (SIGSEGV)"), std::string::npos) << server->errors();
}

// A thread's call through a null function pointer, and a return address the stack walk cannot read.
TEST_F(QorinServerProgram, ACallThroughANullFunctionPointerIsLoggedWithItsCallerAndEndsTheDaemon) {
    expect_bad_frame_reported(BAD_FRAME_NULL_CALL);
}

TEST_F(QorinServerProgram, AReturnAddressThatCannotBeReadEndsTheStackNotTheReport) {
    expect_bad_frame_reported(BAD_FRAME_UNREADABLE_RETURN);
}

// No walk can start from a return address that cannot be read: one line says so, no frame follows.
TEST_F(QorinServerProgram, AStackThatCannotBeWalkedIsOneLineWithoutTheReportersFrames) {
    expect_bad_frame_reported(BAD_FRAME_WILD_RETURN);
}

TEST_F(QorinServerProgram, DefaultsServeUntilSigtermThenStopInOrder) {
    start_machine();
    NotifySocket notify(machine.root + "/notify.sock");
    ASSERT_TRUE(notify.ok());
    ProgramRun run;
    run.env = {"NOTIFY_SOCKET=" + machine.root + "/notify.sock"};
    server = start_server({}, run);
    EXPECT_EQ(notify.receive(60), "READY=1") << log();
    ASSERT_TRUE(log_shows("Server listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_NE(log_at("Client certificate verification is disabled."), std::string::npos);

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    bool serving = false;
    ASSERT_TRUE(grpc_health_check(channel, &serving).ok());
    EXPECT_TRUE(serving);
    std::set<std::string> names;
    ASSERT_TRUE(grpc_reflected_services(channel, &names).ok());
    EXPECT_EQ(names, SERVICES);

    ASSERT_EQ(::kill(server->pid, SIGTERM), 0);
    EXPECT_EQ(exit_status(server->wait_exit(120)), 0) << log();
    const std::string text = log();
    // The managers go last-first, then the pages; the log itself goes last of all.
    const std::vector<std::string> order{"Got signal 15/",         "Shutting down...",
                                         "EventDB shutdown",       "HotspareManager shutdown",
                                         "CCManager shutdown",     "LedManager shutdown",
                                         "SPDK shared ipc page unmapped", "Shared ipc page unmapped"};
    size_t at = 0;
    for (const std::string& line : order) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after position " << at << "\n" << text;
        at = found;
    }
}

TEST_F(QorinServerProgram, ServesOnBothAddressesAndSighupReloadsTheSettings) {
    write_settings("server_addr=127.0.0.2\n");
    start_machine();
    server = start_server();
    ASSERT_TRUE(log_shows("Server listening on 127.0.0.2:" + std::to_string(port))) << log();
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        auto channel = grpc::CreateChannel(std::string(host) + ":" + std::to_string(port),
                                           grpc::InsecureChannelCredentials());
        bool serving = false;
        ASSERT_TRUE(grpc_health_check(channel, &serving).ok()) << host;
        EXPECT_TRUE(serving) << host;
        std::set<std::string> names;
        ASSERT_TRUE(grpc_reflected_services(channel, &names).ok()) << host;
        EXPECT_EQ(names, SERVICES) << host;
    }

    ASSERT_EQ(::kill(server->pid, SIGHUP), 0);
    EXPECT_TRUE(log_shows("Controller 0: Restart kernel done")) << log();
    EXPECT_LT(log_at("Controller 0: Restart kernel start"), log_at("Controller 0: Restart kernel done"));

    // The file is read again on each SIGHUP.
    write_settings("server_addr=127.0.0.2\nenable_ctlr_breaker=true\ntarget_ctlr_id=1\n");
    ASSERT_EQ(::kill(server->pid, SIGHUP), 0);
    EXPECT_TRUE(log_shows("Controller 1: Break done")) << log();
    EXPECT_LT(log_at("Controller 1: Break start"), log_at("Controller 1: Break done"));

    ASSERT_EQ(::kill(server->pid, SIGTERM), 0);
    EXPECT_EQ(exit_status(server->wait_exit(120)), 0) << log();
}

}  // namespace
