/* JSON-RPC methods of the drive-group module. */
#include "spdk/bdev_qorin/bdev_qorin_rpc.h"

#include "spdk/bdev_qorin/bdev_qorin_module.h"

#include <stddef.h>

#include <spdk/rpc.h>
#include <spdk/string.h>

/* Turns a JSON-RPC call that names a drive group into a module operation and answers the caller
   once its outcome is known. Both methods share one path: dg_request decodes the id and starts the
   operation, passing the request itself as the callback argument, and rpc_qorin_register_dg_cb
   answers it later. A request that cannot be decoded or started is answered at once instead. */
struct rpc_qorin_dg {
    uint32_t dgid;
};

static const struct spdk_json_object_decoder qorin_decoders[] = {
    {"dgid", offsetof(struct rpc_qorin_dg, dgid), spdk_json_decode_uint32, false},
};

void rpc_qorin_register_dg_cb(void *arg, int32_t status)
{
    struct spdk_jsonrpc_request *request = arg;
    /* A failing status is a negative errno: -22 goes out as code -22 with the text of errno 22. */
    if (status == 0)
        spdk_jsonrpc_send_bool_response(request, true);
    else
        spdk_jsonrpc_send_error_response(request, status, spdk_strerror(-status));
}

typedef int (*dg_request_fn)(uint32_t dg_id, qorin_dg_op_cb cb, void *arg);

static void dg_request(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params, dg_request_fn fn,
                       const char *decode_error)
{
    struct rpc_qorin_dg req = {0};
    if (params == NULL ||
        spdk_json_decode_object(params, qorin_decoders, sizeof(qorin_decoders) / sizeof(qorin_decoders[0]), &req) != 0) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, decode_error);
        return;
    }
    int rc = fn(req.dgid, rpc_qorin_register_dg_cb, request);
    /* A request takes exactly one response, so fn must not run the callback as well when it
       returns nonzero. */
    if (rc != 0)
        spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
}

void rpc_qorin_register_dg(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params)
{
    dg_request(request, params, qorin_register_dg, "spdk_json_decode_object (rpc_qorin_register_dg) failed");
}
SPDK_RPC_REGISTER("bdev_qorin_register_dg", rpc_qorin_register_dg, SPDK_RPC_RUNTIME)

void rpc_qorin_unregister_dg(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params)
{
    dg_request(request, params, qorin_unregister_dg, "spdk_json_decode_object (rpc_qorin_unregister_dg) failed");
}
SPDK_RPC_REGISTER("bdev_qorin_unregister_dg", rpc_qorin_unregister_dg, SPDK_RPC_RUNTIME)
