/* NVMe I/O commands and the SQ slot protocol of the drive-group module. */
#include "spdk/bdev_qorin/bdev_qorin_cmd.h"

#include <string.h>

void qorin_cmd_init(struct qorin_nvme_cmd *cmd, uint8_t opcode, uint16_t cid, uint32_t nsid)
{
    /* Zeroing first lets later steps fill only what they need: a one-page command sets PRP entry 1
       alone, and its entry 2 must read as zero. */
    memset(cmd, 0, sizeof(*cmd));
    cmd->opc = opcode;
    cmd->cid = cid;
    cmd->nsid = nsid;
}

void qorin_cmd_set_range(struct qorin_nvme_cmd *cmd, uint64_t slba, uint32_t num_blocks)
{
    qorin_nvme_cmd_set_range(cmd, slba, num_blocks);
}

int qorin_prp_place(struct qorin_nvme_cmd *cmd, uint64_t *prp_list, uint32_t k, uint64_t phys)
{
    /* The limit passed is 512, the number of 8-byte entries in a 4 KiB list page. Entry 0 stays
       unset here until qorin_prp_finish moves page 1 into it. */
    return qorin_nvme_prp_place(&cmd->prp1, &cmd->prp2, prp_list, QORIN_MAX_CMD_PAGES - 1, k, phys);
}

void qorin_prp_finish(struct qorin_nvme_cmd *cmd, uint64_t *prp_list, uint64_t prp_list_phys, uint32_t pages)
{
    qorin_nvme_prp_finish(&cmd->prp2, prp_list, prp_list_phys, pages);
}

bool qorin_use_bounce(uint8_t opcode, uint32_t dg_flags)
{
    if (!(dg_flags & SPDK_DG_FLAG_PARITY))
        return false;
    if (opcode == QORIN_NVME_OPC_WRITE)
        return true;
    return opcode == QORIN_NVME_OPC_READ && !(dg_flags & SPDK_DG_FLAG_OPTIMAL);
}

int64_t qorin_iov_pages(const struct iovec *iovs, int iovcnt)
{
    int64_t pages = 0;
    for (int i = 0; i < iovcnt; i++) {
        /* Each length is checked by itself, so 6144 + 2048 gives -1 although the sum is two pages.
           Lengths 8192 and 4096 give 3; an empty buffer adds nothing. */
        if (iovs[i].iov_len % QORIN_BLOCK_LEN != 0)
            return -1;
        pages += (int64_t)(iovs[i].iov_len / QORIN_BLOCK_LEN);
    }
    return pages;
}

void qorin_copy_buf_iov(const uint64_t *pages, uint32_t page_count, const struct iovec *iovs, int iovcnt, bool to_io)
{
    /* Runs on across the buffers and does not restart: with lengths 8192 and 4096, pages 0 and 1
       serve the first buffer and page 2 the second. */
    uint32_t k = 0;
    for (int i = 0; i < iovcnt; i++) {
        uint8_t *base = iovs[i].iov_base;
        for (size_t off = 0; off < iovs[i].iov_len; off += QORIN_BLOCK_LEN, k++) {
            BUGCHECK_ON(iovs[i].iov_len - off < QORIN_BLOCK_LEN || k >= page_count);
            void *page = (void *)(uintptr_t)pages[k];
            if (to_io)
                memcpy(base + off, page, QORIN_BLOCK_LEN);
            else
                memcpy(page, base + off, QORIN_BLOCK_LEN);
        }
    }
}

int qorin_sq_reserve(uint64_t *sq_state, uint16_t sq_head, uint16_t depth, uint16_t *slot, uint16_t *next_tail,
                     uint32_t *pending)
{
    uint64_t cur = __atomic_load_n(sq_state, __ATOMIC_ACQUIRE);
    for (;;) {
        uint16_t tail = qorin_sq_reserved_tail(cur);
        uint16_t next = (uint16_t)(tail + 1 == depth ? 0 : tail + 1);
        *next_tail = next;
        *pending = (uint32_t)(next - sq_head + 1) & (uint32_t)(depth - 1);
        /* The mask needs a depth that is a power of two. With depth 1024, head 1020 and tail 5,
           next is 6 and pending is (6 - 1020 + 1) & 1023 = 11. On refusal sq_state is untouched,
           so the caller has no slot to release. */
        if (*pending > QORIN_SQ_MAX_PENDING)
            return -11;
        uint64_t want = qorin_sq_state(next, qorin_sq_ready_tail(cur), (uint16_t)(qorin_sq_writers(cur) + 1));
        /* The new tail and the raised writer count go in as one word, so no release can see one
           without the other. A failed exchange reloads cur, and the slot is worked out again from
           it. */
        if (__atomic_compare_exchange_n(sq_state, &cur, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            *slot = tail;
            return 0;
        }
    }
}

void qorin_sq_release(uint64_t *sq_state)
{
    /* Pairs with one successful reserve; an extra release would wrap the writer count. With slots
       5 and 6 reserved, the state is reserved 7, ready 5, writers 2. If slot 6 finishes first,
       ready stays 5; when slot 5 finishes, ready jumps to 7. */
    uint64_t cur = __atomic_load_n(sq_state, __ATOMIC_ACQUIRE);
    for (;;) {
        uint16_t writers = qorin_sq_writers(cur);
        uint16_t reserved = qorin_sq_reserved_tail(cur);
        /* Only the last writer publishes: an entry still being written by another thread lies
         * before the reserved tail, so the ready tail must not pass it. */
        uint64_t want = writers == 1 ? qorin_sq_state(reserved, reserved, 0)
                                     : qorin_sq_state(reserved, qorin_sq_ready_tail(cur), (uint16_t)(writers - 1));
        if (__atomic_compare_exchange_n(sq_state, &cur, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    }
}

enum spdk_bdev_io_status qorin_cpl_io_status(uint16_t status)
{
    uint16_t sct = qorin_cpl_sct(status), sc = qorin_cpl_sc(status);
    if (sct == QORIN_NVME_SCT_GENERIC && sc == QORIN_NVME_SC_SUCCESS)
        return SPDK_BDEV_IO_STATUS_SUCCESS;
    if (sct == QORIN_NVME_SCT_GENERIC && sc == QORIN_NVME_SC_ABORT_REQUESTED)
        return SPDK_BDEV_IO_STATUS_ABORTED;
    return SPDK_BDEV_IO_STATUS_NVME_ERROR;
}

uint64_t qorin_retry_delay_us(const uint16_t crdt[3], uint16_t crd)
{
    if (crd < 1 || crd > 3)
        return 0;
    /* CRD counts from 1, the array from 0. For CRD 2, a CRDT of 5 gives 500000 us and an unset one
       200000 us. The 64-bit cast matters, since 65535 x 100000 exceeds 32 bits. */
    return crdt[crd - 1] != 0 ? (uint64_t)crdt[crd - 1] * 100000u : (uint64_t)crd * QORIN_CRD_DEFAULT_DELAY_US;
}
