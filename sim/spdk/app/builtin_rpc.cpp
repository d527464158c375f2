// The application's built-in methods besides the framework's and the RAM bdevs': the method list,
// the bdevs' descriptions and the log flags.
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev_module.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"
#include "spdk/string.h"
#include "spdk/uuid.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Answers the JSON-RPC calls that list the methods, describe the bdevs and switch log flags. Each
// handler decodes its parameters through a decoder table into a small zeroed struct, then sends
// either an error or a result. Strings in that struct are allocated by the decoder and belong to
// the handler, which frees them on every way out, a failed decode included. The two log methods
// differ only in the flag they hand to change_log_flag.
struct RpcGetMethods {
    bool current;
    bool include_aliases;  // accepted; the stand-in registers no aliases
};

// The trailing true marks a member as optional; one left out keeps the false from the zeroed
// struct.
const spdk_json_object_decoder s_get_methods_decoders[] = {
    {"current", offsetof(RpcGetMethods, current), spdk_json_decode_bool, true},
    {"include_aliases", offsetof(RpcGetMethods, include_aliases), spdk_json_decode_bool, true},
};

void rpc_rpc_get_methods(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    RpcGetMethods req{};
    if (params != nullptr &&
        spdk_json_decode_object(params, s_get_methods_decoders, std::size(s_get_methods_decoders), &req) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
        return;
    }
    spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    // With current set, the present RPC state is the filter, so a startup-only method such as
    // framework_start_init is left out at runtime; otherwise the mask is 0.
    for (const std::string& name : sim_spdk_rpc_methods(req.current ? spdk_rpc_get_state() : 0))
        spdk_json_write_string(w, name.c_str());
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("rpc_get_methods", rpc_rpc_get_methods, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

struct RpcGetBdevs {
    // Null when the caller gave no name, which stands for all bdevs.
    char* name;
};

const spdk_json_object_decoder s_get_bdevs_decoders[] = {
    {"name", offsetof(RpcGetBdevs, name), spdk_json_decode_string, true},
};

// A bdev answers to its name and to its UUID.
bool named(spdk_bdev* bdev, const char* name)
{
    // A null name matches every bdev, so one test serves both the single and the full listing.
    // Names compare with case.
    if (name == nullptr || std::strcmp(bdev->name, name) == 0)
        return true;
    char uuid[SPDK_UUID_STRING_LEN];
    spdk_uuid_fmt_lower(uuid, sizeof uuid, &bdev->uuid);
    // The UUID is formatted in lower case, but a caller may write it in either.
    return strcasecmp(uuid, name) == 0;
}

void write_bdev(spdk_json_write_ctx* w, spdk_bdev* bdev, spdk_bdev_module* claim)
{
    char uuid[SPDK_UUID_STRING_LEN];
    spdk_uuid_fmt_lower(uuid, sizeof uuid, &bdev->uuid);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", bdev->name);
    // The writer gets an empty string in place of a null product name.
    spdk_json_write_named_string(w, "product_name", bdev->product_name != nullptr ? bdev->product_name : "");
    spdk_json_write_named_uint32(w, "block_size", bdev->blocklen);
    spdk_json_write_named_uint64(w, "num_blocks", bdev->blockcnt);
    spdk_json_write_named_string(w, "uuid", uuid);
    spdk_json_write_named_bool(w, "claimed", claim != nullptr);
    // Opened and closed even without a dump callback, so a client finds at least an empty object.
    spdk_json_write_named_object_begin(w, "driver_specific");
    if (bdev->fn_table->dump_info_json != nullptr)
        bdev->fn_table->dump_info_json(bdev->ctxt, w);
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
}

void rpc_bdev_get_bdevs(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    RpcGetBdevs req{};
    if (params != nullptr &&
        spdk_json_decode_object(params, s_get_bdevs_decoders, std::size(s_get_bdevs_decoders), &req) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "spdk_json_decode_object failed");
        // The decoder may have stored the name before it failed; if not, it is still null from the
        // zeroed struct and free does nothing.
        std::free(req.name);
        return;
    }
    // A first pass looks for a match before the result is begun, because the request can get an
    // error or a result, not both. Without a name the search counts as successful, so a system
    // without bdevs answers [] and not -ENODEV.
    bool found = req.name == nullptr;
    sim_spdk_for_each_bdev([&](spdk_bdev* bdev, spdk_bdev_module*) { found = found || named(bdev, req.name); });
    if (!found) {
        SPDK_ERRLOG("bdev '%s' does not exist\n", req.name);
        spdk_jsonrpc_send_error_response(request, -ENODEV, spdk_strerror(ENODEV));
        std::free(req.name);
        return;
    }
    spdk_json_write_ctx* w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    sim_spdk_for_each_bdev([&](spdk_bdev* bdev, spdk_bdev_module* claim) {
        if (named(bdev, req.name))
            write_bdev(w, bdev, claim);
    });
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
    std::free(req.name);
}
SPDK_RPC_REGISTER("bdev_get_bdevs", rpc_bdev_get_bdevs, SPDK_RPC_RUNTIME)

struct RpcLogFlag {
    char* flag;
};

// The false makes the flag mandatory: a call without it fails in the decode and never reaches the
// log functions.
const spdk_json_object_decoder s_log_flag_decoders[] = {
    {"flag", offsetof(RpcLogFlag, flag), spdk_json_decode_string, false},
};

void change_log_flag(spdk_jsonrpc_request* request, const spdk_json_val* params, bool enable)
{
    RpcLogFlag req{};
    if (spdk_json_decode_object(params, s_log_flag_decoders, std::size(s_log_flag_decoders), &req) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "spdk_json_decode_object failed");
    } else if ((enable ? spdk_log_set_flag(req.flag) : spdk_log_clear_flag(req.flag)) != 0) {
        spdk_jsonrpc_send_error_response_fmt(request, -EINVAL, "Unknown log flag %s", req.flag);
    } else {
        spdk_jsonrpc_send_bool_response(request, true);
    }
    // Freed after the answer, since the error text quotes the flag.
    std::free(req.flag);
}

void rpc_log_set_flag(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    change_log_flag(request, params, true);
}
// Open at startup too, so a flag can be on before the framework initialises.
SPDK_RPC_REGISTER("log_set_flag", rpc_log_set_flag, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

void rpc_log_clear_flag(spdk_jsonrpc_request* request, const spdk_json_val* params)
{
    change_log_flag(request, params, false);
}
SPDK_RPC_REGISTER("log_clear_flag", rpc_log_clear_flag, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

}  // namespace
