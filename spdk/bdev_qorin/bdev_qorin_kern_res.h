/* The kernel module's preallocated resources as the drive-group module uses them: the control
 * device, the version check, the tables of physical addresses, the mappings of every DG queue,
 * doorbell page and SPDK DMA page area (host set and the controllers' BAR1 sets), the pools of 4 KiB
 * DMA buffers (per node, one share of the area per DG slot), and the address functions over them. Set up once at module start and
 * cleared once at its end, on the initialising thread; read-only from any thread in between. */
#ifndef QORIN_BDEV_QORIN_KERN_RES_H
#define QORIN_BDEV_QORIN_KERN_RES_H

#include "common/kmod/qorin_shared_records.h"
#include "kernel/qbpool.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_DG_QUEUE_NR (QORIN_MAX_DG * QORIN_MAX_DG_QUEUES)
#define QORIN_MAX_DMA_NODES 32   /* node ids of the DMA pools: 0..31 */
/* Every SPDK application maps the same SPDK DMA area of a node, and applications serving different
 * DGs run at once: each DG slot hands out only the parts of the area that the daemon granted it at
 * its takeover (its own part at least, never one another DG holds), so that no two applications
 * ever hand out the same page. One application serves a DG at a time. */
#define QORIN_DMA_POOL_DGS QORIN_MAX_DG
#define QORIN_DMA_MAX_CMD_BLOCKS 512u  /* the module's largest command without a share to fit */

/* Host mappings of the areas of a qorin_mem_addrs that the module uses. */
struct qorin_mem_vaddrs {
    void *dg_sqs[QORIN_DG_QUEUE_NR];
    void *dg_cqs[QORIN_MAX_NUMA_SLOTS][QORIN_DG_QUEUE_NR];
    void *dg_dbs[QORIN_MAX_DG];
    void *spdk_ipc;
};

/* A node's SPDK DMA page area: host mapping and physical base. */
struct qorin_dma_ptr {
    void *host;
    uint64_t phy;
};

extern int qorin_fd;
extern qorin_mem_addrs qorin_phys_addrs;
extern qorin_mem_addrs qorin_bar1_paddrs[QORIN_MAX_CTLR];
extern QORIN_DMA_Pool g_dma_pool;
extern struct qorin_mem_vaddrs qorin_vaddrs;
extern struct qorin_mem_vaddrs qorin_bar1_vaddrs[QORIN_MAX_CTLR];
extern struct qorin_dma_ptr g_dma_ptr[QORIN_DMA_MAX_NODE_IDS];
extern int64_t g_kptr_to_uptr[QORIN_DMA_MAX_NODE_IDS];
/* Per node id and DG slot: the pool of that DG's share of the node's 4 KiB DMA buffers. */
extern struct qbpool *g_dma_mempools[QORIN_MAX_DMA_NODES][QORIN_DMA_POOL_DGS];
/* Blocks of the largest command whose pages a DG's share holds (set up with the pools; 0 before):
 * the VD bdevs split their I/O at this boundary. */
extern uint32_t qorin_dma_command_blocks;
/* Per DG slot: blocks of the largest command whose pages its pool holds (its own part's until a
 * takeover grants it more): the VD bdevs of the DG split their I/O at this boundary. */
extern uint32_t qorin_dma_dg_command_blocks[QORIN_DMA_POOL_DGS];

/* Opens the device, checks the version, reads the tables and maps everything: 0, or -22 (device,
 * version, tables), the failed request's result (-1), -14 (a mapping) or -12 (a pool). */
int setup_kern_res(void);
/* Undoes everything and closes the device. */
void clear_kern_res(void);
/* Unmaps every mapping and destroys the buffer pools; safe on partly filled tables. */
void kern_dma_unmap(void);

/* mmap of len bytes at physical address offset of the device; null for offset 0 (no area) or on
 * failure. */
void *qorin_os_map_address(int fd, uint64_t offset, size_t len);
/* munmap; -22 for a null address, -1 (logged) when munmap fails. */
int qorin_os_unmap_address(void *addr, size_t len);

/* Host addresses of a DG's SQ, CQ and doorbell page, the BAR1 mapping of the DG's controller
 * first; null for a controller id above 1, an index outside the tables, or no area. */
void *qorin_vir_get_sq_vaddr(uint32_t ctlr_id, uint32_t dg_id, uint32_t qid);
void *qorin_vir_get_cq_vaddr(uint32_t ctlr_id, uint32_t node, uint32_t dg_id, uint32_t qid);
void *qorin_vir_get_dbs_vaddr(uint32_t ctlr_id, uint32_t dg_id);
/* The physical addresses of the same areas; 0 where the host-address functions give null. */
uint64_t qorin_vir_get_sq_paddr(uint32_t ctlr_id, uint32_t dg_id, uint32_t qid);
uint64_t qorin_vir_get_cq_paddr(uint32_t ctlr_id, uint32_t node, uint32_t dg_id, uint32_t qid);

/* Physical address of the DMA buffer at host address addr of node's area, or 0 (logged). */
uint64_t qorin_dmapool_vtophys(int node, const void *addr);
/* Takes n buffers of DG dg's pool on node into out: 0, or -12 with none taken. */
int qorin_dma_acquire_bulk(int node, uint32_t dg, uint32_t n, uint64_t *out);
/* Gives n buffers back to DG dg's pool on node, in array order. */
void qorin_dma_release_bulk(int node, uint32_t dg, uint32_t n, const uint64_t *vals);

/* The free buffers of DG dg's pool on node; -1 without one. */
int64_t qorin_dma_free_pages(int node, uint32_t dg);
/* The pools of DG dg become those of the parts of every node's area that `parts` names (bit per
 * part, QORIN_SPDK_DMA_PARTS of them; 0: the DG's own part), as the daemon granted them at a
 * takeover, or its own part again once the DG is released. Only while the DG is not served, on the
 * initialising thread: 0, or -12 with the pools unchanged. */
int qorin_dma_take_share(uint32_t dg, uint8_t parts);

/* Fill callback of a node's pool: *cursor, then the cursor moves one page on. */
uint64_t __init_dma_mempool(void *cursor);

/* Plain-value parts, tested without the runtime. */

enum qorin_ver_match {
    QORIN_VER_EQUAL,          /* the whole text */
    QORIN_VER_SAME_COMMIT,    /* different text, same commit id */
    QORIN_VER_MISMATCH,
};
/* Compares the kernel module's version text with the built-in text and its 8-digit commit id. The
 * kernel text's commit id is its 8 characters that begin 12 before its end; a text shorter than
 * 12 characters carries none. */
enum qorin_ver_match qorin_kmod_ver_match(const char *kmod, const char *builtin, const char *commit);

/* Checks the values of the DMA pool description that the module uses as indices and lengths,
 * before anything is mapped: 0, or -22 (logged). */
int qorin_check_dma_pool(const QORIN_DMA_Pool *pool);

/* Pages a command of `blocks` blocks takes from its DG's pool at most: a bounce page per block and
 * a PRP-list page beyond two. */
uint32_t qorin_dma_command_pages(uint32_t blocks);
/* Blocks of the largest command whose pages fit in a share of `share` pages: a power of two (stripes
 * stay whole), QORIN_DMA_MAX_CMD_BLOCKS when the share holds that; at least 1. */
uint32_t qorin_dma_share_command_blocks(uint32_t share);

/* Index of queue qid of DG dg_id in the queue tables, or -1 outside DG ids 0..7 and qids 1..128. */
int qorin_dg_queue_idx(uint32_t dg_id, uint32_t qid);

#ifdef __cplusplus
}
#endif

#endif
