/* Records that cross a process boundary in C as well as in C++: the kernel module's tables of
 * preallocated memory and DMA pools with the requests that read them, the SPDK page shared by the
 * management daemon and the SPDK module, and the framing of requests towards the kernel-module
 * stand-in. The kernel module and the SPDK module (C) are built against these layouts, so every
 * offset and width is part of the interface: little-endian, natural alignment, no protobuf. */
#ifndef QORIN_SHARED_RECORDS_H
#define QORIN_SHARED_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QORIN_RECORD_ASSERT(cond) static_assert(cond, #cond)
#else
#define QORIN_RECORD_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/* Physical address of a kernel-module area; it is also the mmap offset on a control device.
 * 0 means the area does not exist. */
typedef uint64_t qorin_addr_t;

#define QORIN_MAX_DG 8               /* drive groups the module serves */
#define QORIN_MAX_DG_QUEUES 128      /* queue ids 1..128 per drive group */
#define QORIN_MAX_PD 32              /* physical drives (PD instances 0..31) */
#define QORIN_MAX_PD_QUEUES 64       /* queue ids 1..64 per physical drive */
#define QORIN_MAX_NUMA_SLOTS 8       /* node blocks of completion queues and fake doorbells */
#define QORIN_FAKE_DBS_PER_NODE 32
#define QORIN_MAX_CTLR 2             /* GPU controllers */
#define QORIN_DMA_MAX_NODE_IDS 128   /* node ids index the per-node arrays of QORIN_DMA_Pool */

/* Lengths at which the users map the areas of `qorin_mem_addrs`. */
#define QORIN_SHARED_IPC_LEN ((size_t)4096)
#define QORIN_SPDK_IPC_LEN ((size_t)0x28000)
#define QORIN_SQ_LEN ((size_t)32 * 1024)          /* 512 entries of 64 bytes */

/* Dword 2 of a drive-group SQ entry, in the host's queue: the engine sets this bit when it takes
 * the entry, before any member command built from it can reach a drive; the host writes the dword
 * 0 with every new entry. An unanswered command whose entry is unmarked never reached a member. */
#define QORIN_DG_SQE_FETCHED 0x1u
#define QORIN_CQ_LEN ((size_t)8 * 1024)           /* 512 entries of 16 bytes */
#define QORIN_DOORBELL_PAGE_LEN ((size_t)4096)
#define QORIN_PAGE_LEN ((size_t)4096)             /* DMA pool pages */

/* The module's version text (request QORIN_IOC_CHECK_KMOD_VER): NUL-terminated within 64 bytes. */
#define QORIN_KMOD_VERSION_LEN ((size_t)64)

/* Requests of the control devices that read these records, in the Linux _IOC encoding (direction
 * in bits 30-31, argument size in bits 16-29, type 0xCD, number). Arguments: the 64-byte version
 * buffer; the address of a qorin_mem_addrs (word 0 of the BAR1 table holds the controller id on
 * input); the QORIN_DMA_Pool itself. */
#define QORIN_IOC_GET_DMA_POOL 0x94c8cd01u
#define QORIN_IOC_DMA_GET_PREALLOC 0x8008cd03u
#define QORIN_IOC_CHECK_KMOD_VER 0x8040cd3du
#define QORIN_IOC_GET_BAR1_PREALLOC 0x8008cd4au

/* The module's preallocated-memory table (request 0x03; also the BAR1 variant of requests 0x04 and
 * 0x4a, in which only the queue, doorbell, KPOOL and IOSTAT words are used). */
typedef struct qorin_mem_addrs {
    qorin_addr_t shared_ipc;                                      /* SharedIPC page */
    qorin_addr_t dg_sqs[QORIN_MAX_DG * QORIN_MAX_DG_QUEUES];      /* [dg x 128 + qid - 1] */
    qorin_addr_t dg_cqs[QORIN_MAX_NUMA_SLOTS][QORIN_MAX_DG * QORIN_MAX_DG_QUEUES];
    qorin_addr_t dg_dbs[QORIN_MAX_DG];                            /* doorbell page per drive group */
    qorin_addr_t pd_sqs[QORIN_MAX_PD * QORIN_MAX_PD_QUEUES];      /* [pd x 64 + qid - 1] */
    qorin_addr_t pd_cqs[QORIN_MAX_PD * QORIN_MAX_PD_QUEUES];
    qorin_addr_t fake_dbs[QORIN_MAX_NUMA_SLOTS][QORIN_FAKE_DBS_PER_NODE];
    qorin_addr_t kpool_pages[384];                                /* BAR1 variant only */
    qorin_addr_t iostat_pages[4];                                 /* BAR1 variant only */
    qorin_addr_t spdk_ipc;                                        /* SPDK shared page */
} qorin_mem_addrs;
QORIN_RECORD_ASSERT(sizeof(qorin_mem_addrs) == 13966 * 8 && sizeof(qorin_mem_addrs) == 111728);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, shared_ipc) == 0 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, dg_sqs) == 1 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, dg_cqs) == 1025 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, dg_dbs) == 9217 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, pd_sqs) == 9225 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, pd_cqs) == 11273 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, fake_dbs) == 13321 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, kpool_pages) == 13577 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, iostat_pages) == 13961 * 8);
QORIN_RECORD_ASSERT(offsetof(qorin_mem_addrs, spdk_ipc) == 13965 * 8);

/* The module's DMA page pools (request 0x01). Each pool's page-address table (one uint64 physical
 * address per page) lies inside the pool it describes. */
typedef struct QORIN_DMA_Pool {
    uint32_t numa_nr;          /* number of node ids listed (1..32) */
    uint32_t kern_pgnr;        /* pages of each Kern and SPDK pool that page-address lookups cover */
    uint32_t gpu_pgnr;         /* with gpu_alloc_pgnr sizes the GPU page-address table:
                                  (gpu_alloc_pgnr - gpu_pgnr) x 4096 bytes */
    uint32_t kern_alloc_pgnr;  /* pages per node of the Kern pool and of the SPDK pool (mapping length / 4096) */
    uint32_t gpu_alloc_pgnr;   /* pages of each controller's GPU DMA pool (mapping length / 4096) */
    uint8_t unused_14[4];
    uint8_t node_ids[0x9c - 0x18];          /* first numa_nr used; each indexes the per-node arrays */
    uint32_t cq_node_nr;                    /* number of node slots that cq_node_flags covers */
    uint8_t cq_node_flags[0x4a8 - 0xa0];    /* non-zero: the drive-group completion queues of the slot exist */
    uint64_t kern_page_base[QORIN_DMA_MAX_NODE_IDS];
    uint64_t spdk_page_base[QORIN_DMA_MAX_NODE_IDS];  /* 0 = the node has no SPDK pool */
    uint64_t gpu_page_base[QORIN_MAX_CTLR];           /* 0 = none */
    uint64_t kern_paddr_tbl[QORIN_DMA_MAX_NODE_IDS];  /* physical address of the Kern pool's page-address table */
    uint64_t spdk_paddr_tbl[QORIN_DMA_MAX_NODE_IDS];  /* the same for the SPDK pool */
    uint64_t gpu_paddr_tbl[QORIN_MAX_CTLR];           /* physical address of the GPU pool's page-address table */
} QORIN_DMA_Pool;
QORIN_RECORD_ASSERT(sizeof(QORIN_DMA_Pool) == 5320);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, numa_nr) == 0x000);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, kern_pgnr) == 0x004);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, gpu_pgnr) == 0x008);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, kern_alloc_pgnr) == 0x00c);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, gpu_alloc_pgnr) == 0x010);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, node_ids) == 0x018);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, cq_node_nr) == 0x09c);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, cq_node_flags) == 0x0a0);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, kern_page_base) == 0x4a8);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, spdk_page_base) == 0x8a8);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, gpu_page_base) == 0xca8);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, kern_paddr_tbl) == 0xcb8);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, spdk_paddr_tbl) == 0x10b8);
QORIN_RECORD_ASSERT(offsetof(QORIN_DMA_Pool, gpu_paddr_tbl) == 0x14b8);

/* The SPDK page (`spdk_ipc`, QORIN_SPDK_IPC_LEN bytes): each process's pid, two mailboxes per drive
 * group and one information record per drive group. The side that posts an operation writes `op`,
 * a full fence, then `ver` + 1; the side that answers writes `status`, then `acked_ver`. */

/* The management daemon holds an open-file-description write lock on this file (under the platform
 * root) from before it writes its pid into the SPDK page until it ends. An SPDK application in a PID
 * namespace of its own cannot look the daemon's pid up; the lock tells it, from any namespace that
 * sees the file, that the daemon still runs: the kernel drops it when the daemon ends. */
#define QORIN_SERVER_LOCK_PATH "/run/qorin/qorin_server.lock"

/* Operations of the SPDK module to the management daemon (code in the low byte of `op`). */
#define SPDK_DG_OP_TAKEOVER 128
#define SPDK_DG_OP_HANDOVER 129
/* Operations of the management daemon to the SPDK module; data in bits 8..31 of `op`. */
#define SPDK_DG_OP_PAUSE 1
#define SPDK_DG_OP_RESET 2
#define SPDK_DG_OP_REQUEUE 3
#define SPDK_DG_OP_RESUME 4      /* data 1: resume, 0: take the drive group offline */
#define SPDK_DG_OP_CREATE_VD 5   /* data: VD id */
#define SPDK_DG_OP_DELETE_VD 6   /* data: VD id */

#define SPDK_DG_OP_CODE(op) ((op) & 0xffu)
#define SPDK_DG_OP_DATA(op) ((op) >> 8)

/* `flags` of spdk_dg_info. */
#define SPDK_DG_FLAG_PARITY 0x1u     /* RAID5 or RAID6 */
#define SPDK_DG_FLAG_OPTIMAL 0x2u    /* with 0x4: resync */
#define SPDK_DG_FLAG_RESYNC 0x4u
#define SPDK_DG_FLAG_GPU_DATA 0x8u   /* the GPU data path serves the group */
#define SPDK_DG_FLAG_FAILED 0x10u    /* offline or failed */

#define SPDK_DG_INFO_NO_DG 0xFFFFu   /* dg_id of a record handed back */
#define SPDK_DG_MAX_VDS 1023

/* One drive group's record in the page, written by the management daemon. */
typedef struct spdk_dg_info {
    uint16_t dg_id;
    uint16_t vdnr;
    uint16_t max_qid;          /* queues of the drive group, at most 128 */
    uint16_t db_stride;
    uint64_t block_num;        /* 4,096-byte blocks */
    int16_t ctlr_id;
    int16_t ctlr_socket_idx;
    int16_t raid_mode;
    uint16_t flags;
    uint64_t vd_size[SPDK_DG_MAX_VDS];    /* 4,096-byte blocks by VD id; 0: no VD */
    uint64_t vd_serial[SPDK_DG_MAX_VDS];
} spdk_dg_info;
QORIN_RECORD_ASSERT(sizeof(spdk_dg_info) == 16392);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, block_num) == 8);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, ctlr_id) == 16);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, ctlr_socket_idx) == 18);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, raid_mode) == 20);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, flags) == 22);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, vd_size) == 24);
QORIN_RECORD_ASSERT(offsetof(spdk_dg_info, vd_serial) == 8208);

#define QORIN_SPDK_MAX_OPENERS 64

/* The posting side of one mailbox. Every application attached posts to the same request slot: it
 * claims it by one 64-bit compare-and-swap of the pair (op low, ver high; 8-byte aligned in the
 * page), which writes the word and the version together. */
typedef struct spdk_dg_mailbox_op {
    uint32_t op;
    uint32_t ver;
} spdk_dg_mailbox_op;

/* The answering side of one mailbox. */
typedef struct spdk_dg_mailbox_ack {
    int32_t status;      /* 0 or a negative errno */
    uint32_t acked_ver;
} spdk_dg_mailbox_ack;

/* Applications attached at once may run in PID namespaces of their own, where two of them can have
 * the same pid (each pid 1 of its container): one is named by its pid in its own namespace together
 * with that namespace's inode (/proc/self/ns/pid; procfs numbers namespaces with 32-bit inodes),
 * which no two namespaces share. Each record is one aligned 64-bit word, read and written whole. */

/* The namespace of the application that posted a group's request of version `ver` (its pid is in
 * the request word), written by that application right after its claim of the slot. */
typedef struct spdk_dg_asker {
    uint32_t ver;
    uint32_t pidns;
} spdk_dg_asker;

/* The application that holds a group, as the management daemon found it among the SPDK device's
 * holders: its pid in its own namespace (0: none) and that namespace. */
typedef struct spdk_dg_holder {
    uint32_t pid;
    uint32_t pidns;
} spdk_dg_holder;

typedef struct spdk_ipc_page {
    int32_t server_pid;                           /* the management daemon's */
    int32_t spdk_pid;                             /* the attached SPDK application's; -1: none */
    spdk_dg_mailbox_op to_server[QORIN_MAX_DG];   /* posted by the SPDK module */
    spdk_dg_mailbox_ack server_ack[QORIN_MAX_DG];
    spdk_dg_mailbox_op to_spdk[QORIN_MAX_DG];     /* posted by the management daemon */
    spdk_dg_mailbox_ack spdk_ack[QORIN_MAX_DG];
    spdk_dg_info dg_info[QORIN_MAX_DG];
    /* Written by the kernel side only: one entry per open of the SPDK control device, the opener's
     * pid as the management daemon sees it (0: free entry). Word 1 names only the latest opener;
     * with several applications attached (a holder and its standby, each maybe in a PID namespace
     * of its own) the daemon finds the one that asked among these. */
    int32_t spdk_openers[QORIN_SPDK_MAX_OPENERS];
    /* Written by the management daemon at its start: its PID namespace, by which an application
     * tells whether the daemon's pid names a process of its own namespace (0: not told, an older
     * daemon). */
    uint32_t server_pidns;
    uint32_t reserved;
    /* Written by the SPDK module: who posted each group's request. */
    spdk_dg_asker askers[QORIN_MAX_DG];
    /* Written by the management daemon: who holds each group, before the takeover's answer, cleared
     * when the group is handed back. An application whose answer another application's answer
     * overwrote before it read it learns here what the daemon decided. */
    spdk_dg_holder holders[QORIN_MAX_DG];
    /* Written by the kernel side only; both are odd while what they count is live, and step at
     * every change (single 32-bit stores, read with acquire). A stopped instance or core, one whose
     * word is even or differs from the value read earlier, no longer moves data into memory.
     * Per PD instance: its I/O queues, stepped at every create, delete and stop of them; a page that
     * a drive-group completion names in dword 1 may be used again once each named instance stopped.
     * Per controller: its core daemon's control device, odd from its open until the core ended and
     * closed it, so nothing of its engine writes memory any more. */
    uint32_t pd_queue_epoch[QORIN_MAX_PD];
    uint32_t core_epoch[QORIN_MAX_CTLR];
    /* Written by the management daemon before it tells a core which groups to serve, kept by its
     * page reset: per group, the PD instances (bit each) that the core was told to use, so those
     * its engine may have sent member commands to. A core that ended without answering may have
     * left member reads into the pages of its unanswered commands in these drives. */
    uint32_t dg_member_insts[QORIN_MAX_DG];
    /* Written by the management daemon before a takeover's answer, kept by its page reset: per
     * group, the parts (bit each, QORIN_SPDK_DMA_PARTS equal parts in order) of every node's SPDK
     * DMA area that the group's application may hand out. 0: the group's own part alone (a daemon
     * that grants none). A group's parts stay its own until its pages are unused: its hand-over,
     * the end of its gone holder's wait, or its next grant. */
    uint8_t dma_shares[QORIN_MAX_DG];
} spdk_ipc_page;
/* Each node's SPDK DMA area is cut into one part per group: a group's own part is always its to
 * hand out, the part of a group that cannot be taken over may be lent. */
#define QORIN_SPDK_DMA_PARTS QORIN_MAX_DG
/* Whether what an epoch word counted when it read `seen` has stopped: the word is even now, or has
 * stepped since. */
static inline int qorin_epoch_stopped(uint32_t seen, uint32_t now)
{
    return (now & 1u) == 0 || now != seen;
}
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, spdk_pid) == 4);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, to_server) == 8);
QORIN_RECORD_ASSERT(sizeof(spdk_dg_mailbox_op) == 8);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, to_server[0].ver) == 12);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, server_ack) == 72);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, server_ack[0].acked_ver) == 76);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, to_spdk) == 136);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, to_spdk[0].ver) == 140);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, spdk_ack) == 200);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, spdk_ack[0].acked_ver) == 204);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, dg_info) == 264);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, dg_info[1]) == 264 + 16392);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, spdk_openers) == 264 + 8 * 16392);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, server_pidns) == 264 + 8 * 16392 + 4 * QORIN_SPDK_MAX_OPENERS);
QORIN_RECORD_ASSERT(sizeof(spdk_dg_asker) == 8 && offsetof(spdk_dg_asker, pidns) == 4);
QORIN_RECORD_ASSERT(sizeof(spdk_dg_holder) == 8 && offsetof(spdk_dg_holder, pidns) == 4);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, askers) == offsetof(spdk_ipc_page, server_pidns) + 8);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, askers) % 8 == 0);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, holders) == offsetof(spdk_ipc_page, askers) + 8 * QORIN_MAX_DG);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, pd_queue_epoch) == offsetof(spdk_ipc_page, holders) + 8 * QORIN_MAX_DG);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, core_epoch) == offsetof(spdk_ipc_page, pd_queue_epoch) + 4 * QORIN_MAX_PD);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, dg_member_insts) == offsetof(spdk_ipc_page, core_epoch) + 4 * QORIN_MAX_CTLR);
QORIN_RECORD_ASSERT(offsetof(spdk_ipc_page, dma_shares) == offsetof(spdk_ipc_page, dg_member_insts) + 4 * QORIN_MAX_DG);
QORIN_RECORD_ASSERT(sizeof(spdk_ipc_page) == offsetof(spdk_ipc_page, dma_shares) + QORIN_MAX_DG);
QORIN_RECORD_ASSERT(QORIN_SPDK_DMA_PARTS <= 8); /* parts are bits of a byte */
QORIN_RECORD_ASSERT(sizeof(spdk_ipc_page) <= QORIN_SPDK_IPC_LEN);

/* How requests travel when a control device is a Unix stream socket served by the kernel-module
 * stand-in instead of a character device. On connect the server sends a hello carrying the
 * descriptor of its memory arena (mmap offset = physical address, as on the real device). Each
 * request is {header, record bytes, extra bytes} and is answered {reply, record bytes, extra bytes}:
 * the record is what the module copies in or out at the argument's address, the extra is a buffer
 * that the record points to (a table, ranges, data). */
#define QORIN_KMOD_WIRE_MAGIC 0x514b4d31u  /* "QKM1" */

typedef struct QorinKmodWireHello {
    uint32_t magic;
    int32_t status;  /* 0, or a negative errno when the server refuses this peer (no descriptor then) */
    uint64_t arena_size;
} QorinKmodWireHello;
QORIN_RECORD_ASSERT(sizeof(QorinKmodWireHello) == 16);

typedef struct QorinKmodWireRequest {
    uint32_t code;
    uint32_t record_len;
    uint64_t value;      /* the argument itself for requests that pass a value */
    uint64_t extra_len;
} QorinKmodWireRequest;
QORIN_RECORD_ASSERT(sizeof(QorinKmodWireRequest) == 24);

typedef struct QorinKmodWireReply {
    int32_t result;      /* 0 or a negative errno */
    uint32_t record_len;
    uint64_t extra_len;
} QorinKmodWireReply;
QORIN_RECORD_ASSERT(sizeof(QorinKmodWireReply) == 16);

#endif
