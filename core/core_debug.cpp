// The one-line writer to the file-only logger and the SIGUSR2 dump of kernel and queue state.
#include "core/core_process.h"
#include "core/wire/nvme_qp.h"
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

// A doorbell whose page is not mapped now has no address at all (the launcher forgets them before
// it unmaps the page).
bool doorbell_mapped(uint64_t host, uint64_t dev) { return host > MIN_VALID_ADDR || dev > MIN_VALID_ADDR; }

// What the dump shows of one ready queue: read under host_nvme_qps_lock, printed after it.
struct QueueView {
    uint32_t mask = 0;
    bool sq_mapped = false;
    bool cq_mapped = false;
    uint32_t sq_db = 0;
    uint32_t cq_db = 0;
    uint32_t sqe_at[3] = {};
    uint8_t sqe[3][64] = {};
    uint32_t cqe_at[6] = {};  // three at the CQ doorbell, three at the SQ doorbell
    uint8_t cqe[6][16] = {};
};

// The entries just before and at a doorbell position: its values minus 2, minus 1 and plus 0.
uint32_t around(uint32_t db, int k, uint32_t mask) { return (db - static_cast<uint32_t>(2 - k)) & mask; }

QueueView view_queue(const NVMeQP& qp) {
    QueueView v;
    v.mask = qp.q_shift >= 32 ? ~0u : (1u << qp.q_shift) - 1;
    v.sq_mapped = doorbell_mapped(qp.sq_db_h, qp.sq_db_d);
    v.cq_mapped = doorbell_mapped(qp.cq_db_h, qp.cq_db_d);
    if (v.sq_mapped) v.sq_db = read_doorbell(qp.sq_db_h, qp.sq_db_d);
    if (v.cq_mapped) v.cq_db = read_doorbell(qp.cq_db_h, qp.cq_db_d);
    auto read_cqe = [&](int slot, uint32_t idx) {
        v.cqe_at[slot] = idx;
        read_queue_mem(qp.cq_addr_h ? qp.cq_addr_h + idx * 16ull : 0, qp.cq_addr_d ? qp.cq_addr_d + idx * 16ull : 0,
                       v.cqe[slot], sizeof(v.cqe[slot]));
    };
    for (int k = 0; k < 3; ++k) {
        if (v.sq_mapped) {
            const uint32_t idx = around(v.sq_db, k, v.mask);
            v.sqe_at[k] = idx;
            read_queue_mem(qp.sq_addr_h ? qp.sq_addr_h + idx * 64ull : 0,
                           qp.sq_addr_d ? qp.sq_addr_d + idx * 64ull : 0, v.sqe[k], sizeof(v.sqe[k]));
            read_cqe(3 + k, idx);
        }
        if (v.cq_mapped) read_cqe(k, around(v.cq_db, k, v.mask));
    }
    return v;
}

void print_sqe(uint32_t idx, const uint8_t* sqe) {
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

void print_cqe(uint32_t idx, const uint8_t* cqe) {
    uint16_t sq_head, sq_id, cid, status;
    std::memcpy(&sq_head, cqe + 8, 2);
    std::memcpy(&sq_id, cqe + 10, 2);
    std::memcpy(&cid, cqe + 12, 2);
    std::memcpy(&status, cqe + 14, 2);
    std::printf("\t\tCQE-%u: CQE(cid:%u, sq_head:%u, sq_id:%u, phase:%u, sc:%u, sct:%u)\n", idx, cid, sq_head, sq_id,
                status & 1u, (status >> 1) & 0xFFu, (status >> 9) & 7u);
}

void print_doorbell(const char* name, bool mapped, uint32_t db, uint32_t mask) {
    if (mapped)
        std::printf("\t\t%s Dbl: %u (%u)\n", name, db, db & mask);
    else
        std::printf("\t\t%s Dbl: not mapped\n", name);
}

void print_ready_queue(const char* tag, int owner, int qid, const QueueView& v) {
    std::printf("\t%s %d Queue %d:\n", tag, owner, qid);
    print_doorbell("SQ", v.sq_mapped, v.sq_db, v.mask);
    print_doorbell("CQ", v.cq_mapped, v.cq_db, v.mask);
    // Entries are shown around the doorbell positions; a doorbell not mapped has none to show.
    if (v.sq_mapped)
        for (int k = 0; k < 3; ++k) print_sqe(v.sqe_at[k], v.sqe[k]);
    if (v.cq_mapped)
        for (int k = 0; k < 3; ++k) print_cqe(v.cqe_at[k], v.cqe[k]);
    if (v.sq_mapped)
        for (int k = 3; k < 6; ++k) print_cqe(v.cqe_at[k], v.cqe[k]);
}

// Lists one owner's queues, folding runs of never-initialised descriptors into one line.
void print_queue_set(const char* title, const char* tag, int owner, int queues, int first_index) {
    std::printf("%s %d:\n", title, owner);
    int run_start = 0;
    for (int qid = 1; qid <= queues + 1; ++qid) {
        bool not_ready = true;
        QueueView view;
        if (qid <= queues) {
            std::lock_guard<std::mutex> g(host_nvme_qps_lock);
            const NVMeQP& qp = host_nvme_qps[first_index + qid - 1];
            not_ready = qp.sq_db_h == ~0ull;
            if (!not_ready) view = view_queue(qp);
        }
        if (qid <= queues && not_ready) {
            if (run_start == 0) run_start = qid;
            continue;
        }
        if (run_start != 0) {
            std::printf("\t%s %d Queue %d~%d not ready\n", tag, owner, run_start, qid - 1);
            run_start = 0;
        }
        if (qid <= queues) print_ready_queue(tag, owner, qid, view);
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
