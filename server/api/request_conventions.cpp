/*
 * Gives request handlers their common refusals and turns errno results into gRPC codes. The
 * precondition check stops at the first flag that is false, so an uninitialised service is
 * reported as such even when the caller also needs a controller. Both functions keep no state of
 * their own.
 */
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "common/domain/error_status.h"

#include <atomic>
#include <string>

grpc::Status check_common_preconditions(const QorinService& service, const char* rpc, bool need_controller) {
    const std::string log_prefix = std::string(rpc) + ": ";
    if (!service.initialized.load(std::memory_order_acquire)) {
        ErrorStatus es(grpc::StatusCode::UNAVAILABLE, true, log_prefix);
        es << "Service not activated";
        return es;
    }
    // Callers that pass false skip this load entirely and are served without an online controller.
    if (need_controller && !service.controller_online.load(std::memory_order_acquire)) {
        ErrorStatus es(grpc::StatusCode::UNAVAILABLE, true, log_prefix);
        es << "There is no available online controller";
        return es;
    }
    return grpc::Status::OK;
}

grpc::StatusCode ErrnoToStatusCode(int rc) {
    // The rows are negated errno numbers, so the sign matters: -110 gives DEADLINE_EXCEEDED, while
    // 110 would fall to INTERNAL. So would 0, hence only a failed result belongs here.
    switch (rc) {
    case -1:    // EPERM
    case -13:   // EACCES
        return grpc::StatusCode::PERMISSION_DENIED;
    case -2:    // ENOENT
        return grpc::StatusCode::NOT_FOUND;
    case -12:   // ENOMEM
    case -16:   // EBUSY
        return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case -17:   // EEXIST
    case -114:  // EALREADY
        return grpc::StatusCode::ALREADY_EXISTS;
    case -22:   // EINVAL
        return grpc::StatusCode::FAILED_PRECONDITION;
    case -34:   // ERANGE
        return grpc::StatusCode::OUT_OF_RANGE;
    case -62:   // ETIME
    case -110:  // ETIMEDOUT
        return grpc::StatusCode::DEADLINE_EXCEEDED;
    case -95:   // EOPNOTSUPP
        return grpc::StatusCode::UNIMPLEMENTED;
    default:
        return grpc::StatusCode::INTERNAL;
    }
}
