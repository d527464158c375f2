/*
 * Turns the text streamed so far into a gRPC status on conversion and logs on destruction, so text
 * added after the conversion reaches only the log.
 */
#include "common/domain/error_status.h"

ErrorStatus::ErrorStatus(grpc::StatusCode code, bool is_error, std::string log_prefix, std::string msg_prefix)
    : code(code), log_prefix(std::move(log_prefix)), msg_prefix(std::move(msg_prefix)), is_error(is_error) {}

ErrorStatus::~ErrorStatus() {
    if (log_prefix.empty()) return;
    spdlog::log(is_error ? spdlog::level::err : spdlog::level::warn, "{}{}{}", log_prefix, msg_prefix, str());
}

ErrorStatus::operator grpc::Status() const { return grpc::Status(code, msg_prefix + str()); }
