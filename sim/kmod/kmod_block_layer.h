// The stand-in's block layer: what the kernel module does with the drive groups' queues. It turns
// reads, writes, flushes and discards of started virtual drives into NVMe commands on the group's
// submission queues (data and PRP-list pages from the Kern pool of the controller's node), rings
// the group's doorbells, walks the completion queues by phase tag, retries errors the way the
// contract says, and carries out the queue controls of the management daemon (pause, requeue,
// reset, resume, offline, destroy).
//
// Submitters use their own queue among the group's active ones (spread by thread), so the per-queue
// lock is uncontended; one completion thread serves every group and sleeps between passes until the
// engine rings its wake word for a posted completion. An exhausted Kern pool or a full queue makes submitters wait, never fail.
// Every started virtual drive is also a file of the FUSE export when that is on (VdFuseExport).
#pragma once

#include "sim/kmod/kmod_arena.h"
#include "sim/kmod/kmod_config.h"
#include "sim/kmod/kmod_seams.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VdFuseExport;

struct KmodBlockLayerConfig {
    std::string root;   // the machine; the FUSE export is mounted at <root>/run/qorin/vd
    bool fuse = false;
    // Time for retry delays, in nanoseconds; empty: the steady clock.
    std::function<uint64_t()> clock;
    // The wait of an error completion with command retry delay n is n times this.
    uint64_t crd_unit_ns = 1'000'000'000;
    // A request not completed this long after its submission fails with EIO wherever it is (waiting
    // in a paused group, or handed to an engine that never answers), as the kernel's block layer
    // times requests out; 0: never.
    uint64_t request_timeout_ns = 30'000'000'000;
};

enum class BlockOp : uint8_t { read, write, flush, discard };

// Called once per submission with 0 or a negative errno, on the completion thread (or on the
// submitter's thread when the request fails before reaching a queue).
using BlockDone = void (*)(void* ctx, int result);

class KmodQueueBlockLayer final : public KmodBlockLayer {
public:
    explicit KmodQueueBlockLayer(KmodBlockLayerConfig config);
    ~KmodQueueBlockLayer() override;

    int attach_arena(KmodArena& arena, const KmodSimConfig& config) override;
    void detach_arena() override;
    int create_dg(const qorin_dg_nvme_dev& rec) override;
    void destroy_dg(int dg) override;
    int reset_dg(int dg, int ctlr, int socket) override;
    int pause_dg(int dg) override;
    int requeue_dg(int dg) override;
    int resume_dg(int dg, int32_t state, uint32_t flags, const uint32_t* members) override;
    int offline_dg(int dg, uint32_t flags) override;
    int update_vd(int dg, int vd, uint32_t flags, uint64_t transformed_pos) override;
    int start_vd(const KmodVdStart& vd) override;
    int check_vd(uint32_t vd_dev_id) override;
    int stop_vd(uint32_t vd_dev_id) override;
    void remove_vd(uint32_t vd_dev_id) override;

    // Submits `op` on bytes [offset, offset + len) of a started virtual drive (4-KiB aligned; flush
    // takes none); `buf` holds the data of reads and writes and stays valid until `done`. Returns 0
    // when `done` will be called, else a negative errno (no such drive, misaligned, out of range).
    int submit(uint32_t vd_dev_id, BlockOp op, uint64_t offset, uint64_t len, void* buf, BlockDone done, void* ctx);
    // The same, waiting for the result.
    int io(uint32_t vd_dev_id, BlockOp op, uint64_t offset, uint64_t len, void* buf);

    // Bytes of a started virtual drive; 0 when there is none.
    uint64_t vd_bytes(uint32_t vd_dev_id);
    // Opens and closes of the drive's device (its file); a drive that is open cannot be stopped.
    int open_vd(uint32_t vd_dev_id);
    void close_vd(uint32_t vd_dev_id);
    // The started virtual drives, by device id.
    std::vector<uint32_t> vd_ids();
    // Resets of group `dg` so far; queue commands in flight (tests).
    int group_resets(int dg);
    uint32_t in_flight(int dg);
    VdFuseExport* fuse() { return fuse_.get(); }

private:
    struct Piece;
    struct Request;
    struct Queue;
    struct Group;
    struct Vd;
    struct PagePool;

    void run();
    void wake_completer();
    int reap(Group& g, Queue& q, uint64_t now);
    void finish(Piece* p, int result);
    bool try_post(Group& g, Piece* p, bool wait);
    int kick(Group& g, uint64_t now);
    void take_back(Group& g);
    void fail_list(std::vector<Piece*>& list, int error);
    void take_posted(Group& g, std::vector<Piece*>& out, uint64_t expired_before);
    void time_out(Group& g, uint64_t t);
    // Marks a command identifier whose request already failed while the engine may still hold the
    // command: the identifier is reused only after its completion or a queue reset.
    static Piece* lost_mark();
    Piece* take_piece();
    void give_piece(Piece* p);
    uint64_t now() const;
    Group* group(int dg) { return dg >= 0 && dg < QORIN_MAX_DG ? groups_[dg].get() : nullptr; }

    const KmodBlockLayerConfig cfg_;
    KmodArena* arena_ = nullptr;
    QorinKmodWakePage* wake_ = nullptr;
    KmodSimConfig sim_{};
    std::array<std::unique_ptr<Group>, QORIN_MAX_DG> groups_;
    std::vector<std::unique_ptr<PagePool>> pools_;  // per NUMA node: the Kern pool

    std::mutex vds_lock_;
    std::map<uint32_t, std::shared_ptr<Vd>> vds_;

    std::mutex pieces_lock_;
    std::condition_variable pieces_cond_;
    std::vector<std::unique_ptr<Piece>> piece_store_;
    std::vector<Piece*> free_pieces_;

    std::mutex run_lock_;
    std::condition_variable run_cond_;
    std::atomic<int> live_groups_{0};
    uint64_t next_timeout_scan_ = 0;  // completion thread only
    // Virtual drives removed by a forced group destroy while requests could still name them.
    std::vector<std::shared_ptr<Vd>> retired_vds_;
    std::atomic<bool> stop_{false};
    std::thread completer_;
    std::unique_ptr<VdFuseExport> fuse_;
};
