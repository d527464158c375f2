/* The drive-group module's state, its log flag and its end on a violated invariant. */
#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdlib.h>

#include <spdk/env.h>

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

struct qorin_log_limit g_log_limits[QORIN_LOG_KINDS];

uint64_t qorin_log_second(void) { return spdk_get_ticks() / spdk_get_ticks_hz(); }

/* Moves the count of an ended second to `unreported`. The second only moves forward: a thread that
 * read the clock before another moved it on counts its line into the newer second, instead of
 * taking the limit back to its own and opening a second burst there. Racing threads may count a
 * line into the neighbouring second: the counts are for reading, not for accounting. */
static void roll_second(struct qorin_log_limit *l, uint64_t second)
{
    uint64_t cur = __atomic_load_n(&l->second, __ATOMIC_ACQUIRE);
    do {
        if (cur >= second)
            return;
    } while (!__atomic_compare_exchange_n(&l->second, &cur, second, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    uint32_t held = __atomic_exchange_n(&l->held, 0, __ATOMIC_ACQ_REL);
    __atomic_store_n(&l->logged, 0, __ATOMIC_RELEASE);
    __atomic_fetch_add(&l->unreported, held, __ATOMIC_ACQ_REL);
}

bool qorin_log_limit_pass(struct qorin_log_limit *l, uint64_t second)
{
    roll_second(l, second);
    if (__atomic_fetch_add(&l->logged, 1, __ATOMIC_ACQ_REL) < QORIN_LOG_BURST)
        return true;
    __atomic_fetch_add(&l->held, 1, __ATOMIC_ACQ_REL);
    return false;
}

uint32_t qorin_log_limit_take_held(struct qorin_log_limit *l, uint64_t second)
{
    roll_second(l, second);
    return __atomic_exchange_n(&l->unreported, 0, __ATOMIC_ACQ_REL);
}

void qorin_log_limits_report(void)
{
    static const char *const what[QORIN_LOG_KINDS] = {"io failed", "io error (will retry)", "io final error",
                                                             "stale completion"};
    uint64_t second = qorin_log_second();
    for (int k = 0; k < QORIN_LOG_KINDS; k++) {
        uint32_t held = qorin_log_limit_take_held(&g_log_limits[k], second);
        if (held != 0)
            QORIN_ERRLOG("%u more \"%s\" messages not logged\n", held, what[k]);
    }
}
