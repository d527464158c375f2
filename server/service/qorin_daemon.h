// The management daemon's entry: `qorin_server_main` brings the daemon up in one fixed order, waits
// while the gRPC server runs, and takes it down in the reverse order. Every resource it acquires is
// paired at once with a clean-up on the process ScopeCleaner, so any failure runs exactly what was
// registered so far, last first.
#pragma once

#include <grpcpp/server.h>

#include <cstdint>
#include <memory>

class QorinAsyncAPIService;
class QorinService;

// Process globals for the signal and event threads. Each is set by the start-up before the thread
// that reads it can act, and cleared only after that thread has ended.
extern QorinService* s_qorin;
extern grpc::Server* s_server;
extern std::unique_ptr<QorinAsyncAPIService> qorinAsyncAPI;
extern int event_shutdown_fd;
// The AMD NPS value the kernel module reported with the queue count (g_adgq_nr).
extern uint32_t g_amd_nps;

// The whole daemon; the result is `main`'s.
int qorin_server_main(int argc, char** argv);
