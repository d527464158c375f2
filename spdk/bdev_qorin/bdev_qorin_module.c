/* Start-up, shut-down and DG takeover requests of the drive-group module. */
#include "spdk/bdev_qorin/bdev_qorin_module.h"

#include "spdk/bdev_qorin/bdev_qorin.h"
#include "spdk/bdev_qorin/bdev_qorin_ipc.h"
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"
#include "spdk/bdev_qorin/bdev_qorin_poll.h"

#include <string.h>

#include <spdk/bdev_module.h>
#include <spdk/thread.h>

int qorin_library_init(void)
{
    g_init_thread = spdk_get_thread();
    int rc = setup_kern_res();
    if (rc < 0)
        return rc;
    rc = setup_cores_info();
    if (rc < 0)
        return rc;
    memset(g_dg_cfgs, 0, sizeof(g_dg_cfgs));
    spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    BUGCHECK_ON(page == NULL);
    g_qorinserver_pid = __atomic_load_n(&page->server_pid, __ATOMIC_ACQUIRE);
    if (g_qorinserver_pid <= 0) {
        QORIN_ERRLOG("qorin server is not running\n");
        return -22;
    }
    qorin_server_watch(g_qorinserver_pid);
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
        /* The daemon's acknowledgement words stay the daemon's: a request still unanswered may be
         * another running application's (a holder beside its standby), which an acknowledgement
         * written here would tell "done" with no record behind it. The daemon answers every request,
         * an ended application's too, so the slot is free again at its next pass. One of the
         * daemon's operations that is still unanswered is taken up at the first tick. */
        g_ipc_poller_ctx[d] = __atomic_load_n(&page->spdk_ack[d].acked_ver, __ATOMIC_ACQUIRE);
    }
    g_ipc_poller = spdk_poller_register_named(qorin_poll_ipc, NULL, QORIN_IPC_POLL_PERIOD_US, "qorin_poll_ipc");
    if (g_ipc_poller == NULL) {
        QORIN_ERRLOG("failed to register the IPC poller\n");
        return -12;
    }
    QORIN_NOTICELOG("Qorin BDEV module initialized\n");
    return 0;
}

static struct spdk_poller *s_fini_poller;

/* Every DG slot has drained its queues and SPDK has released its io_device. */
static bool all_handed_over(void)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++)
        if (g_dg_cfgs[d].draining || g_dg_cfgs[d].releasing)
            return false;
    return true;
}

static void finish_fini(void)
{
    qorin_server_unwatch();
    clear_kern_res();
    /* Said first: the application's shut-down goes on from within fini_done. */
    QORIN_NOTICELOG("Qorin BDEV module shutdown\n");
    spdk_bdev_module_fini_done();
}

/* The queues stay mapped until no command of the module is left in the engine. */
static int fini_poll(void *arg)
{
    (void)arg;
    qorin_handovers_progress();
    if (!all_handed_over())
        return SPDK_POLLER_IDLE;
    spdk_poller_unregister(&s_fini_poller);
    finish_fini();
    return SPDK_POLLER_BUSY;
}

void qorin_library_fini(void)
{
    BUGCHECK_ON(spdk_get_thread() != g_init_thread);
    g_init_thread = NULL;
    if (qorin_vaddrs.spdk_ipc != NULL) {
        if (g_ipc_poller != NULL)
            spdk_poller_unregister(&g_ipc_poller);
        /* A takeover or hand-over still waiting for the daemon gets its answer: no poller will
         * see the daemon's. */
        qorin_fail_pending_own_ops(-125, "the module is shutting down");
        /* The daemon learns of the application's end from the page's SPDK pid word. */
        for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
            struct qorin_dg_cfg *dg = &g_dg_cfgs[d];
            if (dg->draining && dg->handover_cb != NULL) {
                /* Its hand-over will not be posted. */
                qorin_dg_op_cb cb = dg->handover_cb;
                void *arg = dg->handover_cb_arg;
                dg->handover_cb = NULL;
                dg->handover_cb_arg = NULL;
                cb(arg, -125);
            }
            if (!dg->active)
                continue;
            int rc = qorin_unregister_dg(d, NULL, NULL);
            if (rc < 0)
                QORIN_ERRLOG("failed to unregister DG%d, rc=%d\n", (int)d, rc);
        }
        qorin_handovers_progress();
        if (!all_handed_over()) {
            s_fini_poller = spdk_poller_register_named(fini_poll, NULL, QORIN_FINI_POLL_PERIOD_US, "qorin_fini");
            if (s_fini_poller != NULL)
                return;
            QORIN_ERRLOG("failed to register the fini poller: resources released with commands in flight\n");
        }
    }
    finish_fini();
}

int qorin_config_json(struct spdk_json_write_ctx *w)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
        if (!g_dg_cfgs[d].active)
            continue;
        spdk_json_write_object_begin(w);
        spdk_json_write_named_string(w, "method", "bdev_qorin_register_dg");
        spdk_json_write_named_object_begin(w, "params");
        spdk_json_write_named_uint32(w, "dgid", g_dg_cfgs[d].dg_id);
        spdk_json_write_object_end(w);
        spdk_json_write_object_end(w);
    }
    return 0;
}

static bool valid_dg_id(uint32_t dg_id)
{
    if (dg_id < QORIN_MAX_DG)
        return true;
    QORIN_ERRLOG("dg_id %d is invalid\n", (int)dg_id);
    return false;
}

int qorin_register_dg(uint32_t dg_id, qorin_dg_op_cb cb, void *arg)
{
    if (!valid_dg_id(dg_id))
        return -22;
    struct qorin_dg_cfg *dg = &g_dg_cfgs[dg_id];
    if (dg->active)
        return -17;
    if (dg->draining || dg->releasing) {
        QORIN_ERRLOG("DG%d: its hand-over is still under way\n", (int)dg_id);
        return -16;
    }
    if (g_qorinserver_pid < 0) {
        QORIN_ERRLOG("DG%d: cannot be taken over since qorinserver is down\n", (int)dg_id);
        return -107;
    }
    /* A takeover or hand-over of this application's still waiting keeps its callback. Another
     * application's request in the slot only delays the posting: the poller posts once it is
     * answered (a successor's start thus waits for the slot instead of failing). */
    if (qorin_own_op_unacked(dg_id)) {
        QORIN_ERRLOG("DG%d: previous DG op not acked yet\n", (int)dg_id);
        return -16;
    }
    /* The daemon's own answer, given here without a request: a standby that keeps asking must not
     * hold the slot that the holder's hand-over needs. */
    if (qorin_takeover_held_elsewhere(dg_id))
        return -114;
    dg->dg_id = dg_id;
    dg->op_cb = cb;
    dg->op_cb_arg = arg;
    QORIN_NOTICELOG("register DG%d\n", (int)dg_id);
    qorin_exec_server_command_async(dg_id, SPDK_DG_OP_TAKEOVER);
    return 0;
}

int qorin_unregister_dg(uint32_t dg_id, qorin_dg_op_cb cb, void *arg)
{
    if (!valid_dg_id(dg_id))
        return -22;
    struct qorin_dg_cfg *dg = &g_dg_cfgs[dg_id];
    /* A client that timed out and asks again learns that its hand-over goes on. */
    if (dg->draining || dg->releasing || (dg->op_pending && dg->op_code == SPDK_DG_OP_HANDOVER)) {
        QORIN_NOTICELOG("DG%d: its hand-over is still under way\n", (int)dg_id);
        return -115;
    }
    if (!dg->active) {
        QORIN_ERRLOG("Cannot unregister inactive DG: DG%d\n", (int)dg_id);
        return -2;
    }
    QORIN_NOTICELOG("unregister DG%d\n", (int)dg_id);
    /* Submissions stop here; the commands in flight are answered by the engine before anything of
     * the queues is released or the daemon takes the DG back. */
    __atomic_store_n(&dg->draining, true, __ATOMIC_RELEASE);
    __atomic_store_n(&dg->active, false, __ATOMIC_RELEASE);
    dg->handover_cb = cb;
    dg->handover_cb_arg = arg;
    for (uint32_t v = 0; v < QORIN_DG_MAX_VDS; v++)
        if (dg->vds[v].registered)
            unregister_vd(&dg->vds[v]);
    qorin_handover_progress(dg);
    return 0;
}

/* SPDK has released the DG io_device: no channel polls its queues any more. */
static void dg_released(void *io_device)
{
    struct qorin_dg_cfg *dg = io_device;
    for (uint32_t qid = 1; qid <= dg->max_qid; qid++)
        qorin_dg_cleanup_queue(&dg->nvmeqs[qid - 1]);
    /* Every page is back; the parts lent with the takeover go back with the hand-over. */
    qorin_dma_take_share(dg->dg_id, 0);
    dg->releasing = false;
    QORIN_INFOLOG("DG%d: released\n", (int)dg->dg_id);
}

bool qorin_dg_drained(const struct qorin_dg_cfg *dg)
{
    for (uint32_t qid = 1; qid <= dg->max_qid && qid <= QORIN_MAX_DG_QUEUES; qid++) {
        const struct qbpool *pool = dg->nvmeqs[qid - 1].tracker_pool;
        if (pool != NULL && (uint32_t)__atomic_load_n(&pool->free, __ATOMIC_ACQUIRE) != pool->ent_nr)
            return false;
    }
    return true;
}

void qorin_handover_progress(struct qorin_dg_cfg *dg)
{
    if (!dg->draining)
        return;
    /* Trackers kept for PD instances that may still write are back only once those stopped; no
     * channel may be left to look. */
    for (uint32_t qid = 1; qid <= dg->max_qid && qid <= QORIN_MAX_DG_QUEUES; qid++)
        qorin_release_kept(&dg->nvmeqs[qid - 1]);
    /* A pass over the channels keeps the io_device registered until it completes. */
    if (dg->pass_active || !qorin_dg_drained(dg))
        return;
    uint32_t d = dg->dg_id;
    __atomic_store_n(&dg->draining, false, __ATOMIC_RELEASE);
    dg->releasing = true;
    spdk_io_device_unregister(dg, dg_released);
    QORIN_INFOLOG("DG%d: every command in flight answered\n", (int)d);
    qorin_dg_op_cb cb = dg->handover_cb;
    void *arg = dg->handover_cb_arg;
    dg->handover_cb = NULL;
    dg->handover_cb_arg = NULL;
    if (cb == NULL)
        return;
    if (g_qorinserver_pid < 0) {
        /* No daemon would ever answer the hand-over, and a restarted one holds nothing of this
         * application: the DG taken down here is the whole of the hand-over. */
        QORIN_NOTICELOG("DG%d: handover not posted since qorinserver is down\n", (int)d);
        cb(arg, 0);
        return;
    }
    dg->op_cb = cb;
    dg->op_cb_arg = arg;
    qorin_exec_server_command_async(d, SPDK_DG_OP_HANDOVER);
}

void qorin_handovers_progress(void)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++)
        qorin_handover_progress(&g_dg_cfgs[d]);
}
