// The management daemon's signal thread (`signal_handler_thread`, started by start_signal_thread):
// SIGTERM, SIGABRT and SIGSEGV stop the gRPC server within "rpc_shutdown_timeout_seconds"; SIGINT
// and SIGUSR1 do so only when the service agrees (no virtual drive is busy); SIGHUP reloads the
// server settings and then breaks or restarts the GPU device of controller "target_ctlr_id".
#pragma once

#include <signal.h>

// The signals the daemon handles: SIGABRT, SIGSEGV, SIGTERM, SIGUSR1, SIGHUP, and SIGINT unless a
// debugger traces the daemon (Ctrl-C then stays with the debugger).
void qorin_server_signal_set(sigset_t* set);
