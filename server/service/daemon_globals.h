// What the daemon's `main` shares with its signal and event threads. `main` writes each before the
// threads that read it start, and clears it only after they have been joined or have ended.
#pragma once

#include <memory>

class QorinAsyncAPIService;
class QorinService;

// The service, owned by `main`'s shared pointer.
extern QorinService* s_qorin;
// The asynchronous resource-change service; empty until `main` creates it, destroyed by its clean-up
// or at process exit.
extern std::unique_ptr<QorinAsyncAPIService> qorinAsyncAPI;
// The eventfd that tells the event thread to end; -1 until `main` creates it.
extern int event_shutdown_fd;
