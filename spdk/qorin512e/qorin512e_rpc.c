/* The 512-byte emulation module's JSON-RPC methods, both for SPDK's runtime state only. */
#include "spdk/qorin512e/bdev_qorin512e.h"

#include <stddef.h>
#include <stdlib.h>

#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/rpc.h>
#include <spdk/string.h>

/* Both strings are allocated by the JSON decoder and owned by the handler, which frees them on
   every path, a failed decode included. */
struct rpc_bdev_qorin512e_create {
    char *base_bdev_name;
    char *name;
};

/* The trailing false marks a field as not optional, so a request that lacks either name fails in
   the decoder and never reaches bdev_qorin512e_create. */
static const struct spdk_json_object_decoder rpc_bdev_qorin512e_create_decoders[] = {
    {"base_bdev_name", offsetof(struct rpc_bdev_qorin512e_create, base_bdev_name), spdk_json_decode_string, false},
    {"name", offsetof(struct rpc_bdev_qorin512e_create, name), spdk_json_decode_string, false},
};

/* A creation deferred for a missing base answers with the name too. */
static void rpc_bdev_qorin512e_create(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params)
{
    /* The null start matters: if decoding stops before a field is filled, the frees at the end get
       null, which free accepts. */
    struct rpc_bdev_qorin512e_create req = {NULL, NULL};
    int rc = 0;
    if (spdk_json_decode_object(params, rpc_bdev_qorin512e_create_decoders,
                                sizeof(rpc_bdev_qorin512e_create_decoders) /
                                    sizeof(rpc_bdev_qorin512e_create_decoders[0]),
                                &req)) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "spdk_json_decode_object failed");
    } else if ((rc = bdev_qorin512e_create(req.base_bdev_name, req.name)) != 0) {
        /* A negative errno goes out unchanged as the JSON-RPC error code, while spdk_strerror
           takes the positive number: -12 is sent as code -12 with the text for 12. */
        spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
    } else {
        struct spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
        spdk_json_write_string(w, req.name);
        spdk_jsonrpc_end_result(request, w);
    }
    /* The success answer above still writes req.name, so the strings can go only after all three
       branches. */
    free(req.base_bdev_name);
    free(req.name);
}
SPDK_RPC_REGISTER("bdev_qorin512e_create", rpc_bdev_qorin512e_create, SPDK_RPC_RUNTIME)

struct rpc_bdev_qorin512e_delete {
    char *name;
};

static const struct spdk_json_object_decoder rpc_bdev_qorin512e_delete_decoders[] = {
    {"name", offsetof(struct rpc_bdev_qorin512e_delete, name), spdk_json_decode_string, false},
};

/* Carries the request through cb_arg and gives it its one answer, true or the errno, when the
   deletion ends. */
static void rpc_bdev_qorin512e_delete_cb(void *cb_arg, int rc)
{
    struct spdk_jsonrpc_request *request = cb_arg;
    if (rc == 0)
        spdk_jsonrpc_send_bool_response(request, true);
    else
        spdk_jsonrpc_send_error_response(request, rc, spdk_strerror(-rc));
}

/* Answers by itself only when decoding fails; otherwise the answer is left to the callback, since
   a second response to the same request would be an error. */
static void rpc_bdev_qorin512e_delete(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params)
{
    struct rpc_bdev_qorin512e_delete req = {NULL};
    if (spdk_json_decode_object(params, rpc_bdev_qorin512e_delete_decoders,
                                sizeof(rpc_bdev_qorin512e_delete_decoders) /
                                    sizeof(rpc_bdev_qorin512e_delete_decoders[0]),
                                &req)) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "spdk_json_decode_object failed");
    } else {
        bdev_qorin512e_delete(req.name, rpc_bdev_qorin512e_delete_cb, request);
    }
    /* The name is freed as soon as the call returns, whether or not the callback has run, so the
       callback is handed only the request. */
    free(req.name);
}
SPDK_RPC_REGISTER("bdev_qorin512e_delete", rpc_bdev_qorin512e_delete, SPDK_RPC_RUNTIME)
