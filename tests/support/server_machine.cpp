#include "tests/support/server_machine.h"

#include "common/base/qorin_build_version.h"
#include "common/base/qorin_os_files.h"
#include "common/kmod/qorin_handle.h"
#include "sim/kmod/fault_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// A child ended by a signal has no exit code and gives -1, which cannot be mistaken for a real
// code of 0 to 255.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string read_text_file(const std::string& path) {
    std::string text;
    qorin_os_read(path, text, false, false);
    return text;
}

NotifySocket::NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; addr starts zeroed, so the path stays
    // null-terminated.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
}

// One recv takes one whole datagram, up to the buffer's 256 bytes. A timeout, an error and an
// empty datagram all give an empty string.
std::string NotifySocket::receive(int seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1) return {};
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

namespace {

// How long a daemon may take to start or stop on a loaded two-core machine.
constexpr int START_SECS = 60;
constexpr int STOP_SECS = 120;

}  // namespace

ServerMachine::ServerMachine(int drives) : port(free_server_port()) {
    machine.drives_config.drives = drives;
    machine.drives_config.drive_bytes = SERVER_MACHINE_DRIVE_BYTES;
    machine.drives_config.lba_shift = 12;
    machine.config.version_text = qorin_version_str();
    machine.config.kern_pgnr = 1024;
    machine.config.gpu_pgnr = 1024;
    for (auto& gpu : machine.gpus) gpu.sm_count = 5;  // one main block past the four the engine keeps
}

ServerMachine::~ServerMachine() {
    // A test that still needs the orderly stop asks for it; here only the time counts.
    server_.reset();  // SIGKILL while it runs
    stop_cores();
    stop_kmod();
}

std::string ServerMachine::start_machine() {
    if (!std::filesystem::exists("/dev/fuse")) return "no FUSE";
    if (!machine.make_daemon_dirs()) return "cannot make the daemon's folders";
    if (kmod_program) {
        machine.external_kmod = true;
        if (std::string why = start_kmod(); !why.empty()) return why;
    } else if (!machine.start(machine.drives_config.drives, true, true)) {
        return "the kernel-module stand-in did not start";
    }
    if (std::string why = start_cores(); !why.empty()) return why;
    // The installer runs to its end here, after both cores listen; any result but exit code 0
    // fails the start.
    auto installer = start_program(QORIN_INSTALL_SIM_PATH, {"--root", machine.root}, machine.root + "/install.out");
    if (exit_status(installer->wait_exit(START_SECS)) != 0) return "installer: " + installer->output();
    return {};
}

std::string ServerMachine::start_kmod() {
    const KmodSimConfig& c = machine.config;
    const EmulatedDrivesConfig& d = machine.drives_config;
    if (!machine.take_disk()) return "its drives take more disk than the test declares";
    const std::string ready = machine.root + "/dev/qorin";
    // A socket a killed stand-in left would pass for the new one's until it binds its own.
    ::unlink(ready.c_str());
    std::vector<std::string> args{"--root", machine.root, "--drives", std::to_string(d.drives), "--drive-size",
                                  std::to_string(d.drive_bytes), "--numa-nodes", std::to_string(c.numa_nodes),
                                  "--controllers", std::to_string(c.controllers), "--kern-pages",
                                  std::to_string(c.kern_pgnr), "--gpu-pages", std::to_string(c.gpu_pgnr),
                                  "--kmod-version", c.version_text};
    // The option takes bytes, so shift 12 becomes 4096; with shift 0 it is left out and the
    // program uses its own default.
    if (d.lba_shift != 0) args.insert(args.end(), {"--lba-size", std::to_string(1u << d.lba_shift)});
    kmod_ = start_program(QORIN_KMOD_SIM_PATH, args,
                          machine.root + "/qorin_kmod_sim" + std::to_string(kmod_runs_++) + ".out");
    if (kmod_->pid <= 0) return "qorin_kmod_sim did not start";
    const pid_t pid = kmod_->pid;
    // Signal 0 only probes whether the pid still exists, which ends the wait early for a vanished
    // process. The second look at the socket tells that case from success.
    if (!wait_until([&] { return std::filesystem::exists(ready) || ::kill(pid, 0) != 0; }, START_SECS) ||
        !std::filesystem::exists(ready))
        return "qorin_kmod_sim is not serving: " + kmod_->output();
    return {};
}

void ServerMachine::stop_kmod() {
    if (!kmod_ || kmod_->pid <= 0) return;
    ::kill(kmod_->pid, SIGTERM);
    kmod_->wait_exit(STOP_SECS);
    retire(kmod_);
}

// Signals every process before waiting for the first, so they end nearly together as at a power
// loss, and none gets time to react to another's end. The raw pointers stay valid because the
// owners are reset only after the waits.
void ServerMachine::crash() {
    std::vector<CoreProcess*> all;
    if (kmod_) all.push_back(kmod_.get());
    if (server_) all.push_back(server_.get());
    for (auto& core : cores_) all.push_back(core.get());
    for (CoreProcess* p : all)
        if (p->pid > 0) ::kill(p->pid, SIGKILL);
    for (CoreProcess* p : all) p->wait_exit(STOP_SECS);
    for (auto& core : cores_) retire(core);
    cores_.clear();
    retire(server_);
    retire(kmod_);
}

void ServerMachine::kill_kmod() {
    if (!kmod_ || kmod_->pid <= 0) return;
    ::kill(kmod_->pid, SIGKILL);
    kmod_->wait_exit(STOP_SECS);
    retire(kmod_);
}

QorinHandlePtr ServerMachine::control_device() const {
    return kmod_program ? qorin_os_open((machine.root + "/dev/qorin").c_str()) : machine.server;
}

std::string ServerMachine::drive_nqn(size_t i) const {
    if (machine.drives) return machine.drives->drive(i).nqn();
    const EmulatedDrivesConfig& d = machine.drives_config;
    const EmulatedNvmeDrive drive(emulated_nvme_default_config(static_cast<int>(i), d.drive_bytes, d.lba_shift,
                                                               machine.root + "/var/lib/qorin-sim",
                                                               machine.config.numa_nodes));
    return drive.nqn();
}

// Core 0 listens on port + 1 and core 1 on port + 2, as the server has port itself: with port 7000
// they get 7001 and 7002. The second core starts only once the first one listens. Cores left from
// before are retired first, which kills those still running.
std::string ServerMachine::start_cores() {
    for (auto& core : cores_) retire(core);
    cores_.clear();
    for (int id = 0; id < 2; ++id) {
        auto core = machine.start_core(id, port + 1 + id);
        if (!core) return "core daemon " + std::to_string(id) + " did not start";
        if (!wait_listening(*core, port + 1 + id, START_SECS)) return "core daemon: " + core->output();
        cores_.push_back(std::move(core));
    }
    return {};
}

// Last started, first stopped, and each is waited for before the next gets its signal.
void ServerMachine::stop_cores() {
    for (auto it = cores_.rbegin(); it != cores_.rend(); ++it) {
        if ((*it)->pid <= 0) continue;
        ::kill((*it)->pid, SIGTERM);
        (*it)->wait_exit(STOP_SECS);
    }
    for (auto& core : cores_) retire(core);
    cores_.clear();
}

void ServerMachine::signal_core(int id, int signal) {
    if (id >= 0 && static_cast<size_t>(id) < cores_.size() && cores_[id]->pid > 0) ::kill(cores_[id]->pid, signal);
}

// start_cores alone would kill the old daemons outright; stopping them first gives them an orderly
// end.
std::string ServerMachine::restart_cores() {
    stop_cores();
    return start_cores();
}

std::string ServerMachine::start_server() {
    // A fresh socket name per run: a datagram of an earlier run must not pass for this one's.
    const std::string notify_path = machine.root + "/notify" + std::to_string(runs_) + ".sock";
    // Must be bound before the server starts, or its readiness message would find no socket to
    // arrive at.
    NotifySocket notify(notify_path);
    if (!notify.ok()) return "cannot bind " + notify_path;
    ProgramRun run;
    run.env = {"NOTIFY_SOCKET=" + notify_path};
    run.err_path = machine.root + "/qorin_server" + std::to_string(runs_) + ".err";
    // Kills a server still running from an earlier start, which would otherwise hold the port.
    retire(server_);
    server_ = start_program(QORIN_SERVER_PATH, {"--root", machine.root, "-p", std::to_string(port)},
                            machine.root + "/qorin_server" + std::to_string(runs_) + ".out", run);
    // Counted before the checks below, so a failed start does not share its file names with the
    // next attempt.
    ++runs_;
    if (server_->pid <= 0) return "qorin_server did not start";
    // The datagram must be exactly this text; a timeout gives an empty string and so fails here as
    // well.
    if (notify.receive(START_SECS) != "READY=1") return "qorin_server not ready: " + server_->errors() + "\n" + log();
    return {};
}

void ServerMachine::signal_server(int signal) {
    if (server_ && server_->pid > 0) ::kill(server_->pid, signal);
}

// Returns the server's exit code, or -1 if it was not running, was ended by the signal or gave no
// status in time.
int ServerMachine::stop_server(int signal) {
    if (!server_ || server_->pid <= 0) return -1;
    ::kill(server_->pid, signal);
    const int status = server_->wait_exit(STOP_SECS);
    // server_ is kept here, so the caller can send another signal and wait again.
    if (status == -1) return -1;
    retire(server_);
    return exit_status(status);
}

void ServerMachine::retire(std::unique_ptr<CoreProcess>& p) {
    if (!p) return;
    // Ended as its destructor would end it, but waited for here, so that its end is known. (A child
    // that has ended but was not waited for keeps its pid and its end; the signal changes nothing.)
    if (p->pid > 0) {
        ::kill(p->pid, SIGKILL);
        p->wait_exit(STOP_SECS);
    }
    // Described after the wait, so the text can tell how the process ended, and before the reset
    // destroys it.
    retired_ += p->describe() + "\n";
    p.reset();
}

// Retired processes come first, in the order they were retired, then those still held.
std::string ServerMachine::daemon_states() const {
    std::string text = retired_;
    for (const CoreProcess* p : {kmod_.get(), server_.get()})
        if (p != nullptr) text += p->describe() + "\n";
    for (const auto& core : cores_) text += core->describe() + "\n";
    return text;
}

// gRPC connects on first use, so a stub can be made before the server listens. All three
// interfaces share the one port.
std::unique_ptr<qrapi::QorinAPIPublic::Stub> ServerMachine::public_api() const {
    return qrapi::QorinAPIPublic::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

std::unique_ptr<qrapi::QorinAPIPrivate::Stub> ServerMachine::private_api() const {
    return qrapi::QorinAPIPrivate::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

std::string ServerMachine::log() const { return read_text_file(machine.root + "/var/log/qorin/qorin_server.log"); }

// Reads the whole log again on each try, so text written before the call counts as well.
bool ServerMachine::log_shows(const std::string& text, int seconds) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, seconds);
}

std::unique_ptr<qrapi::QorinAsyncAPI::Stub> ServerMachine::async_api() const {
    return qrapi::QorinAsyncAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

std::string ServerMachine::fault(const std::string& command) {
    if (kmod_program)
        return kmod_fault_send(machine.root, command) == 0 ? std::string() : "the stand-in refused '" + command + "'";
    if (!machine.drives) return "no emulated drives";
    std::string reply;
    return kmod_fault_command(*machine.drives, command, &reply) == 0 ? std::string() : reply;
}

// Each run gets its own numbered output file. The caller owns the process: crash does not kill it
// and daemon_states does not list it.
std::unique_ptr<CoreProcess> ServerMachine::start_fio(const std::vector<std::string>& args) {
    return start_program("/usr/bin/fio", args, machine.root + "/fio" + std::to_string(fio_runs_++) + ".out");
}
