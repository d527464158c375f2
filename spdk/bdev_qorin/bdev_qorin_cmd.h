/* The drive-group module's NVMe I/O commands and the protocol of its submission-queue slots, as
 * functions of plain values: opcode, ids, block range, PRP entries and list, bounce pages, the
 * slot reservation and release on a queue's sq_state word, and the decoding of completion status. */
#ifndef QORIN_BDEV_QORIN_CMD_H
#define QORIN_BDEV_QORIN_CMD_H

#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIN_BLOCK_LEN 4096u     /* VD blocks and memory pages alike */
#define QORIN_MAX_CMD_PAGES 513u  /* PRP entry 1 and a list page of 512 entries */
#define QORIN_SQ_MAX_PENDING 504u /* slots between the engine's head and the tail, plus 2 */

/* Zeroes the command and sets opcode, command id and namespace id. */
void qorin_cmd_init(struct qorin_nvme_cmd *cmd, uint8_t opcode, uint16_t cid, uint32_t nsid);
/* Starting LBA and the zero-based block count of a read or write. */
void qorin_cmd_set_range(struct qorin_nvme_cmd *cmd, uint64_t slba, uint32_t num_blocks);

/* Places page k of the data: PRP entry 1 for k 0, entry 2 for k 1, list entry k - 1 for k 2..512.
 * -1 for a page beyond the 513th, or beyond the second without a list page. */
int qorin_prp_place(struct qorin_nvme_cmd *cmd, uint64_t *prp_list, uint32_t k, uint64_t phys);
/* After `pages` pages were placed: with more than two, the list takes page 1 as its entry 0 and
 * PRP entry 2 points at the list. */
void qorin_prp_finish(struct qorin_nvme_cmd *cmd, uint64_t *prp_list, uint64_t prp_list_phys, uint32_t pages);

/* Whether a command of the DG goes through bounce pages: writes to a DG with parity, and reads
 * from one that is not optimal, since the engine then needs the data within its own reach. */
bool qorin_use_bounce(uint8_t opcode, uint32_t dg_flags);
/* The 4 KiB pages that the buffers hold, or -1 when a length is not a multiple of 4 KiB. */
int64_t qorin_iov_pages(const struct iovec *iovs, int iovcnt);
/* Copies page by page between bounce pages (host addresses) and the I/O's buffers: into the
 * buffers when to_io is set, else into the pages. The buffers are whole pages, no more than
 * page_count of them (a violated invariant otherwise). */
void qorin_copy_buf_iov(const uint64_t *pages, uint32_t page_count, const struct iovec *iovs, int iovcnt, bool to_io);

/* The sq_state word: bits 0..15 writers, 16..31 ready tail, 32..47 reserved tail. */
static inline uint16_t qorin_sq_writers(uint64_t state) { return (uint16_t)state; }
static inline uint16_t qorin_sq_ready_tail(uint64_t state) { return (uint16_t)(state >> 16); }
static inline uint16_t qorin_sq_reserved_tail(uint64_t state) { return (uint16_t)(state >> 32); }
static inline uint64_t qorin_sq_state(uint16_t reserved, uint16_t ready, uint16_t writers)
{
    return (uint64_t)reserved << 32 | (uint64_t)ready << 16 | writers;
}

/* Reserves the slot at the reserved tail unless the queue is full (more than 504 pending with the
 * engine's head at sq_head): 0 with *slot, or -11. *next_tail and *pending describe the attempt. */
int qorin_sq_reserve(uint64_t *sq_state, uint16_t sq_head, uint16_t depth, uint16_t *slot, uint16_t *next_tail,
                     uint32_t *pending);
/* Ends a writer's slot: the last writer moves the ready tail up to the reserved tail, over every
 * entry written meanwhile. */
void qorin_sq_release(uint64_t *sq_state);

/* Fields of a completion entry's status word. */
static inline uint16_t qorin_cpl_sc(uint16_t status) { return qorin_nvme_status_sc(status); }
static inline uint16_t qorin_cpl_sct(uint16_t status) { return qorin_nvme_status_sct(status); }
static inline uint16_t qorin_cpl_crd(uint16_t status) { return qorin_nvme_status_crd(status); }
static inline uint16_t qorin_cpl_more(uint16_t status) { return qorin_nvme_status_more(status); }
static inline uint16_t qorin_cpl_dnr(uint16_t status) { return qorin_nvme_status_dnr(status); }
/* Status code and type: zero for success. */
static inline uint16_t qorin_cpl_error(uint16_t status) { return qorin_nvme_status_error(status); }
/* Generic status Command Abort Requested. */
#define QORIN_CPL_ABORT_REQUESTED qorin_nvme_status(QORIN_NVME_SCT_GENERIC, QORIN_NVME_SC_ABORT_REQUESTED, 0, 0)
/* SPDK's status of a final completion: success, aborted (generic sc 7) or NVMe error. */
enum spdk_bdev_io_status qorin_cpl_io_status(uint16_t status);
/* Generic status 0x82 of the GPU engine: a read of a degraded group reached pages out of the
 * engine's reach; the same read with pool (bounce) pages succeeds. It carries CRD 1. */
#define QORIN_CPL_RETRY_WITH_POOL_PAGES qorin_nvme_status(QORIN_NVME_SCT_GENERIC, 0x82, 0, 0)
/* The delay of CRD n when the DG's CRDT n is not set: n x 100 ms, the CRDT unit. */
#define QORIN_CRD_DEFAULT_DELAY_US 100000u
/* Retry delay in microseconds for a completion's CRD: the DG's CRDT (in 100 ms) when set, else the
 * module's delay; 0 for CRD 0. */
uint64_t qorin_retry_delay_us(const uint16_t crdt[3], uint16_t crd);

#ifdef __cplusplus
}
#endif

#endif
