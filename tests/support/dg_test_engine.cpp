/*
 * Plays the drive side of NVMe queue pairs against RAM. step() reads a queue's SQ tail doorbell,
 * copies out the new entries, lets the test choose a status, runs execute() on those not failed,
 * and puts the completion into the queue's ready list or, for slow commands, into delayed_. post()
 * then moves ready completions into the CQ ring as far as the host's CQ head allows. release()
 * feeds delayed completions back into ready, so they too reach the ring through a later step().
 */
#include "tests/support/dg_test_engine.h"

#include "sim/kmod/drives/nvme_prp.h"
#include "sim/kmod/drives/nvme_queue_controller.h"

#include <sys/uio.h>

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t ENTRIES = 512;
constexpr uint64_t BLOCK = 4096;
constexpr int MAX_RANGES = 1024;

// The passthrough encoding of the walker's statuses as a completion's fields.
DgEngineStatus from_passthrough(uint16_t code) {
    const uint16_t field = qorin_nvme_status_from_code(code, 0);
    DgEngineStatus s;
    s.sc = static_cast<uint8_t>(qorin_nvme_status_sc(field));
    s.sct = static_cast<uint8_t>(qorin_nvme_status_sct(field));
    s.dnr = qorin_nvme_status_dnr(field) != 0;
    return s;
}

// The phase tag is left out because it depends on the lap of the CQ ring on which the entry is
// finally written; post() adds it.
uint16_t status_word(const DgEngineStatus& s) {
    return static_cast<uint16_t>(qorin_nvme_status(s.sct, s.sc, s.crd, s.dnr) | (s.more ? QORIN_NVME_STATUS_MORE : 0));
}

}  // namespace

// One slot more than there are queues, so that a queue id indexes directly; slot 0 is not served.
DgTestEngine::DgTestEngine(KmodArena& arena, DgTestEngineConfig config)
    : arena_(arena), cfg_(std::move(config)), queues_(cfg_.queues + 1) {}

uint32_t* DgTestEngine::doorbell(uint16_t qid, bool cq_head) const {
    // With stride 1, queue 2 has its SQ tail at byte 16 and its CQ head at byte 20; with stride 2,
    // queue 1 has them at 16 and 24.
    const size_t off = size_t{qid} * cfg_.db_stride * 8 + (cq_head ? size_t{cfg_.db_stride} * 4 : 0);
    return reinterpret_cast<uint32_t*>(arena_.at(arena_.mem_addrs().dg_dbs[cfg_.dg] + off, 4));
}

uint8_t* DgTestEngine::block(uint32_t nsid, uint64_t lba) {
    auto it = cfg_.namespaces.find(nsid);
    if (it == cfg_.namespaces.end() || lba >= it->second) return nullptr;
    // The first touch creates the block, a read included, since execute() reads through here too.
    std::vector<uint8_t>& b = ram_[nsid][lba];
    if (b.empty()) b.assign(BLOCK, 0);
    return b.data();
}

void DgTestEngine::reset() {
    // A fresh Queue has both positions at 0, phase 1 and nothing ready. The RAM image and the list
    // of taken commands stay.
    for (Queue& q : queues_) q = Queue{};
}

int DgTestEngine::step() {
    int taken = 0;
    for (uint16_t qid = 1; qid <= cfg_.queues; ++qid) {
        Queue& q = queues_[qid];
        // The acquire load pairs with the host's release of the doorbell, so the entries up to the
        // tail are visible before they are copied.
        const uint32_t tail = std::atomic_ref<uint32_t>(*doorbell(qid, false)).load(std::memory_order_acquire);
        const int i = qorin_dg_queue_index(cfg_.dg, qid);
        uint8_t* sq = arena_.at(arena_.mem_addrs().dg_sqs[i], QORIN_SQ_LEN);
        // An invalid tail names no entries.
        while (tail < ENTRIES && q.sq_head != tail) {
            DgEngineCommand c;
            c.qid = qid;
            c.index = q.sq_head;
            std::memcpy(c.sqe.b, sq + size_t{q.sq_head} * QORIN_NVME_SQE_BYTES, QORIN_NVME_SQE_BYTES);
            mark_fetched(sq + size_t{q.sq_head} * QORIN_NVME_SQE_BYTES);
            q.sq_head = static_cast<uint16_t>((q.sq_head + 1) % ENTRIES);
            DgEngineStatus s = choose_ ? choose_(c) : DgEngineStatus{};
            const uint32_t dw1 = s.dw1;
            if (s.success()) {
                const uint32_t dw0 = s.dw0;
                // The result of execute() replaces the chosen status whole, so a walk or range
                // error wins over a chosen success. The chosen dw0 survives only on success, dw1
                // in either case.
                s = execute(c);
                if (s.success()) s.dw0 = dw0;
            }
            taken_.push_back(c);
            // sq_head has already moved past this command: the one in entry 0 reports head 1, the
            // one in entry 511 reports 0.
            const Completion done{c.sqe.cid(), q.sq_head, status_word(s), s.dw0, dw1};
            if (slow_ && slow_(c))
                delayed_.emplace_back(c, done);
            else
                q.ready.push_back(done);
            ++taken;
        }
        // Runs even when no command was taken, so injected, released or previously blocked
        // completions still go out. While held, commands are executed all the same and pile up in
        // ready.
        if (!held_) post(qid);
    }
    return taken;
}

void DgTestEngine::release(const std::function<bool(const DgEngineCommand&)>& which) {
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (which(it->first)) {
            queues_[it->first.qid].ready.push_back(it->second);
            it = delayed_.erase(it);
        } else {
            ++it;
        }
    }
}

DgEngineStatus DgTestEngine::execute(const DgEngineCommand& c) {
    using namespace nvme_status;
    const uint8_t op = c.opcode();
    if (op == QORIN_NVME_OPC_FLUSH) return {};
    if (op != QORIN_NVME_OPC_WRITE && op != QORIN_NVME_OPC_READ) return from_passthrough(INVALID_OPCODE);
    auto it = cfg_.namespaces.find(c.nsid());
    if (it == cfg_.namespaces.end()) return from_passthrough(INVALID_NS);
    const uint64_t blocks = it->second;
    // Subtracting avoids overflow of start plus length: with 100 blocks, start 98 and length 4, 4
    // > 2 fails. Passing this check also means that block() below cannot return null.
    if (c.slba() > blocks || c.blocks() > blocks - c.slba()) return from_passthrough(LBA_RANGE);
    std::vector<iovec> iov(MAX_RANGES);
    int iovcnt = 0;
    const uint64_t len = uint64_t{c.blocks()} * BLOCK;
    if (uint16_t st = nvme_prp_walk(arena_, c.sqe.cmd().prp1, c.sqe.cmd().prp2, len, iov.data(),
                                    MAX_RANGES, &iovcnt))
        return from_passthrough(st);
    // Through one staging buffer, so that ranges need not end on block boundaries.
    std::vector<uint8_t> data(len);
    if (op == QORIN_NVME_OPC_WRITE) {
        size_t off = 0;
        // The step adds the length of the range just copied before k moves on; swapping the two
        // would use the next range's length.
        for (int k = 0; k < iovcnt; off += iov[k].iov_len, ++k)
            std::memcpy(data.data() + off, iov[k].iov_base, iov[k].iov_len);
        for (uint32_t b = 0; b < c.blocks(); ++b)
            std::memcpy(block(c.nsid(), c.slba() + b), data.data() + b * BLOCK, BLOCK);
    } else {
        for (uint32_t b = 0; b < c.blocks(); ++b)
            std::memcpy(data.data() + b * BLOCK, block(c.nsid(), c.slba() + b), BLOCK);
        size_t off = 0;
        for (int k = 0; k < iovcnt; off += iov[k].iov_len, ++k)
            std::memcpy(iov[k].iov_base, data.data() + off, iov[k].iov_len);
    }
    return {};
}

void DgTestEngine::post(uint16_t qid) {
    Queue& q = queues_[qid];
    const int i = qorin_dg_queue_index(cfg_.dg, qid);
    uint8_t* cq = arena_.at(arena_.mem_addrs().dg_cqs[cfg_.cq_row][i], QORIN_CQ_LEN);
    while (!q.ready.empty()) {
        // Full while the next tail would reach the head that the host last reported.
        const uint32_t head = std::atomic_ref<uint32_t>(*doorbell(qid, true)).load(std::memory_order_acquire);
        // One slot stays empty to tell full from empty: with head 0 and tail 511 the ring is full.
        // What is left in ready waits for a later step.
        if (head < ENTRIES && (q.cq_tail + 1u) % ENTRIES == head) return;
        const Completion& done = q.ready.front();
        uint8_t* e = cq + size_t{q.cq_tail} * QORIN_NVME_CQE_BYTES;
        qorin_nvme_cpl cpl{};
        cpl.cdw0 = done.dw0;
        cpl.rsvd1 = done.dw1;
        cpl.sqhd = done.sq_head;
        cpl.sqid = qid;
        cpl.cid = done.cid;
        constexpr size_t status_at = offsetof(qorin_nvme_cpl, status);
        std::memcpy(e, &cpl, status_at);
        // The phase tag makes the entry new: stored last.
        std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(e + status_at))
            .store(static_cast<uint16_t>(done.status | q.phase), std::memory_order_release);
        q.ready.pop_front();
        if (++q.cq_tail == ENTRIES) {
            q.cq_tail = 0;
            // Flipping the tag on each wrap makes entries of the previous lap look old: the first
            // lap writes 1, the second 0.
            q.phase ^= 1;
        }
    }
}
