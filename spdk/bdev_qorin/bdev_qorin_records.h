/* The drive-group module's records, shared by all of its sources: the DG table with its queues
 * and command trackers, the DG channel, the VD record, the I/O context and the VD bdev channel,
 * the module state, the consistency checks and the module's log macros. Nothing here crosses a
 * process; the layouts beyond the order of the fields are ours. */
#ifndef QORIN_BDEV_QORIN_RECORDS_H
#define QORIN_BDEV_QORIN_RECORDS_H

#include "common/kmod/qorin_shared_records.h"
#include "common/nvme/nvme_wire.h"
#include "kernel/qbpool.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include <spdk/bdev_module.h>
#include <spdk/log.h>
#include <spdk/queue.h>
#include <spdk/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_DG_MAX_VDS SPDK_DG_MAX_VDS    /* VD ids 0..1022 */
#define QORIN_QUEUE_DEPTH 512               /* entries of every DG SQ and CQ */
#define QORIN_TRACKERS_PER_QUEUE 512
#define QORIN_SQ_ENTRY_SHIFT 6              /* 64-byte submission entries */

/* Bits of qorin_nvmeq.phase. */
#define QORIN_PHASE_TAG 0x01u     /* the phase tag that a new CQ entry carries */
#define QORIN_PHASE_WALKED 0x80u  /* a CQ walk moved cq_head; its completions are being handled */

/* NVMe submission and completion entries: struct qorin_nvme_cmd and qorin_nvme_cpl. */

struct qorin_dg_cfg;
struct qorin_nvmeq;
struct qorin_io;
struct qorin_bdev_channel;

/* One command tracker; tracker k of a queue carries command id k. */
struct qorin_tracker {
    uint16_t command_id;
    void *prp_list;             /* a 4 KiB DMA buffer holding the PRP list, or null */
    uint64_t prp_list_phys;
    uint64_t *dma_buffers;      /* bounce pages; heap array or null */
    uint32_t dma_count;         /* their number: one per 4 KiB block of the I/O they were taken for */
    struct qorin_io *io;
    struct qorin_nvmeq *nvmeq;  /* set while taken, null while free */
    /* The node of the DMA pool that the command's PRP list and bounce pages come from and go back
     * to: the queue's node when the tracker was taken, since other cores may move the queue's
     * node while the command is in flight. */
    int32_t node;
    /* Kept back after its completion named these PD instances (bit each) in dword 1: until each
     * of them has stopped, its drive may still write into the command's pages, which stay with the
     * tracker; so does a zero-copy I/O (`io` still set), whose buffers are the application's. On
     * the queue's `kept` list; under cq_lock. */
    uint32_t strays;
    TAILQ_ENTRY(qorin_tracker) kept_link;
    /* The SQ entry its command was written to: whether the engine took it is read there. */
    uint16_t sq_slot;
    struct qorin_nvme_cmd cmd;
};

TAILQ_HEAD(qorin_bdev_io_list, qorin_io);

/* The per-thread context of a DG io_device. */
struct qorin_dg_channel {
    struct qorin_dg_cfg *dg;
    struct qorin_nvmeq *nvmeq;
    struct spdk_poller *poller;
    struct spdk_thread *thread;
    bool paused;
    struct qorin_bdev_io_list inflight_ios;
    struct qorin_bdev_io_list pending_retry_ios;
    struct qorin_bdev_io_list retry_ios;
    uint64_t queued_ios;        /* atomic */
    TAILQ_ENTRY(qorin_dg_channel) link;
};

/* One queue pair of a DG. `inflight`, `ios`, `submit` and `sq_state` change only atomically;
 * `sq_head`, `sq_tail_db`, `cq_head` and `phase` belong to the owner channel's thread. */
struct qorin_nvmeq {
    void *sq;
    struct qorin_nvme_cpl *cq;
    volatile uint32_t *sq_db;   /* the CQ head doorbell lies db_stride x 4 bytes after it */
    uint16_t depth;
    uint16_t sq_head;
    uint16_t sq_tail_db;
    uint16_t cq_head;
    uint16_t qid;
    uint8_t phase;
    uint8_t sqes;
    uint32_t cq_lock;
    uint32_t inflight;
    uint64_t ios;
    uint64_t submit;
    struct qorin_dg_cfg *dg;
    /* Bits 0..15 threads writing an entry, 16..31 the ready tail, 32..47 the reserved tail. */
    uint64_t sq_state;
    struct qorin_dg_channel *poller_ch;
    pthread_mutex_t mutex;      /* guards channels and poller_ch */
    TAILQ_HEAD(, qorin_dg_channel) channels;
    int32_t owner_lcore;
    int32_t node;
    struct qorin_tracker trackers[QORIN_TRACKERS_PER_QUEUE];
    struct qbpool *tracker_pool;
    /* Completions and retry queueings of other threads' I/Os whose message could not be sent; the
     * owner channel sends them again at its next poll instead of sleeping in its poller. Under
     * cq_lock; `parked` (atomic) counts them so that an idle poll need not take the lock. */
    TAILQ_HEAD(, qorin_io) undelivered;
    uint32_t parked;
    /* Trackers kept back for PD instances that may still write into their pages (under cq_lock);
     * `kept_nr` (atomic) counts them, so that a poll with none takes no lock. `stray_epochs` holds,
     * per instance, the queue epoch that the kept trackers naming it wait to see moved, and
     * `epochs_seen` the sum of every instance's epoch at the last look, so that nothing is walked
     * while no epoch moves. */
    TAILQ_HEAD(, qorin_tracker) kept;
    uint32_t kept_nr;
    uint32_t stray_epochs[QORIN_MAX_PD];
    uint64_t epochs_seen;
    /* Atomic: the owner channel walked the CQ once more after it saw the core's end (with the
     * daemon gone), so every answer the engine posted was handled; only then do the other channels
     * take their I/Os back. Cleared when the core is noted. */
    bool end_walked;
};

/* One VD of a DG. */
struct qorin_disk {
    uint32_t vd_id;
    uint64_t size;              /* 4,096-byte blocks; 0: no VD in this slot */
    uint64_t serial;
    struct spdk_bdev bdev;
    struct qorin_dg_cfg *dg;
    bool registered;
    /* From unregister_vd until SPDK destructs the bdev: SPDK still holds the embedded bdev, so the
     * VD cannot be registered again meanwhile. */
    bool unregistering;
};

/* Completion of the module's own mailbox operation. */
typedef void (*qorin_dg_op_cb)(void *arg, int32_t status);

/* One DG slot; the copies of the page's record mean something only while the slot is taken over or
 * a takeover is pending. */
struct qorin_dg_cfg {
    uint32_t max_qid;
    uint32_t dg_id;
    uint64_t block_num;
    void *dbs;
    uint32_t db_stride;
    uint32_t flags;
    int32_t raid_mode;
    uint16_t crdt[3];           /* retry delays for CRD 1..3, in 100 ms */
    char name[32];
    struct qorin_disk vds[QORIN_DG_MAX_VDS];
    struct qorin_nvmeq nvmeqs[QORIN_MAX_DG_QUEUES];
    int32_t ctlr_id;
    int32_t ctlr_socket_idx;
    bool active;
    uint32_t q_count;           /* atomic */
    /* The module's own operation, from its request until its answer. The slot is shared with
     * every other application attached, so what was posted is kept here, never read back from the
     * page: `op_code` is the request, `op_posted` tells that its version `op_ver` is in the page
     * (until then the slot was busy with another application's request and the poller retries). */
    bool op_pending;
    bool op_posted;
    uint32_t op_code;
    uint32_t op_ver;
    /* A posted takeover found the DG held by another application and has not seen it free since:
     * the daemon's operations on the DG are that one's to answer, not this one's. */
    bool takeover_behind_holder;
    qorin_dg_op_cb op_cb;
    void *op_cb_arg;
    /* Set by the server's PAUSE and cleared by its RESUME, so that a channel created meanwhile
     * starts paused too. */
    bool paused;
    /* Hand-over, on the initialising thread (read by the I/O threads atomically): `draining` from
     * the hand-over's start (submissions stopped, VD bdevs unregistered) until every tracker of the
     * DG's queues is back, that is until the engine has answered every command or the daemon's
     * REQUEUE took them back; the daemon's PAUSE, REQUEUE, RESET and RESUME are carried out
     * meanwhile. `releasing` from then until SPDK has released the DG io_device, after which the
     * queues are cleaned up and the slot may be taken over again. */
    bool draining;
    bool releasing;
    /* The hand-over's answer, once drained: posted to the daemon with it (absent at fini). */
    qorin_dg_op_cb handover_cb;
    void *handover_cb_arg;
    /* A pass over the DG's channels is under way: the io_device cannot be unregistered meanwhile. */
    bool pass_active;
    /* The controller's core epoch when the DG was taken over or reset (qorin_note_core): a core
     * whose epoch is even or moved since ended, and what it held in flight it may have left
     * unanswered, with member reads still in the drives. */
    uint32_t core_epoch_seen;
};

/* The driver context of every bdev I/O of the module's bdevs. */
struct qorin_io {
    struct iovec *iovs;
    int32_t iovcnt;
    uint64_t retry_at;
    uint32_t retry;
    int32_t status;
    uint64_t delay;
    uint32_t num_blocks;
    uint64_t offset_blocks;
    struct spdk_bdev_io *bdev_io;
    struct qorin_disk *disk;
    struct qorin_bdev_channel *ch;
    struct qorin_tracker *tracker;
    /* Atomic: 0 while the command is in flight; 1 once the queue's owner has reaped it or the I/O's
     * own thread has taken it back (abort, requeue). Whoever sets it releases the tracker; the
     * other side leaves the I/O alone. */
    uint32_t claim;
    /* The I/O is linked in its DG channel's inflight_ios; only the I/O's own thread links and
     * unlinks it, also for completions that the owner reaped on another thread. */
    bool inflight;
    /* Its reads go through pool (bounce) pages whatever the DG's flags say: the engine asked for
     * them (QORIN_CPL_RETRY_WITH_POOL_PAGES) before the flags caught up with a lost member. */
    bool pool_pages;
    /* Parked on the queue's `undelivered`: a retry queueing (true) or a completion (false). */
    bool park_retry;
    TAILQ_ENTRY(qorin_io) park_link;
    /* In the DG channel's inflight_ios, pending_retry_ios or retry_ios: the I/O's own entry, since
     * SPDK leaves no list field of its bdev_io to the module. */
    TAILQ_ENTRY(qorin_io) link;
    /* Completed by the drive: its completion's dword 0 and status word, given to SPDK with the
     * completion. */
    bool nvme_cpl;
    uint32_t cdw0;
    uint16_t cpl_status;
    /* Its last submission found its DG's pool on node `page_node` short of the `page_need` pages
     * it takes (0: not short of pages): its retry is due as soon as the pool holds them. */
    uint32_t page_need;
    int32_t page_node;
};

/* The per-thread context of a VD io_device. */
struct qorin_bdev_channel {
    struct qorin_disk *disk;
    struct qorin_nvmeq *nvmeq;
    struct qorin_dg_channel *dg_ch;
};

/* Module state. */
extern struct spdk_thread *g_init_thread;
extern int32_t g_qorinserver_pid;
extern struct spdk_poller *g_ipc_poller;
extern uint32_t g_ipc_poller_ctx[QORIN_MAX_DG];
extern struct qorin_dg_cfg g_dg_cfgs[QORIN_MAX_DG];

/* spdk_thread_get_id of the current SPDK thread, or pthread_self() off SPDK threads. */
uint64_t curr_thread_id(void);

/* Messages begin with the thread id; INFO and DEBUG only under the log flag "bdev_qorin". The
 * mailbox poller's messages begin "[IPC]" instead (QORIN_IPC_*). */
#define QORIN_ERRLOG(fmt, ...) SPDK_ERRLOG("(T%lu) " fmt, curr_thread_id(), ##__VA_ARGS__)
#define QORIN_WARNLOG(fmt, ...) SPDK_WARNLOG("(T%lu) " fmt, curr_thread_id(), ##__VA_ARGS__)
#define QORIN_NOTICELOG(fmt, ...) SPDK_NOTICELOG("(T%lu) " fmt, curr_thread_id(), ##__VA_ARGS__)
#define QORIN_INFOLOG(fmt, ...) SPDK_INFOLOG(bdev_qorin, "(T%lu) " fmt, curr_thread_id(), ##__VA_ARGS__)
#define QORIN_DEBUGLOG(fmt, ...) SPDK_DEBUGLOG(bdev_qorin, "(T%lu) " fmt, curr_thread_id(), ##__VA_ARGS__)
#define QORIN_IPC_ERRLOG(fmt, ...) SPDK_ERRLOG("[IPC]" fmt, ##__VA_ARGS__)
#define QORIN_IPC_WARNLOG(fmt, ...) SPDK_WARNLOG("[IPC]" fmt, ##__VA_ARGS__)
#define QORIN_IPC_DEBUGLOG(fmt, ...) SPDK_DEBUGLOG(bdev_qorin, "[IPC]" fmt, ##__VA_ARGS__)

/* Errors that repeat once per I/O: at most QORIN_LOG_BURST lines of a kind per second. The lines
 * held back are counted, and the IPC poller logs each kind's count once its second is over, so a
 * burst of failures costs a bounded number of lines. */
#define QORIN_LOG_BURST 8
enum qorin_log_kind {
    QORIN_LOG_IO_FAILED, /* a submission or re-submission refused */
    QORIN_LOG_IO_RETRY,  /* an error completion queued for a retry */
    QORIN_LOG_IO_FINAL,  /* an error completion that ends the I/O */
    QORIN_LOG_CPL_STALE, /* a completion entry that names no command of its queue */
    QORIN_LOG_KINDS
};
struct qorin_log_limit {
    uint64_t second;   /* atomic: the second whose lines `logged` and `held` count */
    uint32_t logged;   /* atomic */
    uint32_t held;     /* atomic */
    uint32_t unreported; /* atomic: held lines of past seconds not yet reported */
};
extern struct qorin_log_limit g_log_limits[QORIN_LOG_KINDS];
/* The second on the SPDK tick clock. */
uint64_t qorin_log_second(void);
/* True when a line of the limit may be logged in `second`; false counts it as held. */
bool qorin_log_limit_pass(struct qorin_log_limit *limit, uint64_t second);
/* The lines held in the seconds before `second` and not reported yet; they count as reported. */
uint32_t qorin_log_limit_take_held(struct qorin_log_limit *limit, uint64_t second);
/* Logs, per kind, the lines held in past seconds (on the IPC poller's thread). */
void qorin_log_limits_report(void);
#define QORIN_ERRLOG_LIMITED(kind, fmt, ...)                                        \
    do {                                                                            \
        if (qorin_log_limit_pass(&g_log_limits[kind], qorin_log_second()))          \
            QORIN_ERRLOG(fmt, ##__VA_ARGS__);                                       \
    } while (0)

/* A violated invariant of the module: logs the function, the source and the line, then stops the
 * application. */
void qorin_bugcheck_failed(const char *func, const char *file, int line) __attribute__((noreturn));
#define BUGCHECK() qorin_bugcheck_failed(__func__, __FILE__, __LINE__)
#define BUGCHECK_ON(cond)                  \
    do {                                   \
        if (__builtin_expect(!!(cond), 0)) \
            BUGCHECK();                    \
    } while (0)

/* The I/O context belongs to its bdev I/O, which the module has not completed yet (completion
 * clears the context). */
#define CHECK_QORIN_IO(io) \
    BUGCHECK_ON((io)->bdev_io == NULL || (void *)(io)->bdev_io->driver_ctx != (void *)(io))

/* The caller runs on the I/O's thread, which owns the DG channel that the I/O's VD channel uses. */
#define CHECK_IS_IO_THREAD(io)                                                        \
    BUGCHECK_ON(spdk_get_thread() != spdk_bdev_io_get_thread((io)->bdev_io) ||        \
                (io)->ch == NULL || (io)->ch->dg_ch == NULL ||                         \
                spdk_get_thread() != (io)->ch->dg_ch->thread)

/* The caller runs on the thread of the queue's owner channel. */
#define CHECK_IS_NVMEQ_POLLER(nvmeq) \
    BUGCHECK_ON((nvmeq)->poller_ch == NULL || spdk_get_thread() != (nvmeq)->poller_ch->thread)

#ifdef __cplusplus
}
#endif

#endif
