#include "server/service/signal_thread.h"

#include "server/api/qorin_async_api_service.h"
#include "server/service/qorin_daemon.h"
#include "server/service/qorin_service.h"

#include "server/config/qorin_server_config.h"
#include "server/config/resource_update_notifier.h"

#include "common/domain/error_status.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/kmod/qorin_signal_thread.h"

#include <grpc/support/time.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Sleeps whole seconds, resuming after a signal interrupts the sleep.
void sleep_seconds(time_t secs) {
    timespec req{secs, 0};
    timespec rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void reload_and_kick_controller() {
    // A failed reload is logged by the settings and the values held stand.
    g_gsconf->reload();
    const int id = g_gsconf->get<int>("target_ctlr_id");
    if (g_gsconf->get<bool>("enable_ctlr_breaker")) {
        spdlog::warn("Controller {}: Break start", id);
        s_qorin->break_gdev(id);
        spdlog::warn("Controller {}: Break done", id);
    } else {
        spdlog::info("Controller {}: Restart kernel start", id);
        s_qorin->restart_controller(id);
        spdlog::info("Controller {}: Restart kernel done", id);
    }
}

// Open resource-change streams are cancelled before the server is shut down, so running calls end
// well within the deadline.
void stop_server() {
    if (qorinAsyncAPI == nullptr) BUGCHECK();
    qorinAsyncAPI->pre_shutdown();
    const int timeout = g_gsconf->get<int>("rpc_shutdown_timeout_seconds");
    if (auto notifier = ResourceUpdateNotifier::get_instance()) notifier->pre_shutdown();
    s_server->Shutdown(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_seconds(timeout, GPR_TIMESPAN)));
}

}  // namespace

void qorin_server_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int sig : {SIGABRT, SIGSEGV, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(set, sig);
    if (!qorin_is_traced()) sigaddset(set, SIGINT);
}

void* signal_handler_thread(void* arg) {
    auto* set = static_cast<sigset_t*>(arg);
    // Until the server runs a stop request stays pending, so it cannot interleave with start-up.
    while (!signal_thread_ready) sleep_seconds(1);
    while (run_signal_thread) {
        int sig = 0;
        if (int rc = qorin_signal_wait(set, &sig); rc != 0) {
            spdlog::error("Sigwait error {}", rc);
            continue;
        }
        spdlog::info("Got signal {}/{}", sig, ::strsignal(sig));
        switch (sig) {
        case SIGABRT:
        case SIGSEGV:
        case SIGTERM:
            break;
        case SIGINT:
        case SIGUSR1:
            if (s_qorin == nullptr || !s_qorin->PrepareShutdown()) continue;
            break;
        case SIGHUP:
            if (s_qorin != nullptr) reload_and_kick_controller();
            continue;
        default:
            spdlog::warn("Caught unhandled signal: {}", sig);
            continue;
        }
        if (s_server == nullptr) continue;
        stop_server();
        run_signal_thread = 0;
        return nullptr;
    }
    return nullptr;
}
