// The one-line writer to the file-only logger and the SIGUSR2 dump of kernel and queue state.
#include "core/core_process.h"
#include "core/nvme_qp.h"
#include "core/qorin_core.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

std::shared_ptr<spdlog::logger> logger_file_only;
QorinCore* s_core = nullptr;

void qorin_core_logf_info(std::string text) {
    std::shared_ptr<spdlog::logger> l = logger_file_only;
    if (l && l->should_log(spdlog::level::info)) l->info("{}", text);
}

namespace {

// Addresses at or below this are never valid mappings: the descriptor was not filled.
constexpr uint64_t MIN_VALID_ADDR = 0x10000000;

// `len` bytes of queue memory through its host address, else copied from its device address, else zeros.
void read_queue_mem(uint64_t host, uint64_t dev, void* out, size_t len) {
    std::memset(out, 0, len);
    if (host > MIN_VALID_ADDR) {
        std::memcpy(out, reinterpret_cast<const void*>(host), len);
    } else if (dev > MIN_VALID_ADDR && s_core != nullptr) {
        if (s_core->gdev_memcpy_dev2host(out, reinterpret_cast<const void*>(dev), len) != 0) std::memset(out, 0, len);
    }
}

uint32_t read_doorbell(uint64_t host, uint64_t dev) {
    if (host > MIN_VALID_ADDR) return *reinterpret_cast<const volatile uint32_t*>(host);
    uint32_t v = 0;
    read_queue_mem(0, dev, &v, sizeof(v));
    return v;
}

void print_sqe(const NVMeQP& qp, uint32_t idx) {
    uint8_t sqe[64];
    read_queue_mem(qp.sq_addr_h ? qp.sq_addr_h + idx * 64ull : 0, qp.sq_addr_d ? qp.sq_addr_d + idx * 64ull : 0, sqe,
                   sizeof(sqe));
    uint16_t cid;
    uint32_t nsid;
    uint64_t meta, prp1, prp2;
    std::memcpy(&cid, sqe + 2, 2);
    std::memcpy(&nsid, sqe + 4, 4);
    std::memcpy(&meta, sqe + 16, 8);
    std::memcpy(&prp1, sqe + 24, 8);
    std::memcpy(&prp2, sqe + 32, 8);
    std::printf("\t\tSQE-%u: SQE(op:0x%x, cid:%u, nsid:%u, meta:0x%" PRIx64 ", prp1:0x%" PRIx64 ", prp2:0x%" PRIx64
                ")\n",
                idx, sqe[0], cid, nsid, meta, prp1, prp2);
}

void print_cqe(const NVMeQP& qp, uint32_t idx) {
    uint8_t cqe[16];
    read_queue_mem(qp.cq_addr_h ? qp.cq_addr_h + idx * 16ull : 0, qp.cq_addr_d ? qp.cq_addr_d + idx * 16ull : 0, cqe,
                   sizeof(cqe));
    uint16_t sq_head, sq_id, cid, status;
    std::memcpy(&sq_head, cqe + 8, 2);
    std::memcpy(&sq_id, cqe + 10, 2);
    std::memcpy(&cid, cqe + 12, 2);
    std::memcpy(&status, cqe + 14, 2);
    std::printf("\t\tCQE-%u: CQE(cid:%u, sq_head:%u, sq_id:%u, phase:%u, sc:%u, sct:%u)\n", idx, cid, sq_head, sq_id,
                status & 1u, (status >> 1) & 0xFFu, (status >> 9) & 7u);
}

void print_ready_queue(const char* tag, int owner, int qid, const NVMeQP& qp) {
    std::printf("\t%s %d Queue %d:\n", tag, owner, qid);
    const uint32_t mask = qp.q_shift >= 32 ? ~0u : (1u << qp.q_shift) - 1;
    const uint32_t sq_db = read_doorbell(qp.sq_db_h, qp.sq_db_d);
    const uint32_t cq_db = read_doorbell(qp.cq_db_h, qp.cq_db_d);
    std::printf("\t\tSQ Dbl: %u (%u)\n", sq_db, sq_db & mask);
    std::printf("\t\tCQ Dbl: %u (%u)\n", cq_db, cq_db & mask);
    for (uint32_t back = 2; back != ~0u; --back) print_sqe(qp, (sq_db - back) & mask);
    for (uint32_t back = 2; back != ~0u; --back) print_cqe(qp, (cq_db - back) & mask);
    for (uint32_t back = 2; back != ~0u; --back) print_cqe(qp, (sq_db - back) & mask);
}

// Lists one owner's queues, folding runs of never-initialised descriptors into one line.
void print_queue_set(const char* title, const char* tag, int owner, int queues, int first_index) {
    std::printf("%s %d:\n", title, owner);
    int run_start = 0;
    for (int qid = 1; qid <= queues + 1; ++qid) {
        bool not_ready = qid <= queues && host_nvme_qps[first_index + qid - 1].sq_db_h == ~0ull;
        if (not_ready) {
            if (run_start == 0) run_start = qid;
            continue;
        }
        if (run_start != 0) {
            std::printf("\t%s %d Queue %d~%d not ready\n", tag, owner, run_start, qid - 1);
            run_start = 0;
        }
        if (qid <= queues) print_ready_queue(tag, owner, qid, host_nvme_qps[first_index + qid - 1]);
    }
}

// The list a running/stopping/stopped state byte belongs to: its highest set bit of the three.
std::string* state_list(uint8_t state, std::string lists[3]) {
    if (state & 4) return &lists[2];
    if (state & 2) return &lists[1];
    if (state & 1) return &lists[0];
    return nullptr;
}

void print_kernel_states() {
    if (s_core == nullptr || s_core->priv_ipc == nullptr) return;
    const PrivateIPC* ipc = s_core->priv_ipc;
    std::string lists[3];  // running, stopping, stopped
    std::shared_ptr<GPUDevice> gdev = s_core->gdev;
    const int blocks = gdev ? std::min(gdev->main_block_nr, QORIN_MAIN_GRID_MAX_BLOCKS) : 0;
    for (int b = 0; b < blocks; ++b)
        if (std::string* l = state_list(ipc->block_state[b], lists)) *l += "B[" + std::to_string(b) + "] ";
    for (int b = 0; b < QORIN_K2_GRID_BLOCKS; ++b)
        for (int w = 0; w < QORIN_K2_GRID_WARPS; ++w)
            if (std::string* l = state_list(ipc->warp_state[b][w], lists))
                *l += "W[" + std::to_string(b) + "][" + std::to_string(w) + "] ";
    spdlog::info("Kernel States Running: {}, Stopping: {}, Stopped: {}", lists[0], lists[1], lists[2]);
}

}  // namespace

void print_qps() {
    print_kernel_states();
    for (int p = 0; p < 32; ++p) print_queue_set("Physical Drive", "PD", p, 64, qorin_pd_qp_index(p, 1));
    for (int d = 0; d < 8; ++d) print_queue_set("Drive Group", "DG", d, 128, qorin_dg_qp_index(d, 1));
    std::fflush(stdout);
}
