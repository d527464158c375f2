#include "common/kmod/qorin_daemon_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

const char* qorin_os_core_listen_addr() { return "unix-abstract:qorincore:"; }

int qorin_bind_cpu(int cpu) {
    // A 128-byte set: 1024 CPUs. CPU_SET ignores an index outside it, and an empty set is refused.
    cpu_set_t set;
    static_assert(sizeof(set) == 128);
    CPU_ZERO(&set);
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof(set), &set);
}

namespace {
std::function<void()> s_stop_service_hook;
}  // namespace

void qorin_stop_service() {
    if (s_stop_service_hook) {
        s_stop_service_hook();
        return;
    }
    ::kill(::getpid(), SIGTERM);
}

void qorin_set_stop_service_hook(std::function<void()> hook) { s_stop_service_hook = std::move(hook); }

int qorin_os_open_excl(const char* path) {
    int fd = ::open(path, O_RDONLY | O_EXCL);
    if (fd >= 0) return fd;
    int err = errno;
    spdlog::log(err == EBUSY ? spdlog::level::debug : spdlog::level::warn, "Open {} with O_EXCL: {}", path,
                std::strerror(err));
    return -err;
}
