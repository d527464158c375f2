/*
 * Forks a process that carries a chosen name and user and does nothing but obey one-letter
 * commands from a pipe. A second pipe carries its answers, so the constructor and rename return
 * only after the child has acted. The parent reaps the child once and keeps the wait status, on
 * which the later queries rely.
 */
#include "tests/support/core_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Linux keeps thread names of up to 15 bytes plus the terminator.
constexpr size_t NAME_LEN = 16;

// The child runs after fork() in a threaded process: system calls only.
[[noreturn]] void child_main(const char* name, int uid, int in, int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, name);
    // The group is changed first, because a process that has given up root may no longer change
    // it. A negative uid keeps the current identity.
    char ok = (uid < 0 || (::setgid(uid) == 0 && ::setuid(uid) == 0)) ? 'k' : 'f';
    if (::write(out, &ok, 1) != 1 || ok != 'k') ::_exit(3);
    char command[1 + NAME_LEN];
    for (;;) {
        ssize_t n = ::read(in, command, sizeof(command));
        if (n <= 0 || command[0] == 'x') ::_exit(0);
        if (command[0] == 'r') {
            command[NAME_LEN] = '\0';
            ::prctl(PR_SET_NAME, command + 1);
            if (::write(out, "k", 1) != 1) ::_exit(4);
        }
    }
}

}  // namespace

CoreChild::CoreChild(const std::string& name, int uid) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return;
    }
    char comm[NAME_LEN] = {};
    // Prepared before the fork, so the child needs no allocation; longer names are cut to 15
    // bytes.
    std::strncpy(comm, name.c_str(), NAME_LEN - 1);
    pid = ::fork();
    if (pid == 0) child_main(comm, uid, down[0], up[1]);
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    char ok = 0;
    ready_ = pid > 0 && ::read(from_child_, &ok, 1) == 1 && ok == 'k';
}

CoreChild::~CoreChild() {
    // A status other than -1 means the child has been reaped and its pid may belong to another
    // process, which must not be killed.
    if (pid > 0 && status_ == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
}

bool CoreChild::rename(const std::string& name) {
    // The zero-filled array keeps the name terminated: the copy fills at most 15 of the 16 bytes
    // after the letter.
    char command[1 + NAME_LEN] = {'r'};
    std::strncpy(command + 1, name.c_str(), NAME_LEN - 1);
    char ok = 0;
    return ::write(to_child_, command, sizeof(command)) == sizeof(command) && ::read(from_child_, &ok, 1) == 1;
}

void CoreChild::exit_now() {
    char command[1 + NAME_LEN] = {'x'};
    (void)!::write(to_child_, command, sizeof(command));
}

int CoreChild::wait_exit(int seconds) {
    // A reaped child cannot be waited for again, so repeated calls answer from the stored status.
    if (status_ != -1) return status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status_ = status;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool CoreChild::running() const {
    if (status_ != -1) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so wait_exit can still collect its status; si_pid
    // stays 0 while it runs.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool CoreChild::killed_by_sigkill(int seconds) {
    const int status = wait_exit(seconds);
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool CoreChild::exited_by_itself(int seconds) {
    const int status = wait_exit(seconds);
    // Code 0 excludes 3 and 4, with which the child reports a failed start or a failed answer.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
