// Failure replies of request handlers and per-item failures of batch replies; with the invariant
// check, which most of their users want as well.
#pragma once

#include "common/base/bugcheck.h"

#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <sstream>
#include <string>

// gRPC status-code numbers under the names the handlers use.
inline constexpr int32_t QRSC_OK = 0;
inline constexpr int32_t QRSC_UNKNOWN = 2;
inline constexpr int32_t QRSC_INVALID_ARGUMENT = 3;
inline constexpr int32_t QRSC_NOT_FOUND = 5;
inline constexpr int32_t QRSC_ALREADY_EXISTS = 6;
inline constexpr int32_t QRSC_RESOURCE_EXHAUSTED = 8;
inline constexpr int32_t QRSC_FAILED_PRECONDITION = 9;
inline constexpr int32_t QRSC_INTERNAL = 13;
inline constexpr int32_t QRSC_UNAVAILABLE = 14;

// The failure reply of one handler. The handler streams the message into it and returns it as a
// grpc::Status; the object logs "log_prefix msg_prefix text" when it goes out of scope, so the client
// sees only the message while the log names the operation. An empty log_prefix logs nothing.
class ErrorStatus : public std::stringstream {
public:
    ErrorStatus(grpc::StatusCode code, bool is_error, std::string log_prefix, std::string msg_prefix = {});
    ErrorStatus(int32_t code, bool is_error, std::string log_prefix, std::string msg_prefix = {})
        : ErrorStatus(static_cast<grpc::StatusCode>(code), is_error, std::move(log_prefix), std::move(msg_prefix)) {}
    ErrorStatus(const ErrorStatus&) = delete;
    ErrorStatus& operator=(const ErrorStatus&) = delete;
    ~ErrorStatus() override;

    operator grpc::Status() const;  // NOLINT(google-explicit-constructor): handlers return it directly

    grpc::StatusCode code;
    std::string log_prefix;
    std::string msg_prefix;
    bool is_error;
};

// The failure of one item of a batch reply. T is a pointer to the item's result record, read when
// the object is destroyed: the caller adds the record and sets its id and code first. Always logs.
template <typename T>
class ErrorResult : public std::stringstream {
public:
    ErrorResult(T& result, std::string log_prefix, bool is_error)
        : result(result), log_prefix(std::move(log_prefix)), is_error(is_error) {}
    ErrorResult(const ErrorResult&) = delete;
    ErrorResult& operator=(const ErrorResult&) = delete;
    ~ErrorResult() override {
        std::string text = str();
        spdlog::log(is_error ? spdlog::level::err : spdlog::level::warn, "{}{}", log_prefix, text);
        if (result != nullptr) result->set_error_message(std::move(text));
    }

    T& result;
    std::string log_prefix;
    bool is_error;
};
