// qorin_core: the GPU core daemon of one controller. It serves the core RPC service to the management
// daemon on an abstract Unix socket and ends itself when that daemon is gone or its device was removed.
#include "common/grpc/grpc_server.h"
#include "common/base/logging.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "common/kmod/qorin_crash_report.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/kmod/qorin_signal_thread.h"
#include "common/base/scope_cleaner.h"
#include "core/core_listener.h"
#include "core/core_options.h"
#include "core/core_process.h"
#include "core/gpu_device.h"
#include "core/wire/nvme_qp.h"
#include "core/qorin_core.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

grpc::Server* s_core_server = nullptr;
CoreListener* s_core_listener = nullptr;
std::atomic<bool> core_watcher_running{true};

// Sleeps whole seconds, resuming after a signal interrupts the sleep.
void sleep_seconds(time_t secs) {
    timespec req{secs, 0};
    timespec rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// New connections stop first, so nothing reaches gRPC once it is shutting down.
void stop_core_server() {
    if (s_core_listener != nullptr) s_core_listener->stop();
    s_core_server->Shutdown();
}

void* core_watcher_func(void*) {
    while (core_watcher_running) {
        if (s_core != nullptr && s_core->have_to_die()) {
            ::kill(::getpid(), SIGTERM);
            break;
        }
        sleep_seconds(1);
    }
    pthread_exit(nullptr);
}

}  // namespace

void* signal_handler_thread(void* arg) {
    auto* set = static_cast<sigset_t*>(arg);
    while (!signal_thread_ready) sleep_seconds(1);
    while (run_signal_thread) {
        int sig = 0;
        int rc = qorin_signal_wait(set, &sig);
        if (rc != 0) {
            spdlog::error("Sigwait error {}", rc);
            continue;
        }
        spdlog::info("Got signal {}/{}", sig, ::strsignal(sig));
        bool stop = false;
        switch (sig) {
        case SIGABRT:
        case SIGSEGV:
        case SIGTERM:
            stop = true;
            break;
        case SIGINT:
        case SIGUSR1:
            if (s_core != nullptr) {
                s_core->shutdown();
                stop = true;
            }
            break;
        case SIGUSR2:
            print_qps();
            break;
        default:
            spdlog::warn("Caught unhandled signal: {}", sig);
            break;
        }
        if (stop && s_core_server != nullptr) {
            stop_core_server();
            run_signal_thread = 0;
            return nullptr;
        }
    }
    return nullptr;
}

int main(int argc, char** argv) {
    QorinCoreOptions opts;
    if (auto status = qorin_core_parse_args(argc, argv, &opts)) return *status;
    if (!opts.root.empty()) qorin_set_platform_root(opts.root);

    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        std::fprintf(stderr, "Failed to lock memory pages\n");
        return -12;
    }
    auto cleaner = std::make_unique<ScopeCleaner>();
    g_shutdown_cleaner = cleaner.get();
    auto finish = [&cleaner](int status) {
        cleaner.reset();
        g_shutdown_cleaner = nullptr;
        return status;
    };

    // The set is blocked before the logger starts its flusher thread, so no thread but the signal
    // thread ever takes these signals.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGUSR1, SIGTERM, SIGABRT, SIGSEGV, SIGUSR2}) sigaddset(&set, sig);
    if (!qorin_is_traced()) sigaddset(&set, SIGINT);
    if (int rc = qorin_block_signals(&set); rc != 0) {
        std::fprintf(stderr, "Unable to setup signal set: %d\n", rc);
        return finish(-1);
    }

    const std::string name = "qorin_core" + std::to_string(opts.ctlr_id);
    const std::string log_path = qorin_platform_path("/var/log/qorin") + "/" + name + ".log";
    QorinLogSinks sinks = qorin_logging_setup(name, log_path);
    cleaner->add([] { qorin_logging_shutdown(); });
    if (int rc = qorin_crash_report_setup(name, log_path); rc != 0) spdlog::warn("No crash report: {}", std::strerror(-rc));
    if (sinks.file) {
        logger_file_only = std::make_shared<spdlog::logger>(name + "_F", sinks.file);
        logger_file_only->set_level(spdlog::level::info);
        logger_file_only->flush_on(spdlog::level::info);
    }
    cleaner->add([] { logger_file_only.reset(); });

    pthread_t signal_thread;
    if (start_signal_thread(&signal_thread, &set) != 0) return finish(-1);

    qorin_adjust_oom_score();
    std::memset(static_cast<void*>(host_nvme_qps), 0xFF, sizeof(host_nvme_qps));
    spdlog::info("Qorin Core{} starting v{} (PID: {})", opts.ctlr_id, qorin_version_str(), ::getpid());

    auto* core = new (std::nothrow) QorinCore(opts.ctlr_id);
    if (core == nullptr) {
        spdlog::error("Failed to create core instance");
        return finish(-19);
    }
    s_core = core;
    cleaner->add([] {
        s_core->shutdown();
        delete s_core;
        s_core = nullptr;
    });

    const std::string address = std::string(qorin_os_core_listen_addr()) + std::to_string(opts.port);
    // The socket is ours, not gRPC's: each connection is handed over only after its peer passed.
    CoreListener listener;
    std::unique_ptr<grpc::Server> server;
    std::string cause;
    if (int rc = listener.listen("qorincore:" + std::to_string(opts.port)); rc != 0) {
        cause = "Cannot listen on " + address + ": " + std::strerror(-rc);
    } else if (server = qorin_grpc_server_start({}, {core}); !server) {
        cause = "gRPC could not build and start the server";
    } else if (rc = listener.start(server.get(), [] { return s_core->server_pid.load(); }); rc != 0) {
        cause = "Cannot accept connections on " + address + ": " + std::strerror(-rc);
    }
    if (!cause.empty()) {
        spdlog::error("Failed to create Server");
        spdlog::error("{}", cause);
        return finish(-12);
    }
    core->set_listener(&listener);
    s_core_listener = &listener;
    s_core_server = server.get();

    pthread_t watcher;
    int rc = ::pthread_create(&watcher, nullptr, core_watcher_func, nullptr);
    if (rc != 0) {
        listener.stop();
        return finish(rc);
    }
    cleaner->add([watcher] {
        core_watcher_running = false;
        ::pthread_join(watcher, nullptr);
    });

    signal_thread_ready = true;
    spdlog::info("Core{} listening on {}", opts.ctlr_id, address);
    server->Wait();

    spdlog::info("Shutting down...");
    listener.stop();
    int status = finish(0);
    s_core_server = nullptr;
    // A device left with its grids running keeps the process's resources (and its control device)
    // until the process is gone; nothing after this may tear them down.
    gpu_device_end_process(status);
    server.reset();
    return status;
}
