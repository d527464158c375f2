/* Stand-in: the subset of SPDK's JSON-RPC 2.0 server API with which method handlers answer. */
#ifndef QORIN_SIM_SPDK_JSONRPC_H
#define QORIN_SIM_SPDK_JSONRPC_H

#include <stdbool.h>

#include "spdk/json.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPDK_JSONRPC_ERROR_PARSE_ERROR -32700
#define SPDK_JSONRPC_ERROR_INVALID_REQUEST -32600
#define SPDK_JSONRPC_ERROR_METHOD_NOT_FOUND -32601
#define SPDK_JSONRPC_ERROR_INVALID_PARAMS -32602
#define SPDK_JSONRPC_ERROR_INTERNAL_ERROR -32603
#define SPDK_JSONRPC_ERROR_INVALID_STATE -1

/* One request, open until it is answered exactly once, from any SPDK thread, at once or later. */
struct spdk_jsonrpc_request;

/* Starts the answer: the handler writes the result (one value) into the writer given back and ends
 * with spdk_jsonrpc_end_result. */
struct spdk_json_write_ctx *spdk_jsonrpc_begin_result(struct spdk_jsonrpc_request *request);
void spdk_jsonrpc_end_result(struct spdk_jsonrpc_request *request, struct spdk_json_write_ctx *w);
/* The result true or false. */
void spdk_jsonrpc_send_bool_response(struct spdk_jsonrpc_request *request, bool value);
/* The error {"code": error_code, "message": msg}. */
void spdk_jsonrpc_send_error_response(struct spdk_jsonrpc_request *request, int error_code, const char *msg);
void spdk_jsonrpc_send_error_response_fmt(struct spdk_jsonrpc_request *request, int error_code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
