/*
 * Defines the daemon's shared globals with their values before start-up.
 */
#include "server/service/daemon_globals.h"

#include "server/api/qorin_async_api_service.h"

QorinService* s_qorin = nullptr;
std::unique_ptr<QorinAsyncAPIService> qorinAsyncAPI;
int event_shutdown_fd = -1;
