/* Stand-in: the subset of SPDK's RPC API: method registration, the application's RPC state and the
 * server on a Unix socket. */
#ifndef QORIN_SIM_SPDK_RPC_H
#define QORIN_SIM_SPDK_RPC_H

#include <stdint.h>

#include "spdk/jsonrpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The application's states, and the masks of the states in which a method may be called. */
#define SPDK_RPC_STARTUP 0x1
#define SPDK_RPC_RUNTIME 0x2

/* params: the request's parameters (an object or array), or null when it has none; valid only
 * during the call. The handler answers the request once, now or later. */
typedef void (*spdk_rpc_method_handler)(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params);

/* Before the server starts (at load time); a name registered twice keeps its first handler. */
void spdk_rpc_register_method(const char *method, spdk_rpc_method_handler func, uint32_t state_mask);

struct spdk_rpc_server;

/* Listens on the Unix socket at listen_addr (a stale socket file is replaced, one held by a running
 * server refused): the server, or null with the reason logged. */
struct spdk_rpc_server *spdk_rpc_server_listen(const char *listen_addr);
/* Serves the socket without blocking: new connections, requests, answers. The application calls it
 * from a poller of its thread. */
void spdk_rpc_server_accept(struct spdk_rpc_server *server);
/* Closes the socket and every connection and frees the server; answers still to come are dropped. */
void spdk_rpc_server_close(struct spdk_rpc_server *server);

/* SPDK_RPC_STARTUP until the framework is initialised, then SPDK_RPC_RUNTIME. */
void spdk_rpc_set_state(uint32_t state);
uint32_t spdk_rpc_get_state(void);

#define SPDK_RPC_REGISTER(method, func, state_mask)                                   \
    static void __attribute__((constructor(1000))) rpc_register_##func(void)          \
    {                                                                                 \
        spdk_rpc_register_method(method, func, state_mask);                           \
    }

#ifdef __cplusplus
}
#endif

#endif
