#include "sim/kmod/kmod_block_layer.h"

#include "common/base/thread_cpu_tally.h"
#include "common/base/wake_channel.h"
#include "sim/kmod/vd_fuse_export.h"

#include <sys/prctl.h>
#include <time.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t ENTRIES = 512;          // drive-group queues hold 512 entries
constexpr uint32_t MAX_OUTSTANDING = 511;  // one entry always stays free
constexpr uint32_t MAX_BLOCKS = 512;       // larger requests are split
constexpr uint32_t PIECES = 4096;
// Every group may always hold this many request records, however many groups there are.
constexpr uint32_t LEAST_RECORD_SHARE = PIECES / QORIN_MAX_DG;
constexpr int MAX_RETRIES = 5;
constexpr uint64_t BLOCK = 4096;
// The engine rings the module's wake word when it posts a completion; these bound a sleep for
// what rings nobody: retries coming due, a requeue short of room, an engine without the wake-up.
constexpr uint64_t BUSY_WAIT_NS = 1'000'000;
constexpr uint64_t IDLE_WAIT_NS = 100'000'000;
constexpr uint64_t TIMEOUT_SCAN_NS = 100'000'000;

enum Run : int { RUNNING, PAUSED, OFFLINE, GONE };

uint64_t steady_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(v));
}

std::atomic<unsigned> s_next_submitter{0};

// Submitters keep one queue each (modulo the group's queue count).
unsigned submitter_index() {
    thread_local unsigned index = s_next_submitter.fetch_add(1, std::memory_order_relaxed);
    return index;
}

// Kern pool pages a command of `blocks` data blocks takes: one per block, and a PRP-list page
// beyond two.
uint32_t command_pages(uint32_t blocks) { return blocks + (blocks > 2 ? 1 : 0); }

// The largest command a group with `share` pages posts: a power of two of blocks (stripes stay
// whole), all of them when the share holds the largest.
uint32_t command_blocks(uint32_t share) {
    uint32_t b = MAX_BLOCKS;
    while (b > 1 && command_pages(b) > share) b /= 2;
    return b;
}

}  // namespace

int kmod_block_layer_check_config(const KmodSimConfig& config, std::string* why) {
    if (config.kern_pgnr >= KMOD_LEAST_KERN_PAGES) return 0;
    *why = "Kern pool pages must be at least " + std::to_string(KMOD_LEAST_KERN_PAGES) +
           ": one largest command needs " + std::to_string(MAX_BLOCKS) + " data pages and a PRP-list page";
    return -EINVAL;
}

// One Kern pool: a lock-free stack of free page indexes and a count of those not yet promised.
// Nobody waits in here: a request short of pages waits on its group's list.
struct KmodQueueBlockLayer::PagePool {
    PagePool(qorin_addr_t base_, uint32_t pages_) : base(base_), pages(pages_), next(pages_), avail(pages_) {
        for (uint32_t k = 0; k < pages; ++k) next[k].store(k + 1 < pages ? k + 2 : 0, std::memory_order_relaxed);
        head.store(pages > 0 ? 1 : 0, std::memory_order_relaxed);
    }
    // Index + 1 in the low 32 bits (0: empty), a tag against ABA in the high bits.
    bool pop(uint32_t* out) {
        uint64_t h = head.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t top = static_cast<uint32_t>(h);
            if (top == 0) return false;
            const uint64_t n = (h >> 32) + 1;
            const uint64_t want = n << 32 | next[top - 1].load(std::memory_order_relaxed);
            if (head.compare_exchange_weak(h, want, std::memory_order_acq_rel, std::memory_order_acquire)) {
                *out = top - 1;
                return true;
            }
        }
    }
    void push(uint32_t idx) {
        uint64_t h = head.load(std::memory_order_acquire);
        for (;;) {
            next[idx].store(static_cast<uint32_t>(h), std::memory_order_relaxed);
            const uint64_t want = ((h >> 32) + 1) << 32 | (idx + 1);
            if (head.compare_exchange_weak(h, want, std::memory_order_acq_rel, std::memory_order_acquire)) break;
        }
    }
    // All `n` pages, or none (then false). Pages are promised before they are popped and pushed
    // before they are promised again, so a promised page is always on the stack.
    bool take(uint32_t n, uint32_t* out) {
        int64_t a = avail.load(std::memory_order_relaxed);
        do {
            if (a < static_cast<int64_t>(n)) return false;
        } while (!avail.compare_exchange_weak(a, a - n, std::memory_order_acq_rel, std::memory_order_relaxed));
        for (uint32_t i = 0; i < n; ++i)
            while (!pop(&out[i])) {
            }
        return true;
    }
    void give(const uint32_t* idx, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) push(idx[i]);
        avail.fetch_add(n, std::memory_order_acq_rel);
    }
    qorin_addr_t addr(uint32_t idx) const { return base + uint64_t{idx} * BLOCK; }

    qorin_addr_t base;
    const uint32_t pages;
    std::vector<std::atomic<uint32_t>> next;
    std::atomic<uint64_t> head{0};
    std::atomic<int64_t> avail;
};

// Pages of commands that drives of `insts` may still write into: theirs while one of those
// instances keeps the queues it had (`epochs`) when they were kept.
struct KmodQueueBlockLayer::Strays {
    int node = 0;
    uint64_t since = 0;  // when they were kept, for the log line of their return
    uint32_t insts = 0;
    std::array<uint32_t, QORIN_MAX_PD> epochs{};
    std::vector<uint32_t> pages;
};

struct KmodQueueBlockLayer::Vd {
    uint32_t dev_id = 0;
    uint32_t start = 0;  // never 0
    int dg = 0;
    int vd = 0;
    uint64_t blocks = 0;
    std::atomic<int> opens{0};
    std::atomic<int> in_flight{0};
};

// One command of a request (at most 512 blocks); the first piece of a request carries its result.
struct KmodQueueBlockLayer::Piece {
    Piece* head = nullptr;  // the request's first piece (itself for the first)
    Group* group = nullptr;
    std::atomic<int> pending{0};
    std::atomic<int> error{0};
    // Its command, and for the head its request too: the piece is free again when both ended.
    std::atomic<int> life{0};
    bool orphan = false;  // its request ended while the engine may still hold the command
    BlockDone done = nullptr;
    void* ctx = nullptr;
    Vd* vd = nullptr;
    BlockOp op = BlockOp::read;
    uint64_t lba = 0;  // 4-KiB blocks of the virtual drive
    uint32_t blocks = 0;
    // Reads and writes go out as commands of at most the group's share of pages, one after another:
    // `done` blocks have completed, the command holding the pages covers the `cmd` blocks after them.
    uint32_t done_blocks = 0;
    uint32_t cmd_blocks = 0;
    uint8_t* buf = nullptr;
    int node = 0;
    uint32_t npages = 0;  // pages held: data pages, then the PRP-list page when there is one
    uint32_t pages[MAX_BLOCKS + 1];
    int retries = 0;
    uint64_t due = 0;
    uint64_t deadline = ~uint64_t{0};  // the request times out here
    uint64_t seq = 0;
    unsigned submitter = 0;
    uint16_t sq_slot = 0;  // the SQ entry of its command in flight
};

struct KmodQueueBlockLayer::Queue {
    std::mutex lock;
    uint8_t* sq = nullptr;
    uint8_t* cq = nullptr;
    uint32_t* sq_db = nullptr;
    uint32_t* cq_db = nullptr;
    uint16_t qid = 0;
    uint32_t tail = 0;
    uint32_t sq_head = 0;  // as the last completion reported it
    uint32_t cq_head = 0;
    uint8_t phase = 1;
    uint32_t outstanding = 0;
    std::array<Piece*, ENTRIES> by_cid{};
    std::vector<uint16_t> free_cids;
};

struct KmodQueueBlockLayer::Group {
    int id = 0;
    std::mutex lock;  // state, lists; taken before a queue's lock
    std::atomic<int> run{GONE};
    std::atomic<uint32_t> flags{0};
    int32_t state = 0;
    std::array<uint32_t, QORIN_MAX_DG_MEMBERS> members{};
    uint32_t member_nr = 0;
    int ctlr = 0;
    int socket = 0;
    std::atomic<int> node{0};
    uint32_t queue_nr = 0;
    std::vector<std::unique_ptr<Queue>> queues;
    std::vector<Piece*> waiting;   // new I/O while paused or short of pages or queue room, in order
    std::vector<Piece*> requeued;  // taken back from the queues, carrying on, or left by the last round
    std::vector<Piece*> retry;     // error completions waiting for their delay
    std::atomic<bool> kick{false};
    std::atomic<uint32_t> retry_nr{0};
    std::atomic<uint32_t> held_back{0};  // waiting and requeued: new I/O queues up behind them
    std::atomic<uint32_t> in_flight{0};  // posted commands, timed-out ones included
    std::atomic<uint32_t> pages{0};      // Kern pool pages its pieces hold
    std::atomic<uint32_t> page_share{~0u};
    uint32_t records = 0;  // request records its pieces hold; both under pieces_lock_
    uint32_t record_share = PIECES;
    int resets = 0;
    std::atomic<uint64_t> seq{0};  // submission order, for requeues
};

KmodQueueBlockLayer::KmodQueueBlockLayer(KmodBlockLayerConfig config) : cfg_(std::move(config)) {
    piece_store_.reserve(PIECES);
    for (uint32_t i = 0; i < PIECES; ++i) {
        piece_store_.push_back(std::make_unique<Piece>());
        free_pieces_.push_back(piece_store_.back().get());
    }
    for (int d = 0; d < QORIN_MAX_DG; ++d) {
        groups_[d] = std::make_unique<Group>();
        groups_[d]->id = d;
    }
}

KmodQueueBlockLayer::~KmodQueueBlockLayer() { detach_arena(); }

void KmodQueueBlockLayer::detach_arena() {
    // Every request fails first, so that no file operation still waits for one when the export
    // unmounts below.
    for (int d = 0; d < QORIN_MAX_DG; ++d) destroy_dg(d);
    if (fuse_ != nullptr) fuse_->unmount();  // no file operation starts after this
    {
        std::lock_guard<std::mutex> g(run_lock_);
        stop_.store(true);
    }
    wake_completer();
    if (completer_.joinable()) completer_.join();
    // What is still queued fails: the module is going away. The export answers those before it ends.
    for (int d = 0; d < QORIN_MAX_DG; ++d) destroy_dg(d);
    for (auto& g : groups_) release_orphans(*g, 0);
    fuse_.reset();
    wake_ = nullptr;  // the arena may go now
}

void KmodQueueBlockLayer::wake_completer() {
    { std::lock_guard<std::mutex> g(run_lock_); }  // a completion thread between test and wait still wakes
    run_cond_.notify_all();
    if (wake_ != nullptr) wake_->block.notify();
}

uint64_t KmodQueueBlockLayer::now() const { return cfg_.clock ? cfg_.clock() : steady_ns(); }

int KmodQueueBlockLayer::attach_arena(KmodArena& arena, const KmodSimConfig& config) {
    std::string why;
    if (int rc = kmod_block_layer_check_config(config, &why)) {
        spdlog::error("Kernel-module stand-in: {}", why);
        return rc;
    }
    arena_ = &arena;
    wake_ = arena.wake_page();
    sim_ = config;
    const QORIN_DMA_Pool& pool = arena.dma_pool();
    for (int n = 0; n < config.numa_nodes; ++n)
        pools_.push_back(std::make_unique<PagePool>(pool.kern_page_base[n], pool.kern_pgnr));
    completer_ = std::thread([this] { run(); });
    if (cfg_.fuse) {
        fuse_ = std::make_unique<VdFuseExport>(*this, cfg_.root);
        // Without FUSE the block layer still serves; only the files are missing.
        if (fuse_->start() != 0) {
            spdlog::warn("VD export: started virtual drives are not exported as files");
            fuse_.reset();
        }
    }
    return 0;
}

bool KmodQueueBlockLayer::take_pieces(Group& g, uint32_t n, Piece** out, bool wait) {
    std::unique_lock<std::mutex> l(pieces_lock_);
    // Within the group's share: a group whose engine never answers cannot take every record.
    const auto fits = [&] { return free_pieces_.size() >= n && g.records + n <= g.record_share; };
    if (!fits()) {
        if (!wait) return false;
        pieces_cond_.wait(l, fits);
    }
    g.records += n;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = free_pieces_.back();
        out[i]->group = &g;
        free_pieces_.pop_back();
    }
    return true;
}

void KmodQueueBlockLayer::give_piece(Piece* p) {
    {
        std::lock_guard<std::mutex> g(pieces_lock_);
        free_pieces_.push_back(p);
        --p->group->records;
    }
    pieces_cond_.notify_all();
}

void KmodQueueBlockLayer::drop(Piece* p) {
    if (p->life.fetch_sub(1, std::memory_order_acq_rel) == 1) give_piece(p);
}

void KmodQueueBlockLayer::share_pages() {
    // The groups on one node's pool share it evenly, and all groups the request records: shares
    // never add up to more than there is, so groups that hold all of theirs for good leave every
    // other group its own. Commands are cut to fit the share.
    std::lock_guard<std::mutex> l(share_lock_);
    std::vector<uint32_t> groups(pools_.size(), 0);
    uint32_t live = 0;
    for (auto& g : groups_) {
        if (g->run.load() == GONE) continue;
        ++groups[static_cast<size_t>(g->node)];
        ++live;
    }
    // Pages kept back for drives that may still write into them are nobody's share.
    std::vector<uint32_t> kept(pools_.size(), 0);
    {
        std::lock_guard<std::mutex> k(strays_lock_);
        for (const Strays& st : strays_)
            if (static_cast<size_t>(st.node) < kept.size()) kept[static_cast<size_t>(st.node)] += static_cast<uint32_t>(st.pages.size());
    }
    for (auto& g : groups_) {
        const auto node = static_cast<size_t>(g->node);
        if (node >= pools_.size()) continue;
        g->page_share.store((pools_[node]->pages - std::min(kept[node], pools_[node]->pages)) / std::max(groups[node], 1u));
    }
    {
        std::lock_guard<std::mutex> p(pieces_lock_);
        for (auto& g : groups_) g->record_share = PIECES / std::max(live, 1u);
    }
    pieces_cond_.notify_all();
}

uint32_t KmodQueueBlockLayer::member_insts(const Group& g) {
    return qorin_dg_member_insts(g.members.data(), qorin_dg_reach_entries(g.member_nr));
}

void KmodQueueBlockLayer::release_orphans(Group& g, uint32_t insts) {
    // One whose command the engine never took reached no member: its pages go back at once.
    std::vector<Piece*> taken, untaken;
    for (auto& q : g.queues) {
        std::lock_guard<std::mutex> ql(q->lock);
        uint32_t n = 0;
        for (uint16_t c = 0; c < ENTRIES; ++c) {
            Piece*& p = q->by_cid[c];
            if (p == nullptr || !p->orphan) continue;
            (insts != 0 && engine_took(*q, p, c) ? taken : untaken).push_back(p);
            p = nullptr;
            q->free_cids.push_back(c);
            --q->outstanding;
            ++n;
        }
        g.in_flight.fetch_sub(n);
    }
    keep_for_strays(g, taken, insts);
    taken.insert(taken.end(), untaken.begin(), untaken.end());
    for (Piece* p : taken) {
        give_pages(p);
        drop(p);
    }
}

void KmodQueueBlockLayer::count_held_back(Group& g) {
    g.held_back.store(static_cast<uint32_t>(g.waiting.size() + g.requeued.size()), std::memory_order_release);
}

int KmodQueueBlockLayer::create_dg(const qorin_dg_nvme_dev& rec) {
    if (arena_ == nullptr) return -ENODEV;
    Group& g = *groups_[rec.dg_id];
    std::lock_guard<std::mutex> l(g.lock);
    // Queue objects of an earlier group of this id stay: the completion thread may still hold one.
    // Commands an engine of that group never answered are its no more: the queues start afresh. Its
    // members may still run reads of them, though, so their pages wait for those members to stop.
    release_orphans(g, member_insts(g));
    g.state = rec.state;
    g.flags = 0;
    std::memcpy(g.members.data(), rec.members, sizeof(rec.members));
    g.member_nr = std::min<uint32_t>(rec.members_shift & 0xff, QORIN_MAX_DG_MEMBERS);
    g.ctlr = rec.ctlr_id;
    g.socket = rec.socket_idx < 0 ? 0 : rec.socket_idx;
    g.node = std::min(g.socket * sim_.amd_nps, sim_.numa_nodes - 1);
    g.queue_nr = sim_.dg_queues;
    while (g.queues.size() < g.queue_nr) g.queues.push_back(std::make_unique<Queue>());
    for (uint32_t qid = 1; qid <= g.queue_nr; ++qid) {
        Queue* q = g.queues[qid - 1].get();
        std::lock_guard<std::mutex> ql(q->lock);
        const int i = qorin_dg_queue_index(rec.dg_id, static_cast<int>(qid));
        q->qid = static_cast<uint16_t>(qid);
        q->sq = arena_->at(arena_->mem_addrs().dg_sqs[i], QORIN_SQ_LEN);
        q->cq = arena_->at(arena_->mem_addrs().dg_cqs[g.socket][i], QORIN_CQ_LEN);
        auto* dbs = reinterpret_cast<uint32_t*>(arena_->at(arena_->mem_addrs().dg_dbs[rec.dg_id], 4096));
        if (q->sq == nullptr || q->cq == nullptr || dbs == nullptr) return -ENOMEM;
        q->sq_db = dbs + 2 * qid;
        q->cq_db = dbs + 2 * qid + 1;
        // Whatever is left in flight is counted off with the queue lock held, as the completion
        // thread counts it, so that the count never goes below zero.
        g.in_flight.fetch_sub(q->outstanding);
        q->tail = q->sq_head = q->cq_head = q->outstanding = 0;
        q->phase = 1;
        q->by_cid.fill(nullptr);
        q->free_cids.clear();
        for (uint16_t c = ENTRIES; c-- > 0;) q->free_cids.push_back(c);
    }
    g.resets = 0;
    g.run.store(RUNNING, std::memory_order_release);
    live_groups_.fetch_add(1);
    share_pages();
    wake_completer();
    return 0;
}

void KmodQueueBlockLayer::fail_list(std::vector<Piece*>& list, int error) {
    std::vector<Piece*> l;
    l.swap(list);
    for (Piece* p : l) finish(p, error);
}

void KmodQueueBlockLayer::destroy_dg(int dg) {
    Group* g = group(dg);
    if (g == nullptr) return;
    std::vector<Piece*> posted, left;
    {
        std::lock_guard<std::mutex> l(g->lock);
        if (g->run.exchange(GONE) == GONE) return;
        // The engine may still answer what it was handed: those pages stay its own until then.
        orphan_posted(*g, posted, ~uint64_t{0});
        for (auto* list : {&g->waiting, &g->requeued, &g->retry}) {
            left.insert(left.end(), list->begin(), list->end());
            list->clear();
        }
        g->retry_nr = 0;
        count_held_back(*g);
    }
    live_groups_.fetch_sub(1);
    share_pages();
    // What is left fails: the group is gone.
    for (Piece* head : posted) settle(head, -ENODEV);
    fail_list(left, -ENODEV);
}

bool KmodQueueBlockLayer::engine_took(const Queue& q, const Piece* p, uint16_t cid) {
    // The engine marks an entry it takes; an entry written again since holds another command, which
    // the queue posts only once the engine has moved past the slot.
    const uint8_t* e = q.sq + size_t{p->sq_slot} * 64;
    const uint32_t dw2 = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(e) + 8))
                             .load(std::memory_order_acquire);
    uint16_t at;
    std::memcpy(&at, e + 2, sizeof(at));
    return (dw2 & QORIN_DG_SQE_FETCHED) != 0 || at != cid;
}

void KmodQueueBlockLayer::take_back(Group& g) {
    // Every submitted, uncompleted command comes back, in the order it was submitted; the engine
    // holds none of them any more. An engine that ended without a drain (a core daemon killed) may
    // have left member reads into their pages in the drives, though: the pages of those whose
    // requests already ended wait for the members to stop or to be reset. Those that go on keep
    // theirs: they go out again only after a resume, which follows the members' reset.
    // An ended one whose command the engine never took reached no member: its pages go back at once.
    std::vector<Piece*> back, ended, untaken;
    for (auto& q : g.queues) {
        std::lock_guard<std::mutex> ql(q->lock);
        for (uint16_t c = 0; c < ENTRIES; ++c) {
            Piece* p = q->by_cid[c];
            if (p == nullptr) continue;
            (!p->orphan ? back : engine_took(*q, p, c) ? ended : untaken).push_back(p);
            q->by_cid[c] = nullptr;
            q->free_cids.push_back(c);
        }
        g.in_flight.fetch_sub(q->outstanding);
        q->outstanding = 0;
    }
    keep_for_strays(g, ended, member_insts(g));
    ended.insert(ended.end(), untaken.begin(), untaken.end());
    for (Piece* p : ended) {
        give_pages(p);
        drop(p);
    }
    // They hold their pages: the next round posts them before anything that still needs pages.
    g.requeued.insert(g.requeued.end(), back.begin(), back.end());
    count_held_back(g);
}

int KmodQueueBlockLayer::reset_dg(int dg, int ctlr, int socket) {
    Group* g = group(dg);
    if (g == nullptr || g->run.load() == GONE) return -ENODEV;
    std::lock_guard<std::mutex> l(g->lock);
    take_back(*g);
    g->ctlr = ctlr;
    g->socket = socket;
    g->node = std::min(socket * sim_.amd_nps, sim_.numa_nodes - 1);
    auto* dbs = reinterpret_cast<uint32_t*>(arena_->at(arena_->mem_addrs().dg_dbs[dg], 4096));
    // The engine restarts at entry 0 and reads the tail from the doorbell: stale doorbells or
    // phase tags would replay old entries.
    for (int qid = 1; qid <= QORIN_MAX_DG_QUEUES; ++qid) {
        std::atomic_ref<uint32_t>(dbs[2 * qid]).store(0, std::memory_order_release);
        std::atomic_ref<uint32_t>(dbs[2 * qid + 1]).store(0, std::memory_order_release);
    }
    for (auto& q : g->queues) {
        std::lock_guard<std::mutex> ql(q->lock);
        q->cq = arena_->at(arena_->mem_addrs().dg_cqs[socket][qorin_dg_queue_index(dg, q->qid)], QORIN_CQ_LEN);
        if (q->cq == nullptr) return -EINVAL;
        std::memset(q->cq, 0, QORIN_CQ_LEN);
        q->tail = q->sq_head = q->cq_head = 0;
        q->phase = 1;
    }
    ++g->resets;
    share_pages();
    return 0;
}

int KmodQueueBlockLayer::pause_dg(int dg) {
    Group* g = group(dg);
    if (g == nullptr || g->run.load() == GONE) return -ENODEV;
    std::lock_guard<std::mutex> l(g->lock);
    // New I/O waits; what is in flight stays there.
    if (g->run.load() == RUNNING) g->run.store(PAUSED);
    return 0;
}

int KmodQueueBlockLayer::requeue_dg(int dg) {
    Group* g = group(dg);
    if (g == nullptr || g->run.load() == GONE) return -ENODEV;
    std::lock_guard<std::mutex> l(g->lock);
    take_back(*g);
    return 0;
}

int KmodQueueBlockLayer::resume_dg(int dg, int32_t state, uint32_t flags, const uint32_t* members) {
    Group* g = group(dg);
    if (g == nullptr || g->run.load() == GONE) return -ENODEV;
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->state = state;
        g->flags = flags;
        std::memcpy(g->members.data(), members, sizeof(uint32_t) * QORIN_MAX_DG_MEMBERS);
        g->run.store(RUNNING);
        g->kick.store(true);
    }
    wake_completer();
    return 0;
}

int KmodQueueBlockLayer::offline_dg(int dg, uint32_t flags) {
    Group* g = group(dg);
    if (g == nullptr || g->run.load() == GONE) return -ENODEV;
    std::vector<Piece*> posted, queued;
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->flags = flags;
        g->run.store(OFFLINE);
        // Nothing serves an offline group: what it was handed fails as well, its pages kept until
        // the engine's late answer or a reset.
        orphan_posted(*g, posted, ~uint64_t{0});
        for (auto* list : {&g->waiting, &g->requeued, &g->retry}) {
            queued.insert(queued.end(), list->begin(), list->end());
            list->clear();
        }
        g->retry_nr = 0;
        count_held_back(*g);
    }
    for (Piece* head : posted) settle(head, -EIO);
    fail_list(queued, -EIO);
    return 0;
}

int KmodQueueBlockLayer::update_vd(int, int, uint32_t, uint64_t) { return 0; }

int KmodQueueBlockLayer::start_vd(const KmodVdStart& start) {
    if (arena_ == nullptr) return -ENODEV;
    auto vd = std::make_shared<Vd>();
    vd->dev_id = qorin_vd_dev_id(start.dg_id, start.vd_id);
    vd->dg = start.dg_id;
    vd->vd = start.vd_id;
    vd->blocks = start.block_num;
    {
        std::lock_guard<std::mutex> g(vds_lock_);
        if (vds_.count(vd->dev_id) != 0) return -EEXIST;
        if (++last_start_ == 0) ++last_start_;
        vd->start = last_start_;
        vds_.emplace(vd->dev_id, vd);
    }
    if (fuse_ != nullptr) {
        if (int rc = fuse_->add(KmodVdRef(vd->dev_id, vd->start), start.dg_id, start.vd_id, start.dev_name)) {
            std::lock_guard<std::mutex> g(vds_lock_);
            vds_.erase(vd->dev_id);
            return rc;
        }
    }
    return 0;
}

int KmodQueueBlockLayer::check_vd(uint32_t id) {
    std::lock_guard<std::mutex> g(vds_lock_);
    auto it = vds_.find(id);
    if (it == vds_.end()) return 0;
    return it->second->opens.load() > 0 || it->second->in_flight.load() > 0 ? -EBUSY : 0;
}

int KmodQueueBlockLayer::stop_vd(uint32_t id) {
    {
        std::lock_guard<std::mutex> g(vds_lock_);
        auto it = vds_.find(id);
        if (it == vds_.end()) return 0;
        if (it->second->opens.load() > 0 || it->second->in_flight.load() > 0) return -EBUSY;
        vds_.erase(it);
    }
    if (fuse_ != nullptr) fuse_->remove(id);
    return 0;
}

void KmodQueueBlockLayer::remove_vd(uint32_t id) {
    {
        std::lock_guard<std::mutex> g(vds_lock_);
        auto it = vds_.find(id);
        if (it == vds_.end()) return;
        // A submitter may still hold the drive; it lives on, unreachable.
        retired_vds_.push_back(it->second);
        vds_.erase(it);
    }
    if (fuse_ != nullptr) fuse_->remove(id);
}

const std::shared_ptr<KmodQueueBlockLayer::Vd>* KmodQueueBlockLayer::find_vd(KmodVdRef ref) const {
    auto it = vds_.find(ref.dev_id);
    if (it == vds_.end() || (ref.start != 0 && it->second->start != ref.start)) return nullptr;
    return &it->second;
}

uint64_t KmodQueueBlockLayer::vd_bytes(KmodVdRef ref) {
    std::lock_guard<std::mutex> g(vds_lock_);
    const auto* vd = find_vd(ref);
    return vd == nullptr ? 0 : (*vd)->blocks * BLOCK;
}

int KmodQueueBlockLayer::open_vd(KmodVdRef ref) {
    std::lock_guard<std::mutex> g(vds_lock_);
    const auto* vd = find_vd(ref);
    if (vd == nullptr) return -ENODEV;
    (*vd)->opens.fetch_add(1);
    return 0;
}

void KmodQueueBlockLayer::close_vd(KmodVdRef ref) {
    std::lock_guard<std::mutex> g(vds_lock_);
    if (const auto* vd = find_vd(ref)) (*vd)->opens.fetch_sub(1);
}

std::vector<uint32_t> KmodQueueBlockLayer::vd_ids() {
    std::lock_guard<std::mutex> g(vds_lock_);
    std::vector<uint32_t> ids;
    for (const auto& [id, vd] : vds_) ids.push_back(id);
    return ids;
}

int KmodQueueBlockLayer::group_resets(int dg) {
    Group* g = group(dg);
    if (g == nullptr) return 0;
    std::lock_guard<std::mutex> l(g->lock);
    return g->resets;
}

uint32_t KmodQueueBlockLayer::in_flight(int dg) {
    Group* g = group(dg);
    return g == nullptr ? 0 : g->in_flight.load();
}

uint32_t KmodQueueBlockLayer::pages_held(int dg) {
    Group* g = group(dg);
    return g == nullptr ? 0 : g->pages.load();
}

uint32_t KmodQueueBlockLayer::page_share(int dg) {
    Group* g = group(dg);
    return g == nullptr ? 0 : g->page_share.load();
}

uint32_t KmodQueueBlockLayer::held_back(int dg) {
    Group* g = group(dg);
    return g == nullptr ? 0 : g->held_back.load();
}

int KmodQueueBlockLayer::submit(KmodVdRef ref, BlockOp op, uint64_t offset, uint64_t len, void* buf, BlockDone done,
                                void* ctx, bool may_wait) {
    std::shared_ptr<Vd> vd;
    {
        std::lock_guard<std::mutex> g(vds_lock_);
        const auto* found = find_vd(ref);
        if (found == nullptr) return -ENODEV;
        vd = *found;
    }
    if (op != BlockOp::flush) {
        if (len == 0 || offset % BLOCK != 0 || len % BLOCK != 0) return -EINVAL;
        if (offset / BLOCK > vd->blocks || len / BLOCK > vd->blocks - offset / BLOCK) return -EINVAL;
        if (op != BlockOp::discard && buf == nullptr) return -EINVAL;
    }
    Group& g = *groups_[vd->dg];
    const int run = g.run.load(std::memory_order_acquire);
    if (run == GONE) return -ENODEV;
    const uint32_t flags = g.flags.load(std::memory_order_acquire);
    if ((op == BlockOp::write || op == BlockOp::discard) && (flags & QORIN_DG_FLAG_READONLY)) return -EROFS;
    if (op == BlockOp::discard && !(flags & QORIN_DG_FLAG_DEALLOC)) return -EOPNOTSUPP;
    if (run == OFFLINE) return -EIO;

    const uint64_t blocks = op == BlockOp::flush ? 0 : len / BLOCK;
    const uint64_t count = op == BlockOp::flush ? 1 : (blocks + MAX_BLOCKS - 1) / MAX_BLOCKS;
    if (count > LEAST_RECORD_SHARE) return -EINVAL;
    const auto pieces = static_cast<uint32_t>(count);
    constexpr uint32_t ON_STACK = 8;
    Piece* few[ON_STACK];
    std::unique_ptr<Piece*[]> many(pieces > ON_STACK ? new Piece*[pieces] : nullptr);
    Piece** taken = pieces > ON_STACK ? many.get() : few;
    if (!take_pieces(g, pieces, taken, may_wait)) return -EAGAIN;
    vd->in_flight.fetch_add(1);
    const uint64_t deadline = cfg_.request_timeout_ns != 0 ? now() + cfg_.request_timeout_ns : ~uint64_t{0};
    Piece* head = taken[0];
    head->pending.store(static_cast<int>(pieces));
    head->error.store(0);
    head->done = done;
    head->ctx = ctx;
    for (uint32_t k = 0; k < pieces; ++k) {
        Piece* p = taken[k];
        p->head = head;
        p->life.store(p == head ? 2 : 1, std::memory_order_relaxed);
        p->orphan = false;
        p->vd = vd.get();
        p->op = op;
        p->lba = offset / BLOCK + uint64_t{k} * MAX_BLOCKS;
        p->blocks = op == BlockOp::flush ? 0 : static_cast<uint32_t>(std::min<uint64_t>(MAX_BLOCKS, blocks - uint64_t{k} * MAX_BLOCKS));
        p->buf = buf == nullptr ? nullptr : static_cast<uint8_t*>(buf) + uint64_t{k} * MAX_BLOCKS * BLOCK;
        p->done_blocks = p->cmd_blocks = 0;
        p->retries = 0;
        p->deadline = deadline;
        p->submitter = submitter_index();
        p->npages = 0;
        p->seq = g.seq.fetch_add(1, std::memory_order_relaxed) + 1;
        post_new(g, p);
    }
    return 0;
}

void KmodQueueBlockLayer::post_new(Group& g, Piece* p) {
    // Behind requests already waiting, new ones wait too: a large one is not overtaken for ever.
    if (g.held_back.load(std::memory_order_acquire) == 0 && g.run.load(std::memory_order_acquire) == RUNNING &&
        take_pages(g, p) && try_post(g, p))
        return;
    hold_back(g, p);
}

void KmodQueueBlockLayer::hold_back(Group& g, Piece* p) {
    std::unique_lock<std::mutex> l(g.lock);
    const int run = g.run.load();
    if (run == RUNNING || run == PAUSED) {
        g.waiting.push_back(p);
        count_held_back(g);
        l.unlock();
        // The completion thread posts it once pages or room come back (or the group resumes).
        if (run == RUNNING && wake_ != nullptr) wake_->block.notify();
        return;
    }
    l.unlock();
    finish(p, run == GONE ? -ENODEV : -EIO);
}

bool KmodQueueBlockLayer::take_pages(Group& g, Piece* p) {
    // Data pages (and the list page) always come from the Kern pool of the controller's node.
    if (p->npages != 0 || p->op == BlockOp::flush) return true;
    const uint32_t share = g.page_share.load(std::memory_order_relaxed);
    const bool data = p->op == BlockOp::read || p->op == BlockOp::write;
    const uint32_t cmd = data ? std::min(p->blocks - p->done_blocks, command_blocks(share)) : p->blocks;
    const uint32_t want = data ? command_pages(cmd) : 1;
    if (g.pages.fetch_add(want, std::memory_order_relaxed) + want > share) {
        g.pages.fetch_sub(want, std::memory_order_relaxed);
        return false;
    }
    const int node = g.node;
    PagePool& pool = *pools_[node];
    if (!pool.take(want, p->pages)) {
        g.pages.fetch_sub(want, std::memory_order_relaxed);
        return false;
    }
    p->node = node;
    p->npages = want;
    p->cmd_blocks = cmd;
    if (p->op == BlockOp::write)
        for (uint32_t i = 0; i < cmd; ++i)
            std::memcpy(arena_->at(pool.addr(p->pages[i]), BLOCK), p->buf + uint64_t{p->done_blocks + i} * BLOCK, BLOCK);
    return true;
}

void KmodQueueBlockLayer::give_pages(Piece* p) {
    if (p->npages == 0) return;
    pools_[p->node]->give(p->pages, p->npages);
    p->group->pages.fetch_sub(p->npages, std::memory_order_relaxed);
    p->npages = 0;
}

bool KmodQueueBlockLayer::try_post(Group& g, Piece* p) {
    if (g.queue_nr == 0) return false;
    Queue& q = *g.queues[p->submitter % g.queue_nr];
    std::unique_lock<std::mutex> l(q.lock);
    if (g.run.load(std::memory_order_acquire) != RUNNING) return false;
    if (q.outstanding >= MAX_OUTSTANDING || (q.tail + 1) % ENTRIES == q.sq_head || q.free_cids.empty()) return false;
    const uint16_t cid = q.free_cids.back();
    q.free_cids.pop_back();
    q.by_cid[cid] = p;
    uint8_t* e = q.sq + size_t{q.tail} * 64;
    std::memset(e, 0, 64);
    PagePool& pool = *pools_[p->node];
    switch (p->op) {
    case BlockOp::read:
    case BlockOp::write: {
        const uint32_t n = p->cmd_blocks;
        e[0] = p->op == BlockOp::write ? 0x01 : 0x02;
        put<uint64_t>(e + 24, pool.addr(p->pages[0]));
        if (n == 2) put<uint64_t>(e + 32, pool.addr(p->pages[1]));
        if (n > 2) {
            const qorin_addr_t list = pool.addr(p->pages[n]);
            auto* entries = reinterpret_cast<uint64_t*>(arena_->at(list, BLOCK));
            for (uint32_t i = 1; i < n; ++i) entries[i - 1] = pool.addr(p->pages[i]);
            put<uint64_t>(e + 32, list);
        }
        put<uint64_t>(e + 40, p->lba + p->done_blocks);
        put<uint16_t>(e + 48, static_cast<uint16_t>(n - 1));
        break;
    }
    case BlockOp::flush:
        e[0] = 0x00;
        break;
    case BlockOp::discard: {
        e[0] = 0x09;
        uint8_t* range = arena_->at(pool.addr(p->pages[0]), BLOCK);
        std::memset(range, 0, 16);
        put<uint32_t>(range + 4, p->blocks);
        put<uint64_t>(range + 8, p->lba);
        put<uint64_t>(e + 24, pool.addr(p->pages[0]));
        put<uint32_t>(e + 44, 1u << 2);  // attribute: deallocate
        break;
    }
    }
    put<uint16_t>(e + 2, cid);
    put<uint32_t>(e + 4, static_cast<uint32_t>(p->vd->vd + 1));
    p->sq_slot = static_cast<uint16_t>(q.tail);
    q.tail = (q.tail + 1) % ENTRIES;
    ++q.outstanding;
    g.in_flight.fetch_add(1, std::memory_order_relaxed);
    // The entry is complete before the tail that announces it.
    std::atomic_ref<uint32_t>(*q.sq_db).store(q.tail, std::memory_order_release);
    const unsigned qid = q.qid;
    l.unlock();
    if (wake_ != nullptr) wake_->ring_dg_queue(qid);
    return true;
}

void KmodQueueBlockLayer::land(Piece* p) {
    if (p->op != BlockOp::read || p->npages == 0) return;
    PagePool& pool = *pools_[p->node];
    for (uint32_t i = 0; i < p->cmd_blocks; ++i)
        std::memcpy(p->buf + uint64_t{p->done_blocks + i} * BLOCK, arena_->at(pool.addr(p->pages[i]), BLOCK), BLOCK);
}

void KmodQueueBlockLayer::finish(Piece* p, int result) {
    if (result == 0) land(p);
    give_pages(p);
    settle(p->head, result);
    drop(p);
}

bool KmodQueueBlockLayer::carry_on(Group& g, Piece* p) {
    land(p);
    give_pages(p);
    p->done_blocks += p->cmd_blocks;
    p->cmd_blocks = 0;
    p->retries = 0;
    std::lock_guard<std::mutex> l(g.lock);
    const int run = g.run.load();
    if (run != RUNNING && run != PAUSED) return false;
    // Its age stays: it goes on ahead of younger requests.
    g.requeued.push_back(p);
    count_held_back(g);
    return true;
}

void KmodQueueBlockLayer::settle(Piece* head, int result) {
    if (result != 0) {
        int expected = 0;
        head->error.compare_exchange_strong(expected, result);
    }
    if (head->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    BlockDone done = head->done;
    void* ctx = head->ctx;
    const int error = head->error.load();
    Vd* vd = head->vd;
    drop(head);
    vd->in_flight.fetch_sub(1);
    if (done != nullptr) done(ctx, error);
}

int KmodQueueBlockLayer::io(KmodVdRef ref, BlockOp op, uint64_t offset, uint64_t len, void* buf) {
    // The caller sleeps on a futex until the completion: no spinning or yielding in between.
    struct Wait {
        std::atomic<int> done{0};
        int result = 0;
    } w;
    WakeChannel& bell = wake_channel_for(&w);
    int rc = submit(
        ref, op, offset, len, buf,
        [](void* ctx, int result) {
            auto* w = static_cast<Wait*>(ctx);
            w->result = result;
            w->done.store(1, std::memory_order_release);
            wake_channel_for(w).notify();  // w may be gone already
        },
        &w);
    if (rc != 0) return rc;
    for (;;) {
        const uint32_t seen = bell.sample();
        if (w.done.load(std::memory_order_acquire) != 0) break;
        bell.wait(seen, 1'000'000'000);
    }
    return w.result;
}

int KmodQueueBlockLayer::reap(Group& g, Queue& q, uint64_t t) {
    struct Got {
        Piece* p;
        uint16_t status;
        uint32_t strays;  // dword 1: PD instances that may still write into the command's pages
    };
    Got got[ENTRIES];
    int n = 0;
    int reaped = 0;
    uint32_t ours = 0;
    {
        std::lock_guard<std::mutex> l(q.lock);
        for (;;) {
            uint8_t* e = q.cq + size_t{q.cq_head} * 16;
            const uint16_t status =
                std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + 14)).load(std::memory_order_acquire);
            if ((status & 1) != q.phase) break;
            uint16_t sqhd, cid;
            uint32_t strays;
            std::memcpy(&strays, e + 4, 4);
            std::memcpy(&sqhd, e + 8, 2);
            std::memcpy(&cid, e + 12, 2);
            if (++q.cq_head == ENTRIES) {
                q.cq_head = 0;
                q.phase ^= 1;
            }
            if (sqhd < ENTRIES) q.sq_head = sqhd;
            ++reaped;
            Piece* p = cid < ENTRIES ? q.by_cid[cid] : nullptr;
            if (p == nullptr) {
                spdlog::warn("DG{}: completion of a command not in queue {}: CID {}", g.id, q.qid, cid);
                continue;
            }
            q.by_cid[cid] = nullptr;
            q.free_cids.push_back(cid);
            --q.outstanding;
            ++ours;
            got[n++] = Got{p, status, strays};
            if (reaped == static_cast<int>(ENTRIES)) break;
        }
        if (reaped == 0) return 0;
        std::atomic_ref<uint32_t>(*q.cq_db).store(q.cq_head, std::memory_order_release);
        // With the queue's count, under its lock: a group created again recounts its queues.
        g.in_flight.fetch_sub(ours, std::memory_order_relaxed);
    }
    if (n == 0) return reaped;
    for (int i = 0; i < n; ++i) {
        Piece* p = got[i].p;
        const uint16_t st = got[i].status;
        if (got[i].strays != 0) {
            // The data is the caller's now; the pages are not the pool's until those drives stop.
            if (!p->orphan && (st & 0x0ffe) == 0) land(p);
            keep_for_strays(g, {p}, got[i].strays);
        }
        if (p->orphan) {
            // The late answer of a request that already ended: only now are its pages free.
            give_pages(p);
            drop(p);
            continue;
        }
        const unsigned sc = (st >> 1) & 0xff, sct = (st >> 9) & 0x7, crd = (st >> 12) & 0x3;
        const bool dnr = (st & 0x8000) != 0;
        if (sc == 0 && sct == 0) {
            const bool data = p->op == BlockOp::read || p->op == BlockOp::write;
            if (!data || p->done_blocks + p->cmd_blocks == p->blocks) {
                finish(p, 0);
            } else if (!carry_on(g, p)) {
                finish(p, g.run.load() == GONE ? -ENODEV : -EIO);
            }
            continue;
        }
        // Errors are retried after their delay unless the drive says not to, the command was
        // aborted, or five retries are used. An answer that asks for a delay (the engine's "retry
        // after the restart") is retried until the request's own time-out: the restart may take
        // longer than five delays.
        if (!dnr && !(sct == 0 && sc == 7) && (p->retries < MAX_RETRIES || (crd != 0 && p->deadline != ~uint64_t{0}))) {
            ++p->retries;
            p->due = t + crd * cfg_.crd_unit_ns;
            std::lock_guard<std::mutex> l(g.lock);
            if (g.run.load() == GONE || g.run.load() == OFFLINE) {
                // Nothing will submit it again.
            } else {
                g.retry.push_back(p);
                g.retry_nr.store(static_cast<uint32_t>(g.retry.size()));
                continue;
            }
        }
        finish(p, sct == 0 && sc == 0x20 ? -EROFS : -EIO);
    }
    return n;
}

int KmodQueueBlockLayer::kick(Group& g, uint64_t t) {
    const bool resumed = g.kick.exchange(false);
    std::vector<Piece*> todo;
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (g.run.load() != RUNNING) {
            if (resumed) g.kick.store(true);
            return 0;
        }
        if (!resumed && g.retry.empty() && g.waiting.empty() && g.requeued.empty()) return 0;
        // Taken back, carrying on, due for a retry or waiting: one order, by age.
        todo.swap(g.requeued);
        for (auto it = g.retry.begin(); it != g.retry.end();) {
            if ((*it)->due <= t) {
                todo.push_back(*it);
                it = g.retry.erase(it);
            } else {
                ++it;
            }
        }
        g.retry_nr.store(static_cast<uint32_t>(g.retry.size()));
        todo.insert(todo.end(), g.waiting.begin(), g.waiting.end());
        g.waiting.clear();
    }
    std::stable_sort(todo.begin(), todo.end(), [](const Piece* a, const Piece* b) { return a->seq < b->seq; });
    // What holds its pages (or needs none) goes first: it needs only queue room, and the pages that
    // the others wait for may be its own. Then the others by age, until the pages run short: a
    // large one is not overtaken for ever.
    const auto holds = [](const Piece* p) { return p->npages != 0 || p->op == BlockOp::flush; };
    std::vector<Piece*> left;
    int n = 0;
    bool short_of_pages = false;
    for (const bool first : {true, false}) {
        for (Piece* p : todo) {
            if (holds(p) != first) continue;
            if (!first && !short_of_pages && !take_pages(g, p)) short_of_pages = true;
            if ((!first && short_of_pages) || !try_post(g, p)) {
                left.push_back(p);
                continue;
            }
            ++n;
        }
    }
    std::vector<Piece*> ended;
    {
        std::lock_guard<std::mutex> l(g.lock);
        const int run = g.run.load();
        if (!left.empty() && (run == OFFLINE || run == GONE)) {
            // Went offline or away meanwhile: nothing will post the rest.
            ended.swap(left);
        } else if (!left.empty()) {
            // No pages or room now: the rest waits for the next round (which sorts it again).
            g.requeued.insert(g.requeued.begin(), left.begin(), left.end());
            g.kick.store(true);
        }
        count_held_back(g);
    }
    fail_list(ended, g.run.load() == GONE ? -ENODEV : -EIO);
    return n;
}

void KmodQueueBlockLayer::keep_for_strays(Group& g, const std::vector<Piece*>& pieces, uint32_t insts) {
    if (insts == 0) return;
    std::vector<Strays> kept;  // one set per pool
    size_t pages = 0;
    for (Piece* p : pieces) {
        if (p->npages == 0) continue;
        auto st = std::find_if(kept.begin(), kept.end(), [p](const Strays& k) { return k.node == p->node; });
        if (st == kept.end()) {
            st = kept.insert(kept.end(), Strays{});
            st->node = p->node;
            st->since = now();
            st->insts = insts;
            for (uint32_t m = insts; m != 0; m &= m - 1) {
                const int i = __builtin_ctz(m);
                st->epochs[static_cast<size_t>(i)] = arena_->pd_queue_epoch(i);
            }
        }
        st->pages.insert(st->pages.end(), p->pages, p->pages + p->npages);
        g.pages.fetch_sub(p->npages, std::memory_order_relaxed);
        pages += p->npages;
        p->npages = 0;
    }
    if (kept.empty()) return;
    spdlog::warn("DG{}: {} Kern page(s) kept back while PD instances {:#x} may still write into them", g.id, pages,
                 insts);
    {
        std::lock_guard<std::mutex> l(strays_lock_);
        std::move(kept.begin(), kept.end(), std::back_inserter(strays_));
        stray_sets_.store(static_cast<uint32_t>(strays_.size()), std::memory_order_release);
    }
    share_pages();
}

int KmodQueueBlockLayer::release_strays() {
    std::vector<Strays> free;
    {
        std::lock_guard<std::mutex> l(strays_lock_);
        auto stale = [this](const Strays& st) {
            for (uint32_t m = st.insts; m != 0; m &= m - 1) {
                const int i = __builtin_ctz(m);
                if (i >= QORIN_MAX_PD) continue;
                const uint32_t e = arena_->pd_queue_epoch(i);
                if (!qorin_epoch_stopped(st.epochs[static_cast<size_t>(i)], e)) return false;  // the same queues live on
            }
            return true;
        };
        auto keep = std::stable_partition(strays_.begin(), strays_.end(), [&](const Strays& st) { return !stale(st); });
        std::move(keep, strays_.end(), std::back_inserter(free));
        strays_.erase(keep, strays_.end());
        stray_sets_.store(static_cast<uint32_t>(strays_.size()), std::memory_order_release);
    }
    if (free.empty()) return 0;
    size_t pages = 0;
    uint32_t insts = 0;
    uint64_t longest = 0;
    const uint64_t t = now();
    for (const Strays& st : free) {
        pools_[static_cast<size_t>(st.node)]->give(st.pages.data(), static_cast<uint32_t>(st.pages.size()));
        pages += st.pages.size();
        insts |= st.insts;
        longest = std::max(longest, t > st.since ? t - st.since : 0);
    }
    spdlog::info("{} Kern page(s) kept back for PD instances {:#x} are back in the pool after {} ms: those drives "
                 "stopped",
                 pages, insts, longest / 1'000'000);
    share_pages();
    return static_cast<int>(free.size());
}

uint32_t KmodQueueBlockLayer::pages_kept_for_strays() {
    std::lock_guard<std::mutex> l(strays_lock_);
    uint32_t n = 0;
    for (const Strays& st : strays_) n += static_cast<uint32_t>(st.pages.size());
    return n;
}

void KmodQueueBlockLayer::orphan_posted(Group& g, std::vector<Piece*>& out, uint64_t expired_before) {
    for (auto& q : g.queues) {
        std::lock_guard<std::mutex> ql(q->lock);
        if (q->outstanding == 0) continue;
        for (Piece* p : q->by_cid) {
            if (p == nullptr || p->orphan || p->deadline > expired_before) continue;
            p->orphan = true;
            // The head: its request keeps it, while `p` may be reaped and reused before it settles.
            out.push_back(p->head);
        }
    }
}

void KmodQueueBlockLayer::time_out(Group& g, uint64_t t) {
    std::vector<Piece*> posted, expired;
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (g.run.load() == GONE) return;
        orphan_posted(g, posted, t);
        for (auto* list : {&g.waiting, &g.requeued, &g.retry}) {
            auto keep = std::stable_partition(list->begin(), list->end(), [t](Piece* p) { return p->deadline > t; });
            expired.insert(expired.end(), keep, list->end());
            list->erase(keep, list->end());
        }
        g.retry_nr.store(static_cast<uint32_t>(g.retry.size()));
        count_held_back(g);
    }
    if (posted.empty() && expired.empty()) return;
    spdlog::warn("DG{}: {} command(s) timed out", g.id, posted.size() + expired.size());
    for (Piece* head : posted) settle(head, -EIO);
    fail_list(expired, -EIO);
}

void KmodQueueBlockLayer::run() {
    ThreadCpuTally::Member cpu(sim_block_layer_cpu());
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    for (;;) {
        if (stop_.load(std::memory_order_acquire)) return;
        if (live_groups_.load(std::memory_order_acquire) == 0) {
            std::unique_lock<std::mutex> l(run_lock_);
            run_cond_.wait(l, [this] { return stop_.load() || live_groups_.load() > 0; });
            continue;
        }
        // Sampled before looking: a completion posted after this ends the wait below at once.
        const uint32_t seen = wake_ != nullptr ? wake_->block.sample() : 0;
        int work = 0;
        bool pending = false;
        const uint64_t t = now();
        for (auto& gp : groups_) {
            Group& g = *gp;
            const int run = g.run.load(std::memory_order_acquire);
            // Only a group with commands of ours out has completions of ours: a group that an SPDK
            // application serves completes its own commands on the same queues. Late answers to
            // commands whose requests ended (timed out, offline, destroyed) are reaped as well.
            if (g.in_flight.load(std::memory_order_acquire) != 0) {
                for (uint32_t i = 0; i < g.queue_nr; ++i) work += reap(g, *g.queues[i], t);
                pending = true;
            }
            if (run == GONE) continue;
            if (g.kick.load(std::memory_order_acquire) || g.retry_nr.load(std::memory_order_acquire) != 0 ||
                (run == RUNNING && g.held_back.load(std::memory_order_acquire) != 0)) {
                work += kick(g, t);
                pending = true;
            }
        }
        if (stray_sets_.load(std::memory_order_acquire) != 0) work += release_strays();
        if (cfg_.request_timeout_ns != 0 && t >= next_timeout_scan_) {
            next_timeout_scan_ = t + TIMEOUT_SCAN_NS;
            for (auto& gp : groups_) time_out(*gp, t);
        }
        if (work != 0) continue;
        const uint64_t limit = pending ? BUSY_WAIT_NS : IDLE_WAIT_NS;
        if (wake_ != nullptr) {
            wake_->block.wait(seen, limit);
        } else {
            const timespec ts{0, static_cast<long>(BUSY_WAIT_NS)};
            ::nanosleep(&ts, nullptr);
        }
    }
}
