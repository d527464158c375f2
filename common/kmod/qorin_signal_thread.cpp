#include "common/kmod/qorin_signal_thread.h"

#include "common/base/error_status.h"
#include "common/base/scope_cleaner.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <string>

std::atomic<int> run_signal_thread{0};
std::atomic<bool> signal_thread_ready{false};

int start_signal_thread(pthread_t* tid, sigset_t* set) {
    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any thread
    int rc = ::pthread_sigmask(SIG_BLOCK, set, nullptr);
    if (rc != 0) {
        spdlog::error("Unable to setup signal set: {}", rc);
        return rc;
    }
    run_signal_thread = 1;
    rc = ::pthread_create(tid, nullptr, signal_handler_thread, set);
    if (rc != 0) {
        run_signal_thread = 0;
        spdlog::error("Unable to create signal thread: {}", rc);
        return rc;
    }
    pthread_t thread = *tid;
    g_shutdown_cleaner->add([thread] {
        signal_thread_ready = true;
        run_signal_thread = 0;
        ::pthread_join(thread, nullptr);
    });
    return 0;
}

bool qorin_status_has_tracer(std::string_view status) {
    constexpr std::string_view tag = "TracerPid:";
    const size_t at = status.find(tag);
    if (at == std::string_view::npos) return false;
    size_t p = at + tag.size();
    while (p < status.size() && std::isspace(static_cast<unsigned char>(status[p]))) ++p;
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
