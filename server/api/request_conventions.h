// What every request handler of the management API shares: the common preconditions with their
// answers, and the mapping of a negative errno to a gRPC code.
//
// A handler takes the service mutex as the state lock (its release commits, refusals included), as
// the plain lock (nothing is committed) or not at all, and tests the common preconditions right
// after taking it, in this order: the service is initialised, then a controller is online. Its own
// refusals are ErrorStatus objects built by a function-local builder carrying its operation tag;
// per-item failures of batch requests are ErrorResult objects on the reply item, and the request
// as a whole answers OK.
#pragma once

#include <grpcpp/support/status.h>

class QorinService;

// OK, or the refusal of the first common precondition that fails: UNAVAILABLE "Service not
// activated" when the service is not initialised, UNAVAILABLE "There is no available online
// controller" when `need_controller` and no controller is online. A refusal is logged at error level
// as `rpc` + ": " + the message. It reads only the service's atomic flags (`initialized`, and
// `controller_online` as the last commit left it), so it may run with or without the service mutex.
grpc::Status check_common_preconditions(const QorinService& service, const char* rpc, bool need_controller);

// The gRPC code for a negative errno result that a handler passes on. EINVAL is FAILED_PRECONDITION,
// not INVALID_ARGUMENT; values without a row of their own are INTERNAL.
grpc::StatusCode ErrnoToStatusCode(int rc);
