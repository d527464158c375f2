/*
 * Real commands are run through qorin_os_exec, which takes a shell line, and qorin_os_run_command,
 * which takes an argument list and optional input. The tests compare the raw wait status, the
 * collected output, the log lines and what the child inherits. An exit code sits in the second
 * byte of the status and a fatal signal in the low bits, so exit 3 reads as 768 and a SIGTERM
 * death as 15.
 */
#include "common/base/command_runner.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace {

TEST(QorinOsExec, ReturnsTheRawStatusAndAppendsOutput) {
    struct Case {
        const char* cmd;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {"exit 1", 1 << 8, ""},
        {"printf 'a b\\n'; printf c; exit 3", 3 << 8, "a b\nc"},
        {"qorin_no_such_command_here 2>/dev/null", 127 << 8, ""},
        {"kill -TERM $$", SIGTERM, ""},
    };
    for (const auto& c : cases) {
        // The marker shows that output is appended to what the string held: the second case must
        // end as "<a b", a newline and "c".
        std::string out = "<";
        EXPECT_EQ(qorin_os_exec(c.cmd, out), c.status) << c.cmd;
        EXPECT_EQ(out, std::string("<") + c.output) << c.cmd;
    }
}

TEST(QorinOsExec, LogsTheCommandAndItsResult) {
    LogCapture cap;
    std::string out;
    EXPECT_EQ(qorin_os_exec("echo hi", out), 0);
    EXPECT_EQ(cap.lines(), (std::vector<CapturedLine>{{spdlog::level::debug, "qorin_os_exec: cmd 'echo hi'"},
                                                      {spdlog::level::debug, "qorin_os_exec: rc=0 result='hi\n'"}}));
}

TEST(QorinOsRunCommand, PassesArgumentsUnchangedWithoutAShell) {
    std::string out;
    // printf repeats its format for each argument left over, so every argument shows up in its own
    // brackets; a shell would have split, expanded or globbed several of them.
    const std::vector<std::string> argv = {"printf", "[%s]", "a b", "it's", "\"q\"", "$HOME", "; rm -rf x", "", "*"};
    EXPECT_EQ(qorin_os_run_command(argv, out), 0);
    EXPECT_EQ(out, "[a b][it's][\"q\"][$HOME][; rm -rf x][][*]");
}

TEST(QorinOsRunCommand, StatusEncoding) {
    std::string out;
    EXPECT_EQ(qorin_os_run_command({"sh", "-c", "exit 1"}, out), 1 << 8);
    EXPECT_EQ(qorin_os_run_command({"sh", "-c", "exit 3"}, out), 3 << 8);
    EXPECT_EQ(qorin_os_run_command({"sh", "-c", "kill -KILL $$"}, out), SIGKILL);
    // A missing tool reads as the shell's 127, never as -2, which callers take for missing data.
    EXPECT_EQ(qorin_os_run_command({"qorin_no_such_command_here"}, out), 127 << 8);
    EXPECT_EQ(qorin_os_run_command({"/nonexistent/qorin_tool"}, out), 127 << 8);
    // With no program to name there is no wait status, so the result is a negative errno.
    EXPECT_EQ(qorin_os_run_command({}, out), -EINVAL);
    EXPECT_EQ(out, "");
}

TEST(QorinOsRunCommand, FeedsStandardInputOfAnySize) {
    // One MiB is more than a pipe holds by default, so input and output have to move in turns: a
    // runner that wrote everything first would block while cat blocks on its own full output.
    std::string input(1 << 20, '\0');
    // The i / 4096 term shifts the pattern by one per 4,096 bytes (offset 0 holds 0, offset 4096
    // holds 1), so a lost or swapped block shows.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 4096);
    std::string out;
    EXPECT_EQ(qorin_os_run_command({"cat"}, out, input), 0);
    EXPECT_TRUE(out == input) << "output of " << out.size() << " bytes differs";

    out.clear();
    EXPECT_EQ(qorin_os_run_command({"cat"}, out), 0) << "no input: an empty standard input";
    EXPECT_EQ(out, "");

    // A command that ignores its input must not end the daemon with SIGPIPE.
    EXPECT_EQ(qorin_os_run_command({"true"}, out, input), 0);
    EXPECT_EQ(qorin_os_run_command({"sh", "-c", "exit 4"}, out, input), 4 << 8);
}

TEST(QorinOsRunCommand, CommandGetsNoDescriptorsAndNoBlockedSignals) {
    int fd = open(testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);  // not close-on-exec
    ASSERT_GE(fd, 3);
    sigset_t term;
    sigset_t old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked mask survives fork and exec, so the child would start with SIGTERM blocked unless
    // the runner resets it.
    pthread_sigmask(SIG_BLOCK, &term, &old);

    std::string out;
    int inherited = qorin_os_run_command({"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(fd)}, out);
    int mask = qorin_os_run_command({"grep", "SigBlk", "/proc/self/status"}, out);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fd);
    // test -e exits with 1 when the path is missing, so here a status of 1 << 8 is the wanted
    // result.
    EXPECT_EQ(inherited, 1 << 8) << "descriptor " << fd << " leaked into the command";
    EXPECT_EQ(mask, 0);
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

}  // namespace
