// A host's side of NVMe queues in the kernel-module stand-in's arena, for tests and benchmarks that
// play the GPU engine: submission entries, doorbells, completions reaped by phase tag, and pages of
// a DMA pool handed out by physical address.
#pragma once

#include "common/nvme/nvme_wire.h"
#include "sim/kmod/kmod_arena.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

// A submission entry as bytes, for tests that also write fields outside the I/O command layout.
struct NvmeSqe {
    uint8_t b[QORIN_NVME_SQE_BYTES] = {};

    static NvmeSqe io(uint8_t opcode, uint16_t cid, uint32_t nsid, uint64_t slba, uint32_t nlb, uint64_t prp1,
                      uint64_t prp2) {
        qorin_nvme_cmd c{};
        c.opc = opcode;
        c.cid = cid;
        c.nsid = nsid;
        c.prp1 = prp1;
        c.prp2 = prp2;
        qorin_nvme_cmd_set_range(&c, slba, nlb);
        return of(c);
    }
    static NvmeSqe of(const qorin_nvme_cmd& c) {
        NvmeSqe e;
        std::memcpy(e.b, &c, sizeof(c));
        return e;
    }
    template <typename T>
    void put(size_t off, T v) {
        std::memcpy(b + off, &v, sizeof(v));
    }
    template <typename T>
    T get(size_t off) const {
        T v;
        std::memcpy(&v, b + off, sizeof(v));
        return v;
    }
    qorin_nvme_cmd cmd() const {
        qorin_nvme_cmd c;
        std::memcpy(&c, b, sizeof(c));
        return c;
    }
    uint16_t cid() const { return get<uint16_t>(offsetof(qorin_nvme_cmd, cid)); }
    void set_cid(uint16_t cid) { put<uint16_t>(offsetof(qorin_nvme_cmd, cid), cid); }
};

// Marks a drive-group SQ entry in the host's queue as taken, as the GPU engine does when it fetches
// one (dword 2).
inline void mark_fetched(uint8_t* sqe) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(sqe + 8)).store(QORIN_DG_SQE_FETCHED, std::memory_order_release);
}

struct NvmeCqe : qorin_nvme_cpl {
    uint16_t sc() const { return qorin_nvme_status_sc(status); }
    uint16_t sct() const { return qorin_nvme_status_sct(status); }
    // sct << 8 | sc, as the passthrough interface reports it.
    uint16_t code() const { return static_cast<uint16_t>(sct() << 8 | sc()); }
    bool dnr() const { return qorin_nvme_status_dnr(status) != 0; }
    unsigned crd() const { return qorin_nvme_status_crd(status); }
};
static_assert(sizeof(NvmeCqe) == QORIN_NVME_CQE_BYTES);

class NvmeHostQueue {
public:
    NvmeHostQueue() = default;
    // `doorbells`: the page the queue is rung on (stride 4: SQ tail at 8·qid, CQ head at 8·qid + 4).
    NvmeHostQueue(uint8_t* sq, uint8_t* cq, uint32_t* doorbells, uint16_t qid, uint32_t entries = 512)
        : sq_(sq), cq_(cq), sq_db_(doorbells + 2 * qid), cq_db_(doorbells + 2 * qid + 1), qid_(qid),
          entries_(entries) {}

    // The queue of PD instance `pd`, qid `qid`, rung on `doorbells`.
    static NvmeHostQueue pd(KmodArena& a, int pd, int qid, uint32_t* doorbells) {
        const int i = qorin_pd_queue_index(pd, qid);
        NvmeHostQueue q(a.at(a.mem_addrs().pd_sqs[i], QORIN_SQ_LEN), a.at(a.mem_addrs().pd_cqs[i], QORIN_CQ_LEN),
                        doorbells, static_cast<uint16_t>(qid));
        // The drive's poller sleeps between passes: a ring wakes it, as the engine's does.
        if (QorinKmodWakePage* w = a.wake_page(); w != nullptr && pd >= 0 && pd < QORIN_MAX_PD) q.bell_ = &w->drive[pd];
        return q;
    }

    // Room for one more entry: the device's last reported SQ head keeps one slot free.
    bool full() const { return (tail_ + 1) % entries_ == sq_head_; }
    // Writes the entry at the tail; rings the doorbell unless `ring` is false. False when full.
    bool submit(const NvmeSqe& e, bool ring = true) {
        if (full()) return false;
        std::memcpy(sq_ + size_t{tail_} * QORIN_NVME_SQE_BYTES, e.b, QORIN_NVME_SQE_BYTES);
        tail_ = (tail_ + 1) % entries_;
        ++outstanding_;
        if (ring) this->ring();
        return true;
    }
    void ring() {
        std::atomic_ref<uint32_t>(*sq_db_).store(tail_, std::memory_order_release);
        if (bell_ != nullptr) bell_->notify();
    }
    // Rings the tail doorbell with any value (tests of invalid doorbell writes).
    void ring_raw(uint32_t v) { std::atomic_ref<uint32_t>(*sq_db_).store(v, std::memory_order_release); }

    // Calls `f` for each new completion (up to `max`); writes the head doorbell when any was taken
    // and `ack` is true.
    template <typename F>
    int reap(F&& f, int max = 1 << 30, bool ack = true) {
        int n = 0;
        while (n < max) {
            if (qorin_nvme_status_p(peek_status(head_)) != phase_) break;
            NvmeCqe c;
            std::memcpy(&c, cq_ + size_t{head_} * QORIN_NVME_CQE_BYTES, sizeof(c));
            sq_head_ = c.sqhd;
            if (++head_ == entries_) {
                head_ = 0;
                phase_ ^= 1;
            }
            --outstanding_;
            ++n;
            f(c);
        }
        if (n > 0 && ack) ack_head();
        return n;
    }
    void ack_head() { std::atomic_ref<uint32_t>(*cq_db_).store(head_, std::memory_order_release); }
    // The status word of CQ entry `i` (its phase tag in bit 0), which the drive writes last: the one
    // part of an entry that may be read while the drive may be writing it.
    uint16_t peek_status(uint32_t i) const {
        uint8_t* e = cq_ + size_t{i} * QORIN_NVME_CQE_BYTES;
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + offsetof(qorin_nvme_cpl, status)))
            .load(std::memory_order_acquire);
    }
    // Peeks at CQ entry `i` without taking it; only for an entry the drive is not writing.
    NvmeCqe peek(uint32_t i) const {
        NvmeCqe c;
        std::memcpy(&c, cq_ + size_t{i} * QORIN_NVME_CQE_BYTES, sizeof(c));
        return c;
    }

    uint32_t outstanding() const { return outstanding_; }
    uint32_t tail() const { return tail_; }
    uint32_t head() const { return head_; }
    uint8_t phase() const { return phase_; }
    uint16_t qid() const { return qid_; }

private:
    uint8_t* sq_ = nullptr;
    uint8_t* cq_ = nullptr;
    uint32_t* sq_db_ = nullptr;
    uint32_t* cq_db_ = nullptr;
    WakeChannel* bell_ = nullptr;
    uint16_t qid_ = 0;
    uint32_t entries_ = 512;
    uint32_t tail_ = 0;
    uint32_t sq_head_ = 0;
    uint32_t head_ = 0;
    uint8_t phase_ = 1;
    uint32_t outstanding_ = 0;
};

// Pages of one DMA pool of the arena, handed out by physical address; thread-safe.
class ArenaPages {
public:
    ArenaPages(KmodArena& arena, qorin_addr_t base, uint32_t pages) : arena_(arena), base_(base) {
        for (uint32_t k = pages; k-- > 0;) free_.push_back(k);
    }
    // The GPU pool of controller `ctlr`, less the pages the core daemon's private area uses.
    static ArenaPages gpu_pool(KmodArena& a, int ctlr, uint32_t skip = 8) {
        return ArenaPages(a, a.dma_pool().gpu_page_base[ctlr] + uint64_t{skip} * 4096, a.dma_pool().gpu_pgnr - skip);
    }
    ArenaPages(ArenaPages&& o) noexcept : arena_(o.arena_), base_(o.base_), free_(std::move(o.free_)) {}

    // Physical address of a free page, or 0 when none is left.
    qorin_addr_t take() {
        std::lock_guard<std::mutex> g(lock_);
        if (free_.empty()) return 0;
        uint32_t k = free_.back();
        free_.pop_back();
        return base_ + uint64_t{k} * 4096;
    }
    void give(qorin_addr_t page) {
        std::lock_guard<std::mutex> g(lock_);
        free_.push_back(static_cast<uint32_t>((page - base_) / 4096));
    }
    size_t free_count() {
        std::lock_guard<std::mutex> g(lock_);
        return free_.size();
    }
    uint8_t* host(qorin_addr_t page, size_t len = 4096) const { return arena_.at(page, len); }
    KmodArena& arena() const { return arena_; }

private:
    KmodArena& arena_;
    qorin_addr_t base_;
    std::mutex lock_;
    std::vector<uint32_t> free_;
};
