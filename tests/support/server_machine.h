// The whole system as processes on one simulated machine: the kernel-module stand-in in the test
// process (emulated NVMe drives, the block layer with its virtual drives exported as files), or as
// the qorin_kmod_sim program for tests that kill it, the two core daemons on the CPU stand-in and
// qorin_server, all on this machine's root and a port base of their own. Controller records come
// from the installer stand-in; readiness arrives on a NOTIFY_SOCKET. What still runs when the object
// goes is ended in reverse order (qorin_server killed, the core daemons and a stand-in program
// stopped).
#pragma once

#include "tests/support/core_process.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_disk.h"

#include "qorinapi_async_service.grpc.pb.h"
#include "qorinapi_private_service.grpc.pb.h"
#include "qorinapi_public_service.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

// The exit status as `main` returned it (its low eight bits), or -1 when the process did not exit.
int exit_status(int wait_status);
// The whole file; empty when it cannot be read.
std::string read_text_file(const std::string& path);

// A datagram socket where a daemon's readiness arrives, as systemd's NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    // The next message; empty when none arrives within `seconds`.
    std::string receive(int seconds);

private:
    int fd_ = -1;
};

// The size of a ServerMachine's drives where the test sets none: room for a RAID 5 group of four
// with its metadata, and the data path of a real core. Tests declare their disk by it.
inline constexpr uint64_t SERVER_MACHINE_DRIVE_BYTES = 512ull << 20;

class ServerMachine {
public:
    // `drives` emulated drives of SERVER_MACHINE_DRIVE_BYTES with 4 KiB blocks.
    explicit ServerMachine(int drives = 6);
    ~ServerMachine();
    ServerMachine(const ServerMachine&) = delete;
    ServerMachine& operator=(const ServerMachine&) = delete;

    // The stand-in with its drives and block layer, both core daemons and the controller records.
    // Empty, or why it failed. FUSE missing on the host shows as "no FUSE" (callers skip). Again
    // after crash(), on the machine as the crash left it.
    std::string start_machine();
    // Every process of the machine killed at once (SIGKILL, the stand-in first), as a crash leaves
    // them; waits for their ends. Only with `kmod_program`.
    void crash();
    // The stand-in program alone killed (SIGKILL), the daemons left running: the kernel side lost
    // under them, its drives' registers as they were. Only with `kmod_program`.
    void kill_kmod();
    // qorin_server, waited for until it reports READY=1; empty, or why it failed.
    std::string start_server();
    // Sends `signal` to qorin_server and returns.
    void signal_server(int signal);
    // Sends `signal` to qorin_server and waits for its end: its exit status, -1 when it did not end.
    int stop_server(int signal);
    // Sends `signal` to the core daemon of controller `id` (0 or 1).
    void signal_core(int id, int signal);
    // Both core daemons stopped and started again, as their service manager does after the
    // management daemon's stop; empty, or why it failed.
    std::string restart_cores();

    std::unique_ptr<qrapi::QorinAPIPublic::Stub> public_api() const;
    std::unique_ptr<qrapi::QorinAPIPrivate::Stub> private_api() const;
    std::unique_ptr<qrapi::QorinAsyncAPI::Stub> async_api() const;
    // The kernel module's control device as the management daemon opens it, with the stand-in in
    // either place (empty when it cannot be opened): for a test that watches the shared page.
    QorinHandlePtr control_device() const;
    // qorin_server's pid while it runs (-1 otherwise): for signals that a test sends itself.
    int server_pid() const { return server_ && server_->pid > 0 ? server_->pid : -1; }

    // One fault command of the emulated drives, as another process sends it through the
    // stand-in's control socket ("gone 3", "clear 3", ...); empty, or the stand-in's refusal.
    std::string fault(const std::string& command);
    // The subsystem NQN of emulated drive `i`, with the stand-in in either place.
    std::string drive_nqn(size_t i) const;
    // fio (Debian's) started on the machine's files with `args` after its own job options; its
    // output goes to a file of the machine.
    std::unique_ptr<CoreProcess> start_fio(const std::vector<std::string>& args);
    // qorin_server's log file.
    std::string log() const;
    // Every program of the machine started so far (stand-in program, core daemons, qorin_server),
    // one line each with its pid and whether it runs or how it ended (CoreProcess::describe).
    std::string daemon_states() const;
    // Waits (polling, up to `seconds`) until the log contains `text`.
    bool log_shows(const std::string& text, int seconds = 60) const;

    SimMachine machine;
    const int port;
    // Set before start_machine(): the stand-in runs as the qorin_kmod_sim program with
    // `machine`'s drive and pool settings; `machine.drives` and the other in-process parts stay empty.
    bool kmod_program = false;

private:
    std::string start_cores();
    void stop_cores();
    std::string start_kmod();
    void stop_kmod();
    // Drops a program that has ended (or is ended by the drop), its line kept for daemon_states().
    void retire(std::unique_ptr<CoreProcess>& p);

    std::unique_ptr<CoreProcess> kmod_;
    int kmod_runs_ = 0;
    std::vector<std::unique_ptr<CoreProcess>> cores_;
    std::unique_ptr<CoreProcess> server_;
    int runs_ = 0;
    int fio_runs_ = 0;
    std::string retired_;
};
