#include "common/kmod/qorin_signal_thread.h"

#include "common/base/bugcheck.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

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
