/*
 * Process-level helpers for a daemon: binding to a CPU, requesting a stop, opening a path
 * exclusively, lowering the OOM score and detecting a tracer. The stop functions share two
 * statics, the hook and the first error recorded, and installing a hook resets that error. The
 * other helpers keep no state and go straight to system calls and /proc.
 */
#include "common/kmod/qorin_daemon_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

const char* qorin_os_core_listen_addr() { return "unix-abstract:qorincore:"; }

int qorin_bind_cpu(int cpu) {
    // A 128-byte set: 1024 CPUs. CPU_SET ignores an index outside it, and an empty set is refused.
    cpu_set_t set;
    static_assert(sizeof(set) == 128);
    CPU_ZERO(&set);
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    // Pid 0 means the calling thread, so threads already running keep their own mask. Failure is
    // -1 with the cause in errno.
    return ::sched_setaffinity(0, sizeof(set), &set);
}

namespace {
std::function<void()> s_stop_service_hook;
std::atomic<int> s_stop_service_error{0};
}  // namespace

void qorin_stop_service() {
    if (s_stop_service_hook) {
        s_stop_service_hook();
        return;
    }
    ::kill(::getpid(), SIGTERM);
}

void qorin_stop_service(int error) {
    int none = 0;
    // The first nonzero error wins: after calls with -5 and then -7, -5 stays. It is stored before
    // the stop is requested, so the hook can already read it.
    if (error != 0) s_stop_service_error.compare_exchange_strong(none, error);
    qorin_stop_service();
}

int qorin_stop_service_error() { return s_stop_service_error.load(); }

void qorin_set_stop_service_hook(std::function<void()> hook) {
    s_stop_service_hook = std::move(hook);
    s_stop_service_error = 0;
}

int qorin_os_open_excl(const char* path) {
    // Without O_CREAT, Linux gives O_EXCL a meaning for block devices: the open fails with EBUSY
    // while the device is in use, for example mounted.
    int fd = ::open(path, O_RDONLY | O_EXCL);
    if (fd >= 0) return fd;
    // Saved first, because logging may change errno.
    int err = errno;
    spdlog::log(err == EBUSY ? spdlog::level::debug : spdlog::level::warn, "Open {} with O_EXCL: {}", path,
                std::strerror(err));
    return -err;
}

// Lowering the score needs CAP_SYS_RESOURCE, which containers often lack even for root; the second
// line says which file refused and why.
void qorin_adjust_oom_score() {
    std::string failed;
    int err = 0;
    auto write_file = [&](const std::string& path, const char* text, size_t len) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            failed = "open " + path;
            err = errno;
            return -2;
        }
        ssize_t n = ::write(fd, text, len);
        if (n < 0) {
            failed = "write " + path;
            err = errno;
        }
        ::close(fd);
        return n < 0 ? -1 : 0;
    };
    const std::string proc = "/proc/" + std::to_string(::getpid());
    int rc = write_file(proc + "/oom_score_adj", "-1000", 6);
    // Only a failed open (-2) falls back to the older file; a refused write (-1) is reported as it
    // is.
    if (rc == -2) rc = write_file(proc + "/oom_adj", "-17", 4);
    if (rc != 0) {
        spdlog::warn("Failed to adjust OOM score");
        spdlog::warn("Cannot {}: {}", failed, std::strerror(err));
    }
}

bool qorin_status_has_tracer(std::string_view status) {
    constexpr std::string_view tag = "TracerPid:";
    const size_t at = status.find(tag);
    if (at == std::string_view::npos) return false;
    size_t p = at + tag.size();
    while (p < status.size() && std::isspace(static_cast<unsigned char>(status[p]))) ++p;
    // A leading digit from 1 to 9 means a nonzero pid: "TracerPid: 0" gives false, "TracerPid:
    // 812" true.
    return p < status.size() && status[p] >= '1' && status[p] <= '9';
}

bool qorin_is_traced() {
    const std::string path = "/proc/" + std::to_string(::getpid()) + "/status";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (n <= 0) return false;
    return qorin_status_has_tracer(std::string_view(buf, static_cast<size_t>(n)));
}
