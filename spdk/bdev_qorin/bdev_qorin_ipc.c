#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* F_OFD_GETLK; SPDK's own flags define it already */
#endif
/* The drive-group module's mailbox poller. Every word of the SPDK page is read and written as one
 * atomic 32-bit access: the poster writes the operation word, a full fence, then the version; the
 * answerer writes the status, then the acknowledged version. A value that the daemon writes never
 * stops the application: what the module cannot carry out is answered -22. */
#include "spdk/bdev_qorin/bdev_qorin_ipc.h"

#include "spdk/bdev_qorin/bdev_qorin.h"
#include "spdk/bdev_qorin/bdev_qorin_dg.h"
#include "spdk/bdev_qorin/bdev_qorin_kdev.h"
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_module.h"
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"
#include "spdk/bdev_qorin/bdev_qorin_poll.h"
#include "spdk/bdev_qorin/bdev_qorin_submit.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdk/env.h>
#include <spdk/thread.h>

static struct qorin_dg_op_ctx g_dg_op_ctx[QORIN_MAX_DG];

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

/* The daemon that the module watches: by its liveness lock where it holds one (the only way that
 * holds when this application runs in a PID namespace of its own, where the page's pid names no
 * process or another one), else by a pidfd: a pid alone may name another process once the daemon
 * has ended. */
static int g_server_pidfd = -1;
static int g_server_lockfd = -1;
static int32_t g_server_watched_pid;
/* Neither the lock nor the pid can be watched from here (an own /run and an own PID namespace): the
 * daemon's end is seen only by what it writes, its pid word cleared or changed. */
static bool g_server_unwatchable;

/* The inode of this process's PID namespace: with its pid there, it names this application to the
 * daemon (two containers' applications may both be pid 1). 0 where /proc cannot tell. */
static uint32_t self_pidns(void)
{
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0 || st.st_ino > UINT32_MAX)
        return 0;
    return (uint32_t)st.st_ino;
}

/* The daemon's record of the application that holds DG d: its pid in its own PID namespace (0: none)
 * and that namespace. */
static void load_holder(uint32_t d, uint32_t *pid, uint32_t *pidns)
{
    const spdk_ipc_page *page = qorin_vaddrs.spdk_ipc;
    uint64_t word = __atomic_load_n((const uint64_t *)(const void *)&page->holders[d], __ATOMIC_ACQUIRE);
    *pid = (uint32_t)word;
    *pidns = (uint32_t)(word >> 32);
}

/* Whether process `pid` of this PID namespace still runs. A pidfd names the process in this
 * namespace whatever /proc shows, and becomes readable once it has ended (a zombie too); without
 * pidfds a zombie counts as running, which the daemon's answer then says for it. */
static bool process_runs(pid_t pid)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return errno != ESRCH && (kill(pid, 0) == 0 || errno == EPERM);
    struct pollfd p = {.fd = fd, .events = POLLIN};
    bool ended = poll(&p, 1, 0) > 0;
    close(fd);
    return !ended;
}

bool qorin_takeover_held_elsewhere(uint32_t dg_id)
{
    uint32_t pid, pidns;
    load_holder(dg_id, &pid, &pidns);
    /* A pid of another PID namespace (or of none named) names no process here: the daemon decides. */
    if (pid == 0 || pid > INT_MAX || pidns == 0 || pidns != self_pidns() || pid == (uint32_t)getpid())
        return false;
    if (!process_runs((pid_t)pid))
        return false;
    QORIN_INFOLOG("DG%d: held by application pid %u, takeover refused\n", (int)dg_id, pid);
    return true;
}

/* Whether some process holds the daemon's lock; true when that cannot be asked. */
static bool server_lock_held(int fd)
{
    struct flock l = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    if (fcntl(fd, F_OFD_GETLK, &l) != 0)
        return true;
    return l.l_type != F_UNLCK;
}

static spdk_ipc_page *ipc_page(void) { return qorin_vaddrs.spdk_ipc; }

void qorin_server_watch(int32_t pid)
{
    qorin_server_unwatch();
    g_server_watched_pid = pid;
    int lock = qorin_kdev_open_server_lock();
    /* Only a lock held now is the daemon's: an older daemon takes none. */
    if (lock >= 0 && server_lock_held(lock)) {
        g_server_lockfd = lock;
        return;
    }
    if (lock >= 0)
        close(lock);
    /* The daemon's pid counts in the daemon's PID namespace only: here it would name no process, or
     * another one. A daemon that does not say its namespace is taken to share ours. */
    uint32_t theirs = __atomic_load_n(&ipc_page()->server_pidns, __ATOMIC_ACQUIRE);
    if (theirs != 0 && theirs != self_pidns()) {
        g_server_unwatchable = true;
        char lock_path[PATH_MAX];
        if (qorin_kdev_server_lock_path(lock_path, sizeof(lock_path)) != 0)
            snprintf(lock_path, sizeof(lock_path), "%s", QORIN_SERVER_LOCK_PATH);
        QORIN_WARNLOG("cannot watch qorinserver's end: its lock %s is not seen here and its pid %d is of another "
                      "PID namespace; it is taken for gone once its pid word is cleared or changed (share the "
                      "host's run/qorin, the lock's directory, with this container)\n",
                      lock_path, (int)pid);
        return;
    }
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd >= 0)
        g_server_pidfd = fd; /* else no pidfd here (or no such process): the pid is asked for */
}

void qorin_server_unwatch(void)
{
    if (g_server_pidfd >= 0)
        close(g_server_pidfd);
    if (g_server_lockfd >= 0)
        close(g_server_lockfd);
    g_server_pidfd = g_server_lockfd = -1;
    g_server_watched_pid = 0;
    g_server_unwatchable = false;
}

bool qorin_server_exited(int32_t pid)
{
    if (g_server_watched_pid == pid && g_server_unwatchable)
        return false;
    if (g_server_watched_pid == pid && g_server_lockfd >= 0)
        return !server_lock_held(g_server_lockfd);
    if (g_server_watched_pid == pid && g_server_pidfd >= 0) {
        /* A pidfd becomes readable once its process has ended. */
        struct pollfd p = {.fd = g_server_pidfd, .events = POLLIN};
        return poll(&p, 1, 0) > 0;
    }
    return kill(pid, 0) != 0 && errno == ESRCH;
}

/* The daemon is gone: nothing of it is watched any more, and its answers will never come. */
static void server_gone(void);

static uint32_t load_word(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static int32_t load_status(const int32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

/* Answers the daemon's operation on DG d: the status first, then the version it acknowledges. */
static void ack_server_op(uint32_t d, int32_t status, uint32_t ver)
{
    spdk_ipc_page *page = ipc_page();
    __atomic_store_n(&page->spdk_ack[d].status, status, __ATOMIC_RELEASE);
    __atomic_store_n(&page->spdk_ack[d].acked_ver, ver, __ATOMIC_RELEASE);
}

const char *qorin_server_op_name(uint32_t code)
{
    switch (code) {
    case SPDK_DG_OP_PAUSE:
        return "SPDK_DG_OP_PAUSE";
    case SPDK_DG_OP_RESET:
        return "SPDK_DG_OP_RESET";
    case SPDK_DG_OP_REQUEUE:
        return "SPDK_DG_OP_REQUEUE";
    case SPDK_DG_OP_RESUME:
        return "SPDK_DG_OP_RESUME";
    case SPDK_DG_OP_CREATE_VD:
        return "SPDK_DG_OP_CREATE_VD";
    case SPDK_DG_OP_DELETE_VD:
        return "SPDK_DG_OP_DELETE_VD";
    default:
        return "UNKOWN";
    }
}

/* Claims DG d's request slot and posts `word` in one step: the word and the version are one 64-bit
 * pair, exchanged only while the version equals the acknowledged one, so of two applications
 * posting at once exactly one gets the slot, and the daemon, reading the version first, never pairs
 * it with another's word. False, with nothing written, while the slot is busy; else true with the
 * posted version in *posted. */
static bool claim_request_slot(spdk_ipc_page *page, uint32_t d, uint32_t word, uint32_t *posted)
{
    uint64_t *pair = (uint64_t *)(void *)&page->to_server[d];
    uint64_t seen = __atomic_load_n(pair, __ATOMIC_ACQUIRE);
    uint32_t ver = (uint32_t)(seen >> 32);
    if (ver != load_word(&page->server_ack[d].acked_ver))
        return false;
    uint64_t want = (uint64_t)(ver + 1) << 32 | word;
    if (!__atomic_compare_exchange_n(pair, &seen, want, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
        return false;
    *posted = ver + 1;
    return true;
}

static bool held_elsewhere(const spdk_ipc_page *page, uint32_t d);

/* Posts DG d's pending own operation when its slot is free: true once it is in the page. */
static bool try_post_own_op(struct qorin_dg_cfg *dg)
{
    uint32_t d = dg->dg_id;
    spdk_ipc_page *page = ipc_page();
    /* A takeover names this application in the word's upper 24 bits (every Linux pid fits). */
    uint32_t data = 0;
    if (dg->op_code == SPDK_DG_OP_TAKEOVER && (uint32_t)getpid() <= 0xffffffu)
        data = (uint32_t)getpid();
    uint32_t ver;
    if (!claim_request_slot(page, d, (dg->op_code & 0xffu) | data << 8, &ver))
        return false;
    /* Only the claim's winner writes the record, so it is this request's; the daemon leaves a
     * takeover whose record it does not find yet for its next pass. */
    if (data != 0) {
        uint64_t asker = (uint64_t)self_pidns() << 32 | ver;
        __atomic_store_n((uint64_t *)(void *)&page->askers[d], asker, __ATOMIC_RELEASE);
    }
    dg->op_ver = ver;
    dg->op_posted = true;
    /* Every request before this one is answered: a hand-over has invalidated the record by now, so
     * a record that names the DG is a holder's that this takeover will be refused for, unless the
     * DG is seen free before the daemon reads it. */
    dg->takeover_behind_holder = dg->op_code == SPDK_DG_OP_TAKEOVER && held_elsewhere(page, d);
    return true;
}

bool qorin_own_op_unacked(uint32_t dg_id) { return g_dg_cfgs[dg_id].op_pending; }

static void call_op_cb(struct qorin_dg_cfg *dg, int32_t status)
{
    qorin_dg_op_cb cb = dg->op_cb;
    void *arg = dg->op_cb_arg;
    /* Each request is answered once. */
    dg->op_cb = NULL;
    dg->op_cb_arg = NULL;
    if (cb != NULL)
        cb(arg, status);
}

/* Posts DG d's own operation that waits for the slot. A takeover of a DG that another running
 * application holds meanwhile is answered as the daemon would answer it, without taking the slot. */
static void post_waiting_op(struct qorin_dg_cfg *dg)
{
    if (dg->op_code == SPDK_DG_OP_TAKEOVER && qorin_takeover_held_elsewhere(dg->dg_id)) {
        dg->op_pending = false;
        call_op_cb(dg, -114);
        return;
    }
    try_post_own_op(dg);
}

static bool own_op_waits(void)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++)
        if (g_dg_cfgs[d].op_pending && !g_dg_cfgs[d].op_posted)
            return true;
    return false;
}

/* Own operations that wait for their slot try it at every iteration of the thread, so that the slot
 * is theirs as soon as the daemon has answered the request in it: another application's caller that
 * asks again after each of its answers must not win the slot pass after pass. */
static struct spdk_poller *s_post_poller;

static int post_waiting_ops(void *arg)
{
    (void)arg;
    int posted = 0;
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
        struct qorin_dg_cfg *dg = &g_dg_cfgs[d];
        if (!dg->op_pending || dg->op_posted)
            continue;
        post_waiting_op(dg);
        if (!dg->op_pending || dg->op_posted)
            posted++;
    }
    /* Looked at after the pass: an answer's callback may have made a new request. */
    if (!own_op_waits())
        spdk_poller_unregister(&s_post_poller);
    return posted > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

void qorin_exec_server_command_async(uint32_t dg_id, uint32_t op)
{
    struct qorin_dg_cfg *dg = &g_dg_cfgs[dg_id];
    BUGCHECK_ON(dg->op_pending);
    dg->op_code = op;
    dg->op_posted = false;
    dg->op_pending = true;
    if (try_post_own_op(dg))
        return;
    QORIN_NOTICELOG("DG%d: request slot busy with another application's request, posted at a later poll\n",
                    (int)dg_id);
    if (s_post_poller == NULL)
        s_post_poller = spdk_poller_register_named(post_waiting_ops, NULL, QORIN_POST_RETRY_PERIOD_US,
                                                   "qorin_post_ops");
    if (s_post_poller == NULL)
        QORIN_WARNLOG("DG%d: no poller for the request's posting: it is posted at a tick of the mailbox poller\n",
                      (int)dg_id);
}

/* An acknowledged takeover becomes a served DG: queues, DG io_device, VD bdevs. On failure the DG
 * is handed back at once. */
static void qorin_register_dg_done(struct qorin_dg_cfg *dg)
{
    uint32_t d = dg->dg_id;
    int err;
    __atomic_exchange_n(&dg->q_count, 0, __ATOMIC_SEQ_CST);
    err = reload_dg_info(d, QORIN_RELOAD_TAKEOVER);
    if (err != 0)
        goto failed;
    /* The parts of the DMA area granted with the takeover, written before its answer. */
    const spdk_ipc_page *page = ipc_page();
    err = qorin_dma_take_share(d, page != NULL ? __atomic_load_n(&page->dma_shares[d], __ATOMIC_ACQUIRE) : 0);
    if (err != 0)
        goto failed;
    qorin_note_core(dg);
    if (dg->flags & SPDK_DG_FLAG_FAILED) {
        QORIN_INFOLOG("DG%d is in FAILED state, so it cannot be registered to SPDK bdev_qorin\n", (int)d);
        err = -1;
        goto failed;
    }
    dg->dbs = qorin_vir_get_dbs_vaddr((uint32_t)dg->ctlr_id, d);
    if (dg->dbs == NULL) {
        QORIN_ERRLOG("DG%d: no doorbell page for controller %d\n", (int)d, dg->ctlr_id);
        err = -22;
        goto failed;
    }
    snprintf(dg->name, sizeof(dg->name), "qdg%d", (int)d);
    for (uint32_t qid = 1; qid <= dg->max_qid; qid++) {
        struct qorin_nvmeq *q = &dg->nvmeqs[qid - 1];
        q->dg = dg;
        q->qid = (uint16_t)qid;
        err = qorin_dg_init_queue(q);
        if (err != 0) {
            /* Nothing of a DG that is not served stays allocated. */
            for (uint32_t done = 1; done <= qid; done++)
                qorin_dg_cleanup_queue(&dg->nvmeqs[done - 1]);
            goto failed;
        }
    }
    __atomic_store_n(&dg->paused, false, __ATOMIC_RELEASE);
    dg->active = true;
    spdk_io_device_register(dg, qorin_create_dg_io_channel_cb, qorin_destroy_dg_io_channel_cb,
                            sizeof(struct qorin_dg_channel), dg->name);
    if (!(dg->flags & SPDK_DG_FLAG_FAILED)) {
        for (uint32_t v = 0; v < QORIN_DG_MAX_VDS; v++) {
            struct qorin_disk *vd = &dg->vds[v];
            if (!vd->registered && vd->size != 0)
                register_vd(vd);
        }
    }
    call_op_cb(dg, 0);
    QORIN_INFOLOG("finished register DG%d\n", (int)d);
    return;
failed:
    qorin_dma_take_share(d, 0);
    call_op_cb(dg, err);
    /* The daemon holds the DG as this application's: it gets it back, unanswered to anyone. */
    qorin_exec_server_command_async(d, SPDK_DG_OP_HANDOVER);
}

/* The daemon went away: its answers to the module's pending operations will never come. */
static void fail_pending_own_ops(void) { qorin_fail_pending_own_ops(-107, "qorinserver is down"); }

static void server_gone(void)
{
    qorin_note_server_gone();
    g_qorinserver_pid = -1;
    qorin_server_unwatch();
    fail_pending_own_ops();
}

void qorin_fail_pending_own_ops(int32_t status, const char *why)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
        struct qorin_dg_cfg *dg = &g_dg_cfgs[d];
        if (!dg->op_pending)
            continue;
        dg->op_pending = false;
        QORIN_NOTICELOG("DG%d: own op abandoned since %s\n", (int)d, why);
        call_op_cb(dg, status);
    }
    /* Nothing waits for a slot any more (a later request registers the poller again). */
    spdk_poller_unregister(&s_post_poller);
}

/* The daemon's holder record names this application. */
static bool held_here(uint32_t d)
{
    uint32_t pid, pidns;
    load_holder(d, &pid, &pidns);
    uint32_t own = self_pidns();
    return pid != 0 && pid == (uint32_t)getpid() && (pidns == 0 || own == 0 || pidns == own);
}

/* Another application's request was answered after this one's before this poller saw the answer:
 * the status word is that one's now. What the daemon decided for this one is in its holder record,
 * written before the answer: a takeover that was granted is served, one that was not is asked again
 * (the new answer is the daemon's word on it); a DG that this application handed over is left
 * alone, unless the daemon still holds it as this application's, which then hands it back again. */
static void own_op_answer_lost(struct qorin_dg_cfg *dg, uint32_t acked)
{
    uint32_t d = dg->dg_id;
    bool held = held_here(d);
    QORIN_NOTICELOG("DG%d: the answer to own op ver %u was overwritten (acked %u); the daemon holds the DG %s\n",
                    (int)d, dg->op_ver, acked, held ? "as this application's" : "not as this application's");
    dg->op_pending = false;
    if (dg->op_code == SPDK_DG_OP_TAKEOVER && held) {
        QORIN_NOTICELOG("DG%d: takeover done (status: 0)\n", (int)d);
        qorin_register_dg_done(dg);
    } else if (dg->op_code == SPDK_DG_OP_TAKEOVER || held) {
        /* The callback stays with the request posted again. */
        qorin_exec_server_command_async(d, dg->op_code);
    } else {
        call_op_cb(dg, 0);
        QORIN_NOTICELOG("DG%d: handover done (status: 0)\n", (int)d);
    }
}

static void own_op_pass(spdk_ipc_page *page)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
        struct qorin_dg_cfg *dg = &g_dg_cfgs[d];
        if (!dg->op_pending)
            continue;
        if (!dg->op_posted) {
            post_waiting_op(dg);
            continue;
        }
        if (dg->takeover_behind_holder && !held_elsewhere(page, d))
            dg->takeover_behind_holder = false;
        /* The status means something only once the version says it is this operation's. */
        uint32_t acked = load_word(&page->server_ack[d].acked_ver);
        if (acked != dg->op_ver) {
            if ((int32_t)(acked - dg->op_ver) > 0)
                own_op_answer_lost(dg, acked);
            continue;
        }
        int32_t status = load_status(&page->server_ack[d].status);
        /* Cleared first: the takeover's completion may post a hand-over of its own. */
        dg->op_pending = false;
        if (dg->op_code == SPDK_DG_OP_TAKEOVER) {
            QORIN_NOTICELOG("DG%d: takeover done (status: %d)\n", (int)d, (int)status);
            if (status == 0)
                qorin_register_dg_done(dg);
            else
                call_op_cb(dg, status);
        } else {
            call_op_cb(dg, status);
            QORIN_INFOLOG("finished unregister DG%d\n", (int)d);
            QORIN_NOTICELOG("DG%d: handover done (status: %d)\n", (int)d, (int)status);
        }
    }
}

static void start_channel_pass(struct qorin_dg_cfg *dg, int32_t op)
{
    struct qorin_dg_op_ctx *ctx = &g_dg_op_ctx[dg->dg_id];
    ctx->dg = dg;
    ctx->op = op;
    dg->pass_active = true;
    spdk_for_each_channel(dg, qorin_dg_channel_handle_op, ctx, qorin_notify_all_dg_channels_done);
}

/* RESET: 0, or -22 when the doorbell page or a queue cannot be reset. */
static int reset_dg(struct qorin_dg_cfg *dg)
{
    uint32_t d = dg->dg_id;
    QORIN_IPC_DEBUGLOG("[DG%d] receives DG_SPDK_RESET, reload dg info and reset dg\n", (int)d);
    if (reload_dg_info(d, QORIN_RELOAD_RESET) != 0)
        return -22;
    QORIN_IPC_DEBUGLOG("[DG%d] Start resetting DG\n", (int)d);
    for (uint32_t qid = 1; qid <= dg->max_qid; qid++) {
        if (qorin_dg_reset_queue(&dg->nvmeqs[qid - 1]) != 0) {
            QORIN_IPC_ERRLOG("[DG%d] Failed to reset Q%d\n", (int)d, (int)qid);
            return -22;
        }
    }
    qorin_note_core(dg);
    QORIN_IPC_DEBUGLOG("[DG%d] Finished resetting DG\n", (int)d);
    return 0;
}

/* RESUME: false (answered -22, the DG stays paused) when its record is refused. */
static bool resume_dg(struct qorin_dg_cfg *dg, uint32_t data)
{
    if (reload_dg_info(dg->dg_id, QORIN_RELOAD_SERVED) != 0)
        return false;
    for (uint32_t v = 0; v < QORIN_DG_MAX_VDS; v++) {
        struct qorin_disk *vd = &dg->vds[v];
        /* A DG being handed over gets no new bdevs. */
        if (data != 0 && dg->active && !(dg->flags & SPDK_DG_FLAG_FAILED) && !vd->registered && vd->size != 0)
            register_vd(vd);
        else if (data == 0 && vd->registered)
            unregister_vd(vd);
    }
    __atomic_store_n(&dg->paused, false, __ATOMIC_RELEASE);
    start_channel_pass(dg, SPDK_DG_OP_RESUME);
    return true;
}

/* CREATE_VD and DELETE_VD: the status to answer. A VD that already is as asked stays untouched. */
static int32_t change_vd(struct qorin_dg_cfg *dg, uint32_t code, uint32_t vd_id)
{
    uint32_t d = dg->dg_id;
    bool create = code == SPDK_DG_OP_CREATE_VD;
    if (vd_id >= QORIN_DG_MAX_VDS) {
        QORIN_IPC_ERRLOG("[DG%d] %s: no VD%u in a DG\n", (int)d, qorin_server_op_name(code), vd_id);
        return -22;
    }
    struct qorin_disk *vd = &dg->vds[vd_id];
    if (vd->registered == create) {
        QORIN_IPC_WARNLOG("[DG%d] %s: VD%u is %s already\n", (int)d, qorin_server_op_name(code), vd_id,
                          create ? "registered" : "not registered");
        return 0;
    }
    QORIN_IPC_DEBUGLOG("[DG%d] receives %s (VD%d), update dg info\n", (int)d,
                       create ? "DG_SPDK_CREATE_VD" : "DG_SPDK_DELETE_VD", (int)vd_id);
    if (reload_dg_info(d, QORIN_RELOAD_SERVED) != 0)
        return -22;
    if (create) {
        int rc = register_vd(vd);
        if (rc < 0)
            QORIN_IPC_ERRLOG("[DG%d] Failed to register VD: %d\n", (int)d, rc);
    } else {
        unregister_vd(vd);
    }
    return 0;
}

/* The daemon's record of DG d names it as taken over. */
static bool held_elsewhere(const spdk_ipc_page *page, uint32_t d)
{
    const spdk_dg_info *info = &page->dg_info[d];
    return __atomic_load_n(&info->dg_id, __ATOMIC_ACQUIRE) == d && __atomic_load_n(&info->max_qid, __ATOMIC_ACQUIRE) != 0;
}

static void server_op_pass(spdk_ipc_page *page)
{
    for (uint32_t d = 0; d < QORIN_MAX_DG; d++) {
        /* The version first: an operation word read before it could be older than the version. */
        uint32_t ver = load_word(&page->to_spdk[d].ver);
        uint32_t op = load_word(&page->to_spdk[d].op);
        uint32_t acked = load_word(&page->spdk_ack[d].acked_ver);
        if (ver == acked)
            continue;
        uint32_t code = SPDK_DG_OP_CODE(op);
        uint32_t data = SPDK_DG_OP_DATA(op);
        if (g_qorinserver_pid == -1) {
            QORIN_IPC_WARNLOG("[DG%d] ACK op %s unconditionally since qorinserver is down\n", (int)d,
                              qorin_server_op_name(code));
            ack_server_op(d, -5, ver);
        }
        if (ver != acked + 1) {
            QORIN_IPC_ERRLOG("[DG%d] op %s ver %u does not follow the acknowledged ver %u\n", (int)d,
                             qorin_server_op_name(code), ver, acked);
            ack_server_op(d, -22, ver);
            continue;
        }
        if (ver == g_ipc_poller_ctx[d])
            continue; /* its channel pass is still under way */
        struct qorin_dg_cfg *dg = &g_dg_cfgs[d];
        /* A DG being handed over still has commands in the engine: the daemon's pause, requeue,
         * reset and resume reach them until they are all answered. */
        if (!dg->active && !(dg->draining && code >= SPDK_DG_OP_PAUSE && code <= SPDK_DG_OP_RESUME)) {
            /* A DG that another application holds (a standby runs beside it) is that one's to
             * answer: an answer from here would let the daemon requeue or reset the queues before
             * the holder has paused. */
            /* The DG is this application's to answer for while the daemon may hold it as this one's:
             * its takeover is in and was not posted behind another holder, or its hand-over (of a
             * takeover that failed here) waits. */
            bool ours = dg->op_pending && (dg->op_code == SPDK_DG_OP_HANDOVER ||
                                           (dg->op_posted && !dg->takeover_behind_holder));
            if (!dg->draining && !dg->releasing && !ours && held_elsewhere(page, d))
                continue;
            ack_server_op(d, 0, ver);
            continue;
        }
        QORIN_IPC_DEBUGLOG("[DG%d] new op %s (%d) ver %d received\n", (int)d, qorin_server_op_name(code), (int)code,
                           (int)ver);
        g_ipc_poller_ctx[d] = ver;
        switch (code) {
        case SPDK_DG_OP_PAUSE:
            __atomic_store_n(&dg->paused, true, __ATOMIC_RELEASE);
            start_channel_pass(dg, SPDK_DG_OP_PAUSE);
            break;
        case SPDK_DG_OP_REQUEUE:
            start_channel_pass(dg, SPDK_DG_OP_REQUEUE);
            break;
        case SPDK_DG_OP_RESUME:
            if (!resume_dg(dg, data))
                ack_server_op(d, -22, ver);
            break;
        case SPDK_DG_OP_RESET:
            ack_server_op(d, reset_dg(dg), ver);
            break;
        case SPDK_DG_OP_CREATE_VD:
        case SPDK_DG_OP_DELETE_VD:
            ack_server_op(d, change_vd(dg, code, data), ver);
            break;
        default:
            QORIN_IPC_ERRLOG("[DG%d] unknown op %d (data %u)\n", (int)d, (int)code, data);
            ack_server_op(d, -22, ver);
            break;
        }
    }
}

int qorin_poll_ipc(void *arg)
{
    (void)arg;
    BUGCHECK_ON(spdk_get_thread() != g_init_thread);
    qorin_log_limits_report();
    /* Hand-overs go on whether the daemon runs or not. */
    qorin_handovers_progress();
    if (g_qorinserver_pid < 0)
        return SPDK_POLLER_IDLE;
    spdk_ipc_page *page = ipc_page();
    int32_t pid = load_status(&page->server_pid);
    if (pid != g_qorinserver_pid) {
        /* A daemon that stops in order clears the word; a restarted one writes its new pid. */
        QORIN_IPC_ERRLOG(" qorin server is down: pid changes from %u to %u\n", (unsigned)g_qorinserver_pid,
                         (unsigned)pid);
        server_gone();
    } else if (qorin_server_exited(pid)) {
        /* A killed daemon leaves its pid behind. */
        QORIN_IPC_ERRLOG(" qorin server is down: pid %u no longer exists\n", (unsigned)pid);
        server_gone();
    }
    own_op_pass(page);
    server_op_pass(page);
    return SPDK_POLLER_BUSY;
}

void requeue_ios(struct qorin_dg_channel *c)
{
    BUGCHECK_ON(c->thread != spdk_get_thread());
    struct qorin_nvmeq *q = c->nvmeq;
    QORIN_DEBUGLOG("[DG%d/Q%d] io-thread requeue inflight IOs\n", (int)c->dg->dg_id, q->qid);
    struct qorin_bdev_io_list taken = TAILQ_HEAD_INITIALIZER(taken);
    uint32_t count = qorin_take_back_inflight(c, &taken, true);
    /* The commands stay in the SQ until the daemon resets the queue; no completion will count
     * them off. */
    __atomic_fetch_sub(&q->inflight, count, __ATOMIC_RELAXED);
    struct qorin_io *io;
    while ((io = TAILQ_FIRST(&taken)) != NULL) {
        TAILQ_REMOVE(&taken, io, link);
        io->delay = 0;
        _queue_retry_io(io);
    }
}

void qorin_dg_channel_handle_op(struct spdk_io_channel_iter *i)
{
    struct qorin_dg_op_ctx *ctx = spdk_io_channel_iter_get_ctx(i);
    struct qorin_dg_channel *c = spdk_io_channel_get_ctx(spdk_io_channel_iter_get_channel(i));
    switch (ctx->op) {
    case SPDK_DG_OP_PAUSE:
        c->paused = true;
        break;
    case SPDK_DG_OP_REQUEUE:
        requeue_ios(c);
        break;
    case SPDK_DG_OP_RESUME:
        if (ctx->dg->flags & SPDK_DG_FLAG_FAILED) {
            BUGCHECK_ON(c->thread != spdk_get_thread());
            abort_ios(c);
        }
        c->paused = false;
        break;
    default:
        BUGCHECK();
    }
    spdk_for_each_channel_continue(i, 0);
}

void qorin_notify_all_dg_channels_done(struct spdk_io_channel_iter *i, int status)
{
    struct qorin_dg_op_ctx *ctx = spdk_io_channel_iter_get_ctx(i);
    uint32_t d = ctx->dg->dg_id;
    ctx->dg->pass_active = false;
    if (status != 0)
        QORIN_IPC_ERRLOG("[DG%d] Failed to handle op %d: %d\n", (int)d, (int)ctx->op, status);
    ack_server_op(d, status, g_ipc_poller_ctx[d]);
}
