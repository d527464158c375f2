// The stand-in's RPC methods: registration (at load time, by SPDK_RPC_REGISTER or a loaded module's
// constructors), the application's state, and the dispatch of a request to its method.
#include "sim/spdk/jsonrpc_internal.h"
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/log.h"
#include "spdk/rpc.h"

#include <atomic>

using namespace qorin_spdk_sim;

namespace {

// Keeps the table of RPC methods and takes a parsed request to its handler. Registration appends
// to the table; rpc_dispatch checks the request's envelope, records its id and passes name and
// parameters to rpc_call_method, which looks the name up and compares the method's state mask with
// the current state. The table is guarded by methods_lock(), and the state is an atomic of its
// own. Each refusal on the way is answered with a JSON-RPC error instead of a handler call.
struct RpcMethod {
    std::string name;
    spdk_rpc_method_handler handler;
    uint32_t state_mask;
};

// Filled by constructors, before anything else runs; read by the application thread.
std::vector<RpcMethod>& methods()
{
    // Built on first use, because constructors in other translation units may register methods
    // before this one's namespace-scope objects would be initialised.
    static std::vector<RpcMethod> list;
    return list;
}
std::mutex& methods_lock()
{
    static std::mutex lock;
    return lock;
}

std::atomic<uint32_t> s_state{SPDK_RPC_STARTUP};

}  // namespace

namespace qorin_spdk_sim {

void rpc_call_method(spdk_jsonrpc_request* request, std::string_view method, const spdk_json_val* params)
{
    spdk_rpc_method_handler handler = nullptr;
    uint32_t mask = 0;
    {
        // Handler and mask are copied out and the lock is dropped before the call, so a handler
        // may itself list or register methods without deadlocking on the mutex.
        std::lock_guard<std::mutex> g(methods_lock());
        for (const RpcMethod& m : methods()) {
            if (m.name == method) {
                handler = m.handler;
                mask = m.state_mask;
                break;
            }
        }
    }
    if (handler == nullptr) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_METHOD_NOT_FOUND, "Method not found");
        return;
    }
    uint32_t state = s_state.load();
    // The mask holds one bit per state in which the method is allowed. A method registered only
    // for SPDK_RPC_RUNTIME shares no bit with SPDK_RPC_STARTUP, so during startup it gets the
    // first message below.
    if ((mask & state) == 0) {
        if (state == SPDK_RPC_STARTUP)
            spdk_jsonrpc_send_error_response(
                request, SPDK_JSONRPC_ERROR_INVALID_STATE,
                "Method may only be called after framework is initialized using framework_start_init RPC.");
        else
            spdk_jsonrpc_send_error_response(
                request, SPDK_JSONRPC_ERROR_INVALID_STATE,
                "Method may only be called before framework is initialized. Use --wait-for-rpc command line "
                "parameter and then issue this RPC before the framework_start_init RPC.");
        return;
    }
    handler(request, params);
}

void rpc_dispatch(spdk_jsonrpc_request* request, const SimSpdkJson& json)
{
    const spdk_json_val* v = json.values.data();
    bool valid = v[0].type == SPDK_JSON_VAL_OBJECT_BEGIN;  // a batch (an array) is not served
    bool version = false;
    const spdk_json_val* method = nullptr;
    const spdk_json_val* params = nullptr;
    request->id_kind = RpcIdKind::none;
    // An object's len counts the values between its begin and end. {"jsonrpc":"2.0","method":"x"}
    // has len 4, so end is 5 and the names sit at 1 and 3. An invalid request gets end 0, which
    // skips the loop.
    size_t end = valid ? v[0].len + 1 : 0;
    // Names and values alternate, so the skip starts at the value, i + 1, and steps over nested
    // objects or arrays whole. A repeated name overwrites what the earlier one set, but valid
    // never turns true again.
    for (size_t i = 1; i < end; i = json_skip(v, i + 1)) {
        const spdk_json_val* val = &v[i + 1];
        if (json_equals(&v[i], "jsonrpc")) {
            // The type test refuses a bare number 2.0, whose text would compare equal.
            version = json_equals(val, "2.0") && val->type == SPDK_JSON_VAL_STRING;
        } else if (json_equals(&v[i], "method")) {
            method = val->type == SPDK_JSON_VAL_STRING ? val : nullptr;
        } else if (json_equals(&v[i], "id")) {
            if (val->type == SPDK_JSON_VAL_NUMBER) {
                request->id_kind = RpcIdKind::number;
                // The id is kept as its source text, not converted, so a large number loses no
                // digits.
                request->id.assign(val->start, val->len);
            } else if (val->type == SPDK_JSON_VAL_STRING) {
                request->id_kind = RpcIdKind::string;
                request->id.assign(val->start, val->len);
            } else {
                // An explicit null is a valid id; an object, array or boolean makes the request
                // invalid, and the error then carries a null id.
                request->id_kind = RpcIdKind::null;
                valid = valid && val->type == SPDK_JSON_VAL_NULL;
            }
        } else if (json_equals(&v[i], "params")) {
            params = val;
            valid = valid && (val->type == SPDK_JSON_VAL_OBJECT_BEGIN || val->type == SPDK_JSON_VAL_ARRAY_BEGIN);
        }
    }
    if (!valid || !version || method == nullptr) {
        // Invalid requests are answered even without an id: they are no notifications.
        if (request->id_kind == RpcIdKind::none)
            request->id_kind = RpcIdKind::null;
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_REQUEST, "Invalid Request");
        return;
    }
    rpc_call_method(request, std::string_view(method->start, method->len), params);
}

}  // namespace qorin_spdk_sim

extern "C" void spdk_rpc_register_method(const char* method, spdk_rpc_method_handler func, uint32_t state_mask)
{
    std::lock_guard<std::mutex> g(methods_lock());
    for (const RpcMethod& m : methods()) {
        // Names are unique, so the lookup in rpc_call_method can stop at its first match.
        if (m.name == method) {
            SPDK_ERRLOG("duplicate RPC %s registered, the first one stays\n", method);
            return;
        }
    }
    methods().push_back(RpcMethod{method, func, state_mask});
}

extern "C" void spdk_rpc_set_state(uint32_t state) { s_state = state; }
extern "C" uint32_t spdk_rpc_get_state(void) { return s_state.load(); }

std::vector<std::string> sim_spdk_rpc_methods(uint32_t state_mask)
{
    std::lock_guard<std::mutex> g(methods_lock());
    std::vector<std::string> names;
    for (const RpcMethod& m : methods())
        if (state_mask == 0 || (m.state_mask & state_mask) != 0)
            names.push_back(m.name);
    return names;
}
