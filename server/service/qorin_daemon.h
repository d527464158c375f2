// The management daemon's entry: `qorin_server_main` brings the daemon up in one fixed order, waits
// while the gRPC server runs, and takes it down in the reverse order. Every resource it acquires is
// paired at once with a clean-up on the process ScopeCleaner, so any failure runs exactly what was
// registered so far, last first.
#pragma once


#include <grpcpp/server.h>

#include <cstdint>

#include "server/service/daemon_globals.h"

// The gRPC server, for the signal thread's stop; null before it runs and once it is destroyed.
extern grpc::Server* s_server;
// The AMD NPS value the kernel module reported with the queue count (g_adgq_nr).
extern uint32_t g_amd_nps;

// The whole daemon; the result is `main`'s.
int qorin_server_main(int argc, char** argv);
