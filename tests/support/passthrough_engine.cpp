/*
 * Plays the GPU engine on one thread: it fetches commands from a drive group's submission queues,
 * splits them into pieces for a single member drive's queue, and posts one group completion when
 * the last piece is back. run() alternates take() and reap_member(), which meet in the tracker
 * table, indexed by the member command's cid. The lock covers only the stop and pause flags during
 * a pass, not the queue state, so that state may be touched from outside only while the thread is
 * parked or not running.
 */
#include "tests/support/passthrough_engine.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t ENTRIES = 512;
// Largest piece in 4-KiB pages, so 128 KiB.
constexpr uint32_t MDTS_PAGES = 32;
// Internal error, do not retry (status field without the phase tag).
constexpr uint16_t NO_PAGES_STATUS = 0x06 | 1u << 14;

}  // namespace

// One piece of a drive-group command on the member queue.
struct PassthroughEngine::Tracker {
    // Queue and command id of the host's group command, used to answer it; the member command
    // carries the tracker's index instead.
    uint16_t qid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;
    int* left = nullptr;  // pieces of the drive-group command still out (shared by its pieces)
    // First non-zero member status without its phase tag, shared like `left`.
    uint16_t* first_error = nullptr;
    // Pool page holding the piece's PRP list or range, given back on completion; 0 for none.
    qorin_addr_t list = 0;
};

// The per-queue vectors have one element more than there are queues because qids start at 1.
// Phases start at 1, so first-lap entries differ from a zeroed queue.
PassthroughEngine::PassthroughEngine(KmodArena& arena, PassthroughEngineConfig config)
    : arena_(arena), cfg_(std::move(config)), pages_(cfg_.gpu_pages == 0 ? ArenaPages::gpu_pool(arena, cfg_.ctlr, cfg_.gpu_first)
                                : ArenaPages(arena, arena.dma_pool().gpu_page_base[cfg_.ctlr] + uint64_t{cfg_.gpu_first} * 4096,
                                             cfg_.gpu_pages)),
      member_(NvmeHostQueue::pd(arena, cfg_.pd, cfg_.pd_qid, cfg_.pd_doorbells)),
      dg_head_(cfg_.queues + 1, 0), cq_tail_(cfg_.queues + 1, 0), cq_head_(cfg_.queues + 1, 0),
      phase_(cfg_.queues + 1, 1), trackers_(ENTRIES) {
    // Pushes 510 down to 0: 511 ids, with 0 at the back and so handed out first.
    for (uint16_t i = ENTRIES - 1; i-- > 0;) free_.push_back(i);
}

// The thread is joined first, so the trackers no longer change. Pieces of one command share their
// counters, and the sets keep each from being deleted twice.
PassthroughEngine::~PassthroughEngine() {
    kill();
    // The counts of group commands left unanswered, each shared by its pieces.
    std::set<int*> left;
    std::set<uint16_t*> errors;
    for (const Tracker& t : trackers_) {
        if (t.left == nullptr) continue;
        left.insert(t.left);
        errors.insert(t.first_error);
    }
    for (int* l : left) delete l;
    for (uint16_t* e : errors) delete e;
}

void PassthroughEngine::kill() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PassthroughEngine::start() {
    thread_ = std::thread([this] { run(); });
    resume();
}

// Returns once run() has drained the member queue and parked. Right after a resume(), paused_ may
// still be true; run() then sees want_pause_ set again and stays parked.
void PassthroughEngine::pause() {
    if (!thread_.joinable()) return;  // not started: nothing serves
    std::unique_lock<std::mutex> g(lock_);
    want_pause_ = true;
    cond_.wait(g, [this] { return paused_; });
}

void PassthroughEngine::resume() {
    std::lock_guard<std::mutex> g(lock_);
    want_pause_ = false;
    cond_.notify_all();
}

// Call only while paused or not started, since run() uses these fields without the lock. The other
// side of the queues must restart from index 0 and phase 1 too.
void PassthroughEngine::reset_queues() {
    std::lock_guard<std::mutex> g(lock_);
    std::fill(dg_head_.begin(), dg_head_.end(), 0);
    std::fill(cq_tail_.begin(), cq_tail_.end(), 0);
    std::fill(cq_head_.begin(), cq_head_.end(), 0);
    std::fill(phase_.begin(), phase_.end(), 1);
    member_ = NvmeHostQueue::pd(arena_, cfg_.pd, cfg_.pd_qid, cfg_.pd_doorbells);
}

void PassthroughEngine::run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        if (stop_) return;
        if (want_pause_) {
            // Commands on the member finish and their group completions are posted.
            g.unlock();
            while (member_.outstanding() > 0) reap_member();
            g.lock();
            for (auto& t : trackers_) {
                if (t.left != nullptr && t.list != 0) pages_.give(t.list);
                t = Tracker{};
            }
            // Completions returned the ids in their own order; rebuilding the list makes the next
            // command use id 0 again.
            free_.clear();
            for (uint16_t i = ENTRIES - 1; i-- > 0;) free_.push_back(i);
            paused_ = true;
            cond_.notify_all();
            cond_.wait(g, [this] { return stop_ || !want_pause_; });
            paused_ = false;
            continue;
        }
        // The engine starts parked and may serve without passing the branch above (resume() came
        // first): pause() must wait for this pass too.
        paused_ = false;
        g.unlock();
        // The plain load keeps the usual pass cheap; the exchange takes the gate away, so it stops
        // one pass only.
        if (hold_.load(std::memory_order_relaxed) != nullptr)
            if (Gate* gate = hold_.exchange(nullptr)) gate->arrive_and_wait();
        bool work = false;
        for (uint16_t qid = 1; qid <= cfg_.queues; ++qid) work |= take(qid);
        reap_member();
        if (!work) std::this_thread::yield();
        g.lock();
    }
}

// Fetches entries up to the host's tail. When trackers, member slots or pages run short it leaves
// the entry unmarked and the head unmoved, so a later pass tries it again.
bool PassthroughEngine::take(uint16_t qid) {
    auto* dbs = reinterpret_cast<uint32_t*>(arena_.at(arena_.mem_addrs().dg_dbs[cfg_.dg], 4096));
    const uint32_t tail = std::atomic_ref<uint32_t>(dbs[2 * qid]).load(std::memory_order_acquire);
    // The head stays below ENTRIES, so a larger tail would never be reached and the loop would not
    // end.
    if (tail >= ENTRIES) return false;
    const int i = qorin_dg_queue_index(cfg_.dg, qid);
    uint8_t* sq = arena_.at(arena_.mem_addrs().dg_sqs[i], QORIN_SQ_LEN);
    bool any = false;
    while (dg_head_[qid] != tail) {
        NvmeSqe e;
        std::memcpy(e.b, sq + size_t{dg_head_[qid]} * QORIN_NVME_SQE_BYTES, QORIN_NVME_SQE_BYTES);
        const qorin_nvme_cmd c = e.cmd();
        const uint8_t op = c.opc;
        const uint32_t nsid = c.nsid;
        const bool rw = op == QORIN_NVME_OPC_WRITE || op == QORIN_NVME_OPC_READ;
        const uint64_t blocks = rw ? qorin_nvme_cmd_nlb(c.cdw12) : 0;
        // Rounds up: 70 blocks make 3 pieces, of 32, 32 and 6.
        const uint32_t pieces = rw ? static_cast<uint32_t>((blocks + MDTS_PAGES - 1) / MDTS_PAGES) : 1;
        // Checked for the whole command, because the loop below takes trackers and submits without
        // checking for failure.
        if (free_.size() < pieces || member_.outstanding() + pieces >= ENTRIES - 1) break;
        // A piece of more than two pages and a dataset management take a page of the pool.
        uint32_t lists = rw ? 0 : (op == QORIN_NVME_OPC_DATASET_MANAGEMENT ? 1 : 0);
        // Two pages fit in PRP1 and PRP2: 70 blocks need 3 lists, while 34 blocks (32 + 2) need
        // one.
        for (uint32_t p = 0; rw && p < pieces; ++p) lists += std::min<uint64_t>(MDTS_PAGES, blocks - uint64_t{p} * MDTS_PAGES) > 2;
        if (pages_.free_count() < lists) {
            // Pages come back with the member's completions; with none out the pool never holds
            // enough, and the command fails as the GPU engine fails one it cannot serve.
            if (member_.outstanding() > 0) break;
            mark_fetched(sq + size_t{dg_head_[qid]} * QORIN_NVME_SQE_BYTES);
            // Advanced before post(), which reports this head to the host as the fetched position.
            dg_head_[qid] = (dg_head_[qid] + 1) % ENTRIES;
            while (!post(qid, e.cid(), NO_PAGES_STATUS)) std::this_thread::yield();
            any = true;
            continue;
        }
        // Taken, as the GPU engine marks it, before a member command built from it exists.
        mark_fetched(sq + size_t{dg_head_[qid]} * QORIN_NVME_SQE_BYTES);
        dg_head_[qid] = (dg_head_[qid] + 1) % ENTRIES;
        any = true;
        // Both counters are freed by reap_member() with the last piece, or by the destructor if
        // the command is left unanswered.
        auto* left = new int(static_cast<int>(pieces));
        auto* first_error = new uint16_t(0);
        const uint64_t base = cfg_.vd_base.count(nsid) ? cfg_.vd_base.at(nsid) : 0;
        // With 512-byte LBAs (lba_shift 9) this is 3, so 8 LBAs to a block; with 4-KiB LBAs it is
        // 0.
        const unsigned per_block = 12 - cfg_.lba_shift;  // drive LBAs of one 4-KiB block, as a shift
        // Page k of the group command: PRP1, PRP2, or entry k - 1 of its list.
        const uint64_t prp1 = c.prp1, prp2 = c.prp2;
        auto page = [&](uint64_t k) -> uint64_t {
            if (k == 0) return prp1;
            if (blocks == 2) return prp2;
            return reinterpret_cast<const uint64_t*>(arena_.at(prp2, 4096))[k - 1];
        };
        for (uint32_t p = 0; p < pieces; ++p) {
            const uint16_t t = free_.back();
            free_.pop_back();
            Tracker& tr = trackers_[t];
            tr = Tracker{qid, e.cid(), 0, left, first_error, 0};
            NvmeSqe m;
            if (rw) {
                const uint64_t first = uint64_t{p} * MDTS_PAGES;
                const uint64_t n = std::min<uint64_t>(MDTS_PAGES, blocks - first);
                uint64_t m_prp1 = 0, m_prp2 = 0;
                uint64_t* l = nullptr;
                if (n > 2) {
                    tr.list = pages_.take();
                    l = reinterpret_cast<uint64_t*>(pages_.host(tr.list));
                }
                for (uint64_t k = 0; k < n; ++k)
                    qorin_nvme_prp_place(&m_prp1, &m_prp2, l, QORIN_NVME_PAGE_BYTES / 8, static_cast<uint32_t>(k),
                                         page(first + k));
                qorin_nvme_prp_finish(&m_prp2, l, tr.list, static_cast<uint32_t>(n));
                // With base 100, slba 5, second piece and a shift of 3: (100 + 5 + 32) << 3 =
                // 1096.
                const uint64_t lba = (base + qorin_nvme_cmd_slba(c.cdw10, c.cdw11) + first) << per_block;
                m = NvmeSqe::io(op, t, 1, lba, static_cast<uint32_t>(n << per_block), m_prp1, m_prp2);
            } else if (op == QORIN_NVME_OPC_DATASET_MANAGEMENT) {
                // One range in 4-KiB blocks becomes one in the drive's blocks.
                qorin_nvme_dsm_range r;
                std::memcpy(&r, arena_.at(prp1, sizeof(r)), sizeof(r));
                tr.list = pages_.take();
                qorin_nvme_dsm_range mr{};
                mr.nlb = r.nlb << per_block;
                mr.slba = (base + r.slba) << per_block;
                std::memcpy(pages_.host(tr.list), &mr, sizeof(mr));
                qorin_nvme_cmd dsm{};
                dsm.opc = op;
                dsm.cid = t;
                dsm.nsid = 1;
                dsm.prp1 = tr.list;
                dsm.cdw11 = c.cdw11;
                m = NvmeSqe::of(dsm);
            } else {
                // Other opcodes are forwarded with only opcode, cid and namespace; their remaining
                // fields stay zero.
                qorin_nvme_cmd other{};
                other.opc = op;
                other.cid = t;
                other.nsid = 1;
                m = NvmeSqe::of(other);
            }
            // Not rung here: one doorbell write after the loop covers all the entries added in
            // this pass.
            member_.submit(m, false);
        }
    }
    if (any) member_.ring();
    return any;
}

void PassthroughEngine::reap_member() {
    member_.reap([this](const NvmeCqe& c) {
        Tracker& t = trackers_[c.cid];
        // A completion for an idle id is dropped here, before the id could enter the free list a
        // second time.
        if (t.left == nullptr) return;
        if (t.list != 0) pages_.give(t.list);
        // The shift drops the phase tag; later errors do not replace the first.
        if ((c.status >> 1) != 0 && *t.first_error == 0) *t.first_error = static_cast<uint16_t>(c.status >> 1);
        if (--*t.left == 0) {
            // A full group CQ holds the completion until the host's head doorbell moves.
            while (!post(t.qid, t.cid, *t.first_error)) std::this_thread::yield();
            served_.fetch_add(1);
            if (QorinKmodWakePage* w = arena_.wake_page()) w->block.notify();
            delete t.left;
            delete t.first_error;
        }
        free_.push_back(c.cid);
        // A null `left` marks the tracker idle, which also keeps the destructor from freeing the
        // counters again.
        t = Tracker{};
    });
}

// Writes one group completion, or returns false with the queue untouched when it is full, so the
// caller can retry.
bool PassthroughEngine::post(uint16_t qid, uint16_t cid, uint16_t status) {
    auto* dbs = reinterpret_cast<uint32_t*>(arena_.at(arena_.mem_addrs().dg_dbs[cfg_.dg], 4096));
    const uint32_t head = std::atomic_ref<uint32_t>(dbs[2 * qid + 1]).load(std::memory_order_acquire);
    // An out-of-range head is ignored and the last valid one kept.
    if (head < ENTRIES) cq_head_[qid] = head;
    // One slot stays empty to tell full from empty: tail 511 with head 0 is full.
    if ((cq_tail_[qid] + 1) % ENTRIES == cq_head_[qid]) return false;
    const int i = qorin_dg_queue_index(cfg_.dg, qid);
    uint8_t* e = arena_.at(arena_.mem_addrs().dg_cqs[cfg_.socket][i], QORIN_CQ_LEN) + size_t{cq_tail_[qid]} * 16;
    std::memset(e, 0, 4);
    const uint32_t strays = strays_.load();
    std::memcpy(e + 4, &strays, 4);
    const uint16_t sqhd = static_cast<uint16_t>(dg_head_[qid]);
    std::memcpy(e + 8, &sqhd, 2);
    std::memcpy(e + 10, &qid, 2);
    std::memcpy(e + 12, &cid, 2);
    // Stored last with release order, so a host that sees the new phase also sees the rest of the
    // entry.
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + 14))
        .store(static_cast<uint16_t>(status << 1 | phase_[qid]), std::memory_order_release);
    if (++cq_tail_[qid] == ENTRIES) {
        cq_tail_[qid] = 0;
        // Flipped on each wrap, so the host can tell new entries from those of the previous lap.
        phase_[qid] ^= 1;
    }
    return true;
}
