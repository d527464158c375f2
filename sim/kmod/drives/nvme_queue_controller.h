// The I/O side of one emulated NVMe controller: its I/O queue pairs 1..n on the PD queue areas of
// its instance, the doorbell page it watches (its own BAR0 doorbells or a fake doorbell page of the
// module), and the execution of read, write, flush, write zeroes, dataset management and write
// uncorrectable on its DriveStorage, with data moved through PRP entries and lists in the arena.
//
// One poller thread per controller watches the doorbells, fetches commands, hands reads and writes
// to an IoBackend (many in flight per queue) and posts completions with exact SQ heads and phase
// tags; it is the only writer of the completion queues. A completion waits while its CQ is full.
// The poller spins while busy and backs off to sleeps of up to 1 ms when idle; without queues it
// sleeps until asked. Control requests (create, delete) are made from other threads and wait for the
// poller to carry them out after quiescing: commands in execution finish and their completions are
// dropped, unless the late-completion fault asks to post them into the re-created queues.
#pragma once

#include "common/nvme/nvme_wire.h"
#include "sim/kmod/drives/drive_faults.h"
#include "sim/kmod/drives/drive_storage.h"
#include "sim/kmod/kmod_arena.h"
#include "sim/kmod/drives/nvme_io_backend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// NVMe status values in the passthrough encoding (status code | type << 8 | DNR 0x4000).
namespace nvme_status {
inline constexpr uint16_t INVALID_OPCODE = QORIN_NVME_SC_INVALID_OPCODE;
inline constexpr uint16_t INVALID_FIELD = QORIN_NVME_SC_INVALID_FIELD;
inline constexpr uint16_t DATA_TRANSFER_ERROR = QORIN_NVME_SC_DATA_TRANSFER_ERROR;
inline constexpr uint16_t INTERNAL = QORIN_NVME_SC_INTERNAL_ERROR;
inline constexpr uint16_t INVALID_NS = QORIN_NVME_SC_INVALID_NAMESPACE;
inline constexpr uint16_t PRP_OFFSET_INVALID = QORIN_NVME_SC_PRP_OFFSET_INVALID;
inline constexpr uint16_t LBA_RANGE = QORIN_NVME_SC_LBA_OUT_OF_RANGE;
inline constexpr uint16_t RESERVATION_CONFLICT = QORIN_NVME_SC_RESERVATION_CONFLICT;
inline constexpr uint16_t UNRECOVERED_READ = QORIN_NVME_SCT_MEDIA_ERROR << 8 | QORIN_NVME_SC_UNRECOVERED_READ_ERROR;
inline constexpr uint16_t DNR = qorin_nvme_status_code(QORIN_NVME_STATUS_DNR);
}  // namespace nvme_status

inline constexpr uint32_t NVME_QUEUE_ENTRIES = 512;  // the PD queue areas' size
inline constexpr uint32_t NVME_MDTS_BYTES = 32 * 4096;

struct NvmeQueueControllerConfig {
    std::string name;  // for log lines, e.g. "nvme3" or "PD5"
    uint32_t nsid = 1;
    uint32_t mdts_bytes = NVME_MDTS_BYTES;
    IoBackendKind backend = IoBackendKind::automatic;
};

class NvmeQueueController {
public:
    // `write_blocked` (may be null) says whether a reservation refuses this host's writes.
    NvmeQueueController(KmodArena& arena, DriveStorage& storage, DriveFaults& faults,
                        const std::atomic<bool>* write_blocked, NvmeQueueControllerConfig config);
    NvmeQueueController(const NvmeQueueController&) = delete;
    NvmeQueueController& operator=(const NvmeQueueController&) = delete;
    ~NvmeQueueController();

    // Quiesces, then (re)creates I/O queues 1..queue_nr of PD instance `instance` (heads and tails
    // 0, phase 1, CQ memory and the queues' doorbell words zeroed) watching `doorbells` (stride 4).
    // 0 or a negative errno.
    int create_queues(int instance, int queue_nr, uint32_t* doorbells);
    // Quiesces and serves no queue.
    void delete_queues();
    // Re-reads the fault settings after a change that needs the poller (resume of a debug pause,
    // release of held completions).
    void poke();

    int queue_nr() const { return live_queues_.load(std::memory_order_acquire); }
    const char* backend_name() const;
    // Commands fetched since start (for tests and benchmarks).
    uint64_t fetched() const { return fetched_.load(std::memory_order_relaxed); }
    // Commands carried out since start, their completions posted or held by a fault (tests).
    uint64_t executed() const { return executed_.load(std::memory_order_relaxed); }
    // Commands the debug pause or a stall has held back since start (tests wait for one).
    uint64_t paused() const { return paused_total_.load(std::memory_order_acquire); }
    // For a test that moves the drive's fault clock: asks the poller for a pass, begun after this
    // call, that ends with nothing left to do there: every command rung fetched and carried out,
    // every completion due by the clock posted and taken by the host (its CQ head doorbell at the
    // tail). Returns the ticket that settled() reaches then.
    uint64_t ask_settled();
    uint64_t settled() const { return settled_.load(std::memory_order_acquire); }

private:
    void ring_poller();
    struct Slot;
    struct Queue;
    struct Control;
    void run_control(Control& c);

    void run();
    void handle_control();
    void quiesce(std::vector<Slot*>* late);
    int fetch(Queue& q);
    void dispatch(Slot* s);
    void execute(Slot* s);
    void complete(Slot* s, uint16_t status);
    int reap();
    int post_ready(uint64_t now);
    bool post(Queue& q, Slot* s);
    uint16_t map_prps(Slot* s, uint64_t prp1, uint64_t prp2, uint64_t len);
    uint16_t gather(uint64_t prp1, uint64_t prp2, uint8_t* out, uint32_t len);
    bool paused_by_debug(const Slot* s, const IoPause& p) const;
    void release(Slot* s);
    Slot* take_slot();
    void drop_all_queued(std::vector<Slot*>* late);
    void power_off(Slot* s);
    int resume_paused();
    bool nothing_left() const;

    KmodArena& arena_;
    DriveStorage& storage_;
    DriveFaults& faults_;
    const std::atomic<bool>* write_blocked_;
    const NvmeQueueControllerConfig cfg_;

    std::unique_ptr<IoBackend> backend_;
    std::vector<Slot> slots_;
    Slot* free_ = nullptr;
    std::vector<Queue> queues_;
    uint32_t* doorbells_ = nullptr;
    int instance_ = -1;
    int queue_nr_ = 0;
    uint32_t in_backend_ = 0;
    uint64_t posted_queues_ = 0;  // the queues the last post_ready posted on (bit qid - 1)
    uint32_t generation_ = 0;
    Slot* paused_ = nullptr;    // unexecuted, waiting for the debug pause to end
    Slot* held_ = nullptr;      // completions held or delayed
    std::atomic<int> live_queues_{0};
    std::atomic<uint64_t> fetched_{0};
    std::atomic<uint64_t> executed_{0};
    std::atomic<uint64_t> paused_total_{0};
    std::atomic<uint64_t> settle_asked_{0};
    std::atomic<uint64_t> settled_{0};
    bool powered_off_ = false;

    std::mutex ctl_lock_;
    std::condition_variable ctl_cond_;
    std::atomic<bool> ctl_pending_{false};
    std::atomic<WakeChannel*> bell_{nullptr};  // what the poller sleeps on now: control requests ring it too
    Control* ctl_ = nullptr;
    bool stop_ = false;
    std::thread poller_;
};
