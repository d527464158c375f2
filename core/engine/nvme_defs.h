// NVMe entries as the engine reads and writes them (the layouts NVMe defines) and the
// statuses it answers with. Pure code: host tests include it too.
#pragma once

#include "core/engine/le_bytes.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

inline constexpr uint8_t NVME_OP_FLUSH = 0x00;
inline constexpr uint8_t NVME_OP_WRITE = 0x01;
inline constexpr uint8_t NVME_OP_READ = 0x02;
inline constexpr uint8_t NVME_OP_WRITE_UNCOR = 0x04;
inline constexpr uint8_t NVME_OP_DSM = 0x09;

inline constexpr uint32_t NVME_SQE_BYTES = 64;
inline constexpr uint32_t NVME_CQE_BYTES = 16;
inline constexpr uint32_t PAGE_BYTES = 4096;
inline constexpr uint32_t PAGE_SHIFT = 12;
inline constexpr uint32_t DSM_ATTR_DEALLOCATE = 1u << 2;  // cdw11
inline constexpr uint32_t RW_FUA = 1u << 30;              // cdw12

// A completion's status word as it sits in bits 16..31 of dword 3, with the phase bit (0) clear:
// SC << 1 | SCT << 9 | CRD << 12 | More << 14 | DNR << 15. 0 is success.
__host__ __device__ constexpr uint16_t nvme_status(unsigned sct, unsigned sc, bool dnr, unsigned crd = 0) {
    return static_cast<uint16_t>((sc & 0xff) << 1 | (sct & 7) << 9 | (crd & 3) << 12 | (dnr ? 1u : 0u) << 15);
}
__host__ __device__ constexpr unsigned nvme_status_sc(uint16_t st) { return (st >> 1) & 0xff; }
__host__ __device__ constexpr unsigned nvme_status_sct(uint16_t st) { return (st >> 9) & 7; }
__host__ __device__ constexpr bool nvme_status_dnr(uint16_t st) { return (st & 0x8000) != 0; }
__host__ __device__ constexpr bool nvme_status_ok(uint16_t st) { return (st & 0x0ffe) == 0; }

// What the engine answers drive-group commands with.
inline constexpr uint16_t ST_OK = 0;
inline constexpr uint16_t ST_INVALID_OPCODE = nvme_status(0, 0x01, true);
inline constexpr uint16_t ST_INVALID_FIELD = nvme_status(0, 0x02, true);
inline constexpr uint16_t ST_DATA_TRANSFER = nvme_status(0, 0x04, true);
inline constexpr uint16_t ST_INTERNAL = nvme_status(0, 0x06, true);
inline constexpr uint16_t ST_INVALID_NS = nvme_status(0, 0x0B, true);
inline constexpr uint16_t ST_PRP_OFFSET = nvme_status(0, 0x13, true);
inline constexpr uint16_t ST_WRITE_PROTECTED = nvme_status(0, 0x20, true);
inline constexpr uint16_t ST_LBA_RANGE = nvme_status(0, 0x80, true);
// The pages of a degraded read are out of the engine's reach: the host retries with pool pages.
inline constexpr uint16_t ST_RETRY_WITH_POOL_PAGES = nvme_status(0, 0x82, false, 1);
inline constexpr uint16_t ST_WRITE_FAULT = nvme_status(2, 0x80, true);
inline constexpr uint16_t ST_UNRECOVERED_READ = nvme_status(2, 0x81, true);
// Member statuses the engine looks at.
inline constexpr unsigned SC_DATA_TRANSFER_ERROR = 0x04;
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
        c.cid = le_get<uint16_t>(e + 2);
        c.nsid = le_get<uint32_t>(e + 4);
        c.prp1 = le_get<uint64_t>(e + 24);
        c.prp2 = le_get<uint64_t>(e + 32);
        c.cdw10 = le_get<uint32_t>(e + 40);
        c.cdw11 = le_get<uint32_t>(e + 44);
        c.cdw12 = le_get<uint32_t>(e + 48);
        return c;
    }
    __host__ __device__ uint64_t slba() const { return cdw10 | static_cast<uint64_t>(cdw11) << 32; }
    __host__ __device__ uint32_t nlb() const { return (cdw12 & 0xffff) + 1; }  // blocks, one-based
};
