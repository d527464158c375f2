/* DG queues, trackers and core tables. Trackers and their pool are preallocated per queue, so a
 * submission takes one without allocation or lock, and a completion finds its tracker by the
 * command id, which is the tracker's index. */
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"

#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"

#include <numa.h>
#include <stdlib.h>
#include <string.h>

#include <spdk/env.h>
#include <spdk_internal/event.h>

#define EINVAL_RC (-22)

int32_t g_lcore_to_idx[QORIN_MAX_LCORES];
int32_t g_cpu_to_node[QORIN_MAX_LCORES];
uint32_t g_num_lcores;
int32_t g_max_node = -1;
bool g_use_reactors;

int setup_cores_info(void)
{
    for (int i = 0; i < QORIN_MAX_LCORES; i++) {
        g_lcore_to_idx[i] = -1;
        g_cpu_to_node[i] = -1;
    }
    g_num_lcores = 0;
    g_max_node = -1;
    g_use_reactors = false;

    for (uint32_t c = spdk_env_get_first_core(); c != UINT32_MAX; c = spdk_env_get_next_core(c)) {
        if (c >= QORIN_MAX_LCORES) {
            QORIN_ERRLOG("Invalid SPDK core %u: core ids must be below %d\n", c, QORIN_MAX_LCORES);
            return EINVAL_RC;
        }
        if (!g_use_reactors && spdk_reactor_get(c) != NULL)
            g_use_reactors = true;
        int32_t node = numa_node_of_cpu((int)c);
        if (node > g_max_node)
            g_max_node = node;
        g_cpu_to_node[c] = node;
        g_lcore_to_idx[c] = (int32_t)g_num_lcores;
        g_num_lcores++;
        QORIN_DEBUGLOG("[node%d][%u] Found SPDK Core %u\n", node, g_num_lcores, c);
    }
    if (!g_use_reactors)
        QORIN_NOTICELOG("No reactors are used\n");
    if (g_max_node < 0 || g_max_node >= (int32_t)g_dma_pool.numa_nr) {
        QORIN_ERRLOG("Invalid g_max_node: %d (numa_nr=%u)\n", g_max_node, g_dma_pool.numa_nr);
        return EINVAL_RC;
    }
    uint32_t spdk_cores = spdk_env_get_core_count();
    if (g_num_lcores != spdk_cores || g_num_lcores == 0) {
        QORIN_ERRLOG("Invalid total number of lcores: %u, spdk_cores=%u\n", g_num_lcores, spdk_cores);
        return EINVAL_RC;
    }
    QORIN_INFOLOG("Totoally %u SPDK cores\n", g_num_lcores);
    return 0;
}

int32_t qorin_dma_node_of(int32_t node) { return node >= 0 ? node : (int32_t)g_dma_pool.node_ids[0]; }

struct qorin_nvmeq *get_nvmeq(struct qorin_dg_cfg *dg)
{
    /* The queue count comes from the server's page; it indexes the DG's queue table. */
    if (dg->max_qid == 0 || dg->max_qid > QORIN_MAX_DG_QUEUES) {
        QORIN_ERRLOG("[DG%d] Invalid max_qid: %u\n", (int)dg->dg_id, dg->max_qid);
        return NULL;
    }
    uint32_t c = spdk_env_get_current_core();
    struct qorin_nvmeq *q;
    if (g_use_reactors && c < QORIN_MAX_LCORES && g_lcore_to_idx[c] >= 0) {
        /* Each core keeps one queue; cores share queues only when the DG has fewer queues. */
        uint32_t index = qorin_queue_choice((uint32_t)g_lcore_to_idx[c], dg->max_qid);
        q = &dg->nvmeqs[index];
        if (q->owner_lcore == -1)
            q->owner_lcore = (int32_t)c;
        q->node = qorin_dma_node_of(g_cpu_to_node[c]);
        QORIN_DEBUGLOG("[DG%d] get nvmeq: Q%d (lcore=%d, node=%d)\n", (int)dg->dg_id, (int)index + 1, (int)c,
                       q->node);
    } else {
        /* Without reactors (or off the application's cores) channels take the queues in turn. */
        uint32_t n = __atomic_fetch_add(&dg->q_count, 1, __ATOMIC_SEQ_CST);
        uint32_t index = qorin_queue_choice(n, dg->max_qid);
        q = &dg->nvmeqs[index];
        q->node = 0;
        QORIN_DEBUGLOG("[DG%d] get nvmeq: Q%d (q_count=%d)\n", (int)dg->dg_id, (int)index + 1, (int)n);
    }
    return q;
}

/* The checks that initialisation and reset share. */
static bool valid_queue(const struct qorin_nvmeq *q)
{
    const struct qorin_dg_cfg *dg = q->dg;
    if ((uint32_t)dg->ctlr_id > 1) {
        QORIN_ERRLOG("[DG%d/Q%d] Invalid ctlr_id: %d\n", (int)dg->dg_id, q->qid, dg->ctlr_id);
        return false;
    }
    if (q->qid == 0) {
        QORIN_ERRLOG("[DG%d/Q%d] Invalid qid: %d\n", (int)dg->dg_id, 0, 0);
        return false;
    }
    return true;
}

uint64_t init_tracker_pool(void *cursor)
{
    uint64_t *next = cursor;
    uint64_t value = *next;
    *next += sizeof(struct qorin_tracker);
    return value;
}

int qorin_dg_init_queue(struct qorin_nvmeq *q)
{
    const struct qorin_dg_cfg *dg = q->dg;
    if (!valid_queue(q))
        return -1;
    q->sqes = QORIN_SQ_ENTRY_SHIFT;
    q->depth = QORIN_QUEUE_DEPTH;
    q->cq_lock = 0;
    __atomic_store_n(&q->inflight, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&q->ios, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&q->submit, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&q->sq_state, 0, __ATOMIC_SEQ_CST);
    q->poller_ch = NULL;
    TAILQ_INIT(&q->channels);
    TAILQ_INIT(&q->undelivered);
    __atomic_store_n(&q->parked, 0, __ATOMIC_SEQ_CST);
    TAILQ_INIT(&q->kept);
    __atomic_store_n(&q->kept_nr, 0, __ATOMIC_SEQ_CST);
    q->epochs_seen = 0;
    q->owner_lcore = -1;
    q->node = -1;
    if (pthread_mutex_init(&q->mutex, NULL) != 0) {
        QORIN_ERRLOG("[DG%d/Q%d] failed to init mutex for nvmeq\n", (int)dg->dg_id, q->qid);
        return -1;
    }
    memset(q->trackers, 0, sizeof(q->trackers));
    for (int k = 0; k < QORIN_TRACKERS_PER_QUEUE; k++)
        q->trackers[k].command_id = (uint16_t)k;
    /* The pool holds the trackers' addresses in index order, on any node. */
    uint64_t cursor = (uint64_t)(uintptr_t)&q->trackers[0];
    q->tracker_pool = qbpool_create_node(QORIN_TRACKERS_PER_QUEUE, init_tracker_pool, &cursor, q->node);
    if (q->tracker_pool == NULL) {
        QORIN_ERRLOG("[DG%d/Q%d] failed to create tracker pool for nvmeq\n", (int)dg->dg_id, q->qid);
        return -1;
    }
    QORIN_INFOLOG("[DG%d/Q%d] successfully initialized nvmeq\n", (int)dg->dg_id, q->qid);
    return qorin_dg_reset_queue(q);
}

int qorin_dg_reset_queue(struct qorin_nvmeq *q)
{
    const struct qorin_dg_cfg *dg = q->dg;
    if (!valid_queue(q))
        return -1;
    void *cq = qorin_vir_get_cq_vaddr((uint32_t)dg->ctlr_id, (uint32_t)dg->ctlr_socket_idx, dg->dg_id, q->qid);
    if (cq == NULL)
        return -1;
    void *sq = qorin_vir_get_sq_vaddr((uint32_t)dg->ctlr_id, dg->dg_id, q->qid);
    if (sq == NULL)
        return -1;
    q->cq = cq;
    q->sq = sq;
    /* A reset may have moved the DG to another controller's doorbell page. */
    q->sq_db = (volatile uint32_t *)((uint8_t *)dg->dbs + (size_t)q->qid * dg->db_stride * 8);
    q->sq_head = 0;
    q->sq_tail_db = 0;
    q->cq_head = 0;
    /* The engine restarts the queue too: the first pass of the CQ carries phase tag 1. */
    q->phase = QORIN_PHASE_TAG;
    __atomic_exchange_n(&q->sq_state, 0, __ATOMIC_SEQ_CST);
    QORIN_INFOLOG("[DG%d/Q%d] successfully reset nvmeq\n", (int)dg->dg_id, q->qid);
    return 0;
}

void qorin_dg_cleanup_queue(struct qorin_nvmeq *q)
{
    /* Commands still in flight give their DMA buffers back to their pools, and their trackers go
     * back to the queue's pool, so that the pool is whole and can be freed. */
    for (int k = 0; k < QORIN_TRACKERS_PER_QUEUE; k++) {
        struct qorin_tracker *t = &q->trackers[k];
        if (t->nvmeq != NULL && q->tracker_pool != NULL)
            release_tracker(t);
        else
            reset_tracker_data(t);
    }
    if (q->tracker_pool != NULL) {
        qbpool_destroy(q->tracker_pool);
        q->tracker_pool = NULL;
    }
}

struct qorin_tracker *acquire_tracker(struct qorin_nvmeq *q)
{
    uint64_t value;
    if (q->tracker_pool == NULL || qbpool_alloc_multi(q->tracker_pool, 1, &value) != 0 || value == UINT64_MAX)
        return NULL;
    struct qorin_tracker *t = (struct qorin_tracker *)(uintptr_t)value;
    QORIN_DEBUGLOG("[node%d] acquire tracker: command_id=%d\n", q->node, t->command_id);
    t->nvmeq = q;
    t->node = q->node;
    /* The binding is seen before any use of the tracker on another thread. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return t;
}

void reset_tracker_data(struct qorin_tracker *t)
{
    if (t->nvmeq == NULL)
        return;
    QORIN_DEBUGLOG("reset tracker data: command_id=%d, io=%p, nvmeq=%p, dma_buffers=%p\n", t->command_id,
                   (void *)t->io, (void *)t->nvmeq, (void *)t->dma_buffers);
    memset(&t->cmd, 0, sizeof(t->cmd));
    const uint32_t dg = t->nvmeq->dg->dg_id;
    if (t->prp_list != NULL) {
        uint64_t page = (uint64_t)(uintptr_t)t->prp_list;
        qorin_dma_release_bulk(t->node, dg, 1, &page);
        t->prp_list = NULL;
        t->prp_list_phys = 0;
    }
    if (t->dma_buffers != NULL) {
        qorin_dma_release_bulk(t->node, dg, t->dma_count, t->dma_buffers);
        free(t->dma_buffers);
        t->dma_buffers = NULL;
        t->dma_count = 0;
    }
    t->strays = 0;
    t->io = NULL;
}

void release_tracker(struct qorin_tracker *t)
{
    struct qorin_nvmeq *q = t->nvmeq;
    BUGCHECK_ON(q == NULL);
    struct qbpool *pool = q->tracker_pool;
    QORIN_DEBUGLOG("[node%d] release tracker: command_id=%d\n", q->node, t->command_id);
    reset_tracker_data(t);
    t->nvmeq = NULL;
    /* The cleared tracker is seen before another thread takes it from the pool. */
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    qbpool_free(pool, (uint64_t)(uintptr_t)t);
}

static inline uint8_t cq_tag(const struct qorin_nvmeq *q, uint16_t index)
{
    /* The engine writes the entry from another device: read it fresh every time. */
    return (uint8_t)(__atomic_load_n(&q->cq[index].status, __ATOMIC_ACQUIRE) & 1u);
}

int qorin_process_cq(struct qorin_nvmeq *q, uint16_t *first, uint16_t *last, int command_id)
{
    *first = q->cq_head;
    if (cq_tag(q, q->cq_head) != (q->phase & QORIN_PHASE_TAG)) {
        *last = q->cq_head;
        return 0;
    }
    int count = 0;
    for (;;) {
        if (command_id == -1 || q->cq[q->cq_head].cid == (uint16_t)command_id)
            count++;
        q->phase |= QORIN_PHASE_WALKED;
        if (q->cq_head == q->depth - 1) {
            q->cq_head = 0;
            q->phase ^= QORIN_PHASE_TAG;
        } else {
            q->cq_head++;
        }
        if (cq_tag(q, q->cq_head) != (q->phase & QORIN_PHASE_TAG))
            break;
    }
    *last = q->cq_head;
    return count;
}
