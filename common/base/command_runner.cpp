#include "common/base/command_runner.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {

constexpr size_t OUTPUT_CHUNK = 512;
constexpr size_t INPUT_CHUNK = 65536;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A command that exits without reading all of its input must not raise SIGPIPE in the daemon: the
// signal is blocked for this thread around the write and a SIGPIPE it caused is taken back.
ssize_t write_without_sigpipe(int fd, const char* data, size_t len) {
    sigset_t pipe_set;
    sigset_t old_mask;
    sigset_t pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = write(fd, data, len);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

// Feeds `input` to the command and collects its output until both pipes are done with.
void exchange_with_command(int in_fd, int out_fd, std::string_view input, std::string& out) {
    size_t sent = 0;
    if (input.empty()) close_fd(in_fd);
    else fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    char buf[OUTPUT_CHUNK];
    while (out_fd >= 0 || in_fd >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
        if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_fd) {
                ssize_t n = read(out_fd, buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(out_fd);
            } else {
                size_t len = std::min(input.size() - sent, INPUT_CHUNK);
                ssize_t n = write_without_sigpipe(in_fd, input.data() + sent, len);
                if (n > 0) sent += static_cast<size_t>(n);
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) sent = input.size();  // the reader is gone
                if (sent == input.size()) close_fd(in_fd);
            }
        }
    }
    close_fd(in_fd);
    close_fd(out_fd);
}

std::string join_for_log(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

}  // namespace

int qorin_os_run_command(const std::vector<std::string>& argv, std::string& out,
                         std::optional<std::string_view> input) {
    if (argv.empty() || argv[0].empty()) return -EINVAL;
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
    cargv.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return -errno;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -err;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The daemon blocks its handled signals for a signal thread; the command must not inherit that.
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawn_rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (spawn_rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        // Reported as the shell reports it: callers read -2 as "no such key" or "no such array", and a
        // missing tool must not look like missing data.
        // Logged at debug level, as the shell form's runs are: a host without an optional tool (pcs,
        // every few seconds) must not fill the log; the caller logs what the failure means.
        if (spawn_rc == ENOENT) {
            spdlog::debug("qorin_os_run_command: {}: command not found", argv[0]);
            return QORIN_COMMAND_NOT_FOUND;
        }
        return -spawn_rc;
    }

    spdlog::debug("qorin_os_run_command: cmd '{}'", join_for_log(argv));
    exchange_with_command(in_pipe[1], out_pipe[0], input.value_or(std::string_view()), out);

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    int rc = waited < 0 ? -1 : status;
    spdlog::debug("qorin_os_run_command: rc={} result='{}'", rc, out);
    return rc;
}

int qorin_os_exec(const char* cmd, std::string& out) {
    FILE* fp = popen(cmd, "re");
    if (fp == nullptr) return errno != 0 ? -errno : -ENOMEM;
    spdlog::debug("qorin_os_exec: cmd '{}'", cmd);
    char buf[OUTPUT_CHUNK];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    int rc = pclose(fp);
    spdlog::debug("qorin_os_exec: rc={} result='{}'", rc, out);
    return rc;
}
