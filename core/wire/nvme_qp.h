// The queue-pair descriptor the GPU engine drives NVMe queues with, and the host table of all of
// them (PD I/O queues first, then drive-group queues); the same table lives on the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct Ptr;

struct NVMeQP {
    uint64_t sq_addr_p;
    uint64_t sq_db_d;
    uint64_t sq_db_h;           // all ones: never initialised ("not ready")
    uint32_t sq_index[2];
    uint64_t cq_addr_p;
    uint64_t cq_db_d;
    uint64_t cq_db_h;
    uint32_t cq_index[2];
    uint64_t sq_addr_d;
    uint64_t sq_addr_h;
    uint64_t cq_addr_d;
    uint64_t cq_addr_h;
    uint16_t qid;
    uint8_t engine0;
    uint8_t phase;
    uint8_t engine1;
    uint8_t q_shift;
    uint8_t engine2[26];
};
static_assert(sizeof(NVMeQP) == 128);
static_assert(offsetof(NVMeQP, cq_addr_p) == 32);
static_assert(offsetof(NVMeQP, sq_addr_d) == 64);
static_assert(offsetof(NVMeQP, qid) == 96);
static_assert(offsetof(NVMeQP, phase) == 99);
static_assert(offsetof(NVMeQP, q_shift) == 101);

inline constexpr int QORIN_PD_QP_NR = 32 * 64;
inline constexpr int QORIN_DG_QP_NR = 8 * 128;
inline constexpr int QORIN_NVME_QP_NR = QORIN_PD_QP_NR + QORIN_DG_QP_NR;

// Index of I/O queue qid (1..64) of PD instance p, and of queue qid (1..128) of drive group d.
constexpr int qorin_pd_qp_index(int p, int qid) { return p * 64 + qid - 1; }
constexpr int qorin_dg_qp_index(int d, int qid) { return QORIN_PD_QP_NR + d * 128 + qid - 1; }

// Filled with 0xFF bytes by main before the service starts, so every descriptor is "not ready".
extern NVMeQP host_nvme_qps[QORIN_NVME_QP_NR];

// Pages that descriptors point into go away after every run (doorbell pages) and with the device
// (queue memory). Whoever writes descriptor addresses, or forgets them before such pages go, holds
// this lock, and so does the queue dump while it reads through them: the dump never reads a page
// that is gone. Every holder keeps it only for a few copies.
extern std::mutex host_nvme_qps_lock;
// Marks the doorbells of PD instance `instance`'s queues "not mapped" (all four addresses 0); the
// queues themselves stay as they are. Caller holds host_nvme_qps_lock.
void nvme_qps_forget_pd_doorbells(int instance);
// Every descriptor "not ready" again, as before the first initialisation. Caller holds the lock.
void nvme_qps_forget_all();

enum DEV_TYPE { DEV_TYPE_DG = 0, DEV_TYPE_PD = 1 };

// Fills one descriptor from its doorbell base and queue areas; `type` is accepted and not stored.
void nvme_queue_init(NVMeQP* qp, uint16_t qid, uint8_t q_shift, uint32_t dbl_stride, const Ptr& dbl,
                     const Ptr& sq, const Ptr& cq, DEV_TYPE type);
