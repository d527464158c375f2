// NVMe entries as the engine reads and writes them (the layouts NVMe defines) and the
// statuses it answers with. Pure code: host tests include it too.
#pragma once

#include "common/nvme/nvme_wire.h"
#include "core/engine/le_bytes.h"
#include "gpu/gpu_compat.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t NVME_OP_FLUSH = QORIN_NVME_OPC_FLUSH;
inline constexpr uint8_t NVME_OP_WRITE = QORIN_NVME_OPC_WRITE;
inline constexpr uint8_t NVME_OP_READ = QORIN_NVME_OPC_READ;
inline constexpr uint8_t NVME_OP_WRITE_UNCOR = QORIN_NVME_OPC_WRITE_UNCORRECTABLE;
inline constexpr uint8_t NVME_OP_DSM = QORIN_NVME_OPC_DATASET_MANAGEMENT;

inline constexpr uint32_t NVME_SQE_BYTES = QORIN_NVME_SQE_BYTES;
inline constexpr uint32_t NVME_CQE_BYTES = QORIN_NVME_CQE_BYTES;
inline constexpr uint32_t PAGE_BYTES = QORIN_NVME_PAGE_BYTES;
inline constexpr uint32_t PAGE_SHIFT = 12;
static_assert(1u << PAGE_SHIFT == PAGE_BYTES);
inline constexpr uint32_t DSM_ATTR_DEALLOCATE = QORIN_NVME_DSM_ATTR_DEALLOCATE;  // cdw11
inline constexpr uint32_t RW_FUA = QORIN_NVME_RW_FUA;                             // cdw12
// Controller status, a register of BAR0 defined to be read.
inline constexpr uint32_t NVME_REG_CSTS = 0x1C;

// Byte offsets of the entries' fields, for the engine's byte-wise little-endian access.
inline constexpr size_t SQE_CID = offsetof(qorin_nvme_cmd, cid);
inline constexpr size_t SQE_NSID = offsetof(qorin_nvme_cmd, nsid);
inline constexpr size_t SQE_MPTR = offsetof(qorin_nvme_cmd, mptr);
inline constexpr size_t SQE_PRP1 = offsetof(qorin_nvme_cmd, prp1);
inline constexpr size_t SQE_PRP2 = offsetof(qorin_nvme_cmd, prp2);
inline constexpr size_t SQE_CDW10 = offsetof(qorin_nvme_cmd, cdw10);
inline constexpr size_t SQE_CDW11 = offsetof(qorin_nvme_cmd, cdw11);
inline constexpr size_t SQE_CDW12 = offsetof(qorin_nvme_cmd, cdw12);
inline constexpr size_t DSM_RANGE_BYTES = QORIN_NVME_DSM_RANGE_BYTES;
inline constexpr size_t DSM_RANGE_NLB = offsetof(qorin_nvme_dsm_range, nlb);
inline constexpr size_t DSM_RANGE_SLBA = offsetof(qorin_nvme_dsm_range, slba);
inline constexpr size_t CQE_DW2 = offsetof(qorin_nvme_cpl, sqhd);  // SQ head, SQ id
inline constexpr size_t CQE_DW3 = offsetof(qorin_nvme_cpl, cid);   // command id, status field
inline constexpr size_t CQE_STATUS = offsetof(qorin_nvme_cpl, status);

// A completion's status field with the phase bit (0) clear. 0 is success.
__host__ __device__ constexpr uint16_t nvme_status(unsigned sct, unsigned sc, bool dnr, unsigned crd = 0) {
    return qorin_nvme_status(sct, sc, crd, dnr ? 1u : 0u);
}
__host__ __device__ constexpr unsigned nvme_status_sc(uint16_t st) { return qorin_nvme_status_sc(st); }
__host__ __device__ constexpr unsigned nvme_status_sct(uint16_t st) { return qorin_nvme_status_sct(st); }
__host__ __device__ constexpr bool nvme_status_dnr(uint16_t st) { return qorin_nvme_status_dnr(st) != 0; }
__host__ __device__ constexpr bool nvme_status_ok(uint16_t st) { return qorin_nvme_status_error(st) == 0; }

// What the engine answers drive-group commands with.
inline constexpr uint16_t ST_OK = 0;
inline constexpr uint16_t ST_INVALID_OPCODE = nvme_status(0, 0x01, true);
inline constexpr uint16_t ST_INVALID_FIELD = nvme_status(0, 0x02, true);
inline constexpr uint16_t ST_DATA_TRANSFER = nvme_status(0, 0x04, true);
inline constexpr uint16_t ST_INTERNAL = nvme_status(0, 0x06, true);
// Retry after the restart: a command that pages a dead member keeps crowd out until the next launch
// (which a member failure brings), or a write held for a failure's confirmation when the host stops
// the engine; the host tries it again after the longest delay it knows.
inline constexpr uint16_t ST_INTERNAL_RETRY = nvme_status(0, 0x06, false, 3);
inline constexpr uint16_t ST_INVALID_NS = nvme_status(0, 0x0B, true);
inline constexpr uint16_t ST_PRP_OFFSET = nvme_status(0, 0x13, true);
inline constexpr uint16_t ST_WRITE_PROTECTED = nvme_status(0, 0x20, true);
inline constexpr uint16_t ST_LBA_RANGE = nvme_status(0, 0x80, true);
// The pages of a degraded read are out of the engine's reach: the host retries with pool pages.
inline constexpr uint16_t ST_RETRY_WITH_POOL_PAGES = nvme_status(0, 0x82, false, 1);
inline constexpr uint16_t ST_WRITE_FAULT = nvme_status(2, 0x80, true);
inline constexpr uint16_t ST_UNRECOVERED_READ = nvme_status(2, 0x81, true);
// Member statuses the engine looks at.
inline constexpr unsigned SC_DATA_TRANSFER_ERROR = QORIN_NVME_SC_DATA_TRANSFER_ERROR;
// Status the engine records for a member command it gave up on (the member failed).
inline constexpr uint16_t ST_ABANDONED = nvme_status(0, 0x07, true);

// The fields of a submission entry the engine uses.
struct NvmeCmd {
    uint8_t opcode;
    uint8_t flags;   // byte 1: fused and PSDT bits
    uint16_t cid;
    uint32_t nsid;
    uint64_t prp1;
    uint64_t prp2;
    uint32_t cdw10, cdw11, cdw12;

    __host__ __device__ static NvmeCmd parse(const uint8_t* e) {
        NvmeCmd c;
        c.opcode = e[0];
        c.flags = e[1];
        c.cid = le_get<uint16_t>(e + SQE_CID);
        c.nsid = le_get<uint32_t>(e + SQE_NSID);
        c.prp1 = le_get<uint64_t>(e + SQE_PRP1);
        c.prp2 = le_get<uint64_t>(e + SQE_PRP2);
        c.cdw10 = le_get<uint32_t>(e + SQE_CDW10);
        c.cdw11 = le_get<uint32_t>(e + SQE_CDW11);
        c.cdw12 = le_get<uint32_t>(e + SQE_CDW12);
        return c;
    }
    __host__ __device__ uint64_t slba() const { return qorin_nvme_cmd_slba(cdw10, cdw11); }
    __host__ __device__ uint32_t nlb() const { return qorin_nvme_cmd_nlb(cdw12); }  // blocks, one-based
};
