/* The drive-group module's JSON-RPC methods "bdev_qorin_register_dg" and
 * "bdev_qorin_unregister_dg", both {"dgid": <DG id>}, registered for SPDK's runtime state only. */
#ifndef QORIN_BDEV_QORIN_RPC_H
#define QORIN_BDEV_QORIN_RPC_H

#include <stdint.h>

#include <spdk/json.h>
#include <spdk/jsonrpc.h>

#ifdef __cplusplus
extern "C" {
#endif

void rpc_qorin_register_dg(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params);
void rpc_qorin_unregister_dg(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params);
/* Answers a request of either method: true for status 0, else the error (status, its text). */
void rpc_qorin_register_dg_cb(void *request, int32_t status);

#ifdef __cplusplus
}
#endif

#endif
