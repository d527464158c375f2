#include "common/base/error_status.h"

#include <cstdlib>

ErrorStatus::ErrorStatus(grpc::StatusCode code, bool is_error, std::string log_prefix, std::string msg_prefix)
    : code(code), log_prefix(std::move(log_prefix)), msg_prefix(std::move(msg_prefix)), is_error(is_error) {}

ErrorStatus::~ErrorStatus() {
    if (log_prefix.empty()) return;
    spdlog::log(is_error ? spdlog::level::err : spdlog::level::warn, "{}{}{}", log_prefix, msg_prefix, str());
}

ErrorStatus::operator grpc::Status() const { return grpc::Status(code, msg_prefix + str()); }

void qorin_bugcheck(const char* function, int line) {
    spdlog::error("BUGCHECK FAILED: {} : {}", function, line);
    spdlog::default_logger()->flush();
    // The normal exit path, so exit handlers and static destructors still run; a parent sees 999 & 0xff.
    std::exit(999);
}
