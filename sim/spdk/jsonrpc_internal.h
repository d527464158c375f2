// The stand-in's JSON-RPC 2.0 requests, shared by the server (jsonrpc_server.cpp) and the method
// registry and dispatch (rpc.cpp).
#pragma once

#include "sim/spdk/json_internal.h"
#include "spdk/jsonrpc.h"

#include <functional>
#include <string>
#include <string_view>

namespace qorin_spdk_sim {

struct RpcConnection;

enum class RpcIdKind { none, null, number, string };

// Closes the server if it is still listening (the runtime's teardown) and sets the state back to
// SPDK_RPC_STARTUP.
void rpc_reset();

// A request from a connection: checks its form ("jsonrpc", "method", "id", "params") and calls
// the method, or answers with the request's error.
void rpc_dispatch(spdk_jsonrpc_request* request, const SimSpdkJson& json);
// Calls a registered method, or answers that it is unknown or not allowed in the current state.
void rpc_call_method(spdk_jsonrpc_request* request, std::string_view method, const spdk_json_val* params);

}  // namespace qorin_spdk_sim

struct spdk_jsonrpc_request {
    qorin_spdk_sim::RpcConnection* conn = nullptr;  // null for an in-process call
    std::function<void(const std::string&)> local_done;
    qorin_spdk_sim::RpcIdKind id_kind = qorin_spdk_sim::RpcIdKind::null;
    std::string id;  // a number's text or a string's bytes
    std::string response;
    spdk_json_write_ctx* w = nullptr;
};
