// The core daemon qorin_core as a process of a test: free abstract socket names, a started daemon
// with its output in a file, the wait for its socket and a raw client stub.
#pragma once

#include "qorincore.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// True when some process listens on the abstract Unix socket "@name".
bool abstract_socket_listed(const std::string& name);
// A port whose "qorincore:<port>" name nobody uses now; distinct for each call in this process.
int free_core_port();

// A program of the build started by a test (a qorin_core, for one); standard output and error go to
// `out_path`, or standard error to `err_path` when that is set. Killed (SIGKILL) when the object goes
// while the process still runs.
struct CoreProcess {
    pid_t pid = -1;          // -1 once it has been waited for
    pid_t started_pid = -1;  // kept after the wait
    int end_status = -1;     // the raw wait status once it has been waited for
    std::string out_path;
    std::string err_path;
    ~CoreProcess();
    // Waits up to `seconds` for the exit; the raw wait status, or -1 when it did not end.
    int wait_exit(int seconds);
    std::string output() const;
    std::string errors() const;  // standard error when it has its own file
    // "NAME (pid N): running", or how it ended ("exited with status 0", "killed by signal 11
    // (SIGSEGV), core dumped"), an end not yet waited for too; NAME is its output file's without
    // the extension.
    std::string describe() const;
};

// How start_program runs a program beyond its arguments.
struct ProgramRun {
    std::vector<std::string> env;  // "NAME=VALUE" entries added to (or replacing) the test's environment
    std::string err_path;          // standard error to a file of its own; empty: with standard output
    bool as_nobody = false;        // drops to the user and group nobody (65534) before it starts
};
// Starts `path` with `args` (not counting the program name), every signal unblocked; pid -1 when it
// could not be started.
std::unique_ptr<CoreProcess> start_program(const std::string& path, const std::vector<std::string>& args,
                                           const std::string& out_path, const ProgramRun& run = {});
// qorin_core with `args`, as start_program starts it.
std::unique_ptr<CoreProcess> start_core(const std::vector<std::string>& args, const std::string& out_path,
                                        const ProgramRun& run = {});
// What ProgramRun::env adds so that a daemon of the build faults in a thread of its own once the file
// `trigger` exists, as a bug would: SIGSEGV, SIGBUS, SIGFPE or SIGILL by a faulting instruction in
// the function qorin_test_fault, SIGABRT by abort() there. A preloaded library does it
// (tests/support/fault_thread.cpp); the thread starts with the signal mask the daemon's main thread
// gives its threads.
std::vector<std::string> fault_thread_env(int sig, const std::string& trigger);
// The same with a frame the stack walk cannot read (QorinBadFrame of tests/support/faults.h): a SIGSEGV
// there.
std::vector<std::string> bad_frame_thread_env(int kind, const std::string& trigger);
// The threads of process `pid` that block any of `signals` ("tid name" lines); empty when none does.
// Looked at again for up to a second while some do: a thread being created blocks every signal
// for a moment.
std::string threads_blocking(pid_t pid, const std::vector<int>& signals);
// A TCP port on 127.0.0.1 that nobody listens on now, whose next two ports are free core-daemon
// names: the management daemon's port, with its core daemons at port + 1 and port + 2.
int free_server_port();

// Waits until "@qorincore:<port>" is listed (or the process ended); false on time-out.
bool wait_listening(const CoreProcess& p, int port, int seconds);

std::unique_ptr<qrcore::QorinCoreRPC::Stub> core_stub(int port);

// While alive, this process is named "qorin_server": after device creation a core daemon watches
// its management daemon's pid and stops itself when /proc/<pid>/comm names another program. Only
// the main thread's name is the process's, so make it on the main thread (a test body's).
class ServerProcessName {
public:
    ServerProcessName();
    ~ServerProcessName();
    ServerProcessName(const ServerProcessName&) = delete;
    ServerProcessName& operator=(const ServerProcessName&) = delete;

private:
    char previous_[16] = {};
};
