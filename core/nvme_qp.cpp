#include "core/nvme_qp.h"

#include "core/gpu_records.h"

NVMeQP host_nvme_qps[QORIN_NVME_QP_NR];

void nvme_queue_init(NVMeQP* qp, uint16_t qid, uint8_t q_shift, uint32_t dbl_stride, const Ptr& dbl, const Ptr& sq,
                     const Ptr& cq, DEV_TYPE) {
    const uint64_t sq_db = 2ull * qid * dbl_stride;
    const uint64_t cq_db = (2ull * qid + 1) * dbl_stride;
    const auto dbl_host = reinterpret_cast<uint64_t>(dbl.host);
    qp->sq_addr_p = sq.phys;
    qp->cq_addr_p = cq.phys;
    qp->sq_db_d = dbl.dev + sq_db;
    qp->sq_db_h = dbl_host + sq_db;
    qp->cq_db_d = dbl.dev + cq_db;
    qp->cq_db_h = dbl_host + cq_db;
    qp->sq_addr_d = sq.dev;
    qp->sq_addr_h = reinterpret_cast<uint64_t>(sq.host);
    qp->cq_addr_d = cq.dev;
    qp->cq_addr_h = reinterpret_cast<uint64_t>(cq.host);
    qp->sq_index[0] = qp->sq_index[1] = 0;
    qp->cq_index[0] = qp->cq_index[1] = 0;
    qp->qid = qid;
    qp->phase = 1;
    qp->q_shift = q_shift;
}
