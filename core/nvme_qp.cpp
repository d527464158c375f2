// Queue-pair descriptors, the host table of them, and the launcher's per-launch doorbell and queue work.
#include "core/wire/nvme_qp.h"

#include "core/wire/gpu_records.h"
#include "core/qorin_core.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>

// One table for drive-group and drive queue pairs, each with its own index function. An entry of
// all ones was never initialised, while zero doorbells mean the queue is known but its page is
// unmapped. Code that changes entries while the daemon serves holds host_nvme_qps_lock.
NVMeQP host_nvme_qps[QORIN_NVME_QP_NR];
std::mutex host_nvme_qps_lock;

// Zeroes only the doorbell addresses; ring addresses, indexes and phase stay, so update_pd_dbls
// can later attach the same queues to a new mapping. The caller holds host_nvme_qps_lock.
void nvme_qps_forget_pd_doorbells(int instance) {
    for (int qid = 1; qid <= QORIN_MAX_PD_QUEUES; ++qid) {
        NVMeQP& qp = host_nvme_qps[qorin_pd_qp_index(instance, qid)];
        if (qp.sq_db_h == ~0ull) continue;  // never initialised: stays "not ready"
        qp.sq_db_d = qp.sq_db_h = qp.cq_db_d = qp.cq_db_h = 0;
    }
}

void nvme_qps_forget_all() { std::memset(static_cast<void*>(host_nvme_qps), 0xFF, sizeof(host_nvme_qps)); }

// `dbl` must point at the doorbell of queue 0. Doorbells lie in pairs, submission then completion:
// queue 3 with a stride of 4 gets offsets 24 and 28. Besides the addresses this restarts the
// queue, so it suits only rings that both sides begin afresh; update_pd_dbls is for queues that
// carry on.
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
    // NVMe completions of the first pass over a fresh ring carry phase 1, which tells them from
    // zeroed entries.
    qp->phase = 1;
    qp->q_shift = q_shift;
}

// --- per-launch doorbells and queues (launcher thread, lock held, kernels stopped) ---

namespace {

constexpr uint8_t PDS_ONLINE = 1;
constexpr uint8_t PDS_REBUILD = 5;
constexpr int32_t PDS_MISSING = 6;
constexpr uint8_t DG_QUEUE_SHIFT = 9;  // 512 entries
constexpr uint32_t DG_DBL_STRIDE = 4;
constexpr uint64_t DBL_PAGE = 4096;

}  // namespace

// Queue ids run from 1 to 128, with queue 0 left out, and the stride is 4 bytes, so the last pair
// of doorbells sits at offsets 1024 and 1028 of the group's page. The caller holds
// host_nvme_qps_lock.
void QorinCore::reset_dg_qps(int dg) {
    const Ptr dbl = gdev->get_dg_dbls(dg);
    for (int qid = 1; qid <= 128; ++qid)
        nvme_queue_init(&host_nvme_qps[qorin_dg_qp_index(dg, qid)], static_cast<uint16_t>(qid), DG_QUEUE_SHIFT,
                        DG_DBL_STRIDE, dbl, gdev->get_dg_sq(dg, qid), gdev->get_dg_cq(dg, qid), DEV_TYPE_DG);
}

// Only the low four bits of `shifts` give the ring size: 0x4A yields 10, a ring of 1024 entries.
// `use_kmem` must match the memory the drive's queues were created in, since it selects which ring
// addresses are recorded.
void QorinCore::reset_pd_qps(const DriveGroupMap::PDMap& pd, const Ptr& dbl, bool use_kmem) {
    for (int qid = 1; qid <= pd.nr_io_queues; ++qid) {
        NVMeQP& qp = host_nvme_qps[qorin_pd_qp_index(pd.instance_id, qid)];
        nvme_queue_init(&qp, static_cast<uint16_t>(qid), pd.shifts & 0xF, pd.dbl_stride, dbl,
                        gdev->get_pd_sq(pd.instance_id, qid, use_kmem), gdev->get_pd_cq(pd.instance_id, qid, use_kmem),
                        DEV_TYPE_PD);
        spdlog::debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
                      pd.instance_id, qid, qp.sq_db_h, qp.sq_db_d, qp.cq_db_h, qp.cq_db_d, qp.cq_addr_p);
    }
}

// For a drive whose queues live on across launches. Only the doorbell addresses are rewritten,
// because the page may be mapped elsewhere this time; resetting indexes or phase here would put
// the host out of step with the drive. The 64-bit `qid` keeps the products in 64 bits.
void QorinCore::update_pd_dbls(const DriveGroupMap::PDMap& pd, const Ptr& dbl) {
    const auto dbl_host = reinterpret_cast<uint64_t>(dbl.host);
    for (uint64_t qid = 1; qid <= pd.nr_io_queues; ++qid) {
        NVMeQP& qp = host_nvme_qps[qorin_pd_qp_index(pd.instance_id, static_cast<int>(qid))];
        const uint64_t sq_db = 2 * qid * pd.dbl_stride;
        const uint64_t cq_db = (2 * qid + 1) * pd.dbl_stride;
        qp.sq_db_d = dbl.dev + sq_db;
        qp.sq_db_h = dbl_host + sq_db;
        qp.cq_db_d = dbl.dev + cq_db;
        qp.cq_db_h = dbl_host + cq_db;
        spdlog::debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={}", pd.instance_id, qid,
                      qp.sq_db_h, qp.sq_db_d, qp.cq_db_h, qp.cq_db_d);
    }
}

// A doorbell page reads what the device makes of a read (vendor specific; all ones on some live
// devices), so the engine confirms a removal from CSTS, which reads all ones only once the device
// left the bus. Where BAR0's register page can be mapped it is mapped in one piece with the doorbell
// page that follows it; otherwise the doorbell page alone, and the engine never takes its all-ones
// read for a removal. 1 with the register page, 0 without, -1 when the doorbell page fails too.
int QorinCore::map_pd_dbls(const DriveGroupMap::PDMap& pd, Ptr* dbl,
                           std::set<std::pair<uint64_t, uint64_t>>& mapped) {
    // The test keeps the subtraction from wrapping below zero. A doorbell page at 0xF0001000 gives
    // a register page at 0xF0000000; both are mapped as 8192 bytes and `dbl` points 4096 bytes in.
    if (pd.dbl_phys_addr >= DBL_PAGE) {
        const uint64_t regs = pd.dbl_phys_addr - DBL_PAGE;
        const Ptr both = gdev->map_address(regs, 2 * DBL_PAGE, false);
        if (both.phys != 0) {
            // Records the start and length that were actually mapped, not the doorbell address
            // handed out, because unmap_dbls passes this pair to unmap_address.
            mapped.emplace(regs, 2 * DBL_PAGE);
            *dbl = Ptr{static_cast<uint8_t*>(both.host) + DBL_PAGE, both.dev + DBL_PAGE, both.phys + DBL_PAGE};
            return 1;
        }
        spdlog::warn("PD inst {}: register page {:x} not mapped; a removal is seen by time-out only",
                     pd.instance_id, regs);
    }
    *dbl = gdev->map_address(pd.dbl_phys_addr, DBL_PAGE, false);
    if (dbl->phys == 0) return -1;
    mapped.emplace(pd.dbl_phys_addr, DBL_PAGE);
    return 0;
}

// Returns true on failure, with `mapped` listing what was mapped so far for the caller to release.
// On success pd_queue_nr holds the smallest I/O queue count among the online and rebuilding
// drives: counts of 8, 4 and 16 give 4. It must start at 0, which stands for no drive seen yet.
bool QorinCore::prepare_dbls_and_qps(int& pd_queue_nr, std::set<std::pair<uint64_t, uint64_t>>& mapped) {
    for (uint32_t d = 0; d < QORIN_IPC_DGS; ++d) {
        if (!dg_active[d]) continue;
        DriveGroupMap& m = priv_ipc->dg_maps[d];
        if (dg_qp_reset.count(d) != 0) {
            spdlog::debug("DG{} qp reset needed", d);
            std::lock_guard<std::mutex> g(host_nvme_qps_lock);
            reset_dg_qps(static_cast<int>(d));
            dg_qp_reset.erase(d);
        }
        unsigned n = m.backend_nr;
        // A copyback drive takes the entry right after the backends, so eight backends plus one
        // make n nine and the extra drive is entry 8. The cap of 32 comes after this addition.
        if (m.copyback_src_dg_pdidx != DGMAP_NO_COPYBACK && n != 0) ++n;
        n = std::min(n, 32u);
        auto resets = pd_qp_reset.find(d);
        if (n == 0 && resets == pd_qp_reset.end()) continue;
        for (unsigned j = 0; j < n; ++j) {
            DriveGroupMap::PDMap& pd = m.pds[j];
            // Cleared ahead of the state test, so a drive skipped this time does not keep a flag
            // describing a mapping from an earlier run.
            pd.flags &= static_cast<uint8_t>(~PDMAP_REGS_MAPPED);
            if (pd.state != PDS_ONLINE && pd.state != PDS_REBUILD) continue;
            if (pd_queue_nr == 0 || pd_queue_nr > pd.nr_io_queues) pd_queue_nr = pd.nr_io_queues;
            Ptr dbl{};
            if (pd.flags & PDMAP_FAKE_DBL) {
                dbl = gdev->get_fake_dbls(pd.instance_id);
            } else {
                const int rc = map_pd_dbls(pd, &dbl, mapped);
                if (rc < 0) {
                    spdlog::error("DG{} failed to start: PD inst {} failed to map bar0", d, pd.instance_id);
                    qorin_ipc_report_pd_state(shared_ipc, static_cast<int>(pd.instance_id), PDS_MISSING);
                    // The group's entry in pd_qp_reset is erased only after its whole loop, so it
                    // is still there for the next attempt.
                    return true;
                }
                if (rc > 0) pd.flags |= PDMAP_REGS_MAPPED;
                spdlog::debug("PD inst {}: map bar0 phy:{:x}, dev:{:x}", pd.instance_id, dbl.phys, dbl.dev);
            }
            std::lock_guard<std::mutex> g(host_nvme_qps_lock);
            // Its descriptors point into this run's page from here on, until unmap_dbls forgets them.
            if (!(pd.flags & PDMAP_FAKE_DBL) && pd.instance_id < QORIN_IPC_PD_INSTANCES)
                dbl_mapped_pds |= 1u << pd.instance_id;
            // A drive beyond the end of the list counts as not needing a reset; its queues keep
            // their position and only get new doorbell addresses.
            if (resets != pd_qp_reset.end() && j < resets->second.size() && resets->second[j]) {
                spdlog::debug("PD{} qp reset needed", pd.instance_id);
                reset_pd_qps(pd, dbl, (pd.flags & PDMAP_USE_KMEM) != 0);
            } else {
                update_pd_dbls(pd, dbl);
            }
        }
        if (resets != pd_qp_reset.end()) pd_qp_reset.erase(resets);
    }
    return false;
}

// Descriptors are cleared before the pages go, so whoever reads the table under the lock finds
// zero instead of an address already unmapped. Drives on fake doorbells are not in dbl_mapped_pds
// and keep their addresses.
void QorinCore::unmap_dbls(const std::set<std::pair<uint64_t, uint64_t>>& mapped) {
    {
        std::lock_guard<std::mutex> g(host_nvme_qps_lock);
        // Bit n stands for drive instance n: a mask of 5 clears instances 0 and 2.
        for (int inst = 0; inst < QORIN_IPC_PD_INSTANCES; ++inst)
            if (dbl_mapped_pds & (1u << inst)) nvme_qps_forget_pd_doorbells(inst);
        dbl_mapped_pds = 0;
    }
    for (const auto& [addr, len] : mapped) {
        spdlog::debug("unmap bar0 {:x}", addr);
        gdev->unmap_address(addr, len);
    }
}
