/* The queues of a drive group that the SPDK application has taken over: the choice of a queue for
 * an SPDK thread, the initialisation, reset and clean-up of a queue, its command trackers, the walk
 * of its CQ by phase tag, and the module's tables of SPDK cores and NUMA nodes. */
#ifndef QORIN_BDEV_QORIN_NVMEQ_H
#define QORIN_BDEV_QORIN_NVMEQ_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_MAX_LCORES 128   /* SPDK core ids the core tables cover: 0..127 */

/* Core tables, built once by setup_cores_info. */
extern int32_t g_lcore_to_idx[QORIN_MAX_LCORES];  /* core id -> position among the cores; -1 unused */
extern int32_t g_cpu_to_node[QORIN_MAX_LCORES];   /* core id -> NUMA node; -1 unknown */
extern uint32_t g_num_lcores;
extern int32_t g_max_node;
extern bool g_use_reactors;

/* Builds the core tables from SPDK's cores: 0, or -22 (logged). Runs after setup_kern_res, whose
 * numa_nr bounds the cores' nodes. */
int setup_cores_info(void);

/* The queue that a new DG channel of the calling thread uses; null (logged) when the DG has no
 * queue to choose. */
struct qorin_nvmeq *get_nvmeq(struct qorin_dg_cfg *dg);

/* The caller has set the queue's dg and qid. 0 or -1 (logged). */
int qorin_dg_init_queue(struct qorin_nvmeq *nvmeq);
/* Restarts the queue at SQ entry 0, CQ entry 0 and phase tag 1; 0 or -1 (logged). */
int qorin_dg_reset_queue(struct qorin_nvmeq *nvmeq);
/* At hand-over: gives back the DMA buffers of every tracker and destroys the tracker pool. */
void qorin_dg_cleanup_queue(struct qorin_nvmeq *nvmeq);

/* A free tracker of the queue, bound to it, or null when all are taken. */
struct qorin_tracker *acquire_tracker(struct qorin_nvmeq *nvmeq);
/* Clears the tracker and gives it back to its queue's pool. */
void release_tracker(struct qorin_tracker *tracker);
/* Gives back the tracker's PRP list and bounce pages and clears its command and I/O context. */
void reset_tracker_data(struct qorin_tracker *tracker);
/* Fill callback of a tracker pool: *cursor, then the cursor moves one tracker on. */
uint64_t init_tracker_pool(void *cursor);

/* Walks the CQ from cq_head over the entries that carry the expected phase tag, moving cq_head and
 * the phase (wrapping at the end, where the expected tag flips). *first gets cq_head before the
 * walk, *last after it; the result is the number of new entries with command id `command_id`, or
 * of all new entries for -1. The caller holds cq_lock. */
int qorin_process_cq(struct qorin_nvmeq *nvmeq, uint16_t *first, uint16_t *last, int command_id);

/* Plain-value parts, tested without the runtime. */

/* The queue (0-based) of a core at `position` among the cores, or of the n-th channel. */
static inline uint32_t qorin_queue_choice(uint32_t position, uint32_t max_qid) { return position % max_qid; }

/* The node whose DMA pool a core's commands use: a core without a known node (-1) uses the first
 * NUMA entry's pool. */
int32_t qorin_dma_node_of(int32_t node);

#ifdef __cplusplus
}
#endif

#endif
