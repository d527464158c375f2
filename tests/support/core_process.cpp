#include "tests/support/core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

bool abstract_socket_listed(const std::string& name) {
    std::ifstream f("/proc/net/unix");
    std::string line;
    const std::string want = "@" + name;
    while (std::getline(f, line)) {
        if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) return true;
    }
    return false;
}

int free_core_port() {
    static std::atomic<int> next{0};
    const int base = 20000 + static_cast<int>(::getpid() * 37 % 30000);
    for (;;) {
        int port = base + next++;
        if (!abstract_socket_listed("qorincore:" + std::to_string(port))) return port;
    }
}

CoreProcess::~CoreProcess() {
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
            pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string CoreProcess::output() const {
    std::ifstream f(out_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::unique_ptr<CoreProcess> start_core(const std::vector<std::string>& args, const std::string& out_path) {
    auto p = std::make_unique<CoreProcess>();
    p->out_path = out_path;
    std::vector<std::string> all{QORIN_CORE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Signals blocked by the test's own threads must not be inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&p->pid, argv[0], &actions, &attr, argv.data(), environ) != 0) p->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return p;
}

bool wait_listening(const CoreProcess& p, int port, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (abstract_socket_listed("qorincore:" + std::to_string(port))) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<qrcore::QorinCoreRPC::Stub> core_stub(int port) {
    auto channel = grpc::CreateChannel("unix-abstract:qorincore:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    return qrcore::QorinCoreRPC::NewStub(channel);
}

ServerProcessName::ServerProcessName() {
    ::prctl(PR_GET_NAME, previous_);
    ::prctl(PR_SET_NAME, "qorin_server");
}

ServerProcessName::~ServerProcessName() { ::prctl(PR_SET_NAME, previous_); }
