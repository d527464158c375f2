// A test engine in place of the GPU engine on the drive-group queues that an SPDK application fills:
// it serves one drive group's queues in the kernel-module stand-in's arena one step at a time, so a
// test controls exactly when commands are taken and which completions appear. Each step takes the
// commands of every queue in ring order up to its SQ tail doorbell, executes reads and writes
// against a RAM image per namespace (4 KiB blocks) through PRP entries and lists, and posts one
// completion per command with the phase tag, the command id, the exact SQ head and a status that
// the test may choose. A full CQ holds completions until the CQ head doorbell moves, and so does a
// hold that the test asks for. End-to-end runs use the pass-through engine or the real one.
#pragma once

#include "sim/kmod/kmod_arena.h"
#include "tests/support/nvme_host_queue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

struct DgEngineStatus {
    uint8_t sc = 0;
    uint8_t sct = 0;
    uint8_t crd = 0;
    bool more = false;
    bool dnr = false;
    uint32_t dw0 = 0;
    uint32_t dw1 = 0;  // the PD instances (bit each) that may still write into the command's pages
    bool success() const { return sc == 0 && sct == 0; }
};

// A command as the engine took it.
struct DgEngineCommand {
    uint16_t qid = 0;
    uint16_t index = 0;  // its SQ entry
    NvmeSqe sqe;
    uint8_t opcode() const { return sqe.cmd().opc; }
    uint32_t nsid() const { return sqe.cmd().nsid; }
    uint64_t slba() const { return qorin_nvme_cmd_slba(sqe.cmd().cdw10, sqe.cmd().cdw11); }
    uint32_t blocks() const { return qorin_nvme_cmd_nlb(sqe.cmd().cdw12); }
};

struct DgTestEngineConfig {
    int dg = 0;
    int cq_row = 0;                           // node slot of the DG CQ set the module reads
    uint32_t queues = 1;                      // queue ids 1..queues
    uint32_t db_stride = 1;                   // SQ tail doorbell at qid x stride x 8, CQ head doorbell stride x 4 after
    std::map<uint32_t, uint64_t> namespaces;  // nsid -> blocks (sparse: only written blocks take memory)
};

class DgTestEngine {
public:
    DgTestEngine(KmodArena& arena, DgTestEngineConfig config);

    // One step over every queue; the number of commands taken.
    int step();
    // While held, completions wait; released, the next step posts them.
    void hold(bool on) { held_ = on; }
    // Commands for which `slow` says true are executed when taken, but their completions wait, as on a
    // slow member, until release() names them; the others' completions pass them.
    void delay(std::function<bool(const DgEngineCommand&)> slow) { slow_ = std::move(slow); }
    // The delayed completions of the commands `which` names are posted at the next step.
    void release(const std::function<bool(const DgEngineCommand&)>& which);
    // The status of each command (default success). A command with a failing status is not executed.
    void set_status(std::function<DgEngineStatus(const DgEngineCommand&)> choose) { choose_ = std::move(choose); }
    // A completion of command id `cid` that no command taken here asked for, as one of a gone
    // application's commands would arrive; posted at the next step, ahead of what that step takes.
    void inject(uint16_t qid, uint16_t cid) { queues_[qid].ready.push_back({cid, queues_[qid].sq_head, 0, 0, 0}); }
    // As the GPU engine restarts the queues when the management daemon resets them: SQ entry 0, CQ
    // entry 0 and phase tag 1; waiting completions are dropped.
    void reset();

    const std::vector<DgEngineCommand>& taken() const { return taken_; }
    size_t waiting(uint16_t qid) const { return queues_[qid].ready.size(); }
    uint16_t sq_head(uint16_t qid) const { return queues_[qid].sq_head; }
    uint16_t cq_tail(uint16_t qid) const { return queues_[qid].cq_tail; }
    uint8_t phase(uint16_t qid) const { return queues_[qid].phase; }
    // Block `lba` of namespace `nsid`, zeroes until written (null outside the namespace).
    uint8_t* block(uint32_t nsid, uint64_t lba);

private:
    struct Completion {
        uint16_t cid;
        uint16_t sq_head;
        uint16_t status;  // without the phase tag
        uint32_t dw0;
        uint32_t dw1;
    };
    struct Queue {
        uint16_t sq_head = 0;
        uint16_t cq_tail = 0;
        uint8_t phase = 1;
        std::deque<Completion> ready;
    };

    uint32_t* doorbell(uint16_t qid, bool cq_head) const;
    DgEngineStatus execute(const DgEngineCommand& c);
    void post(uint16_t qid);

    KmodArena& arena_;
    DgTestEngineConfig cfg_;
    std::vector<Queue> queues_;
    std::map<uint32_t, std::unordered_map<uint64_t, std::vector<uint8_t>>> ram_;
    std::vector<DgEngineCommand> taken_;
    std::function<DgEngineStatus(const DgEngineCommand&)> choose_;
    std::function<bool(const DgEngineCommand&)> slow_;
    std::vector<std::pair<DgEngineCommand, Completion>> delayed_;
    bool held_ = false;
};
