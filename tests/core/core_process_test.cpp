// qorin_core as a process: command line, socket name, handshake, exit statuses and the way out when
// the device creation fails.
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "tests/core/core_test_support.h"
#include "tests/support/faults.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Starts qorin_core as a child process and judges it from outside, by its exit status, captured
// output, log file and answers on its socket. After the command-line checks, the tests follow one
// path: pick a free port, start the core below the machine's root, wait until it listens, and then
// bring about its end by a signal, a fault or a failed device creation. The log is read after the
// process has ended, so the lines of its shutdown are in it.
class CoreProcessTest : public testing::Test {
protected:
    std::string out(const std::string& name) const { return machine.root + "/" + name + ".out"; }
    // Reads the file anew on each call. A missing log gives an empty text, so it shows up as a
    // failed search in the caller.
    std::string log_file(int ctlr) const {
        std::ifstream f(machine.root + "/var/log/qorin/qorin_core" + std::to_string(ctlr) + ".log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    SimMachine machine;
    // An alias, not a copy; it is bound to the machine's string and so has to stay declared below
    // the machine.
    const std::string& root = machine.root;
};

// A process that a signal ended has no exit status. It gives -1000, which lies outside 0 to 255
// and so cannot match an expected status.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1000; }

TEST_F(CoreProcessTest, BadCommandLinesExitWithMinus22) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // Some texts would pass a careless parser: 4294967296 is 2 to the power of 32 and would become
    // the valid id 0 when cut to 32 bits, 1x would be read as 1 up to the letter, and a leading
    // space would be skipped.
    const Case cases[] = {
        {{"-c", "2"}, "Invalid controller ID = 2"},
        {{"-c", "-1"}, "Invalid controller ID = -1"},
        {{"-p", "50057"}, "Must specify controller ID"},
        {{"-c", "0", "-p", "-5"}, "Invalid port number = -5"},
        {{"-c", "0", "--bogus"}, "Usage: qorin_core [options]"},
        // Numbers are whole decimal texts in range; the refusal shows the text and the usage.
        {{"-c", "abc"}, "Invalid controller ID = abc\n\nUsage: qorin_core"},
        {{"-c", "1x"}, "Invalid controller ID = 1x"},
        {{"-c", " 1"}, "Invalid controller ID =  1"},
        {{"-c", "4294967296"}, "Invalid controller ID = 4294967296"},
        {{"-c", "0", "-p", "7000x"}, "Invalid port number = 7000x\n\nUsage: qorin_core"},
        {{"-c", "0", "-p", ""}, "Invalid port number = \n"},
        {{"-c", "0", "extra"}, "Unexpected argument: extra\n\nUsage: qorin_core"},
    };
    int i = 0;
    for (const Case& c : cases) {
        auto p = start_core(c.args, out("bad" + std::to_string(i++)));
        ASSERT_GT(p->pid, 0);
        int status = p->wait_exit(10);
        // Only the low eight bits of an exit status survive, so -22 becomes 256 - 22 = 234.
        EXPECT_EQ(exit_status(status), 234) << c.text;  // -22 as the parent sees it
        EXPECT_NE(p->output().find(c.text), std::string::npos) << p->output();
    }
    auto v = start_core({"-v"}, out("version"));
    EXPECT_EQ(exit_status(v->wait_exit(10)), 0);
    // The whole output is compared, so the version switch may print this one line and nothing
    // else.
    EXPECT_EQ(v->output(), std::string(get_driver_product_line_str()) + " " + qorin_version_str() + "\n");
}

TEST_F(CoreProcessTest, ServesHandShakeOnItsAbstractNameAndRefusesASecondInstance) {
    const int port = free_core_port();
    auto core = start_core({"-c", "1", "-p", std::to_string(port), "--root", root}, out("core"));
    ASSERT_TRUE(wait_listening(*core, port, 20)) << core->output();

    auto stub = core_stub(port);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    qrcore::CoreVoid req;
    qrcore::HandShakeRes res;
    grpc::Status st = stub->HandShake(&ctx, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The pid proves that the process started here answers, and not another one on the same name.
    EXPECT_EQ(res.core_pid(), static_cast<uint32_t>(core->pid));

    // Device calls follow the refusal rules over the wire too.
    grpc::ClientContext ctx2;
    // A client context serves a single call, hence ctx2 here and ctx3 below. The empty message is
    // request and reply at once.
    qrcore::CoreVoid v;
    st = stub->GdevBreak(&ctx2, v, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), ": Gdev not yet created");

    // The second instance has a root of its own and keeps its files apart from the first one's, so
    // the shared port is what makes it fail. Its status -12 arrives as 256 - 12 = 244.
    auto second = start_core({"-c", "1", "-p", std::to_string(port), "--root", root + "/second"}, out("second"));
    EXPECT_EQ(exit_status(second->wait_exit(20)), 244) << second->output();  // -12
    EXPECT_NE(second->output().find("Failed to create Server"), std::string::npos);
    EXPECT_NE(second->output().find("Cannot listen on unix-abstract:qorincore:" + std::to_string(port) +
                                    ": Address already in use"),
              std::string::npos)
        << "the cause follows";

    // SIGUSR2 dumps the queues and the daemon keeps serving.
    ASSERT_EQ(::kill(core->pid, SIGUSR2), 0);
    // This answer may come before the dump is complete; the loop below waits for the dump.
    grpc::ClientContext ctx3;
    ctx3.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(stub->HandShake(&ctx3, req, &res).ok());
    // sigwait hands out the lowest pending signal first: SIGINT would overtake an unhandled SIGUSR2.
    const std::string dump_line = "\tPD 0 Queue 1~64 not ready";
    // Waits at most 500 times 20 ms, 10 seconds in all. The loop also ends without the line, and
    // the check near the end of the test then fails.
    for (int i = 0; i < 500 && core->output().find(dump_line) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ASSERT_EQ(::kill(core->pid, SIGINT), 0);
    EXPECT_EQ(exit_status(core->wait_exit(20)), 0);
    const std::string log = log_file(1);
    EXPECT_NE(log.find("Core1 listening on unix-abstract:qorincore:" + std::to_string(port)), std::string::npos)
        << log;
    EXPECT_NE(log.find("Shutting down..."), std::string::npos);
    // Without CAP_SYS_RESOURCE (containers, even as root) the score stays; the next line says why.
    const std::string oom = "Failed to adjust OOM score\n";
    if (size_t at = log.find(oom); at != std::string::npos) {
        const size_t next = at + oom.size();
        // The cut-out text is exactly the line after the message, up to its newline, so a cause
        // logged somewhere later does not count.
        EXPECT_NE(log.substr(next, log.find('\n', next) - next).find("Cannot write /proc/"), std::string::npos) << log;
    }
    EXPECT_NE(core->output().find(dump_line), std::string::npos);
    // An abstract name exists only while a socket is bound to it, so it has to be gone with the
    // process.
    EXPECT_FALSE(abstract_socket_listed("qorincore:" + std::to_string(port)));
}

TEST_F(CoreProcessTest, AFaultInAThreadIsLoggedWithItsStackAndEndsTheDaemon) {
    for (const int sig : {SIGSEGV, SIGABRT}) {
        const std::string name = std::string("SIG") + sigabbrev_np(sig);
        const int port = free_core_port();
        // The name carries the signal, so the trigger file left by the first round cannot set off
        // the fault of the second.
        const std::string trigger = root + "/fault-" + name;
        ProgramRun run;
        run.env = fault_thread_env(sig, trigger);
        auto core = start_core({"-c", "0", "-p", std::to_string(port), "--root", root}, out(name), run);
        ASSERT_TRUE(wait_listening(*core, port, 20)) << core->output();
        // A thread blocking one of these would end silently at its fault.
        EXPECT_EQ(threads_blocking(core->pid, {SIGSEGV, SIGBUS, SIGFPE, SIGILL}), "");

        // The file's existence is the trigger and its content stays empty. It is created only now,
        // so the fault hits a core that already listens.
        std::ofstream(trigger).close();
        const int status = core->wait_exit(20);
        EXPECT_EQ(fault_end_mismatch(status, sig, core->output()), "") << name << "\n" << core->output();
        const std::string log = log_file(0);
        const size_t at = log.find("] [qorin_core0] [critical] Fatal signal " + std::to_string(sig) + " (" + name +
                                   ") in thread ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("(qorin_fault)", at), std::string::npos) << log;
        // The stack is searched from the fatal line on, and the function from the stack's heading
        // on. If the heading is missing, the inner search gives npos, a search from there finds
        // nothing, and the check fails.
        EXPECT_NE(log.find("(qorin_test_fault+0x", log.find("Stack of thread", at)), std::string::npos) << log;
        // Both rounds use controller 0 and so the same log file; without the removal the second
        // round would also read the first one's lines.
        std::filesystem::remove(root + "/var/log/qorin/qorin_core0.log");
    }
}

// A call through a null or an unmapped function pointer, a return address that cannot be read, and
// stacks that cannot be walked at all.
TEST_F(CoreProcessTest, AFaultInAFrameThatCannotBeReadIsLoggedAndEndsTheDaemon) {
    for (const int kind : BAD_FRAMES) {
        const std::string name = "frame-" + std::to_string(kind);
        const int port = free_core_port();
        const std::string trigger = root + "/fault-" + name;
        ProgramRun run;
        run.env = bad_frame_thread_env(kind, trigger);
        auto core = start_core({"-c", "0", "-p", std::to_string(port), "--root", root}, out(name), run);
        ASSERT_TRUE(wait_listening(*core, port, 20)) << core->output();
        std::ofstream(trigger).close();
        const int status = core->wait_exit(20);
        // The expected end is that of a SIGSEGV for each kind of frame; only the report in the log
        // is judged by kind.
        EXPECT_EQ(fault_end_mismatch(status, SIGSEGV, core->output()), "") << name << "\n" << core->output();
        EXPECT_EQ(bad_frame_report_mismatch(log_file(0), "qorin_core0", kind), "") << log_file(0);
        // The report check takes the whole log, so lines left by the previous kind would be judged
        // along with the next one's.
        std::filesystem::remove(root + "/var/log/qorin/qorin_core0.log");
    }
}

TEST_F(CoreProcessTest, ASegvSentByAnotherProcessStopsTheDaemonInOrder) {
    const int port = free_core_port();
    auto core = start_core({"-c", "0", "-p", std::to_string(port), "--root", root}, out("core"));
    ASSERT_TRUE(wait_listening(*core, port, 20)) << core->output();
    // A signal sent with kill is no fault of a thread. The core has to treat it as a request to
    // stop, with status 0 and no fatal report, unlike the SIGSEGV raised inside the process in the
    // tests above.
    ASSERT_EQ(::kill(core->pid, SIGSEGV), 0);
    EXPECT_EQ(exit_status(core->wait_exit(20)), 0) << core->output();
    const std::string log = log_file(0);
    EXPECT_NE(log.find("Got signal 11/"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Fatal signal"), std::string::npos) << log;
}

TEST_F(CoreProcessTest, FailedDeviceCreationEndsTheProcess) {
    ASSERT_TRUE(machine.start_sim(qorin_version_str()));
    const int port = free_core_port();
    auto core = start_core({"-c", "0", "-p", std::to_string(port), "--root", root}, out("core"));
    ASSERT_TRUE(wait_listening(*core, port, 20)) << core->output();

    auto stub = core_stub(port);
    qrcore::GdevCreateReq req;
    req.set_ctlr_id(0);
    req.set_uuid("GPU-00000000-0000-0000-0000-000000000001");
    // The test's own pid stands in for the management daemon. It stays alive throughout, so the
    // core's end comes from the failed creation and not from a vanished daemon.
    req.set_server_pid(static_cast<uint32_t>(::getpid()));
    qrcore::GdevCreateRes res;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Status st = stub->GdevCreate(&ctx, req, &res);
    // The caller still gets the reason as a normal reply, although the process ends soon
    // afterwards.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();

    // The control device was opened and the module's version matched, but the machine has no such
    // GPU; the watcher then ends the process in an orderly way.
    EXPECT_EQ(exit_status(core->wait_exit(20)), 0) << core->output();
    const std::string log = log_file(0);
    EXPECT_NE(log.find("CreateGDEV: Check UUID failed: GPU-00000000-0000-0000-0000-000000000001"), std::string::npos)
        << log;
    // 15 is SIGTERM, which the test does not send: the core ends itself along its signal path.
    EXPECT_NE(log.find("Got signal 15/"), std::string::npos) << log;
}

}  // namespace
