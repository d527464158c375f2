// The stand-in's block layer: what the kernel module does with the drive groups' queues. It turns
// reads, writes, flushes and discards of started virtual drives into NVMe commands on the group's
// submission queues (data and PRP-list pages from the Kern pool of the controller's node), rings
// the group's doorbells, walks the completion queues by phase tag, retries errors the way the
// contract says, and carries out the queue controls of the management daemon (pause, requeue,
// reset, resume, offline, destroy).
//
// Submitters use their own queue among the group's active ones (spread by thread), so the per-queue
// lock is uncontended; one completion thread serves every group and sleeps between passes until the
// engine rings its wake word for a posted completion. Submitting never waits for pool pages or queue
// room: a request short of either waits on its group's list, in order, and the completion thread
// posts it once pages or room come back, oldest first, and before any of them what already holds
// its pages (commands taken back from the queues, errors waiting to retry): those never wait for
// pages that others wait for. The groups on a node share its Kern pool evenly, the shares never
// adding up to more than the pool; a group's commands are never larger than its share (a request
// goes out as smaller commands one after another when the share is small), so a group whose engine
// stopped answering cannot starve the others and every group always progresses. Request records
// are shared the same way among the groups. A command that timed out (or was
// failed by offline or a forced destroy) keeps its pages and its queue slot until the engine's late
// answer is reaped, the queue is reset or the group is created again: the engine may still write them.
// Taken from the engine by a reset or a new group, its pages then wait for the members the engine
// was last told to use, as below: an engine that ended undrained may have left member reads in them.
// A completion whose dword 1 names PD instances (bit each) ends its command, but its pages stay out
// of the pool until each of those instances' I/O queues is deleted or created again: the engine gave
// up reads on those drives that may still land in them.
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
    // times requests out; 0: never. Well above the longest drive time-out the management daemon
    // sets, so a redundant group answers a hung member from redundancy before this fires.
    uint64_t request_timeout_ns = 90'000'000'000;
};

enum class BlockOp : uint8_t { read, write, flush, discard };

// The least Kern pool the block layer serves with: the pages of one largest command (512 data
// pages and a PRP-list page).
inline constexpr uint32_t KMOD_LEAST_KERN_PAGES = 513;
// 0, or -22 with `why` naming the least pool.
int kmod_block_layer_check_config(const KmodSimConfig& config, std::string* why);

// A virtual drive by its device id; with `start` set, only the drive of that start (each start of a
// drive gets a new number, which its file keeps): an opener keeps the drive it opened, and once
// that drive is removed the reference names none, even after another drive takes its number.
struct KmodVdRef {
    KmodVdRef(uint32_t vd_dev_id, uint32_t start = 0) : dev_id(vd_dev_id), start(start) {}  // ids convert
    uint32_t dev_id;
    uint32_t start;  // 0: whichever drive has the number now
};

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
    // when `done` will be called, else a negative errno (no such drive, misaligned, out of range,
    // larger than 1 GiB, the request records a group is always sure of;
    // -EAGAIN without `may_wait` when all request records or the group's share of them are taken,
    // the one wait left here).
    int submit(KmodVdRef vd, BlockOp op, uint64_t offset, uint64_t len, void* buf, BlockDone done, void* ctx,
               bool may_wait = true);
    // The same, waiting for the result.
    int io(KmodVdRef vd, BlockOp op, uint64_t offset, uint64_t len, void* buf);

    // Bytes of a started virtual drive; 0 when there is none.
    uint64_t vd_bytes(KmodVdRef vd);
    // Opens and closes of the drive's device (its file); a drive that is open cannot be stopped.
    // A close counts only against the drive its reference names.
    int open_vd(KmodVdRef vd);
    void close_vd(KmodVdRef vd);
    // The started virtual drives, by device id.
    std::vector<uint32_t> vd_ids();
    // Resets of group `dg` so far; queue commands in flight, timed-out ones awaiting their late
    // answer included; Kern pool pages its requests hold; requests waiting for pages or room (tests).
    int group_resets(int dg);
    uint32_t in_flight(int dg);
    uint32_t pages_held(int dg);
    uint32_t held_back(int dg);
    // Kern pool pages kept from completions that named PD instances which may still write into them.
    uint32_t pages_kept_for_strays();
    // The Kern pool pages group `dg` may hold at once (tests).
    uint32_t page_share(int dg);
    VdFuseExport* fuse() { return fuse_.get(); }

private:
    struct Piece;
    struct Request;
    struct Queue;
    struct Group;
    struct Vd;
    struct PagePool;
    struct Strays;

    // Under vds_lock_: the drive `ref` names, or null.
    const std::shared_ptr<Vd>* find_vd(KmodVdRef ref) const;
    void run();
    void wake_completer();
    int reap(Group& g, Queue& q, uint64_t now);
    // The command of `p` ended: its pages go back, its part of the request settles.
    void finish(Piece* p, int result);
    // A read's data of the command that holds the pages, into the caller's buffer.
    void land(Piece* p);
    // The command of `p` completed and more of its blocks are left: its pages go back and it waits
    // for the next command; false when its group no longer posts any.
    bool carry_on(Group& g, Piece* p);
    // One part of the request of `head` settles (the request completes with its last part); the
    // part's piece may live on as a command the engine still holds.
    void settle(Piece* head, int result);
    void drop(Piece* p);
    bool take_pages(Group& g, Piece* p);
    void give_pages(Piece* p);
    void post_new(Group& g, Piece* p);
    void hold_back(Group& g, Piece* p);
    bool try_post(Group& g, Piece* p);
    int kick(Group& g, uint64_t now);
    void take_back(Group& g);
    // Under the queue's lock: the engine took the command of `p` (command id `cid`) from the SQ.
    static bool engine_took(const Queue& q, const Piece* p, uint16_t cid);
    void fail_list(std::vector<Piece*>& list, int error);
    // Posted commands (those due by `expired_before`) whose requests end now while the engine may
    // still hold them: they stay in their slots, with their pages, until answered or reset. `out`
    // gets their requests' heads, to settle.
    void orphan_posted(Group& g, std::vector<Piece*>& out, uint64_t expired_before);
    // Commands an engine no longer holds end their lives; the pages of those it took wait until no
    // drive of `insts` may still write into them, the others' go back at once.
    void release_orphans(Group& g, uint32_t insts);
    // The PD instances of the members the engine was last told to use (ONLINE or REBUILD in the
    // group's last record), a running copyback's destination included.
    static uint32_t member_insts(const Group& g);
    void count_held_back(Group& g);
    // The pages of `pieces` leave group `g` and wait until no drive of `insts` may still write into
    // them; with no such drive they stay with the pieces.
    void keep_for_strays(Group& g, const std::vector<Piece*>& pieces, uint32_t insts);
    // Gives back the kept pages no drive may write into any more; how many sets went back.
    int release_strays();
    void share_pages();
    void time_out(Group& g, uint64_t t);
    bool take_pieces(Group& g, uint32_t n, Piece** out, bool wait);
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
    uint32_t last_start_ = 0;  // under vds_lock_

    std::mutex strays_lock_;  // taken alone, or inside share_lock_
    std::vector<Strays> strays_;
    std::atomic<uint32_t> stray_sets_{0};

    std::mutex share_lock_;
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
