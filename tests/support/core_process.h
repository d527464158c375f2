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

// A qorin_core started with `args`; standard output and error go to `out_path`. Killed (SIGKILL)
// when the object goes while the process still runs.
struct CoreProcess {
    pid_t pid = -1;
    std::string out_path;
    ~CoreProcess();
    // Waits up to `seconds` for the exit; the raw wait status, or -1 when it did not end.
    int wait_exit(int seconds);
    std::string output() const;
};
std::unique_ptr<CoreProcess> start_core(const std::vector<std::string>& args, const std::string& out_path);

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
