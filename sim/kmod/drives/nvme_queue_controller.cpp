/*
 * Plays the controller side of NVMe I/O queues that lie in arena memory. One poller thread fetches
 * submission entries up to the host's tail doorbell, executes them on the storage or through the
 * I/O backend, and posts completions, waking the host side afterwards. A command keeps one slot
 * from fetch to posting; the slot moves between the free, paused, held and ready lists or is out
 * in the backend. Other threads ask for creation, deletion and shutdown through flags and a
 * control request, so slots and queues need no lock of their own.
 */
#include "sim/kmod/drives/nvme_queue_controller.h"

#include "common/base/thread_cpu_tally.h"
#include "sim/kmod/drives/nvme_prp.h"

#include <sys/prctl.h>
#include <time.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr uint32_t SLOTS = 1024;      // commands a controller holds at once (fetched, not yet posted)
constexpr int MAX_IOV = 34;           // MDTS pages, one more for an offset in PRP1
// Doorbell writers ring the drive's wake word (the engine, the test hosts), so an idle poller wakes
// seldom; these bound a sleep for what rings nobody: a writer without the wake-up, a CQ-head
// doorbell while completions wait for room, delayed or paused commands.
constexpr uint64_t IDLE_WAIT_NS = 50'000'000;
constexpr uint64_t HELD_WAIT_NS = 1'000'000;
constexpr uint64_t CQ_ROOM_WAIT_NS = 20'000;
constexpr uint64_t WAIT_NS = 20'000;  // longest wait for the backend while I/O is in flight

enum Opcode : uint8_t {
    OP_FLUSH = QORIN_NVME_OPC_FLUSH,
    OP_WRITE = QORIN_NVME_OPC_WRITE,
    OP_READ = QORIN_NVME_OPC_READ,
    OP_WRITE_UNCOR = QORIN_NVME_OPC_WRITE_UNCORRECTABLE,
    OP_WRITE_ZEROES = QORIN_NVME_OPC_WRITE_ZEROES,
    OP_DSM = QORIN_NVME_OPC_DATASET_MANAGEMENT,
};

// Copies the bytes out, so p needs no particular alignment; the DSM ranges are read this way from
// a plain byte array.
template <typename T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The acquire load makes the queue entries written before a released doorbell value visible along
// with it.
uint32_t load_db(uint32_t* w) { return std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire); }

// Zeroes a CQ the way its entries are posted, in order and each status word (with its phase tag)
// last: a host still reaping the queue that finds a zeroed status finds the rest of that entry, and
// every entry before it, zeroed too, never half an old completion.
void zero_cq(uint8_t* cq) {
    constexpr size_t status_at = offsetof(qorin_nvme_cpl, status);
    for (uint32_t k = 0; k < NVME_QUEUE_ENTRIES; ++k) {
        uint8_t* e = cq + size_t{k} * QORIN_NVME_CQE_BYTES;
        std::memset(e, 0, status_at);
        std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + status_at)).store(0, std::memory_order_release);
    }
}

}  // namespace

// One fetched command. next links it into at most one list at a time. While the backend has the
// request, the slot must be neither released nor reused: the backend holds its address as the tag
// and reads its iov.
struct NvmeQueueController::Slot {
    Slot* next = nullptr;
    qorin_nvme_cmd sqe;
    // Earliest posting time on the clock of faults_, in nanoseconds; looked at only while the slot
    // is in held_.
    uint64_t post_at = 0;
    uint64_t lba = 0;
    uint64_t nlb = 0;
    uint32_t gen = 0;
    // Expected transfer length, against which the backend's result is compared.
    uint32_t bytes = 0;
    uint16_t qid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;
    uint8_t opcode = 0;
    bool fua = false;
    bool held = false;
    int iovcnt = 0;
    iovec iov[MAX_IOV];
};

struct NvmeQueueController::Queue {
    uint8_t* sq = nullptr;
    uint8_t* cq = nullptr;
    uint16_t qid = 0;
    uint32_t sq_head = 0;  // next entry to fetch
    uint32_t cq_tail = 0;
    uint32_t cq_head = 0;  // as the host last wrote it
    // Starts at 1 because the queue's memory is zeroed: entries of the first pass then differ from
    // the untouched ones.
    uint8_t phase = 1;
    uint32_t bad_sq_db = UINT32_MAX;  // last invalid doorbell value logged
    uint32_t bad_cq_db = UINT32_MAX;
    Slot* ready_head = nullptr;  // completions waiting for room in the CQ, in order
    Slot* ready_tail = nullptr;
};

// Lives on the stack of the calling thread, which run_control keeps waiting until done is set.
struct NvmeQueueController::Control {
    bool create = false;
    int instance = -1;
    int queue_nr = 0;
    uint32_t* doorbells = nullptr;
    bool done = false;
};

NvmeQueueController::NvmeQueueController(KmodArena& arena, DriveStorage& storage, DriveFaults& faults,
                                         const std::atomic<bool>* write_blocked, NvmeQueueControllerConfig config)
    : arena_(arena), storage_(storage), faults_(faults), write_blocked_(write_blocked), cfg_(std::move(config)),
      backend_(make_io_backend(SLOTS, cfg_.backend)), slots_(SLOTS), queues_(QORIN_MAX_PD_QUEUES) {
    for (auto& s : slots_) {
        s.next = free_;
        free_ = &s;
    }
    // Started last, since run uses the backend, the slots and the queues at once.
    poller_ = std::thread([this] { run(); });
}

NvmeQueueController::~NvmeQueueController() {
    {
        std::lock_guard<std::mutex> g(ctl_lock_);
        // The poller reads stop_ only after it finds ctl_pending_ set, so both are needed.
        stop_ = true;
        ctl_pending_.store(true, std::memory_order_release);
    }
    ctl_cond_.notify_all();
    // The poller may be asleep on its wake channel instead of the condition, so both are
    // signalled.
    ring_poller();
    poller_.join();
}

const char* NvmeQueueController::backend_name() const { return backend_->name(); }

int NvmeQueueController::create_queues(int instance, int queue_nr, uint32_t* doorbells) {
    if (instance < 0 || instance >= QORIN_MAX_PD || queue_nr < 1 || queue_nr > QORIN_MAX_PD_QUEUES ||
        doorbells == nullptr)
        return -EINVAL;
    // All the queue memory is checked before the poller hears of the request. A failure therefore
    // leaves the running queues as they were, and handle_control can use the same addresses
    // without checking again.
    for (int qid = 1; qid <= queue_nr; ++qid) {
        const int i = qorin_pd_queue_index(instance, qid);
        if (arena_.at(arena_.mem_addrs().pd_sqs[i], QORIN_SQ_LEN) == nullptr ||
            arena_.at(arena_.mem_addrs().pd_cqs[i], QORIN_CQ_LEN) == nullptr)
            return -ENOMEM;
    }
    Control c{true, instance, queue_nr, doorbells, false};
    run_control(c);
    return 0;
}

void NvmeQueueController::delete_queues() {
    // With create false the poller tears the queues down and sets up none.
    Control c{};
    run_control(c);
}

// Hands one control request to the poller (one at a time) and waits until it is done.
void NvmeQueueController::run_control(Control& c) {
    std::unique_lock<std::mutex> g(ctl_lock_);
    ctl_cond_.wait(g, [this] { return ctl_ == nullptr; });
    // Waiting callers and the poller share one condition, hence notify_all and a predicate in each
    // wait. The request is cleared by the poller, not here, so a second caller stays in the wait
    // above until the first is served.
    ctl_ = &c;
    ctl_pending_.store(true, std::memory_order_release);
    ctl_cond_.notify_all();
    ring_poller();
    ctl_cond_.wait(g, [&] { return c.done; });
}

// Sets the pending flag without a request: the poller clears it, finds ctl_ empty and goes on with
// an ordinary pass, even if it was asleep.
void NvmeQueueController::poke() {
    std::lock_guard<std::mutex> g(ctl_lock_);
    ctl_pending_.store(true, std::memory_order_release);
    ctl_cond_.notify_all();
    ring_poller();
}

uint64_t NvmeQueueController::ask_settled() {
    // Tickets count up from 1: after four asks the next caller gets 5 and is answered once
    // settled_ reaches 5. The poller reads the count before it looks at the queues, so an ask made
    // during a pass is settled by a later one.
    const uint64_t ticket = settle_asked_.fetch_add(1, std::memory_order_acq_rel) + 1;
    poke();
    return ticket;
}

bool NvmeQueueController::nothing_left() const {
    if (in_backend_ != 0) return false;
    for (int i = 0; i < queue_nr_; ++i) {
        // A queue is finished when no completion waits for room, each entry up to the tail
        // doorbell is fetched, and the host's head doorbell has caught up with cq_tail, so it has
        // consumed what was posted.
        const Queue& q = queues_[i];
        if (q.ready_head != nullptr || load_db(&doorbells_[2 * q.qid]) != q.sq_head ||
            load_db(&doorbells_[2 * q.qid + 1]) != q.cq_tail)
            return false;
    }
    return true;
}

void NvmeQueueController::ring_poller() {
    if (WakeChannel* b = bell_.load(std::memory_order_acquire)) b->notify();
}

// Null when all the slots are in use; fetch then leaves the remaining entries in the queue.
NvmeQueueController::Slot* NvmeQueueController::take_slot() {
    Slot* s = free_;
    if (s != nullptr) free_ = s->next;
    return s;
}

void NvmeQueueController::release(Slot* s) {
    s->next = free_;
    free_ = s;
}

// Each pass serves control requests first, then fetches, submits, reaps and posts. It sleeps only
// after a pass that found nothing to do, and what it still waits for decides where and how long.
void NvmeQueueController::run() {
    ThreadCpuTally::Member cpu(sim_drive_cpu());
    // Short waits: one ends within microseconds of its bound.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    QorinKmodWakePage* wake = arena_.wake_page();
    for (;;) {
        // Sampled before looking: a doorbell rung after this ends the wait below at once.
        WakeChannel* bell = wake != nullptr && instance_ >= 0 ? &wake->drive[instance_] : nullptr;
        // Published before ctl_pending_ is read, so that ring_poller can end a sleep on this
        // channel from another thread.
        bell_.store(bell, std::memory_order_release);
        const uint32_t seen = bell != nullptr ? bell->sample() : 0;
        const uint64_t asked = settle_asked_.load(std::memory_order_acquire);
        if (ctl_pending_.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> g(ctl_lock_);
            if (stop_) break;
            // Cleared under the lock before ctl_ is examined; a request made later sets it again
            // and is seen on the next pass.
            ctl_pending_.store(false, std::memory_order_relaxed);
            if (ctl_ != nullptr) {
                // handle_control takes this lock itself.
                g.unlock();
                handle_control();
                continue;
            }
        }
        int work = 0, posted = 0;
        // A drive that is gone or without power neither fetches nor posts, but reaping goes on, so
        // that the slots in the backend come back.
        const bool down = faults_.gone() || powered_off_;
        if (!down) {
            for (int q = 0; q < queue_nr_; ++q) work += fetch(queues_[q]);
            backend_->submit();
        }
        work += reap();
        if (!down && (held_ != nullptr || queue_nr_ > 0)) posted = post_ready(held_ != nullptr ? faults_.now() : 0);
        // One wake-up for each queue that got completions, however many. m &= m - 1 clears the
        // lowest set bit: a mask of binary 1010 rings queues 2 and 4.
        if (posted != 0 && wake != nullptr)
            for (uint64_t m = posted_queues_; m != 0; m &= m - 1)
                wake->ring_member_queue(static_cast<unsigned>(__builtin_ctzll(m)) + 1);
        if (work + posted != 0) continue;
        // Reached only after an idle pass, and answers only the asks counted before that pass
        // began.
        if (asked > settled_.load(std::memory_order_relaxed) && nothing_left())
            settled_.store(asked, std::memory_order_release);
        if (queue_nr_ == 0 && in_backend_ == 0 && held_ == nullptr) {
            // Nothing to watch: sleep until a control request.
            std::unique_lock<std::mutex> g(ctl_lock_);
            ctl_cond_.wait(g, [this] { return ctl_pending_.load(std::memory_order_acquire); });
            continue;
        }
        if (in_backend_ > 0) {
            // Sleep in the kernel until a completion (the CPU goes to whoever executes the I/O);
            // doorbells are looked at again within 20 us.
            backend_->wait(WAIT_NS);
            continue;
        }
        bool blocked = false;
        for (int q = 0; q < queue_nr_ && !blocked; ++q) blocked = queues_[q].ready_head != nullptr;
        // The most urgent reason sets the bound: completions waiting for room, then held or paused
        // commands, then plain idling.
        const uint64_t limit = blocked                                     ? CQ_ROOM_WAIT_NS
                               : held_ != nullptr || paused_ != nullptr ? HELD_WAIT_NS
                                                                        : IDLE_WAIT_NS;
        if (bell != nullptr) {
            bell->wait(seen, limit);
        } else {
            const timespec ts{0, static_cast<long>(limit)};
            ::nanosleep(&ts, nullptr);
        }
    }
    // The channel is withdrawn first; then the I/O in flight is drained, because it still uses the
    // slots and the arena, and only then are the queues reported down.
    bell_.store(nullptr, std::memory_order_release);
    quiesce(nullptr);
    if (instance_ >= 0) arena_.pd_queues_down(instance_);
}

void NvmeQueueController::handle_control() {
    Control* c;
    {
        std::lock_guard<std::mutex> g(ctl_lock_);
        // Stays in place while the lock is free, because run_control accepts no other request
        // until ctl_ is null again.
        c = ctl_;
    }
    // With this fault, completions of the old queues are kept and posted into the new ones, so it
    // applies only when queues are being created.
    const bool late = faults_.snapshot().late && c->create;
    std::vector<Slot*> late_slots;
    quiesce(late ? &late_slots : nullptr);
    // What the old queues held has moved all the data it ever will.
    if (instance_ >= 0) arena_.pd_queues_down(instance_);
    ++generation_;
    if (c->create) {
        // Zeroed doorbell words and CQ memory: a stale tail or phase would replay old entries.
        for (int qid = 1; qid <= c->queue_nr; ++qid) {
            const int i = qorin_pd_queue_index(c->instance, qid);
            Queue& q = queues_[qid - 1];
            // Resets head, tail and phase to match the zeroed memory and doorbells that follow.
            q = Queue{};
            q.qid = static_cast<uint16_t>(qid);
            q.sq = arena_.at(arena_.mem_addrs().pd_sqs[i], QORIN_SQ_LEN);
            q.cq = arena_.at(arena_.mem_addrs().pd_cqs[i], QORIN_CQ_LEN);
            zero_cq(q.cq);
            std::atomic_ref<uint32_t>(c->doorbells[2 * qid]).store(0, std::memory_order_release);
            std::atomic_ref<uint32_t>(c->doorbells[2 * qid + 1]).store(0, std::memory_order_release);
        }
        instance_ = c->instance;
        queue_nr_ = c->queue_nr;
        doorbells_ = c->doorbells;
        powered_off_ = false;
        arena_.pd_queues_up(instance_);
        for (Slot* s : late_slots) {
            // The new set may be smaller: a completion of queue 4 has nowhere to go when only 2
            // queues were created.
            if (s->qid > queue_nr_) {
                release(s);
                continue;
            }
            // The new queue has fetched nothing yet, so the late completions come out ahead of its
            // own.
            Queue& q = queues_[s->qid - 1];
            s->gen = generation_;
            s->next = nullptr;
            (q.ready_tail != nullptr ? q.ready_tail->next : q.ready_head) = s;
            q.ready_tail = s;
        }
    } else {
        queue_nr_ = 0;
        doorbells_ = nullptr;
        // Without an instance run uses no wake channel, and with no queues it sleeps on the
        // condition until the next request.
        instance_ = -1;
    }
    live_queues_.store(queue_nr_, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g(ctl_lock_);
        // Once the lock is dropped the caller may return and its Control is gone, so c is not
        // touched after this block.
        c->done = true;
        ctl_ = nullptr;
    }
    ctl_cond_.notify_all();
}

// Empties the ready, held and paused lists. With late given, the ready and held slots are handed
// over instead of released, and the caller then owns them.
void NvmeQueueController::drop_all_queued(std::vector<Slot*>* late) {
    auto drop = [&](Slot* s) {
        if (late != nullptr)
            late->push_back(s);
        else
            release(s);
    };
    for (int q = 0; q < queue_nr_; ++q) {
        Queue& qu = queues_[q];
        for (Slot* s = qu.ready_head; s != nullptr;) {
            // Read before the drop, because release overwrites next.
            Slot* n = s->next;
            drop(s);
            s = n;
        }
        qu.ready_head = qu.ready_tail = nullptr;
    }
    for (Slot* s = held_; s != nullptr;) {
        Slot* n = s->next;
        drop(s);
        s = n;
    }
    held_ = nullptr;
    // Commands held by the debug pause were never executed: they go without a completion.
    for (Slot* s = paused_; s != nullptr;) {
        Slot* n = s->next;
        release(s);
        s = n;
    }
    paused_ = nullptr;
}

// Leaves no request in the backend and no slot in any list but the free one, apart from those
// moved to late. The old queues must not be reset or reported down before this returns, since I/O
// in flight still moves data to or from arena memory.
void NvmeQueueController::quiesce(std::vector<Slot*>* late) {
    // Commands in execution finish; their completions are dropped (or kept for a late posting).
    // Commands queued since the loop last submitted (those a stall's end let run) are handed over
    // first: a request only queued never finishes.
    backend_->submit();
    while (in_backend_ > 0) {
        IoDone done[64];
        int n = backend_->reap(done, 64);
        for (int i = 0; i < n; ++i) {
            --in_backend_;
            auto* s = static_cast<Slot*>(done[i].tag);
            s->status = done[i].result == static_cast<int>(s->bytes) ? 0 : nvme_status::INTERNAL;
            if (late != nullptr)
                late->push_back(s);
            else
                release(s);
        }
        if (n == 0) backend_->wait(WAIT_NS);
    }
    drop_all_queued(late);
}

int NvmeQueueController::fetch(Queue& q) {
    // The tail doorbell of a queue is word 2 * qid and its head doorbell the word after: queue 3
    // uses words 6 and 7.
    const uint32_t tail = load_db(&doorbells_[2 * q.qid]);
    const uint32_t head_db = load_db(&doorbells_[2 * q.qid + 1]);
    // An out-of-range head leaves the last good one in force, and the same bad value is logged
    // once, not on every pass.
    if (head_db < NVME_QUEUE_ENTRIES) {
        q.cq_head = head_db;
    } else if (head_db != q.bad_cq_db) {
        q.bad_cq_db = head_db;
        spdlog::warn("Emulated {}: CQ {} head doorbell {} beyond the queue; ignored", cfg_.name, q.qid, head_db);
    }
    // sq_head stays below NVME_QUEUE_ENTRIES, so the loop below could never reach such a tail and
    // would fetch stale entries until the slots ran out.
    if (tail >= NVME_QUEUE_ENTRIES) {
        if (tail != q.bad_sq_db) {
            q.bad_sq_db = tail;
            spdlog::warn("Emulated {}: SQ {} tail doorbell {} beyond the queue; ignored", cfg_.name, q.qid, tail);
        }
        return 0;
    }
    int n = 0;
    while (q.sq_head != tail) {
        Slot* s = take_slot();
        if (s == nullptr) break;  // the entries wait in the SQ until slots come back
        // Copied before the head moves on: once a completion reports the new head, the host may
        // reuse the entry.
        std::memcpy(&s->sqe, q.sq + size_t{q.sq_head} * QORIN_NVME_SQE_BYTES, sizeof(s->sqe));
        q.sq_head = (q.sq_head + 1) % NVME_QUEUE_ENTRIES;
        s->qid = q.qid;
        s->cid = s->sqe.cid;
        s->opcode = s->sqe.opc;
        s->gen = generation_;
        s->held = false;
        s->next = nullptr;
        ++n;
        // May finish and release the slot, so its fields are all set before and it is not used
        // after.
        dispatch(s);
    }
    if (n != 0) fetched_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
}

bool NvmeQueueController::paused_by_debug(const Slot* s, const IoPause& p) const {
    // 0xFF stands for every opcode. Commands without a block range of their own, such as a flush,
    // are paused only when the pause names their opcode.
    if (p.op != 0xFF && p.op != s->opcode) return false;
    if (s->opcode != OP_READ && s->opcode != OP_WRITE && s->opcode != OP_WRITE_ZEROES && s->opcode != OP_WRITE_UNCOR)
        return p.op != 0xFF;
    const uint64_t slba = qorin_nvme_cmd_slba(s->sqe.cdw10, s->sqe.cdw11);
    const uint64_t nlb = qorin_nvme_cmd_nlb(s->sqe.cdw12);
    const uint64_t start = slba << storage_.lba_shift(), end = (slba + nlb) << storage_.lba_shift();
    // Two half-open byte ranges overlap. With 512-byte blocks and a pause of 4096 bytes at 4096, a
    // command of 8 blocks from block 8 is caught; one from block 16 starts at 8192 and runs.
    return start < p.offset + p.length && p.offset < end;
}

void NvmeQueueController::dispatch(Slot* s) {
    if (faults_.armed()) {
        const DriveFaults::Snapshot f = faults_.snapshot();
        // A stall or pause is tested before an injected failure, so a parked command has neither
        // run nor failed. Pushing at the front leaves the list newest first, which resume_paused
        // turns round.
        if (f.stalled || (f.pause && paused_by_debug(s, *f.pause))) {
            s->next = paused_;
            paused_ = s;
            paused_total_.fetch_add(1, std::memory_order_release);
            return;
        }
        if (auto status = faults_.failure(s->opcode)) {
            complete(s, *status);
            return;
        }
    }
    execute(s);
}

void NvmeQueueController::power_off(Slot* s) {
    // Nothing more is executed or completed, and what the volatile cache held is lost.
    release(s);
    // Later commands also end up here after the cut; the cache is dropped only the first time.
    if (powered_off_) return;
    powered_off_ = true;
    storage_.drop_cache();
}

void NvmeQueueController::execute(Slot* s) {
    using namespace nvme_status;
    const qorin_nvme_cmd& e = s->sqe;
    const uint32_t nsid = e.nsid;
    const uint64_t prp1 = e.prp1, prp2 = e.prp2;
    const uint32_t cdw10 = e.cdw10, cdw11 = e.cdw11, cdw12 = e.cdw12;
    const unsigned shift = storage_.lba_shift();
    if (s->opcode != OP_FLUSH && s->opcode != OP_WRITE && s->opcode != OP_READ && s->opcode != OP_WRITE_UNCOR &&
        s->opcode != OP_WRITE_ZEROES && s->opcode != OP_DSM)
        return complete(s, INVALID_OPCODE);
    // The all-namespaces id is accepted for a flush only.
    if (nsid != cfg_.nsid && !(s->opcode == OP_FLUSH && nsid == QORIN_NVME_NSID_ALL)) return complete(s, INVALID_NS);
    if ((e.flags & QORIN_NVME_FLAGS_PSDT_MASK) != 0) return complete(s, INVALID_FIELD);  // SGLs are not offered
    // Deallocation, zeroing and marking blocks count as writes too, so a blocked drive refuses
    // them as well.
    const bool writes = s->opcode != OP_READ && s->opcode != OP_FLUSH;
    if (writes && write_blocked_ != nullptr && write_blocked_->load(std::memory_order_acquire))
        return complete(s, RESERVATION_CONFLICT);

    DriveFaults::Snapshot f;
    const bool armed = faults_.armed();
    // The snapshot is taken only while faults are armed, and the same one serves the power
    // countdown further down.
    if (armed) f = faults_.snapshot();
    if (armed && f.power && f.power->cut.load(std::memory_order_acquire)) return power_off(s);

    if (s->opcode == OP_FLUSH) {
        int rc = storage_.flush();
        return complete(s, rc == 0 ? 0 : INTERNAL);
    }
    if (s->opcode == OP_DSM) {
        // The count is zero-based: 0 means one range and 255 means 256, which is exactly what the
        // buffer holds.
        const uint32_t nr = (cdw10 & 0xff) + 1;
        uint8_t ranges[256 * QORIN_NVME_DSM_RANGE_BYTES];
        if (uint16_t st = gather(prp1, prp2, ranges, nr * QORIN_NVME_DSM_RANGE_BYTES)) return complete(s, st);
        if (!(cdw11 & QORIN_NVME_DSM_ATTR_DEALLOCATE)) return complete(s, 0);  // hints alone change nothing
        // All ranges are checked before the first is deallocated, so one bad range leaves the
        // others untouched.
        for (uint32_t i = 0; i < nr; ++i) {
            const qorin_nvme_dsm_range r = get<qorin_nvme_dsm_range>(ranges + i * QORIN_NVME_DSM_RANGE_BYTES);
            const uint64_t n = r.nlb, lba = r.slba;
            if (lba > storage_.blocks() || n > storage_.blocks() - lba) return complete(s, LBA_RANGE);
        }
        for (uint32_t i = 0; i < nr; ++i) {
            const qorin_nvme_dsm_range r = get<qorin_nvme_dsm_range>(ranges + i * QORIN_NVME_DSM_RANGE_BYTES);
            const uint64_t n = r.nlb, lba = r.slba;
            if (storage_.deallocate(lba, n) != 0) return complete(s, INTERNAL);
        }
        return complete(s, 0);
    }
    s->lba = qorin_nvme_cmd_slba(cdw10, cdw11);
    s->nlb = qorin_nvme_cmd_nlb(cdw12);
    s->fua = (cdw12 & QORIN_NVME_RW_FUA) != 0;
    // Written as a subtraction because lba + nlb could wrap. With 1000 blocks, 20 from block 990
    // exceed the 10 that remain and are refused.
    if (s->lba > storage_.blocks() || s->nlb > storage_.blocks() - s->lba) return complete(s, LBA_RANGE);
    if (s->opcode == OP_WRITE_ZEROES) {
        return complete(s, storage_.write_zeroes(s->lba, s->nlb) == 0 ? 0 : INTERNAL);
    }
    // Only marks the blocks; a later read that touches a marked one fails with UNRECOVERED_READ
    // before any data moves.
    if (s->opcode == OP_WRITE_UNCOR) {
        storage_.mark(s->lba, s->nlb);
        return complete(s, 0);
    }
    const uint64_t bytes = s->nlb << shift;
    if (bytes > cfg_.mdts_bytes) return complete(s, INVALID_FIELD);
    if (uint16_t st = map_prps(s, prp1, prp2, bytes)) return complete(s, st);
    s->bytes = static_cast<uint32_t>(bytes);
    if (s->opcode == OP_READ) {
        if (storage_.marked(s->lba, s->nlb)) return complete(s, UNRECOVERED_READ);
        // With a modelled cache the storage object serves the command at once, since the backend
        // would go straight to the file.
        if (storage_.cache_modelled()) return complete(s, storage_.read(s->lba, s->nlb, s->iov, s->iovcnt) ? INTERNAL : 0);
    } else {
        if (armed && f.power) {
            // Counted and executed here: the write that cuts the power is the last one to land
            // (in the volatile cache when that is on, and lost with it).
            storage_.write(s->lba, s->nlb, s->iov, s->iovcnt, s->fua);
            // fetch_sub returns the value before the subtraction: with 3 writes left, the third
            // sees 1 and cuts the power. The test below reads the flag again, so a cut made
            // elsewhere in the meantime counts too.
            if (f.power->writes_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                f.power->cut.store(true, std::memory_order_release);
            if (f.power->cut.load(std::memory_order_acquire)) return power_off(s);
            return complete(s, 0);
        }
        if (storage_.cache_modelled())
            return complete(s, storage_.write(s->lba, s->nlb, s->iov, s->iovcnt, s->fua) ? INTERNAL : 0);
        storage_.written(s->lba, s->nlb);
    }
    // Makes just this write durable before it completes; it is left out when the storage is not
    // durable.
    const int flags = s->opcode == OP_WRITE && s->fua && storage_.durable() ? RWF_DSYNC : 0;
    // The slot itself is the tag, so the reap finds the command without a search.
    IoRequest r{storage_.fd(), s->opcode == OP_WRITE, s->iov, s->iovcnt, s->lba << shift, flags, s};
    if (!backend_->queue(r)) {
        // The backend is full only when every slot is in it, which fetching prevents; run it here.
        int rc = s->opcode == OP_WRITE ? storage_.write(s->lba, s->nlb, s->iov, s->iovcnt, s->fua)
                                       : storage_.read(s->lba, s->nlb, s->iov, s->iovcnt);
        return complete(s, rc == 0 ? 0 : INTERNAL);
    }
    // Counted only once the backend has accepted the request; run, reap and quiesce rely on this
    // number to know that completions are still due.
    ++in_backend_;
}

uint16_t NvmeQueueController::map_prps(Slot* s, uint64_t prp1, uint64_t prp2, uint64_t len) {
    return nvme_prp_walk(arena_, prp1, prp2, len, s->iov, MAX_IOV, &s->iovcnt);
}

uint16_t NvmeQueueController::gather(uint64_t prp1, uint64_t prp2, uint8_t* out, uint32_t len) {
    // Borrowed only for its iov array; it never enters a list. out must have room for len bytes,
    // which is what the walked ranges add up to.
    Slot tmp;
    if (uint16_t st = map_prps(&tmp, prp1, prp2, len)) return st;
    for (int i = 0; i < tmp.iovcnt; ++i) {
        std::memcpy(out, tmp.iov[i].iov_base, tmp.iov[i].iov_len);
        out += tmp.iov[i].iov_len;
    }
    return 0;
}

// Takes a slot that is in no list and passes it on: to the free list after a power cut, to held_
// under a hold or delay, otherwise to the end of its queue's ready list. Nothing is written to the
// host's memory here.
void NvmeQueueController::complete(Slot* s, uint16_t status) {
    s->status = status;
    executed_.fetch_add(1, std::memory_order_relaxed);
    if (faults_.armed()) {
        const DriveFaults::Snapshot f = faults_.snapshot();
        if (f.power && f.power->cut.load(std::memory_order_acquire)) return release(s);
        if (f.hold || f.delay_ms != 0) {
            s->held = f.hold;
            // Milliseconds to nanoseconds: a delay of 5 posts no earlier than 5,000,000 after now.
            s->post_at = faults_.now() + uint64_t{f.delay_ms} * 1'000'000;
            s->next = held_;
            held_ = s;
            return;
        }
    }
    Queue& q = queues_[s->qid - 1];
    s->next = nullptr;
    (q.ready_tail != nullptr ? q.ready_tail->next : q.ready_head) = s;
    q.ready_tail = s;
}

int NvmeQueueController::reap() {
    if (in_backend_ == 0) return 0;
    IoDone done[64];
    int n = backend_->reap(done, 64);
    for (int i = 0; i < n; ++i) {
        --in_backend_;
        auto* s = static_cast<Slot*>(done[i].tag);
        int res = done[i].result;
        // The transfer is repeated in full from s->lba, not continued where it stopped. Success is
        // 0 there, so it is turned into the byte count that the check below expects.
        if (res >= 0 && static_cast<uint32_t>(res) < s->bytes) {
            // Short transfer (end of an unsized file, or a partial write): finish it synchronously.
            res = s->opcode == OP_WRITE ? storage_.write(s->lba, s->nlb, s->iov, s->iovcnt, s->fua)
                                        : storage_.read(s->lba, s->nlb, s->iov, s->iovcnt);
            res = res == 0 ? static_cast<int>(s->bytes) : res;
        }
        // The data has moved, but a drive that is gone or without power reports nothing to the
        // host.
        if (faults_.gone() || powered_off_) {
            release(s);
            continue;
        }
        complete(s, res == static_cast<int>(s->bytes) ? 0 : nvme_status::INTERNAL);
    }
    return n;
}

int NvmeQueueController::resume_paused() {
    // The debug pause ended: the commands it held run now, oldest first.
    Slot* list = nullptr;
    // Popping from the front and pushing to the front reverses the list: commands parked as 3, 2,
    // 1 run as 1, 2, 3.
    while (paused_ != nullptr) {
        Slot* s = paused_;
        paused_ = s->next;
        s->next = list;
        list = s;
    }
    while (list != nullptr) {
        Slot* s = list;
        list = s->next;
        // Goes past dispatch, so a resumed command is neither parked again nor given an injected
        // failure.
        execute(s);
    }
    // Counts as work even when nothing is ready to post, so run makes another pass and submits
    // what was just queued.
    return 1;
}

// Moves due commands from held_ to the ready lists, resumes paused ones when their fault has
// ended, then posts as far as the queues have room. The result tells run whether anything
// happened, and posted_queues_ which queues to ring.
int NvmeQueueController::post_ready(uint64_t now) {
    int n = 0;
    posted_queues_ = 0;
    if (held_ != nullptr) {
        const DriveFaults::Snapshot f = faults_.snapshot();
        // link points at whichever pointer leads to the current slot, so the first slot and a
        // middle one are unlinked the same way.
        Slot** link = &held_;
        while (*link != nullptr) {
            Slot* s = *link;
            // A held command is freed when the hold is lifted, but still waits for its delay.
            const bool still_held = s->held && f.hold;
            if (still_held || s->post_at > now) {
                link = &s->next;
                continue;
            }
            *link = s->next;
            Queue& q = queues_[s->qid - 1];
            s->next = nullptr;
            (q.ready_tail != nullptr ? q.ready_tail->next : q.ready_head) = s;
            q.ready_tail = s;
        }
    }
    if (faults_.armed()) {
        const DriveFaults::Snapshot f = faults_.snapshot();
        // Tested before anything is resumed or posted, so no completion gets out once the cut is
        // seen.
        if (f.power && f.power->cut.load(std::memory_order_acquire)) {
            // Another drive of the set cut the power: nothing more is executed or completed.
            if (!powered_off_) {
                powered_off_ = true;
                storage_.drop_cache();
            }
            drop_all_queued(nullptr);
            return 0;
        }
        if (!f.pause && !f.stalled && paused_ != nullptr) n += resume_paused();
    } else if (paused_ != nullptr) {
        n += resume_paused();
    }
    for (int i = 0; i < queue_nr_; ++i) {
        Queue& q = queues_[i];
        // Stops at the first completion without room; the rest keep their order and the other
        // queues still get their turn.
        while (q.ready_head != nullptr && post(q, q.ready_head)) {
            Slot* s = q.ready_head;
            q.ready_head = s->next;
            if (q.ready_head == nullptr) q.ready_tail = nullptr;
            release(s);
            ++n;
            posted_queues_ |= uint64_t{1} << i;
        }
    }
    return n;
}

bool NvmeQueueController::post(Queue& q, Slot* s) {
    // A full CQ (tail + 1 = head) is never overrun: the completion waits for the head doorbell.
    if ((q.cq_tail + 1) % NVME_QUEUE_ENTRIES == q.cq_head) {
        const uint32_t head_db = load_db(&doorbells_[2 * q.qid + 1]);
        if (head_db >= NVME_QUEUE_ENTRIES || (q.cq_tail + 1) % NVME_QUEUE_ENTRIES == head_db) return false;
        q.cq_head = head_db;
    }
    uint8_t* e = q.cq + size_t{q.cq_tail} * QORIN_NVME_CQE_BYTES;
    qorin_nvme_cpl c{};
    // Tells the host how far its submission entries were fetched and can be reused.
    c.sqhd = static_cast<uint16_t>(q.sq_head);
    c.sqid = q.qid;
    c.cid = s->cid;
    constexpr size_t status_at = offsetof(qorin_nvme_cpl, status);
    std::memcpy(e, &c, status_at);
    // The phase tag goes last, so the host never sees a half-written entry as new.
    const uint16_t status = qorin_nvme_status_from_code(s->status, q.phase);
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + status_at)).store(status, std::memory_order_release);
    if (++q.cq_tail == NVME_QUEUE_ENTRIES) {
        q.cq_tail = 0;
        // Flipped at each wrap, so entries of the new pass differ from those the last pass left in
        // the same places.
        q.phase ^= 1;
    }
    return true;
}
