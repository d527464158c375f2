/* The NVMe queue entries as they sit in memory (the layouts of the NVM Express base standard,
 * little-endian hosts only): the submission entry (command) and completion entry, the I/O opcodes
 * and status values this system uses, the status field's parts, and the building of a command's
 * PRP entries and list. One definition for every side that reads or writes queues: plain C for the
 * SPDK module, C++ for the stand-in and tests, and device code for the GPU engine. Header only,
 * without libraries. */
#ifndef QORIN_COMMON_NVME_NVME_WIRE_H
#define QORIN_COMMON_NVME_NVME_WIRE_H

#include <stddef.h>
#include <stdint.h>

/* Functions for host and device code; constant expressions in C++. */
#if defined(__CUDACC__)
#define QORIN_NVME_FN __host__ __device__ static inline constexpr
#elif defined(__cplusplus)
#define QORIN_NVME_FN static inline constexpr
#else
#define QORIN_NVME_FN static inline
#endif

#ifdef __cplusplus
#define QORIN_NVME_ASSERT(cond, what) static_assert(cond, what)
#else
#define QORIN_NVME_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* I/O command set opcodes (NVM command set). */
#define QORIN_NVME_OPC_FLUSH 0x00
#define QORIN_NVME_OPC_WRITE 0x01
#define QORIN_NVME_OPC_READ 0x02
#define QORIN_NVME_OPC_WRITE_UNCORRECTABLE 0x04
#define QORIN_NVME_OPC_WRITE_ZEROES 0x08
#define QORIN_NVME_OPC_DATASET_MANAGEMENT 0x09

#define QORIN_NVME_SQE_BYTES 64u
#define QORIN_NVME_CQE_BYTES 16u
#define QORIN_NVME_PAGE_BYTES 4096u /* the memory page size PRP entries are built for */
#define QORIN_NVME_NSID_ALL 0xffffffffu

/* Command dword 0 byte 1: fused operation (bits 0..1) and PRP or SGL for data transfer (bits 6..7). */
#define QORIN_NVME_FLAGS_PSDT_MASK 0xc0u
/* Read and write dword 12: Force Unit Access. */
#define QORIN_NVME_RW_FUA (1u << 30)
/* Dataset management dword 11: Attribute - Deallocate. */
#define QORIN_NVME_DSM_ATTR_DEALLOCATE (1u << 2)
#define QORIN_NVME_DSM_RANGE_BYTES 16u

/* Status code types. */
#define QORIN_NVME_SCT_GENERIC 0x0
#define QORIN_NVME_SCT_COMMAND_SPECIFIC 0x1
#define QORIN_NVME_SCT_MEDIA_ERROR 0x2
/* Generic command status codes. */
#define QORIN_NVME_SC_SUCCESS 0x00
#define QORIN_NVME_SC_INVALID_OPCODE 0x01
#define QORIN_NVME_SC_INVALID_FIELD 0x02
#define QORIN_NVME_SC_DATA_TRANSFER_ERROR 0x04
#define QORIN_NVME_SC_INTERNAL_ERROR 0x06
#define QORIN_NVME_SC_ABORT_REQUESTED 0x07
#define QORIN_NVME_SC_INVALID_NAMESPACE 0x0b
#define QORIN_NVME_SC_PRP_OFFSET_INVALID 0x13
#define QORIN_NVME_SC_NAMESPACE_WRITE_PROTECTED 0x20
#define QORIN_NVME_SC_LBA_OUT_OF_RANGE 0x80
#define QORIN_NVME_SC_RESERVATION_CONFLICT 0x83
/* Media and data integrity errors. */
#define QORIN_NVME_SC_WRITE_FAULT 0x80
#define QORIN_NVME_SC_UNRECOVERED_READ_ERROR 0x81

/* A submission queue entry. */
struct qorin_nvme_cmd {
    uint8_t opc;
    uint8_t flags; /* fused operation, PRP or SGL */
    uint16_t cid;
    uint32_t nsid;
    uint64_t rsvd2; /* dwords 2 and 3 */
    uint64_t mptr;
    uint64_t prp1;
    uint64_t prp2;
    uint32_t cdw10;
    uint32_t cdw11;
    uint32_t cdw12;
    uint32_t cdw13;
    uint32_t cdw14;
    uint32_t cdw15;
};
QORIN_NVME_ASSERT(sizeof(struct qorin_nvme_cmd) == 64, "submission entry size");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cmd, cid) == 2, "command id offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cmd, nsid) == 4, "namespace id offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cmd, prp1) == 24, "PRP entry 1 offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cmd, prp2) == 32, "PRP entry 2 offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cmd, cdw10) == 40, "dword 10 offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cmd, cdw15) == 60, "dword 15 offset");

/* A completion queue entry. */
struct qorin_nvme_cpl {
    uint32_t cdw0;
    uint32_t rsvd1;
    uint16_t sqhd;
    uint16_t sqid;
    uint16_t cid;
    uint16_t status; /* bit 0 phase tag, 1..8 SC, 9..11 SCT, 12..13 CRD, 14 more, 15 DNR */
};
QORIN_NVME_ASSERT(sizeof(struct qorin_nvme_cpl) == 16, "completion entry size");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cpl, sqhd) == 8, "SQ head offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cpl, cid) == 12, "command id offset");
QORIN_NVME_ASSERT(offsetof(struct qorin_nvme_cpl, status) == 14, "status field offset");

/* A range of a dataset management command's list. */
struct qorin_nvme_dsm_range {
    uint32_t cattr; /* context attributes */
    uint32_t nlb;   /* length in blocks, not zero-based */
    uint64_t slba;
};
QORIN_NVME_ASSERT(sizeof(struct qorin_nvme_dsm_range) == QORIN_NVME_DSM_RANGE_BYTES, "DSM range size");

/* Read and write commands: starting LBA in dwords 10 and 11, zero-based block count in dword 12. */
QORIN_NVME_FN uint64_t qorin_nvme_cmd_slba(uint32_t cdw10, uint32_t cdw11)
{
    return (uint64_t)cdw10 | (uint64_t)cdw11 << 32;
}
/* Blocks of a read or write, one-based. */
QORIN_NVME_FN uint32_t qorin_nvme_cmd_nlb(uint32_t cdw12) { return (cdw12 & 0xffffu) + 1u; }
QORIN_NVME_FN void qorin_nvme_cmd_set_range(struct qorin_nvme_cmd *cmd, uint64_t slba, uint32_t num_blocks)
{
    cmd->cdw10 = (uint32_t)slba;
    cmd->cdw11 = (uint32_t)(slba >> 32);
    cmd->cdw12 = (num_blocks - 1) & 0xffffu;
}

/* The status field (the upper half of completion dword 3). */
#define QORIN_NVME_STATUS_MORE (1u << 14)
#define QORIN_NVME_STATUS_DNR (1u << 15)
QORIN_NVME_FN uint16_t qorin_nvme_status_p(uint16_t status) { return status & 0x1; }
QORIN_NVME_FN uint16_t qorin_nvme_status_sc(uint16_t status) { return (status >> 1) & 0xff; }
QORIN_NVME_FN uint16_t qorin_nvme_status_sct(uint16_t status) { return (status >> 9) & 0x7; }
QORIN_NVME_FN uint16_t qorin_nvme_status_crd(uint16_t status) { return (status >> 12) & 0x3; }
QORIN_NVME_FN uint16_t qorin_nvme_status_more(uint16_t status) { return (status >> 14) & 0x1; }
QORIN_NVME_FN uint16_t qorin_nvme_status_dnr(uint16_t status) { return (status >> 15) & 0x1; }
/* Status code and type together: zero for success. */
QORIN_NVME_FN uint16_t qorin_nvme_status_error(uint16_t status) { return status & 0x0ffe; }
/* A status field with the phase tag clear. */
QORIN_NVME_FN uint16_t qorin_nvme_status(unsigned sct, unsigned sc, unsigned crd, unsigned dnr)
{
    return (uint16_t)((sc & 0xffu) << 1 | (sct & 7u) << 9 | (crd & 3u) << 12 | (dnr ? 1u : 0u) << 15);
}
/* Status code and type as operating-system passthrough reports them (SC | SCT << 8 | CRD << 11 |
 * More << 13 | DNR << 14: the field without its phase tag) and back, with the phase tag. */
QORIN_NVME_FN uint16_t qorin_nvme_status_code(uint16_t status) { return (uint16_t)(status >> 1); }
QORIN_NVME_FN uint16_t qorin_nvme_status_from_code(uint16_t code, unsigned phase)
{
    return (uint16_t)((code & 0x7fffu) << 1 | (phase & 1u));
}

/* PRP entries of a command moving whole memory pages: page 0 in PRP entry 1; page 1 in PRP entry 2
 * while the command has at most two pages; with more, entry 2 points at a list of pages 1 onwards.
 * Pages are placed one by one, as their count may not be known in advance: page k >= 2 goes into
 * list entry k - 1, and qorin_nvme_prp_finish then moves page 1 into list entry 0. -1 for a page
 * beyond the list's `list_entries`, or beyond the second without a list. */
QORIN_NVME_FN int qorin_nvme_prp_place(uint64_t *prp1, uint64_t *prp2, uint64_t *prp_list, uint32_t list_entries,
                                       uint32_t k, uint64_t phys)
{
    if (k == 0) {
        *prp1 = phys;
    } else if (k == 1) {
        *prp2 = phys;
    } else {
        if (prp_list == NULL || k - 1 >= list_entries)
            return -1;
        prp_list[k - 1] = phys;
    }
    return 0;
}
QORIN_NVME_FN void qorin_nvme_prp_finish(uint64_t *prp2, uint64_t *prp_list, uint64_t prp_list_phys, uint32_t pages)
{
    if (pages <= 2)
        return;
    prp_list[0] = *prp2;
    *prp2 = prp_list_phys;
}

#ifdef __cplusplus
}
#endif

#endif
