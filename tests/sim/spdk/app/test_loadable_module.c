/* A bdev module library for qorin_spdk_host --load, built as the modules are: every SPDK name is left
 * undefined and resolved from the host. It logs its init and fini, can be told to fail its init, and
 * answers one method through the decoders and the writer. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include "spdk/bdev_module.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"

static int g_fail_init;

SPDK_LOG_REGISTER_COMPONENT(test_loadable)

static int loadable_init(void)
{
    if (g_fail_init) {
        SPDK_ERRLOG("test_loadable: init refused\n");
        return -EIO;
    }
    SPDK_NOTICELOG("test_loadable: init\n");
    return 0;
}

static void loadable_fini(void) { SPDK_NOTICELOG("test_loadable: fini\n"); }

static struct spdk_bdev_module g_module = {
    .module_init = loadable_init,
    .module_fini = loadable_fini,
    .name = "test_loadable",
};

SPDK_BDEV_MODULE_REGISTER(test_loadable, &g_module)

static void rpc_test_loadable_fail_init(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params)
{
    (void)params;
    g_fail_init = 1;
    spdk_jsonrpc_send_bool_response(request, true);
}
SPDK_RPC_REGISTER("test_loadable_fail_init", rpc_test_loadable_fail_init, SPDK_RPC_STARTUP)

struct echo_params {
    char *text;
    uint32_t count;
};

static const struct spdk_json_object_decoder g_echo_decoders[] = {
    {"text", offsetof(struct echo_params, text), spdk_json_decode_string, false},
    {"count", offsetof(struct echo_params, count), spdk_json_decode_uint32, true},
};

static void rpc_test_loadable_echo(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params)
{
    struct echo_params p = {0};
    if (spdk_json_decode_object(params, g_echo_decoders, sizeof(g_echo_decoders) / sizeof(g_echo_decoders[0]), &p)) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "spdk_json_decode_object failed");
    } else {
        SPDK_INFOLOG(test_loadable, "echo %s\n", p.text);
        struct spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
        spdk_json_write_object_begin(w);
        spdk_json_write_named_string(w, "text", p.text);
        spdk_json_write_named_uint32(w, "count", p.count);
        spdk_json_write_object_end(w);
        spdk_jsonrpc_end_result(request, w);
    }
    free(p.text);
}
SPDK_RPC_REGISTER("test_loadable_echo", rpc_test_loadable_echo, SPDK_RPC_RUNTIME)
