/*
 * Runs daemons as child processes of a test and watches them through /proc, wait calls and
 * abstract socket names. A typical run picks a port, forks the program with start_core(), polls
 * with wait_listening() until its name shows up, talks to it through core_stub() and collects its
 * end with wait_exit(). CoreProcess::pid ties these together: it stands for a child not yet reaped
 * and turns to -1 once wait_exit() has the status, while describe() and wait_listening() look
 * without reaping. The fault environment builders fill ProgramRun::env, which start_program()
 * merges into the test's own environment.
 */
#include "tests/support/core_process.h"

#include "tests/support/faults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

bool abstract_socket_listed(const std::string& name) {
    std::ifstream f("/proc/net/unix");
    std::string line;
    const std::string want = "@" + name;
    while (std::getline(f, line)) {
        // The name is the last column, so a suffix match is enough; the leading "@" keeps "@b"
        // from matching a socket named "@ab".
        if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) return true;
    }
    return false;
}

int free_core_port() {
    static std::atomic<int> next{0};
    // Spreads test processes that run side by side: pid 1000 starts at 20000 + 37000 % 30000 =
    // 27000, pid 1001 at 27037. The shared counter then keeps the calls within one process apart.
    const int base = 20000 + static_cast<int>(::getpid() * 37 % 30000);
    for (;;) {
        int port = base + next++;
        if (!abstract_socket_listed("qorincore:" + std::to_string(port))) return port;
    }
}

CoreProcess::~CoreProcess() {
    // Zero means the child still runs. If it has already ended, this call reaps it and no signal
    // is sent to a pid that may since belong to another process.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

int CoreProcess::wait_exit(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // With pid at -1 the destructor and describe() no longer ask the kernel about a child
            // that is gone; describe() uses end_status instead.
            pid = -1;
            end_status = status;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string CoreProcess::describe() const {
    std::string state = "not started";
    if (pid > 0) {
        // Its end read without reaping it: wait_exit still gets it.
        siginfo_t info{};
        // waitid reports the cause and the number apart, so the branches below rebuild the raw
        // form that wait_status_text also gets from end_status: exit code 3 becomes 0x300, and
        // signal 11 with a core dump becomes 11 | 0x80 = 139.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            state = "running";
        else if (info.si_code == CLD_EXITED)
            state = wait_status_text(W_EXITCODE(info.si_status, 0));
        else
            state = wait_status_text(info.si_code == CLD_DUMPED ? (info.si_status | WCOREFLAG) : info.si_status);
    } else if (end_status != -1) {
        state = wait_status_text(end_status);
    }
    return std::filesystem::path(out_path).stem().string() + " (pid " + std::to_string(started_pid) + "): " + state;
}

std::string CoreProcess::output() const {
    std::ifstream f(out_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string CoreProcess::errors() const {
    // Without a file of its own, standard error is mixed into what output() returns.
    if (err_path.empty()) return {};
    std::ifstream f(err_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::unique_ptr<CoreProcess> start_program(const std::string& path, const std::vector<std::string>& args,
                                           const std::string& out_path, const ProgramRun& run) {
    auto p = std::make_unique<CoreProcess>();
    p->out_path = out_path;
    p->err_path = run.err_path;
    // Everything the child needs is built before the fork: after it only async-signal-safe calls.
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers borrow the strings' buffers, so `all` must not change from here until the exec;
    // the same holds for env_text and envp below.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Compares names up to the "=", so an entry in run.env displaces the inherited one whole:
        // a given LD_PRELOAD is not appended to the test's own.
        for (const auto& add : run.env) replaced = replaced || add.substr(0, add.find('=')) == name;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), run.env.begin(), run.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Signals blocked by the test's own threads must not be inherited.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Sharing one descriptor gives both streams one file offset, so neither overwrites the
        // other. The files are opened before the drop to nobody, while the child still has the
        // test's rights to create them.
        int err = run.err_path.empty() ? out : ::open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        // The uid goes last: once it is given up, the process may no longer change its groups.
        // Status 126 marks a failure here, 127 one of the redirection or the exec; the parent sees
        // either as an exit, not as pid -1.
        if (run.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    p->pid = pid > 0 ? pid : -1;
    p->started_pid = p->pid;
    return p;
}

std::unique_ptr<CoreProcess> start_core(const std::vector<std::string>& args, const std::string& out_path,
                                        const ProgramRun& run) {
    return start_program(QORIN_CORE_PATH, args, out_path, run);
}

namespace {

std::vector<std::string> fault_thread_env_named(const std::string& fault, const std::string& trigger) {
    // A sanitizer's runtime must be the first library loaded.
    const std::string runtime = QORIN_SANITIZER_RUNTIME;
    // The entries of LD_PRELOAD are separated by a space and loaded in order, hence the runtime in
    // front.
    return {"LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + QORIN_TEST_FAULT_THREAD_PATH,
            "QORIN_TEST_FAULT=" + fault, "QORIN_TEST_FAULT_FILE=" + trigger};
}

}  // namespace

std::vector<std::string> fault_thread_env(int sig, const std::string& trigger) {
    // sigabbrev_np gives the name without its prefix, "SEGV" for SIGSEGV.
    return fault_thread_env_named(std::string("SIG") + sigabbrev_np(sig), trigger);
}

std::vector<std::string> bad_frame_thread_env(int kind, const std::string& trigger) {
    return fault_thread_env_named(bad_frame_name(kind), trigger);
}

namespace {

std::string threads_blocking_now(pid_t pid, const std::vector<int>& signals) {
    std::string found;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error code, a process that is already gone yields no entries instead of an
    // exception, and so an empty result.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        uint64_t blocked = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        for (int sig : signals) {
            // Signal n is bit n - 1 of the mask: SIGSEGV (11) is 0x400. The break below keeps a
            // thread that blocks several of the signals to one line.
            if ((blocked >> (sig - 1) & 1) == 0) continue;
            found += task.path().filename().string() + " " + name + "\n";
            break;
        }
    }
    return found;
}

}  // namespace

std::string threads_blocking(pid_t pid, const std::vector<int>& signals) {
    std::string found = threads_blocking_now(pid, signals);
    // Up to 20 more looks, 50 ms apart; the result is that of the last look, not a sum of them.
    for (int i = 0; i < 20 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = threads_blocking_now(pid, signals);
    }
    return found;
}

int free_server_port() {
    for (;;) {
        const int port = free_core_port();
        if (port + 2 > 65535 || abstract_socket_listed("qorincore:" + std::to_string(port + 1)) ||
            abstract_socket_listed("qorincore:" + std::to_string(port + 2)))
            continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bind is just a probe: the socket is closed again at once, so nothing keeps the port
        // until the server binds it.
        const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (fd >= 0) ::close(fd);
        if (!free) continue;
        // The core daemons' names are this process's from now on.
        free_core_port();
        free_core_port();
        return port;
    }
}

bool wait_listening(const CoreProcess& p, int port, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (abstract_socket_listed("qorincore:" + std::to_string(port))) return true;
        siginfo_t info{};
        // WNOWAIT leaves the ended child for wait_exit() to reap. Giving up here spares the rest
        // of the time-out when the daemon dies at startup; describe() can then tell how it ended.
        if (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<qrcore::QorinCoreRPC::Stub> core_stub(int port) {
    // gRPC takes the abstract name without the "@" that /proc/net/unix shows. The channel connects
    // on first use, and the stub shares ownership of it, so the local may go.
    auto channel = grpc::CreateChannel("unix-abstract:qorincore:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    return qrcore::QorinCoreRPC::NewStub(channel);
}

// PR_GET_NAME fills up to 16 bytes with the terminator, the size of previous_. Both calls act on
// the calling thread, so the object must be destroyed on the thread that made it.
ServerProcessName::ServerProcessName() {
    ::prctl(PR_GET_NAME, previous_);
    ::prctl(PR_SET_NAME, "qorin_server");
}

ServerProcessName::~ServerProcessName() { ::prctl(PR_SET_NAME, previous_); }
