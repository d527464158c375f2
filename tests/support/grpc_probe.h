// Probes of a running gRPC server that operators' tools make: the standard health check and the
// list of services that server reflection gives. The health and reflection messages are written
// and read by hand: their generated classes live in gRPC's own library, and a second copy in a test
// program would clash in the descriptor pool.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <set>
#include <string>

// grpc.health.v1.Health/Check for the server as a whole: the call's status, and with OK `serving`
// tells whether the answer was SERVING.
grpc::Status grpc_health_check(const std::shared_ptr<grpc::Channel>& channel, bool* serving);

// The services that grpc.reflection.v1alpha lists; the call's status.
grpc::Status grpc_reflected_services(const std::shared_ptr<grpc::Channel>& channel, std::set<std::string>* names);
