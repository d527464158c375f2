/* The drive-group module's state, its log flag and its end on a violated invariant. */
#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdlib.h>

SPDK_LOG_REGISTER_COMPONENT(bdev_qorin)

struct spdk_thread *g_init_thread;
int32_t g_qorinserver_pid;
struct spdk_poller *g_ipc_poller;
uint32_t g_ipc_poller_ctx[QORIN_MAX_DG];
/* Static, so that taking a DG over allocates nothing. */
struct qorin_dg_cfg g_dg_cfgs[QORIN_MAX_DG];

void qorin_bugcheck_failed(const char *func, const char *file, int line)
{
    SPDK_ERRLOG("BUGCHECK FAILED: %s %s : %d\n", func, file, line);
    abort();
}
