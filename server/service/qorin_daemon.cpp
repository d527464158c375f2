#include "server/service/qorin_daemon.h"

#include "server/service/event_thread.h"
#include "server/api/qorin_async_api_service.h"
#include "server/service/qorin_service.h"
#include "server/service/server_command_line.h"
#include "server/service/signal_thread.h"
#include "server/service/tls_options.h"

#include "server/api/qorin_front_ends.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_server_config.h"
#include "server/config/resource_update_notifier.h"

#include "common/base/logging.h"
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "common/base/scope_cleaner.h"
#include "common/grpc/grpc_server.h"
#include "common/kmod/qorin_crash_report.h"
#include "common/kmod/qorin_daemon_process.h"
#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_ipc_page.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_kmod_version.h"
#include "common/kmod/qorin_signal_thread.h"
#include "common/kmod/qorin_spdk_page.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

grpc::Server* s_server = nullptr;
uint32_t g_amd_nps = 0;

namespace {

constexpr const char* SERVER_LOG_PATH = "/var/log/qorin/qorin_server.log";

// Tells the event thread to leave its loop; it does not read the count.
void signal_event_shutdown() {
    const uint64_t one = 1;
    if (::write(event_shutdown_fd, &one, sizeof(one)) < 0)
        spdlog::warn("Cannot signal the event thread: {}", std::strerror(errno));
}

// The TLS texts: the settings' files when "enable_ssl" is on, each replaced by the one the command
// line names. An error names the file and the reason; the daemon then starts nothing.
int read_tls(const QorinServerOptions& opts, QorinTlsTexts* texts) {
    const QorinTlsFiles settings{g_gsconf->get<std::string>("root_ca"), g_gsconf->get<std::string>("server_crt"),
                                 g_gsconf->get<std::string>("server_key")};
    const QorinTlsFiles given{opts.root_ca_file, opts.server_crt_file, opts.server_key_file};
    std::string error;
    const int rc = qorin_tls_read(qorin_tls_files(g_gsconf->get<bool>("enable_ssl"), settings, given), texts, &error);
    if (rc != 0) std::fprintf(stderr, "%s\n", error.c_str());
    return rc;
}

}  // namespace

int qorin_server_main(int argc, char** argv) {
    const char* prog = argc > 0 ? argv[0] : "qorin_server";
    // The command line comes first only because --root decides where the settings are read from;
    // -h, -v and bad options still end before anything is acquired.
    QorinServerOptions opts;
    if (auto status = qorin_server_parse_args(argc, argv, &opts)) return *status;
    if (!opts.root.empty()) qorin_set_platform_root(opts.root);

    g_gsconf = std::make_shared<QorinServerConfig>();
    QorinTlsTexts tls;
    if (int rc = read_tls(opts, &tls); rc != 0) return rc;

    if (::geteuid() != 0) {
        std::printf("%s must be run with root privilege.\n", prog);
        return -1;
    }
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        std::fprintf(stderr, "Failed to lock memory pages\n");
        return -12;
    }

    // From here on every exit runs the clean-ups registered so far, last first.
    auto cleaner = std::make_unique<ScopeCleaner>();
    g_shutdown_cleaner = cleaner.get();
    cleaner->add([] { g_shutdown_cleaner = nullptr; });
    // The status is read once every clean-up has run: a stop without a failure of its own ends with
    // one recorded on the way down (the service's final configuration write is one of them).
    auto finish = [&cleaner](int status) {
        cleaner.reset();
        return status != 0 ? status : qorin_stop_service_error();
    };

    // The handled signals are blocked before the logger starts its flusher thread, so no thread but
    // the signal thread ever takes them; start_signal_thread blocks them again and reports a failure.
    sigset_t signals;
    qorin_server_signal_set(&signals);
    qorin_block_signals(&signals);

    // Console first, file second: the private API's log-level request addresses the sinks so.
    qorin_logging_setup("qorin_server", qorin_platform_path(SERVER_LOG_PATH));
    cleaner->add([] { qorin_logging_shutdown(); });
    if (int rc = qorin_crash_report_setup("qorin_server", qorin_platform_path(SERVER_LOG_PATH)); rc != 0)
        spdlog::warn("No crash report: {}", std::strerror(-rc));

    std::shared_ptr<QorinHandle> handle = qorin_os_open_server();
    if (!handle) {
        spdlog::error("Failed to open qorin kernel interface");
        return finish(-19);
    }
    cleaner->add(handle);

    pthread_t signal_thread;
    if (int rc = start_signal_thread(&signal_thread, &signals); rc != 0) return finish(rc);

    qorin_adjust_oom_score();
    spdlog::info("Qorin Server starting v{} (PID: {})", qorin_version_str(), ::getpid());

    if (int rc = qorin_os_check_kmod_ver(handle, qorin_version_str(), qorin_commit_str()); rc != 0) return finish(rc);
    if (int rc = qorin_os_get_adgq_nr(handle, &g_adgq_nr, &g_amd_nps); rc != 0) return finish(rc);

    std::shared_ptr<QorinConfig> config = QorinConfig::get_instance();
    if (!config) {
        spdlog::error("Failed to initialize qorin config");
        return finish(-9);
    }

    auto table = std::make_unique<qorin_mem_addrs>();
    if (int rc = qorin_os_dma_get_prealloc(handle, table.get()); rc != 0) {
        spdlog::error("Failed to get preallocated memory from kernel, rc = {}", rc);
        return finish(rc);
    }
    g_shared_ipc = qorin_ipc_map_page(handle);
    if (g_shared_ipc == nullptr) {
        spdlog::error("Failed to map shared ipc page");
        return finish(-5);
    }
    cleaner->add([handle] {
        qorin_ipc_unmap_page(handle, g_shared_ipc);
        g_shared_ipc = nullptr;
        spdlog::info("Shared ipc page unmapped");
    });
    if (table->spdk_ipc != 0) {
        g_spdk_ipc = qorin_spdk_map_page(handle);
        if (g_spdk_ipc == nullptr) {
            spdlog::error("Failed to map spdk shared ipc page");
            return finish(-5);
        }
        cleaner->add([handle] {
            qorin_spdk_unmap_page(handle, g_spdk_ipc);
            g_spdk_ipc = nullptr;
            spdlog::info("SPDK shared ipc page unmapped");
        });
    }

    std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::get_instance();
    auto service = std::make_shared<QorinService>(handle, config, notifier, opts.port);
    s_qorin = service.get();
    // The front ends hold the service only weakly and outlive the server (they are main's).
    QorinPublicService public_api(service);
    QorinPrivateService private_api(service);

    if (int rc = service->PrepareMgrs(); rc < 0) {
        spdlog::error("Failed to prepare required managers");
        return finish(rc);
    }
    // Registered before Initialize, so a failed initialisation is still shut down.
    cleaner->add([&service] {
        service->Shutdown();
        service.reset();
        s_qorin = nullptr;
    });
    if (int rc = service->Initialize(false); rc < 0) {
        spdlog::error("Failed to initialize service: {}", rc);
        return finish(rc);
    }

    qorinAsyncAPI = std::make_unique<QorinAsyncAPIService>(notifier, service);
    qorinAsyncAPI->Initialize();
    cleaner->add([] {
        qorinAsyncAPI->Shutdown();
        qorinAsyncAPI.reset();
    });

    event_shutdown_fd = ::eventfd(0, 0);
    if (event_shutdown_fd < 0) {
        const int err = errno;
        spdlog::error("Failed to create event_shutdown_fd: {}", std::strerror(err));
        return finish(-err);
    }
    cleaner->add([] {
        ::close(event_shutdown_fd);
        event_shutdown_fd = -1;
    });

    pthread_t event_thread;
    if (int rc = ::pthread_create(&event_thread, nullptr, event_thread_func, nullptr); rc != 0) {
        spdlog::error("Failed to create event thread: {}", rc);
        return finish(rc);
    }
    cleaner->add([event_thread] { ::pthread_join(event_thread, nullptr); });

    const std::string address = g_gsconf->get<std::string>("server_addr") + ":" + std::to_string(opts.port);
    const std::string local_address = "127.0.0.1:" + std::to_string(opts.port);
    std::shared_ptr<grpc::ServerCredentials> credentials = qorin_tls_credentials(tls);
    spdlog::info(tls.enabled() ? "Client certificate verification is enforced."
                               : "Client certificate verification is disabled.");
    // Each address once: no listener shares its port, so a second socket where the first already
    // takes 127.0.0.1's connections (the default address, a wildcard) would find it taken.
    std::vector<QorinGrpcListener> listeners{{address, credentials}};
    if (!qorin_grpc_covers_loopback(address)) listeners.push_back({local_address, credentials});
    int cause = 0;
    std::unique_ptr<grpc::Server> server =
        qorin_grpc_server_start(listeners, {&public_api, &private_api, qorinAsyncAPI.get()}, &cause);
    if (!server) {
        std::fprintf(stderr, "Failed to create Server\n");
        // A port another program took is the exit status's cause, not a lack of memory.
        if (cause == -EADDRINUSE)
            std::fprintf(stderr, "Port %d is in use by another program (EADDRINUSE)\n", opts.port);
        signal_event_shutdown();
        return finish(cause == -EADDRINUSE ? cause : -12);
    }
    s_server = server.get();
    signal_thread_ready = true;
    cleaner->add([&server] {
        s_server = nullptr;
        server.reset();
    });

    sd_notify(0, "READY=1");
    spdlog::info("Server listening on {}", address);
    server->Wait();

    spdlog::info("Shutting down...");
    signal_event_shutdown();
    // A stop the daemon made for a failure (its configuration file could not be written), before
    // or during the clean-ups, ends with that failure's error, not as a clean stop.
    return finish(0);
}
