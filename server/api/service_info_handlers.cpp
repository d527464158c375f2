// The service information requests: Version, Ping and ServiceStatus on the public API, LogLevelSet
// on the private one. None takes the service mutex, so they answer while a long request holds it;
// they read only what never changes after construction and the service's atomic flags.
#include "server/service/qorin_service.h"

#include "server/api/ping_key.h"
#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"

#include "common/base/qorin_build_version.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

// What a Version reply names as the GPU kind, whatever GPUs the machine has.
constexpr int32_t VERSION_GPU_TYPE = 20;

// The daemon's default logger keeps its sinks in main's order: the console first, then the log
// file, which is missing when it could not be opened.
constexpr size_t CONSOLE_SINK = 0;
constexpr size_t FILE_SINK = 1;

}  // namespace

grpc::Status QorinService::Version(grpc::ServerContext* /*context*/, const qrapi::VersionRequest* /*req*/,
                                   qrapi::VersionReply* rep) {
    rep->set_server_version(qorin_version_str());
    const auto [high, low] = config->uuid();
    rep->set_uuid_low(low);
    rep->set_uuid_high(high);
    rep->set_gpu_type(VERSION_GPU_TYPE);
    rep->set_product_line(get_driver_product_line_str());
    return grpc::Status::OK;
}

grpc::Status QorinService::Ping(grpc::ServerContext* /*context*/, const qrapi::PingRequest* req,
                                qrapi::PingReply* rep) {
    rep->set_seed(req->seed() ^ QORIN_PING_KEY);
    return grpc::Status::OK;
}

grpc::Status QorinService::ServiceStatus(grpc::ServerContext* /*context*/, const qrapi::ServiceStatusRequest* /*req*/,
                                         qrapi::ServiceStatusReply* rep) {
    // The flags the service publishes, never the controller map, which commits change meanwhile.
    rep->set_service_ready(initialized.load(std::memory_order_acquire));
    rep->set_controller_available(controller_online.load(std::memory_order_acquire));
    rep->set_need_reboot(false);
    return grpc::Status::OK;
}

grpc::Status QorinService::LogLevelSet(grpc::ServerContext* /*context*/, const qrapi::LogLevelSetRequest* req,
                                       qrapi::Void* /*rep*/) {
    if (grpc::Status st = check_common_preconditions(*this, "LogLevelSet", false); !st.ok()) return st;

    // The sink list is fixed once main has set logging up; only the levels change, atomically.
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    const std::vector<spdlog::sink_ptr>& sinks = logger->sinks();
    spdlog::sink_ptr console = sinks.size() > CONSOLE_SINK ? sinks[CONSOLE_SINK] : nullptr;
    spdlog::sink_ptr file = sinks.size() > FILE_SINK ? sinks[FILE_SINK] : nullptr;
    // A missing sink wants nothing, so it never lowers the logger's level.
    const spdlog::level::level_enum console_was = console ? console->level() : spdlog::level::off;
    const spdlog::level::level_enum file_was = file ? file->level() : spdlog::level::off;

    // The level reaches spdlog as given: a value past "off" silences, one below "trace" passes all.
    const auto level = static_cast<spdlog::level::level_enum>(req->level());
    switch (req->target()) {
    case 0:
        if (console) console->set_level(level);
        if (file) file->set_level(level);
        spdlog::set_level(level);
        break;
    case 1:
        if (file) file->set_level(level);
        spdlog::set_level(std::min(level, console_was));
        break;
    case 2:
        if (console) console->set_level(level);
        spdlog::set_level(std::min(level, file_was));
        break;
    default:
        break;
    }
    return grpc::Status::OK;
}
