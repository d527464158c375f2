// The preconditions every request handler tests right after taking the service mutex.
#pragma once

#include <grpcpp/support/status.h>

class QorinService;

// OK, or UNAVAILABLE "Service not activated" when the service is not initialised, UNAVAILABLE
// "There is no available online controller" when `need_controller` and no controller is online;
// logged at error level as `rpc` + ": " + the message.
grpc::Status check_common_preconditions(const QorinService& service, const char* rpc, bool need_controller);
